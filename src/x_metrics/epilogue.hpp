#pragma once
// Host finishing of curve metrics: exact float64 sums and the ROC, precision-recall and DET
// arrays built from the cumulative counts a metric program leaves in its float32 arena.
// Everything runs on the calling thread; every float32 is widened exactly before any
// arithmetic, and all arithmetic is float64 in the written order.
#include <cstdint>
#include <span>
#include <vector>

#include "core/exact_sum.hpp"

namespace deruzo::x_metrics::epilogue {

using core::exact_sum::fsum;

// fsum behind three guards, checked in this order: a non-finite term, a float64 magnitude
// total not below 2^1023, a non-finite sum. `refusal` is null when `value` is the sum, else
// the exact message and `value` is meaningless.
struct StrictSum {
  double value;
  const char* refusal;
};
StrictSum fsum_strict(std::span<const double> values);

// Kept indices of precision-recall and DET: with n >= 3 and `drop`, the inner points whose
// true-positive count equals both neighbours' are dropped. tps is n float32 values.
std::vector<std::int64_t> _pr_keep(const float* arena, std::int64_t off_tps, std::int64_t n, bool drop);

// The three curves over n points of fps, tps and thr (float32 arena offsets), written to
// three float64 arrays of room n + 1 from index 0. Each refuses (deruzo::Refusal) before
// writing anything: n < 1 ("x_metrics epilogue: an empty curve", DET: "... goes the Python
// way"), DET also a kept curve with no positives or no negatives. Returns the point count
// written: ROC kept points + 1, precision-recall kept points m (m + 1 written to the first
// two arrays), DET the span from the last leading zero-fps point to the first full-recall one.
// ROC's keep selector: -2 keeps all; another negative value drops collinear inner points;
// s >= 0 keeps point i when the int32 arena word s + i is not 0.
std::int64_t roc_arrays(const float* arena, std::int64_t off_fps, std::int64_t off_tps, std::int64_t off_thr,
                        std::int64_t keep_sel, std::int64_t n, bool drop, double* out0, double* out1, double* out2);
std::int64_t pr_arrays(const float* arena, std::int64_t off_fps, std::int64_t off_tps, std::int64_t off_thr,
                       std::int64_t n, bool drop, double* out0, double* out1, double* out2);
std::int64_t det_arrays(const float* arena, std::int64_t off_fps, std::int64_t off_tps, std::int64_t off_thr,
                        std::int64_t n, bool drop, double* out0, double* out1, double* out2);

// Trapezoid area of n points (x, y), signed by x's direction. Refuses n < 2 ("x_metrics
// epilogue: fewer than 2 points go the Python way") and an x that both rises and falls
// ("x_metrics epilogue: a non-monotonic x goes the Python way"). The terms are summed by
// fsum_strict; where it declines, by a plain left-to-right float64 sum instead.
double auc_xy(const double* x, const double* y, std::int64_t n);

}  // namespace deruzo::x_metrics::epilogue
