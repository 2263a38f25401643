/*
 * Turns the caller's float labels into int32 values, hands them with the feature matrix to the
 * shared forest driver and packs the forest into a result. Both fits check the criterion, resolve
 * the config into a plan, then check the labels, so when several inputs are bad the first of these
 * decides the refusal. Classification labels become class ids. Regression targets become
 * fixed-point integers through a power-of-two scale, whose inverse goes to the driver so that
 * leaves come back in target units.
 */
#include "extratrees/host_estimator.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/abs_sum_blocked_host.hpp"
#include "extratrees/checks/fixed_point.hpp"
#include "extratrees/impl/randomforest/host_forest.hpp"

namespace deruzo::extratrees::host_estimator {

namespace {

using impl::randomforest::host_forest::fit_forest_exact;

FitResult wrap(impl::randomforest::Forest forest, const estimator::FitPlan& plan) {
  // Read before the return statement moves the forest out; afterwards its trees would be gone.
  const bool reached = estimator::depth_cap_bound(forest, plan);
  return FitResult{std::move(forest), plan, reached};
}

// Truncation toward zero to int64; NaN and values past the int64 range read as INT64_MIN.
std::int64_t class_id(float v) {
  // Tested ahead of the cast because converting a float that int64 cannot hold is undefined in
  // C++. INT64_MIN is negative, so the caller's range check refuses these labels too.
  if (std::isnan(v) || std::fabs(static_cast<double>(v)) >= 0x1p63) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

}  // namespace

FitResult fit_extra_trees_classifier_host_exact(std::span<const float> x, std::span<const float> y, std::int32_t n_rows,
                                                std::int32_t n_features, std::int32_t n_classes,
                                                const ExtraTreesConfig& config, std::int64_t first_tree_id) {
  if (config.criterion != 0 && config.criterion != 1)
    throw Refusal(
        "the classification criterion must be gini or entropy (DEVIATION 459); the regression criteria are refused "
        "by validity_check");
  const estimator::FitPlan plan = estimator::resolve(config, n_rows, n_features);
  if (static_cast<std::int64_t>(y.size()) != n_rows)
    throw Refusal("labels must be n_rows long; got " + std::to_string(y.size()) + " for n_rows=" +
                  std::to_string(n_rows));
  std::vector<std::int32_t> labels_q(y.size());
  for (std::size_t r = 0; r < y.size(); ++r) {
    const std::int64_t id = class_id(y[r]);
    // The test sees the truncated id, so -0.5 becomes 0 and passes as class 0, while -1.0 is
    // refused. Later code can index class counts with ids that pass.
    if (id < 0 || id >= n_classes)
      throw Refusal("label " + fmt_f32(y[r]) + " at row " + std::to_string(r) + " truncates to class id " +
                    std::to_string(id) + ", which is outside [0, " + std::to_string(n_classes) +
                    "). The device score kernel would index its shared accumulator out of bounds; refused by name.");
    labels_q[r] = static_cast<std::int32_t>(id);
  }
  // Class counts carry no scale, hence the inverse scale of 1.0f.
  auto forest = fit_forest_exact(x, y, labels_q, n_rows, n_features, n_classes, plan.params, plan.n_estimators,
                                 static_cast<std::uint64_t>(config.seed), true, 1.0f, plan.bootstrap,
                                 plan.n_sampled_rows, first_tree_id);
  return wrap(std::move(forest), plan);
}

double label_scale(double S, std::int32_t n_rows) {
  if (S < 0.0)
    throw Refusal("sum_of_magnitudes is a sum of absolute values and cannot be negative; got " + fmt_f64(S));
  // All targets are zero, so any scale would do; the doubling loop below would never end on S ==
  // 0.
  if (S == 0.0) return 1.0;
  const std::int64_t L = checks::fixed_point::ceil_log2(n_rows);
  // The width shrinks as rows grow, at three bits per doubling of the row count for every two bits
  // here, and is capped at 30. For 1000 rows L is 10, bits is 48 and b is 30.
  const std::int64_t bits = (126 - 3 * L) / 2;
  const std::int64_t b = std::min<std::int64_t>(bits, 30);
  if (bits <= 15)
    throw Refusal("row count " + std::to_string(n_rows) + " leaves only " + std::to_string(b) +
                  " bits of accumulator, below the " + std::to_string(16) +
                  "-bit floor: the exact split comparison cannot be kept at this scale. See DEVIATION 135.");
  // Taking off n_rows leaves room for an error of one unit per row.
  const std::int64_t T = (std::int64_t{1} << b) - 1 - n_rows;
  if (T <= 0)
    throw Refusal("row count " + std::to_string(n_rows) + " exceeds the accumulator range at " + std::to_string(b) +
                  " bits");
  if (std::isnan(S)) return 1.0;
  const double t = static_cast<double>(T);
  double s = 1.0;
  // Moves s by factors of two, which keeps scaling exact barring underflow, until S * s fits under
  // t and S * 2s does not. With 1000 rows and S = 5000, t is 1073740823 and s ends at 131072:
  // 655360000 fits, 1310720000 does not.
  if (S <= t) {
    while (S * (2.0 * s) <= t) s *= 2.0;
  } else {
    while (S * s > t) s *= 0.5;
  }
  return s;
}

FitResult fit_extra_trees_regressor_host_exact(std::span<const float> x, std::span<const float> y, std::int32_t n_rows,
                                               std::int32_t n_features, const ExtraTreesConfig& config,
                                               std::int64_t first_tree_id) {
  const std::int32_t c = config.criterion;
  if (c != 2 && c != 4 && c != 5 && c != 6)
    throw Refusal(
        "the regression criterion must be squared_error, poisson, gamma or inverse_gaussian; the others are refused "
        "by validity_check");
  const estimator::FitPlan plan = estimator::resolve(config, n_rows, n_features);
  if (static_cast<std::int64_t>(y.size()) < n_rows) throw Refusal("quantize_labels_host: y is shorter than n_rows");
  std::vector<std::int32_t> labels_q;
  double scale = 1.0;
  // With no rows the scale stays 1.0 and the label vector empty, and the driver gets the call as
  // it is.
  if (n_rows >= 1) {
    // An infinite target would drive the scale to 0 and a NaN one into every leaf.
    for (std::int32_t r = 0; r < n_rows; ++r)
      if (!std::isfinite(y[r]))
        throw Refusal("quantize_labels_host: the label at row " + std::to_string(r) + " is not finite");
    scale = label_scale(core::host_abs_sum_blocked(y.data(), n_rows), n_rows);
    labels_q.resize(static_cast<std::size_t>(n_rows));
    // Truncation only lowers a magnitude, and each one is bounded by the scaled sum, below 2^30,
    // so the int32 cast fits.
    for (std::int32_t r = 0; r < n_rows; ++r)
      labels_q[r] = static_cast<std::int32_t>(std::trunc(static_cast<double>(y[r]) * scale));
  }
  auto forest = fit_forest_exact(x, y, labels_q, n_rows, n_features, 1, plan.params, plan.n_estimators,
                                 static_cast<std::uint64_t>(config.seed), false, static_cast<float>(1.0 / scale),
                                 plan.bootstrap, plan.n_sampled_rows, first_tree_id);
  return wrap(std::move(forest), plan);
}

}  // namespace deruzo::extratrees::host_estimator
