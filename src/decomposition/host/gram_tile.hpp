#pragma once
// Internal: the centred Gram tile's leaf over a lane type, instantiated with eight lanes
// (pca_oracle.cpp) and sixteen (gram_tile_wide.cpp). Each lane is one cell's chain with the
// steps of the scalar rule, so both widths give the same bits.
#include <cstdint>

namespace deruzo::decomposition::host::gram_detail {

// Leaf partials of one 16 x 16 tile (see wide_gram_leaf): a pass covers W/2 rows of the
// tile, each row 16/W vectors wide, against one load of each B vector.
template <class V>
void gram_leaf(const float* Ap, const float* Bp, std::int64_t rows, float* out) {
  using T = typename V::T;
  constexpr int kTile = 16, NV = kTile / V::W, NR = V::W / 2;
  for (int ii = 0; ii < kTile; ii += NR) {
    T acc[NR][NV];
    for (int r = 0; r < NR; ++r)
      for (int v = 0; v < NV; ++v) acc[r][v] = V::zero();
    for (std::int64_t p = 0; p < rows; ++p) {
      T b[NV];
      for (int v = 0; v < NV; ++v) b[v] = V::load(Bp + p * kTile + v * V::W);
      for (int r = 0; r < NR; ++r) {
        const T a = V::set1(Ap[p * kTile + ii + r]);
        for (int v = 0; v < NV; ++v) acc[r][v] = V::flush(V::fma(a, b[v], acc[r][v]));
      }
    }
    for (int r = 0; r < NR; ++r)
      for (int v = 0; v < NV; ++v) V::store(out + (ii + r) * kTile + v * V::W, acc[r][v]);
  }
}

}  // namespace deruzo::decomposition::host::gram_detail
