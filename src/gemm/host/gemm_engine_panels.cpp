#include "gemm/host/gemm_engine_panels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "common/flush.hpp"
#include "core/kept_floats.hpp"
#include "core/lane_masks.hpp"
#include "core/parallel.hpp"
#include "core/transpose8.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::gemm::host {

namespace {

using namespace engine_detail;

constexpr i64 kMaxTasks = 1024;
// Floats of one packed window of A (its rows over all positions): the window and the slices
// of B it meets stay in the core's cache.
constexpr i64 kWindowFloats = i64{1} << 17;
constexpr i64 kMaxWindowBlocks = 16;
// Floats of one part's packed B in a split product.
constexpr i64 kPartFloats = i64{1} << 17;
constexpr i64 kMaxPartialFloats = i64{16} << 20;  // partials kept at once (64 MiB)
constexpr i64 kMaxSlices = 4;        // row slices of one part of a split product
constexpr double kRepackShare = 0.015;  // a slice's repacking of B, as a share of its part's time
// Rows of a slice, at least: below it B's repacking outweighs the shorter last round (a CNN
// epoch's 289-row weight gradient took 3% longer sliced; the 1153-row one gained).
constexpr i64 kMinSliceRows = 256;

i64 work_of(i64 m, i64 n, i64 k) { return core::host_sat_mul(core::host_sat_mul(m, n), std::max<i64>(k, 1)); }

// Fills the packed B of j (groups [g0, g1), every segment).
void pack_groups(const Job& j, const PanelSource& B, i64 g0, i64 g1) {
  for (i64 t = 0; t < j.nseg; ++t) {
    const Segment s = segment_of(j, t);
    if (s.empty || s.len == 0) continue;
    for (i64 g = g0; g < g1; ++g)
      B.pack(b_slice(j, t, g), static_cast<int>(kNr), g * kNr, static_cast<int>(std::min(kNr, j.n - g * kNr)), s.lo,
             s.len, j.raw);
  }
}

// Fills the packed A of j: lines line0 + 6b … for blocks [0, nblk).
void pack_blocks(const Job& j, const PanelSource& A, i64 line0) {
  for (i64 t = 0; t < j.nseg; ++t) {
    const Segment s = segment_of(j, t);
    if (s.empty || s.len == 0) continue;
    for (i64 b = 0; b < j.nblk; ++b)
      A.pack(a_slice(j, t, b), static_cast<int>(kMr), line0 + b * kMr, static_cast<int>(std::min(kMr, j.m - b * kMr)),
             s.lo, s.len, j.raw);
  }
}

}  // namespace

void StridedPanels::pack(float* dst, int width, i64 line0, int lines, i64 lo, i64 len, bool raw) const {
  if (ls_ == 1) {
    // The lines of one position lie side by side: one masked vector copy per 8 of them.
    for (i64 pp = 0; pp < len; ++pp) {
      const float* src = p_ + line0 + (lo + pp) * ps_;
      float* d = dst + pp * width;
      for (int r = 0; r < width; r += 8) {
        const int real = std::clamp(lines - r, 0, 8);
        const __m256i mask = core::first_lanes8(real);
        const __m256 v = raw ? _mm256_maskload_ps(src + r, mask) : flush8(_mm256_maskload_ps(src + r, mask));
        if (width - r >= 8 || pp + 1 < len) {
          _mm256_storeu_ps(d + r, v);  // lanes past the width are the next position's, written after
        } else {
          _mm256_maskstore_ps(d + r, core::first_lanes8(static_cast<int>(width - r)), v);
        }
      }
    }
    return;
  }
  if (ps_ == 1 && len >= 8) {
    // The positions of one line lie side by side: 8 positions of up to 8 lines at a time,
    // transposed in registers.
    for (int r0 = 0; r0 < lines; r0 += 8) {
      const int nl = std::min(8, lines - r0);
      const __m256i mask = core::first_lanes8(nl);
      const float* src = p_ + (line0 + r0) * ls_ + lo;
      i64 pp = 0;
      for (; pp + 8 <= len; pp += 8) {
        __m256 v[8];
        for (int u = 0; u < 8; ++u) {
          const __m256 x = u < nl ? _mm256_loadu_ps(src + u * ls_ + pp) : _mm256_setzero_ps();
          v[u] = raw ? x : flush8(x);
        }
        core::transpose8x8(v);
        for (int q = 0; q < 8; ++q) _mm256_maskstore_ps(dst + (pp + q) * width + r0, mask, v[q]);
      }
      for (; pp < len; ++pp)
        for (int u = 0; u < nl; ++u) dst[pp * width + r0 + u] = raw ? src[u * ls_ + pp] : flush(src[u * ls_ + pp]);
    }
    for (int r = lines; r < width; ++r)
      for (i64 pp = 0; pp < len; ++pp) dst[pp * width + r] = 0.0f;
    return;
  }
  for (int r = 0; r < lines; ++r) {
    const float* src = p_ + (line0 + r) * ls_ + lo * ps_;
    if (raw) {
      for (i64 pp = 0; pp < len; ++pp) dst[pp * width + r] = src[pp * ps_];
    } else {
      for (i64 pp = 0; pp < len; ++pp) dst[pp * width + r] = flush(src[pp * ps_]);
    }
  }
  for (int r = lines; r < width; ++r)
    for (i64 pp = 0; pp < len; ++pp) dst[pp * width + r] = 0.0f;
}

