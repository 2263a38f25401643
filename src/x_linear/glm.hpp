#pragma once
// Generalised linear model with an L2 penalty (estimator kind 2): Tweedie families under
// the identity or log link, optional weights and intercept, fitted by Newton's method with
// a backtracking line search. Row passes run on par_rows; the gradient and Hessian are
// block partials of 4096 rows added in block order, so any worker count gives the bits.
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// Unit loss (mode 0), its first (1) and second (2) derivative in eta for one row. Link 0
// is the identity; any other code the log link, whose family follows the power (0 Normal,
// 1 Poisson, 2 Gamma, else Tweedie).
float _unit(float power, std::int64_t link, float y, float eta, int mode);

// ip: [maxiter, intercept, link (0 or 1), weighted]; fp: [power, alpha, tol]; out: d + 3
// values (coefficients, intercept, iterations, converged flag); fwork: 3n + 3p + p^2,
// p = d + 1 with an intercept, else d. Lengths checked by the caller.
void glm_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
             const float* fp, float* out, float* fwork);

}  // namespace deruzo::x_linear
