#pragma once
// Internal: the search loop of knn_tiles, shared by its 8- and 16-lane tiles; included by the
// unit that defines a tile, under that unit's target. Not a public interface.
//
// A Tile provides kRows (query rows) and kBlocks (packed blocks of 16 reference rows), and
//   Acc                                  its distances;
//   run<Flush>(apk, bblock, nb, d, Acc&) the tile's chains from +0 over nb <= kBlocks
//                                        blocks, each pair as the plain cell (flushed after
//                                        every step when Flush), apk the rows flushed, kRows
//                                        per feature; the results stored into Acc;
//   below(Acc, last, pass)               bit c of pass[r]: column c strictly below *last[r];
//   any_subnormal(Acc)                   a subnormal left in a result;
//   store(Acc, r, row)                   row r's 16·kBlocks distances.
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

// Keeps the compiler from moving the tile's loads and stores (and so its arithmetic) across
// a read or write of MXCSR.
inline void fence() { asm volatile("" ::: "memory"); }

template <class Tile>
void search(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m, std::int64_t d,
            std::int64_t k, bool exclude, std::int64_t b, std::int64_t e) {
  constexpr int R = Tile::kRows;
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
  alignas(64) float row[16 * Tile::kBlocks];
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
        for (std::int64_t jb = c0; jb < c1; jb += Tile::kBlocks) {
          const std::int64_t nb = std::min<std::int64_t>(Tile::kBlocks, c1 - jb);
          const std::int64_t j0 = 16 * jb, width = std::min(16 * nb, m - j0);
          const float* bblock = packed + jb * d * 16;
          typename Tile::Acc acc;
          std::uint32_t pass[R];
          // The chain without its flushes first; when a subnormal fed any step or is left in a
          // result, the flushed chain again, so the bits are always the flushed chain's.
          fence();
          Tile::template run<false>(apk, bblock, nb, d, acc);
          fence();
          Tile::below(acc, last, pass);
          for (auto& p : pass) asm volatile("" : "+r"(p));
          if ((core::read_csr() & (core::kDenormalFlag | core::kUnderflowFlag)) != 0 ||
              (daz && Tile::any_subnormal(acc))) {
            fence();
            Tile::template run<true>(apk, bblock, nb, d, acc);
            fence();
            Tile::below(acc, last, pass);
            for (auto& p : pass) asm volatile("" : "+r"(p));
            core::write_csr(unflagged);
          }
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
            Tile::store(acc, r, row);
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
