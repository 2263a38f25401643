#pragma once
// Internal: the decode steps' chunk-state product written once over a lane type
// (core::Lanes8 in decode_lanes.cpp, core::Lanes16 in decode_lanes_wide.cpp, which includes
// this header after its target pragma). Lanes run over output columns only, so every
// element keeps its own chain and both instantiations give the same bits.
#include <algorithm>
#include <cstdint>

namespace deruzo::mamba::host::decode_lanes::detail {

// The bounds of a product's (at most two) leaves, as the reference cuts them.
struct Leaves {
  std::int64_t len, count, k, real_k;
};

// Rows [i0, i0 + R) and columns [j0, j0 + V·W) of C = Aᵀ·B (see state_product). The chains
// run under denormals-are-zero, which reads a subnormal running value or operand as the
// zero of its sign, as the flush on the bits does; each leaf's partial is flushed once
// at its end, then the reference's tail rules and fold.
// B's rows lie ldb apart, its tile's columns from bj0.
template <class L, int R, int V>
[[gnu::always_inline]] inline void state_product_tile(const float* A, const float* B, float* C, std::int64_t m,
                                                      std::int64_t n, const Leaves& lv, std::int64_t i0,
                                                      std::int64_t j0, std::int64_t ldb, std::int64_t bj0) {
  using T = typename L::T;
  constexpr int W = L::W;
  T part[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) part[r][v] = L::zero();
  for (std::int64_t leaf = 0; leaf < lv.count; ++leaf) {
    const std::int64_t lo = leaf * lv.len, hi = std::min(lo + lv.len, lv.k), end = std::min(hi, lv.real_k);
    T z[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) z[r][v] = L::zero();
    for (std::int64_t t = lo; t < end; ++t) {
      const float* a = A + t * m + i0;
      const float* b = B + t * ldb + bj0;
      T bv[V];
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) bv[v] = L::load(b + v * W);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        const T ar = L::set1(a[r]);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) z[r][v] = L::fma(ar, bv[v], z[r][v]);
      }
    }
    // A leaf holding a position at or past real_k ends with flush(partial + 0.0); one wholly
    // past it is +0.0 (the chain above ran no step, so z is +0.0).
    const bool tail = end < hi;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) {
        T p = L::flush(z[r][v]);
        if (tail) p = L::flush(L::add(p, L::zero()));
        part[r][v] = leaf == 0 ? p : L::flush(L::add(part[r][v], p));
      }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) L::store(C + (i0 + r) * n + j0 + v * W, part[r][v]);
}

// Every tile of C, R rows by V vectors of columns.
template <class L, int R, int V>
void state_product_tiles(const float* A, const float* B, float* C, std::int64_t m, std::int64_t n, const Leaves& lv) {
  for (std::int64_t j0 = 0; j0 < n; j0 += V * L::W)
    for (std::int64_t i0 = 0; i0 < m; i0 += R) state_product_tile<L, R, V>(A, B, C, m, n, lv, i0, j0, n, j0);
}

// The same tiles for B row t = flush(s[t] · flush(rows[t][j])): each block of V·W columns of
// the scaled rows is formed into `block` (k × V·W floats) just before its tiles read it,
// where it stays in the core's nearest cache, and no whole scaled copy is stored.
template <class L, int R, int V>
void scaled_state_product_tiles(const float* A, const float* const* rows, const float* s, float* C, std::int64_t m,
                                std::int64_t n, const Leaves& lv, float* block) {
  constexpr std::int64_t VW = V * L::W;
  // The tiles read no row at or past real_k.
  const std::int64_t used = std::min(lv.k, lv.real_k);
  for (std::int64_t j0 = 0; j0 < n; j0 += VW) {
    for (std::int64_t t = 0; t < used; ++t) {
      const auto st = L::set1(s[t]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v)
        L::store(block + t * VW + v * L::W, L::flush(L::mul(st, L::flush(L::load(rows[t] + j0 + v * L::W)))));
    }
    for (std::int64_t i0 = 0; i0 < m; i0 += R) state_product_tile<L, R, V>(A, block, C, m, n, lv, i0, j0, VW, 0);
  }
}

// The 16-lane form (decode_lanes_wide.cpp), for hosts where core::wide_kernels() holds.
void wide_state_product(const float* A, const float* B, float* C, std::int64_t m, std::int64_t n, const Leaves& lv);
void wide_row_state_product(const float* a, const float* B, float* c, std::int64_t n, const Leaves& lv);
void wide_scaled_state_product(const float* A, const float* const* rows, const float* s, float* C, std::int64_t m,
                               std::int64_t n, const Leaves& lv, float* block);

}  // namespace deruzo::mamba::host::decode_lanes::detail
