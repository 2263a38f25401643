#pragma once
// The elementwise and row stages of the Mamba-1 backward on the device shim: gate, softplus,
// gradient assembly of the projections, the convolution and the RMS norm. Every launcher
// checks its buffers first ("modeling_mamba_backward: buffer '<name>' holds <n> floats,
// needs <need> for <shape>"; longer buffers accepted) and writes nothing on a refusal.
#include <cstdint>

#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::modeling_mamba_backward {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

void _require(std::int64_t have, std::int64_t need, const char* name, const char* shape);

// SiLU'(x) = s·(1 + x·(1 − s)), s the logistic sigmoid with the forward's denominator; NaN for NaN.
float _silu_prime(float x);

// dsk = dg·SiLU(z), dz = SiLU'(z)·(dg·skip), du_D = D·dsk, pD = dsk·u over [M, di].
void mamba_bwd_gate_into(const DeviceContext& ctx, const DeviceBuffer& dsk, const DeviceBuffer& dz,
                         const DeviceBuffer& du_D, const DeviceBuffer& pD, const DeviceBuffer& dg,
                         const DeviceBuffer& skip_out, const DeviceBuffer& silu_out, const DeviceBuffer& in_proj_out,
                         const DeviceBuffer& D, std::int64_t M, std::int64_t di);

// ddtp = ddelta · sigmoid(dt_proj.out + bias) where the softplus was not the identity.
void mamba_bwd_ddtp_into(const DeviceContext& ctx, const DeviceBuffer& ddtp, const DeviceBuffer& ddelta,
                         const DeviceBuffer& dt_proj_out, const DeviceBuffer& dt_proj_bias, std::int64_t M,
                         std::int64_t di);

// dXP rows: ddtl (r values), dBm (16), dCm (16), bits copied.
void mamba_bwd_concat_xp_into(const DeviceContext& ctx, const DeviceBuffer& dXP, const DeviceBuffer& ddtl,
                              const DeviceBuffer& dBm, const DeviceBuffer& dCm, std::int64_t M,
                              const mamba::checks::MambaDims& dims);

// dP rows: dhin then dz, bits copied.
void mamba_bwd_concat_p_into(const DeviceContext& ctx, const DeviceBuffer& dP, const DeviceBuffer& dhin,
                             const DeviceBuffer& dz, std::int64_t M, std::int64_t di);

// du = du_x + (du_D + du_s); dconv = SiLU'(conv.out) · du.
void mamba_bwd_du_join_into(const DeviceContext& ctx, const DeviceBuffer& du, const DeviceBuffer& dconv,
                            const DeviceBuffer& du_D, const DeviceBuffer& du_s, const DeviceBuffer& du_x,
                            const DeviceBuffer& conv_out, std::int64_t M, std::int64_t di);

// The transposed convolution: dhin[b, t, c] = Σ_k w[c][k]·dconv[t + 3 − k], k ascending.
void mamba_bwd_dhin_into(const DeviceContext& ctx, const DeviceBuffer& dhin, const DeviceBuffer& dconv,
                         const DeviceBuffer& conv1d_weight, std::int64_t B, std::int64_t L, std::int64_t di);

// p_out[b, t, c] = x(b, t + k − 3, c) · dconv[b, t, c], before position 0 from the window.
// Refuses k outside [0, 4): "mamba_bwd_conv_tap_product_into: tap k must be in [0, 4), got <k>".
void mamba_bwd_conv_tap_product_into(const DeviceContext& ctx, const DeviceBuffer& p_out, const DeviceBuffer& dconv,
                                     const DeviceBuffer& in_proj_out, const DeviceBuffer& conv_window,
                                     std::int64_t B, std::int64_t L, std::int64_t di, std::int64_t k);

// RMS-norm backward per row: dx = dres + rstd·(w·dnrm) − drstd·(rstd³/dm)·x, drstd, pW.
void mamba_bwd_norm_into(const DeviceContext& ctx, const DeviceBuffer& dx, const DeviceBuffer& drstd,
                         const DeviceBuffer& pW, const DeviceBuffer& dres, const DeviceBuffer& dnrm,
                         const DeviceBuffer& x, const DeviceBuffer& norm_out, const DeviceBuffer& norm_weight,
                         const DeviceBuffer& norm_sumsq, std::int64_t M, std::int64_t dm);

}  // namespace deruzo::mamba::host::gen::modeling_mamba_backward
