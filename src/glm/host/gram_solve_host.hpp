#pragma once
// The Gram-matrix linear fit: least squares or ridge, with or without an intercept, through
// the normal equations. The centred Gram matrix and cross products come from fixed-order
// float32 cells (core/classical_centered), the system is equilibrated by powers of two and
// factored by a flushed float32 Cholesky; an untrusted factor of a ridge problem falls back
// to the same statistics and solve in float-float arithmetic. Results are the same bits for
// every worker count.
#include <cstdint>
#include <span>
#include <vector>

#include "x_linear/ff.hpp"

namespace deruzo::glm::host {

// X: n x d row-major, y: n values (both read, not changed). Refuses (deruzo::Refusal) n or
// d below 1 ("linear_gram_fit: n_rows and n_features must be positive") and then alpha < 0
// ("linear_gram_fit: alpha must be non-negative"; NaN passes). With center, writes the d
// float32 feature means to x_mean_out and the float64 target mean to y_mean_out before
// solving, whatever the status. Returns 0 with d coefficients in coef_out, or 1 (declined,
// coef_out untouched).
int host_linear_gram_fit(std::span<const float> X, std::span<const float> y, std::int64_t n, std::int64_t d,
                         float alpha, bool center, float* coef_out, float* x_mean_out, double* y_mean_out);

// The float-float fallback: G and c recomputed from the rows in float-float over 64 fixed
// row chunks per cell, centred by `means` (d + 1 binary64 patterns, the target mean last;
// zeros for no intercept), then gff_solve. Returns its status.
// The float-float cells of the fit about the means m (d + 1 values, the last for y): the
// Gram cells (i, j) for i <= j at i·d + j (the rest unspecified), then the cross cells
// with y at d·d + j. Each cell sums (x_i − m_i)(x_j − m_j) over 64 row chunks, in order.
std::vector<x_linear::FF> _host_gff_cells(std::span<const float> X, std::span<const float> y,
                                          std::span<const x_linear::FF> m, std::int64_t n, std::int64_t d);

int _host_gff_fit(std::span<const float> X, std::span<const float> y, std::span<const std::uint64_t> means,
                  std::int64_t n, std::int64_t d, float alpha, float* out);

// Solves (G + alpha I) w = c in float-float (G: d x d, both triangles; c: d), equilibrated
// by powers of two; 0 with w rounded to float32 in out, or 1 when a pivot failed or
// collapsed below 2^-24 of its scaled diagonal (out untouched).
int gff_solve(std::span<const x_linear::FF> G, std::span<const x_linear::FF> c, std::int64_t d, float alpha,
              float* out);

}  // namespace deruzo::glm::host
