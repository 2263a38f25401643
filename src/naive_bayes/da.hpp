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

// The slots of an op 36 record, p0 first.
struct LdaPrepSlots {
  std::int32_t counts;        // class k's count at counts + k
  std::int32_t means;         // class means, K × D
  std::int32_t classes;       // K
  std::int32_t dim;           // D
  std::int32_t rows;          // N, the divisor of the counts
  std::int32_t priors_out;    // class k's prior at priors_out + k
  std::int32_t mean_out;      // the overall mean, D cells
  std::int32_t prior_mode;    // 2: given priors normalised, 1: given priors, else counts / N
  std::int32_t given_priors;  // class k's given prior at given_priors + k
};

// Op 36, whole op (slots: LdaPrepSlots): the priors and the prior-weighted overall mean of
// the class means.
void lda_prep_unit(float* a, const std::int32_t* p);
// The slots of an op 37 record, p0 first.
struct LdaWSlots {
  std::int32_t variances;   // feature i's variance at variances + i
  std::int32_t unused;      // not read
  std::int32_t dof;         // N - K
  std::int32_t unused2;     // not read
  std::int32_t std_out;     // feature i's std at std_out + i
  std::int32_t weight_out;  // feature i's weight at weight_out + i
};

// Op 37, feature i (slots: LdaWSlots): std = sqrt(variance) (1 when zero), weight
// sqrt(1 / dof) / std.
void lda_w_unit(std::int64_t i, float* a, const std::int32_t* p);
// The slots of an op 38 record, p0 first.
struct LdaStage2Slots {
  std::int32_t values;    // G's eigenvalues, D cells
  std::int32_t vectors;   // G's eigenvectors, D × D
  std::int32_t stds;      // the features' stds, D cells
  std::int32_t means;     // class means, K × D
  std::int32_t mean;      // the overall mean, D cells
  std::int32_t priors;    // K cells
  std::int32_t classes;   // K
  std::int32_t dim;       // D
  std::int32_t rows;      // N
  std::int32_t tol;       // the tolerance; the rank goes to tol + 1
  std::int32_t scalings;  // S1, D × D
  std::int32_t gram;      // M, D × D
  std::int32_t centres;   // Z, K × D
};

// Op 38, whole op (slots: LdaStage2Slots): rank of G's eigenvalues, scalings S1, class
// centres Z and their Gram matrix M.
void lda_stage2_unit(float* a, const std::int32_t* p);
// The slots of an op 39 record, p0 first.
struct LdaStage3Slots {
  std::int32_t values;      // M's eigenvalues, D cells
  std::int32_t vectors;     // M's eigenvectors, D × D
  std::int32_t scalings1;   // S1 of op 38, D × D
  std::int32_t means;       // class means, K × D
  std::int32_t mean;        // the overall mean, D cells
  std::int32_t priors;      // K cells
  std::int32_t classes;     // K
  std::int32_t dim;         // D
  std::int32_t tol;         // the tolerance; the rank goes to tol + 2
  std::int32_t scalings;    // S, D × D
  std::int32_t coef;        // W, K × D
  std::int32_t intercepts;  // K cells
  std::int32_t ratios;      // explained-variance ratios, D cells
  std::int32_t projected;   // projected means P, K × D
};

// Op 39, whole op (slots: LdaStage3Slots): rank of M's eigenvalues, ratios, scalings S,
// projected means P, coefficients W and intercepts.
void lda_stage3_unit(float* a, const std::int32_t* p);
// The slots of an op 84 record, p0 first.
struct DaInterceptSlots {
  std::int32_t means;   // K × D
  std::int32_t coef;    // K × D
  std::int32_t priors;  // K cells
  std::int32_t dim;     // D
  std::int32_t out;     // class i's intercept at out + i
};

// Op 84, class i (slots: DaInterceptSlots): -0.5·Σ mean·coef + log prior.
void da_intercept_unit(std::int64_t i, float* a, const std::int32_t* p);
// The slots of an op 85 record, p0 first.
struct EvrSlots {
  std::int32_t values;  // m cells
  std::int32_t count;   // m
  std::int32_t out;     // m cells
};

// Op 85, whole op (slots: EvrSlots): each of the values over their sum.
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
// The slots of an op 41 record, p0 first.
struct QdaPrepSlots {
  std::int32_t values;        // class i's eigenvalues at values + i·D
  std::int32_t vectors;       // class i's eigenvectors V at vectors + i·D·D
  std::int32_t unused;        // not read
  std::int32_t dim;           // D
  std::int32_t reg;           // the regularisation
  std::int32_t counts;        // class i's count at counts + i
  std::int32_t rows;          // N, the divisor of the counts
  std::int32_t whitening;     // class i's D × D at whitening + i·D·D
  std::int32_t constants;     // class i's log prior - 0.5·log det at constants + i
  std::int32_t scalings;      // class i's D scalings at scalings + i·D
  std::int32_t given;         // != 0: the priors are given
  std::int32_t given_priors;  // class i's given prior at given_priors + i
};

// Op 41, class i (slots: QdaPrepSlots): regularised scalings of the eigenvalues, floored at
// the largest times 2^-23; whitening V·diag(u)^-1/2; log prior - 0.5·log det (prior count /
// N, or the given prior).
void qda_prep_unit(std::int64_t i, float* a, const std::int32_t* p);
// The slots of an op 81 record, p0 first.
struct DaShrinkSlots {
  std::int32_t x;            // rows × D, row-major
  std::int32_t rows;         // N
  std::int32_t dim;          // D
  std::int32_t labels;       // one class code per row
  std::int32_t means;        // class i's means at means + i·D
  std::int32_t variances;    // class i's variances at variances + i·D
  std::int32_t counts;       // class i's count at counts + i
  std::int32_t covariances;  // class i's D × D at covariances + i·D·D, shrunk in place
  std::int32_t amount;       // the shrinkage (>= 0 fixed, else estimated)
  std::int32_t amount_out;   // class i's amount used at amount_out + i
};

// Op 81, class i (slots: DaShrinkSlots): shrinks the class covariance toward μ·I by the
// fixed amount, or by the Ledoit-Wolf estimate on the standardised class data.
void da_shrink_unit(std::int64_t i, float* a, const std::int32_t* p);
// The slots of an op 82 record, p0 first.
struct DaPoolSlots {
  std::int32_t matrices;  // K matrices of D × D
  std::int32_t count;     // K
  std::int32_t dim;       // D
  std::int32_t weights;   // K cells
  std::int32_t out;       // D × D
  std::int32_t total;     // D × D, or negative: none
  std::int32_t rest_out;  // total minus the pooled sum, D × D
};

// Op 82, cell i of D·D (slots: DaPoolSlots): Σ_k w_k·C_k[i] over the K matrices; with a
// total, the total minus it as well.
void da_pool_unit(std::int64_t i, float* a, const std::int32_t* p);
// The slots of an op 83 record, p0 first.
struct SymFnSlots {
  std::int32_t values;   // decomposition m's eigenvalues at values + m·D
  std::int32_t vectors;  // decomposition m's eigenvectors at vectors + m·D·D
  std::int32_t dim;      // D
  std::int32_t fn;       // 0 pseudo-inverse, 1 inverse square root, else reconstruction
  std::int32_t out;      // cell i at out + i
};

// Op 83, cell i = m·D·D + r·D + c (slots: SymFnSlots): Σ_j V[r][j]·f(λ_j)·V[c][j] of
// decomposition m.
void sym_fn_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::naive_bayes::da
