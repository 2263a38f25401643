#pragma once
// The chi-squared distribution (cumulative probability and the bisection quantile) and the
// per-cell data term of the LDA bound. The distribution works in float64 around a float32
// prefactor built from the portable float32 log, exp and log-gamma, so its bits are the same
// on every machine; the bound is float32 with every intermediate flushed.
#include <cstdint>

namespace deruzo::x_decomp::chi2 {

// P(k/2, x/2), the regularised lower incomplete gamma function, by its power series times
// a float32 prefactor. Where that prefactor underflows to 0 (points far from the mean) and
// k > 0, the value is computed in float64 log space instead: 1 - Q by Q's continued
// fraction above the mean, the same series times a float64 prefactor below it. x <= 0
// gives +0; a NaN goes through. Never fails.
// Accuracy (relative, measured against long double on 10^6 sampled (k, x) with k in
// [0.1, 1000] and x from (k + 2) / 1000 to 30 (k + 2), rounded up): 96 x 2^-24 for k <= 10,
// 742 x 2^-24 up to 100, 8870 x 2^-24 (5.3e-4) up to 1000; the float32 log-gamma and
// logarithm in the prefactor's exponent carry errors that grow with k.
double chi2_cdf(double k, double x);

// The point whose upper-tail probability is p: 80 bisection steps of chi2_cdf on
// [0, max(4k + 40, 1)], the midpoint of the last interval rounded to float32.
// Accuracy (measured against long double on 5 x 10^4 sampled whole k in [1, 1000] and p in
// [0.001, 0.999], rounded up): 311 ulp for k <= 10, 3971 ulp up to 100, 22800 ulp up to
// 1000, chi2_cdf's error divided by the density.
float chi2_quantile(double k, double p);

// out (n_docs × n_features) = X · log Σ_t exp(Edt[d][t] + Edc[t][w]) per cell, by the
// max-shifted sum over topics in topic order, the sum floored at floor before the log; X
// n_docs × n_features, Edt n_docs × n_topics, Edc n_topics × n_features, all float32
// row-major. Sizes non-negative, n_topics >= 1 (the entry checks). Rows run in parallel;
// every cell depends only on its own operands, so the worker count changes no bit.
void lda_bound_host(const float* x, const float* edt, const float* edc, float* out, std::int64_t n_docs,
                    std::int64_t n_topics, float floor, std::int64_t n_features);

// ln Γ(x) in float64 for x > 0 (upward recurrence to 15, then Stirling's series; log by
// portable_log64), the same bits on every machine; NaN for x <= 0 or NaN. Not x_prep's
// binary64 log-gamma of the F test, which shifts to 8 by a sum of logarithms and keeps three
// series terms: their bits differ.
// Accuracy (measured against long double on 10^8 sampled x, rounded up): 132 ulp on
// (0, 0.5], 132 x 2^-53 absolute on [0.5, 3] (around the zeros at 1 and 2), 129 ulp on
// [3, 15] (the logarithm of the shift product cancels), 3.4 ulp on [15, 1e305].
double log_gamma64(double x);

}  // namespace deruzo::x_decomp::chi2
