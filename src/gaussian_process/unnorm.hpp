#pragma once
// Output conversions of classification: labels or probability pairs from a binary
// prediction, and the 0/1 targets of one class for one-vs-rest fits.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::gaussian_process {

// kind 1: out (int64, n) = 1 where the float32 mean is > 0, else 0 (NaN gives 0);
// kind 2: out (float64, n x 2) = (1 - p, p) with p the float64 proba; n < 0 counts as 0.
// Any other kind is refused ("gpc_predict: unknown output kind <kind>"). The kind names
// the pair read and written (mean and labels, or proba and pairs); the caller's pointers
// are not checked here.
void gpc_binary_out(const float* mean, const double* proba, std::int64_t n, std::int64_t kind,
                    std::int64_t* labels, double* pairs);

// n values: 1.0 where codes[i] (widened to int64) equals k, else 0.0.
std::vector<float> gpc_ovr_targets(std::span<const std::int32_t> codes, std::int64_t n, std::int64_t k);

}  // namespace deruzo::gaussian_process