struct PackedRight::Local {
  explicit Local(i64 count) : scratch(core::KeptSlot::EnginePanels, count) {}
  core::KeptFloats scratch;
};

PackedRight::~PackedRight() = default;

PackedRight::PackedRight(const ChainPolicy& policy, i64 n, i64 k, const PanelSource& B,
                         const EngineOptions& options, bool local)
    : policy_(policy), options_(options), n_(n), k_(k) {
  if (n <= 0 || k <= 0) return;
  Job j{};
  shape_job(j, policy, 1, n, k, options);
  if (local) {
    local_ = std::make_unique<Local>(packed_b_floats(j));
    j.Bp = local_->scratch.data();
    pack_groups(j, B, 0, j.ng);
    packed_ = j.Bp;
    return;
  }
  own_ = core::alloc_floats(packed_b_floats(j));
  j.Bp = own_.get();
  packed_ = j.Bp;
  const i64 tasks = std::min({std::max<i64>(options.max_tasks, 1), kMaxTasks, j.ng,
                              std::max<i64>(work_of(n, k, 1) / std::max<i64>(options.min_task_work, 1), 1)});
  core::parallel_split(j.ng, tasks, [&](i64 g0, i64 g1) { pack_groups(j, B, g0, g1); });
}

PackedRight::PackedRight(const ChainPolicy& policy, i64 n, i64 k, const PanelSource& B,
                         const EngineOptions& options, float* room)
    : policy_(policy), options_(options), n_(n), k_(k) {
  if (n <= 0 || k <= 0) return;
  Job j{};
  shape_job(j, policy, 1, n, k, options);
  j.Bp = room;
  packed_ = room;
  pack_groups(j, B, 0, j.ng);
}

i64 PackedRight::room_floats(const ChainPolicy& policy, i64 n, i64 k, const EngineOptions& options) {
  if (n <= 0 || k <= 0) return 0;
  Job j{};
  shape_job(j, policy, 1, n, k, options);
  return packed_b_floats(j);
}

void PackedRight::repack(Operand B, i64 p0, i64 p1, i64 c0, i64 c1) { repack_from(B, p0, p1, c0, c1, 0, 0); }

void PackedRight::repack_block(Operand block, i64 p0, i64 p1, i64 c0, i64 c1) {
  repack_from(block, p0, p1, c0, c1, p0, c0);
}

