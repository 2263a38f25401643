#pragma once
// Power-of-two scales that make the int32 fixed-point centroid sums of the k-means fit
// exact: a per-matrix magnitude plan with an explicit rounding-error bound.
#include <cstdint>
#include <span>

namespace deruzo::cluster::impl {

// The scale for the feature sums of an n × d float32 matrix `x` (row-major, n·d values).
// Column magnitudes are summed in blocks of 2048 rows and the blocks in 256 lanes folded
// by halving; the largest column total K, widened by the rounding bound, goes to
// choose_scale(bound, n). K = 0 (also n = 0 or d = 0) gives 1.0. Refuses the first
// column whose total is not finite (a NaN or infinity in it, or a float32 overflow):
// "kmeans: feature <j> has a non-finite value or a column magnitude past float32 range;
// refused by name". The result may exceed the float32 range (narrow with scale_to_f32).
double host_plan_sum_scale(std::span<const float> x, std::int64_t n, std::int64_t d);

// The two scales of a fit, still in float64.
struct SumScales {
  double feature_scale;
  double weight_scale;
};

// The scale pair of the fit entry over `x` (n × d) and `weights` (n values, or empty for
// unit weights): the feature plan, lowered to choose_scale(max_j Σ|w|·|x_j|, n) when that
// is smaller, and the weight scale choose_scale(n, n) or the plan of the weights as an
// n × 1 matrix (a non-finite weight is reported as feature 0). Refusals in that order;
// then each scale is checked by scale_to_f32.
SumScales host_fit_scales(std::span<const float> x, std::int64_t n, std::int64_t d,
                          std::span<const float> weights);

// A power-of-two scale as float32. Refuses a scale above 2^127 (data whose magnitudes are
// all below about 3e-30), which would become +inf and make every truncated term
// meaningless: "kmeans: <which> scale <value> is past float32 range (every magnitude is
// below about 3e-30); refused by name". `which` is "feature" or "weight".
float scale_to_f32(double scale, const char* which);

}  // namespace deruzo::cluster::impl
