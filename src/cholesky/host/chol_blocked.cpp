#include "cholesky/host/chol_blocked.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/isa.hpp"
#include "core/kept_floats.hpp"
#include "core/parallel.hpp"
#include "core/spin_wait.hpp"
#include "core/transpose8.hpp"
#include "core/vec_lanes.hpp"
#include "gemm/host/gemm_engine.hpp"
// Last: the panel kernels over a lane type.
#include "cholesky/host/chol_rows_tile.hpp"

namespace deruzo::cholesky::host::blocked {
namespace {

namespace gh = gemm::host;

constexpr i64 kRowsStrip = 64;  // rows of one unit of the panel steps below a block
// One unit of a trailing update: rows × columns. Every unit packs its own operands, so
// tall units pack the block's columns seldom, while enough units keep every task busy:
// about one strip per task, between kStripMin and kStripMax rows. The column cut bounds
// the packed copy.
constexpr i64 kStripMin = 96, kStripMax = 768;
constexpr i64 kChunk = 2048;
std::atomic<i64> g_strip{0}, g_chunk{kChunk};  // strip 0: chosen from the rows

// Each trailing update is one chain of 32 per panel, taken from the entry in panel order.
constexpr gh::ChainPolicy kUpdate{kPanel, gh::ChainFold::Subtract, false};

// The columns of one update: B(p, c) = W[c, k0 + p] for the absolute column c, read from
// a copy laid out p-major (`ld` floats per position, column c at c − c_base). The same copy
// serves as the rows A(r, p) = W[r, k0 + p] of the rows it holds, [c_base, c_base + ld).
struct Cols {
  const float* p;
  i64 ld, c_base;
  gh::Operand at(i64 c) const { return {p + (c - c_base), ld, 1}; }
  bool holds(i64 r0, i64 r1) const { return r0 >= c_base && r1 <= c_base + ld; }
  gh::Operand rows(i64 r) const { return {p + (r - c_base), 1, ld}; }
};

// Rows of one piece of an update that crosses the diagonal: its square costs twice its
// lower half, more pieces cost more packing. Trailing strips take tall pieces; the updates
// inside a block, on the path that the other tasks wait for, short ones.
constexpr i64 kCrossRows = 192, kCrossRowsInBlock = 48;
// Rows of the next block's diagonal block per unit of its update.
constexpr i64 kDiagPiece = 64;

// Entries (r, c) of the lower triangle with r in [r0, r1) and c in [c0, c1), c <= r, less
// the chains over positions [k0, k0 + kk) of W[r, k]·B(k, c), as the rule's trailing
// updates of those panels. On the calling thread. Columns left of every row's diagonal are
// one product in place; where the columns cross the diagonal, pieces of kCrossRows rows
// take their columns left of the piece in place and their square through a buffer, of
// which only the lower entries go back.
void subtract_lower(float* w, i64 n, i64 k0, i64 kk, i64 r0, i64 r1, i64 c0, i64 c1, const Cols& cols,
                    i64 piece = kCrossRows) {
  if (kk <= 0 || r1 <= r0) return;
  // The rows from the copy where it holds them (read along memory), else from W.
  auto rows = [&](i64 r) { return cols.holds(r0, r1) ? cols.rows(r) : gh::Operand{w + r * n + k0, n, 1}; };
  const i64 rect_end = std::min(c1, r0);
  if (rect_end > c0) {
    gh::engine_gemm(kUpdate, r1 - r0, rect_end - c0, kk, rows(r0), cols.at(c0), {w + r0 * n + c0, n, 1}, {});
  }
  const i64 d0 = std::max(c0, r0), d1 = std::min(c1, r1);
  for (i64 t0 = d0; t0 < r1; t0 += piece) {
    const i64 t1 = std::min(t0 + piece, r1);
    const i64 left = std::min(t0, d1);
    if (left > d0) {
      gh::engine_gemm(kUpdate, t1 - t0, left - d0, kk, rows(t0), cols.at(d0), {w + t0 * n + d0, n, 1}, {});
    }
    const i64 e1 = std::min(t1, d1);
    if (e1 <= t0) continue;
    const i64 count = t1 - t0, width = e1 - t0;
    // Kept by the thread between calls (every unit runs on some pool thread, which reuses
    // it instead of faulting in fresh pages).
    const core::KeptFloats kept(core::KeptSlot::Task, count * width);
    float* sq = kept.data();
    for (i64 r = 0; r < count; ++r) std::copy_n(w + (t0 + r) * n + t0, width, sq + r * width);
    gh::engine_gemm(kUpdate, count, width, kk, rows(t0), cols.at(t0), {sq, width, 1}, {});
    for (i64 r = 0; r < count; ++r) std::copy_n(sq + r * width, std::min(width, r + 1), w + (t0 + r) * n + t0);
  }
}

i64 diag_panel(float* w, i64 n, i64 p, i64 m) {
  return core::wide_kernels() ? diag_panel_wide(w, n, p, m) : diag_panel_narrow(w, n, p, m);
}

void rows_step(float* w, i64 n, i64 p0, i64 m, i64 r0, i64 r1) {
  if (core::wide_kernels()) {
    trsm_rows_wide(w, n, p0, m, r0, r1);
  } else {
    trsm_rows(w, n, p0, m, r0, r1);
  }
}

// The block [j0, je) on its own rows: every panel's diagonal step, its step on the block's
// rows below it and its trailing update inside the block. Returns 0, or the failed info;
// *failed_panel is then the start of the panel that failed.
i64 factor_block(float* w, i64 n, i64 j0, i64 je, i64* failed_panel) {
  for (i64 p0 = j0; p0 < je; p0 += kPanel) {
    const i64 pe = std::min(p0 + kPanel, n);
    const i64 info = diag_panel(w, n, p0, pe - p0);
    if (info != 0) {
      *failed_panel = p0;
      return info;
    }
    if (pe >= je) continue;
    rows_step(w, n, p0, pe - p0, pe, je);
    // The block's rows as the update's columns: B(p, c) = W[c, p0 + p].
    std::vector<float> cols(static_cast<std::size_t>(kPanel * (je - pe)));
    for (i64 c = pe; c < je; ++c)
      for (i64 p = 0; p < kPanel; ++p) cols[p * (je - pe) + (c - pe)] = w[c * n + p0 + p];
    subtract_lower(w, n, p0, kPanel, pe, je, pe, je, {cols.data(), je - pe, pe}, kCrossRowsInBlock);
  }
  return 0;
}

// Runs unit(u) for u = 0 … count − 1 over parallel tasks that take the units in order as
// they come free, so a long first unit runs beside the rest. Each unit writes its own
// entries only; which task runs it changes no bit.
template <class Unit>
void run_units(i64 count, Unit&& unit) {
  if (count <= 0) return;
  core::parallel_claimed(count, core::host_task_count(count, 1024), [&](i64, i64 u) { unit(u); });
}

// State of the factorisation of one block [j0, je): its diagonal block as the columns of
// the in-block updates (dt: position-major, kBlock × kBlock) and its rows below as the
// columns of the trailing update (pt: kBlock positions × (n − je) columns).
struct Block {
  i64 j0 = 0, je = 0;
  std::vector<float> dt, pt;
};

// The factored diagonal block of b as the columns of its in-block updates (dt), turned
// 8 × 8 at a time in registers.
void take_diagonal(const float* w, i64 n, Block& b) {
  const i64 width = b.je - b.j0, w8 = width / 8 * 8;
  b.dt.resize(static_cast<std::size_t>(width * width));
  const float* src = w + b.j0 * n + b.j0;
  float* dst = b.dt.data();
  for (i64 c0 = 0; c0 < w8; c0 += 8)
    for (i64 p0 = 0; p0 < w8; p0 += 8) {
      __m256 r[8];
      for (int q = 0; q < 8; ++q) r[q] = _mm256_loadu_ps(src + (c0 + q) * n + p0);
      core::transpose8x8(r);
      for (int q = 0; q < 8; ++q) _mm256_storeu_ps(dst + (p0 + q) * width + c0, r[q]);
    }
  for (i64 c = 0; c < width; ++c)
    for (i64 p = c < w8 ? w8 : 0; p < width; ++p) dst[p * width + c] = src[c * n + p];
}

// The panels [j0, p_end) of block b on the rows [r0, r1) below it: each panel's step and
// its update of the block's later columns (left of every such row, so one product), then
// the rows' entries of those panels into pt (sized for the rows [je, n)).
void rows_below(float* w, i64 n, Block& b, i64 p_end, i64 r0, i64 r1) {
  const i64 width = b.je - b.j0, rows = n - b.je;
  for (i64 p0 = b.j0; p0 < p_end; p0 += kPanel) {
    const i64 pe = p0 + kPanel;
    rows_step(w, n, p0, kPanel, r0, r1);
    if (pe < b.je) subtract_lower(w, n, p0, kPanel, r0, r1, pe, b.je, {b.dt.data() + (p0 - b.j0) * width, width, b.j0});
  }
  for (i64 p = 0; p < p_end - b.j0; ++p)
    for (i64 r = r0; r < r1; ++r) b.pt[p * rows + (r - b.je)] = w[r * n + b.j0 + p];
}

// rows_below on every row below the block, strips of rows as parallel tasks.
void factor_rows_below(float* w, i64 n, Block& b, i64 p_end) {
  take_diagonal(w, n, b);
  const i64 rows = n - b.je;
  b.pt.resize(static_cast<std::size_t>((b.je - b.j0) * std::max<i64>(rows, 0)));
  const i64 strip = std::clamp(rows / core::host_task_count(std::max<i64>(rows, 1)) / 16 * 16, kRowsStrip, 8 * kRowsStrip);
  run_units((rows + strip - 1) / strip, [&](i64 u) {
    const i64 s0 = b.je + u * strip;
    rows_below(w, n, b, p_end, s0, std::min(s0 + strip, n));
  });
}

// Units of a trailing update on the rows [rows_from, n), columns from c_lo up to each
// row's diagonal: row strips from the bottom (the widest first), cut into column chunks,
// the first of at least a block's width.
struct Trailing {
  struct Unit {
    i64 r0, r1, c0, c1;
    bool first;  // the strip's first chunk
  };
  std::vector<Unit> units;
};

Trailing trailing_units(i64 n, i64 c_lo, i64 rows_from) {
  const i64 rows = n - rows_from;
  i64 strip = g_strip.load(std::memory_order_relaxed);
  if (strip == 0) strip = std::clamp(rows / core::host_task_count(rows) / kStripMin * kStripMin, kStripMin, kStripMax);
  const i64 chunk = g_chunk.load(std::memory_order_relaxed);
  Trailing t;
  for (i64 s1 = n; s1 > rows_from; s1 -= strip) {
    const i64 s0 = std::max(rows_from, s1 - strip);
    // The first chunk holds at least the next block's columns.
    for (i64 c0 = c_lo; c0 < s1;) {
      const i64 c1 = std::min(s1, c0 + (c0 == c_lo ? std::max(chunk, kBlock) : chunk));
      t.units.push_back({s0, s1, c0, c1, c0 == c_lo});
      c0 = c1;
    }
  }
  return t;
}

void trailing_catch_up(float* w, i64 n, const Block& b, i64 kk) {
  const Trailing t = trailing_units(n, b.je, b.je);
  const Cols cols{b.pt.data(), n - b.je, b.je};
  run_units(static_cast<i64>(t.units.size()), [&](i64 u) {
    const Trailing::Unit& x = t.units[static_cast<std::size_t>(u)];
    subtract_lower(w, n, b.j0, kk, x.r0, x.r1, x.c0, x.c1, cols);
  });
}

}  // namespace

i64 factor_in_place(float* w, i64 n) {
  Block b, next;
  b.j0 = 0;
  b.je = std::min(kBlock, n);
  i64 failed = 0;
  i64 info = factor_block(w, n, b.j0, b.je, &failed);
  // The rows below the first block; every later block's are done beside the trailing update.
  if (b.je < n) factor_rows_below(w, n, b, info != 0 ? failed : b.je);
  for (;;) {
    if (info != 0) {
      // Stopped inside block b at panel `failed`: the rule has by then run every earlier
      // panel of b on all rows and columns; their steps on the rows below are done, their
      // updates right of the block are still owed.
      if (failed > b.j0 && b.je < n) trailing_catch_up(w, n, b, failed - b.j0);
      return info;
    }
    if (b.je >= n) return 0;
    // The trailing update of b. Its first units update the rows of the next block's diagonal
    // block, the next one factors that block as soon as they are done, and the first unit
    // of every row strip then takes the strip on through the next block's panels (their
    // columns are the strip's first to be updated), so that the next block is ready when
    // the update is. Units are taken in order and wait only for units before them.
    next.j0 = b.je;
    next.je = std::min(b.je + kBlock, n);
    next.pt.resize(static_cast<std::size_t>((next.je - next.j0) * (n - next.je)));
    const Trailing t = trailing_units(n, b.je, next.je);
    const Cols cols{b.pt.data(), n - b.je, b.je};
    const i64 pieces = (next.je - next.j0 + kDiagPiece - 1) / kDiagPiece;
    i64 next_failed = 0, next_info = 0;
    std::atomic<i64> pieces_done{0};
    std::atomic<bool> next_ready{false};
    run_units(pieces + 1 + static_cast<i64>(t.units.size()), [&](i64 u) {
      if (u < pieces) {
        const i64 r0 = next.j0 + u * kDiagPiece, r1 = std::min(next.je, r0 + kDiagPiece);
        subtract_lower(w, n, b.j0, b.je - b.j0, r0, r1, next.j0, r1, cols, kCrossRowsInBlock);
        pieces_done.fetch_add(1, std::memory_order_release);
        return;
      }
      if (u == pieces) {
        core::spin_until([&] { return pieces_done.load(std::memory_order_acquire) == pieces; });
        next_info = factor_block(w, n, next.j0, next.je, &next_failed);
        take_diagonal(w, n, next);
        next_ready.store(true, std::memory_order_release);
        return;
      }
      const Trailing::Unit& x = t.units[static_cast<std::size_t>(u - pieces - 1)];
      subtract_lower(w, n, b.j0, b.je - b.j0, x.r0, x.r1, x.c0, x.c1, cols);
      if (!x.first) return;
      core::spin_until([&] { return next_ready.load(std::memory_order_acquire); });
      const i64 p_end = next_info != 0 ? next_failed : next.je;
      if (p_end > next.j0) rows_below(w, n, next, p_end, x.r0, x.r1);
    });
    // The buffers of b serve the block after next.
    std::swap(b, next);
    info = next_info;
    failed = next_failed;
  }
}

i64 diag_panel_narrow(float* w, i64 n, i64 p, i64 m) { return lanes::diag_panel<core::Lanes8>(w, n, p, m); }

void panel_in(const float* w, i64 n, i64 p, i64 m, float* x) {
  for (i64 i = 0; i < kPanel; ++i)
    for (i64 k = 0; k < kPanel; ++k) x[k * kPanel + i] = i < m && k < m ? w[(p + i) * n + p + k] : 0.0f;
}

void panel_out(const float* x, i64 m, float* w, i64 n, i64 p) {
  for (i64 i = 0; i < m; ++i)
    for (i64 k = 0; k <= i; ++k) w[(p + i) * n + p + k] = x[k * kPanel + i];
}

void _set_units_for_tests(i64 strip, i64 chunk) {
  g_strip.store(strip > 0 ? strip : 0, std::memory_order_relaxed);
  g_chunk.store(chunk > 0 ? chunk : kChunk, std::memory_order_relaxed);
}

void trsm_rows(float* w, i64 n, i64 p0, i64 m, i64 r0, i64 r1) {
  lanes::trsm_rows<core::Lanes8>(w, n, p0, m, r0, r1);
}

}  // namespace deruzo::cholesky::host::blocked
