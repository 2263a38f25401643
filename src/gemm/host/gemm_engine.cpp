#include "gemm/host/gemm_engine.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "common/flush.hpp"
#include "core/float_buffer.hpp"
#include "core/isa.hpp"
#include "core/kept_floats.hpp"
#include "core/lane_masks.hpp"
#include "core/parallel.hpp"
#include "core/transpose8.hpp"
#include "gemm/host/gemm_engine_tile.hpp"

namespace deruzo::gemm::host {

namespace engine_detail {

void output_cell(const Job& j, i64 b, i64 g, float* cell, i64 stride) {
  const int rows = real_rows(j, b), cols = real_cols(j, g);
  for (int r = 0; r < kMr; ++r) {
    float* dst = cell + r * stride;
    if (r >= rows) {
      std::fill(dst, dst + kNr, 0.0f);
      continue;
    }
    const float* src = j.C + (b * kMr + r) * j.crs + g * kNr * j.ccs;
    if (j.ccs == 1 && cols == kNr) {
      _mm256_storeu_ps(dst, flush8(_mm256_loadu_ps(src)));
      _mm256_storeu_ps(dst + 8, flush8(_mm256_loadu_ps(src + 8)));
      continue;
    }
    for (int c = 0; c < kNr; ++c) dst[c] = c < cols ? flush(src[c * j.ccs]) : 0.0f;
  }
}

void store_cell(const Job& j, i64 b, i64 g, const float* cell, i64 stride) {
  const int rows = real_rows(j, b), cols = real_cols(j, g);
  if (j.crs == 1 && j.ccs != 1) {
    // C stored transposed: each column's rows lie side by side.
    if (rows == kMr) {
      // Eight columns at a time turned into vectors of their six rows, stored as four and two.
      for (int h = 0; h < cols; h += 8) {
        __m256 v[8];
        for (int r = 0; r < kMr; ++r) v[r] = _mm256_loadu_ps(cell + r * stride + h);
        v[6] = v[7] = _mm256_setzero_ps();
        core::transpose8x8(v);
        for (int u = 0; u < std::min(8, cols - h); ++u) {
          float* dst = j.C + b * kMr + (g * kNr + h + u) * j.ccs;
          _mm_storeu_ps(dst, _mm256_castps256_ps128(v[u]));
          _mm_storel_pi(reinterpret_cast<__m64*>(dst + 4), _mm256_extractf128_ps(v[u], 1));
        }
      }
      return;
    }
    for (int c = 0; c < cols; ++c) {
      float* dst = j.C + b * kMr + (g * kNr + c) * j.ccs;
      for (int r = 0; r < rows; ++r) dst[r] = cell[r * stride + c];
    }
    return;
  }
  for (int r = 0; r < rows; ++r) {
    float* dst = j.C + (b * kMr + r) * j.crs + g * kNr * j.ccs;
    const float* src = cell + r * stride;
    if (j.ccs == 1 && cols == kNr) {
      _mm256_storeu_ps(dst, _mm256_loadu_ps(src));
      _mm256_storeu_ps(dst + 8, _mm256_loadu_ps(src + 8));
    } else {
      for (int c = 0; c < cols; ++c) dst[c * j.ccs] = src[c];
    }
  }
}

}  // namespace engine_detail

namespace {

using namespace engine_detail;

constexpr i64 kSegTarget = 256;  // positions per segment, at most (longer chains are split)
constexpr i64 kWinBlocks = 16;   // 6-row blocks of a window (96 rows)
constexpr i64 kWinGroups = 16;   // 16-column groups of a window (256 columns)
constexpr i64 kMaxTasks = 1024;
constexpr i64 kPackPiecesPerTask = 4;  // packing pieces claimed per task
constexpr i64 kWindowsPerTask = 8;     // claimed windows per task, at least
constexpr i64 kBandWindows = 8;        // window rows of a band of claims


// ---- The 8-lane register tile: MR rows × 16 columns of one segment. ----

// One chain step of 8 lanes: fused, or the product rounded (and, with per-step flushing,
// flushed) before the sum.
template <bool Flush, bool Unfused>
inline __m256 step8(__m256 x, __m256 b, __m256 z) {
  if constexpr (!Unfused) {
    z = _mm256_fmadd_ps(x, b, z);
  } else if constexpr (Flush) {
    z = _mm256_add_ps(flush8(_mm256_mul_ps(x, b)), z);
  } else {
    z = _mm256_add_ps(_mm256_mul_ps(x, b), z);
  }
  return Flush ? flush8(z) : z;
}

// The chains of one tile, unflushed or with every step flushed: 2·MR accumulators, two B
// loads and one broadcast per row and step fit the 16 ymm registers. A function of its own,
// so that the register allocation of this loop does not share the pressure of the caller's;
// results go to `out` (MR × 16).
template <bool Flush, bool Unfused, int MR>
[[gnu::noinline]] void chains8(const float* a, const float* b, i64 len, const float* cell, float* out) {
  __m256 z[MR][2];
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) {
    z[r][0] = _mm256_load_ps(cell + r * 16);
    z[r][1] = _mm256_load_ps(cell + r * 16 + 8);
  }
#pragma GCC unroll 2
  for (i64 p = 0; p < len; ++p) {
    const __m256 b0 = _mm256_load_ps(b + p * kNr);
    const __m256 b1 = _mm256_load_ps(b + p * kNr + 8);
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r) {
      const __m256 x = _mm256_broadcast_ss(a + p * kMr + r);
      z[r][0] = step8<Flush, Unfused>(x, b0, z[r][0]);
      z[r][1] = step8<Flush, Unfused>(x, b1, z[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < MR; ++r) {
    _mm256_store_ps(out + r * 16, z[r][0]);
    _mm256_store_ps(out + r * 16 + 8, z[r][1]);
  }
}

// The segment's steps on the chain values in `cell`, with the bits of per-step flushing.
// Without subnormal intermediates the per-step flush changes nothing, so the unflushed
// chain is the rule's. We detect them with the denormal-operand flag instead of testing
// every sum: the packed inputs and the start values are free of subnormals (raw operands may
// not be: a subnormal one raises the flag too, and the tile is recomputed), so the flag
// rises whenever a subnormal sum feeds the next step, or an unfused step's subnormal
// product feeds its sum (a step with a NaN operand or an invalid product may leave it down,
// but gives the same result from a subnormal as from a zero), and a subnormal last sum is
// flushed on the way out. When the flag rose, the tile
// is recomputed with per-step flushing. Under DAZ the hardware reads a subnormal sum as
// the zero of its sign, which is what flushing gives, so the flag staying down is harmless.
// The kernels are calls with side effects, so the reads of MXCSR stay after them.
template <bool Unfused, int MR>
void tile8(const Job& j, const float* a, const float* b, i64 len, float* cell) {
  alignas(32) float v[kCell];
  core::unflushed_else_flushed(
      j.clean_csr, j.fast, [&] { chains8<false, Unfused, MR>(a, b, len, cell, v); },
      [&] { chains8<true, Unfused, MR>(a, b, len, cell, v); });
  for (int r = 0; r < MR; ++r) {
    _mm256_store_ps(cell + r * 16, flush8(_mm256_load_ps(v + r * 16)));
    _mm256_store_ps(cell + r * 16 + 8, flush8(_mm256_load_ps(v + r * 16 + 8)));
  }
}

template <bool Unfused>
void tile8_rows(const Job& j, int rows, const float* a, const float* b, i64 len, float* cell) {
  switch (rows) {
    case 6: tile8<Unfused, 6>(j, a, b, len, cell); break;
    case 5: tile8<Unfused, 5>(j, a, b, len, cell); break;
    case 4: tile8<Unfused, 4>(j, a, b, len, cell); break;
    case 3: tile8<Unfused, 3>(j, a, b, len, cell); break;
    case 2: tile8<Unfused, 2>(j, a, b, len, cell); break;
    default: tile8<Unfused, 1>(j, a, b, len, cell); break;
  }
}

void tile8_rows(const Job& j, int rows, const float* a, const float* b, i64 len, float* cell) {
  if (j.unfused) {
    tile8_rows<true>(j, rows, a, b, len, cell);
  } else {
    tile8_rows<false>(j, rows, a, b, len, cell);
  }
}

// The partials v (MR rows of a cell) of a whole chain join the elements' trees as end_chain
// would have them from the park cell: flushed, +0.0 added when the chain is cut, merged with
// `top` levels of the binary counter's stack (TOP of them when TOP >= 0, unrolled), stored
// at level 1 + top; rows past MR get the zeros a parked cell would have held there.
template <int MR, int TOP>
void merge_tree8(const float* v, bool cut, int top, float* cell) {
  const int levels = TOP >= 0 ? TOP : top;
  const __m256 zero = _mm256_setzero_ps();
  float* dst = cell + (1 + levels) * kCell;
  for (int i = 0; i < MR * kNr; i += 8) {
    __m256 x = flush8(_mm256_load_ps(v + i));
    if (cut) x = flush8(_mm256_add_ps(x, zero));
#pragma GCC unroll 4
    for (int h = 0; h < levels; ++h) x = flush8(_mm256_add_ps(_mm256_load_ps(cell + (1 + h) * kCell + i), x));
    _mm256_store_ps(dst + i, x);
  }
  for (int i = MR * kNr; i < kCell; i += 8) _mm256_store_ps(dst + i, zero);
}

// The 8-lane tile of a tree fold whose chains are one segment each (segment t is chain t):
// the chain starts from +0.0 (the first from the output parked by start_chain when
// accumulating) and its partials join the cell's tree stack at once, so neither start_chain
// nor end_chain runs for it.
template <bool Unfused, int MR>
void tile8_tree(const Job& j, i64 t, const float* a, const float* b, i64 len, float* cell) {
  alignas(32) static constexpr float kZero[kCell] = {};
  alignas(32) float v[kCell];
  const float* start = j.accumulate && t == 0 ? cell : kZero;
  core::unflushed_else_flushed(
      j.clean_csr, j.fast, [&] { chains8<false, Unfused, MR>(a, b, len, start, v); },
      [&] { chains8<true, Unfused, MR>(a, b, len, start, v); });
  const bool cut = segment_of(j, t).cut;
  int top = 0;
  for (i64 done = t; done & 1; done >>= 1) ++top;
  switch (top) {
    case 0: merge_tree8<MR, 0>(v, cut, top, cell); break;
    case 1: merge_tree8<MR, 1>(v, cut, top, cell); break;
    case 2: merge_tree8<MR, 2>(v, cut, top, cell); break;
    case 3: merge_tree8<MR, 3>(v, cut, top, cell); break;
    default: merge_tree8<MR, -1>(v, cut, top, cell); break;
  }
}

template <bool Unfused>
void tile8_tree_rows(const Job& j, i64 t, int rows, const float* a, const float* b, i64 len, float* cell) {
  switch (rows) {
    case 6: tile8_tree<Unfused, 6>(j, t, a, b, len, cell); break;
    case 5: tile8_tree<Unfused, 5>(j, t, a, b, len, cell); break;
    case 4: tile8_tree<Unfused, 4>(j, t, a, b, len, cell); break;
    case 3: tile8_tree<Unfused, 3>(j, t, a, b, len, cell); break;
    case 2: tile8_tree<Unfused, 2>(j, t, a, b, len, cell); break;
    default: tile8_tree<Unfused, 1>(j, t, a, b, len, cell); break;
  }
}

// ---- Chain starts, folds and stores on slot cells (both widths share them). ----

void start_chain(const Job& j, i64 chain, i64 b, i64 g, float* cell) {
  if (j.accumulate && chain == 0) {
    output_cell(j, b, g, cell, kNr);
  } else {
    std::fill(cell, cell + kCell, 0.0f);
  }
}

// dst = flush(x + y) over a cell (x, y free of subnormals; dst may alias either).
inline void add_cells(const float* x, const float* y, float* dst) {
  for (i64 i = 0; i < kCell; i += 8)
    _mm256_store_ps(dst + i, flush8(_mm256_add_ps(_mm256_load_ps(x + i), _mm256_load_ps(y + i))));
}
// dst = flush(x − y) likewise.
inline void sub_cells(const float* x, const float* y, float* dst) {
  for (i64 i = 0; i < kCell; i += 8)
    _mm256_store_ps(dst + i, flush8(_mm256_sub_ps(_mm256_load_ps(x + i), _mm256_load_ps(y + i))));
}

// The chain just finished in cells[0] (its partial, flushed) joins the element's fold.
void end_chain(const Job& j, const Segment& s, i64 b, i64 g, float* cells) {
  float* v = cells;
  if (s.cut) {
    alignas(32) static constexpr float kZero[kCell] = {};
    add_cells(v, kZero, v);
  }
  if (j.nchains == 1 && !j.subtract) {
    store_cell(j, b, g, v);
    return;
  }
  if (j.subtract) {
    float* c = cells + kCell;
    if (s.chain == 0) output_cell(j, b, g, c, kNr);
    sub_cells(c, v, c);
    return;
  }
  if (!j.tree) {
    float* c = cells + kCell;
    if (s.chain == 0) std::fill(c, c + kCell, 0.0f);
    add_cells(c, v, c);
    return;
  }
  // Binary counter: equal heights merge at once, the older value on the left.
  int h = 0;
  for (i64 done = s.chain; done & 1; done >>= 1, ++h) add_cells(cells + (1 + h) * kCell, v, v);
  std::copy(v, v + kCell, cells + (1 + h) * kCell);
}

// After the last chain: the fold's result, stored to C.
void finish_cell(const Job& j, i64 b, i64 g, float* cells) {
  if (!j.tree) {
    store_cell(j, b, g, cells + kCell);
    return;
  }
  // The stack from the most recent entry towards the oldest, the older on the left.
  float* v = cells;
  int h = std::countr_zero(static_cast<std::uint64_t>(j.nchains));
  std::copy(cells + (1 + h) * kCell, cells + (2 + h) * kCell, v);
  for (++h; (j.nchains >> h) != 0; ++h) {
    if (((j.nchains >> h) & 1) != 0) add_cells(cells + (1 + h) * kCell, v, v);
  }
  store_cell(j, b, g, v);
}

// Blocks [b0, b1) × groups [g0, g1) of C (b0 and g0 even), all segments.
void tile_run(Job j, i64 b0, i64 b1, i64 g0, i64 g1, bool strict) {
  const core::FloatModeScope scope;
  j.fast = !strict && scope.unflushed_allowed();
  j.clean_csr = scope.clean();
  if (j.fast) write_csr(j.clean_csr);
  if (fold_in_registers(j)) {
    fold_run(j, b0, b1, g0, g1);
    return;
  }
  const bool wide = core::wide_kernels();
  // Chains of one segment folded by the tree: the tile starts and ends them itself, with no
  // chain value parked between the two.
  const bool tile_tree = j.tree && j.spc == 1 && j.nchains > 1;
  const i64 per_cell = (1 + j.levels) * kCell;
  const core::KeptFloats slots(core::KeptSlot::EnginePartials, kWinBlocks * kWinGroups * per_cell);
  for (i64 gb = g0; gb < g1; gb += kWinGroups) {
    const i64 ge = std::min(gb + kWinGroups, g1);
    for (i64 bb = b0; bb < b1; bb += kWinBlocks) {
      const i64 be = std::min(bb + kWinBlocks, b1);
      auto cells = [&](i64 b, i64 g) { return slots.data() + ((g - gb) * kWinBlocks + (b - bb)) * per_cell; };
      for (i64 t = 0; t < j.nseg; ++t) {
        const Segment s = segment_of(j, t);
        if (s.empty) continue;
        if (s.first && (!tile_tree || (j.accumulate && s.chain == 0))) {
          for (i64 g = gb; g < ge; ++g)
            for (i64 b = bb; b < be; ++b) start_chain(j, s.chain, b, g, cells(b, g));
        }
        if (wide) {
          for (i64 g = gb; g < ge; g += 2) {
            const int groups = static_cast<int>(std::min<i64>(2, ge - g));
            for (i64 b = bb; b < be; b += 2) {
              const int rows = static_cast<int>(std::min<i64>(2 * kMr, j.m - b * kMr));
              float* const c[2][2] = {{cells(b, g), cells(b, g + groups - 1)},
                                      {cells(b + (rows > kMr), g), cells(b + (rows > kMr), g + groups - 1)}};
              wide_tile(j, t, s.len, b, g, rows, groups, c, tile_tree);
            }
          }
        } else {
          for (i64 g = gb; g < ge; ++g) {
            const float* bs = b_slice(j, t, g);
            for (i64 b = bb; b < be; ++b) {
              const int rows = real_rows(j, b);
              if (!tile_tree) {
                tile8_rows(j, rows, a_slice(j, t, b), bs, s.len, cells(b, g));
              } else if (j.unfused) {
                tile8_tree_rows<true>(j, t, rows, a_slice(j, t, b), bs, s.len, cells(b, g));
              } else {
                tile8_tree_rows<false>(j, t, rows, a_slice(j, t, b), bs, s.len, cells(b, g));
              }
            }
          }
        }
        if (s.last && !tile_tree) {
          for (i64 g = gb; g < ge; ++g)
            for (i64 b = bb; b < be; ++b) end_chain(j, s, b, g, cells(b, g));
        }
      }
      if (j.nchains > 1 || j.subtract) {
        for (i64 g = gb; g < ge; ++g)
          for (i64 b = bb; b < be; ++b) finish_cell(j, b, g, cells(b, g));
      }
    }
  }
}

// ---- Packing. ----

// A packed operand value: flushed, or as read when the product takes raw operands.
inline float operand(const Job& j, float x) { return j.raw ? x : flush(x); }
inline __m256 operand8(const Job& j, __m256 x) { return j.raw ? x : flush8(x); }

using core::first_lanes8;

void pack_a(const Job& j, Operand A, i64 b0, i64 b1) {
  const __m256i six = first_lanes8(kMr);
  for (i64 t = 0; t < j.nseg; ++t) {
    const Segment s = segment_of(j, t);
    if (s.empty) continue;
    for (i64 b = b0; b < b1; ++b) {
      float* dst = a_slice(j, t, b);
      const int rows = real_rows(j, b);
      if (A.rs == 1 && A.cs != 1) {
        // A stored transposed: the block's rows lie side by side at each position.
        // Eight lanes stored per position: the two past the block are the next position's,
        // written after; only the last position's store is masked.
        const __m256i real = first_lanes8(rows);
        for (i64 pp = 0; pp < s.len; ++pp) {
          const float* src = A.p + b * kMr + (s.lo + pp) * A.cs;
          const __m256 v = operand8(j, _mm256_maskload_ps(src, real));
          if (pp + 1 < s.len) {
            _mm256_storeu_ps(dst + pp * kMr, v);
          } else {
            _mm256_maskstore_ps(dst + pp * kMr, six, v);
          }
        }
        continue;
      }
      if (A.cs == 1 && rows == kMr) {
        // Rows along memory: 8 positions of the 6 rows at a time, transposed in registers.
        const float* src = A.p + b * kMr * A.rs + s.lo;
        i64 pp = 0;
        for (; pp + 8 <= s.len; pp += 8) {
          __m256 v[8];
          for (int r = 0; r < kMr; ++r) v[r] = operand8(j, _mm256_loadu_ps(src + r * A.rs + pp));
          v[6] = v[7] = _mm256_setzero_ps();
          core::transpose8x8(v);
          for (int q = 0; q < 7; ++q) _mm256_storeu_ps(dst + (pp + q) * kMr, v[q]);
          if (pp + 8 < s.len) {
            _mm256_storeu_ps(dst + (pp + 7) * kMr, v[7]);
          } else {
            _mm256_maskstore_ps(dst + (pp + 7) * kMr, six, v[7]);
          }
        }
        for (; pp < s.len; ++pp)
          for (int r = 0; r < kMr; ++r) dst[pp * kMr + r] = operand(j, src[r * A.rs + pp]);
        continue;
      }
      for (int r = 0; r < rows; ++r) {
        const float* src = A.p + (b * kMr + r) * A.rs + s.lo * A.cs;
        if (A.cs == 1) {
          for (i64 pp = 0; pp < s.len; ++pp) dst[pp * kMr + r] = operand(j, src[pp]);
        } else {
          for (i64 pp = 0; pp < s.len; ++pp) dst[pp * kMr + r] = operand(j, src[pp * A.cs]);
        }
      }
      for (int r = rows; r < kMr; ++r)
        for (i64 pp = 0; pp < s.len; ++pp) dst[pp * kMr + r] = 0.0f;
    }
  }
}

void pack_b(const Job& j, Operand B, i64 g0, i64 g1) {
  for (i64 t = 0; t < j.nseg; ++t) {
    const Segment s = segment_of(j, t);
    if (s.empty) continue;
    if (B.cs == 1) {
      // Rows of B along memory: each row of the segment once across the groups.
      for (i64 pp = 0; pp < s.len; ++pp) {
        const float* src = B.p + (s.lo + pp) * B.rs;
        for (i64 g = g0; g < g1; ++g) {
          float* dst = b_slice(j, t, g) + pp * kNr;
          const int cols = real_cols(j, g);
          if (cols == kNr) {
            _mm256_store_ps(dst, operand8(j, _mm256_loadu_ps(src + g * kNr)));
            _mm256_store_ps(dst + 8, operand8(j, _mm256_loadu_ps(src + g * kNr + 8)));
          } else {
            for (int c = 0; c < kNr; ++c) dst[c] = c < cols ? operand(j, src[g * kNr + c]) : 0.0f;
          }
        }
      }
      continue;
    }
    for (i64 g = g0; g < g1; ++g) {
      float* dst = b_slice(j, t, g);
      const int cols = real_cols(j, g);
      if (B.rs == 1 && cols == kNr) {
        // Columns along memory: 8 positions of 8 columns at a time, transposed in registers.
        const float* src = B.p + s.lo + g * kNr * B.cs;
        i64 pp = 0;
        for (; pp + 8 <= s.len; pp += 8) {
          for (int h = 0; h < kNr; h += 8) {
            __m256 v[8];
            for (int c = 0; c < 8; ++c) v[c] = operand8(j, _mm256_loadu_ps(src + (h + c) * B.cs + pp));
            core::transpose8x8(v);
            for (int q = 0; q < 8; ++q) _mm256_store_ps(dst + (pp + q) * kNr + h, v[q]);
          }
        }
        for (; pp < s.len; ++pp)
          for (int c = 0; c < kNr; ++c) dst[pp * kNr + c] = operand(j, src[c * B.cs + pp]);
        continue;
      }
      for (int c = 0; c < kNr; ++c) {
        if (c >= cols) {
          for (i64 pp = 0; pp < s.len; ++pp) dst[pp * kNr + c] = 0.0f;
          continue;
        }
        const float* src = B.p + s.lo * B.rs + (g * kNr + c) * B.cs;
        for (i64 pp = 0; pp < s.len; ++pp) dst[pp * kNr + c] = operand(j, src[pp * B.rs]);
      }
    }
  }
}

// Task grid over units of 2 blocks × 2 groups: the fewest units per task, and among
// near-equal splits the one whose tasks read the least of A and B.
std::pair<i64, i64> task_grid(i64 units_r, i64 units_c, i64 tasks) {
  i64 best_cost = INT64_MAX;
  for (i64 tr = 1; tr <= std::min(tasks, units_r); ++tr) {
    const i64 tc = std::min(tasks / tr, units_c);
    best_cost = std::min(best_cost, ceil_div(units_r, tr) * ceil_div(units_c, tc));
  }
  std::pair<i64, i64> pick{1, 1};
  i64 best_reads = INT64_MAX;
  for (i64 tr = 1; tr <= std::min(tasks, units_r); ++tr) {
    const i64 tc = std::min(tasks / tr, units_c);
    const i64 rr = ceil_div(units_r, tr), rc = ceil_div(units_c, tc);
    if (rr * rc * 100 > best_cost * 103) continue;
    const i64 reads = rr * 12 + rc * 32;
    if (reads < best_reads) {
      best_reads = reads;
      pick = {ceil_div(units_r, rr), ceil_div(units_c, rc)};
    }
  }
  return pick;
}

i64 work_of(i64 m, i64 n, i64 k) {
  return core::host_sat_mul(core::host_sat_mul(m, n), std::max<i64>(k, 1));
}

// A product's work for its split over tasks, in multiply-adds: its chains' steps, but at least
// kStoreWork an element (a short depth is bound by its stores), and kPackWork for each
// operand value packed (a narrow product is bound by its packing). Only how many tasks run
// depends on it, never a bit.
constexpr i64 kStoreWork = 32;
constexpr i64 kPackWork = 16;
i64 split_work(i64 m, i64 n, i64 k) {
  const i64 packed = core::host_sat_mul(core::host_sat_mul(m + n, std::max<i64>(k, 1)), kPackWork);
  return core::host_sat_add(work_of(m, n, std::max(k, kStoreWork)), packed);
}

// ---- Depth split: products too narrow for the task grid. ----

// dst = flush(x + y) over `count` floats (x, y free of subnormals; dst may alias either).
void add_flushed(const float* x, const float* y, float* dst, i64 count) {
  i64 i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(dst + i, flush8(_mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i))));
  for (; i < count; ++i) dst[i] = flush(x[i] + y[i]);
}
// dst = flush(x − y) likewise.
void sub_flushed(const float* x, const float* y, float* dst, i64 count) {
  i64 i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(dst + i, flush8(_mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i))));
  for (; i < count; ++i) dst[i] = flush(x[i] - y[i]);
}

