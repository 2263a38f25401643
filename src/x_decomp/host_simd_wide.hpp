#pragma once
// Internal: the 16-lane form of the decomposition GEMM's register tile
// (host_simd_wide.cpp), run where core::wide_kernels() holds. Not a public interface.
#include <cstdint>

namespace deruzo::x_decomp::host_simd {

// One tile of 6 rows by 32 columns: tile (6 rows of 32 floats, 64-byte aligned) holds the
// chains' values on entry and, on return, their values after len more packed steps (ap:
// 6 values per index; bp0, bp1: 16 per index, the tile's two column groups), with the bits
// of the chain flushed after every step. clean is the caller's MXCSR without its flags;
// the flags are clear on entry and on return.
void wide_tile_6x32(const float* ap, const float* bp0, const float* bp1, std::int64_t len, float* tile,
                    unsigned clean);

}  // namespace deruzo::x_decomp::host_simd
