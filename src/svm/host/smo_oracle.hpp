#pragma once
// SMO training of one binary C-SVC or epsilon-SVR problem, its kernel cells and the
// decision values of a fitted model. All arithmetic is float32 with explicit fused
// multiply-adds and subnormals flushed on the bits, in orders fixed by the sizes alone:
// results do not depend on the worker count.
#include <immintrin.h>

#include <cstdint>
#include <span>
#include <vector>

#include "svm/impl/svm_parameter.hpp"

namespace deruzo::svm::host {

using impl::KernelParams;
using impl::SvmParameter;

// Leaf length of a d-feature dot product: d up to 128, then 128 while at most 1024 leaves
// result, then ceil(d / 1024).
std::int64_t leaf_length(std::int64_t d);

// K(row i of A, row j of B), rows of d features, row-major; norms_a[i] and norms_b[j] are
// the squared norms (read for RBF only). Precomputed: flush(A[i*d + j]), B and the norms
// unread. Every index is checked (an internal error aborts).
float _kernel_cell(const KernelParams& kp, std::span<const float> A, std::span<const float> norms_a, std::int64_t i,
                   std::span<const float> B, std::span<const float> norms_b, std::int64_t j, std::int64_t d);

// K(a, row b) on raw rows of d features (the cell without index checks or precomputed
// branch).
float kernel_rows(const KernelParams& kp, const float* a, float a_norm, const float* b, float b_norm, std::int64_t d);

// Eight kernel values: lane l is K(a, b_l) where feature k of b_l is bt[k*ld + l] (used as
// stored: the caller passes a transposed copy with subnormals already flushed) and
// b_norms[l] its squared norm. Codes other than LINEAR, POLYNOMIAL and TANH take the RBF
// steps. Lane l equals _kernel_cell on the same pair, bit for bit. Reads d rows of 8
// values at stride ld from bt, d values from a and 8 from b_norms; checks nothing.
__m256 _kernel_cells_v(const KernelParams& kp, const float* a, float a_norm, const float* bt, std::int64_t ld,
                       const float* b_norms, std::int64_t d);

// Fixed-order sum of a non-empty list: 256-value blocks (flushed, +0 padded) halved by
// strides 128..1, block sums summed again the same way until one value remains.
float _tree_sum(std::span<const float> values);

// Squared norm of a row: sequential flush(fma(flush(x), flush(x), acc)) from +0, flushed.
float row_norm(const float* x, std::int64_t d);

struct SmoFitResult {
  std::vector<float> alpha;
  std::vector<float> f;
  float b = 0.0f;
  std::vector<float> dual_coef;
  std::vector<std::int32_t> support;
  std::int64_t n_inner = 0;
  std::int64_t n_outer = 0;
};

// Trains on x (n × k row-major; the n × n Gram matrix for the precomputed kernel, k = n)
// and y (C-SVC: +1/-1 per row; SVR: targets). bounds: empty or n per-row upper bounds.
// Refuses: a bound list of another length ("svm: <m> per-row bounds for <n> rows"), a
// negative or non-finite bound, a NaN gap during training ("SMO error: NaN found during
// fitting (oracle)."), and an intercept with no free entry and an empty upper or lower
// set ("Incorrect training: cannot calculate the constant (oracle)"). The bound checks
// come before any other work.
SmoFitResult smo_oracle_fit(std::span<const float> x, std::span<const float> y, std::int64_t n, std::int64_t k,
                            const SvmParameter& parameters, const KernelParams& kp, std::span<const float> bounds);

// out[r] = flush(sum_u flush-fma(K(x_r, sv_u), dual_coef[u]) + b) for every row of X
// (n_rows × d), the sum sequential in support order; precomputed: X holds the kernel
// values, one column per support vector (d = n_support). Runs `threads` tasks over equal
// row chunks. Refuses nothing.
void smo_oracle_decision_into(const float* dual_coef, const float* support_vectors, std::int64_t n_support,
                              const float* X, std::int64_t n_rows, std::int64_t d, const KernelParams& kp, float b,
                              float* out, std::int64_t threads);

}  // namespace deruzo::svm::host
