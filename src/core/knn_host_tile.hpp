#pragma once
// Internal to the brute-force distance tile: its body written once over a block-lane type
// K (knn_host_search.cpp: eight lanes, one packed 8-row block per vector; knn_host_tile_wide.cpp:
// sixteen lanes, two blocks per vector). K is a core lane type (zero, set1, flush, add, sub,
// mul, fma) with
//   K::kBlocks                              packed blocks per vector;
//   K::kQueries                             queries per register tile;
//   K::T K::blocks(const float* const* b, j) feature j of the blocks b[0 .. kBlocks);
//   K::half(v, h)                           the 8 lanes of block h of v;
//   K::abs(v), K::max(t, acc)               |v|; t > acc ? t : acc (a NaN t keeps acc);
//   K::term(w, p)                           the Minkowski term of each lane.
// Each lane is one (query, index row) pair whose chain runs over the features in order, so
// every width gives the same bits. Include it after every other header (in a wide unit its
// functions take that unit's target). Not a public interface.
#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "core/knn_host_tile_wide.hpp"

namespace deruzo::core::knn_tile {

// One feature step of a tile kind; u is the broadcast query value, v the blocks' lanes.
struct Dot {
  template <class K>
  static typename K::T step(typename K::T acc, typename K::T u, typename K::T v) {
    return K::flush(K::fma(u, v, acc));
  }
};
struct Abs {
  template <class K>
  static typename K::T step(typename K::T acc, typename K::T u, typename K::T v) {
    return K::flush(K::add(K::abs(K::flush(K::sub(u, v))), acc));
  }
};
struct Max {
  template <class K>
  static typename K::T step(typename K::T acc, typename K::T u, typename K::T v) {
    return K::max(K::abs(K::flush(K::sub(u, v))), acc);
  }
};
struct Squared {
  template <class K>
  static typename K::T step(typename K::T acc, typename K::T u, typename K::T v) {
    const typename K::T w = K::flush(K::sub(u, v));
    return K::flush(K::fma(w, w, acc));
  }
};
// Squared difference without fusing: flush(acc + flush(w·w)).
struct SquaredSum {
  template <class K>
  static typename K::T step(typename K::T acc, typename K::T u, typename K::T v) {
    const typename K::T w = K::flush(K::sub(u, v));
    return K::flush(K::add(acc, K::flush(K::mul(w, w))));
  }
};
struct Power {
  float p;
  template <class K>
  typename K::T step(typename K::T acc, typename K::T u, typename K::T v) const {
    return K::flush(K::add(K::term(K::flush(K::sub(u, v)), p), acc));
  }
};
// The dot, squared, absolute and unfused squared steps without their flushes, for data on
// which none can fire (host_tile_flush_free); operands in the order of the flushing steps.
struct DotPlain {
  template <class K>
  static typename K::T step(typename K::T acc, typename K::T u, typename K::T v) {
    return K::fma(u, v, acc);
  }
};
struct AbsPlain {
  template <class K>
  static typename K::T step(typename K::T acc, typename K::T u, typename K::T v) {
    return K::add(K::abs(K::sub(u, v)), acc);
  }
};
struct SquaredPlain {
  template <class K>
  static typename K::T step(typename K::T acc, typename K::T u, typename K::T v) {
    const typename K::T w = K::sub(u, v);
    return K::fma(w, w, acc);
  }
};
struct SquaredSumPlain {
  template <class K>
  static typename K::T step(typename K::T acc, typename K::T u, typename K::T v) {
    const typename K::T w = K::sub(u, v);
    return K::add(acc, K::mul(w, w));
  }
};

// NQ flushed query rows against NZ vectors of blocks from blk (block b at blk + b·d·8; vector
// z holds blocks z·kBlocks …, a block at or past nb reads the vector's first again and its
// lanes are dropped): out[t0 + t][b0 + z·kBlocks + h].
template <class K, class Step, int NQ, int NZ>
void span_run(const Step& st, const float* const* qrow, const float* blk, int nb, std::int64_t d, int t0, int b0,
              __m256 (&out)[8][4]) {
  using T = typename K::T;
  constexpr int B = K::kBlocks;
  const float* at[NZ][B];
  for (int z = 0; z < NZ; ++z)
    for (int h = 0; h < B; ++h) at[z][h] = blk + (B * z + (B * z + h < nb ? h : 0)) * d * 8;
  const float* qr[NQ];
  T a[NQ][NZ];
#pragma GCC unroll 8
  for (int t = 0; t < NQ; ++t) {
    qr[t] = qrow[t];
#pragma GCC unroll 2
    for (int z = 0; z < NZ; ++z) a[t][z] = K::zero();
  }
  for (std::int64_t j = 0; j < d; ++j) {
    T v[NZ];
#pragma GCC unroll 2
    for (int z = 0; z < NZ; ++z) v[z] = K::blocks(at[z], j);
#pragma GCC unroll 8
    for (int t = 0; t < NQ; ++t) {
      const T u = K::set1(qr[t][j]);
#pragma GCC unroll 2
      for (int z = 0; z < NZ; ++z) a[t][z] = st.template step<K>(a[t][z], u, v[z]);
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < NQ; ++t)
#pragma GCC unroll 2
    for (int z = 0; z < NZ; ++z)
      for (int h = 0; h < B; ++h) out[t0 + t][b0 + B * z + h] = K::half(a[t][z], h);
}

// nq (1 .. kQueries) queries against nb (1 .. 2·kBlocks) blocks.
template <class K, class Step, int... Q>
void span_kind(const Step& st, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d, int t0,
               int b0, __m256 (&out)[8][4], std::integer_sequence<int, Q...>) {
  if (nb > K::kBlocks) {
    ((nq == Q + 1 ? span_run<K, Step, Q + 1, 2>(st, qrow, blk, nb, d, t0, b0, out) : void()), ...);
  } else {
    ((nq == Q + 1 ? span_run<K, Step, Q + 1, 1>(st, qrow, blk, nb, d, t0, b0, out) : void()), ...);
  }
}

template <class K, class Step>
void span_tiles(const Step& st, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d,
                __m256 (&out)[8][4]) {
  constexpr int QC = K::kQueries, BC = 2 * K::kBlocks;
  for (int t0 = 0; t0 < nq; t0 += QC) {
    for (int b0 = 0; b0 < nb; b0 += BC) {
      span_kind<K>(st, qrow + t0, nq - t0 < QC ? nq - t0 : QC, blk + b0 * d * 8, nb - b0 < BC ? nb - b0 : BC, d, t0,
                   b0, out, std::make_integer_sequence<int, QC>{});
    }
  }
}

// out[t][b] = the tile kind's eight sums of flushed query row qrow[t] (t < nq <= 8) against
// block b (b < nb <= 4), in register tiles of kQueries queries × 2·kBlocks blocks. Other
// entries of out are unspecified.
template <class K>
void tile_span(int kind, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d, float p,
               __m256 (&out)[8][4]) {
  switch (kind) {
    case 0: span_tiles<K>(Dot{}, qrow, nq, blk, nb, d, out); break;
    case 1: span_tiles<K>(Abs{}, qrow, nq, blk, nb, d, out); break;
    case 2: span_tiles<K>(Max{}, qrow, nq, blk, nb, d, out); break;
    case 4: span_tiles<K>(Squared{}, qrow, nq, blk, nb, d, out); break;
    case 5: span_tiles<K>(SquaredSum{}, qrow, nq, blk, nb, d, out); break;
    case kPlainDot: span_tiles<K>(DotPlain{}, qrow, nq, blk, nb, d, out); break;
    case kPlainAbs: span_tiles<K>(AbsPlain{}, qrow, nq, blk, nb, d, out); break;
    case kPlainSquared: span_tiles<K>(SquaredPlain{}, qrow, nq, blk, nb, d, out); break;
    case kPlainSquaredSum: span_tiles<K>(SquaredSumPlain{}, qrow, nq, blk, nb, d, out); break;
    default: span_tiles<K>(Power{p}, qrow, nq, blk, nb, d, out); break;
  }
}

}  // namespace deruzo::core::knn_tile
