#pragma once
// Standard and min-max scaler kernels over float32 matrices (n x d, row-major). Every
// subnormal is flushed explicitly, so a fit or a transform gives the same bits on every
// machine and for every worker count. The kernels refuse nothing: callers check
// dimensions, flags, finiteness and scales before, and the results after.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::preprocessing::host {

// 3d values: column means, population variances, scales (1 where the variance is 0 or the
// scale flag is 0). A constant column's mean is its first value exactly. Columns are
// independent: groups of eight run as parallel tasks, each column in its own tree order.
// `sum_overflow`, when given, is set to whether some column's sum of X is not finite: a
// constant column's mean does not use its sum, but such a fit is refused all the same.
std::vector<float> host_standard_fit(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t centre,
                                     std::int64_t scale, bool* sum_overflow = nullptr);
// n x d values into `out` (n * d slots, every one written; it may be x itself, each
// element being read before its slot is written): (v - mean) / scale, or the inverse,
// per the flags; row-parallel.
void host_standard_transform(std::span<const float> x, std::span<const float> means, std::span<const float> scales,
                             std::int64_t n, std::int64_t d, std::int64_t inverse, std::int64_t centre,
                             std::int64_t scale, std::span<float> out);

// 5d values: column minima and maxima (IEEE total order, unflushed), ranges, scales and
// offsets for the feature range [low, high]; a range below 1.1920929e-06 divides by 1.
std::vector<float> host_minmax_fit(std::span<const float> x, std::int64_t n, std::int64_t d, float low, float high);
// n x d values into `out` (may be x itself): offset + v * scale (optionally clipped to
// [low, high]), or the inverse; row-parallel.
void host_minmax_transform(std::span<const float> x, std::span<const float> scales, std::span<const float> offsets,
                           std::int64_t n, std::int64_t d, std::int64_t inverse, std::int64_t clip, float low,
                           float high, std::span<float> out);

}  // namespace deruzo::preprocessing::host
