#pragma once
// The Mamba-1 selective-scan backward on the device shim: the stored states of every
// position, the reverse scan, and the A, B and C gradients with fixed summation orders.
// Every launcher checks its buffers first ("selective_scan_backward: buffer '<name>' holds
// <n> floats, needs <need> for <shape>"; a longer buffer is accepted) and writes nothing
// on a refusal. M = batch·seqlen rows, row b·seqlen + t; 16 states per channel.
#include <cstdint>

#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::selective_scan_backward {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

void _require(std::int64_t have, std::int64_t need, const char* name, const char* shape);

// h_ckpt[b, s, d, :] = the state before position s (slot seqlen the last), from h_in and
// the forward recurrence with its exact roundings. Refuses negative sizes ("selective_scan_
// checkpoint_fn: negative shape (batch=.. seqlen=.. dim=..)"), block_size < 1, short buffers.
void selective_scan_checkpoint_fn(const DeviceContext& ctx, const DeviceBuffer& h_ckpt, const DeviceBuffer& h_in,
                                  const DeviceBuffer& u, const DeviceBuffer& delta, const DeviceBuffer& A,
                                  const DeviceBuffer& Bm, std::int64_t batch, std::int64_t seqlen, std::int64_t dim,
                                  std::int64_t block_size);

// The reverse scan per (sequence, channel): dh (state gradients), du_s, ddelta, w = u·δ.
void selective_scan_bwd_scan_into(const DeviceContext& ctx, const DeviceBuffer& dh, const DeviceBuffer& du_s,
                                  const DeviceBuffer& ddelta, const DeviceBuffer& w, const DeviceBuffer& dy,
                                  const DeviceBuffer& Cm, const DeviceBuffer& Bm, const DeviceBuffer& delta,
                                  const DeviceBuffer& A, const DeviceBuffer& u, const DeviceBuffer& h_ckpt,
                                  std::int64_t batch, std::int64_t seqlen, std::int64_t dim, std::int64_t block_size);

// dA[d, n]: per-sequence partials in descending time, then summed in batch order.
void mamba_bwd_da_into(const DeviceContext& ctx, const DeviceBuffer& dA, const DeviceBuffer& dA_partial,
                       const DeviceBuffer& dh, const DeviceBuffer& delta, const DeviceBuffer& A, const DeviceBuffer& u,
                       const DeviceBuffer& Bm, const DeviceBuffer& h_ckpt, std::int64_t batch, std::int64_t seqlen,
                       std::int64_t dim, std::int64_t block_size);
// dA_log = dA · A elementwise.
void mamba_bwd_da_log_into(const DeviceContext& ctx, const DeviceBuffer& dA_log, const DeviceBuffer& dA,
                           const DeviceBuffer& A, std::int64_t dim);

// dCm[m, n] = Σ_d dy·h_after and dBm[m, n] = Σ_d w·dh, channel blocks by the GEMM leaf rule
// folded in tree order.
void mamba_bwd_dbc_into(const DeviceContext& ctx, const DeviceBuffer& dCm, const DeviceBuffer& dBm,
                        const DeviceBuffer& dy, const DeviceBuffer& h_ckpt, const DeviceBuffer& w,
                        const DeviceBuffer& dh, std::int64_t batch, std::int64_t seqlen, std::int64_t dim,
                        std::int64_t block_size);

}  // namespace deruzo::mamba::host::gen::selective_scan_backward
