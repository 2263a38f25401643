#include "gemm/host/gemm_scanned_weights.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <vector>

#include "common/flush.hpp"
#include "core/kept_floats.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "core/short_list.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::gemm::host {

namespace {

using i64 = std::int64_t;

// W rows per piece: a copy of 128 KiB or more (whole panels of 32 columns of Wᵀ), which
// stays in the core's own cache until the product reads it and leaves room there for the
// weight rows the worker reads step after step.
i64 rows_per_piece(i64 k) { return std::max<i64>(32, (i64{32768} / k) / 32 * 32); }

constexpr i64 kPanel = 32;

// The flat W index (row·k + position) of the first value in rows [0, rows) of the panels
// (rows of W as their columns, 32 to a panel, k positions each) whose exponent bits are all
// ones, or -1. The panels hold flushed values, which keep every NaN and infinity.
i64 first_nonfinite_in_panels(const float* panels, i64 rows, i64 k) {
  const i64 np = (rows + kPanel - 1) / kPanel;
  // One pass with the lanes' hits gathered; the values are looked at one by one only in a
  // panel that holds one.
  i64 best = -1;
  for (i64 q = 0; q < np; ++q) {
    const float* pq = panels + q * k * kPanel;
    __m256i any = _mm256_setzero_si256();
    for (i64 i = 0; i < k * kPanel; i += 8) any = _mm256_or_si256(any, nonfinite8(_mm256_loadu_ps(pq + i)));
    if (_mm256_testz_si256(any, any)) continue;
    for (i64 p = 0; p < k; ++p)
      for (i64 c = 0; c < kPanel && q * kPanel + c < rows; ++c) {
        if (!nonfinite(pq[p * kPanel + c])) continue;
        const i64 at = (q * kPanel + c) * k + p;
        if (best < 0 || at < best) best = at;
      }
  }
  return best;
}

// dst row i (i < 8, rows ld_dst apart) = flush of column i of the 8 × 8 block at src (rows
// ld_src apart); lanes of `hits` are set where a value read has all exponent bits set.
void turn8_scanned(const float* src, i64 ld_src, float* dst, i64 ld_dst, __m256i& hits) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) {
    const __m256 v = _mm256_loadu_ps(src + i * ld_src);
    hits = _mm256_or_si256(hits, nonfinite8(v));
    r[i] = flush8(v);
  }
  ghr_detail::store_turned8(r, dst, ld_dst);
}

// The panels ghr_pack_b(W, Bp, 1, rows, k, k, 0, np) makes, with the values scanned as they
// pass through registers: true when one has all exponent bits set. One pass over W and one
// over the copy, where a separate scan would read the copy again.
bool pack_scanned(const float* W, float* Bp, i64 rows, i64 k) {
  __m256i hits = _mm256_setzero_si256();
  bool tail_hit = false;
  const i64 np = (rows + kPanel - 1) / kPanel, p8 = k / 8 * 8;
  for (i64 q = 0; q < np; ++q) {
    const i64 col0 = q * kPanel, w = std::min(kPanel, rows - col0), full = w / 8 * 8;
    float* panel = Bp + q * k * kPanel;
    for (i64 c0 = 0; c0 < full; c0 += 8) {
      const float* src = W + (col0 + c0) * k;
      for (i64 p0 = 0; p0 < p8; p0 += 8) turn8_scanned(src + p0, k, panel + p0 * kPanel + c0, kPanel, hits);
    }
    constexpr i64 kRun = 64;
    for (i64 p0 = 0; p0 < k; p0 += kRun) {
      const i64 p1 = std::min(p0 + kRun, k);
      for (i64 c = 0; c < kPanel; ++c) {
        if (c < w) {
          const float* src = W + (col0 + c) * k;
          for (i64 p = c < full ? std::max(p0, p8) : p0; p < p1; ++p) {
            const float v = src[p];
            tail_hit |= nonfinite(v);
            panel[p * kPanel + c] = flush(v);
          }
        } else {
          for (i64 p = p0; p < p1; ++p) panel[p * kPanel + c] = 0.0f;
        }
      }
    }
  }
  return tail_hit || !_mm256_testz_si256(hits, hits);
}