void PackedRight::repack_from(Operand B, i64 p0, i64 p1, i64 c0, i64 c1, i64 pb, i64 cb) {
  if (n_ <= 0 || k_ <= 0) return;
  if (local_) DERUZO_ABORT("PackedRight::repack: a local packing");
  Job j{};
  shape_job(j, policy_, 1, n_, k_, options_);
  j.Bp = const_cast<float*>(packed_);
  c0 = std::max<i64>(c0, 0);
  c1 = std::min(c1, n_);
  const auto value = [&](float x) { return j.raw ? x : flush(x); };
  const auto value8 = [&](__m256 x) { return j.raw ? x : flush8(x); };
  for (i64 t = 0; t < j.nseg && c0 < c1; ++t) {
    const Segment s = segment_of(j, t);
    const i64 lo = std::max(p0, s.lo), hi = std::min(p1, s.lo + s.len);
    if (s.empty || lo >= hi) continue;
    // Runs of at most 8 columns that stay inside one group of 16.
    for (i64 c = c0; c < c1;) {
      const int n = static_cast<int>(std::min({i64{8}, c1 - c, kNr - c % kNr}));
      float* dst = b_slice(j, t, c / kNr) + c % kNr;
      i64 p = lo;
      if (B.cs == 1) {
        // Rows along memory: one (masked) vector a position.
        const __m256i mask = core::first_lanes8(n);
        for (; p < hi; ++p)
          _mm256_maskstore_ps(dst + (p - s.lo) * kNr, mask, value8(_mm256_maskload_ps(B.p + (p - pb) * B.rs + (c - cb), mask)));
      } else if (B.rs == 1) {
        // Columns along memory: 8 positions of the run's columns at a time, transposed in registers.
        const __m256i mask = core::first_lanes8(n);
        for (; p + 8 <= hi; p += 8) {
          __m256 v[8];
          for (int u = 0; u < 8; ++u) v[u] = u < n ? value8(_mm256_loadu_ps(B.p + (c + u - cb) * B.cs + (p - pb))) : _mm256_setzero_ps();
          core::transpose8x8(v);
          for (int q = 0; q < 8; ++q) _mm256_maskstore_ps(dst + (p + q - s.lo) * kNr, mask, v[q]);
        }
      }
      for (; p < hi; ++p)
        for (int u = 0; u < n; ++u) dst[(p - s.lo) * kNr + u] = value(B.p[(p - pb) * B.rs + (c + u - cb) * B.cs]);
      c += n;
    }
  }
}

void PackedRight::multiply(const PanelSource& A, i64 r0, i64 r1, Output C, i64 c0, i64 c1) const {
  multiply_windows(A, r0, r1, C, c0, c1, kWindowFloats);
}

void PackedRight::multiply_wide_window(const PanelSource& A, i64 r0, i64 r1, Output C, i64 c0, i64 c1) const {
  multiply_windows(A, r0, r1, C, c0, c1, std::numeric_limits<i64>::max());
}

void PackedRight::multiply_windows(const PanelSource& A, i64 r0, i64 r1, Output C, i64 c0, i64 c1,
                                   i64 window_floats) const {
  if (r1 <= r0 || c1 <= c0) return;
  if (c0 % (2 * kNr) != 0 || c0 < 0 || c1 > n_) DERUZO_ABORT("PackedRight::multiply: column range off the packing");
  if (k_ <= 0) {
    for (i64 i = 0; i < r1 - r0; ++i)
      for (i64 c = 0; c < c1 - c0; ++c) {
        float& x = C.p[i * C.rs + c * C.cs];
        x = policy_.accumulate ? flush(x) : 0.0f;
      }
    return;
  }
  Job j{};
  shape_job(j, policy_, 1, n_, k_, options_);
  const i64 g0 = c0 / kNr;
  j.Bp = const_cast<float*>(packed_) + g0 * j.seg * kNr;  // group g of the range is group g0 + g of the packing
  j.n = c1 - c0;
  j.crs = C.rs;
  j.ccs = C.cs;
  const i64 groups = ceil_div(j.n, kNr);
  // Windows of an even number of blocks, sized so one window's packed A stays in cache.
  const i64 per_block = kMr * j.nseg * j.seg;
  i64 wblk = std::clamp<i64>(window_floats / std::max<i64>(per_block, 1), 2, kMaxWindowBlocks) & ~i64{1};
  const i64 rows = r1 - r0;
  wblk = std::min(wblk, ceil_div(ceil_div(rows, kMr), 2) * 2);
  Job w = j;
  w.m = std::min(rows, wblk * kMr);
  w.nblk = ceil_div(w.m, kMr);
  const core::KeptFloats ap(core::KeptSlot::EngineA, packed_a_floats(w));
  for (i64 lo = 0; lo < rows; lo += wblk * kMr) {
    w.m = std::min(rows - lo, wblk * kMr);
    w.nblk = ceil_div(w.m, kMr);
    w.Ap = ap.data();
    w.C = C.p + lo * C.rs;
    pack_blocks(w, A, r0 + lo);
    run_tiles(w, 0, w.nblk, 0, groups, options_.strict);
  }
}

