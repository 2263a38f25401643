#pragma once
// The fused squared-difference distances of the approximate-neighbour kernels, on the shared
// brute-force tile (core::_host_tile_span kind 4: t = flush(u - v), acc = flush(fma(t, t,
// acc)) over ascending features from +0), in its 8- or 16-lane form.
#include <cstdint>

namespace deruzo::x_ann::host {

// Distances of nq (1..8) flushed rows of len values to `rows` rows packed at `packed` by
// core::host_pack_index (ceil(rows / 8) blocks): row t's distance to packed row c lands at
// out[t·stride + c], padding rows included. len < 1 gives +0 everywhere. With `plain` the
// flushes are left out: the same bits when every query and packed value passes
// core::host_tile_flush_free.
void tile_rows(const float* const* qrow, int nq, const float* packed, std::int64_t rows, std::int64_t len,
               float* out, std::int64_t stride, bool plain = false);

// Rows scored per gathered_distances call.
inline constexpr int kGatherRows = 32;

// Distances of one flushed query row (d values) to rows ids[0 .. count) of x (d values each),
// count in 1..kGatherRows, into out[0 .. count); scratch holds kGatherRows·max(d, 0) floats.
void gathered_distances(const float* query, const float* x, std::int64_t d, const std::int32_t* ids, int count,
                        float* scratch, float* out);

}  // namespace deruzo::x_ann::host
