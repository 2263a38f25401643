#pragma once
// L2 logistic regression with the inverse strength C chosen by stratified k-fold accuracy
// over a caller's grid, then refitted on every row (estimator kind 10); binary (K = 1)
// or multinomial (K >= 2, softmax). Fold fits and the refit run L-BFGS.
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// Writes the stratified, unshuffled fold id of every row into y[n .. 2n) from the class
// codes y[0 .. n) (already checked to truncate into [0, max(ip[2], 2))); ip[4] folds >= 0.
void logcv_fold_ids(float* y, std::int64_t n, const std::int32_t* ip);

// Objective at the P = (d + 1) K parameters p[poff ..], gradient to g[goff ..]. iw: [K,
// intercept, held-out fold or -1, weighted]; *C the inverse strength; buf: sl (n) then
// sr (K n) row scratch.
float _logistic_objective_host(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* iw,
                               const float* C, const float* p, std::int64_t poff, float* g, std::int64_t goff,
                               float* buf);

// The class row i is given under the parameters w[off ..]; K < 1 gives 0.
std::int64_t _predict_code(const float* X, std::int64_t i, std::int64_t d, std::int64_t K, bool fi, const float* w,
                           std::int64_t off);

// hits[i] = 1.0 or 0.0 (prediction equals the class code) for every row of fold `fold`.
void lcv_hits_default(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, std::int64_t K,
                      bool fi, const float* w, std::int64_t off, std::int64_t fold, float* hits);

// The kind-10 fit: ip [maxiter, intercept, K, G, F, weighted]; fp [tol, C_1 .. C_G];
// out: K d + K + 2 + F G; fwork: 25P + (K + 1) n + 11; iwork: 4; the team's float area
// holds n hit flags. y holds the fold ids already. Lengths checked by the caller.
void logcv_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
               const float* fp, float* out, float* fwork, std::int32_t* iwork);

}  // namespace deruzo::x_linear