// One row of A times rows of W read straight from caller memory, for a single-row A: the
// values pass through registers (8 rows × 4 positions turned at a time) into the tile
// kernel's chains, and no copy is stored and read back. Each element takes ghr_tile's
// steps on the flushed panels: a chain from +0 over each leaf's positions in order, the
// leaf results flushed and folded by the pairwise tree.
//
// The chains run with denormals-are-zero set, which reads every subnormal operand as the
// zero of its sign, as the flush on the bits does: a subnormal weight enters as its flushed
// value and a subnormal running value as the flushed one, so each step equals the flushed
// step and the flushed leaf result is the tile kernel's. A NaN or an infinity in a row of
// W makes that row's result one too (its product is one, and no later step takes it back),
// so the results alone show whether the rows held one; the caller then takes the copy,
// which scans. A result that overflows to an infinity costs only that second pass.
//
// Each row's 16 positions are read in one go, a whole cache line when the rows are aligned,
// in four steps that follow each other: rows k apart share a cache set when k·4 bytes is a
// multiple of 4 KiB, and a line left part-read would be gone before the rest was used.

// Leaves [l0, l0 + NL) of rows [0, 8) of W side by side (NL chains in flight), each `len`
// positions from its start; their flushed results to parts[l·8 ..]. A call, so that its
// arithmetic stays between the control-word writes around it. With `ahead` non-zero, the
// lines `ahead` values past each line read are fetched alongside: the next call's (a call
// reads 8 · NL runs of a few lines each, too short for the hardware to follow on its own).
template <int NL>
[[gnu::noinline]] void fused_leaves(const float* a, const float* W, i64 k, i64 leaf, i64 l0, i64 len, float* parts,
                                    i64 ahead) {
  __m256 z[NL];
#pragma GCC unroll 4
  for (int l = 0; l < NL; ++l) z[l] = _mm256_setzero_ps();
  for (i64 i = 0; i < len; i += 16) {
#pragma GCC unroll 4
    for (int l = 0; l < NL; ++l) {
      if (ahead != 0) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
          _mm_prefetch(reinterpret_cast<const char*>(W + j * k + (l0 + l) * leaf + i + ahead), _MM_HINT_T0);
      }
      // Four positions a step, rows j and j + 4 in the two halves of a vector: two in-lane
      // passes turn the block, where a whole 8 × 8 turn takes three, the last across
      // halves. The four steps read the rows' lines one after another.
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) {
        const i64 p0 = (l0 + l) * leaf + i + 4 * q;
        __m256 r[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j)
          r[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(W + j * k + p0)),
                                      _mm_loadu_ps(W + (j + 4) * k + p0), 1);
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        // Lane j of each turned vector holds row j.
        const __m256 col[4] = {_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),
                               _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
                               _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),
                               _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2))};
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) z[l] = _mm256_fmadd_ps(_mm256_set1_ps(a[p0 + j]), col[j], z[l]);
      }
    }
  }
#pragma GCC unroll 4
  for (int l = 0; l < NL; ++l) _mm256_storeu_ps(parts + (l0 + l) * 8, flush8(z[l]));
}

// The shapes the pass takes: rows in groups of 8, leaves in runs of 16 positions.
bool fused_row_takes(i64 rows, i64 k) { return rows % 8 == 0 && k % 16 == 0 && standard_leaf_length(k) % 16 == 0; }

// C[0, rows) = row a (k flushed values) times W rows [0, rows) as above, for a shape
// fused_row_takes; false, with C unspecified, when a result is a NaN or an infinity.
// `parts` holds leaf_count · 8 floats.
bool fused_row_product(const float* a, const float* W, i64 rows, i64 k, float* C, float* parts) {
  const i64 leaf = standard_leaf_length(k), nl = leaf_count(k, leaf);
  // The leaves of full length two at a time, then the rest (a short last leaf alone).
  const i64 full = k / leaf;
  bool finite = true;
  // The status flags the pass raises are dropped with the scope, as the tile kernel drops them.
  const core::FloatModeScope daz(core::read_csr() | core::kDenormalsAreZero);
  for (i64 r0 = 0; r0 < rows && finite; r0 += 8) {
    const float* w = W + r0 * k;
    // What a call fetches ahead: the next two leaves of the same rows, or, from the group's
    // last call, the first leaves of the next group (none past the last).
    const bool more = r0 + 8 < rows;
    auto ahead = [&](i64 l) { return l + 4 <= full ? 2 * leaf : more ? 8 * k - l * leaf : 0; };
    // Two leaves side by side: four ran a third slower on a single core, from cache and from
    // memory alike.
    i64 l = 0;
    for (; l + 2 <= full; l += 2) fused_leaves<2>(a, w, k, leaf, l, leaf, parts, ahead(l));
    if (l < full) fused_leaves<1>(a, w, k, leaf, l, leaf, parts, ahead(l));
    if (full < nl) fused_leaves<1>(a, w, k, leaf, full, k - full * leaf, parts, 0);
    // The leaf results are flushed, so the fold has no subnormal to read either.
    ghr_fold_in_place(parts, nl, 8);
    const __m256 v = _mm256_loadu_ps(parts);
    const __m256i bad = nonfinite8(v);
    finite = _mm256_testz_si256(bad, bad);
    _mm256_storeu_ps(C + r0, v);
  }
  return finite;
}

