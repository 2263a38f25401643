// The engine's path for short chains: one register tile runs every chain of its elements
// and keeps their fold beside them, in order or subtracting from the output. Parking each
// chain's value in a cell and folding it from there costs, on chains of a few dozen
// positions, a good part of the chain itself; here a chain's end is one vector add per
// register. The 8-lane tile is here, the 16-lane one in gemm_engine_fold_wide.cpp; both
// have the bits of the element rule with per-step flushing.
#include <immintrin.h>

#include <algorithm>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "gemm/host/gemm_engine_tile.hpp"

namespace deruzo::gemm::host::engine_detail {

namespace {

// Chains up to this long take the path; longer ones lose little to parking.
constexpr i64 kFoldChainMax = 128;
constexpr i64 kWinBlocks = 16;  // 6-row blocks of a window
constexpr i64 kWinGroups = 16;  // 16-column groups of a window
constexpr i64 kStride = 2 * kNr;  // row stride of the start and result tiles

// Half h (8 columns) of group g, block b: every chain, unflushed or flushed at every step;
// the unflushed pass stores nothing when a subnormal fed one of its steps (the denormal-
// operand flag rose), so a tile computed in place in the output can be run again.
template <bool Flush>
[[gnu::noinline]] void fold8(const Job& j, i64 b, i64 g, int h, const float* start, i64 ss, float* out, i64 os) {
  __m256 f[kMr], z[kMr];
  for (int r = 0; r < kMr; ++r) f[r] = j.subtract ? flush8(_mm256_loadu_ps(start + r * ss)) : _mm256_setzero_ps();
  for (i64 t = 0; t < j.nseg; ++t) {
    const i64 len = segment_of(j, t).len;
    const float* a = a_slice(j, t, b);
    const float* bp = b_slice(j, t, g) + h * 8;
    for (int r = 0; r < kMr; ++r)
      z[r] = t == 0 && j.accumulate ? flush8(_mm256_loadu_ps(start + r * ss)) : _mm256_setzero_ps();
    for (i64 p = 0; p < len; ++p) {
      const __m256 bv = _mm256_load_ps(bp + p * kNr);
#pragma GCC unroll 6
      for (int r = 0; r < kMr; ++r) {
        z[r] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + p * kMr + r), bv, z[r]);
        if constexpr (Flush) z[r] = flush8(z[r]);
      }
    }
#pragma GCC unroll 6
    for (int r = 0; r < kMr; ++r) {
      f[r] = j.subtract ? _mm256_sub_ps(f[r], z[r]) : _mm256_add_ps(f[r], z[r]);
      if constexpr (Flush) f[r] = flush8(f[r]);
    }
  }
  if (!Flush && (read_csr() & kDenormalFlag) != 0) return;
  for (int r = 0; r < kMr; ++r) _mm256_storeu_ps(out + r * os, flush8(f[r]));
}

void fold8_checked(const Job& j, i64 b, i64 g, int h, const float* start, i64 ss, float* out, i64 os) {
  // The unflushed fold stores nothing when the flag rose.
  core::unflushed_else_flushed(
      j.clean_csr, j.fast, [&] { fold8<false>(j, b, g, h, start, ss, out, os); },
      [&] { fold8<true>(j, b, g, h, start, ss, out, os); });
}

}  // namespace

bool fold_in_registers(const Job& j) {
  return (j.subtract || (!j.tree && j.nchains > 1)) && j.spc == 1 && j.chain <= kFoldChainMax && !j.unfused &&
         j.kr == j.k;
}

void fold_run(const Job& j, i64 b0, i64 b1, i64 g0, i64 g1) {
  const bool wide = core::wide_kernels();
  const bool starts = j.subtract || j.accumulate;
  alignas(64) float start[kMr * kStride] = {};
  alignas(64) float out[kMr * kStride];
  for (i64 gb = g0; gb < g1; gb += kWinGroups) {
    const i64 ge = std::min(gb + kWinGroups, g1);
    for (i64 bb = b0; bb < b1; bb += kWinBlocks) {
      const i64 be = std::min(bb + kWinBlocks, b1);
      for (i64 g = gb; g < ge; g += 2) {
        const int groups = static_cast<int>(std::min<i64>(2, ge - g));
        for (i64 b = bb; b < be; ++b) {
          // The next tile's rows of C, on their way while this one computes.
          if (starts && b + 1 < be && j.ccs == 1) {
            for (int r = 0; r < real_rows(j, b + 1); ++r) {
              const float* row = j.C + ((b + 1) * kMr + r) * j.crs + g * kNr;
              _mm_prefetch(reinterpret_cast<const char*>(row), _MM_HINT_T0);
              _mm_prefetch(reinterpret_cast<const char*>(row + kNr * groups - 1), _MM_HINT_T0);
            }
          }
          // A whole tile of C with its columns along memory is read and written in place.
          const bool whole = j.ccs == 1 && real_rows(j, b) == kMr && real_cols(j, g + groups - 1) == kNr;
          float* c = j.C + b * kMr * j.crs + g * kNr;
          const float* st = whole ? c : start;
          float* ot = whole ? c : out;
          const i64 ss = whole ? j.crs : kStride, os = whole ? j.crs : kStride;
          if (starts && !whole) {
            for (int q = 0; q < groups; ++q) output_cell(j, b, g + q, start + q * kNr, kStride);
          }
          if (wide) {
            wide_fold_tile(j, b, g, groups, st, ss, ot, os);
          } else {
            for (int q = 0; q < groups; ++q)
              for (int h = 0; h < 2; ++h) fold8_checked(j, b, g + q, h, st + q * kNr + h * 8, ss, ot + q * kNr + h * 8, os);
          }
          if (!whole) {
            for (int q = 0; q < groups; ++q) store_cell(j, b, g + q, out + q * kNr, kStride);
          }
        }
      }
    }
  }
}

}  // namespace deruzo::gemm::host::engine_detail
