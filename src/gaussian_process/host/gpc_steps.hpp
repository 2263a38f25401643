#pragma once
// The fixed-order steps of binary Laplace classification prediction and of the one-vs-rest
// combination. Float32 steps flush every operand and result; float64 values are never
// flushed. Callers size every list; a shorter one is an internal error.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::gaussian_process::host {

// len(a) values flush(flush(a_i) - flush(b_i)).
std::vector<float> gpc_residual(std::span<const float> a, std::span<const float> b);
// rows x cols: flush(flush(s_i) * flush(m[i, j])); empty when rows or cols < 1.
std::vector<float> gpc_scale_rows(std::span<const float> m, std::span<const float> s, std::int64_t rows,
                                  std::int64_t cols);
// cols values flush(flush(prior) - column j's segmented sum of squares); not clamped.
std::vector<float> gpc_latent_var(std::span<const float> v, std::int64_t rows, std::int64_t cols, float prior);

// erf in float64 (series below 3, continued fraction below 6, 1 beyond; NaN unchanged).
// Odd to the bit. Accuracy (measured against long double on 10^8 sampled |x|, rounded up):
// 7.4 ulp for normal |x| <= 1, 1212 ulp on [1, 3] (the alternating series cancels as it
// nears 3), 0.52 ulp from 3 on.
double gpc_erf(double x);
// The class-1 probability of one row from its latent mean and variance (five error
// functions; a variance that is not positive takes the zero-variance branch).
double gpc_proba_row(float mean, float var);
// n probabilities; rows split over tasks when n >= 128 (the same bits for any count).
std::vector<double> gpc_proba(std::span<const float> f_star, std::span<const float> var_f, std::int64_t n);

// Refuses n < 1 or an empty class list ("gpc_ovr_combine: n and k must be positive, ...").
// Copies the k float64 columns (n values each), then per row: the sum left to right from
// +0 and every p_c / sum in software binary64; the code is the lowest index of the largest
// value (NaN never wins). Writes proba (n x k float64) and codes (n int32), unchecked.
void gpc_ovr_combine_rows(std::span<const double* const> class_cols, double* proba, std::int32_t* codes,
                          std::int64_t n);
// Every class column is copied before the first row is written.
inline constexpr bool gpc_ovr_combine_rows_reads_first = true;

}  // namespace deruzo::gaussian_process::host