// Values of a block per piece: few enough that one piece's scan stays on its task.
constexpr i64 kBlockPiece = i64{1} << 15;
// The least values a task of a run reads (see scanned_weights_run).
constexpr i64 kTaskValues = i64{1} << 14;

// Piece `piece` of a job of `total` rows (or values) cut `per` to a piece: its first and
// its count.
struct Extent {
  i64 begin, count;
};
Extent piece_extent(i64 piece, i64 total, i64 per) { return {piece * per, std::min(per, total - piece * per)}; }
i64 piece_count(i64 total, i64 per) { return (total + per - 1) / per; }

// A block's pieces: ranges of kBlockPiece values of a single run, or whole runs, as many as
// make up at most kBlockPiece values (at least one).
i64 block_rows_per_piece(const ScannedBlock& b) { return std::max<i64>(1, kBlockPiece / std::max<i64>(b.n, 1)); }
i64 block_pieces(const ScannedBlock& b) {
  return b.rows == 1 ? piece_count(b.n, kBlockPiece) : b.n < 1 ? 0 : piece_count(b.rows, block_rows_per_piece(b));
}
i64 block_values(const ScannedBlock& b) { return core::host_sat_mul(b.n, std::max<i64>(b.rows, 0)); }
// The values a block's piece reads, but for its last.
i64 block_piece_values(const ScannedBlock& b) { return b.rows == 1 ? kBlockPiece : block_rows_per_piece(b) * b.n; }
// Scans (and copies, with dst set) a block's piece; the first index its values hold, or -1.
i64 scan_block_piece(const ScannedBlock& b, i64 piece) {
  auto run = [&](const float* src, float* dst, i64 n) {
    return dst != nullptr ? core::copy_first_nonfinite(dst, src, n)
                          : core::first_nonfinite(std::span<const float>(src, n));
  };
  if (b.rows == 1) {
    const auto [v0, n] = piece_extent(piece, b.n, kBlockPiece);
    const i64 hit = run(b.src + v0, b.dst != nullptr ? b.dst + v0 : nullptr, n);
    return hit >= 0 ? v0 + hit : -1;
  }
  // Rows in order: the first row with a hit holds the least index, the runs not meeting.
  const auto [r0, rows] = piece_extent(piece, b.rows, block_rows_per_piece(b));
  i64 found = -1;
  for (i64 r = r0; r < r0 + rows; ++r) {
    const i64 hit = run(b.src + r * b.stride, b.dst != nullptr ? b.dst + r * b.n : nullptr, b.n);
    if (hit >= 0 && found < 0) found = r * b.stride + hit;
  }
  return found;
}

// Lowers `slot` to `index` unless it already holds a lower one (-1: none yet).
void lower_first(i64& slot, i64 index) {
  std::atomic_ref<i64> s(slot);
  i64 now = s.load(std::memory_order_relaxed);
  while ((now < 0 || index < now) && !s.compare_exchange_weak(now, index, std::memory_order_relaxed)) {
  }
}

// The products' part of a run's deal (see scanned_weights_run): task t's first product
// piece and the values the pieces before it read. It depends only on the products' sizes
// and the task count, and a decode step runs the same products step after step while its
// blocks change with the open chunk's length, so it is kept for the last few.
struct ProductCuts {
  std::vector<i64> key;     // tasks, then n and k of each product
  std::vector<i64> cut;     // tasks + 1 entries, the last the product piece count
  std::vector<i64> before;  // values pieces [0, cut[t]) read
};

