#pragma once
// The host stages of the k-nearest-neighbour mutual-information ops: one column after
// another, a column's rows spread over worker tasks. A column of finite values takes the
// sorted method (one sort, a window walk around each row, binary-search counts); any other
// column takes the per-row scan of x_prep::mutual_info. Both write the same bits.
#include <cstdint>
#include <functional>
#include <vector>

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

// Op 68: p0 X (n = p1 rows, d = p2 columns), p3 target, p4 k, p5 terms out (row r, column c
// at p5 + c + r·d), p6 and p7 tie-key slot words of X and the target. k in [1, 32].
void mi_cc_host_stage(float* arena, const int32_t* p);

// The sorted continuous-discrete method for one column: every row's term at
// out_off + r·out_stride, true; or false with nothing written when a value or tie key is not
// finite or a label is negative (NaN included).
bool _cd_column(float* arena, int64_t n, int64_t x_off, int64_t x_stride, int64_t tie_slot, int64_t label_off,
                int64_t label_stride, int64_t count_off, int64_t k, int64_t out_off, int64_t out_stride);

// Op 69: each column of the feature matrix p0 (n = p1, d = p2) against the labels at p3 with
// the count table at p4; k = p5; terms at p6 + c + r·d; tie-key slot of X p7 (<= 0: none).
void mi_cd_host_stage(float* arena, const int32_t* p);

// Op 94: the vector at p0 against each label column c of the matrix at p3 (stride d = p2),
// count table p4 + c·p5, k = p6, terms at p7 + c + r·d, tie-key slot of the vector p8.
void mi_dc_host_stage(float* arena, const int32_t* p);

}  // namespace deruzo::x_prep::host::mutual_info
