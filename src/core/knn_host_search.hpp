#pragma once
// Exact (brute-force) k-nearest-neighbour search on the host: row norms, the packed index
// layout, the 4-query x 8-row distance tile and the blocked top-k driver. Results are
// defined to the bit and do not depend on the worker count.
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::core {

// True when rows x d values (both non-negative, their product without overflow) fit in
// `size` elements: the entry check of the kernels below.
inline bool host_rows_fit(std::size_t size, std::int64_t rows, std::int64_t d) {
  std::int64_t r = 0;
  if (rows < 0 || d < 0 || __builtin_mul_overflow(rows, d, &r)) return false;
  return static_cast<std::uint64_t>(r) <= size;
}

// Squared Euclidean norm of row `row` of `rows` (row-major, d values per row): 128 lane
// partials (lane t takes the features t, t+128, ... as flush(fma(v, v, acc)) with v
// flushed), folded by halving with plain additions, then flushed. With take_sqrt: the
// portable square root of that norm clamped below at +0, flushed again.
float host_row_norm(std::span<const float> rows, std::int64_t row, std::int64_t d, bool take_sqrt = false);

// host_row_norm of rows 0..n-1 in order, on the calling thread; n < 1 gives an empty array.
// Precondition: rows holds n * d values. Never refuses.
std::vector<float> host_row_norms(std::span<const float> rows, std::int64_t n, std::int64_t d,
                                  bool take_sqrt = false);

// Cosine row norms: host_row_norms with take_sqrt.
std::vector<float> host_cosine_row_norms(std::span<const float> rows, std::int64_t n, std::int64_t d);

// Packs n rows of d values (row-major) into ceil(n/8) blocks of 8 rows stored feature by
// feature: element (r, j) goes to (r/8)*d*8 + j*8 + r%8, flushed; missing rows of the last
// block hold +0. Precondition: x holds n * d values.
std::vector<float> host_pack_index(std::span<const float> x, std::int64_t n, std::int64_t d);
// The same pack written to out (ceil(n/8) * 8 * d floats, all +0 on entry), for a caller
// that lays several packs in one buffer.
void host_pack_index_into(std::span<const float> x, std::int64_t n, std::int64_t d, float* out);

// Four queries x eight block rows of per-pair sums.
using HostTile = std::array<std::array<float, 8>, 4>;

// Tile kinds (per feature, in feature order, from +0): 0 dot flush(fma(u, v, acc));
// 1 absolute flush(|flush(u - v)| + acc); 2 maximum of |flush(u - v)| (NaN skipped);
// 3 power, flush(flush(term) + acc) with term pow32(|w|, p) (1 when p = 0; 0 for w = 0,
// +inf then when p < 0; NaN for NaN w); 4 squared difference flush(fma(w, w, acc));
// 5 squared difference unfused, flush(acc + flush(w·w)). Any other kind acts as kind 3.
//
// Writes out[t][i] = the sum of query q0 + t (rows of d values in q) against row i of
// `block` (one packed block, 8 * d values) for t < min(max(nq, 1), 4); the other tile rows
// are +0. Query values are read flushed. Pure function of its inputs.
void _host_block_tile_kind(std::span<const float> q, std::int64_t q0, std::int64_t nq,
                           std::span<const float> block, std::int64_t d, int kind, float p, HostTile& out);

// The tile kernel on up to eight already flushed query rows (qrow[0..nq-1], nq in 1..8)
// against nb (1..4) consecutive packed blocks starting at `blk` (block b at blk + b·d·8):
// out[t][b] holds the kind's eight sums for query t against the rows of block b, for t < nq
// and b < nb (other entries unspecified). The arithmetic of _host_block_tile_kind, without
// copying or flushing the queries again; 8- and 16-lane hosts give the same bits.
void _host_tile_span(int kind, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d, float p,
                     __m256 (&out)[8][4]);

// True when every value is +-0, an infinity, a NaN, or at least 2^-40 in magnitude: the
// values on which no flush of the squared- or absolute-difference chain can fire. Such a value
// is a multiple of 2^-63, so a difference of two is 0 or at least 2^-63 in magnitude (or not
// finite), its square 0 or at least 2^-126, and a running sum of such terms from +0 never
// decreases, whatever the rounding mode: no input, difference, square or partial sum is
// subnormal. Nor can a flush of the dot chain fire: a product of two such values and every
// partial sum are multiples of 2^-126 (a rounded sum at or above 2^-102 is a multiple of
// 2^-125), so each is 0 or at least 2^-126 in magnitude, in every rounding mode. Pure; reads only.
bool host_tile_flush_free(std::span<const float> values);

// _host_tile_span of kind 0 (dot), 1 (absolute difference), 4 (squared difference) or 5
// (unfused squared difference) with the flushes left out: the same shapes, operations and
// operand order, so the same bits as _host_tile_span whenever every query and block value
// passes host_tile_flush_free. Another kind, or a shape out of range, is an internal error.
// 8- and 16-lane hosts give the same bits.
void _host_tile_span_plain(int kind, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d,
                           __m256 (&out)[8][4]);

// Admission of a distance code by the brute-force search; returns the effective code
// (-1 becomes 1 when default_sqrt, else 0). Refuses unknown codes, cosine with an all-zero
// index row (index rows scanned first) or query row, and a Minkowski p that is NaN, <= 0,
// +inf or subnormal. Reads only.
std::int64_t host_knn_admit_metric(std::int64_t metric, bool default_sqrt, float p,
                                   std::span<const float> index, std::int64_t n_index,
                                   std::span<const float> queries, std::int64_t n_queries, std::int64_t d);

// The size checks of the search, in order: n_index, n_queries, n_features, k positive,
// k <= n_index, n_index below 2^32 (neighbour ids are uint32).
void host_knn_check_sizes(std::int64_t n_index, std::int64_t n_queries, std::int64_t n_features,
                          std::int64_t k);

// The brute-force search. index: n_index x n_features, queries: n_queries x n_features
// (row-major float32); out_dist (float32) and out_idx (uint32): n_queries x k, row q holding
// query q's neighbours nearest first, equal distances by ascending row. metric is a distance
// code (-1 default: 1 when default_sqrt, else 0); metric_arg the Minkowski p. Code 6 yields
// the negated inner products. Refuses (deruzo::Refusal) with the size checks, then the
// metric admission; every check comes before any output is written. On success every
// element of both outputs is written; the bits do not depend on the worker count.
void host_knn_search(std::span<const float> index, std::int64_t n_index, std::span<const float> queries,
                     std::int64_t n_queries, std::int64_t n_features, std::int64_t k, std::int64_t metric,
                     bool default_sqrt, std::span<float> out_dist, std::span<std::uint32_t> out_idx,
                     float metric_arg);

}  // namespace deruzo::core
