#include "x_neighbors/knn_tiles.hpp"

#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "common/flush.hpp"
#include "core/kept_floats.hpp"
#include "core/mxcsr.hpp"
#include "x_decomp/cells.hpp"

namespace deruzo::x_neighbors::knn_tiles {
namespace {

constexpr int kRows = 6;                  // query rows of a register tile (12 accumulators)
constexpr std::int64_t kGroupTiles = 64;  // tiles of query rows that share one pass over R

// Reference blocks per chunk: about 256 KiB of packed rows, which stay in L2 while every
// tile of a group passes over them.
std::int64_t chunk_blocks(std::int64_t d) {
  return std::max<std::int64_t>(1, (std::int64_t{1} << 16) / (16 * std::max<std::int64_t>(d, 1)));
}

// Keeps the compiler from moving vector arithmetic across a read or write of MXCSR.
inline void pin(__m256 (&c)[2 * kRows]) {
  for (auto& v : c) asm volatile("" : "+x"(v));
}

// The 6 × 16 tile: apk holds the tile's rows flushed, 6 values per feature; bblock one
// packed block. Every pair's chain as the plain cell: flushed difference, fused square-add.
template <bool Flush>
inline void tile(const float* apk, const float* bblock, std::int64_t d, __m256 (&c)[2 * kRows]) {
  __m256 c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4], c5 = c[5];
  __m256 c6 = c[6], c7 = c[7], c8 = c[8], c9 = c[9], c10 = c[10], c11 = c[11];
  auto step = [](__m256 a, __m256 b, __m256 acc) {
    __m256 diff = _mm256_sub_ps(a, b);
    if constexpr (Flush) diff = flush8(diff);
    const __m256 r = _mm256_fmadd_ps(diff, diff, acc);
    if constexpr (Flush) return flush8(r);
    return r;
  };
  for (std::int64_t k = 0; k < d; ++k) {
    const __m256 b0 = _mm256_loadu_ps(bblock + 16 * k);
    const __m256 b1 = _mm256_loadu_ps(bblock + 16 * k + 8);
    const float* a = apk + kRows * k;
    __m256 av = _mm256_broadcast_ss(a);
    c0 = step(av, b0, c0);
    c1 = step(av, b1, c1);
    av = _mm256_broadcast_ss(a + 1);
    c2 = step(av, b0, c2);
    c3 = step(av, b1, c3);
    av = _mm256_broadcast_ss(a + 2);
    c4 = step(av, b0, c4);
    c5 = step(av, b1, c5);
    av = _mm256_broadcast_ss(a + 3);
    c6 = step(av, b0, c6);
    c7 = step(av, b1, c7);
    av = _mm256_broadcast_ss(a + 4);
    c8 = step(av, b0, c8);
    c9 = step(av, b1, c9);
    av = _mm256_broadcast_ss(a + 5);
    c10 = step(av, b0, c10);
    c11 = step(av, b1, c11);
  }
  c[0] = c0, c[1] = c1, c[2] = c2, c[3] = c3, c[4] = c4, c[5] = c5;
  c[6] = c6, c[7] = c7, c[8] = c8, c[9] = c9, c[10] = c10, c[11] = c11;
}

inline bool any_subnormal(const __m256 (&c)[2 * kRows]) {
  __m256i same = _mm256_set1_epi32(-1);
  for (const auto& v : c)
    same = _mm256_and_si256(same, _mm256_cmpeq_epi32(_mm256_castps_si256(flush8(v)), _mm256_castps_si256(v)));
  return _mm256_movemask_epi8(same) != -1;
}

// Lanes of row r's 16 distances strictly below its list's last slot.
inline void below_last(const __m256 (&c)[2 * kRows], const float* const (&last)[kRows], __m256 (&lt)[2 * kRows]) {
  for (int r = 0; r < kRows; ++r) {
    const __m256 t = _mm256_broadcast_ss(last[r]);
    lt[2 * r] = _mm256_cmp_ps(c[2 * r], t, _CMP_LT_OQ);
    lt[2 * r + 1] = _mm256_cmp_ps(c[2 * r + 1], t, _CMP_LT_OQ);
  }
}

}  // namespace

