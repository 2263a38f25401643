/*
 * Picks the weight shape for a projection code and multiplies the gradient by that weight in one
 * GEMM.
 */
#include "mamba/host/gen/mamba_backward_checks.hpp"

namespace deruzo::mamba::host::gen::mamba_backward_checks {

void mamba_backward_proj_a_into(const device_shim::DeviceContext& ctx, const device_shim::DeviceBuffer& C,
                                const device_shim::DeviceBuffer& A, const device_shim::DeviceBuffer& W,
                                std::int64_t code, const mamba::checks::MambaDims& dims, std::int64_t M) {
  const std::int64_t dm = dims.d_model, di = dims.d_inner, r = dims.dt_rank;
  std::int64_t k = dm, n = di;
  if (code == 0) k = 2 * di, n = dm;
  else if (code == 1) k = r + 32, n = di;
  else if (code == 2) k = di, n = r;
  // The forward passes 1 here to multiply by the transposed weight; 0 takes W as stored, [k × n].
  device_shim::identical_gemm_into(ctx, C, A, W, M, n, k, 0);
}

}  // namespace deruzo::mamba::host::gen::mamba_backward_checks