constexpr i64 kDepthMinChain = 128;                     // shorter chains: not worth a call each
constexpr i64 kDepthMaxFloats = std::int64_t{16} << 20;  // partials kept at once (64 MiB)

// Positions [lo, lo + len) of the operands, for a call of its own.
struct DepthPart {
  Operand A, B;
  i64 kread;
};
DepthPart depth_part(Operand A, Operand B, i64 lo, i64 kread) {
  const i64 kr = kread - lo;
  // A part wholly past kread reads nothing; its operands stay at their start.
  if (kr <= 0) return {A, B, 0};
  return {{A.p + lo * A.cs, A.rs, A.cs}, {B.p + lo * B.rs, B.rs, B.cs}, kr};
}

// The chains of an element are independent: each starts from +0.0 (the first from flush(C)
// when accumulating), and only their fold has an order. When the row × column grid has
// fewer units than the work has tasks, the chains are computed by tasks of their own and
// folded afterwards in the policy's order: in order, from one partial per chain; by the
// tree, from one partial per aligned run of 2^h chains, which is a whole subtree of the
// pairwise tree (its pairs never leave the run, and the odd value at the end of a level is
// the run's own). One chain over all of k has no such split. False: not split.
bool depth_split(const ChainPolicy& policy, i64 m, i64 n, i64 k, Operand A, Operand B, Output C,
                 const EngineOptions& options, i64 tasks, i64 grid) {
  const i64 chain = policy.chain <= 0 || policy.chain > k ? k : policy.chain;
  const i64 nchains = ceil_div(k, chain);
  if (nchains < 2 || chain < kDepthMinChain || tasks < 2 * grid) return false;
  const i64 kread = options.kread < 0 ? k : std::min(options.kread, k);
  const bool tree = policy.fold == ChainFold::Tree;
  const bool subtract = policy.fold == ChainFold::Subtract;
  const bool accumulate = policy.accumulate && !subtract;
  // Parts: runs of `run` chains, about one a task, each computing its whole grid on its task
  // (a part that split its grid again would wait on its own tasks inside a task); a tree's
  // runs are powers of two, so there may be fewer.
  const i64 want = std::min(nchains, tasks);
  i64 run = ceil_div(nchains, want);
  if (tree) run = std::bit_ceil(static_cast<std::uint64_t>(run));
  const i64 parts = ceil_div(nchains, run);
  const i64 stored = tree ? parts : nchains;  // partials kept
  const i64 mn = m * n;
  if (parts < 2 || stored > kDepthMaxFloats / mn) return false;
  core::FloatBuffer partials = core::alloc_floats(stored * mn);
  float* Z = partials.get();
  if (accumulate) {
    // The first chain starts from flush(C): its part reads it from its own output.
    for (i64 i = 0; i < m; ++i)
      for (i64 c = 0; c < n; ++c) Z[i * n + c] = C.p[i * C.rs + c * C.cs];
  }
  EngineOptions inner = options;
  inner.max_tasks = std::max<i64>(tasks / parts, 1);
  core::host_parallelize(
      [&](i64 part) {
        const i64 q0 = part * run, q1 = std::min(q0 + run, nchains);
        EngineOptions o = inner;
        if (tree) {
          const i64 lo = q0 * chain, len = std::min(q1 * chain, k) - lo;
          const DepthPart d = depth_part(A, B, lo, kread);
          o.kread = d.kread;
          engine_gemm({chain, ChainFold::Tree, accumulate && part == 0, policy.step}, m, n, len, d.A, d.B,
                      {Z + part * mn, n, 1}, o);
          return;
        }
        for (i64 q = q0; q < q1; ++q) {
          const i64 lo = q * chain, len = std::min(lo + chain, k) - lo;
          const DepthPart d = depth_part(A, B, lo, kread);
          o.kread = d.kread;
          engine_gemm({0, ChainFold::InOrder, accumulate && q == 0, policy.step}, m, n, len, d.A, d.B,
                      {Z + q * mn, n, 1}, o);
        }
      },
      parts);
  fold_parts(Z, stored, m, n, policy.fold, C, tasks);
  return true;
}

