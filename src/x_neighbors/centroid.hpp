#pragma once
// Nearest-centroid statistics, shrinkage and decision on caller buffers.
//
// X is n × d float32 row-major, labels int32. Every float32 step flushes its operands and
// result on the bits and every sum runs in a fixed order inside one output value, so the
// bits never depend on the worker count or DERUZO_XN_HOST_SERIAL. Every check comes before
// any output is written; a refusal is a deruzo::Refusal carrying the message shown.
#include <cstdint>

#include "core/footprint.hpp"
#include "x_neighbors/in_order.hpp"

namespace deruzo::x_neighbors::centroid {

// Refuses the first label outside [0, k) ("<entry>: y[i] = v is outside [0, k)").
void check_labels(const char* entry, const std::int32_t* y, std::int64_t n, std::int64_t k);

// centroids (k × d) class means, std (d) pooled within-class deviation on n - k degrees of
// freedom (+0 when n - k < 1), mean (d) overall mean. Rows in blocks of 16384: per block the
// class sums and counts, folded in block order (one block up to 16384 rows, so then the
// plain sequential sums). Labels checked when d >= 1 and n >= 1.
void op_nc_stats(const float* X, const std::int32_t* y, float* centroids, float* std_out, float* mean,
                 std::int64_t n, std::int64_t d, std::int64_t k);
// std (d) for the given centroids (k × d), one sequential pass, no blocks. Labels checked
// when d >= 1 and n >= 1.
void nc_std(const float* X, const std::int32_t* y, const float* centroids, float* std_out, std::int64_t n,
            std::int64_t d, std::int64_t k);
// means (k × d): sequential class means (+0 for an empty group; every +0 when n = 0);
// labels outside [0, k) belong to no group.
void group_mean(const float* X, const std::int32_t* g, float* means, std::int64_t n, std::int64_t d,
                std::int64_t k);
// out[0] = population variance of x (n), sums in 2048-blocks folded in order (NaN for n = 0).
void variance(const float* x, float* out, std::int64_t n);

// medians (k × d): per class and feature the median, rows ordered by (label, value key, row)
// with the bitonic network; an even class averages flush(0.5·a) + flush(0.5·b). When k·d >= 1
// refuses n >= 2^31, P not a power of two of at least n, steps other than h(h+1)/2 and
// offsets (k + 1) that do not rise strictly within [0, n]. The sorted order is unique, so
// the network runs on the smallest power of two holding the n rows. hold: the offsets are
// copied as they are checked and used from the copy (an output over them cannot move them).
void op_nc_median(const float* X, const std::int32_t* y, const std::int32_t* offsets, float* medians,
                  std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t P, std::int64_t steps,
                  bool hold = false);
// out[0] = median of s (m), NaN sorting last, even m averaged in binary64 and rounded once;
// out[1] = 1 when every value is zero. Refuses P not a power of two of at least m, steps
// other than h(h+1)/2, and m outside [1, P]. Works on P float32 values.
void nc_med_std(const float* s, float* out, std::int64_t m, std::int64_t P, std::int64_t steps);
// s is copied into the sorting network before either result is stored.
inline constexpr bool nc_med_std_reads_first = true;

// R, D (k × d): centroids C shrunk towards the overall means (the column means of X, or g
// for the _d form) by the threshold t when shrink != 0; with shrink == 0 R copies C's bits.
void op_nc_shrink(const float* X, const float* C, const float* N, const float* s, float* R, float* D,
                  std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t shrink, float s0, float t);
void op_nc_shrink_d(const float* g, const float* C, const float* N, const float* s, float* R, float* D,
                    std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t shrink, float s0, float t);
// Their footprint: cell q of R from cell q of C, read before either output of the cell is
// stored and R stored last (R exactly over C is in place); nothing is read or written
// without a cell. The _d form's g (d values, one row) stands in X's place.
struct NcShrinkFootprint {
  core::ReadExtent X, C, N, s;
  core::WriteExtent R, D;
};
inline NcShrinkFootprint nc_shrink_footprint(std::int64_t n, std::int64_t d, std::int64_t k) {
  const bool any = k >= 1 && d >= 1;
  const std::int64_t kd = any ? core::host_sat_mul(k, d) : 0;
  return {.X = core::when(any, core::reads(core::host_sat_mul(n, d))),
          .C = core::lane_reads(kd),
          .N = core::when(any, core::reads(k)),
          .s = core::when(any, core::reads(d)),
          .R = core::lane_writes(kd),
          .D = core::writes(kd)};
}
inline NcShrinkFootprint nc_shrink_d_footprint(std::int64_t d, std::int64_t k) { return nc_shrink_footprint(1, d, k); }
// S (m × k) = -(flushed rounded root of the scaled squared distance)^2 + 2 log prior.
// Elements are divided by s[j] (when s[j] != 0 as stored) once, before the distances.
// C and prior are read once, before anything is stored; s once for the centroids and then
// by every query row. Form::plain: query row by query row, each scaled and scored before
// the next is read (no passes of 64 rows, no tiles), the same bits for apart buffers.
// Form::in_order: passes of query rows that no earlier score of the pass reaches (their rows
// and s), one after another.
void op_nc_decision(const float* Q, const float* C, const float* s, const float* prior, float* S, std::int64_t m,
                    std::int64_t d, std::int64_t k, Form form = Form::fast);

}  // namespace deruzo::x_neighbors::centroid
