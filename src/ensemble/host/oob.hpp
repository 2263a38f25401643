#pragma once
// Out-of-bag predictions and score of a freshly fitted bootstrap forest.
#include <cstdint>
#include <span>

#include "ensemble/host/rf_oracle.hpp"

namespace deruzo::ensemble::host::oob {

// forest: unsharded (its tree t is global tree t), fitted with `params` on x (n_rows
// float32 rows, column-major, read in place) and y (n_rows int32 class codes for a
// classifier, float32 targets for a regressor); weights: the fit's row weights or empty.
// Each tree's sample is drawn again; every row is walked through the trees that did not
// draw it. out (n_rows * num_outputs float64, row-major) receives the software binary64
// mean of those trees' leaf vectors (+0 for a row in every sample); score (one float64)
// the fraction of right classes, or the R^2 from exact sums (NaN for a non-finite term).
// Serial, same bits everywhere. Refuses bootstrap off, n_rows > 2^30 and a forest with
// no out-of-bag row; the score is written only on success.
template <bool CLASSIFIER>
void rf_host_oob(const RfHostForest& forest, const RfHostParams& params, const float* x, const void* y,
                 std::span<const float> weights, std::int64_t n_rows, double* out, double* score);

}  // namespace deruzo::ensemble::host::oob