// The job's tiles, after packing B (and A, unless it is null: j.Ap then holds it packed
// already), on as many tasks as its work and the options allow.
void run_job(Job& j, const Operand* A, Operand B, const EngineOptions& options) {
  const i64 m = j.m, n = j.n, k = j.k;
  const core::KeptFloats packed_b(core::KeptSlot::EngineB, packed_b_floats(j));
  j.Bp = packed_b.data();

  const i64 units_r = ceil_div(j.nblk, 2), units_c = ceil_div(j.ng, 2);
  i64 tasks = std::min({std::max<i64>(options.max_tasks, 1), kMaxTasks,
                        std::max<i64>(split_work(m, n, k) / std::max<i64>(options.min_task_work, 1), 1),
                        units_r * units_c});
  if (tasks <= 1) {
    if (A != nullptr) pack_a(j, *A, 0, j.nblk);
    pack_b(j, B, 0, j.ng);
    tile_run(j, 0, j.nblk, 0, j.ng, options.strict);
    return;
  }
  // Windows, halved (the longer side first) at most twice until there are enough of them
  // for claims to even out; b0 and g0 stay even.
  i64 wb = kWinBlocks, wg = kWinGroups;
  for (int halved = 0; halved < 2 && ceil_div(j.nblk, wb) * ceil_div(j.ng, wg) < kWindowsPerTask * tasks;
       ++halved) {
    if (kMr * wb >= kNr * wg) {
      wb /= 2;
    } else {
      wg /= 2;
    }
  }
  const i64 wr = ceil_div(j.nblk, wb), wc = ceil_div(j.ng, wg);
  // Part o of `parts` of the blocks of A and of the groups of B.
  const auto pack = [&](i64 o, i64 parts) {
    const auto [a0, a1] = core::task_range(o, j.nblk, parts);
    const auto [q0, q1] = core::task_range(o, j.ng, parts);
    if (A != nullptr && a0 < a1) pack_a(j, *A, a0, a1);
    if (q0 < q1) pack_b(j, B, q0, q1);
  };
  if (wr * wc >= kWindowsPerTask * tasks) {
    // Both stages in more pieces than tasks, which the tasks claim as they come free: a
    // task slowed by other work on the machine takes fewer of them instead of holding up
    // the call. Which task computes an element changes none of its bits.
    const i64 pieces = kPackPiecesPerTask * tasks;
    core::parallel_claimed(pieces, tasks, [&](i64, i64 o) { pack(o, pieces); });
    // Windows in bands of kBandWindows window rows, column by column within a band: the
    // windows running at once share their rows of A and their columns of B in the caches.
    core::parallel_claimed(wr * wc, tasks, [&](i64, i64 w) {
      const i64 r0 = w / (kBandWindows * wc) * kBandWindows;
      const i64 h = std::min(kBandWindows, wr - r0), q = w - r0 * wc;
      const i64 rw = r0 + q % h, cw = q / h;
      tile_run(j, rw * wb, std::min((rw + 1) * wb, j.nblk), cw * wg, std::min((cw + 1) * wg, j.ng), options.strict);
    });
    return;
  }
  // Too few windows (narrow products): one rectangle of the grid per task.
  core::host_parallelize([&](i64 o) { pack(o, tasks); }, tasks);
  const auto [tr, tc] = task_grid(units_r, units_c, tasks);
  const i64 per_r = ceil_div(units_r, tr), per_c = ceil_div(units_c, tc);
  core::host_parallelize(
      [&](i64 o) {
        const i64 ur = o / tc, uc = o % tc;
        const i64 b0 = std::min(2 * per_r * ur, j.nblk), b1 = std::min(2 * per_r * (ur + 1), j.nblk);
        const i64 g0 = std::min(2 * per_c * uc, j.ng), g1 = std::min(2 * per_c * (uc + 1), j.ng);
        if (b0 < b1 && g0 < g1) tile_run(j, b0, b1, g0, g1, options.strict);
      },
      tr * tc);
}

}  // namespace

