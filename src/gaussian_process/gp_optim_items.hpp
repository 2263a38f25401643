#pragma once
// The bounded limited-memory BFGS that maximises the log marginal likelihood over the free
// log-hyperparameters, with seeded restarts. Float32 with fixed operation orders and every
// subnormal flushed; runs, evaluations and steps on the calling thread (only the kernel
// matrices inside an evaluation use the workers), so the bits do not depend on them.
#include <cstdint>
#include <span>
#include <vector>

#include "gaussian_process/host/gpr_oracle.hpp"

namespace deruzo::gaussian_process {

// The restart uniform of run restart + 1, slot dim: Philox4x32-10 keyed (seed_lo, seed_hi) at
// counter (restart, dim, 0, 0x47504F52) (low 32 bits of each); word 0's top 24 bits * 2^-24.
float gp_restart_uniform32(std::uint32_t seed_lo, std::uint32_t seed_hi, std::int64_t restart, std::int64_t dim);

// The float32 dot product of two n-vectors: fused chains over blocks of 32 from +0, then the
// block partials folded pairwise round by round (an odd last one carried), all flushed.
float gp_opt_dot(const float* a, const float* b, std::int64_t n);

struct GpOptimizeResult {
  std::int64_t best_run = 0;
  std::vector<float> theta;   // n_free best log-hyperparameters
  std::vector<float> values;  // their flushed exponentials
  std::vector<float> runs;    // per run: accepted iterations, evaluations, stop word, final objective
};

// Minimises -lml from the kernel's current values (run 0) and n_restarts seeded starts
// inside the (lower, upper) value bounds (2 * n_free, slot order). Refuses, in order: the
// free flags, no free slot, a bounds length other than 2 * n_free, n_restarts < 0; then any
// refusal of an evaluation, and a run that reaches 4202 evaluations without a stop word.
GpOptimizeResult _gpr_host_optimize(std::span<const float> X, std::int64_t n_train, std::int64_t n_features,
                                    std::span<const float> y, const host::GPHostKernelSpec& spec,
                                    std::span<const std::int32_t> free, std::span<const float> bounds, float alpha,
                                    std::int64_t n_restarts, std::uint32_t seed_lo, std::uint32_t seed_hi);

}  // namespace deruzo::gaussian_process
