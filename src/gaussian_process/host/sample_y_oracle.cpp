/*
 * Computes the joint posterior of a fitted regression at query rows, as mean and covariance or as
 * random draws. Both functions take the same path: the cross-kernel K*, the mean from K* and the
 * dual, a triangular solve for V, then the prior covariance less V^T V. The sampler goes on to
 * factor that covariance and multiplies seeded normals by the factor before adding the mean.
 * Nothing is kept between calls, so the caller passes the fit's training rows, factor, dual and
 * info together.
 */
#include "gaussian_process/host/sample_y_oracle.hpp"

#include <string>

#include "cholesky/host/chol_oracle.hpp"
#include "common/refusal.hpp"
#include "core/host_gemm_simd.hpp"
#include "gaussian_process/checks/sample_y.hpp"
#include "gemm/host/gemm_host_rows.hpp"

namespace deruzo::gaussian_process::host {

std::pair<std::vector<float>, std::vector<float>> gpr_host_predict_cov(
    std::span<const float> xtrain, std::span<const float> l, std::span<const float> dual, std::int64_t n_train,
    std::int64_t n_features, const GPHostKernelSpec& spec, std::int64_t info, std::span<const float> xstar,
    std::int64_t n_star) {
  // Checked before l or dual is touched: a nonzero info means the factor's later columns are
  // unfinished.
  if (info != 0) {
    throw Refusal("gpr_predict_cov_host: refusing to predict from a FAILED fit (info=" + std::to_string(info) +
                  "). DEVIATION 1634");
  }
  if (n_star < 1) throw Refusal("gpr_predict_cov_host: n_star must be positive, got " + std::to_string(n_star));
  gpr_host_validate_data(xstar, n_star, n_features, "X_star");
  // K* is n_train x n_star. With same=false no WHITE noise enters, even where a query row equals a
  // training row.
  std::vector<float> ks = gpr_host_kernel_matrix(xtrain, n_train, xstar, n_star, n_features, spec, false);
  // Has to run before the solve below, which takes ks over by move.
  std::vector<float> mean = gemm::host::gemm_host_rows(ks, dual, 2, n_star, 1, n_train, false);
  const std::vector<float> v = cholesky::host::chol_host_trsm_lower(l, std::move(ks), n_train, n_star);
  const std::vector<float> w = gemm::host::gemm_host_rows(v, v, 2, n_star, n_star, n_train, false);
  // same=true adds WHITE noise to the diagonal, so the covariance describes noisy observations.
  const std::vector<float> kss = gpr_host_kernel_matrix(xstar, n_star, xstar, n_star, n_features, spec, true);
  return {std::move(mean), checks::gp_sample_y_covariance(kss, w, n_star)};
}

std::vector<float> gpr_host_sample_y(std::span<const float> xtrain, std::span<const float> l,
                                     std::span<const float> dual, std::int64_t n_train, std::int64_t n_features,
                                     const GPHostKernelSpec& spec, std::int64_t info, std::span<const float> xstar,
                                     std::int64_t n_star, std::int64_t n_samples, std::uint64_t seed) {
  if (info != 0) {
    throw Refusal("gpr_sample_y: refusing to sample from a FAILED fit (info=" + std::to_string(info) +
                  "). The factor's columns from " + cholesky::host::chol_host_info_minus_one(info) +
                  " onward are unfinished. DEVIATION 1634");
  }
  if (n_star < 1) throw Refusal("gpr_sample_y: X must have at least one row, got " + std::to_string(n_star));
  if (n_samples < 1) throw Refusal("gpr_sample_y: n_samples must be at least 1, got " + std::to_string(n_samples));
  gpr_host_validate_data(xstar, n_star, n_features, "X_star");
  std::vector<float> ks = gpr_host_kernel_matrix(xtrain, n_train, xstar, n_star, n_features, spec, false);
  const std::vector<float> mean = core::host_gemm_identical(ks, dual, 2, n_star, 1, n_train);
  const std::vector<float> v = cholesky::host::chol_host_trsm_lower(l, std::move(ks), n_train, n_star);
  const std::vector<float> w = core::host_gemm_identical(v, v, 2, n_star, n_star, n_train);
  const std::vector<float> kss = gpr_host_kernel_matrix(xstar, n_star, xstar, n_star, n_features, spec, true);
  const std::vector<float> cov = checks::gp_sample_y_covariance(kss, w, n_star);
  // Refuses a NaN or infinity here, before the factorisation can turn it into a misleading info.
  cholesky::host::chol_host_validate_matrix(cov, n_star, "the matrix");
  // Duplicate query rows without WHITE noise make the covariance singular, and float32 rounding
  // can push it slightly below; the diagonal jitter counters both.
  const cholesky::host::CholHostFactor f =
      cholesky::host::chol_host_factor_lower(cov, n_star, cholesky::host::kCholPinnedJitter);
  // f.lower may be used only once this has accepted f.info.
  checks::gp_sample_y_check_factor(f.info, n_star);
  const std::vector<float> z = checks::gp_sample_y_normals(n_star, n_samples, seed);
  // Each column of Z becomes one zero-mean draw with covariance L* L*^T.
  const std::vector<float> d = core::host_gemm_identical(f.lower, z, 0, n_star, n_samples, n_star);
  return checks::gp_sample_y_add_mean(mean, d, n_star, n_samples);
}

}  // namespace deruzo::gaussian_process::host