std::int64_t engine_default_tasks() { return core::host_task_count(kMaxTasks, kMaxTasks); }

void engine_gemm(const ChainPolicy& policy, std::int64_t m, std::int64_t n, std::int64_t k, Operand A,
                 Operand B, Output C, const EngineOptions& options) {
  if (m <= 0 || n <= 0) return;
  // Cᵀ = Bᵀ·Aᵀ has the same elements with the same chains; take it when it needs fewer
  // register tiles (few columns, many rows).
  if (ceil_div(n, kMr) * ceil_div(m, kNr) < ceil_div(m, kMr) * ceil_div(n, kNr)) {
    std::swap(m, n);
    const Operand a{B.p, B.cs, B.rs}, b{A.p, A.cs, A.rs};
    A = a;
    B = b;
    std::swap(C.rs, C.cs);
  }
  const core::FloatModeScope restore;
  if (k <= 0) {
    for (i64 i = 0; i < m; ++i)
      for (i64 c = 0; c < n; ++c) {
        float& x = C.p[i * C.rs + c * C.cs];
        x = policy.accumulate || policy.fold == ChainFold::Subtract ? flush(x) : 0.0f;
      }
    return;
  }
  {
    const i64 grid = ceil_div(ceil_div(m, kMr), 2) * ceil_div(ceil_div(n, kNr), 2);
    const i64 want = std::min({std::max<i64>(options.max_tasks, 1), kMaxTasks,
                               std::max<i64>(split_work(m, n, k) / std::max<i64>(options.min_task_work, 1), 1)});
    if (depth_split(policy, m, n, k, A, B, C, options, want, grid)) return;
  }
  Job j{};
  shape_job(j, policy, m, n, k, options);
  j.C = C.p;
  j.crs = C.rs;
  j.ccs = C.cs;

  // Packed A and B in slots of their own: each stays within the per-block cap (and is kept
  // for the next call) up to twice the order that one block for both would.
  const core::KeptFloats packed_a(core::KeptSlot::EngineA, packed_a_floats(j));
  j.Ap = packed_a.data();
  run_job(j, &A, B, options);
}

