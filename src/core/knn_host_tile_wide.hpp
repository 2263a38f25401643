#pragma once
// Internal: the 16-lane form of the brute-force distance tile (knn_host_tile_wide.cpp), for
// hosts where core::wide_kernels() holds. Not a public interface.
#include <immintrin.h>

#include <cstdint>

namespace deruzo::core {

// Internal kind codes of the tiles: the dot, squared, absolute and unfused squared steps
// without their flushes (reached through _host_tile_span_plain, and by the brute-force search
// on data that passes host_tile_flush_free).
inline constexpr int kPlainDot = 10;
inline constexpr int kPlainAbs = 11;
inline constexpr int kPlainSquared = 14;
inline constexpr int kPlainSquaredSum = 15;

// out[t][b] = the tile kind's eight sums of flushed query row qrow[t] (t < nq <= 8) against
// block b (b < nb <= 4) of the packed blocks at blk (block b at blk + b·d·8); the same bits
// as the 8-lane tile. Other entries of out are unspecified.
void wide_tile_span(int kind, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d, float p,
                    __m256 (&out)[8][4]);

}  // namespace deruzo::core
