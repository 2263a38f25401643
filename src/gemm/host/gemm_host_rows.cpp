#include "gemm/host/gemm_host_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <string>

#include "core/float_buffer.hpp"
#include "core/flush.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/refusal.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::gemm::host {
namespace {

using namespace ghr_detail;

constexpr i64 kParallelWork = i64{1} << 20;  // multiply-adds per task, at least
constexpr i64 kMaxTasks = 1024;
constexpr i64 kRowBlock = 96;    // rows of a block whose A leaf slices stay in L2
constexpr i64 kGroupBlock = 16;  // 16-column groups per column block


using Buffer = core::FloatBuffer;
using core::alloc_floats;

// Scratch of `count` floats, 64-byte aligned, for the duration of one call. Each thread
// keeps one block per kind and reuses it while it is free and within the caps: fresh pages
// fault in one by one, and on moderate products those faults cost as much as the packing.
// A nested use on the same thread, a larger size, or growth past the common cap gets a
// block of its own, freed at the end of the call.
enum class ScratchKind { Operands, Partials };

class Scratch {
 public:
  Scratch(ScratchKind kind, i64 count) {
    constexpr std::size_t kCap = std::size_t{32} << 20;  // bytes kept per thread and kind
    thread_local Cached cache[2];
    const std::size_t bytes = static_cast<std::size_t>(count < 1 ? 1 : count) * sizeof(float);
    Cached& c = cache[kind == ScratchKind::Operands ? 0 : 1];
    if (c.busy || bytes > kCap || (c.bytes < bytes && !reserve(bytes - c.bytes))) {
      own_ = alloc_floats(count);
      ptr_ = own_.get();
      return;
    }
    if (c.bytes < bytes) {
      c.block = alloc_floats(count);
      c.bytes = bytes;
    }
    c.busy = true;
    cached_ = &c;
    ptr_ = c.block.get();
  }
  ~Scratch() {
    if (cached_) cached_->busy = false;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  float* get() const { return ptr_; }

 private:
  // Bytes kept by all threads together. Pool workers live as long as the process, so
  // without a common cap every thread that ever ran a large product would hold its blocks
  // for good, a footprint growing with the core count.
  static constexpr std::size_t kTotalCap = std::size_t{128} << 20;
  static std::atomic<std::size_t>& kept() {
    static std::atomic<std::size_t> total{0};
    return total;
  }
  static bool reserve(std::size_t more) {
    std::size_t now = kept().load(std::memory_order_relaxed);
    do {
      if (now + more > kTotalCap) return false;
    } while (!kept().compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    return true;
  }
  struct Cached {
    Buffer block;
    std::size_t bytes = 0;
    bool busy = false;
    ~Cached() { kept().fetch_sub(bytes, std::memory_order_relaxed); }
  };
  Buffer own_;
  Cached* cached_ = nullptr;
  float* ptr_ = nullptr;
};


// max(k, 1)·m·n saturated at 2^62 (dimensions are non-negative here).
i64 work_of(i64 m, i64 n, i64 k) {
  const unsigned __int128 w = static_cast<unsigned __int128>(k > 1 ? k : 1) *
                              static_cast<unsigned __int128>(m) * static_cast<unsigned __int128>(n);
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 62;
  return static_cast<i64>(w < cap ? w : cap);
}

// ---- MXCSR access that the compiler may not move across the arithmetic. ----


// Pins a register value at this point of the instruction stream: everything that
// computes it happens before, everything that uses it after.
inline void pin(__m256& v) { asm volatile("" : "+x"(v)); }

// ---- The register tile: MR rows × 16 columns, one leaf. ----


template <Layout LY>
inline const float* a_elem(const float* a, i64 lda, int r, i64 p) {
  if constexpr (LY == Layout::Blocked) {
    return a + p * kMr + r;
  } else {
    return a + r * lda + p;
  }
}

// Named accumulators rather than an array: GCC keeps them in registers this way.
#define GHR_ROWS(X) X(0) X(1) X(2) X(3) X(4) X(5)

// out[r][h] = the leaf chains of row r over columns 8h..8h+7, without per-step flushing;
// every lane is one output element's chain, in ascending position order.
template <int MR, Layout LY>
inline void leaf_unflushed(const float* a, i64 lda, const float* b, i64 len,
                           __m256 (&out)[kMr][2]) {
#define GHR_DECL(r)                                          \
  __m256 lo##r = _mm256_setzero_ps();                        \
  __m256 hi##r = _mm256_setzero_ps();                        \
  const float* a##r = a_elem<LY>(a, lda, r < MR ? r : 0, 0); \
  if constexpr (r < MR) {                                    \
    pin(lo##r);                                              \
    pin(hi##r);                                              \
  }
  GHR_ROWS(GHR_DECL)
#undef GHR_DECL
  constexpr i64 astep = LY == Layout::Blocked ? kMr : 1;
#pragma GCC unroll 4
  for (i64 p = 0; p < len; ++p) {
    const __m256 b0 = _mm256_loadu_ps(b + p * b_step<LY>);
    const __m256 b1 = _mm256_loadu_ps(b + p * b_step<LY> + 8);
#define GHR_STEP(r)                                         \
  if constexpr (r < MR) {                                   \
    const __m256 x = _mm256_broadcast_ss(a##r + p * astep); \
    lo##r = _mm256_fmadd_ps(x, b0, lo##r);                  \
    hi##r = _mm256_fmadd_ps(x, b1, hi##r);                  \
  }
    GHR_ROWS(GHR_STEP)
#undef GHR_STEP
  }
#define GHR_OUT(r)        \
  if constexpr (r < MR) { \
    pin(lo##r);           \
    pin(hi##r);           \
    out[r][0] = lo##r;    \
    out[r][1] = hi##r;    \
  }
  GHR_ROWS(GHR_OUT)
#undef GHR_OUT
}
#undef GHR_ROWS

// The same chain with the flush after every step, as the oracle computes it.
template <int MR, Layout LY>
inline void leaf_flushed(const float* a, i64 lda, const float* b, i64 len, __m256 (&acc)[kMr][2]) {
  for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (i64 p = 0; p < len; ++p) {
    const __m256 b0 = _mm256_loadu_ps(b + p * b_step<LY>);
    const __m256 b1 = _mm256_loadu_ps(b + p * b_step<LY> + 8);
    for (int r = 0; r < MR; ++r) {
      const __m256 x = _mm256_broadcast_ss(a_elem<LY>(a, lda, r, p));
      acc[r][0] = flush8(_mm256_fmadd_ps(x, b0, acc[r][0]));
      acc[r][1] = flush8(_mm256_fmadd_ps(x, b1, acc[r][1]));
    }
  }
}


// The partial of rows [0, MR) × 16 columns over `len` positions, flushed.
template <int MR, Layout LY>
inline void leaf_partial(const float* a, i64 lda, const float* b, i64 len, bool cut,
                         const LeafMode& mode, __m256 (&acc)[kMr][2]) {
  if (len <= 0) {
    for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    return;
  }
  if (mode.fast) {
    leaf_unflushed<MR, LY>(a, lda, b, len, acc);
    if (read_csr() & kDenormalFlag) {
      write_csr(mode.clean_csr);
      leaf_flushed<MR, LY>(a, lda, b, len, acc);
    }
  } else {
    leaf_flushed<MR, LY>(a, lda, b, len, acc);
  }
  const __m256 zero = _mm256_setzero_ps();
  for (int r = 0; r < MR; ++r) {
    for (int h = 0; h < 2; ++h) {
      acc[r][h] = flush8(acc[r][h]);
      // A leaf cut short by real_k: -0.0 becomes +0.0, nothing else changes.
      if (cut) acc[r][h] = flush8(_mm256_add_ps(acc[r][h], zero));
    }
  }
}


// Merges the partial of leaf number `done` (leaves 0..done-1 already in the stack) into
// the stack: equal heights merge at once, the older value on the left.
template <int MR>
inline void stack_push(float* slots, i64 done, __m256 (&v)[kMr][2]) {
  int h = 0;
  for (i64 c = done; c & 1; c >>= 1, ++h) {
    const float* s = slots + h * kTileFloats;
    for (int r = 0; r < MR; ++r) {
      v[r][0] = flush8(_mm256_add_ps(_mm256_load_ps(s + r * 16), v[r][0]));
      v[r][1] = flush8(_mm256_add_ps(_mm256_load_ps(s + r * 16 + 8), v[r][1]));
    }
  }
  float* d = slots + h * kTileFloats;
  for (int r = 0; r < MR; ++r) {
    _mm256_store_ps(d + r * 16, v[r][0]);
    _mm256_store_ps(d + r * 16 + 8, v[r][1]);
  }
}

// After all nl leaves: the remaining entries from the most recent towards the oldest.
template <int MR>
inline void stack_finish(const float* slots, i64 nl, __m256 (&v)[kMr][2]) {
  int h = std::countr_zero(static_cast<std::uint64_t>(nl));
  const float* s = slots + h * kTileFloats;
  for (int r = 0; r < MR; ++r) {
    v[r][0] = _mm256_load_ps(s + r * 16);
    v[r][1] = _mm256_load_ps(s + r * 16 + 8);
  }
  for (++h; (nl >> h) != 0; ++h) {
    if (((nl >> h) & 1) == 0) continue;
    s = slots + h * kTileFloats;
    for (int r = 0; r < MR; ++r) {
      v[r][0] = flush8(_mm256_add_ps(_mm256_load_ps(s + r * 16), v[r][0]));
      v[r][1] = flush8(_mm256_add_ps(_mm256_load_ps(s + r * 16 + 8), v[r][1]));
    }
  }
}

template <int MR>
inline void store_tile(float* C, i64 n, i64 row, i64 col, const __m256 (&v)[kMr][2]) {
  const i64 width = n - col < 16 ? n - col : 16;
  for (int r = 0; r < MR; ++r) {
    float* dst = C + (row + r) * n + col;
    if (width == 16) {
      _mm256_storeu_ps(dst, v[r][0]);
      _mm256_storeu_ps(dst + 8, v[r][1]);
    } else {
      alignas(32) float tmp[16];
      _mm256_store_ps(tmp, v[r][0]);
      _mm256_store_ps(tmp + 8, v[r][1]);
      for (i64 c = 0; c < width; ++c) dst[c] = tmp[c];
    }
  }
}


// Layout of the blocked operands for inner dimension k (k >= 1).
struct BlockedShape {
  i64 L, nl, group_rows, nblk, group_stride, ng;
  BlockedShape(i64 n, i64 k, i64 rows_per_group)
      : L(standard_leaf_length(k)),
        nl(leaf_count(k, L)),
        group_rows(rows_per_group),
        nblk(ceil_div(rows_per_group, kMr)),
        group_stride(nblk * nl * L * kMr),
        ng(ceil_div(n, kGroup)) {}
  i64 a_floats(i64 m) const { return ceil_div(m, group_rows) * group_stride; }
  i64 b_floats() const { return ng * nl * L * kGroup; }
  // Offset of A(row, p) and of B(p, col).
  i64 a_at(i64 row, i64 p) const {
    const i64 g = row / group_rows, local = row - g * group_rows, l = p / L;
    return g * group_stride + ((l * nblk + local / kMr) * L + (p - l * L)) * kMr + local % kMr;
  }
  i64 b_at(i64 p, i64 col) const {
    const i64 l = p / L;
    return ((l * ng + col / kGroup) * L + (p - l * L)) * kGroup + col % kGroup;
  }
};


// One register tile (rows row..row+MR-1, columns of group gi) of one leaf, merged into its
// stack, or written straight to C when there is a single leaf.
template <int MR, Layout LY>
void tile_leaf(const TileJob& j, i64 row, i64 gi, i64 leaf, float* slots) {
  const i64 lo = leaf * j.L;
  const i64 e = std::min(lo + j.L, j.k);
  const i64 ec = std::min(e, j.kr);
  __m256 v[kMr][2];
  leaf_partial<MR, LY>(a_tile<LY>(j, row, lo), j.k, b_tile<LY>(j, gi, lo), ec - lo, ec < e, j.mode,
                       v);
  if (j.nl == 1) {
    store_tile<MR>(j.C, j.n, row, gi * kGroup, v);
  } else {
    stack_push<MR>(slots, leaf, v);
  }
}

template <int MR>
void tile_finish(const TileJob& j, i64 row, i64 gi, const float* slots) {
  __m256 v[kMr][2];
  stack_finish<MR>(slots, j.nl, v);
  store_tile<MR>(j.C, j.n, row, gi * kGroup, v);
}

template <Layout LY>
void tile_leaf_rows(const TileJob& j, i64 rows, i64 row, i64 gi, i64 leaf, float* slots) {
  switch (rows) {
    case 6:
      tile_leaf<6, LY>(j, row, gi, leaf, slots);
      break;
    case 5:
      tile_leaf<5, LY>(j, row, gi, leaf, slots);
      break;
    case 4:
      tile_leaf<4, LY>(j, row, gi, leaf, slots);
      break;
    case 3:
      tile_leaf<3, LY>(j, row, gi, leaf, slots);
      break;
    case 2:
      tile_leaf<2, LY>(j, row, gi, leaf, slots);
      break;
    default:
      tile_leaf<1, LY>(j, row, gi, leaf, slots);
      break;
  }
}

void tile_finish_rows(const TileJob& j, i64 rows, i64 row, i64 gi, const float* slots) {
  switch (rows) {
    case 6:
      tile_finish<6>(j, row, gi, slots);
      break;
    case 5:
      tile_finish<5>(j, row, gi, slots);
      break;
    case 4:
      tile_finish<4>(j, row, gi, slots);
      break;
    case 3:
      tile_finish<3>(j, row, gi, slots);
      break;
    case 2:
      tile_finish<2>(j, row, gi, slots);
      break;
    default:
      tile_finish<1>(j, row, gi, slots);
      break;
  }
}

// Rows [r0, r1) × 16-column groups [g0, g1) (columns past n are computed and dropped).
// Blocked: r0 starts a group and the range stays inside one group, or covers whole groups.
// Loop order: column blocks, row blocks, leaves, groups, register tiles: a group's B leaf
// slice stays in L1 while the row block's A slices stream from L2.
template <Layout LY>
void tile_run(TileJob& j, i64 r0, i64 r1, i64 g0, i64 g1, bool strict) {
  if (j.k <= 0) {
    const i64 c0 = g0 * kGroup, c1 = std::min(g1 * kGroup, j.n);
    for (i64 r = r0; r < r1; ++r) std::fill(j.C + r * j.n + c0, j.C + r * j.n + c1, 0.0f);
    return;
  }
  j.L = standard_leaf_length(j.k);
  j.nl = leaf_count(j.k, j.L);
  const unsigned saved = read_csr();
  j.mode.fast = !strict && (saved & kDenormalMask) != 0;
  j.mode.clean_csr = saved & ~kDenormalFlag;
  if (j.mode.fast) write_csr(j.mode.clean_csr);

  const bool wide = core::wide_kernels();
  const i64 levels = std::bit_width(static_cast<std::uint64_t>(j.nl));
  const i64 tiles_per_group = ceil_div(kRowBlock, kMr);
  Scratch slots(ScratchKind::Partials,
                j.nl > 1 ? tiles_per_group * kGroupBlock * levels * kTileFloats : 0);
  auto slot_of = [&](i64 gi, i64 gb, i64 row, i64 rb) {
    return slots.get() + ((gi - gb) * tiles_per_group + (row - rb) / kMr) * levels * kTileFloats;
  };
  for (i64 gb = g0; gb < g1; gb += kGroupBlock) {
    const i64 ge = std::min(gb + kGroupBlock, g1);
    for (i64 rb = r0; rb < r1; rb += kRowBlock) {
      const i64 re = std::min(rb + kRowBlock, r1);
      for (i64 l = 0; l < j.nl; ++l) {
        if (wide) {
          wide_leaf_pass<LY>(j, rb, re, gb, ge, l, slots.get(), tiles_per_group, levels);
          continue;
        }
        for (i64 gi = gb; gi < ge; ++gi) {
          for (i64 row = rb; row < re; row += kMr) {
            float* s = j.nl > 1 ? slot_of(gi, gb, row, rb) : nullptr;
            tile_leaf_rows<LY>(j, std::min<i64>(kMr, re - row), row, gi, l, s);
          }
        }
      }
      if (j.nl > 1) {
        for (i64 gi = gb; gi < ge; ++gi) {
          for (i64 row = rb; row < re; row += kMr) {
            tile_finish_rows(j, std::min<i64>(kMr, re - row), row, gi, slot_of(gi, gb, row, rb));
          }
        }
      }
    }
  }
  write_csr(saved);
}

// Blocked A: rows [row_begin, row_end), flushed, positions below kr. Rows that share a
// 6-row block are packed together, so the writes run contiguously.
void pack_a_blocked(const float* A, float* Ap, i64 op, i64 m, i64 k, i64 kr, const BlockedShape& sh,
                    i64 row_begin, i64 row_end) {
  for (i64 i = row_begin; i < row_end;) {
    const i64 local = i % sh.group_rows;
    const i64 end = std::min({row_end, i - local % kMr + kMr, i - local + sh.group_rows});
    for (i64 l0 = 0; l0 < kr; l0 += sh.L) {
      float* dst = Ap + sh.a_at(i, l0);
      const i64 len = std::min(sh.L, kr - l0);
      for (i64 pp = 0; pp < len; ++pp) {
        for (i64 row = i; row < end; ++row) {
          dst[pp * kMr + (row - i)] =
              flush(op == 2 ? A[(l0 + pp) * m + row] : A[row * k + l0 + pp]);
        }
      }
    }
    i = end;
  }
}

// Blocked B: 16-column groups [g_begin, g_end), flushed, zero past n, positions below kr.
void pack_b_blocked(const float* B, float* Bp, i64 op, i64 n, i64 k, i64 kr, const BlockedShape& sh,
                    i64 g_begin, i64 g_end) {
  if (g_begin >= g_end) return;
  if (op == 1) {
    for (i64 gi = g_begin; gi < g_end; ++gi) {
      const i64 col0 = gi * kGroup;
      const i64 w = std::min(kGroup, n - col0);
      for (i64 l0 = 0; l0 < kr; l0 += sh.L) {
        float* dst = Bp + sh.b_at(l0, col0);
        const i64 len = std::min(sh.L, kr - l0);
        for (i64 c = 0; c < kGroup; ++c) {
          const float* src = B + (col0 + c) * k + l0;
          for (i64 pp = 0; pp < len; ++pp) dst[pp * kGroup + c] = c < w ? flush(src[pp]) : 0.0f;
        }
      }
    }
    return;
  }
  // B stored k × n: walk each row of B once across all the groups.
  for (i64 p = 0; p < kr; ++p) {
    const float* src = B + p * n;
    for (i64 gi = g_begin; gi < g_end; ++gi) {
      const i64 col0 = gi * kGroup;
      const i64 w = std::min(kGroup, n - col0);
      float* dst = Bp + sh.b_at(p, col0);
      if (w == kGroup) {
        _mm256_store_ps(dst, flush8(_mm256_loadu_ps(src + col0)));
        _mm256_store_ps(dst + 8, flush8(_mm256_loadu_ps(src + col0 + 8)));
      } else {
        for (i64 c = 0; c < kGroup; ++c) dst[c] = c < w ? flush(src[col0 + c]) : 0.0f;
      }
    }
  }
}

// ---- Small-m path. ----

constexpr i64 kSmallBlock = 32;  // 8-column groups whose leaves are computed side by side

}  // namespace

void ghr_detail::small_m_pack_b(const float* B, i64 op, i64 n, i64 k, i64 lo, i64 len, i64 g0, i64 w, i64 width,
                                float* bt) {
  if (op == 1) {
    for (i64 c = 0; c < width; ++c) {
      const float* src = B + (g0 + c) * k + lo;
      for (i64 pp = 0; pp < len; ++pp) bt[pp * width + c] = c < w ? flush(src[pp]) : 0.0f;
    }
  } else if (w == width) {
    for (i64 pp = 0; pp < len; ++pp) {
      for (i64 c = 0; c < width; c += 8) {
        _mm256_store_ps(bt + pp * width + c, flush8(_mm256_loadu_ps(B + (lo + pp) * n + g0 + c)));
      }
    }
  } else {
    for (i64 pp = 0; pp < len; ++pp) {
      const float* src = B + (lo + pp) * n + g0;
      for (i64 c = 0; c < width; ++c) bt[pp * width + c] = c < w ? flush(src[c]) : 0.0f;
    }
  }
}

namespace {

// Af: m rows of flushed A values, row r at r·lda (positions below kr). Columns [c0, c1) in
// groups of 8 from c0. With B stored k × n, blocks of groups are walked leaf by leaf, so
// that B is read in runs along its rows rather than one narrow column strip at a time;
// with B stored n × k each group reads its 8 rows of B straight through.
void small_m_cols(const float* Af, i64 lda, const float* B, float* C, i64 op, i64 m, i64 n, i64 k,
                  i64 kr, i64 c0, i64 c1) {
  if (c0 >= c1) return;
  if (k <= 0) {
    for (i64 r = 0; r < m; ++r) std::fill(C + r * n + c0, C + r * n + c1, 0.0f);
    return;
  }
  const i64 L = standard_leaf_length(k);
  const i64 nl = leaf_count(k, L);
  const i64 cell = m * 8;  // one leaf partial of one group: m rows × 8 columns
  const bool wide = core::wide_kernels();
  Scratch partials(ScratchKind::Partials, kSmallBlock * nl * cell + L * (wide ? 32 : 8));
  float* bt = partials.get() + kSmallBlock * nl * cell;
  const __m256 zero = _mm256_setzero_ps();
  // The 16-lane form takes B stored n × k in blocks of 32 columns, two vectors wide.
  const i64 block = op == 1 ? (wide ? 32 : 8) : 8 * kSmallBlock;
  for (i64 b0 = c0; b0 < c1; b0 += block) {
    const i64 b1 = std::min(b0 + block, c1);
    for (i64 l = 0; l < nl; ++l) {
      const i64 lo = l * L;
      const i64 e = std::min(lo + L, k);
      const i64 ec = std::min(e, kr);
      const i64 len = ec - lo;
      if (wide) {
        wide_small_m_leaf(Af, lda, B, op, m, n, k, lo, len, ec < e, b0, b1, nl, l, partials.get(), bt);
        continue;
      }
      for (i64 g0 = b0; g0 < b1; g0 += 8) {
        const i64 w = std::min<i64>(8, b1 - g0);
        float* out = partials.get() + (((g0 - b0) / 8) * nl + l) * cell;
        if (len <= 0) {
          std::fill(out, out + cell, 0.0f);
          continue;
        }
        small_m_pack_b(B, op, n, k, lo, len, g0, w, 8, bt);
        __m256 acc[4] = {zero, zero, zero, zero};
        for (i64 pp = 0; pp < len; ++pp) {
          const __m256 bv = _mm256_load_ps(bt + pp * 8);
          for (i64 r = 0; r < m; ++r) {
            const __m256 x = _mm256_broadcast_ss(Af + r * lda + lo + pp);
            acc[r] = flush8(_mm256_fmadd_ps(x, bv, acc[r]));
          }
        }
        for (i64 r = 0; r < m; ++r) {
          // A leaf cut short by real_k: -0.0 becomes +0.0, nothing else changes.
          if (ec < e) acc[r] = flush8(_mm256_add_ps(acc[r], zero));
          _mm256_storeu_ps(out + r * 8, acc[r]);
        }
      }
    }
    for (i64 g0 = b0; g0 < b1; g0 += 8) {
      const i64 w = std::min<i64>(8, b1 - g0);
      float* group = partials.get() + ((g0 - b0) / 8) * nl * cell;
      ghr_fold_in_place(group, nl, cell);
      for (i64 r = 0; r < m; ++r) {
        for (i64 c = 0; c < w; ++c) C[r * n + g0 + c] = group[r * 8 + c];
      }
    }
  }
}

void small_m_path(const float* A, const float* B, float* C, i64 op, i64 m, i64 n, i64 k, i64 kr) {
  Scratch Af(ScratchKind::Operands, m * k);
  ghr_pack_a(A, Af.get(), op, m, k, kr, 0, m);
  const i64 work = work_of(m, n, k);
  i64 t = 1;
  if (work >= kParallelWork) {
    const i64 cap = n >= 8 ? core::host_task_count(n / 8 + 1, kMaxTasks) : 1;
    // This path counts m·n·k, so k = 0 never fans out.
    const i64 mnk = k < 1 ? 0 : work;
    t = std::min(cap, mnk / kParallelWork);
  }
  if (t < 2) {
    small_m_cols(Af.get(), k, B, C, op, m, n, k, kr, 0, n);
    return;
  }
  const i64 g = ceil_div(ceil_div(n, 8), t);
  core::host_parallelize(
      [&](i64 i) {
        const i64 b = std::min(8 * g * i, n);
        const i64 e = std::min(8 * g * (i + 1), n);
        small_m_cols(Af.get(), k, B, C, op, m, n, k, kr, b, e);
      },
      t);
}

// ---- Packed path. ----

void packed_path(const float* A, const float* B, float* C, i64 op, i64 m, i64 n, i64 k, i64 kr,
                 bool strict) {
  const i64 nb = ceil_div(n, kPanel);
  const i64 ng = ceil_div(n, kGroup);
  const i64 work = work_of(m, n, k);
  i64 t = 1;
  if (work >= kParallelWork) {
    t = core::host_task_count(std::min(std::max(nb, m), work / kParallelWork), kMaxTasks);
  }
  const i64 r = ceil_div(m, t);
  const i64 s = ceil_div(nb, t);
  const bool by_rows = t > 1 && m >= 2 * t;
  // A's 6-row blocks restart at every row range that a task tiles.
  const BlockedShape sh(n, k < 1 ? 1 : k, by_rows ? r : m);
  // One block for both packed operands; B starts on a 64-byte boundary.
  const i64 a_floats = (sh.a_floats(m) + 15) / 16 * 16;
  Scratch operands(ScratchKind::Operands, a_floats + sh.b_floats());
  float* const Ap = operands.get();
  float* const Bp = operands.get() + a_floats;
  TileJob job{};
  job.Ap = Ap;
  job.Bp = Bp;
  job.C = C;
  job.n = n;
  job.k = k;
  job.kr = kr;
  job.group_rows = sh.group_rows;
  job.nblk = sh.nblk;
  job.ng = sh.ng;
  if (t <= 1) {
    pack_a_blocked(A, Ap, op, m, k, kr, sh, 0, m);
    pack_b_blocked(B, Bp, op, n, k, kr, sh, 0, ng);
    tile_run<Layout::Blocked>(job, 0, m, 0, ng, strict);
    return;
  }
  core::host_parallelize(
      [&](i64 o) {
        pack_a_blocked(A, Ap, op, m, k, kr, sh, std::min(o * r, m), std::min((o + 1) * r, m));
        pack_b_blocked(B, Bp, op, n, k, kr, sh, std::min(2 * o * s, ng),
                       std::min(2 * (o + 1) * s, ng));
      },
      t);
  core::host_parallelize(
      [&](i64 o) {
        TileJob mine = job;
        if (by_rows) {
          const i64 r0 = std::min(o * r, m), r1 = std::min((o + 1) * r, m);
          if (r0 < r1) tile_run<Layout::Blocked>(mine, r0, r1, 0, ng, strict);
        } else {
          const i64 g0 = std::min(2 * o * s, ng), g1 = std::min(2 * (o + 1) * s, ng);
          if (g0 < g1) tile_run<Layout::Blocked>(mine, 0, m, g0, g1, strict);
        }
      },
      t);
}

bool lists_fit(std::span<const float> A, std::span<const float> B, i64 op, i64 m, i64 n, i64 k) {
  if (op < 0 || op > 2 || m < 0 || n < 0 || k < 0) return false;
  const unsigned __int128 need_a =
      static_cast<unsigned __int128>(m) * static_cast<unsigned __int128>(k);
  const unsigned __int128 need_b =
      static_cast<unsigned __int128>(n) * static_cast<unsigned __int128>(k);
  return A.size() >= need_a && B.size() >= need_b;
}

}  // namespace

void ghr_fold_in_place(float* buf, std::int64_t count, std::int64_t veclen) {
  while (count > 1) {
    const i64 half = count / 2;
    for (i64 t = 0; t < half; ++t) {
      float* d = buf + t * veclen;
      const float* x = buf + 2 * t * veclen;
      const float* y = buf + (2 * t + 1) * veclen;
      for (i64 c = 0; c < veclen; ++c) d[c] = flush(x[c] + y[c]);
    }
    if (count % 2 == 1)
      std::copy(buf + (count - 1) * veclen, buf + count * veclen, buf + half * veclen);
    count = half + count % 2;
  }
}

void ghr_pack_a(const float* A, float* Ap, std::int64_t op, std::int64_t m, std::int64_t k,
                std::int64_t kread, std::int64_t row_begin, std::int64_t row_end) {
  const i64 kr = std::min(kread < 0 ? k : kread, k);
  if (op != 2) {
    for (i64 i = row_begin; i < row_end; ++i) {
      const float* src = A + i * k;
      float* dst = Ap + i * k;
      for (i64 p = 0; p < kr; ++p) dst[p] = flush(src[p]);
    }
    return;
  }
  // A stored k × m: walk short runs of positions so that reads stay row-contiguous.
  constexpr i64 kRun = 16;
  for (i64 p0 = 0; p0 < kr; p0 += kRun) {
    const i64 p1 = std::min(p0 + kRun, kr);
    for (i64 i = row_begin; i < row_end; ++i) {
      float* dst = Ap + i * k;
      for (i64 p = p0; p < p1; ++p) dst[p] = flush(A[p * m + i]);
    }
  }
}

void ghr_pack_b(const float* B, float* Bp, std::int64_t op, std::int64_t n, std::int64_t k,
                std::int64_t kread, std::int64_t panel_begin, std::int64_t panel_end) {
  const i64 kr = std::min(kread < 0 ? k : kread, k);
  for (i64 q = panel_begin; q < panel_end; ++q) {
    const i64 col0 = q * kPanel;
    const i64 w = std::min(kPanel, n - col0);
    float* panel = Bp + q * k * kPanel;
    if (op == 1) {
      constexpr i64 kRun = 64;
      for (i64 p0 = 0; p0 < kr; p0 += kRun) {
        const i64 p1 = std::min(p0 + kRun, kr);
        for (i64 c = 0; c < kPanel; ++c) {
          if (c < w) {
            const float* src = B + (col0 + c) * k;
            for (i64 p = p0; p < p1; ++p) panel[p * kPanel + c] = flush(src[p]);
          } else {
            for (i64 p = p0; p < p1; ++p) panel[p * kPanel + c] = 0.0f;
          }
        }
      }
    } else {
      for (i64 p = 0; p < kr; ++p) {
        const float* src = B + p * n + col0;
        float* dst = panel + p * kPanel;
        for (i64 c = 0; c < w; ++c) dst[c] = flush(src[c]);
        for (i64 c = w; c < kPanel; ++c) dst[c] = 0.0f;
      }
    }
  }
}

void ghr_tile(const float* Ap, const float* Bp, float* C, std::int64_t n, std::int64_t k,
              std::int64_t r0, std::int64_t r1, std::int64_t q0, std::int64_t q1, bool strict,
              std::int64_t real_k) {
  if (r0 >= r1 || q0 >= q1 || n <= 0) return;
  const i64 c_begin = q0 * kPanel;
  const i64 c_end = std::min(q1 * kPanel, n);
  if (c_begin >= c_end) return;
  TileJob job{};
  job.Ap = Ap;
  job.Bp = Bp;
  job.C = C;
  job.n = n;
  job.k = k;
  job.kr = real_k < 0 ? k : std::min(real_k, k);
  tile_run<Layout::Public>(job, r0, r1, c_begin / kGroup, ceil_div(c_end, kGroup), strict);
}

void ghr_small_m(const float* A, const float* B, float* C, std::int64_t op, std::int64_t m,
                 std::int64_t n, std::int64_t k, std::int64_t c0, std::int64_t c1,
                 std::int64_t real_k) {
  if (m <= 0) return;
  const i64 kr = real_k < 0 ? k : std::min(real_k, k);
  Scratch Af(ScratchKind::Operands, m * k);
  ghr_pack_a(A, Af.get(), op, m, k, kr, 0, m);
  small_m_cols(Af.get(), k, B, C, op, m, n, k, kr, c0, c1);
}

void gemm_host_rows_into(const float* A, const float* B, float* C, std::int64_t op, std::int64_t m,
                         std::int64_t n, std::int64_t k, bool strict, std::int64_t real_k) {
  if (op < 0 || op > 2) throw Refusal("gemm_host_rows: unknown op " + std::to_string(op));
  if (m < 0 || n < 0 || k < 0) throw Refusal("gemm_host_rows: negative extent");
  if (m == 0 || n == 0) return;
  const i64 kr = real_k < 0 ? k : std::min(real_k, k);
  // Status flags raised on the calling thread are dropped, as the parallel-for drops those
  // of its tasks, so the caller's MXCSR never depends on the worker count.
  struct RestoreCsr {
    unsigned saved = read_csr();
    ~RestoreCsr() { write_csr(saved); }
  } restore;
  if (m <= 4) {
    small_m_path(A, B, C, op, m, n, k, kr);
  } else {
    packed_path(A, B, C, op, m, n, k, kr, strict);
  }
}

std::vector<float> gemm_host_rows(std::span<const float> A, std::span<const float> B,
                                  std::int64_t op, std::int64_t m, std::int64_t n, std::int64_t k,
                                  bool strict) {
  if (!lists_fit(A, B, op, m, n, k)) {
    return gemm_oracle_at_leaf(A, B, op, m, n, k, standard_leaf_length(k));
  }
  std::vector<float> C(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
  gemm_host_rows_into(A.data(), B.data(), C.data(), op, m, n, k, strict, -1);
  return C;
}

std::vector<float> gemm_host_rows_right_zero_padded(std::span<const float> A,
                                                    std::span<const float> B, std::int64_t op,
                                                    std::int64_t m, std::int64_t n, std::int64_t k,
                                                    std::int64_t real_k, bool strict) {
  if (real_k < 0 || real_k > k)
    throw Refusal("gemm_oracle_right_zero_padded: real_k must be in [0, k]");
  if (!lists_fit(A, B, op, m, n, k)) {
    return gemm_oracle_right_zero_padded(A, B, op, m, n, k, real_k);
  }
  std::vector<float> C(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
  gemm_host_rows_into(A.data(), B.data(), C.data(), op, m, n, k, strict, real_k);
  return C;
}

}  // namespace deruzo::gemm::host