const ProductCuts& product_cuts(std::span<const ScannedProduct> products, i64 tasks) {
  constexpr std::size_t kKept = 4;
  thread_local std::array<ProductCuts, kKept> kept;
  thread_local std::size_t next = 0;
  thread_local std::vector<i64> key;
  key.assign({tasks});
  for (const ScannedProduct& p : products) key.insert(key.end(), {p.n, p.k});
  for (const ProductCuts& c : kept)
    if (c.key == key) return c;
  ProductCuts& c = kept[next];
  next = (next + 1) % kKept;
  c.key = key;
  // read[i]: the values product pieces [0, i) read; every piece of a product reads its
  // rows_per_piece rows of k values but the last, which reads what is left.
  std::vector<i64> read(1, 0);
  for (const ScannedProduct& p : products) {
    const i64 full = rows_per_piece(p.k) * p.k;
    for (i64 left = p.n * p.k; left > 0; left -= full) read.push_back(read.back() + std::min(full, left));
  }
  const i64 pieces = static_cast<i64>(read.size()) - 1, values = read.back();
  c.cut.resize(static_cast<std::size_t>(tasks) + 1);
  c.before.resize(static_cast<std::size_t>(tasks) + 1);
  for (i64 t = 0; t <= tasks; ++t) {
    const i64 at = t < tasks ? static_cast<i64>(std::lower_bound(read.begin(), read.end() - 1,
                                                                 values / tasks * t + values % tasks * t / tasks) -
                                                read.begin())
                             : pieces;
    c.cut[static_cast<std::size_t>(t)] = at;
    c.before[static_cast<std::size_t>(t)] = read[static_cast<std::size_t>(at)];
  }
  return c;
}

// A of a product formed by its own former (see ScannedProduct::form_a) on this thread, once
// a call: `stamp` names the call.
const float* formed_a(const ScannedProduct& p, std::uint64_t stamp, std::size_t job) {
  struct Formed {
    std::uint64_t stamp = 0;
    std::size_t job = 0;
    std::vector<float> a;
  };
  thread_local Formed f;
  if (f.stamp != stamp || f.job != job) {
    f.a.resize(static_cast<std::size_t>(p.m * p.k));
    p.form_a(p.form_arg, f.a.data());
    f.stamp = stamp;
    f.job = job;
  }
  return f.a.data();
}

// Calls with formed operands, counted: each takes its own stamp (0 names none).
std::atomic<std::uint64_t> formed_calls{0};

// The pieces and values of a run's jobs, and its task count: host_task_count of the pieces,
// and at most one per kTaskValues values read (a step of small weights and a short state
// lists many short blocks, and a task per piece would cost more to start than it reads).
struct RunSize {
  i64 pieces = 0, values = 0;
  i64 tasks() const { return std::min(core::host_task_count(pieces), std::max<i64>(1, values / kTaskValues)); }
};
RunSize run_size(std::span<const ScannedProduct> products, std::span<const ScannedBlock> blocks) {
  RunSize r;
  for (const ScannedProduct& p : products) {
    r.pieces += piece_count(p.n, rows_per_piece(p.k));
    r.values = core::host_sat_add(r.values, core::host_sat_mul(p.n, p.k));
  }
  for (const ScannedBlock& b : blocks) {
    r.pieces += block_pieces(b);
    r.values = core::host_sat_add(r.values, block_values(b));
  }
  return r;
}

}  // namespace

std::int64_t scanned_weights_tasks(std::span<const ScannedProduct> products, std::span<const ScannedBlock> blocks) {
  return run_size(products, blocks).tasks();
}

