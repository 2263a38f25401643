#pragma once
// The switch between the fit call and the estimator bodies, the size check of the
// isotonic fit, and the decision value of one row of a fitted linear model.
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// Runs the body of estimator `kind` (1..13) on the calling thread; kinds outside 1..13,
// kind 11 (routed by the fit call) and kinds not built return at once. `out`, `fwork`
// and `iwork` arrive zero-filled and hold the lengths the kind's contract states.
void fit_dispatch(Team team, std::int64_t kind, const float* X, const float* y, std::int64_t n, std::int64_t d,
                  const std::int32_t* ip, const float* fp, float* out, float* fwork, std::int32_t* iwork);

// Accepts every kind but 11; kind 11 needs n_y >= n, n_out >= 2n + 3, n_iwork >= 3n,
// n_fwork >= 6n and n_ip >= 4, else refused with the isotonic size message.
void isotonic_abi_check(std::int64_t kind, std::int64_t n, std::int64_t n_y, std::int64_t n_out,
                        std::int64_t n_fwork, std::int64_t n_iwork, std::int64_t n_ip);

// Decision value of row `row` of X (d columns) for output j of coef (rows of d weights
// and an intercept): a flushed fused dot product in index order plus the intercept, then
// link 1 exp, 2 logistic, anything else identity.
float decision_one(const float* X, std::int64_t row, std::int64_t d, const float* coef, std::int64_t j,
                   std::int64_t link);

}  // namespace deruzo::x_linear
