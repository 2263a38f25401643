#include "x_decomp/qr_sliced_tiles.hpp"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "common/flush.hpp"
#include "core/float_buffer.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "gemm/host/gemm_reflector.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/qr_sliced_rules.hpp"

namespace deruzo::x_decomp::qr_sliced_tiles {

namespace {

using i64 = std::int64_t;
using qr_sliced_host::rules::kSlice;
using qr_sliced_host::rules::Scaled;
using qr_sliced_host::rules::slices_below;

constexpr i64 kGroup = gemm::host::kReflectorCols;  // columns of one work item
// How long a task waits (SpinWait ticks) before it takes items of owners that have not
// reached the step, about 20 us, and of any owner, about 200 us: longer than an owner that
// runs needs to notice the step, short against a time slice of the system's scheduler,
// which an owner taken off the processor may lose. (A stolen item's rows are in another
// task's cache, and a task with more items left is no reason.)
constexpr core::StealAfter kSteal{52000, 520000};
// Row ranges per task in a step (where the slices allow): a task whose core is shared
// with another process then holds up a step by one small piece.
constexpr i64 kPieces = 4;

i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }

enum class Kind { Pack, Apply, Norm, Vec, Catchup, Unpack };

// One step of the factorisation: its work items (row ranges × column groups) run in
// parallel; the task that finishes the last one runs the step's serial tail and plans the
// next step (host_steps). Planned steps are never changed.
struct Phase {
  Kind kind = Kind::Pack;
  i64 p = 0;       // the reflector (the steps but Pack and Unpack)
  i64 lo = 0;      // first column of the items, in block coordinates
  i64 ranges = 0;  // row ranges
  i64 groups = 0;  // column groups, from group g0 = lo / 32
  i64 block_groups = 0;  // column groups of the whole block, which the item owners follow
  // The tasks the items are dealt to: those that reached the step before (see plan).
  std::uint64_t present = 0;
  i64 na = 0;
};

class Tiles {
 public:
  // At most as many tasks as the widest step has items.
  Tiles(float* a, float* tau, i64 m, i64 n, i64 tasks, i64 width)
      : a_(a), tau_(tau), m_(m), n_(n), k_(std::min(m, n)), width_(width >= n ? n : width),
        blocks_(ceil_div(n, width_)), packed_(blocks_ > 1), nb0_(std::max<i64>(1, slices_below(m, 0))),
        tasks_(std::clamp<i64>(std::min(tasks, nb0_) * ceil_div(width_, kGroup), 1, std::max<i64>(tasks, 1))),
        tr_(ranges_for(tasks_)), fewest_(std::max<i64>(1, (tasks_ + 1) / 2)) {
    ld_ = packed_ ? ceil_div(width_, kGroup) * kGroup : n_;
    ldp_ = ceil_div(width_, 16) * 16;
    if (packed_) buf_own_ = core::alloc_floats(m_ * ld_);
    buf_ = packed_ ? buf_own_.get() : a_;
    vecs_ = core::alloc_floats(packed_ ? std::max<i64>(1, vec_offset(k_)) : 2 * m_);
    part_ = core::alloc_floats(nb0_ * ldp_);
    col_ = core::alloc_floats(m_);
    norms_.resize(static_cast<std::size_t>(nb0_));
    negu_.assign(static_cast<std::size_t>(ldp_), 0.0f);
    u_.assign(static_cast<std::size_t>(ldp_), 0.0f);
    skip_.assign(static_cast<std::size_t>(k_), 0);
    stored_.assign(static_cast<std::size_t>(ceil_div(width_, kGroup)), 0);
    const i64 groups = ceil_div(width_, kGroup);
    if (groups > 1) {
      vrows_ = ceil_div(nb0_, ranges_for(fewest_)) * kSlice;
      vscratch_ = core::alloc_floats(tasks_ * vrows_);
    }
    i64 cap = 1;
    for (i64 b = 0; b < blocks_; ++b) {
      const i64 j0 = b * width_, j1 = std::min(n_, j0 + width_);
      cap += 2 + std::min(j0, k_) + 2 * std::max<i64>(0, std::min(j1, k_) - j0);
    }
    phases_ = std::make_unique<Phase[]>(static_cast<std::size_t>(cap));
    cap_ = cap;
    max_items_ = std::max(tasks_, tr_ * (groups + 1));
    reached_ = std::make_unique<Reached[]>(static_cast<std::size_t>(tasks_));
    gcount_ = std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>(groups + 1));
    for (i64 g = 0; g <= groups; ++g) gcount_[g].store(~std::uint64_t{0}, std::memory_order_relaxed);
  }

