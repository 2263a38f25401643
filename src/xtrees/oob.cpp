/*
 * Counts how often rows occur and, from summed predictions, computes averages and the two sums of
 * squares an R2 needs, leaving the ratio to the caller.
 */
#include "xtrees/oob.hpp"

#include <cmath>
#include <vector>

#include "common/refusal.hpp"
#include "xtrees/exact_oob_sum.hpp"

namespace deruzo::xtrees::oob {

void count_rows_host(std::int32_t* counts, std::int64_t n_rows, const std::int32_t* rows, std::int64_t m) {
  // A separate checking pass leaves counts untouched on refusal. The second pass adds to existing
  // counts, and duplicates count each time.
  for (std::int64_t j = 0; j < m; ++j) {
    if (rows[j] < 0 || rows[j] >= n_rows) throw Refusal("x_trees count_rows: row out of range");
  }
  for (std::int64_t j = 0; j < m; ++j) ++counts[rows[j]];
}

void oob_r2_host(const double* pred_sum, const std::int32_t* counts, const float* y, std::int64_t n, double* pred,
                 double* result, std::int32_t* flags) {
  using exact_oob_sum::e64_round;
  using exact_oob_sum::exact_add_f64;
  std::vector<std::int64_t> first(exact_oob_sum::kF64Limbs, 0), second(exact_oob_sum::kF64Limbs, 0);
  std::int32_t seen[4] = {};
  auto add = [&](std::vector<std::int64_t>& acc, double v) {
    if (std::isfinite(v)) {
      exact_add_f64(acc.data(), v);
    } else {
      seen[0] = 1;
    }
  };
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t c = counts[i];
    // A count of 0 divides by 1, so the row keeps its raw sum instead of dividing by zero.
    pred[i] = pred_sum[i] / static_cast<double>(c < 2 ? 1 : c);
    add(first, static_cast<double>(y[i]));
  }
  const double total = e64_round(first.data(), seen);
  const double mean = total / static_cast<double>(n);
  // The accumulator is reused for squared deviations, so the first total must be cleared.
  std::fill(first.begin(), first.end(), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto yd = static_cast<double>(y[i]);
    const double e = yd - mean;
    // Each square is rounded as a double; the exactness covers their summation.
    add(first, e * e);
    const double d = yd - pred[i];
    add(second, d * d);
  }
  result[0] = total;
  result[1] = e64_round(first.data(), seen);
  result[2] = e64_round(second.data(), seen);
  result[3] = mean;
  for (int f = 0; f < 4; ++f) flags[f] = seen[f];
}

}  // namespace deruzo::xtrees::oob
