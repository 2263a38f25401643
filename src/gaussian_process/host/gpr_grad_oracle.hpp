#pragma once
// The log marginal likelihood of a Gaussian-process regression and its gradient with
// respect to the free log-hyperparameters (slots), in float32 with a fixed operation order
// and every subnormal flushed on the bits; the same bits for any worker count.
#include <cstdint>
#include <span>
#include <vector>

#include "gaussian_process/host/gpr_oracle.hpp"

namespace deruzo::gaussian_process::host {

// Float32 sqrt 3 and sqrt 5 of the Matern derivative cells.
inline constexpr float kGradSqrt3 = 1.7320508f;
inline constexpr float kGradSqrt5 = 2.236068f;

// The number of slots a kernel's free flags select (one per free CONST or WHITE leaf,
// ls_len per free RBF or Matern leaf). Refuses, with "gpr_lml_grad: ..." texts: a flag list
// whose length differs from kinds, then the first node (ascending) whose flag is not 0 or 1
// or that is a free SUM or PROD.
std::int64_t gp_free_count(std::span<const std::int32_t> kinds, std::span<const std::int32_t> ls_len,
                           std::span<const std::int32_t> free);

// One derivative cell: type 0 RBF, 1..3 Matern nu 0.5, 1.5, 2.5; d2 the differentiated
// squared scaled distance, r2 the full one, kval the leaf's kernel value. Flushed.
float _grad_cell(int type, float d2, float r2, float kval, float s3, float s5);

// n_free values 0.5 * sum_i sum_k D_p[k, i] (alpha_i alpha_k - kinv[i, k]): per (p, i) a
// fused chain over k from +0, then the items of each slot summed in i order, all flushed.
// alpha n values, kinv n x n, D n_free blocks of n x n (row-major); sizes are the caller's.
std::vector<float> gp_lml_gradient_fold(std::span<const float> alpha, std::span<const float> kinv,
                                        std::span<const float> D, std::int64_t n, std::int64_t n_free);

struct GprLmlGrad {
  float lml = 0.0f;
  std::vector<float> gradient;  // n_free values in slot order
  std::int64_t info = 0;        // the factor's info; non-zero gives lml +0 and a zero gradient
};

// X n x d row-major, y n values, free one int32 flag per node. Refuses, in order: the data,
// target, kernel and alpha checks, the free flags, a D size past int64, the Matern nu, the
// matrix and jitter checks. A failed factorisation is not refused (see GprLmlGrad).
GprLmlGrad gpr_host_lml_grad(std::span<const float> X, std::int64_t n, std::int64_t d, std::span<const float> y,
                             const GPHostKernelSpec& spec, std::span<const std::int32_t> free, float alpha);

}  // namespace deruzo::gaussian_process::host
