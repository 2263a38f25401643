#pragma once
// The Bayesian Gaussian-mixture fit on the clustering slot store: priors and fitted-state
// records, the float64 <-> float-float state helpers, the initial responsibilities and the
// fit driver, which runs the numbered step operations of bgmm_device on one state buffer.
#include <cstdint>
#include <utility>
#include <vector>

#include "x_cluster/bodies.hpp"
#include "x_cluster/host/host_ops.hpp"

namespace deruzo::x_cluster::bgmm {

using bodies::SplitMix64;
using host::host_ops::HostOps;

struct BgmmPriors {
  std::int64_t n_components = 0;
  std::int64_t n_features = 0;
  bool stick_breaking = false;
  std::vector<double> mean_prior;        // d values, or empty: from the data
  std::vector<double> covariance_prior;  // d·d values (full), or empty: from the data
  std::int64_t covariance_type = 0;      // 0 full, 1 tied, 2 diagonal, 3 spherical
  bool variational = true;               // clear: plain maximum likelihood
  double weight_concentration_prior = 0.0;
  double mean_precision_prior = 0.0;
  double degrees_of_freedom_prior = 0.0;
};

// The fitted state; in plain mode weight_conc_b is empty.
struct BgmmState {
  std::vector<double> counts, weight_conc_a, weight_conc_b, mean_precision, means, degrees_of_freedom, covariances,
      precision_chol, weights;
  std::vector<float> log_prob_const;
  std::vector<double> mean_prior, covariance_prior;
};

// The 20 header floats: the three priors, reg_covar (hi, hi − hi), tol, lower_bound and n
// as float-float, the converged and ill_defined flags clear, bound_valid as given.
std::vector<float> _scalars(const BgmmPriors& priors, float reg_covar, double tol, std::int64_t n,
                            double lower_bound, bool bound_valid);
// Entry i := v as float-float (hi = v in float32, lo = v − hi in float32).
void _put(std::vector<float>& list, std::int64_t i, double v);
// Entry i as hi + lo in float64.
double _ff64(const std::vector<float>& list, std::int64_t i);
// Every field of a state buffer of K components and d features.
BgmmState _state_of(const std::vector<float>& buffer, std::int64_t K, std::int64_t d, bool variational);

// The sparse swap map of _distinct_rows: the value stored for i, or i.
std::int64_t at(std::int64_t i, const std::vector<std::int64_t>& keys, const std::vector<std::int64_t>& values);
void put(std::int64_t i, std::int64_t v, std::vector<std::int64_t>& keys, std::vector<std::int64_t>& values);
// K distinct rows of 0 .. n−1 by a partial Fisher-Yates shuffle (K <= n), K draws.
std::vector<std::int64_t> _distinct_rows(SplitMix64& g, std::int64_t n, std::int64_t K);

struct BgmmFitResult {
  std::vector<std::int32_t> labels;
  double lower_bound = 0.0;
  std::int64_t n_iter = 0;
  bool converged = false;
};

// The whole fit over x (n × d). Refuses, in order: K outside 1..n ("Expected n_samples >=
// n_components but got n_components = 5, n_samples = 3"), n_init < 1 without a warm state,
// and an ill-defined covariance met in any restart; on a refusal `state` is unchanged.
// init: 0 k-means, 1 random responsibilities, 2 k-means++, 3 random rows. On success
// `state` holds the best restart's fitted state.
BgmmFitResult bgmm_fit(HostOps& ops, const std::vector<float>& x, std::int64_t n, std::int64_t d,
                       const BgmmPriors& priors, float reg_covar, double tol, std::int64_t max_iter,
                       std::int64_t n_init, std::int64_t init, std::uint64_t seed, BgmmState& state, bool warm,
                       double previous_bound, const std::vector<double>& weights_init,
                       const std::vector<double>& means_init, const std::vector<double>& precisions_init);

}  // namespace deruzo::x_cluster::bgmm
