/*
 * Factors a copy of the covariance in place, inverts the factor by forward substitution and sums
 * the logs of its diagonal, all serially in one fixed order. The output is written last, after
 * every pivot has passed.
 */
#include "mixture/chol_order.hpp"

#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"

namespace deruzo::mixture {

CholOrderResult gmm_chol_order(std::span<const float> cov, std::int64_t d, std::span<float> prec) {
  namespace nm = checks::numerics;
  const std::size_t n = static_cast<std::size_t>(d);
  std::vector<float> a(cov.begin(), cov.begin() + n * n);
  // A -0 diagonal reads as +0 and fails the pivot test.
  for (std::size_t q = 0; q < n; ++q) a[q * n + q] = flush(flush(a[q * n + q]) + 0.0f);
  for (std::size_t q = 0; q < n; ++q) {
    const float p = a[q * n + q];
    // The negated comparison also rejects a NaN pivot, which p <= 0 would let through.
    if (!(p > 0.0f)) return {static_cast<std::int64_t>(q) + 1, 0.0f};
    const float s = flush(nm::portable_sqrtf(p));
    a[q * n + q] = s;
    for (std::size_t r = q + 1; r < n; ++r) a[r * n + q] = flush(flush(a[r * n + q]) / s);
    for (std::size_t r = q + 1; r < n; ++r) {
      const float lrq = a[r * n + q];
      // Updates only the lower triangle, using column q after its division by the pivot.
      for (std::size_t c = q + 1; c <= r; ++c) a[r * n + c] = flush(std::fma(-lrq, a[c * n + q], a[r * n + c]));
    }
  }
  std::vector<float> v(n * n, 0.0f);
  for (std::size_t u = 0; u < n; ++u) {
    v[u * n + u] = flush(1.0f / flush(a[u * n + u]));
    for (std::size_t l = u + 1; l < n; ++l) {
      // Entry l of column u in L⁻¹ needs the entries u to l - 1 above it, so l must ascend.
      float acc = 0.0f;
      for (std::size_t m = u; m < l; ++m) acc = flush(std::fma(-a[l * n + m], v[m * n + u], acc));
      v[l * n + u] = flush(flush(acc) / flush(a[l * n + l]));
    }
  }
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s = flush(s + flush(nm::portable_logf(a[i * n + i])));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) prec[r * n + c] = v[c * n + r];
  return {0, -s};
}

}  // namespace deruzo::mixture
