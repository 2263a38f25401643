#pragma once
// Internal: the tile and the search loop of knn_tiles, written once over a lane type L
// (knn_tiles.cpp: eight lanes, knn_tiles_wide.cpp: sixteen); included by the unit that names
// the lane type, after every other header, under that unit's target. Not a public interface.
//
// L is a core lane type (W, T, zero, set1, load, store, sub, fma, flush, lt, mask_bits) with
//   L::subnormal_bits(v)                 bit i set where lane i of v is subnormal (on the bits).
#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/flush.hpp"
#include "core/kept_floats.hpp"
#include "core/mxcsr.hpp"
#include "x_decomp/cells.hpp"

namespace deruzo::x_neighbors::knn_tiles::detail {

// Query rows that share one pass over the reference rows.
inline constexpr std::int64_t kGroupRows = 384;

// Reference blocks per chunk (even): about 256 KiB of packed rows, which stay in L2 while
// every tile of a group passes over them.
inline std::int64_t chunk_blocks(std::int64_t d) {
  return std::max<std::int64_t>(2, (std::int64_t{1} << 16) / (16 * std::max<std::int64_t>(d, 1)) / 2 * 2);
}

// R query rows × 2·W columns, two W-lane accumulators a row: columns [0, W) and [W, 2W) of
// the kBlocks packed blocks of 16 reference rows at bblock (column c of feature k at
// bblock + (c / 16)·16·d + 16·k + c % 16).
template <class L, int R>
struct Tile {
  using T = typename L::T;
  static constexpr int kRows = R;
  static constexpr int kBlocks = 2 * L::W / 16;
  static_assert(kBlocks >= 1 && 2 * L::W == 16 * kBlocks);
  struct Acc {
    T v[2 * kRows];  // row r: columns [0, W) at 2r, [W, 2W) at 2r + 1
  };
  template <bool Flush>
  static T step(T a, T b, T c) {
    T diff = L::sub(a, b);
    if constexpr (Flush) diff = L::flush(diff);
    const T r = L::fma(diff, diff, c);
    if constexpr (Flush) return L::flush(r);
    return r;
  }
  // The chains of every pair from +0, each as the plain cell (flushed after every step when
  // Flush), apk the rows flushed, kRows per feature. The accumulators stay in a local array
  // that the unrolled loops keep in registers; with NV = 1 (one block of a two-block tile)
  // the second of each row stays +0.
  template <bool Flush, int NV>
  static void chains(const float* apk, const float* bblock, std::int64_t d, Acc& acc) {
    const float* second = bblock + (L::W / 16) * 16 * d + L::W % 16;
    T c[2 * kRows];
#pragma GCC unroll 24
    for (int i = 0; i < 2 * kRows; ++i) c[i] = L::zero();
    for (std::int64_t k = 0; k < d; ++k) {
      const T b0 = L::load(bblock + 16 * k);
      const T b1 = NV == 2 ? L::load(second + 16 * k) : b0;
      const float* a = apk + kRows * k;
#pragma GCC unroll 12
      for (int r = 0; r < kRows; ++r) {
        const T av = L::set1(a[r]);
        c[2 * r] = step<Flush>(av, b0, c[2 * r]);
        if constexpr (NV == 2) c[2 * r + 1] = step<Flush>(av, b1, c[2 * r + 1]);
      }
    }
#pragma GCC unroll 24
    for (int i = 0; i < 2 * kRows; ++i) acc.v[i] = c[i];
  }
  // The tile over nb <= kBlocks blocks.
  template <bool Flush>
  static void run(const float* apk, const float* bblock, std::int64_t nb, std::int64_t d, Acc& acc) {
    if constexpr (kBlocks == 2) {
      if (nb == 1) return chains<Flush, 1>(apk, bblock, d, acc);
    }
    chains<Flush, 2>(apk, bblock, d, acc);
  }
  // Bit c of pass[r]: column c strictly below *last[r].
  static void below(const Acc& a, const float* const (&last)[kRows], std::uint32_t (&pass)[kRows]) {
    for (int r = 0; r < kRows; ++r) {
      const T t = L::set1(*last[r]);
      pass[r] = static_cast<std::uint32_t>(L::mask_bits(L::lt(a.v[2 * r], t))) |
                static_cast<std::uint32_t>(L::mask_bits(L::lt(a.v[2 * r + 1], t))) << L::W;
    }
  }
  // A subnormal left in a result.
  static bool any_subnormal(const Acc& a) {
    unsigned any = 0;
    for (const auto& v : a.v) any |= L::subnormal_bits(v);
    return any != 0;
  }
  // Row r's 2·W distances to row (64-byte aligned).
  static void store(const Acc& a, int r, float* row) {
    L::store(row, a.v[2 * r]);
    L::store(row + L::W, a.v[2 * r + 1]);
  }
};

// Keeps the compiler from moving the tile's loads and stores (and so its arithmetic) across
// a read or write of MXCSR.
inline void fence() { asm volatile("" ::: "memory"); }

// One pass of a tile and its comparisons with the lists (which raise the denormal flag on a
// subnormal distance), kept between the reads and writes of the mode around it. A function
// of values rather than a capturing lambda, so that the fences make it reload none of them.
template <class Cells, bool Flush>
inline void tile_pass(const float* apk, const float* bblock, std::int64_t nb, std::int64_t d, typename Cells::Acc& acc,
                      const float* const (&last)[Cells::kRows], std::uint32_t (&pass)[Cells::kRows]) {
  fence();
  Cells::template run<Flush>(apk, bblock, nb, d, acc);
  fence();
  Cells::below(acc, last, pass);
  for (auto& p : pass) asm volatile("" : "+r"(p));
}

template <class L, int R>
void search(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m, std::int64_t d,
            std::int64_t k, bool exclude, std::int64_t b, std::int64_t e) {
  using Cells = Tile<L, R>;
  if (b >= e) return;
  std::fill(dist + b * k, dist + e * k, std::numeric_limits<float>::infinity());
  std::fill(idx + b * k, idx + e * k, std::int32_t{-1});
  if (m < 1) return;
  const core::FloatModeScope scope;
  const unsigned unflagged = scope.unflagged();
  core::write_csr(unflagged);
  // A distance that is itself subnormal raises the denormal flag in the comparison with the
  // list's last slot; with denormals read as zero it does not, and is looked for instead.
  const bool daz = (unflagged & core::kDenormalsAreZero) != 0;
  const std::int64_t blocks = (m + 15) / 16, cb = chunk_blocks(d);
  constexpr std::int64_t group = kGroupRows / R * R;
  const core::KeptFloats kept(core::KeptSlot::Task, group * std::max<std::int64_t>(d, 1));
  float* ap = kept.data();
  alignas(64) float row[16 * Cells::kBlocks];
  for (std::int64_t g0 = b; g0 < e; g0 += group) {
    const std::int64_t g1 = std::min(e, g0 + group);
    const std::int64_t tiles = (g1 - g0 + R - 1) / R;
    // The group's rows flushed once, R values per feature; rows past the group repeat its
    // last row and are never offered.
    for (std::int64_t t = 0; t < tiles; ++t)
      for (std::int64_t r = 0; r < R; ++r) {
        const float* q = Q + std::min(g0 + R * t + r, g1 - 1) * d;
        for (std::int64_t f = 0; f < d; ++f) ap[(t * d + f) * R + r] = flush(q[f]);
      }
    for (std::int64_t c0 = 0; c0 < blocks; c0 += cb) {
      const std::int64_t c1 = std::min(blocks, c0 + cb);
      for (std::int64_t t = 0; t < tiles; ++t) {
        const std::int64_t i0 = g0 + R * t;
        const int rh = static_cast<int>(std::min<std::int64_t>(R, g1 - i0));
        const float* apk = ap + t * d * R;
        const float* last[R];
        for (int r = 0; r < R; ++r) last[r] = dist + (i0 + std::min(r, rh - 1)) * k + k - 1;
        for (std::int64_t jb = c0; jb < c1; jb += Cells::kBlocks) {
          const std::int64_t nb = std::min<std::int64_t>(Cells::kBlocks, c1 - jb);
          const std::int64_t j0 = 16 * jb, width = std::min(16 * nb, m - j0);
          const float* bblock = packed + jb * d * 16;
          typename Cells::Acc acc;
          std::uint32_t pass[R];
          // The chain without its flushes first; when a subnormal fed any step or is left in a
          // result, the flushed chain again, so the bits are always the flushed chain's.
          core::unflushed_else_flushed_checked(
              unflagged, true, [&] { tile_pass<Cells, false>(apk, bblock, nb, d, acc, last, pass); },
              [&] { return !(daz && Cells::any_subnormal(acc)); },
              [&] { tile_pass<Cells, true>(apk, bblock, nb, d, acc, last, pass); });
          const std::uint32_t cols = width >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << width) - 1u;
          std::uint32_t any = 0;
          for (int r = 0; r < rh; ++r) any |= pass[r];
          if ((any & cols) == 0) continue;  // most tiles, once the lists have filled
          for (int r = 0; r < rh; ++r) {
            std::uint32_t p = pass[r] & cols;
            const std::int64_t i = i0 + r;
            if (exclude && i >= j0 && i < j0 + width) p &= ~(std::uint32_t{1} << (i - j0));
            if (p == 0) continue;
            // Offered in ascending column: the list's last slot only falls as they go in, so
            // a column that failed the test above would fail it again.
            Cells::store(acc, r, row);
            float* od = dist + i * k;
            std::int32_t* oi = idx + i * k;
            for (; p != 0; p &= p - 1) {
              const int c = __builtin_ctz(p);
              x_decomp::cells::knn_insert(od, oi, k, row[c], j0 + c);
            }
          }
        }
      }
    }
  }
}

}  // namespace deruzo::x_neighbors::knn_tiles::detail
