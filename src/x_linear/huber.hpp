#pragma once
// Huber regression (estimator kind 3): a linear model with the Huber loss and a jointly
// estimated scale sigma = exp(s), minimised by L-BFGS from theta = 0, b = 0, s = 0.
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// Objective at the p parameters w[woff ..] (theta, b when ip[1] != 0, s), gradient to
// g[goff ..]; the residual of every row goes to buf[0 .. n). ip: [maxiter, intercept,
// weighted]; fp: [epsilon, alpha, tol]; weights at y[n .. 2n) when ip[2] != 0.
float _huber_objective_host(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                            const float* fp, const float* w, std::int64_t woff, float* g, std::int64_t goff, float* buf);

// The kind-3 fit. out: d + 4 + p values (theta, b, sigma, |L-BFGS result|, unused, the
// parameter vector); fwork: 24p + 20 + n values. Lengths checked by the caller.
void huber_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
               const float* fp, float* out, float* fwork);

}  // namespace deruzo::x_linear