void knn_sq_rows(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m, std::int64_t d,
                 std::int64_t k, bool exclude, std::int64_t b, std::int64_t e) {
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
  const core::KeptFloats kept(core::KeptSlot::Task, kGroupTiles * kRows * std::max<std::int64_t>(d, 1));
  float* ap = kept.data();
  alignas(32) float row16[16];
  for (std::int64_t g0 = b; g0 < e; g0 += kGroupTiles * kRows) {
    const std::int64_t g1 = std::min(e, g0 + kGroupTiles * kRows);
    const std::int64_t tiles = (g1 - g0 + kRows - 1) / kRows;
    // The group's rows flushed once, 6 values per feature; rows past the group repeat its
    // last row and are never offered.
    for (std::int64_t t = 0; t < tiles; ++t)
      for (std::int64_t r = 0; r < kRows; ++r) {
        const float* row = Q + std::min(g0 + kRows * t + r, g1 - 1) * d;
        for (std::int64_t f = 0; f < d; ++f) ap[(t * d + f) * kRows + r] = flush(row[f]);
      }
    for (std::int64_t c0 = 0; c0 < blocks; c0 += cb) {
      const std::int64_t c1 = std::min(blocks, c0 + cb);
      for (std::int64_t t = 0; t < tiles; ++t) {
        const std::int64_t i0 = g0 + kRows * t;
        const int rh = static_cast<int>(std::min<std::int64_t>(kRows, g1 - i0));
        const float* apk = ap + t * d * kRows;
        const float* last[kRows];
        for (int r = 0; r < kRows; ++r) last[r] = dist + (i0 + std::min(r, rh - 1)) * k + k - 1;
        for (std::int64_t jb = c0; jb < c1; ++jb) {
          const std::int64_t j0 = 16 * jb;
          const float* bblock = packed + jb * d * 16;
          __m256 acc[2 * kRows], lt[2 * kRows];
          // The chain without its flushes first; when a subnormal fed any step or is left in a
          // result, the flushed chain again, so the bits are always the flushed chain's.
          for (auto& v : acc) v = _mm256_setzero_ps();
          pin(acc);
          tile<false>(apk, bblock, d, acc);
          pin(acc);
          below_last(acc, last, lt);
          pin(lt);
          if ((core::read_csr() & (core::kDenormalFlag | core::kUnderflowFlag)) != 0 || (daz && any_subnormal(acc))) {
            for (auto& v : acc) v = _mm256_setzero_ps();
            pin(acc);
            tile<true>(apk, bblock, d, acc);
            pin(acc);
            below_last(acc, last, lt);
            pin(lt);
            core::write_csr(unflagged);
          }
          const unsigned cols = m - j0 >= 16 ? 0xFFFFu : (1u << (m - j0)) - 1u;
          for (int r = 0; r < rh; ++r) {
            unsigned pass = (static_cast<unsigned>(_mm256_movemask_ps(lt[2 * r])) |
                             static_cast<unsigned>(_mm256_movemask_ps(lt[2 * r + 1])) << 8) &
                            cols;
            const std::int64_t i = i0 + r;
            if (exclude && i >= j0 && i < j0 + 16) pass &= ~(1u << (i - j0));
            if (pass == 0) continue;
            // Offered in ascending column: the list's last slot only falls as they go in, so
            // a column that failed the test above would fail it again.
            _mm256_store_ps(row16, acc[2 * r]);
            _mm256_store_ps(row16 + 8, acc[2 * r + 1]);
            float* od = dist + i * k;
            std::int32_t* oi = idx + i * k;
            for (; pass != 0; pass &= pass - 1) {
              const int c = __builtin_ctz(pass);
              x_decomp::cells::knn_insert(od, oi, k, row16[c], j0 + c);
            }
          }
        }
      }
    }
  }
}

}  // namespace deruzo::x_neighbors::knn_tiles
