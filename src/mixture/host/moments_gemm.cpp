/*
 * Turns responsibilities into means and covariances: one product gives the first moments, then
 * each component gets its own product over weighted deviations. The means are finished first
 * because the deviations read them back. The two deviation buffers are refilled per component, so
 * components run in sequence while rows spread over workers.
 */
#include "mixture/host/moments_gemm.hpp"

#include <algorithm>
#include <vector>

#include "common/flush.hpp"
#include "mixture/host/gmm_rows.hpp"

namespace deruzo::mixture::host {

void moments_gemm(std::span<const float> R, std::span<const float> X, std::int64_t n, std::int64_t d,
                  std::int64_t K, std::span<const float> nk, float reg_covar, std::span<float> means,
                  std::span<float> covariances) {
  if (K < 1 || d < 1) return;
  const auto at = [](std::int64_t i) { return static_cast<std::size_t>(i); };
  const std::vector<float> g = gmm_gemm(R, X, 2, K, d, n);
  for (std::int64_t k = 0; k < K; ++k)
    for (std::int64_t j = 0; j < d; ++j)
      means[at(k * d + j)] = flush(flush(g[at(k * d + j)]) / flush(nk[at(k)]));
  std::vector<float> diff(at(std::max<std::int64_t>(n * d, 0))), wdiff(diff.size());
  for (std::int64_t k = 0; k < K; ++k) {
    const float* mu = means.data() + k * d;
    // About 16384 cells per task: d = 64 gives 256 rows, and d above 16384 divides to 0, so at
    // least 1 is kept.
    gmm_for_items(n, std::max<std::int64_t>(1, 16384 / d), [&](std::int64_t i0, std::int64_t i1) {
      for (std::int64_t i = i0; i < i1; ++i) {
        const float w = flush(R[at(i * K + k)]);
        for (std::int64_t f = 0; f < d; ++f) {
          const float df = flush(flush(X[at(i * d + f)]) - flush(mu[f]));
          diff[at(i * d + f)] = df;
          // The weight goes on one factor, so the product carries it once, not squared.
          wdiff[at(i * d + f)] = flush(w * df);
        }
      }
    });
    const std::vector<float> c = gmm_gemm(wdiff, diff, 2, d, d, n);
    const float m = flush(nk[at(k)]);
    float* out = covariances.data() + k * d * d;
    for (std::int64_t a = 0; a < d; ++a) {
      for (std::int64_t b = 0; b < d; ++b) {
        const float v = flush(flush(c[at(a * d + b)]) / m);
        out[a * d + b] = a == b ? flush(reg_covar + v) : v;
      }
    }
  }
}

}  // namespace deruzo::mixture::host
