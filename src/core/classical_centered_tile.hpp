#pragma once
// Internal: the vector form of the centred Gram cells, instantiated once with eight lanes
// (classical_centered.cpp) and once with sixteen (classical_centered_wide.cpp). Each lane
// is one cell's chain over the rows, with the steps of the scalar cell, so every width
// gives the bits of centered_gram_v1_cell.
#include <algorithm>
#include <cstdint>

#include "common/flush.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core::detail {

// Rows i0 .. i0 + NI − 1 against the NV·W columns js .. js + NV·W − 1 (all inside the
// row): writes cell (i0 + a, js + b) to out[a * ld + b − skip] for skip <= b < skip + keep.
template <class V, int NI, int NV>
void centered_tile(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols, std::int64_t i0,
                   std::int64_t js, std::int64_t skip, std::int64_t keep, float* out, std::int64_t ld) {
  using T = typename V::T;
  constexpr int W = V::W;
  float mi[NI];
  for (int a = 0; a < NI; ++a) mi[a] = flush(means[i0 + a]);
  T mj[NV];
  for (int v = 0; v < NV; ++v) mj[v] = V::flush(V::load(means + js + v * W));
  T stack[32][NI][NV];
  std::int64_t depth = 0, folded = 0;
  const std::int64_t L = gemm::host::standard_leaf_length(n_rows);
  for (std::int64_t lo = 0; lo < n_rows; lo += L) {
    const std::int64_t hi = std::min(lo + L, n_rows);
    T acc[NI][NV];
    for (int a = 0; a < NI; ++a)
      for (int v = 0; v < NV; ++v) acc[a][v] = V::zero();
    for (std::int64_t r = lo; r < hi; ++r) {
      const float* xr = X + r * n_cols;
      T b[NV];
      for (int v = 0; v < NV; ++v) b[v] = V::flush(V::sub(V::flush(V::load(xr + js + v * W)), mj[v]));
      for (int a = 0; a < NI; ++a) {
        const T av = V::set1(flush(flush(xr[i0 + a]) - mi[a]));
        for (int v = 0; v < NV; ++v) acc[a][v] = V::flush(V::fma(av, b[v], acc[a][v]));
      }
    }
    for (std::int64_t c = folded; c % 2 == 1; c /= 2) {
      --depth;
      for (int a = 0; a < NI; ++a)
        for (int v = 0; v < NV; ++v)
          acc[a][v] = V::flush(V::add(V::flush(stack[depth][a][v]), V::flush(acc[a][v])));
    }
    if (depth >= 32) DERUZO_ABORT("centered cells: more than 32 pending partials");
    for (int a = 0; a < NI; ++a)
      for (int v = 0; v < NV; ++v) stack[depth][a][v] = acc[a][v];
    ++depth;
    ++folded;
  }
  T res[NI][NV];
  for (int a = 0; a < NI; ++a)
    for (int v = 0; v < NV; ++v) res[a][v] = depth > 0 ? stack[depth - 1][a][v] : V::zero();
  for (std::int64_t t = depth - 2; t >= 0; --t)
    for (int a = 0; a < NI; ++a)
      for (int v = 0; v < NV; ++v) res[a][v] = V::flush(V::add(V::flush(stack[t][a][v]), V::flush(res[a][v])));
  for (int a = 0; a < NI; ++a) {
    alignas(64) float lanes[NV * W];
    for (int v = 0; v < NV; ++v) V::store(lanes + v * W, V::flush(res[a][v]));
    std::copy(lanes + skip, lanes + skip + keep, out + a * ld);
  }
}

