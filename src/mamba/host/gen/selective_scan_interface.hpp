#pragma once
// The Mamba-1 forward selective scan on the device shim: one cell per (sequence, channel)
// walks its positions in order with 16 states.
#include <cstdint>

#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::selective_scan_interface {

// output = y + u·D and y = Σ_n C·h per row, h[b, d, :] advanced over L positions in place
// (h_t = fma(h, exp(δ·A), (δ·B)·u), every step flushed). Refuses negative sizes and short
// buffers ("selective_scan_fn: buffer '<name>' holds <n> floats, needs <need> for <shape>",
// in the order u, delta, A, B, C, D, y, output, h_state) before launching.
void selective_scan_fn(const device_shim::DeviceContext& ctx, const device_shim::DeviceBuffer& output,
                       const device_shim::DeviceBuffer& y, const device_shim::DeviceBuffer& h,
                       const device_shim::DeviceBuffer& u, const device_shim::DeviceBuffer& delta,
                       const device_shim::DeviceBuffer& A, const device_shim::DeviceBuffer& Bm,
                       const device_shim::DeviceBuffer& Cm, const device_shim::DeviceBuffer& D, std::int64_t batch,
                       std::int64_t seqlen, std::int64_t dim);

}  // namespace deruzo::mamba::host::gen::selective_scan_interface
