#pragma once
// Binary Gaussian-process classification by the Laplace approximation: Newton's method on
// the latent values with a fixed kernel, float32 with explicit fused multiply-adds and every
// operand and result flushed. After the kernel matrix everything runs on the calling thread.
#include <cstdint>
#include <span>
#include <vector>

#include "gaussian_process/host/gpr_oracle.hpp"

namespace deruzo::gaussian_process::host {

struct GpcLaplaceFit {
  std::vector<float> lower;  // n x n factor of B = I + W_sr K W_sr of the last iteration run
  std::vector<float> pi;     // class-1 probabilities at the latent values of that iteration
  std::vector<float> wsr;    // square roots of the Hessian weights pi (1 - pi)
  float lml = 0.0f;          // the likelihood the stopping rule reports
  std::int64_t iterations = 0;
  std::int64_t nb = 0;       // block size of the last factorisation
};

// 1 / (1 + e^-f) with the float32 exponential core and its bounds (NaN stays NaN).
float gpc_logistic(float f);

// X n x d row-major, y n values in {0, 1}. Refuses, in order: the data check of "X", the
// targets, the kernel, max_iter < 1, then inside the loop a B that fails the matrix check or
// does not factor. Nothing is returned on a refusal.
GpcLaplaceFit gpc_host_laplace_fit(std::span<const float> X, std::span<const float> y, const GPHostKernelSpec& spec,
                                   std::int64_t n, std::int64_t d, std::int64_t max_iter);

}  // namespace deruzo::gaussian_process::host