  void run() {
    start_block(0);
    core::host_steps(tasks_, max_items_, *this, kSteal);
  }

  // ---- The steps, as host_steps runs them. ----
  bool plan(i64 s) {
    if (s >= cap_) DERUZO_ABORT("geqrf_tiles: more steps than planned");
    find_present();
    if (!plan_next(phases_[s])) return false;
    phases_[s].present = present_;
    phases_[s].na = na_;
    if (items_of(phases_[s]) > 0) opened_ = s;
    return true;
  }
  i64 items(i64 s) const { return items_of(phases_[s]); }
  i64 owner(i64 s, i64 item) const { return owner_of(phases_[s], item); }
  // A task's items are one run of the step's; asking for them marks the task present.
  std::pair<i64, i64> own_items(i64 s, i64 task) const {
    reached_[task].step.store(s, std::memory_order_relaxed);
    const Phase& ph = phases_[s];
    i64 k = task;
    if (ph.na < tasks_) {
      // Left out, it most likely shares its core with another task of the call, which the
      // system may have stopped inside a piece: the core goes back to that task at once,
      // not after a wait.
      if (((ph.present >> task) & 1) == 0) {
        sched_yield();
        return {0, 0};
      }
      k = std::popcount(ph.present & ((std::uint64_t{1} << task) - 1));
    }
    return {first_of(ph, k), first_of(ph, k + 1)};
  }
  void run(i64 s, i64 item, i64 task) { run_item(phases_[s], item, task); }
  void tail(i64 s) { tail_of(phases_[s]); }

 private:
  // ---- Layout. ----
  // Every reflector's vector, kept for the blocks to its right; with one block only the
  // one being formed and the pending one are ever read.
  i64 vec_offset(i64 p) const { return packed_ ? p * m_ - p * (p - 1) / 2 : (p & 1) * m_; }
  // Reflector p's vector over rows p .. m-1 (its leading 1 at row p).
  float* vec(i64 p) const { return vecs_.get() + vec_offset(p); }
  float* row(i64 i) const { return buf_ + i * ld_; }

