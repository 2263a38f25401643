#pragma once
// The host stages of the k-nearest-neighbour mutual-information ops: one column after
// another, a column's rows spread over worker tasks. A column of finite values takes the
// sorted method (one sort, a window walk around each row, binary-search counts); any other
// column takes the per-row scan of x_prep::mutual_info. Both write the same bits.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::host::mutual_info {

using std::int32_t;
using std::int64_t;

// Values in ascending order with the tie keys of the same rows.
struct _Sorted {
  std::vector<float> value, tie;
};

// Row indices in ascending order of the values: -0 before +0, NaN last, equal values by row.
std::vector<int64_t> _order(const std::vector<float>& values);

// How many positions j in [lo, hi) of s have a distance pair from (v, e) within the radius
// pair (R, T) by the counting rule; s sorted ascending, v and e flushed.
int64_t _count_within(const _Sorted& s, int64_t lo, int64_t hi, float v, float e, float R, float T);

// fn(r) for r in [0, n): inline for n = 1 or one worker, else contiguous chunks over the
// requested worker count (at most min(n, 1024) tasks), under the caller's float mode.
void _run_split(int64_t n, const std::function<void(int64_t)>& fn);

// The slots of an op 68 record, p0 first.
struct MiCcSlots {
  std::int32_t x;            // X, rows × cols
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t target;       // the continuous target
  std::int32_t k;            // neighbours, in [1, 32]
  std::int32_t terms_out;    // row r, column c at terms_out + c + r·cols
  std::int32_t x_ties;       // tie-key slot words of X
  std::int32_t target_ties;  // and of the target
};

// Op 68: each continuous column of X against the continuous target (slots: MiCcSlots).
void mi_cc_host_stage(float* arena, const int32_t* p);

// The sorted continuous-discrete method for one column: every row's term at
// out_off + r·out_stride, true; or false with nothing written when a value or tie key is not
// finite or a label is negative (NaN included).
bool _cd_column(float* arena, int64_t n, int64_t x_off, int64_t x_stride, int64_t tie_slot, int64_t label_off,
                int64_t label_stride, int64_t count_off, int64_t k, int64_t out_off, int64_t out_stride);

// The slots of an op 69 record, p0 first.
struct MiCdSlots {
  std::int32_t x;          // the feature matrix, rows × cols
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t labels;
  std::int32_t counts;     // the labels' count table
  std::int32_t k;          // neighbours, in [1, 32]
  std::int32_t terms_out;  // row r, column c at terms_out + c + r·cols
  std::int32_t x_ties;     // tie-key slot of X (<= 0: none)
};

// Op 69: each column of the feature matrix against the labels (slots: MiCdSlots).
void mi_cd_host_stage(float* arena, const int32_t* p);

// The slots of an op 94 record, p0 first.
struct MiDcSlots {
  std::int32_t x;              // the continuous vector
  std::int32_t rows;
  std::int32_t cols;           // label columns (the label matrix's stride)
  std::int32_t labels;         // the label matrix
  std::int32_t counts;         // column c's count table at counts + c·counts_stride
  std::int32_t counts_stride;
  std::int32_t k;              // neighbours, in [1, 32]
  std::int32_t terms_out;      // row r, column c at terms_out + c + r·cols
  std::int32_t x_ties;         // tie-key slot of the vector
};

// Op 94: the vector against each label column (slots: MiDcSlots).
void mi_dc_host_stage(float* arena, const int32_t* p);

}  // namespace deruzo::x_prep::host::mutual_info
