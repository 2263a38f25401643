#pragma once
// Internal to the k-means units: the panel dot chains over a lane type, instantiated with
// eight lanes (kmeans_dots.cpp) and sixteen (kmeans_dots_wide.cpp). Each lane is one
// (row, centroid) chain over the features in order, so every width gives the same bits.
// Include it after every other header (in the wide unit its functions take the AVX-512
// target).
#include <algorithm>
#include <cstdint>

namespace deruzo::cluster::host::dots_detail {

// Panel vectors per pass: R rows of them stay in registers beside their column loads.
template <class V>
inline constexpr int kVectors = V::W == 16 ? 4 : 2;

// The chains of R rows (xf, R × d) against NZ vectors of panel columns from col (stride kp),
// the last vector holding `tail` columns (all W when Full), into dots (row r at dots + r·kp).
template <class V, bool Flush, bool Full, int R, int NZ>
void chunk(const float* xf, std::int64_t d, const float* col, std::int64_t kp, int tail, float* dots) {
  using T = typename V::T;
  T a[R][NZ];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int z = 0; z < NZ; ++z) a[r][z] = V::zero();
  for (std::int64_t t = 0; t < d; ++t, col += kp) {
    T c[NZ];
#pragma GCC unroll 4
    for (int z = 0; z < NZ; ++z) c[z] = Full || z + 1 < NZ ? V::load(col + V::W * z) : V::load_first(col + V::W * z, tail);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const T xb = V::set1(xf[r * d + t]);
#pragma GCC unroll 4
      for (int z = 0; z < NZ; ++z) {
        a[r][z] = V::fma(xb, c[z], a[r][z]);
        if constexpr (Flush) a[r][z] = V::flush(a[r][z]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int z = 0; z < NZ; ++z) {
      if (Full || z + 1 < NZ) {
        V::store(dots + r * kp + V::W * z, a[r][z]);
      } else {
        V::store_first(dots + r * kp + V::W * z, a[r][z], tail);
      }
    }
}

template <class V, bool Flush, int R, int NZ = kVectors<V>>
void chunk_of(int nz, const float* xf, std::int64_t d, const float* col, std::int64_t kp, int tail, float* dots) {
  if constexpr (NZ > 1) {
    if (nz < NZ) return chunk_of<V, Flush, R, NZ - 1>(nz, xf, d, col, kp, tail, dots);
  }
  // kp is a multiple of 8, so eight lanes never end on a short vector.
  if (V::W == 8 || tail == V::W) {
    chunk<V, Flush, true, R, NZ>(xf, d, col, kp, tail, dots);
  } else if constexpr (V::W != 8) {
    chunk<V, Flush, false, R, NZ>(xf, d, col, kp, tail, dots);
  }
}

template <class V, bool Flush, int R>
void rows_pass(const float* xf, std::int64_t d, const float* ct, std::int64_t kp, float* dots) {
  constexpr std::int64_t step = std::int64_t{V::W} * kVectors<V>;
  for (std::int64_t col0 = 0; col0 < kp; col0 += step) {
    const std::int64_t cols = std::min(step, kp - col0);
    const int nz = static_cast<int>((cols + V::W - 1) / V::W);
    const int tail = static_cast<int>(cols - std::int64_t{V::W} * (nz - 1));
    chunk_of<V, Flush, R>(nz, xf, d, ct + col0, kp, tail, dots + col0);
  }
}

template <class V, bool Flush>
void rows_any(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, float* dots) {
  switch (rows) {
    case 4: rows_pass<V, Flush, 4>(xf, d, ct, kp, dots); break;
    case 3: rows_pass<V, Flush, 3>(xf, d, ct, kp, dots); break;
    case 2: rows_pass<V, Flush, 2>(xf, d, ct, kp, dots); break;
    default: rows_pass<V, Flush, 1>(xf, d, ct, kp, dots); break;
  }
}

template <class V>
void panel_dots(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, bool flush_steps,
                float* dots) {
  if (flush_steps) {
    rows_any<V, true>(xf, rows, d, ct, kp, dots);
  } else {
    rows_any<V, false>(xf, rows, d, ct, kp, dots);
  }
}

}  // namespace deruzo::cluster::host::dots_detail
