#pragma once
// The chunked state-space-duality scan of the Mamba-2 block on the device shim: nine grid
// stages (discretisation, chunk cumulative sums, segment decays, C·B products, intra-chunk
// output, decays to the chunk end, chunk states, the state pass across chunks, the
// inter-chunk output and sum), each keeping its whole output for the backward. Chunks of
// 256 positions; every sum a fixed sequential chain (the intra-chunk output and the chunk
// states as two halves of 128 added), so the bits are the reference scan's for any worker count.
#include <cstdint>

#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::ssd_minimal {

using device_shim::DeviceBuffer;
using device_shim::DeviceContext;

// Shapes (H heads of 64 channels, 128 state columns, nc = max(1, ceil(L / 256)) chunks):
// xd, ydiag, yoff, y [B·L, H, 64]; adt [B·L, H]; dacs, decay_states [B, H, nc, 256];
// seg_L [B, nc, H, 256 (row j), 256 (column i)]; cb_G [B, nc, 256 (i), 256 (j)];
// cstate, pass_states [B, nc, H, 64, 128]; h_last, h_carry [B, H, 64, 128]; xbc rows of
// xbc_stride floats (x of head h at 64·h, B at b_col, C at b_col + 128); dt [B·L, H]; A [H].
// h_carry is the state before position 0 and, when L ≥ 256, becomes the state at the last
// complete chunk boundary; h_last is the state after position L − 1. Checks nothing: sizes
// and B, L ≥ 1 are the caller's.
void ssd_forward(const DeviceContext& ctx, const DeviceBuffer& xd, const DeviceBuffer& adt, const DeviceBuffer& dacs,
                 const DeviceBuffer& seg_L, const DeviceBuffer& cb_G, const DeviceBuffer& ydiag,
                 const DeviceBuffer& decay_states, const DeviceBuffer& cstate, const DeviceBuffer& pass_states,
                 const DeviceBuffer& yoff, const DeviceBuffer& y, const DeviceBuffer& h_last, const DeviceBuffer& xbc,
                 const DeviceBuffer& dt, const DeviceBuffer& A, const DeviceBuffer& h_carry, std::int64_t B,
                 std::int64_t L, std::int64_t b_col, std::int64_t xbc_stride, std::int64_t nheads);

}  // namespace deruzo::mamba::host::gen::ssd_minimal
