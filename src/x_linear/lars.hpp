#pragma once
// Least-angle regression (estimator kind 6): the LARS or Lasso-LARS path on the centred
// Gram matrix, from zero coefficients until the penalty reaches alpha_min, the iteration
// limit or every feature is active. Float32 with flushing and fixed orders; serial.
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// ip: [max_iter, fit_intercept, lasso, positive]; fp: [alpha_min]; out: 2d + 4
// (coefficients, intercept, iterations, final penalty, active count, active list or -1);
// fwork: 2d^2 + 6d; iwork: 2d (feature states, active list). Lengths checked by the caller.
void lars_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
              const float* fp, float* out, float* fwork, std::int32_t* iwork);

}  // namespace deruzo::x_linear
