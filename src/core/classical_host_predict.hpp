#pragma once
// Predict-side kernels of the estimators: C = A*B^T, linear and quasi-Newton GLM scores,
// binary classes, logistic and softmax probabilities, PCA transforms and inverse
// transforms. Each output element is one fixed chain of flushed float32 fused
// multiply-adds (or one float64 expression), so results are the same bits for any worker
// count. Rows are split into `threads` contiguous ranges of ceil(rows / t), t = min(max(
// threads, 1), rows); tasks run under the caller's floating-point mode. Nothing refuses:
// the entry layer has checked sizes and values. Buffers are row-major; the caller keeps
// inputs alive and unchanged; an output over an input gives the one-worker bits only where
// a kernel below says so, or under the one-worker scope.
#include <cstdint>
#include <span>
#include <vector>

#include "core/footprint.hpp"

namespace deruzo::core {

// The shared row task over rows [row_begin, row_end) of A (m x k) against B (n x k):
// C[i*n + j] = flush(flush(acc) + 0.0), acc the chain flush(fma(flush(A), flush(B), acc))
// over p = 0 .. k-1 from +0.0. k <= 0 writes +0.0; n <= 0 writes nothing.
void _gemm_nt_rows(const float* A, const float* B, float* C, std::int64_t n, std::int64_t k,
                   std::int64_t row_begin, std::int64_t row_end);

// A (m x k), B (n x k): a new m x n list. One task when m < 2, otherwise the requested
// worker count (physical cores when none) clamped to [1, min(m, 1024)].
std::vector<float> host_gemm_nt(std::span<const float> A, std::span<const float> B, std::int64_t m,
                                std::int64_t n, std::int64_t k);

// C (m x n) = A (m x k) * B (n x k)^T into the caller's buffer; nothing when m or n <= 0.
// plain: the shared row task cell by cell, every operand read where its cell needs it (no
// packed panels, no row copy), for a C that shares memory with A or B; the same bits. C
// exactly over A (n = k) gives the row task's bits too (each cell reads its row as the
// earlier cells left it), on every task: B must then lie apart from both. Fewer than 8
// outputs with C apart from A and B run 8 or 16 rows in the lanes of a vector, each lane its
// own row's chains; the same bits.
void host_gemm_nt_into(const float* A, const float* B, float* C, std::int64_t m, std::int64_t n,
                       std::int64_t k, std::int64_t threads, bool plain = false);
// Its footprint: row i of C from row i of A (read where its cells need it) and all of B, so C
// exactly over A, with n = k, is apart from it.
struct GemmNtFootprint {
  ReadExtent A, B;
  WriteExtent C;
};
inline GemmNtFootprint gemm_nt_footprint(std::int64_t m, std::int64_t n, std::int64_t k) {
  return {.A = row_reads(m, k), .B = reads(host_sat_mul(n, k)), .C = row_writes(m, n)};
}

// out[i] = X row i . coefficients (F values); then, unless intercept == 0.0 (so +-0 skip,
// NaN does not), out[i] = flush(flush(intercept) + flush(out[i])).
void host_ols_predict_into(const float* X, const float* coefficients, float* out, std::int64_t n_rows,
                           std::int64_t n_features, float intercept, std::int64_t threads);
// Its footprint: out[i] from row i of X alone and the coefficients, so out exactly over X
// (one feature) is apart from it.
struct OlsPredictFootprint {
  ReadExtent X, coefficients;
  WriteExtent out;
};
inline OlsPredictFootprint ols_predict_footprint(std::int64_t n_rows, std::int64_t n_features) {
  return {.X = row_reads(n_rows, n_features), .coefficients = reads(n_features), .out = row_writes(n_rows, 1)};
}

// Binary GLM scores: weights F (+1 with fit_intercept, the intercept at F, used as stored):
// out[i] = dot, then flush(w[F] + out[i]) with fit_intercept.
void host_qn_decision_into(const float* X, const float* weights, float* out, std::int64_t n_rows,
                           std::int64_t n_features, bool fit_intercept, std::int64_t threads);
// Its footprint: out[i] from row i of X alone and the weights, so out exactly over X (one
// feature) is apart from it.
struct QnDecisionFootprint {
  ReadExtent X, weights;
  WriteExtent out;
};
inline QnDecisionFootprint qn_decision_footprint(std::int64_t n_rows, std::int64_t n_features, bool fit_intercept) {
  return {.X = row_reads(n_rows, n_features),
          .weights = reads(host_sat_add(n_features, fit_intercept ? 1 : 0)),
          .out = row_writes(n_rows, 1)};
}

// int64 classes: 1 when the score of host_qn_decision_into is > 0.0, else 0 (NaN gives 0).
void host_qn_predict_binary_into(const float* X, const float* weights, std::int64_t* out, std::int64_t n_rows,
                                 std::int64_t n_features, bool fit_intercept, std::int64_t threads);

// Multinomial scores: weights (F [+1] x C), out (n x C) = X * W, then with fit_intercept
// out[q] = flush(W[C*F + q mod C] + out[q]). plain: the product as host_gemm_nt_into's.
void host_qn_decision_multi_into(const float* X, const float* weights, float* out, std::int64_t n_rows,
                                 std::int64_t n_features, std::int64_t n_classes, bool fit_intercept,
                                 std::int64_t threads, bool plain = false);
// Its footprint: row i of out (C scores) from row i of X (read where its chains run) and all
// of W, so out exactly over X, with C = F, is apart from it.
struct QnDecisionMultiFootprint {
  ReadExtent X, weights;
  WriteExtent out;
};
inline QnDecisionMultiFootprint qn_decision_multi_footprint(std::int64_t n_rows, std::int64_t n_features,
                                                            std::int64_t n_classes, bool fit_intercept) {
  return {.X = row_reads(n_rows, n_features),
          .weights = reads(host_sat_mul(host_sat_add(n_features, fit_intercept ? 1 : 0), n_classes)),
          .out = row_writes(n_rows, n_classes)};
}

// float64 (1 - p, p) per row, p = 1 / (portable_exp64(-z) + 1).
void host_qn_sigmoid_into(const float* scores, double* out, std::int64_t n_rows, std::int64_t threads);

// float64 softmax of each row of n x C scores (max-shifted, portable_exp64). C >= 1.
void host_qn_softmax_into(const float* scores, double* out, std::int64_t n_rows, std::int64_t n_classes,
                          std::int64_t threads);

// Whitened components (K x F): g = float32(sqrt(fit_rows - 1)) (or its reciprocal with
// inverse; 0 when fit_rows <= 1); u = flush(g * component); |s| < 1e-10 keeps u, else
// flush(s * u) with inverse or flush(u / s) (s with its subnormal flushed) without.
std::vector<float> host_whiten_components(std::span<const float> components,
                                          std::span<const float> singular_values, std::int64_t K,
                                          std::int64_t F, std::int64_t fit_rows, bool inverse);

// out (n x K): each row centred once (flush(flush(x) - flush(mean))) into a per-task scratch
// row, then one flushed fma chain per component. plain: each chain reads its component row
// where it runs (no packed panels), for an out that shares memory with an input; the same bits.
void host_pca_transform_into(const float* X, const float* mean, const float* components, float* out,
                             std::int64_t n_rows, std::int64_t n_features, std::int64_t n_components,
                             std::int64_t threads, bool plain = false);
// Its footprint: row i of out from row i of X (read whole before that row is stored), the
// mean and the components, so out exactly over X, with K = F, is apart from it.
struct PcaTransformFootprint {
  ReadExtent X, mean, components;
  WriteExtent out;
};
inline PcaTransformFootprint pca_transform_footprint(std::int64_t n_rows, std::int64_t n_features,
                                                     std::int64_t n_components) {
  return {.X = row_reads(n_rows, n_features),
          .mean = reads(n_features),
          .components = reads(host_sat_mul(n_components, n_features)),
          .out = row_writes(n_rows, n_components)};
}

// host_pca_transform_into with host_whiten_components(..., inverse = false).
void host_pca_whiten_transform_into(const float* X, std::span<const float> mean,
                                    std::span<const float> components, std::span<const float> singular_values,
                                    float* out, std::int64_t n_rows, std::int64_t n_features,
                                    std::int64_t n_components, std::int64_t fit_rows, std::int64_t threads);

// out (n x F) = Z (n x K) * components (K x F) by the shared row task on the transposed
// components; with add_mean, out = flush(flush(out) + flush(mean[j])). plain: the product as
// host_gemm_nt_into's.
void host_inverse_transform_into(const float* Z, std::span<const float> components, std::span<const float> mean,
                                 float* out, std::int64_t n_rows, std::int64_t n_features,
                                 std::int64_t n_components, bool add_mean, std::int64_t threads,
                                 bool plain = false);
// Its footprint: row i of out from row i of Z (read where its chains run; the mean added
// after, element by element), the components and, with add_mean, the mean, so out exactly
// over Z, with F = K, is apart from it.
struct InverseTransformFootprint {
  ReadExtent Z, components, mean;
  WriteExtent out;
};
inline InverseTransformFootprint inverse_transform_footprint(std::int64_t n_rows, std::int64_t n_features,
                                                             std::int64_t n_components, bool add_mean) {
  return {.Z = row_reads(n_rows, n_components),
          .components = reads(host_sat_mul(n_components, n_features)),
          .mean = when(add_mean, reads(n_features)),
          .out = row_writes(n_rows, n_features)};
}

// host_inverse_transform_into with host_whiten_components(..., inverse = true), mean always added.
void host_pca_whiten_inverse_transform_into(const float* Z, std::span<const float> components,
                                            std::span<const float> singular_values, std::span<const float> mean,
                                            float* out, std::int64_t n_rows, std::int64_t n_features,
                                            std::int64_t n_components, std::int64_t fit_rows,
                                            std::int64_t threads);

}  // namespace deruzo::core
