#pragma once
// The Mamba-2 block backward over a prefill from an empty state: the forward rerun on the
// device shim, then the tail, scan and convolution stages in a fixed order over their
// workspaces; the gradients do not depend on the worker count.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mamba/checks/mamba2_fixture.hpp"
#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::mamba2_prefill_backward {

// The input gradient, then the gradients of the nine weights in the order of Mamba2Weights.
struct Mamba2Gradients {
  std::vector<float> dx;                  // [B·L, dm]
  std::vector<float> d_norm_weight;       // [dm]
  std::vector<float> d_in_proj_weight;    // [row_stride, dm]
  std::vector<float> d_conv1d_weight;     // [conv_dim, 4]
  std::vector<float> d_conv1d_bias;       // [conv_dim]
  std::vector<float> d_dt_bias;           // [nh]
  std::vector<float> d_A_log;             // [nh]
  std::vector<float> d_D;                 // [nh]
  std::vector<float> d_norm_gated_weight; // [di]
  std::vector<float> d_out_proj_weight;   // [dm, di]
};

// The gradients of ⟨grad_output, block(x)⟩. Refuses, before anything is allocated:
// "mamba2 backward: B and L must be positive"; "mamba2 backward: input and grad_output
// lengths must equal B*L*d_model". Then the forward's refusals (non-finite x or weights,
// by name), then "mamba2 backward: non-finite grad_output at flat index <i>".
Mamba2Gradients mamba2_prefill_backward(const mamba::checks::Mamba2Weights& weights, std::span<const float> x,
                                        std::span<const float> grad_output, std::int64_t B, std::int64_t L,
                                        float dt_lo, float dt_hi, std::optional<device_shim::DeviceContext> ctx);

}  // namespace deruzo::mamba::host::gen::mamba2_prefill_backward
