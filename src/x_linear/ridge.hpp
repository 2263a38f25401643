#pragma once
// Ridge regression (estimator kind 8): one or several targets, optional sample weights
// and intercept, the penalty chosen among candidates by leave-one-out error through the
// hat values, float32 normal equations with a trust test on every factor and a
// float-float path when the chosen penalty's factor cannot be trusted.
#include <cstdint>

namespace deruzo::x_linear {

// X: n x d; y: n x k targets (row-major), then n weights when ip[3] != 0.
// ip: [k, fit_intercept, m, weighted]; fp: max(m, 1) candidate penalties.
// out (zero-filled by the caller): k x d coefficients, k intercepts, the chosen penalty,
// minus the best leave-one-out MSE, m per-candidate MSEs (m >= 2; 3.0e38 when untrusted),
// then a status (0 computed, 2 float-float pivot refused): d*k + k + 3 + m values.
// fwork: 2d^2 + 2d + k + dk values (+ d + 2n when m >= 2), zero-filled. iwork unused.
// The caller has checked every length; the leave-one-out pass runs on par_rows.
void _ridge_fit_host(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                     const float* fp, float* out, float* fwork, std::int32_t* iwork);

// Trust test of a float32 factor L of G + alpha I (both d x d): ok and, for every i,
// (G[i][i] + alpha) * 2^-12 > L[i][i]^2 never holds.
bool chol_trusted(bool ok, const float* L, const float* G, std::int64_t d, float alpha);

// Float-float statistic number u (means first: d column means, k target means; then the
// d(d+1)/2 upper Gram cells row by row; then the d*k cross-products feature by feature)
// over the rows outside [held_lo, held_hi), into the parallel arrays hi/lo of
// d + k + d*d + d*k values. Units after the means read the means.
void ridge_ff_unit(std::int64_t u, const float* X, const float* y, std::int64_t n, std::int64_t d, std::int64_t k,
                   bool fit_intercept, bool weighted, std::int64_t w_off, float* hi, float* lo, std::int64_t held_lo,
                   std::int64_t held_hi);

// Runs every unit: the means in order on the calling thread, then the others in parallel.
void ridge_ff_units(const float* X, const float* y, std::int64_t n, std::int64_t d, std::int64_t k,
                    bool fit_intercept, bool weighted, std::int64_t w_off, float* hi, float* lo, std::int64_t held_lo,
                    std::int64_t held_hi);

// Float-float Cholesky solve of (Gram + alpha I) for each target from hi/lo; writes
// out[t*d + j] and the intercepts out[d*k + t] (0 without intercept). False, with nothing
// written to out, when a float-float pivot is not > 0. v: d values, L: d*d values (work).
bool ridge_ff_solve(std::int64_t d, std::int64_t k, bool fit_intercept, float alpha, const float* hi, const float* lo,
                    float* v_hi, float* v_lo, float* out, float* L_hi, float* L_lo);

}  // namespace deruzo::x_linear