PackedLeft::PackedLeft(const ChainPolicy& policy, std::int64_t m, std::int64_t k, const EngineOptions& options)
    : policy_(policy), options_(options), m_(m), k_(k) {
  if (m <= 0 || k <= 0) return;
  Job j{};
  shape_job(j, policy, m, 1, k, options);
  const i64 floats = packed_a_floats(j), used = j.nseg * j.nblk * j.seg * kMr;
  packed_ = core::alloc_floats(floats);
  // The wide tile pairs blocks: the pad past the last one is read, and stays zero.
  std::fill(packed_.get() + used, packed_.get() + floats, 0.0f);
}

std::int64_t PackedLeft::blocks() const { return m_ <= 0 || k_ <= 0 ? 0 : ceil_div(m_, kMr); }

void PackedLeft::pack_blocks(Operand A, std::int64_t b0, std::int64_t b1) {
  Job j{};
  shape_job(j, policy_, m_, 1, k_, options_);
  j.Ap = packed_.get();
  pack_a(j, A, b0, b1);
}

PackedLeft::PackedLeft(const ChainPolicy& policy, std::int64_t m, std::int64_t k, Operand A,
                       const EngineOptions& options)
    : PackedLeft(policy, m, k, options) {
  const i64 nblk = blocks();
  if (nblk == 0) return;
  const i64 tasks = std::min({std::max<i64>(options.max_tasks, 1), kMaxTasks, nblk,
                              std::max<i64>(work_of(m, k, 1) / std::max<i64>(options.min_task_work, 1), 1)});
  core::parallel_split(nblk, tasks, [&](i64 b0, i64 b1) { pack_blocks(A, b0, b1); });
}

