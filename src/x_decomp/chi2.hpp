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
double chi2_cdf(double k, double x);

// The point whose upper-tail probability is p: 80 bisection steps of chi2_cdf on
// [0, max(4k + 40, 1)], the midpoint of the last interval rounded to float32.
float chi2_quantile(double k, double p);

// out (n_docs × n_features) = X · log Σ_t exp(Edt[d][t] + Edc[t][w]) per cell, by the
// max-shifted sum over topics in topic order, the sum floored at floor before the log; X
// n_docs × n_features, Edt n_docs × n_topics, Edc n_topics × n_features, all float32
// row-major. Sizes non-negative, n_topics >= 1 (the entry checks). Rows run in parallel;
// every cell depends only on its own operands, so the worker count changes no bit.
void lda_bound_host(const float* x, const float* edt, const float* edc, float* out, std::int64_t n_docs,
                    std::int64_t n_topics, float floor, std::int64_t n_features);

// ln Γ(x) in float64 for x > 0 (upward recurrence to 15, then Stirling's series; log by
// portable_log64), the same bits on every machine; NaN for x <= 0 or NaN.
double log_gamma64(double x);

}  // namespace deruzo::x_decomp::chi2