namespace {

// Rows of the product over tasks: each task a range of rows (an even number of blocks) and,
// when rows are too few for the tasks, a range of 32-column pairs of groups.
void multiply_split(const PackedRight& packed, const PanelSource& A, i64 m, Output C, i64 tasks) {
  const i64 units_r = ceil_div(ceil_div(m, kMr), 2), units_c = ceil_div(ceil_div(packed.n(), kNr), 2);
  const i64 tr = std::min(tasks, units_r);
  const i64 tc = std::min(std::max<i64>(tasks / tr, 1), units_c);
  const i64 per_r = ceil_div(units_r, tr) * 2 * kMr, per_c = ceil_div(units_c, tc) * 2 * kNr;
  core::host_parallelize(
      [&](i64 o) {
        const i64 r0 = std::min((o / tc) * per_r, m), r1 = std::min(r0 + per_r, m);
        const i64 c0 = std::min((o % tc) * per_c, packed.n()), c1 = std::min(c0 + per_c, packed.n());
        packed.multiply(A, r0, r1, {C.p + r0 * C.rs + c0 * C.cs, C.rs, C.cs}, c0, c1);
      },
      tr * tc);
}

// The items of `beside` on their own, after the product, on up to the product's task bound.
void run_beside(const Beside& beside, const EngineOptions& options) {
  if (beside.items > 0) core::parallel_claimed(beside.items, std::max<i64>(options.max_tasks, 1), *beside.item);
}

// Chains in parts of their own, folded afterwards (see the header): when the output has too
// few tiles for the tasks, or B over all positions would not stay in cache. False: not split.
bool split_parts(const ChainPolicy& policy, i64 m, i64 n, i64 k, const PanelSource& A, const PanelSource& B,
                 Output C, const EngineOptions& options, i64 tasks, const Beside& beside) {
  const i64 chain = policy.chain <= 0 || policy.chain > k ? k : policy.chain;
  const i64 nchains = ceil_div(k, chain);
  const i64 mn = core::host_sat_mul(m, n);
  const i64 units = ceil_div(ceil_div(m, kMr), 2) * ceil_div(ceil_div(n, kNr), 2);
  const bool long_b = core::host_sat_mul(n, k) > 4 * kPartFloats;
  // A subtracting fold stays in one pass: its chains leave C one at a time.
  if (nchains < 2 || policy.fold == ChainFold::Subtract || (units >= 2 * tasks && !long_b)) return false;
  const bool tree = policy.fold == ChainFold::Tree;
  // A part's packed B stays in cache; parts are as many as the tasks want, a few each.
  i64 run = std::max<i64>(1, kPartFloats / std::max<i64>(chain * n, 1));
  run = std::min(run, std::max<i64>(1, nchains / (3 * tasks)));
  if (tree) {
    run = static_cast<i64>(std::bit_floor(static_cast<std::uint64_t>(run)));
    while (ceil_div(nchains, run) > kMaxPartialFloats / std::max<i64>(mn, 1) && run < nchains) run *= 2;
  }
  const i64 parts = ceil_div(nchains, run);
  const i64 stored = tree ? parts : nchains;
  if (parts < 2 || stored > kMaxPartialFloats / std::max<i64>(mn, 1)) return false;
  const i64 kread = options.kread < 0 ? k : std::min(options.kread, k);
  core::FloatBuffer partials = core::alloc_floats(stored * mn);
  float* Z = partials.get();
  if (policy.accumulate) {
    for (i64 i = 0; i < m; ++i)
      for (i64 c = 0; c < n; ++c) Z[i * n + c] = C.p[i * C.rs + c * C.cs];
  }
  EngineOptions inner = options;
  inner.max_tasks = 1;
  // Where the parts alone leave the tasks' last round short, each part runs as a few slices
  // of A's rows, every slice packing the part's B again.
  i64 slices = 1;
  if (tasks >= 2) {
    const auto rounds = [&](i64 s) {
      return static_cast<double>(ceil_div(parts * s, tasks)) / static_cast<double>(s) *
             (1.0 + kRepackShare * static_cast<double>(s - 1));
    };
    double best = 0.97 * rounds(1);
    for (i64 s = 2; s <= kMaxSlices && s * 2 * kMr <= m && ceil_div(m, s) >= kMinSliceRows; ++s)
      if (rounds(s) < best) best = rounds(s), slices = s;
  }
  const i64 slice_rows = ceil_div(ceil_div(m, 2 * kMr), slices) * 2 * kMr;
  auto run_part = [&](i64 item) {
        const i64 part = item / slices, r0 = std::min(m, item % slices * slice_rows),
                  r1 = std::min(m, r0 + slice_rows);
        if (r0 >= r1) return;
        const i64 q0 = part * run, q1 = std::min(q0 + run, nchains);
        // Runs of chains: the whole part under the tree, else one chain at a time.
        const i64 step = tree ? q1 - q0 : 1;
        for (i64 q = q0; q < q1; q += step) {
          const i64 lo = q * chain, len = std::min((q + step) * chain, k) - lo;
          EngineOptions o = inner;
          o.kread = std::max<i64>(kread - lo, 0);
          const ChainPolicy pp{tree ? chain : 0, tree ? ChainFold::Tree : ChainFold::InOrder,
                               policy.accumulate && q == 0, policy.step};
          const OffsetPanels a(A, 0, lo), b(B, 0, lo);
          const PackedRight packed(pp, n, len, b, o, true);
          packed.multiply(a, r0, r1, {Z + (tree ? part : q) * mn + r0 * n, n, 1});
        }
  };
  const i64 items = parts * slices;
  if (tasks < 2) {
    for (i64 part = 0; part < parts; ++part) run_part(part);
    run_beside(beside, options);
  } else if (beside.items > 0) {
    core::parallel_owned({items, beside.items}, std::max(tasks, options.max_tasks), [&](i64 task, i64 item) {
      if (item < items) {
        run_part(item);
      } else {
        (*beside.item)(task, item - items);
      }
    });
  } else {
    core::parallel_owned({items}, tasks, [&](i64, i64 item) { run_part(item); });
  }
  fold_parts(Z, stored, m, n, policy.fold, C, tasks);
  return true;
}

}  // namespace