std::vector<PackedLeft> PackedLeft::pack_all(std::span<const Spec> specs, std::int64_t tasks) {
  std::vector<PackedLeft> out;
  out.reserve(specs.size());
  i64 total = 0;
  for (const Spec& s : specs) {
    out.push_back(PackedLeft(s.policy, s.m, s.k, s.options));
    total += out.back().blocks();
  }
  tasks = std::clamp<i64>(tasks, 1, kMaxTasks);
  // Pieces of about an equal number of blocks, none across two operands.
  const i64 per = std::max<i64>(1, ceil_div(total, kPackPiecesPerTask * tasks));
  struct Piece {
    std::size_t i;
    i64 b0, b1;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < out.size(); ++i)
    for (i64 b = 0; b < out[i].blocks(); b += per) pieces.push_back({i, b, std::min(b + per, out[i].blocks())});
  core::parallel_claimed(static_cast<i64>(pieces.size()), tasks, [&](i64, i64 p) {
    const Piece& q = pieces[static_cast<std::size_t>(p)];
    out[q.i].pack_blocks(specs[q.i].A, q.b0, q.b1);
  });
  return out;
}

PackedLeft::~PackedLeft() = default;

void PackedLeft::multiply(std::int64_t n, Operand B, Output C) const {
  if (m_ <= 0 || n <= 0) return;
  if (k_ <= 0) {
    engine_gemm(policy_, m_, n, k_, {nullptr, 0, 0}, B, C, options_);
    return;
  }
  const core::FloatModeScope restore;
  Job j{};
  shape_job(j, policy_, m_, n, k_, options_);
  j.C = C.p;
  j.crs = C.rs;
  j.ccs = C.cs;
  j.Ap = packed_.get();
  // A thread's task bound (core::TaskCap) holds for the products of an operand packed before it.
  EngineOptions o = options_;
  if (const i64 most = core::TaskCap::most(); most > 0) o.max_tasks = std::min(o.max_tasks, most);
  run_job(j, nullptr, B, o);
}

