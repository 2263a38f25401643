#pragma once
// Kernel density: kernel and metric names, the checks of parameters and data that come
// before any scoring, and the float32 lgamma(n/2) of the kernel normalisation. Every
// check raises deruzo::Refusal with the exact message; nothing is kept between calls.
#include <cstdint>
#include <span>
#include <string>

namespace deruzo::kde::impl::neighbors {

// "gaussian" 0, "tophat" 1, "epanechnikov" 2, "exponential" 3, "linear" 4, "cosine" 5
// (exact, case-sensitive); anything else is refused.
std::int64_t kernel_from_name(const std::string& name);

// Distance codes: "euclidean"/"l2" 5, "sqeuclidean" 0, "l1"/"cityblock"/"manhattan" 3,
// "chebyshev" 7, "cosine" 2, "minkowski" 9; eight known names are refused as not
// implemented, any other as unknown.
std::int64_t metric_from_name(const std::string& name);

// Bandwidth (> 0, >= 2^-63), kernel code 0..5, metric code in {0, 2, 3, 5, 7, 9}, counts,
// then (with weights) the count and each weight in order (positive, then finite and normal).
void kde_fit_validate(std::int64_t n_train, std::int64_t n_features, float bandwidth, std::int64_t kernel,
                      std::int64_t metric, std::span<const float> sample_weight, bool has_weights);

// The rows x cols matrix at `data` (read in place): positive shape; under cosine no
// all-zero row; then the first NaN or infinity (row-major), and under sqeuclidean the first
// magnitude at or above float32(2^63 / sqrt(cols)).
void kde_validate_data_ptr(const float* data, std::int64_t n_rows, std::int64_t n_cols, std::int64_t metric,
                           const std::string& name);

// lgamma(n / 2) in float32 from portable logarithms, every addition flushed.
// Accuracy (against long double, every n): 2.6 ulp for n <= 64, 5.7 ulp up to 1024, 10.4 ulp
// up to 16384; the rounding of the sum grows with its n / 2 terms.
float _lgamma_half_identical(std::int64_t n);

}  // namespace deruzo::kde::impl::neighbors
