#pragma once
// Label, mask and array conversions of the proximity module: class counts, constant-column
// test, label-propagation starting matrices, missing-value indicators, masks, sign labels,
// relabelling by first appearance, fills, transposes, the sparse row sort and the compaction
// of positive entries. Element-wise ones run their output cells as items (any worker count
// gives the same result); the others run on the calling thread. Checks come before any
// output is written.
#include <cstdint>

#include "core/footprint.hpp"

namespace deruzo::x_neighbors::p2v {

// counts (k) as float32, flag = 1 when a label is outside [0, k) (cleared only when k >= 1).
void class_counts(const std::int32_t* labels, float* counts, std::int32_t* flag, std::int64_t n, std::int64_t k);
// flag = 0 when every column of X (n × d) holds one value and no NaN, else 1.
void const_cols(const float* X, std::int32_t* flag, std::int64_t n, std::int64_t d);
// The flag is stored once, after the last cell the scan reads.
inline constexpr bool const_cols_reads_first = true;
// ld, ys (n × c) one-hot rows and their scaled copy, unl (n) unlabelled flags, u the unlabelled code.
void op_p2v_lp_labels(const std::int32_t* codes, float* ld, float* ys, std::int32_t* unl, std::int64_t n,
                      std::int64_t c, std::int64_t u, float scale);
// res (n × (g + h)): cur's g columns, then 1.0 where src[r·d + cols[j]] is NaN. Refuses a
// column outside [0, d) when n·h >= 1.
void op_p2v_nan_indicator(const float* src, const float* cur, const std::int32_t* cols, float* res,
                          std::int64_t n, std::int64_t d, std::int64_t g, std::int64_t h);
void op_p2v_mask_value(const float* x, float* res, std::int64_t n, float value);
void op_p2v_sign_label(const float* x, std::int32_t* res, std::int64_t n, std::int64_t mode, float t);
// The footprint of the element maps (mask value, sign label, negate): res[i] from x[i] alone,
// lanes of n.
struct P2vMapFootprint {
  core::ReadExtent x;
  core::WriteExtent res;
};
inline P2vMapFootprint p2v_map_footprint(std::int64_t n) { return {.x = core::lane_reads(n), .res = core::lane_writes(n)}; }
void op_p2v_zero_cols(const float* x, const std::int32_t* flags, float* res, std::int64_t n, std::int64_t d);
// Its footprint: cell (r, j) of res from cell (r, j) of x and flags[j], which every row reads;
// nothing is read without a cell.
struct P2vZeroColsFootprint {
  core::ReadExtent x, flags;
  core::WriteExtent res;
};
inline P2vZeroColsFootprint p2v_zero_cols_footprint(std::int64_t n, std::int64_t d) {
  const std::int64_t nd = core::host_sat_mul(n, d);
  return {.x = core::lane_reads(nd), .flags = core::when(nd >= 1, core::reads(d)), .res = core::lane_writes(nd)};
}
// codes (n) by first appearance, -1 for labels outside [0, n); summary = [distinct, bad flag].
// Refuses n >= 2^31. hold: the labels are copied once that check has passed and used from
// the copy (each is tested and then used as a position in every pass).
void relabel(const std::int32_t* labels, std::int32_t* codes, std::int32_t* summary, std::int64_t n,
             bool hold = false);

void op_p2v_fill(float* res, std::int64_t n, float value);
void op_p2v_iota(std::int32_t* res, std::int64_t n);
void op_p2v_negate(const float* x, float* res, std::int64_t n);
// res (c × r) = transpose of src (r × c), bits copied.
void op_p2v_transpose(const float* src, float* res, std::int64_t r, std::int64_t c);
void op_p2v_transpose_i(const std::int32_t* src, std::int32_t* res, std::int64_t r, std::int64_t c);
// Entries (e) sorted by (group from the m offsets, value, position) with S steps of the
// bitonic network on P positions. Refuses e >= 2^31, and when e >= 1 P not a power of two of
// at least e or S above h(h+1)/2.
void op_p2v_row_sort(const std::int32_t* offsets, const std::int32_t* cols, const float* vals,
                     std::int32_t* out_cols, float* out_vals, std::int64_t m, std::int64_t e, std::int64_t P,
                     std::int64_t S);
// positions / values of the entries x > 0 in order, count = their number. Refuses n >= 2^31.
void pos_compact(const float* x, std::int32_t* pos, float* vals, std::int32_t* count, std::int64_t n);

}  // namespace deruzo::x_neighbors::p2v