namespace engine_detail {

void shape_job(Job& j, const ChainPolicy& policy, i64 m, i64 n, i64 k, const EngineOptions& options) {
  j.m = m;
  j.n = n;
  j.k = k;
  j.kr = options.kread < 0 ? k : std::min(options.kread, k);
  j.chain = policy.chain <= 0 || policy.chain > k ? k : policy.chain;
  j.nchains = ceil_div(k, j.chain);
  j.spc = ceil_div(j.chain, kSegTarget);
  j.seg = ceil_div(j.chain, j.spc);
  {
    const i64 last_len = k - (j.nchains - 1) * j.chain;
    j.nseg = (j.nchains - 1) * j.spc + ceil_div(last_len, j.seg);
  }
  j.nblk = ceil_div(m, kMr);
  j.ng = ceil_div(n, kNr);
  j.tree = policy.fold == ChainFold::Tree;
  j.subtract = policy.fold == ChainFold::Subtract;
  j.accumulate = policy.accumulate && !j.subtract;
  j.unfused = policy.step == ChainStep::Unfused;
  j.raw = !options.flush_operands;
  j.levels = j.nchains == 1 && !j.subtract ? 0 : j.tree ? std::bit_width(static_cast<std::uint64_t>(j.nchains)) : 1;
}

// Blocks and groups of both operands are padded to even counts, for the wide tile's pairs.
i64 packed_a_floats(const Job& j) { return ceil_div(j.nseg * j.nblk * j.seg * kMr + kMr * j.seg, 16) * 16; }
i64 packed_b_floats(const Job& j) { return j.nseg * j.ng * j.seg * kNr + kNr * j.seg; }

void fold_parts(float* Z, i64 stored, i64 m, i64 n, ChainFold fold, Output C, i64 tasks) {
  const i64 mn = m * n;
  // By rows, under the caller's mode; the tree's levels overwrite the partials.
  const i64 fold_tasks = std::clamp<i64>(stored * mn / (std::int64_t{1} << 16), 1, std::min(tasks, m));
  core::parallel_split(m, fold_tasks, [&](i64 r0, i64 r1) {
    const i64 cnt = (r1 - r0) * n;
    auto at = [&](i64 q) { return Z + q * mn + r0 * n; };
    std::vector<float> acc(static_cast<std::size_t>(cnt), 0.0f);
    if (fold == ChainFold::Subtract) {
      for (i64 i = r0; i < r1; ++i)
        for (i64 c = 0; c < n; ++c) acc[static_cast<std::size_t>((i - r0) * n + c)] = flush(C.p[i * C.rs + c * C.cs]);
      for (i64 q = 0; q < stored; ++q) sub_flushed(acc.data(), at(q), acc.data(), cnt);
    } else if (fold == ChainFold::InOrder) {
      for (i64 q = 0; q < stored; ++q) add_flushed(acc.data(), at(q), acc.data(), cnt);
    } else {
      // Level by level: adjacent pairs, the odd last value carried up.
      for (i64 live = stored; live > 1; live = ceil_div(live, 2)) {
        for (i64 q = 0; q + 1 < live; q += 2) add_flushed(at(q), at(q + 1), at(q / 2), cnt);
        if (live % 2 != 0) std::copy_n(at(live - 1), cnt, at(live / 2));
      }
      std::copy_n(at(0), cnt, acc.data());
    }
    for (i64 i = r0; i < r1; ++i)
      for (i64 c = 0; c < n; ++c) C.p[i * C.rs + c * C.cs] = acc[static_cast<std::size_t>((i - r0) * n + c)];
  });
}

void run_tiles(const Job& j, i64 b0, i64 b1, i64 g0, i64 g1, bool strict) { tile_run(j, b0, b1, g0, g1, strict); }

}  // namespace engine_detail

}  // namespace deruzo::gemm::host
