#pragma once
// The one-vs-one layout of a multi-class SVC and its fixed-order dual products.
#include <cstdint>

#include "svm/impl/svc_ovo_layout.hpp"

namespace deruzo::svm::host {

// Merges the pairs into support (L int32, grouped by class, rows ascending within a
// class), n_support (k int32) and dual_coef ((k - 1) × L float32, row-major; a pair's
// coefficients sit in the row of the opposite class, negated). Returns L, or -1 when a
// support index is outside [0, n), or -2 when L would exceed cap; both are found before
// anything is written. Every pair must satisfy 0 <= i < j < k (the caller checks). Time
// and memory follow the pair entries, not n.
std::int64_t ovo_layout_host(const impl::OvoPairs& pairs, std::int64_t k, std::int64_t n, std::int64_t cap,
                             std::int32_t* support, std::int32_t* n_support, float* dual_coef);

// out[j] = float32 of the binary64 sum over t (ascending, from +0) of coef[t] * K[t*n + j],
// each product and sum rounded once in software; the sign flipped when negate.
void dual_gemv_host(const float* coef, const float* K, std::int64_t m, std::int64_t n, bool negate, float* out);

}  // namespace deruzo::svm::host
