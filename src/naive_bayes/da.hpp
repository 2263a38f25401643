#pragma once
// Discriminant-analysis units of the preprocessing interpreter: the linear discriminant
// stages (priors and overall mean, within-class weights, the two stages around the
// eigen-decompositions of op 18), intercepts from given coefficients and
// explained-variance ratios. Every operand and intermediate is flushed; every sum has one
// accumulator in the stated order. Class-by-feature tables: b + k·D + j; D×D matrices
// row-major; eigenvector r of a decomposition is column r (v + d·D + r).
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::naive_bayes::da {

// Op 36, whole op: priors (p5; p7 = 2 normalised given p8, 1 given, else counts p0 / N p4)
// and the prior-weighted overall mean of the class means p1 (K = p2, D = p3) at p6.
void lda_prep_unit(float* a, const std::int32_t* p);
// Op 37, feature i: std = sqrt(var p0 + i) (1 when zero) at p4 + i, weight sqrt(1 /
// (N - K = p2)) / std at p5 + i.
void lda_w_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 38, whole op: rank of G's eigenvalues p0 (tol at p9, rank at p9 + 1), scalings S1
// (p10), class centres Z (p12) and their Gram matrix M (p11).
void lda_stage2_unit(float* a, const std::int32_t* p);
// Op 39, whole op: rank of M's eigenvalues p0 (tol at p8, rank at p8 + 2), ratios (p12),
// scalings S (p9), projected means P (p13), coefficients W (p10) and intercepts (p11).
void lda_stage3_unit(float* a, const std::int32_t* p);
// Op 84, class i: -0.5·Σ mean·coef + log prior (means p0, coefficients p1, priors p2, D =
// p3) at p4 + i.
void da_intercept_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 85, whole op: each of the m = p1 values at p0 over their sum, at p2.
void evr_unit(float* a, const std::int32_t* p);

}  // namespace deruzo::naive_bayes::da

namespace deruzo::naive_bayes::da {

// The slots of an op 40 record, p0 first.
struct QdaCovSlots {
  std::int32_t x;         // rows × dim, row-major
  std::int32_t rows;
  std::int32_t dim;       // D
  std::int32_t labels;    // one class code per row
  std::int32_t means;     // class g's means at means + g·D
  std::int32_t divisors;  // class g's divisor at divisors + g
  std::int32_t out;       // the covariances, cell i at out + i
};

// Op 40, cell i = (g·D + r)·D + c (slots: QdaCovSlots): Σ over the rows labelled g of
// (x_r - μ_gr)(x_c - μ_gc) in row order, over class g's divisor.
void qda_cov_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 41, class i: regularised scalings (reg at p4) of the eigenvalues p0, floored at the
// largest times 2^-23, to p9; whitening V·diag(u)^-1/2 to p7; log prior - 0.5·log det to
// p8 (prior count p5 / N p6, or the given p11 when p10 != 0). D = p3, eigenvectors p1.
void qda_prep_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 81, class i: shrinks the class covariance (p7) toward μ·I by the amount at p8 (fixed
// when >= 0, else the Ledoit-Wolf estimate on the standardised class data: rows p0, N p1,
// D p2, labels p3, means p4, variances p5, counts p6); the amount used to p9 + i.
void da_shrink_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 82, cell i of D·D (D = p2): Σ_k w_k·C_k[i] over the K = p1 matrices at p0 (weights
// p3) to p4 + i; when p5 >= 0, total p5 + i minus it to p6 + i.
void da_pool_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 83, cell i = m·D·D + r·D + c: Σ_j V[r][j]·f(λ_j)·V[c][j] of decomposition m (values p0,
// vectors p1, D = p2); p3 = 0 pseudo-inverse, 1 inverse square root, else reconstruction.
void sym_fn_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::naive_bayes::da