// Cells (i0 + a, j0 + b), a < ni, b < nj, into out[a * ld + b], in windows of up to two
// vectors; a window that would pass the row's end starts earlier and keeps only its tail.
// Needs n_cols >= W.
template <class V>
void centered_block(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols, std::int64_t i0,
                    std::int64_t ni, std::int64_t j0, std::int64_t nj, float* out, std::int64_t ld) {
  constexpr int W = V::W;
  auto rows = [&]<int NV>(std::int64_t i, std::int64_t left, std::int64_t js, std::int64_t skip, std::int64_t keep,
                          float* o) {
    switch (left >= 4 ? 4 : left) {
      case 4: centered_tile<V, 4, NV>(X, means, n_rows, n_cols, i, js, skip, keep, o, ld); return 4;
      case 3: centered_tile<V, 3, NV>(X, means, n_rows, n_cols, i, js, skip, keep, o, ld); return 3;
      case 2: centered_tile<V, 2, NV>(X, means, n_rows, n_cols, i, js, skip, keep, o, ld); return 2;
      default: centered_tile<V, 1, NV>(X, means, n_rows, n_cols, i, js, skip, keep, o, ld); return 1;
    }
  };
  for (std::int64_t b = 0; b < nj;) {
    const std::int64_t j = j0 + b, rest = nj - b;
    const bool two = rest >= 2 * W || (rest > W && j + 2 * W <= n_cols);
    const std::int64_t span = two ? 2 * W : W;
    const std::int64_t js = std::max<std::int64_t>(0, std::min(j, n_cols - span));
    const std::int64_t keep = std::min<std::int64_t>(rest, span - (j - js));
    for (std::int64_t a = 0; a < ni;) {
      float* o = out + a * ld + b;
      a += two ? rows.template operator()<2>(i0 + a, ni - a, js, j - js, keep, o)
               : rows.template operator()<1>(i0 + a, ni - a, js, j - js, keep, o);
    }
    b += keep;
  }
}

}  // namespace deruzo::core::detail

namespace deruzo::core::detail {

// One cell tile of the one-pass centred Gram and cross products: NI rows of cells against
// NV·W columns from js. Row a is Gram row i0 + a, or the cross row (centred y) when i0 < 0.
struct PassTile {
  std::int64_t i0, ni, js, nv;
};

// Advances the tile's chains over rows [r0, r1): acc (ni × nv·W, row-major) holds the chains
// and is read and written back, every step the scalar cell's flushed fused step.
template <class V, int NI, int NV>
void pass_tile_rows_n(const float* X, const float* means, const float* y, float y_mean, std::int64_t n_cols,
                      const PassTile& t, std::int64_t r0, std::int64_t r1, float* acc) {
  using T = typename V::T;
  constexpr int W = V::W;
  float ma[NI];
  for (int a = 0; a < NI; ++a) ma[a] = t.i0 < 0 ? flush(y_mean) : flush(means[t.i0 + a]);
  T mj[NV], c[NI][NV];
  for (int v = 0; v < NV; ++v) mj[v] = V::flush(V::load(means + t.js + v * W));
  for (int a = 0; a < NI; ++a)
    for (int v = 0; v < NV; ++v) c[a][v] = V::load(acc + a * NV * W + v * W);
  for (std::int64_t r = r0; r < r1; ++r) {
    const float* xr = X + r * n_cols;
    T b[NV];
    for (int v = 0; v < NV; ++v) b[v] = V::flush(V::sub(V::flush(V::load(xr + t.js + v * W)), mj[v]));
    for (int a = 0; a < NI; ++a) {
      const float raw = t.i0 < 0 ? y[r] : xr[t.i0 + a];
      const T av = V::set1(flush(flush(raw) - ma[a]));
      for (int v = 0; v < NV; ++v) c[a][v] = V::flush(V::fma(av, b[v], c[a][v]));
    }
  }
  for (int a = 0; a < NI; ++a)
    for (int v = 0; v < NV; ++v) V::store(acc + a * NV * W + v * W, c[a][v]);
}

template <class V>
void pass_tile_rows(const float* X, const float* means, const float* y, float y_mean, std::int64_t n_cols,
                    const PassTile& t, std::int64_t r0, std::int64_t r1, float* acc) {
  auto go = [&]<int NI>() {
    if (t.nv == 2) {
      pass_tile_rows_n<V, NI, 2>(X, means, y, y_mean, n_cols, t, r0, r1, acc);
    } else {
      pass_tile_rows_n<V, NI, 1>(X, means, y, y_mean, n_cols, t, r0, r1, acc);
    }
  };
  switch (t.ni) {
    case 4: go.template operator()<4>(); return;
    case 3: go.template operator()<3>(); return;
    case 2: go.template operator()<2>(); return;
    default: go.template operator()<1>(); return;
  }
}

}  // namespace deruzo::core::detail