  // ---- Work items. ----
  i64 items_of(const Phase& ph) const { return ph.ranges * ph.groups; }
  // Row ranges of a step dealt to `na` tasks, where the slices allow.
  i64 ranges_for(i64 na) const {
    return tasks_ == 1 ? 1 : std::min(nb0_, std::max(na, ceil_div(kPieces * na, ceil_div(width_, kGroup))));
  }
  i64 owner_of(const Phase& ph, i64 item) const {
    const i64 k = dealt(ph, item);
    if (ph.na == tasks_) return k;
    return std::countr_zero(_pdep_u64(std::uint64_t{1} << k, ph.present));  // the k-th present task
  }
  // The cells of a step in equal runs, in order, over its present tasks: each task's rows
  // are one run of the matrix, about the rows it packed.
  i64 dealt(const Phase& ph, i64 item) const {
    if (ph.kind == Kind::Pack || ph.kind == Kind::Unpack) return item;
    const i64 c = cell_of(ph, item);
    return std::min(ph.na - 1, c * ph.na / std::max<i64>(1, ph.ranges * ph.block_groups));
  }
  // The first item dealt to the k-th present task or a later one (dealt grows with the item).
  i64 first_of(const Phase& ph, i64 k) const {
    i64 lo = 0, hi = items_of(ph);
    while (lo < hi) {
      const i64 mid = (lo + hi) / 2;
      if (dealt(ph, mid) < k) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  // The row range × column group cell of an item: the same rows and columns in every step
  // of a block, whatever the step's first column.
  i64 cell_of(const Phase& ph, i64 item) const {
    if (ph.groups == 1) return item * ph.block_groups + ph.lo / kGroup;
    const i64 r = item / ph.groups, g = ph.lo / kGroup + item % ph.groups;
    return r * ph.block_groups + g;
  }

  // ---- The tasks a step is dealt to. ----
  // A task of the call that the system has taken off its processor does not reach the
  // steps, and a step dealt to it waits until its items are taken from it. So each step is
  // dealt to the tasks that reached the step opened before, when at least half did (then
  // a task whose core is shared is left out from the step after it was missed, and back in
  // from the step after it came). Which task runs an item changes no bit: the ranges hold
  // whole slices, and each slice's chains and the fold are the same.
  void find_present() {
    present_ = 0;
    na_ = tasks_;
    if (opened_ < 0 || tasks_ > 64) return;
    std::uint64_t mask = 0;
    for (i64 t = 0; t < tasks_; ++t)
      if (reached_[t].step.load(std::memory_order_relaxed) >= opened_) mask |= std::uint64_t{1} << t;
    const i64 na = std::popcount(mask);
    if (na < fewest_ || na == tasks_) return;
    present_ = mask;
    na_ = na;
  }
  // Columns [c0, c1) of item group c (block coordinates).
  std::pair<i64, i64> cols_of(const Phase& ph, i64 c) const {
    const i64 g = ph.lo / kGroup + c;
    return {std::max(ph.lo, g * kGroup), std::min(w_, (g + 1) * kGroup)};
  }
  // Slices [s0, s1) of row range r below pivot p: counts that differ by one at most, so
  // that a task's run of ranges holds its even share of the slices.
  std::pair<i64, i64> slices_of(const Phase& ph, i64 r) const {
    const i64 nb = slices_below(m_, ph.p);
    return {r * nb / ph.ranges, (r + 1) * nb / ph.ranges};
  }

  // Rows [r0, r1) of columns [lo, hi) take the pending reflector's update: its pivot row
  // x - u, the rows below it their fused step.
  void update_pending(i64 r0, i64 r1, i64 lo, i64 hi) {
    const i64 q = pending_;
    r0 = std::max(r0, q);
    if (q < 0 || r0 >= r1 || lo >= hi) return;
    if (r0 == q) {
      float* x = row(q);
      for (i64 j = lo; j < hi; ++j) x[j] = flush(flush(x[j]) - u_[j]);
      if (++r0 == r1) return;
    }
    for (i64 c0 = lo; c0 < hi; c0 += kGroup) {
      gemm::host::ReflectorRows job;
      job.x = row(r0) + c0;
      job.ldx = ld_;
      job.rows = r1 - r0;
      job.cols = std::min(kGroup, hi - c0);
      job.negu = negu_.data() + c0;
      job.w = vec(q) + (r0 - q);
      gemm::host::reflector_rows(job);
    }
  }

  void run_item(const Phase& ph, i64 item, i64 task) {
    const i64 r = item / ph.groups, c = item % ph.groups;
    if (ph.kind == Kind::Pack || ph.kind == Kind::Unpack) {
      const auto [r0, r1] = core::task_range(r, m_, ph.ranges);
      if (ph.kind == Kind::Unpack) update_pending(r0, r1, pending_lo_, w_);
      if (!packed_) return;
      for (i64 i = r0; i < r1; ++i) {
        float* x = a_ + i * n_ + j0_;
        if (ph.kind == Kind::Pack) std::memcpy(row(i), x, static_cast<std::size_t>(w_) * sizeof(float));
        else std::memcpy(x, row(i), static_cast<std::size_t>(w_) * sizeof(float));
      }
      return;
    }
    const i64 p = ph.p;
    const auto [s0, s1] = slices_of(ph, r);
    const i64 i0 = p + 1 + s0 * kSlice, i1 = std::min(m_, p + 1 + s1 * kSlice);
    const auto [c0, c1] = cols_of(ph, c);
    gemm::host::ReflectorRows job;
    job.x = row(i0) + c0;
    job.ldx = ld_;
    job.rows = i1 - i0;
    job.cols = c1 - c0;
    job.t = part_.get() + s0 * ldp_ + c0;
    job.ldt = ldp_;
    job.slice = kSlice;
    // The pending update where these columns still lack it: the first range also takes
    // the rows from the pending pivot down to this pivot.
    if (pending_ >= 0 && c0 >= pending_cdone_) {
      job.negu = negu_.data() + c0;
      job.w = vec(pending_) + (i0 - pending_);
      job.x_flushed = stored_[c0 / kGroup] != 0;
      if (r == 0 && ph.kind != Kind::Norm) update_pending(pending_, p + 1, c0, c1);
    }
    switch (ph.kind) {
      case Kind::Apply:
        job.v = vec(p) + (i0 - p);
        gemm::host::reflector_rows(job);
        if (ph.groups > 1) group_done(ph, c0, c1);
        return;
      case Kind::Norm:  // the pivot's column group only: the rest is updated with the chains
        job.tap = col_.get() + i0;
        if (job.negu == nullptr) job.cols = 1;  // nothing to update: only the pivot column is read
        gemm::host::reflector_rows(job);
        qr_sliced_host::rules::slice_norms(col_.get() + i0, i1 - i0, s1 - s0, norms_.data() + s0);
        return;
      case Kind::Catchup:
        gemm::host::reflector_rows(job);
        return;
      default: {  // Vec: the vector over the range's rows, then its chains
        float* v = c == 0 ? vec(p) + (i0 - p) : vscratch_.get() + task * vrows_;
        const i64 rows = i1 - i0;
        qr_sliced_host::rules::scaled_vector(col_.get() + i0, rows, d_, v);
        if (c == 0)
          for (i64 e = 0; e < rows; ++e) row(i0 + e)[ph.lo - 1] = v[e];
        if (c0 < c1) {
          job.v = v;
          gemm::host::reflector_rows(job);
          if (ph.groups > 1) group_done(ph, c0, c1);
        }
        return;
      }
    }
  }

  // ---- A column group's fold, by the last of its items to finish. ----

  // Called by each item of a column group when its chains are in: the last one folds the
  // group's slice chains and forms the group's part of the next pending update. (A step of
  // one group leaves that to its tail: the count's contended line cost more than the fold.)
  void group_done(const Phase& ph, i64 c0, i64 c1) {
    const std::uint64_t s = static_cast<std::uint64_t>(&ph - phases_.get()) << 20;
    std::atomic<std::uint64_t>& count = gcount_[c0 / kGroup];
    std::uint64_t old = count.load(std::memory_order_relaxed), now = 0;
    do now = (old & ~std::uint64_t{0xFFFFF}) == s ? old + 1 : s + 1;
    while (!count.compare_exchange_weak(old, now, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (static_cast<i64>(now & 0xFFFFF) == ph.ranges) take_reflector(ph.p, c0, c1);
  }

  // Columns [lo, hi) of the pivot row: w = its value plus the folded chains; -u = -(w · tau)
  // becomes their pending update.
  void take_reflector(i64 p, i64 lo, i64 hi) {
    const i64 nb = slices_below(m_, p);
    qr_sliced_host::rules::fold_rows(part_.get(), ldp_, nb, lo, hi);
    const float* pr = row(p);
    const float t = tau_[p];
    for (i64 j = lo; j < hi; ++j) {
      u_[j] = qr_sliced_host::rules::update_of(pr[j], nb == 0 ? 0.0f : part_[j], t);
      negu_[j] = qr_sliced_host::rules::negated(u_[j]);
    }
  }

  // ---- The serial tails, in order. ----

  // The column groups whose items took the pending update on all their rows in this step:
  // from then on their values below the pivot are ones an update stored, flushed.
  void mark_stored(const Phase& ph) {
    for (i64 c = 0; c < ph.groups; ++c) {
      const auto [c0, c1] = cols_of(ph, c);
      if (c0 < c1 && c0 >= pending_cdone_) stored_[c0 / kGroup] = 1;
    }
  }

  // After a step whose items formed reflector p's update of columns [lo, w).
  void set_pending(i64 p, i64 lo) {
    pending_ = lo < w_ ? p : -1;
    pending_lo_ = pending_cdone_ = lo;
  }

  // The fold of a step with chains in one column group.
  void one_group(const Phase& ph) {
    if (ph.groups != 1) return;
    const auto [c0, c1] = cols_of(ph, 0);
    if (c0 < c1) take_reflector(ph.p, c0, c1);
  }

  void tail_of(const Phase& ph) {
    const i64 p = ph.p;
    if (pending_ >= 0 && ph.kind != Kind::Pack && ph.kind != Kind::Unpack) mark_stored(ph);
    switch (ph.kind) {
      case Kind::Pack: return;
      case Kind::Unpack: pending_ = -1; return;
      case Kind::Apply:
        one_group(ph);
        set_pending(p, 0);
        return;
      case Kind::Norm: {
        // The pivot's column group has the pending update on every row now; the other
        // groups take it with the next step (all of it when there are no rows below p).
        const i64 end = p + 1 >= m_ ? w_ : std::min(w_, (ph.lo / kGroup + 1) * kGroup);
        update_pending(pending_, p + 1, pending_lo_, end);
        pending_cdone_ = end;
        if (end >= w_) pending_ = -1;
        const Scaled below = qr_sliced_host::rules::fold_norms(norms_, slices_below(m_, p));
        if (below.scale == 0.0f) {
          tau_[p] = 0.0f;
          skip_[p] = 1;
          return;
        }
        d_ = qr_sliced_host::rules::reflector_at(row(p)[ph.lo], below, tau_[p]);
        vec(p)[0] = 1.0f;
        return;
      }
      case Kind::Vec:
        one_group(ph);
        set_pending(p, ph.lo);
        return;
      case Kind::Catchup:
        pending_ = -1;
        return;
    }
  }

  // ---- The program: blocks left to right; in each, the pack, the earlier reflectors, the
  // block's own columns, the unpack. ----

  void start_block(i64 b) {
    block_ = b;
    j0_ = b * width_;
    j1_ = std::min(n_, j0_ + width_);
    w_ = j1_ - j0_;
    stage_ = packed_ ? 0 : 1;
    cursor_ = 0;
    std::fill(stored_.begin(), stored_.end(), 0);
  }

  // Fills ph with the next step after the one just finished; false at the end.
  bool plan_next(Phase& ph) {
    for (;;) {
      if (block_ >= blocks_) return false;
      const i64 kb = std::min(j1_, k_);
      switch (stage_) {
        case 0:
          stage_ = 1;
          set_all_rows(ph, Kind::Pack);
          return true;
        case 1:
          while (cursor_ < std::min(j0_, k_) && skip_[cursor_]) ++cursor_;
          if (cursor_ < std::min(j0_, k_)) {
            set_rows(ph, Kind::Apply, cursor_++, 0);
            return true;
          }
          stage_ = 2;
          cursor_ = j0_;
          break;
        case 2:
          if (cursor_ < kb) {
            set_rows(ph, Kind::Norm, cursor_, cursor_ - j0_);
            ph.groups = 1;
            stage_ = 3;
            return true;
          }
          stage_ = 4;
          break;
        case 3:
          // After the norm of cursor_: its vector and chains, unless it needs no reflector.
          if (!skip_[cursor_]) {
            set_rows(ph, Kind::Vec, cursor_, cursor_ - j0_ + 1);
            if (ph.lo >= w_) ph.groups = 1;
            ++cursor_;
            stage_ = 2;
            return true;
          }
          // No reflector: the columns that still lack the pending update take it alone.
          if (pending_ >= 0) {
            set_rows(ph, Kind::Catchup, cursor_, pending_cdone_);
            ++cursor_;
            stage_ = 2;
            return true;
          }
          ++cursor_;
          stage_ = 2;
          break;
        case 4:
          stage_ = 5;
          if (packed_ || pending_ >= 0) {
            set_all_rows(ph, Kind::Unpack);
            return true;
          }
          break;
        default:
          start_block(block_ + 1);
          break;
      }
    }
  }

  // A step over all rows of the block, one range per present task.
  void set_all_rows(Phase& ph, Kind kind) {
    ph.kind = kind;
    ph.p = 0;
    ph.lo = 0;
    ph.ranges = na_;
    ph.groups = 1;
  }

  // A step over the rows below pivot p (runs of its slices) and the columns from lo.
  void set_rows(Phase& ph, Kind kind, i64 p, i64 lo) {
    ph.kind = kind;
    ph.p = p;
    ph.lo = lo;
    ph.ranges = std::min(ranges_for(na_), slices_below(m_, p));
    ph.groups = std::max<i64>(0, ceil_div(w_, kGroup) - lo / kGroup);
    // Kept with the step: a task still sweeping it late must find the owners the step had,
    // not ones derived from a later block's width (past the last block, none at all).
    ph.block_groups = ceil_div(w_, kGroup);
  }

  float* a_;
  float* tau_;
  const i64 m_, n_, k_, width_, blocks_;
  const bool packed_;
  const i64 nb0_, tasks_, tr_;  // slices below the first pivot; tasks; row ranges at most
  const i64 fewest_;            // present tasks a step is dealt to at the fewest
  i64 ld_ = 0, ldp_ = 0, vrows_ = 0, cap_ = 0, max_items_ = 0;
  core::FloatBuffer buf_own_, vecs_, part_, col_, vscratch_;
  float* buf_ = nullptr;
  std::vector<Scaled> norms_;
  std::vector<float> u_, negu_;  // the pending reflector's u and -u per column
  std::vector<char> skip_;
  std::vector<char> stored_;  // per column group of the block: values below the pivot stored by an update
  std::unique_ptr<Phase[]> phases_;
  // Per column group: (step << 20) + the group's items of that step that are done.
  std::unique_ptr<std::atomic<std::uint64_t>[]> gcount_;
  // Per task, the last step it reached (on a line of its own); the planner's present tasks
  // (present_ 0 and na_ = tasks_: all of them) and the last step opened with items.
  struct alignas(64) Reached {
    std::atomic<i64> step{-1};
  };
  std::unique_ptr<Reached[]> reached_;
  std::uint64_t present_ = 0;
  i64 na_ = 0, opened_ = -1;

  // Program state: touched only by the task running a tail or planning (the hand-over is
  // ordered by the step counters).
  i64 block_ = 0, j0_ = 0, j1_ = 0, w_ = 0, stage_ = 0, cursor_ = 0;
  // The reflector whose update is still to be applied, to columns [pending_lo_, w): the
  // columns below pending_cdone_ have it on every row already.
  i64 pending_ = -1, pending_lo_ = 0, pending_cdone_ = 0;
  float d_ = 0.0f;                     // divisor of the vector being formed
};

}  // namespace

void geqrf_tiles(float* a, float* tau, std::int64_t m, std::int64_t n, std::int64_t tasks, std::int64_t width) {
  if (m < 1 || n < 1) return;
  Tiles t(a, tau, m, n, tasks, width);
  t.run();
}

std::int64_t tiles_width(std::int64_t m, std::int64_t n, std::int64_t tasks) {
  // About half a megabyte of the block per task: the task's rows of it stay in its cache.
  const i64 budget = std::max<i64>(tasks, 1) * (i64{1} << 17);  // floats
  if (m * n <= budget) return n;
  return std::max<i64>(kGroup, budget / std::max<i64>(m, 1) / kGroup * kGroup);
}

}  // namespace deruzo::x_decomp::qr_sliced_tiles
