#pragma once
// Compressed inverted-file indexes on the host: the shared coarse quantiser, IVF-PQ, IVF-SQ
// and IVF-RaBitQ build and search, and exact re-ranking of candidate lists. Every distance
// is squared Euclidean in float32 with subnormals flushed in a fixed order, so results do
// not depend on the worker count. Matrices are row-major. One unit per part:
// ivf_coarse_host.cpp, ivf_pq_host.cpp, ivf_sq_host.cpp, ivf_rabitq_host.cpp and
// ivf_refine_host.cpp, sharing ivf_list_search.hpp.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::x_ann::host {

// The coarse lists of rows x (n_rows × dim): centres (n_lists × dim), offsets (n_lists + 1,
// from 0 to n_rows), ids (n_rows row numbers in list order, ascending within a list) and
// labels (n_rows, each row's list). Refuses as the IVF-Flat build ("ivf_flat build: ...",
// the "dataset" value rule, the k-means and layout refusals), without a metric: the
// clustering and the assignment are squared L2. Runs on the calling thread.
struct CoarseLists {
  std::vector<float> centres;
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> labels;
};
CoarseLists _coarse_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists,
                         std::int64_t kmeans_n_iters, std::int64_t seed);

// Nearest codeword per (row, sub-space): sub-vector j of row i is vectors[i·stride + j·sub_len
// + 0 .. sub_len), codeword c of sub-space j is codebooks[(j·n_codes + c)·sub_len ..]; out
// (n × m int32) gets the code of smallest flushed fused squared distance, ties and NaN to
// the lower code (code 0 when sub_len is 0). Refuses nothing; callers guarantee the sizes.
void _assign_host(const float* vectors, const float* codebooks, std::int64_t n, std::int64_t m, std::int64_t stride,
                  std::int64_t sub_len, std::int64_t n_codes, std::int32_t* out);

// The centres packed eight lists to a block for the distance tile (ceil(n_lists / 8) blocks
// of dim × 8 values, flushed; padding lists +0).
std::vector<float> _centers_t(const float* centres, std::int64_t n_lists, std::int64_t dim);

// The n_probes (1 <= n_probes <= n_lists) lists nearest to one flushed query row (dim
// values), ascending by (distance, list), written to probe_ids; returns their count (fewer
// only when distances are NaN). scratch: n_lists rounded up to 8 floats; best: n_probes.
std::int64_t _query_probes(const float* query, std::span<const float> ctp, std::int64_t n_lists, std::int64_t dim,
                           std::int64_t n_probes, float* scratch, float* best, std::int32_t* probe_ids);

// The probe choice of _query_probes from the query's n_lists centre distances (dist, as
// tile_rows writes one row of them). Reads dist only.
std::int64_t _pick_probes(const float* dist, std::int64_t n_lists, std::int64_t n_probes, float* best,
                          std::int32_t* probe_ids);

// Offers (value, id) to a sorted row of k slots (empty slot: id -1), ordered by (distance,
// id) under IEEE comparisons: a NaN enters only an empty slot and passes no filled one. With
// `flags`, each slot's flag moves with it and the new entry's flag is 0.
inline void host_topk_insert(float* dist, std::int32_t* idx, std::int64_t k, float value, std::int32_t id,
                             std::uint8_t* flags = nullptr) {
  std::int64_t j = k - 1;
  if (!(idx[j] < 0 || value < dist[j] || (value == dist[j] && id < idx[j]))) return;
  while (j > 0 && (idx[j - 1] < 0 || dist[j - 1] > value || (dist[j - 1] == value && idx[j - 1] > id))) {
    dist[j] = dist[j - 1];
    idx[j] = idx[j - 1];
    if (flags) flags[j] = flags[j - 1];
    --j;
  }
  dist[j] = value;
  idx[j] = id;
  if (flags) flags[j] = 0;
}

// The build's first checks, shared by the three builds: "IVF-PQ: positive dimensions
// required" (n_rows < 1 or dim < 1), then "IVF-PQ: n_rows = <n> does not fit int32 list
// offsets and ids (at most 2^31 - 1)".
void check_build_rows(std::int64_t n_rows, std::int64_t dim);

// An index's list arrays as a search reads them in place, checked before any work:
// n_rows in [1, 2^31), offsets (n_lists + 1) from 0 to n_rows without decreasing, every id
// of the n_rows slots in [0, n_rows), dim >= 0. Messages begin "x_ann: ". Reads only.
void check_search_lists(std::int64_t n_rows, std::int64_t n_lists, std::int64_t dim, const std::int32_t* offsets,
                        const std::int32_t* ids);

// IVF-PQ build of x (n_rows × dim). Results in the entry's slot order: centres (n_lists ×
// dim), offsets, ids, codebooks (pq_dim × 2^pq_bits × ceil(dim / pq_dim)) and codes
// (n_rows × pq_dim, input row order). Refuses ("IVF-PQ: ...") before any work: sizes,
// n_lists, pq_dim, pq_bits, rows per code, pq_kmeans_n_iters; then the coarse quantiser's
// and the per-sub-space k-means' refusals.
struct IvfPqIndex {
  std::vector<float> centres;
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> ids;
  std::vector<float> codebooks;
  std::vector<std::int32_t> codes;
};
IvfPqIndex ivf_pq_build_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists,
                             std::int64_t kmeans_n_iters, std::int64_t seed, std::int64_t pq_dim, std::int64_t pq_bits,
                             std::int64_t pq_kmeans_n_iters);

