#pragma once
// The Mamba-3 block backward over a prefill from a fresh state: the forward rerun on the
// device shim, then 31 fixed steps of stage launches and GEMMs (every sum over rows a GEMM
// against a row of ones), so the gradients do not depend on the worker count.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mamba/checks/mamba3_fixture.hpp"
#include "mamba/host/device_shim.hpp"
#include "mamba/host/gen/mamba3.hpp"

namespace deruzo::mamba::host::gen::mamba3_prefill_backward {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

// The input gradient, then the gradients of the nine weights in the order of Mamba3Weights.
struct Mamba3Gradients {
  std::vector<float> dx;                 // [B·L, dm]
  std::vector<float> d_norm_weight;      // [dm]
  std::vector<float> d_in_proj_weight;   // [W, dm]
  std::vector<float> d_dt_bias;          // [H]
  std::vector<float> d_B_norm_weight;    // [128]
  std::vector<float> d_C_norm_weight;    // [128]
  std::vector<float> d_B_bias;           // [H, 128]
  std::vector<float> d_C_bias;           // [H, 128]
  std::vector<float> d_D;                // [H]
  std::vector<float> d_out_proj_weight;  // [dm, di]
};

// What the stage driver hands back: the weights, x and dy it took over (unchanged), the
// time of its last tick, and the ten gradient buffers in the order of Mamba3Gradients.
struct Mamba3BackwardResult {
  mamba3::Mamba3DeviceWeights weights;
  DeviceBuffer x, dy;
  std::int64_t clock;
  DeviceBuffer dx, d_norm_weight, d_in_proj_weight, d_dt_bias, d_B_norm_weight, d_C_norm_weight, d_B_bias, d_C_bias,
      d_D, d_out_proj_weight;
};

// The kernels index with 32-bit counts: refuses B·L·W, B·nc·H·8192 or B·keep·H·323 (nc =
// max(1, ceil(L / 64)), keep = L − 64·(nc − 1), W the projection width) at 2^31 or more,
// formed without wrapping: "mamba3 backward: <product> must be below 2^31, got <value>".
void mamba3_require_32bit_counts(std::int64_t B, std::int64_t L, std::int64_t d_model, std::int64_t nheads);

// "timing m3bwd.<label> <ms> ms" since t when enabled (returns now), else t unchanged.
std::int64_t _mtick(const DeviceContext& ctx, bool enabled, std::int64_t t, const char* label);

// The 31 backward steps over the forward's stages (M = B·L rows of x and dy [M, dm]), each
// followed by a tick. Stage fields are only read; every work buffer is freed on return.
Mamba3BackwardResult mamba3_prefill_backward_on(const DeviceContext& ctx, mamba3::Mamba3DeviceWeights weights,
                                                mamba3::Mamba3DeviceStages& stages, DeviceBuffer x, DeviceBuffer dy,
                                                std::int64_t B, std::int64_t L, const checks::Mamba3Dims& dims,
                                                bool timing, std::int64_t t0);

// The gradients of ⟨grad_output, block(x)⟩ from a fresh state. Refuses, before anything is
// allocated: "mamba3 backward: B and L must be positive"; "mamba3 backward: input and
// grad_output lengths must equal B*L*d_model"; the 2^31 count refusal above. Then the
// forward's refusals (non-finite x or weights by name, short weights), then "mamba3
// backward: non-finite grad_output at flat index <i>". DERUZO_MAMBA_TIMING non-empty prints
// the forward's, the 31 steps' and the downloads' timing lines.
Mamba3Gradients mamba3_prefill_backward(const checks::Mamba3Weights& weights, std::span<const float> x,
                                        std::span<const float> grad_output, std::int64_t B, std::int64_t L,
                                        std::optional<DeviceContext> ctx);

}  // namespace deruzo::mamba::host::gen::mamba3_prefill_backward
