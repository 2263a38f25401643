#pragma once
// The variational step of the Bayesian Gaussian mixture and the float-float logarithm,
// digamma and log-gamma it uses. Every operation works on one flat state buffer of
// float-float entries (hi at 2i, lo at 2i + 1) in float-float arithmetic only, with every
// float32 operand and result flushed, in a fixed order, so the bits never depend on the
// host or the worker count. Nothing is checked and nothing is reported: the buffers are
// sized by the fit driver, and a factorisation pivot that is not positive only sets the
// `ill_defined` header flag.
//
// State buffer layout, in entries (C = d + d·d, R0 = 10 + C, M = R0 + 12K, Q = M + 2Kd,
// T = Q + 5Kd² entries in all): header 0..9 (weight concentration, mean precision and
// degrees-of-freedom priors, reg_covar, tol, lower_bound, n_samples, converged,
// ill_defined, bound_valid), mean_prior (d), covariance_prior (d·d), twelve K-entry regions
// from R0 (counts, weight_conc_a, weight_conc_b, mean_precision, degrees_of_freedom,
// log_weight_a, log_weight_b, weight_log_norm, log_prob_const, bound_term, weights,
// weights_init), means and means_init (K·d each) from M, then covariances, precision_chol,
// cov_chol, precisions_init and init_chol (K·d² each) from Q.
#include <cstdint>

#include "x_linear/ff.hpp"

namespace deruzo::x_cluster::bgmm_device {

using x_linear::FF;

// Entry offsets of a state buffer of K components and d features.
struct BgmmLayout {
  std::int64_t K, d, R0, M, Q, T;
};
BgmmLayout bgmm_layout(std::int64_t K, std::int64_t d);

// Header float32 positions.
inline constexpr std::int64_t kConvergedPos = 14, kIllDefinedPos = 16, kBoundValidPos = 18;

// ln x of a positive FF: x = 2^k·m with m.hi in [c/2, c), c the float32 below √2, then
// 2·atanh((m − 1)/(m + 1)) by an odd series to s²³/23. A zero hi gives a finite value.
// Accuracy (hi + lo against long double on 10^7 sampled hi in [1e-30, 1e30] with a low
// part, rounded up): 2.3 x 2^-48 relative, 1.15 x 2^-48 absolute on (0.5, 2).
FF ff_log(FF x);
// ψ(x): shifted up to hi ≥ 6 (at most 64 steps), then the asymptotic series.
// Accuracy (as for ff_log): 6130 x 2^-48 relative, 2600 x 2^-48 absolute on (1, 2) (around
// the zero at 1.4616); the largest just above 1 and 2, where the shifted sum cancels.
FF digamma_ff(FF x);
// ln Γ(x): shifted up to hi ≥ 7 (at most 64 steps, one product), then Stirling's series.
// Accuracy (as for ff_log): 8520 x 2^-48 relative, 5910 x 2^-48 absolute on (0.5, 3)
// (around the zeros at 1 and 2); the largest just above 2 and 3.
FF lgamma_ff(FF x);

// One numbered operation on the state buffer p0 (K = i0, d = i1, flags = stick_breaking +
// 2·variational + 4·covariance_type, i3 the op argument):
//   0 default priors from the data mean p1 (d) and covariance p2 (d·d);
//   1 counts p1 (K) -> concentrations, mean precisions, degrees of freedom;
//   2 means p1 (K·d) and covariances p2 (K·d²) of the responsibilities -> means, covariances;
//   3 Cholesky and precision factors (i3 = 1: of precisions_init into init_chol);
//   4 covariances from init_chol; 5 restore weights (i3 bit 0) and means (bit 1);
//   6 expected log weights; 7 constants and bound terms;
//   8 export means -> p1, precision factors -> p2, constants -> p3 (float32);
//   9 lower bound from the fold p1 (one FF) and the convergence test;
//   10 copy the 2·T values to p1; 11 mixture weights; any other code does nothing.
// Items of operations 1, 2, 4, 6, 7, 8 and the components of 3 may run as parallel tasks:
// each writes only its own entries and reads none another writes.
void bgmm_host_step(std::int64_t op, float* p0, float* p1, float* p2, float* p3, std::int64_t i0, std::int64_t i1,
                    std::int64_t i2, std::int64_t i3);

}  // namespace deruzo::x_cluster::bgmm_device
