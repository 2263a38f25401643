#pragma once
// The input gradient of a Mamba-1 projection, G·W, with the shim's tree-ordered GEMM.
#include <cstdint>

#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::mamba_backward_checks {

// C [M × n] = A [M × k] · W [k × n] (op 0). Codes: 0 in_proj (k 2·di, n dm), 1 x_proj
// (k r + 32, n di), 2 dt_proj (k di, n r), any other out_proj (k dm, n di). GEMM refusals pass on.
void mamba_backward_proj_a_into(const device_shim::DeviceContext& ctx, const device_shim::DeviceBuffer& C,
                                const device_shim::DeviceBuffer& A, const device_shim::DeviceBuffer& W,
                                std::int64_t code, const mamba::checks::MambaDims& dims, std::int64_t M);

}  // namespace deruzo::mamba::host::gen::mamba_backward_checks