// Components per sub-space: ceil(dim / pq_dim) without overflow, 0 when pq_dim < 1.
inline std::int64_t pq_sub_len(std::int64_t dim, std::int64_t pq_dim) {
  return pq_dim < 1 ? 0 : dim / pq_dim + (dim % pq_dim != 0 ? 1 : 0);
}

// The IVF-PQ search's parameter checks after check_search_lists: "x_ann: pq_dim must be
// non-negative, got <v>", then pq_bits outside [1, 8] (the build's text).
void check_pq_params(std::int64_t pq_dim, std::int64_t pq_bits);

// The first code (row-major over n_rows × pq_dim, checked parameters) outside
// [0, 2^pq_bits): "x_ann: code <c> of row <r>, sub-space <j> is outside [0, <2^pq_bits>)".
// Reads only.
void check_pq_codes(std::int64_t n_rows, std::int64_t pq_dim, std::int64_t pq_bits, const std::int32_t* codes);

// Outputs of the quantised searches: n_queries × k distances and ids, best first, padded
// with (+inf, -1); the number of rows scored per query. Rows whose row_mask value is 0 are
// neither scored nor counted.
struct SearchOut {
  float* dist;
  std::int32_t* idx;
  std::int32_t* count;
};

// The k rows of smallest product-quantised distance among the n_probes nearest lists, per
// query (n_queries × dim). Index arrays as the build wrote them and checked by
// check_search_lists and check_pq_codes; 1 <= n_probes <= n_lists, k >= 1. plain: the
// step-by-step form, for a call whose buffers share memory: no per-call packing of the lists'
// codes and mask, every table entry from the caller's codebooks as it is needed, batches of
// 8 rows (same bits when the buffers lie apart).
void ivf_pq_search_host(const float* centres, const std::int32_t* offsets, const std::int32_t* ids,
                        const float* codebooks, const std::int32_t* codes, const std::int32_t* row_mask,
                        std::int64_t n_lists, std::int64_t dim, std::int64_t pq_dim, std::int64_t pq_bits,
                        const float* queries, std::int64_t n_queries, std::int64_t k, std::int64_t n_probes,
                        SearchOut out, bool plain = false);

// IVF-SQ build: centres, offsets, ids, vp (dim lower bounds), dp (dim steps), codes (n_rows
// × dim, 0..255). Refuses with the IVF-PQ build's texts, then the coarse quantiser's.
struct IvfSqIndex {
  std::vector<float> centres;
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> ids;
  std::vector<float> vp;
  std::vector<float> dp;
  std::vector<std::int32_t> codes;
};
IvfSqIndex ivf_sq_build_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists,
                             std::int64_t kmeans_n_iters, std::int64_t seed);

// IVF-SQ search; a code outside 0..255 decodes as fma(c, dp, vp). plain: batches of 8
// rows.
void ivf_sq_search_host(const float* centres, const std::int32_t* offsets, const std::int32_t* ids, const float* vp,
                        const float* dp, const std::int32_t* codes, const std::int32_t* row_mask, std::int64_t n_lists,
                        std::int64_t dim, const float* queries, std::int64_t n_queries, std::int64_t k,
                        std::int64_t n_probes, SearchOut out, bool plain = false);

// RaBitQ geometry of dim: D the smallest power of two >= dim (1 for dim <= 1; at most 2^62,
// past which no caller's buffers can exist), words = ceil(D / 32).
struct RabitqShape {
  std::int64_t d_pad;
  std::int64_t words;
  float scale;
};
RabitqShape rabitq_shape(std::int64_t dim);

// IVF-RaBitQ build: centres, offsets, ids, codes (n_rows × words sign bits of the rotated
// residual), np (residual norms), ipp (inner-product factors). The seed drives both the
// coarse k-means and the sign flips. Refuses as the IVF-SQ build.
struct IvfRabitqIndex {
  std::vector<float> centres;
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> codes;
  std::vector<float> np;
  std::vector<float> ipp;
};
IvfRabitqIndex ivf_rabitq_build_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim,
                                     std::int64_t n_lists, std::int64_t kmeans_n_iters, std::int64_t seed);

// IVF-RaBitQ search with the build's seed and dim (neither can be checked: nothing stored).
// plain: batches of 8 rows.
void ivf_rabitq_search_host(const float* centres, const std::int32_t* offsets, const std::int32_t* ids,
                            const std::int32_t* codes, const float* np, const float* ipp, const std::int32_t* row_mask,
                            std::int64_t n_lists, std::int64_t dim, std::int64_t seed, const float* queries,
                            std::int64_t n_queries, std::int64_t k, std::int64_t n_probes, SearchOut out,
                            bool plain = false);

// Exact re-ranking: for each of the m queries (m × d) its candidate rows (m × n_candidates,
// entries outside [0, n) and repeats skipped) by exact squared distance to x (n × d), the
// best k in out_dist / out_idx (m × k, padded with (+inf, -1)); with take_sqrt the portable
// square roots. Caller's contract: positive shapes, k <= n_candidates. plain: the
// step-by-step form, for a call whose buffers share memory: each candidate scored and
// offered before the next is read (same bits when the buffers lie apart).
void refine_host(const float* x, std::int64_t n, std::int64_t d, const float* queries, std::int64_t m,
                 const std::int32_t* candidates, std::int64_t n_candidates, std::int64_t k, float* out_dist,
                 std::int32_t* out_idx, bool take_sqrt, bool plain = false);

}  // namespace deruzo::x_ann::host
