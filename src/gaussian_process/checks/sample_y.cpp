/*
 * Provides the arithmetic around a posterior draw: the covariance, the check on its factorisation,
 * the standard normals and the final shift by the mean. The functions share no state; factorising
 * and forming lz are left to the caller. Matrices are row-major, and sizes that are not positive
 * give empty results.
 */
#include "gaussian_process/checks/sample_y.hpp"

#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/philox.hpp"

namespace deruzo::gaussian_process::checks {

std::vector<float> gp_sample_y_covariance(std::span<const float> kss, std::span<const float> vtv, std::int64_t n) {
  std::vector<float> c(static_cast<std::size_t>(n > 0 ? n * n : 0));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      // The 2^-20 diagonal term named in the message of gp_sample_y_check_factor is not added
      // here.
      const float v = flush(flush(kss[i * n + j]) - flush(vtv[i * n + j]));
      c[i * n + j] = v;
      c[j * n + i] = v;
    }
  return c;
}

void gp_sample_y_check_factor(std::int64_t info, std::int64_t n_star) {
  if (info == 0) return;
  const std::string i = std::to_string(info);
  throw Refusal("gpr_sample_y: the posterior covariance of the " + std::to_string(n_star) +
                " query rows did not factor (info=" + i + ": the leading minor of order " + i +
                " of K(X, X) - V^T V + 2^-20 I is not positive definite). There is no partial draw to return. The "
                "usual cause is query rows that repeat training rows or each other under a kernel with no "
                "WhiteKernel term; add one, or sample fewer, distinct rows. DEVIATION 2793");
}

std::vector<float> gp_sample_y_normals(std::int64_t n_star, std::int64_t n_samples, std::uint64_t seed) {
  using deruzo::checks::numerics::portable_logf;
  using deruzo::checks::numerics::portable_sqrtf;
  std::vector<float> z(static_cast<std::size_t>(n_star > 0 && n_samples > 0 ? n_star * n_samples : 0), 0.0f);
  const auto k0 = static_cast<std::uint32_t>(seed), k1 = static_cast<std::uint32_t>(seed >> 32);
  const float two_pi = 6.2831855f;
  for (std::int64_t i = 0; i < n_star; ++i) {
    for (std::int64_t j = 0; j < n_samples; ++j) {
      // Rows 4 and 5 both use pair index 2 and so get the same words. The last counter word
      // differs from the one in gp_restart_uniform32, so under one seed the two functions do not
      // share a counter block.
      const auto w = core::philox4x32_10({static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(j >> 32),
                                          static_cast<std::uint32_t>(i / 2), 0x47505359u},
                                         k0, k1);
      // The top 24 bits convert to float exactly, which keeps u1 below 1 and its logarithm
      // negative.
      float u1 = static_cast<float>(w[0] >> 8) * 0x1p-24f;
      // Zero has no finite logarithm. The smallest u1, 2^-24, limits r to about sqrt(48 ln 2) =
      // 5.77.
      if (u1 == 0.0f) u1 = 0x1p-24f;
      const float u2 = static_cast<float>(w[1] >> 8) * 0x1p-24f;
      const float r = portable_sqrtf(flush(-2.0f * portable_logf(u1)));
      const float theta = u2 * two_pi;
      const float c = deruzo::checks::numerics::_cephes_sincosf_core(theta, 1.0f, i % 2 == 0);
      // Adding +0.0 turns a product of -0.0 into +0.0.
      z[i * n_samples + j] = flush(flush(flush(r) * c) + 0.0f);
    }
  }
  return z;
}

std::vector<float> gp_sample_y_add_mean(std::span<const float> mean, std::span<const float> lz, std::int64_t n_star,
                                        std::int64_t n_samples) {
  // The mean has one entry per row, shared by all samples of that row.
  std::vector<float> y(static_cast<std::size_t>(n_star > 0 && n_samples > 0 ? n_star * n_samples : 0), 0.0f);
  for (std::int64_t i = 0; i < n_star; ++i)
    for (std::int64_t j = 0; j < n_samples; ++j)
      y[i * n_samples + j] = flush(flush(mean[i]) + flush(lz[i * n_samples + j]));
  return y;
}

}  // namespace deruzo::gaussian_process::checks
