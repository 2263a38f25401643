#pragma once
// Full-covariance Gaussian mixture on the host: data checks, M-step, precision Cholesky,
// E-step, scoring and the EM fit. Float32 arithmetic in fixed orders with subnormal
// results flushed on the bits, so every result is the same on every host and for every
// worker count (item loops may run as parallel tasks; each item writes only its own
// outputs). Matrices are row-major float32: x n × d, log_resp n × k, means k × d,
// covariances and precisions_chol k blocks of d × d.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace deruzo::mixture::host {

struct GmmHostParams {
  std::int64_t n_components = 1;
  std::int64_t covariance_type = 0;  // 0 'full'
  float tol = 1e-3f;
  float reg_covar = 1e-6f;
  std::int64_t max_iter = 100;
  std::int64_t init_params = 0;  // 0 'kmeans', 1 'random'
  std::int64_t random_state = 0;
};

struct GmmHostModel {
  std::int64_t n_components = 0;
  std::int64_t n_features = 0;
  std::vector<float> weights, means, covariances, precisions_chol, log_det_chol;
  std::int64_t n_iter = 0;
  bool converged = false;
  float lower_bound = 0.0f;
};

struct GmmHostMStep {
  std::vector<float> weights, log_weights, means, covariances;
};

struct GmmHostPrecision {
  std::int64_t info = 0;        // 0, or the 1-based failing pivot of `component`
  std::int64_t component = -1;  // -1 on success
  std::vector<float> precisions_chol, log_det_chol;  // blocks from `component` on stay zero
};

struct GmmHostEStep {
  std::vector<float> weighted_log_prob, log_prob_norm, log_resp;
  float mean_log_likelihood = 0.0f;
};

// "0x" and the eight lower-case hex digits of x's bits (1.0 gives "0x3f800000").
std::string gmmh_hex32(float x);

// Refuses, in order: n < 1, d < 1, a length other than n·d, the first NaN or infinity in
// storage order ("GaussianMixture: ..." texts).
void gmmh_validate_data(std::span<const float> x, std::int64_t n, std::int64_t d);

// Name maps: "full" -> 0; "kmeans" -> 0, "random" -> 1; other names refused.
std::int64_t gmmh_covariance_type_from_name(const std::string& name);
std::int64_t gmmh_init_params_from_name(const std::string& name);

// Weights (nk / n with by_n, else nk / sum nk), log-weights, means and covariances (with
// reg_covar on the diagonal) from log-responsibilities. Inputs are valid (checked earlier).
GmmHostMStep gmmh_m_step(std::span<const float> x, std::span<const float> log_resp, std::int64_t n, std::int64_t d,
                         std::int64_t k, float reg_covar, bool by_n);

// Precision factors (L⁻¹)ᵀ and -sum log L[i][i] per component: d <= 256 in the mixture's
// own fixed order, larger d through the host Cholesky. Stops at the first component whose
// factor fails (info, component); never refuses.
GmmHostPrecision gmmh_precision_cholesky(std::span<const float> covariances, std::int64_t d, std::int64_t k);

// Weighted log-probabilities (level 0), row log-sum-exp (1), log-responsibilities (2) and
// their mean (3 and above). Lists a level does not ask for are empty. Refuses nothing.
GmmHostEStep gmmh_e_step(std::span<const float> x, std::span<const float> means,
                         std::span<const float> precisions_chol, std::span<const float> log_det_chol,
                         std::span<const float> log_weights, std::int64_t n, std::int64_t d, std::int64_t k,
                         std::int64_t level);

// The scoring E-step: the data refusals of gmmh_validate_data, then log_weights =
// portable_logf(weights) and gmmh_e_step at `level`.
GmmHostEStep _score_e_step(std::span<const float> weights, std::span<const float> means,
                           std::span<const float> precisions_chol, std::span<const float> log_det_chol, std::int64_t k,
                           std::int64_t d, std::span<const float> x, std::int64_t n, std::int64_t level);

// The per-row log-likelihoods (level 1 of _score_e_step).
std::vector<float> gmmh_score_samples(std::span<const float> weights, std::span<const float> means,
                                      std::span<const float> precisions_chol, std::span<const float> log_det_chol,
                                      std::int64_t k, std::int64_t d, std::span<const float> x, std::int64_t n);

// The collapse refusal text of iteration `iteration` (0: the initialisation).
std::string _collapse_message(std::int64_t iteration, std::int64_t info, std::int64_t component, float reg_covar);

// EM fit from a k-means or counter-based random start. Refuses, in order: the data, the
// parameters, the start, a collapsed component (never reset). x holds n·d values.
GmmHostModel gmmh_fit(std::span<const float> x, std::int64_t n, std::int64_t d, const GmmHostParams& params);

}  // namespace deruzo::mixture::host
