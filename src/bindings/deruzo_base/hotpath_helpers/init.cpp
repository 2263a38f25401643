/*
 * Fills starting values for models, either from a counter-based random stream or by spending a
 * budget. Both random fills jump straight to their stream position through state_before and then
 * step the generator in order, so the number of outputs drawn per value must match the factor
 * applied to offset. The SVM start draws nothing and depends on the order of upper.
 */
#include "bindings/deruzo_base/hotpath_helpers/init.hpp"

#include <cmath>

#include "bindings/deruzo_base/hotpath_helpers/draws.hpp"
#include "checks/numerics.hpp"
#include "core/splitmix64.hpp"

namespace deruzo::bindings::hotpath_helpers {
namespace {

// The state whose next step yields stream output number `position` (wrapping mod 2^64).
std::uint64_t state_before(std::uint64_t seed, std::uint64_t position) { return seed + position * core::kSplitMix64Gamma; }

}  // namespace

void uniform_init_f32(float* out, std::int64_t n, double low, double high, std::uint64_t seed,
                      std::int64_t offset) {
  std::uint64_t s = state_before(seed, static_cast<std::uint64_t>(offset));
  const double width = high - low;
  for (std::int64_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(std::fma(width, uniform53(core::splitmix64_next(s)), low));
  }
}

void normal_init_f32(float* out, std::int64_t n, double mean, double std, std::uint64_t seed, std::int64_t offset) {
  // Each value consumes two outputs, so offset 3 starts at stream output 6.
  std::uint64_t s = state_before(seed, 2 * static_cast<std::uint64_t>(offset));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint64_t z_r = core::splitmix64_next(s);
    const std::uint64_t z_a = core::splitmix64_next(s);
    const float theta = static_cast<float>(uniform53(z_a) * 6.283185307179586);
    // Gives 1 - u exactly, from 2^-53 up to 1, so the logarithm never receives zero.
    const double x = std::fma(static_cast<double>(z_r >> 11), -0x1p-53, 1.0);
    const double r = std::sqrt(checks::numerics::portable_log64(x) * -2.0);
    const float c = checks::numerics::_cephes_sincosf_core(theta, 1.0f, true);
    out[i] = static_cast<float>(std::fma(std, static_cast<double>(c) * r, mean));
  }
}

void ocsvm_alpha_init_f32(const float* upper, std::int64_t m, double nu, bool weighted, float* out) {
  double budget = 0.0;
  if (weighted) {
    for (std::int64_t i = 0; i < m; ++i) budget = std::fma(nu, static_cast<double>(upper[i]), budget);
  } else {
    budget = nu * static_cast<double>(m);
  }
  for (std::int64_t i = 0; i < m; ++i) {
    if (budget > 0.0) {
      double a = static_cast<double>(upper[i]);
      // A NaN bound would fail the comparison and poison the budget, hence the explicit test.
      // Unweighted with nu = 0.5, m = 4 and bounds of 1, the budget 2 gives 1, 1, 0, 0.
      if (std::isnan(a) || budget < a) a = budget;
      budget = budget - a;
      out[i] = static_cast<float>(a);
    } else {
      out[i] = 0.0f;
    }
  }
}

}  // namespace deruzo::bindings::hotpath_helpers
