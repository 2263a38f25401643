#pragma once
// The Mamba-1 block backward from a zero state: the forward rerun on the device shim, the
// stored scan states, the backward stages in a fixed order and every row sum through the
// tree-ordered GEMM, so the gradients do not depend on the worker count.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::modeling_mamba_prefill_backward {

struct MambaGradients {
  std::vector<float> d_out_proj_weight;  // [dm, di]
  std::vector<float> d_D;                // [di]
  std::vector<float> dA_log;             // [di, 16]
  std::vector<float> d_dt_proj_weight;   // [di, r]
  std::vector<float> d_dt_proj_bias;     // [di]
  std::vector<float> d_x_proj_weight;    // [r + 32, di]
  std::vector<float> d_conv1d_weight;    // [di, 4]
  std::vector<float> d_conv1d_bias;      // [di]
  std::vector<float> d_in_proj_weight;   // [2·di, dm]
  std::vector<float> d_norm_weight;      // [dm]
  std::vector<float> dx;                 // [B·L, dm]
  std::vector<float> dBm;                // [B·L, 16]
  std::vector<float> dCm;                // [B·L, 16]
};

// The gradients of ⟨grad_output, block(x)⟩ over B sequences of L positions from a zero
// state. Refuses, before anything is allocated: "mamba1 backward: B and L must be
// positive"; "mamba1 backward: input and grad_output lengths must equal B*L*d_model". Then
// the forward's refusals (non-finite x or weights first), then a non-finite grad_output
// ("mamba1 backward: non-finite grad_output at flat index <i>"); stage refusals pass on.
MambaGradients mamba1_prefill_backward(const mamba::checks::MambaWeights& weights, std::span<const float> x,
                                       std::span<const float> grad_output, std::int64_t B, std::int64_t L,
                                       std::optional<device_shim::DeviceContext> ctx);

}  // namespace deruzo::mamba::host::gen::modeling_mamba_prefill_backward
