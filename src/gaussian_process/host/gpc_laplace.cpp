/*
 * Fits the latent values of a binary Gaussian-process classifier by Newton steps. The data,
 * target, kernel and iteration checks run first, then the kernel matrix is built once and reused.
 * Each pass turns the current latent values into probabilities and weights, factors B, solves for
 * the next latent values and scores them. The pass ends the loop when that score no longer
 * improves; otherwise the new values feed the next pass.
 */
#include "gaussian_process/host/gpc_laplace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/host_gemm_simd.hpp"
#include "gaussian_process/gpc_common.hpp"
#include "gaussian_process/gpc_items.hpp"

namespace deruzo::gaussian_process::host {
namespace {

using checks::numerics::exp_core;
namespace chol = cholesky::host;

constexpr float kTiny = 0x1p-126f;
constexpr std::int64_t kLossBlock = 2048;

// LOSS = sum over blocks of 2048 (in block order, from +0) of each block's sum of
// log(1 + e^z_i) in row order, z_i = -f_i for class 1 and f_i otherwise.
float logistic_loss(std::span<const float> f, std::span<const float> y) {
  const auto n = static_cast<std::int64_t>(f.size());
  float total = 0.0f;
  for (std::int64_t b0 = 0; b0 < n; b0 += kLossBlock) {
    float part = 0.0f;
    for (std::int64_t i = b0; i < std::min(n, b0 + kLossBlock); ++i) {
      // A latent value of 0 costs log 2 whichever class the row has; a large value of the right
      // sign costs almost nothing.
      const float fi = flush(f[i]);
      part = flush(part + checks::numerics::softplus(flush(y[i]) == 1.0f ? -fi : fi));
    }
    total = flush(total + part);
  }
  return total;
}

}  // namespace

float gpc_logistic(float f) {
  f = flush(f);
  if (std::isnan(f)) return f;
  const float e = flush(exp_core(-f));
  float den;
  // Past the upper bound e^-f falls under the smallest normal float, so the result is exactly 1.
  // Below the lower bound e^-f exceeds the float range, so the infinite denominator gives exactly
  // 0.
  if (e < kTiny || f > 87.3365479f) den = 1.0f;
  else if (f < -88.7228317f) den = std::numeric_limits<float>::infinity();
  else den = flush(1.0f + e);
  return flush(1.0f / den);
}

GpcLaplaceFit gpc_host_laplace_fit(std::span<const float> X, std::span<const float> y, const GPHostKernelSpec& spec,
                                   std::int64_t n, std::int64_t d, std::int64_t max_iter) {
  gpr_host_validate_data(X, n, d, "X");
  gpc_validate_labels(y, n);
  gpr_host_validate_kernel(spec, d);
  if (max_iter < 1) {
    throw Refusal("gpc_fit_host: max_iter_predict must be at least 1, got " + std::to_string(max_iter) +
                  " (scikit-learn's Interval(Integral, 1, None))");
  }
  const std::vector<float> K = gpr_host_kernel_matrix(X, n, X, n, d, spec, true);
  const auto un = static_cast<std::size_t>(n);
  std::vector<float> f(un, 0.0f), w(un), b(un), B(un * un);
  // Minus infinity makes the first difference +infinity for a finite score, so the stopping test
  // cannot fire before there is an earlier score to report.
  float lml_prev = -std::numeric_limits<float>::infinity();
  GpcLaplaceFit out;
  out.pi.resize(un);
  out.wsr.resize(un);
  for (std::int64_t it = 0; it < max_iter; ++it) {
    for (std::int64_t i = 0; i < n; ++i) {
      out.pi[i] = gpc_logistic(f[i]);
      // In the first pass f is 0, so pi is 0.5, w is 0.25 and wsr is 0.5, which makes B = I + K/4.
      w[i] = flush(out.pi[i] * flush(1.0f - out.pi[i]));
      out.wsr[i] = flush(checks::numerics::portable_sqrtf(w[i]));
    }
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        const float c = flush(flush(out.wsr[i] * out.wsr[j]) * flush(K[i * n + j]));
        B[i * n + j] = i == j ? flush(c + 1.0f) : c;
      }
    chol::chol_host_validate_matrix(B, n, "the matrix");
    chol::CholHostFactor F = chol::chol_host_factor_lower(B, n, 0.0f);
    if (F.info != 0) {
      throw Refusal("gpc_fit_host: the factorization of B = I + W_sr K W_sr failed at Newton iteration " +
                    std::to_string(it + 1) + " (info=" + std::to_string(F.info) +
                    "). B's eigenvalues are at least 1 for any finite kernel matrix, so this means a non-finite "
                    "latent value");
    }
    // b = W f + (y - pi) is the Newton right-hand side. The next lines form a = b - W_sr B^-1 W_sr
    // K b and then f_new = K a, so W is never inverted and weights that reach 0 do no harm.
    for (std::int64_t i = 0; i < n; ++i) b[i] = flush(flush(w[i] * f[i]) + flush(flush(y[i]) - out.pi[i]));
    std::vector<float> v = core::host_gemm_identical(K, b, 2, n, 1, n);
    for (std::int64_t i = 0; i < n; ++i) v[i] = flush(out.wsr[i] * flush(v[i]));
    const std::vector<float> s = chol::chol_host_solve(F, v, 1);
    std::vector<float> a(un);
    for (std::int64_t i = 0; i < n; ++i) a[i] = flush(b[i] - flush(out.wsr[i] * flush(s[i])));
    std::vector<float> f_new = core::host_gemm_identical(K, a, 2, n, 1, n);
    const float dot = gpr_ydot_host(f_new.data(), a.data(), n);
    const float hd = flush(-0.5f * dot), hl = flush(0.5f * F.logdet);
    // The score is -a.f_new/2 - loss(f_new) - log det B / 2. Its determinant belongs to the
    // weights at the old f, while the other two terms use f_new.
    const float lml = flush(flush(hd - logistic_loss(f_new, y)) - hl);
    out.lower = std::move(F.lower);
    out.nb = F.nb;
    const float diff = flush(lml - lml_prev);
    // A gain under 1e-10, or a loss, stops the loop. The previous score is reported and f_new is
    // dropped, yet lower, pi and wsr stay those of this pass. A NaN difference compares false and
    // lets the loop go on.
    if (1e-10f > diff) {
      out.iterations = it + 1;
      out.lml = lml_prev;
      return out;
    }
    lml_prev = lml;
    f = std::move(f_new);
    out.iterations = it + 1;
    out.lml = lml;
  }
  return out;
}

}  // namespace deruzo::gaussian_process::host