void scanned_weights_run(std::span<const ScannedProduct> products, std::span<const ScannedBlock> blocks,
                     std::span<std::int64_t> first, ScannedHooks hooks) {
  if (first.size() != products.size() + blocks.size()) DERUZO_ABORT("scanned_weights_run: one first index per job");
  // Pieces in job order: products by ranges of W rows, then blocks by ranges of values.
  // starts[j] is job j's first piece (a step may list hundreds of short blocks, so a piece
  // finds its job by search, not by walking the list).
  const i64 jobs = static_cast<i64>(products.size() + blocks.size());
  core::ShortList<64> start_list(jobs + 1);
  const std::span<i64> starts = start_list.v;
  i64 pieces = 0, values = 0;
  for (std::size_t j = 0; j < products.size(); ++j) {
    const ScannedProduct& p = products[j];
    if (p.m < 1 || p.n < 1 || p.k < 1) DERUZO_ABORT("scanned_weights_run: empty product");
    starts[j] = pieces;
    pieces += piece_count(p.n, rows_per_piece(p.k));
    values = core::host_sat_add(values, core::host_sat_mul(p.n, p.k));
  }
  const i64 product_pieces = pieces;
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    starts[products.size() + j] = pieces;
    pieces += block_pieces(blocks[j]);
    values = core::host_sat_add(values, block_values(blocks[j]));
  }
  starts[static_cast<std::size_t>(jobs)] = pieces;
  std::fill(first.begin(), first.end(), -1);
  if (pieces == 0) {
    if (hooks.head != nullptr) (*hooks.head)(0, 1);
    if (hooks.tail != nullptr) (*hooks.tail)(0, 1);
    return;
  }

  // A of every product, flushed once for all its pieces (unless it holds flushed values).
  i64 a_room = 0;
  bool any_formed = false;
  for (const ScannedProduct& p : products) {
    if (p.form_a != nullptr) {
      any_formed = true;
    } else if (!p.a_flushed) {
      a_room += p.m * p.k;
    }
  }
  const std::uint64_t stamp = any_formed ? formed_calls.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
  core::KeptFloats packed_a(core::KeptSlot::Operands, a_room);
  // Where each product's flushed A starts in packed_a.
  core::ShortList<8> a_at(static_cast<i64>(products.size()));
  for (std::size_t j = 0, at = 0; j < products.size(); ++j) {
    const ScannedProduct& p = products[j];
    if (p.a_flushed || p.form_a != nullptr) continue;
    ghr_pack_a(p.A, packed_a.data() + at, 0, p.m, p.k, p.k, 0, p.m);
    a_at.v[j] = static_cast<i64>(at);
    at += static_cast<std::size_t>(p.m * p.k);
  }
  auto ap = [&](std::size_t job) -> const float* {
    const ScannedProduct& p = products[job];
    if (p.form_a != nullptr) return formed_a(p, stamp, job);
    return p.a_flushed ? p.A : packed_a.data() + a_at.v[job];
  };

  auto run_piece = [&](i64 piece) {
    // The last job starting at or before the piece (jobs without pieces start where the
    // next one does, so the search passes over them).
    const auto job = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end() - 1, piece) -
                                              starts.begin() - 1);
    piece -= starts[job];
    if (job < products.size()) {
      const ScannedProduct& p = products[job];
      const auto [r0, rows] = piece_extent(piece, p.n, rows_per_piece(p.k));
      // The residual of the piece's columns, once they hold their products.
      auto add_plus = [&] {
        if (p.plus == nullptr) return;
        for (i64 i = 0; i < p.m; ++i)
          for (i64 c = i * p.n + r0; c < i * p.n + r0 + rows; ++c) p.sum[c] = flush(flush(p.plus[c]) + p.C[c]);
      };
      if (p.m == 1 && fused_row_takes(rows, p.k)) {
        core::KeptFloats parts(core::KeptSlot::Task, leaf_count(p.k, standard_leaf_length(p.k)) * 8);
        if (fused_row_product(ap(job), p.W + r0 * p.k, rows, p.k, p.C + r0, parts.data())) {
          add_plus();
          return;
        }
      }
      const i64 np = (rows + kPanel - 1) / kPanel;
      core::KeptFloats copy(core::KeptSlot::Range, np * kPanel * p.k);
      // The copy is looked at closer only when its pass met a NaN or an infinity.
      if (pack_scanned(p.W + r0 * p.k, copy.data(), rows, p.k)) {
        const i64 hit = first_nonfinite_in_panels(copy.data(), rows, p.k);
        if (hit >= 0) lower_first(first[job], r0 * p.k + hit);
      }
      // The tile kernel keeps the caller's MXCSR and gives the oracle's bits.
      if (p.m == 1) {
        ghr_tile(ap(job), copy.data(), p.C + r0, rows, p.k, 0, 1, 0, np, false, -1);
      } else {
        core::KeptFloats out(core::KeptSlot::Task, p.m * rows);
        ghr_tile(ap(job), copy.data(), out.data(), rows, p.k, 0, p.m, 0, np, false, -1);
        for (i64 i = 0; i < p.m; ++i)
          std::memcpy(p.C + i * p.n + r0, out.data() + i * rows, static_cast<std::size_t>(rows) * sizeof(float));
      }
      add_plus();
      return;
    }
    const i64 hit = scan_block_piece(blocks[job - products.size()], piece);
    if (hit >= 0) lower_first(first[job], hit);
  };

  const i64 tasks = std::max(RunSize{pieces, values}.tasks(), hooks.min_tasks);
  if (tasks <= 1) {
    if (hooks.head != nullptr) (*hooks.head)(0, 1);
    for (i64 i = 0; i < pieces; ++i) run_piece(i);
    if (hooks.tail != nullptr) (*hooks.tail)(0, 1);
    return;
  }
  // Each task starts on its own run of pieces, the same run call after call, so a worker
  // finds the weight rows it read in the last step still in its own cache; a task done with
  // its run takes pieces left in the others' (host_phases), so a task slowed by a busy core
  // holds up little. The products' pieces are cut into equal shares of their values alone,
  // so those cuts stay where they are while the blocks a step lists grow or shrink from step
  // to step; the blocks' pieces are then cut so that each run's values, products and blocks
  // together, come as near an equal share of all as the products' cuts allow. A run holds its
  // product pieces, then its block pieces, in job order.
  const ProductCuts& pc = product_cuts(products, tasks);
  const i64 product_values = pc.before.back();
  // read[i]: the values every piece before block piece i reads (read[0]: the products').
  core::ShortList<256> block_read(pieces - product_pieces + 1);
  const std::span<i64> read = block_read.v;
  read[0] = product_values;
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    const ScannedBlock& b = blocks[j];
    const i64 full = block_piece_values(b);
    for (i64 i = starts[products.size() + j] - product_pieces, left = block_values(b);
         i < starts[products.size() + j + 1] - product_pieces; ++i, left -= full)
      read[static_cast<std::size_t>(i) + 1] = read[static_cast<std::size_t>(i)] + std::min(full, left);
  }
  // Task t's first block piece: the first whose values before it reach its share of all
  // less what its product pieces read, and none before the last task's.
  core::ShortList<65> owner_list(tasks + 1), product_list(tasks + 1), block_list(tasks + 1);
  const std::span<i64> owners = owner_list.v, product_cut = product_list.v, block_cut = block_list.v;
  // The tasks read the products' cuts from the call's own copy, which no later run on this
  // thread can replace while they do.
  std::copy(pc.cut.begin(), pc.cut.end(), product_cut.begin());
  // The cuts never go back, so one walk over the block pieces finds them all: from the last
  // cut, the first piece whose values before it reach the share (read never decreases).
  const i64 all = read.back(), last = pieces - product_pieces;
  i64 at = 0;
  for (i64 t = 1; t < tasks; ++t) {
    const i64 rest = all / tasks * t + all % tasks * t / tasks - pc.before[static_cast<std::size_t>(t)];
    const i64 share = product_values + std::max<i64>(rest, 0);
    while (at < last && read[static_cast<std::size_t>(at)] < share) ++at;
    block_cut[static_cast<std::size_t>(t)] = product_pieces + at;
  }
  block_cut[0] = product_pieces;
  block_cut[static_cast<std::size_t>(tasks)] = pieces;
  // Task t's run starts after the runs before it: their product pieces and block pieces.
  for (i64 t = 0; t <= tasks; ++t)
    owners[static_cast<std::size_t>(t)] =
        product_cut[static_cast<std::size_t>(t)] + block_cut[static_cast<std::size_t>(t)] - product_pieces;
  // Position v of the runs, in run order: the run holding it, then its product pieces or
  // its block pieces.
  auto piece_at = [&](i64 v) {
    const auto t = static_cast<std::size_t>(std::upper_bound(owners.begin(), owners.end() - 1, v) - owners.begin() - 1);
    const i64 off = v - owners[t], own = product_cut[t + 1] - product_cut[t];
    return off < own ? product_cut[t] + off : block_cut[t] + off - own;
  };
  const core::PhaseFn body = [&](i64, i64 v) { run_piece(piece_at(v)); };
  if (hooks.head != nullptr || hooks.tail != nullptr) {
    core::host_parts_around(owners, body, hooks.head, hooks.tail);
  } else {
    core::host_phases(owners, 1, body);
  }
}

}  // namespace deruzo::gemm::host
