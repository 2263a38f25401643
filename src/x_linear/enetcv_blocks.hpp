#pragma once
// Elastic-net cross-validation (estimator kind 9): per-fold statistics records built once
// from the rows (64 chunks per fold, compensated sums), each training problem pooled from
// the other folds' records, coordinate descent along an alpha grid per l1 ratio, held-out
// mean squared errors, the best pair, and the refit on all rows. Serial.
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// Mean of `column` over every fold but held_out (0 without intercept or without rows).
float fb_set_mean(const float* blocks, const std::int32_t* counts, std::int64_t g, std::int64_t n_folds,
                  std::int64_t held_out, std::int64_t column, bool fit_intercept);

// Entry `unit` (o = unit div g, m = unit mod g, m >= o) of the training problem of
// held_out: Gram, X^T y, means and the (y mean, y^T y, rows) tail into dest.
void fb_prep_unit(std::int64_t unit, const float* blocks, const std::int32_t* counts, std::int64_t d,
                  std::int64_t n_folds, std::int64_t held_out, bool fit_intercept, float* dest,
                  std::int64_t mean_offset, std::int64_t gram_offset, std::int64_t xty_offset, std::int64_t tail_offset);

// The kind-9 arm. ip: [max_iter, intercept, n_alphas, n_folds, n_l1, alphas given,
// positive]; fp: [eps, tol, n_l1 ratios, n_alphas alphas when given]; y: n targets then n
// fold ids; out: d + 4 + n_l1 n_alphas (n_folds + 1); fwork: d^2 + 4d + 3 + n_alphas(d + 2)
// + n_folds((d + 1)(d + 3) + 3). Lengths and counts checked by the caller.
void enet_cv_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                 const float* fp, float* out, float* fwork);

}  // namespace deruzo::x_linear