void engine_gemm_panels(const ChainPolicy& policy, i64 m, i64 n, i64 k, const PanelSource& A,
                        const PanelSource& B, Output C, const EngineOptions& options, const Beside& beside) {
  if (m <= 0 || n <= 0) {
    run_beside(beside, options);
    return;
  }
  const PanelSource* a = &A;
  const PanelSource* b = &B;
  // Cᵀ = Bᵀ·Aᵀ has the same elements with the same chains; take it when it needs fewer
  // register tiles (the engine's rule).
  if (ceil_div(n, kMr) * ceil_div(m, kNr) < ceil_div(m, kMr) * ceil_div(n, kNr)) {
    std::swap(m, n);
    std::swap(a, b);
    std::swap(C.rs, C.cs);
  }
  const core::FloatModeScope restore;
  const i64 tasks = std::min({std::max<i64>(options.max_tasks, 1), kMaxTasks,
                              std::max<i64>(work_of(m, n, k) / std::max<i64>(options.min_task_work, 1), 1)});
  if (k > 0 && split_parts(policy, m, n, k, *a, *b, C, options, tasks, beside)) return;
  {
    EngineOptions inner = options;
    inner.max_tasks = tasks;
    const PackedRight packed(policy, n, k, *b, inner);
    if (tasks <= 1) {
      packed.multiply(*a, 0, m, C);
    } else {
      multiply_split(packed, *a, m, C, tasks);
    }
  }
  run_beside(beside, options);
}

}  // namespace deruzo::gemm::host
