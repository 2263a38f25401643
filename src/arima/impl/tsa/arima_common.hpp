#pragma once
// The ARIMA order and the reference library's rules for it.
#include <cstdint>

namespace deruzo::arima::impl::tsa {

struct ARIMAOrder {
  std::int64_t p = 0, d = 0, q = 0, P = 0, D = 0, Q = 0, s = 0, k = 0, n_exog = 0;

  std::int64_t n_phi() const { return p + s * P; }
  std::int64_t n_theta() const { return q + s * Q; }
  std::int64_t r() const { return n_phi() > n_theta() + 1 ? n_phi() : n_theta() + 1; }
  std::int64_t n_diff() const { return d + s * D; }
  std::int64_t rd() const { return n_diff() + r(); }
  // Parameter values per series: k + n_exog + p + q + P + Q + 1.
  std::int64_t stride() const { return k + n_exog + p + q + P + Q + 1; }
};

inline constexpr std::int64_t EXOG_MAX = 17;

// The reference rules in order (seasonal period, d + D, s > p and q, something to fit,
// orders <= 8, n_exog range, state sizes), then any negative field; throws Refusal.
void validate_order(const ARIMAOrder& order);

}  // namespace deruzo::arima::impl::tsa
