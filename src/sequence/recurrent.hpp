#pragma once
// Optimizer configuration and one optimizer step over a flat float32 vector (the element
// update is OP11, sequence::ops::op_opt).
#include <cstdint>

#include "sequence/exec.hpp"

namespace deruzo::sequence::recurrent {

// One optimizer rule and its five hyper-parameters; kinds 0-4 and 7-9 reach here from
// Python (5 and 6 are filled into the launch record by their own caller).
struct OptConfig {
  std::int64_t kind = 0;
  std::int64_t flag = 0;
  float c0 = 0.0f, c1 = 0.0f, c2 = 0.0f, c3 = 0.0f, c4 = 0.0f;
};

// Bias-correction products carried from step to step; (1, 1, 1) before step 1.
struct OptState {
  float beta1_pow = 1.0f;
  float beta2_pow = 1.0f;
  float mu_product = 1.0f;
};

// The per-step scalars of step t (one-based) and the state after it.
struct OptScalars {
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
  OptState state;
};

// Pure: the element-independent scalars of step t with learning rate lr.
OptScalars opt_scalars(const OptConfig& cfg, const OptState& state, std::int64_t t, float lr);

// One step over n elements in place: params, grads (n each) and the state buffers the kind
// uses (others may be any non-null placeholder). Returns the state for step t + 1.
OptState opt_step(exec::HostExec& ex, const OptConfig& cfg, const OptState& state, std::int64_t t, float lr,
                  float* params, const float* grads, float* state1, float* state2, float* state3, std::int64_t n);

}  // namespace deruzo::sequence::recurrent
