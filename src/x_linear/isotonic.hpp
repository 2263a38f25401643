#pragma once
// Isotonic regression pieces: the merge sort of the fit and the prediction (kind 12).
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// Sorts idx[start .. end) in place, each run of `width` entries from start already sorted,
// by x, then y, then the row index (a comparison with NaN is false: the left run's element
// is taken). Bottom-up passes through tmp[start .. end).
void iso_merge_passes(const float* x, const float* y, std::int32_t* idx, std::int32_t* tmp, std::int64_t start,
                      std::int64_t end, std::int64_t width);

// Kind 12: n queries X evaluated on k thresholds y[0 .. k) with values y[k .. 2k). ip:
// [k >= 1, mode (1 clip, 2 flag, else NaN outside)]; fp: the fitted range (modes 1 and
// 2); out: n predictions, then the out-of-range flag in mode 2. Rows by the team's stride.
void isotonic_predict(Team team, const float* X, const float* y, std::int64_t n, const std::int32_t* ip,
                      const float* fp, float* out);

}  // namespace deruzo::x_linear
