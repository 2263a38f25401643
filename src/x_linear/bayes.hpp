#pragma once
// Bayesian ridge (estimator kind 4) and ARD (kind 5) by evidence maximisation, on the
// centred Gram matrix computed once; float32 with flushing and fixed orders throughout.
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// Column means of X (zeros without intercept) to means[offset ..]; returns the mean of y
// (0 without intercept). Each column summed alone in row order, then divided by n.
float _center(const float* X, const float* y, std::int64_t n, std::int64_t d, bool fit_intercept, float* means,
              std::int64_t offset);

// Population variance of y[0 .. n): blocked sum for the mean, blocked fused squares.
float bayes_yvar(const float* y, std::int64_t n);

// Kind 4. ip: [max updates, intercept, weighted]; fp: [tol, alpha_1, alpha_2, lambda_1,
// lambda_2, initial alpha, initial lambda]; out: d + 4; fwork: 3d^2 + 5d + n.
void bayes_ridge_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d,
                     const std::int32_t* ip, const float* fp, float* out, float* fwork);

// Kind 5. ip: [max iterations, intercept]; fp: [tol, alpha_1, alpha_2, lambda_1, lambda_2,
// pruning threshold]; out: 2d + 3; fwork: 3d^2 + 4d + n; iwork: 2d.
void ard_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
             const float* fp, float* out, float* fwork, std::int32_t* iwork);

}  // namespace deruzo::x_linear
