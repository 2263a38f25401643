#pragma once
// Owner-computes Householder driver with look-ahead. The columns are cut into blocks of
// `width`; task t owns blocks t, t + tasks, t + 2·tasks, .. for the whole factorisation and
// applies each reflector to its blocks as soon as the reflector exists. Whoever holds the
// block of the next pivot column applies the current reflector to that column first, forms
// the next reflector from it and publishes it, and only then updates the rest of the
// block. There is no fork/join per column: one parallel call runs the whole factorisation.
// (This is why it does not run on core::host_steps: a step per reflector, each block an item
// and the next reflector formed inside the pivot block's item, ends every reflector at a
// barrier, and measured a third slower on a 2000 × 2000 factorisation, a sixth on 600 × 600,
// as tasks with fewer blocks wait on the pivot's owner instead of moving on.)
//
// Every column receives reflectors 0, 1, .. in order, each applied by the same kernel
// whatever task holds the block, so the bits do not depend on the worker count or on the
// schedule.
//
// Progress does not depend on how many tasks run at once: a block is advanced under a
// try-lock by whoever gets it, and a task with nothing of its own to do advances the pivot
// block, so one thread alone finishes the factorisation. No task waits while holding a
// block.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/lane_masks.hpp"
#include "core/parallel.hpp"
#include "core/spin_wait.hpp"

namespace deruzo::x_decomp {

// Loads and stores of the groups of eight of a block's columns: plain for the full groups;
// a last, partial group loads masked and stores its live lanes one by one (a masked store
// is slower than that on the processors we run on).
struct ColumnGroups {
  std::int64_t full;  // groups with eight live columns
  int live;           // live lanes of the group after them
  __m256i tail;
  explicit ColumnGroups(std::int64_t cols)
      : full(cols / 8), live(static_cast<int>(cols % 8)), tail(core::first_lanes8(live)) {}
  __m256 load(const float* p, std::int64_t g) const {
    return g < full ? _mm256_loadu_ps(p + 8 * g) : _mm256_maskload_ps(p + 8 * g, tail);
  }
  void store(float* p, std::int64_t g, __m256 v) const {
    if (g < full) {
      _mm256_storeu_ps(p + 8 * g, v);
      return;
    }
    alignas(32) float t[8];
    _mm256_store_ps(t, v);
    for (int l = 0; l < live; ++l) p[8 * g + l] = t[l];
  }
};

// The `shift` of ColumnLookahead that puts block edges (widths of whole 16-float lines) on
// the cache lines of the row starting at row0: the floats of that row before its first line
// boundary (0 for a pointer not aligned to a float).
inline std::int64_t line_shift(const float* row0) {
  const auto addr = reinterpret_cast<std::uintptr_t>(row0);
  return addr % sizeof(float) != 0 ? 0 : static_cast<std::int64_t>(addr % 64 / sizeof(float));
}

// Calls kernel(std::integral_constant<int, G>) with G = ceil(cols / 8) groups of eight
// columns, so a block of up to 32 columns keeps its sums in registers; false (nothing
// called) for a wider block.
template <class Kernel>
bool with_column_groups(std::int64_t cols, Kernel&& kernel) {
  switch ((cols + 7) / 8) {
    case 1: kernel(std::integral_constant<int, 1>{}); return true;
    case 2: kernel(std::integral_constant<int, 2>{}); return true;
    case 3: kernel(std::integral_constant<int, 3>{}); return true;
    case 4: kernel(std::integral_constant<int, 4>{}); return true;
    default: return false;
  }
}

// Step supplies the two kernels of one factorisation:
//   void form(std::int64_t p)  -- reflector p from column p, which has received reflectors
//                                 0 .. p-1; called once per p < k, in order of p;
//   void apply(std::int64_t p, std::int64_t j0, std::int64_t j1, std::int64_t task)
//                              -- reflector p on columns [j0, j1), all > p; `task` names
//                                 the caller's scratch (0 .. tasks-1).
// and may declare
//   bool one_walk_pivot() const
//                              -- true: the pivot block takes each reflector in one apply
//                                 call on all its columns right of the pivot, the next
//                                 pivot column first among them, before that column's
//                                 reflector is formed (for a step whose walk costs about the
//                                 same for one column as for a block: one walk, not two);
//   bool help_late_blocks() const
//                              -- true: a task left idle as long as before it takes the
//                                 pivot block also advances other tasks' blocks that lack
//                                 two or more published reflectors, nearest the pivot first
//                                 (the step's scratch must not depend on which task holds a
//                                 block): an owner whose core is taken by another process
//                                 then no longer holds every later pivot at its blocks;
//   void finish(std::int64_t j0, std::int64_t j1)
//                              -- called once per block [j0, j1), by the task holding it,
//                                 once every reflector of its columns is formed and it has
//                                 received every reflector left of them.
// n columns, k reflectors (k <= n), blocks of `width` columns, `tasks` >= 1. With `shift`
// in [0, width) the block edges sit at b·width - shift (the first block is shorter), so a
// caller can put them on cache-line boundaries of its rows: blocks of different tasks then
// never share a line.
template <class Step>
class ColumnLookahead {
 public:
  ColumnLookahead(Step& step, std::int64_t n, std::int64_t k, std::int64_t width, std::int64_t tasks,
                  std::int64_t shift = 0)
      : step_(step), n_(n), k_(k), width_(width), shift_(shift), blocks_((n + shift + width - 1) / width),
        tasks_(std::max<std::int64_t>(1, std::min(tasks, blocks_))),
        done_(std::make_unique<Slot[]>(static_cast<std::size_t>(blocks_))) {}

  // Tasks that the parallel call should run (at most one per block).
  std::int64_t tasks() const { return tasks_; }

  void run() {
    if (k_ <= 0) return;
    if (tasks_ == 1) {
      // One owner: each block runs to its end in order, which forms every reflector
      // before the blocks to its right need it.
      for (std::int64_t b = 0; b < blocks_; ++b) advance(b, 0);
      return;
    }
    core::host_parallelize([this](std::int64_t t) { work(t); }, tasks_);
  }

 private:
  static constexpr bool kOneWalk = requires(const Step& s) { s.one_walk_pivot(); };
  static constexpr bool kFinish = requires(Step& s) { s.finish(std::int64_t{}, std::int64_t{}); };
  static constexpr bool kHelp = requires(const Step& s) { s.help_late_blocks(); };

  struct alignas(64) Slot {
    std::atomic<std::int64_t> done{0};  // reflectors 0 .. done-1 are applied to the block
    std::atomic<bool> busy{false};
  };

  std::int64_t first(std::int64_t b) const { return std::max<std::int64_t>(0, b * width_ - shift_); }
  std::int64_t last(std::int64_t b) const { return std::min(n_, (b + 1) * width_ - shift_); }
  std::int64_t block_of(std::int64_t j) const { return (j + shift_) / width_; }
  // Reflectors that touch block b: those of columns left of its end.
  std::int64_t target(std::int64_t b) const { return std::min(last(b), k_); }

  bool try_lock(std::int64_t b) {
    Slot& s = done_[b];
    return !s.busy.load(std::memory_order_relaxed) && !s.busy.exchange(true, std::memory_order_acquire);
  }
  void unlock(std::int64_t b) { done_[b].busy.store(false, std::memory_order_release); }

  // Applies every published reflector the block still lacks, forming the reflectors of its
  // own columns on the way. Called with the block held (or by the only task). With
  // `yield_to` >= 0 it stops between reflectors once that task's pivot block is waiting.
  void advance(std::int64_t b, std::int64_t task, std::int64_t yield_to = -1) {
    const std::int64_t j0 = first(b), j1 = last(b), end = target(b);
    std::int64_t p = done_[b].done.load(std::memory_order_relaxed);
    const bool was_open = p < end;
    while (p < end) {
      std::int64_t ready = published_.load(std::memory_order_acquire);
      if (p == ready && p >= j0) {  // the first reflector, or one left unformed
        step_.form(p);
        published_.store(++ready, std::memory_order_release);
      }
      if (p >= ready) break;
      const std::int64_t next = p + 1;
      std::int64_t from = std::max(j0, next);
      if (next < k_ && next < j1 && next >= j0 && next == ready) {
        // Look-ahead: the next pivot column first (alone, or leading the rest of the
        // block in one walk), so its reflector is out before other blocks are updated.
        bool one_walk = false;
        if constexpr (kOneWalk) one_walk = step_.one_walk_pivot();
        const std::int64_t stop = one_walk ? j1 : next + 1;
        step_.apply(p, next, stop, task);
        step_.form(next);
        published_.store(next + 1, std::memory_order_release);
        from = stop;
      }
      if (from < j1) step_.apply(p, from, j1, task);
      done_[b].done.store(++p, std::memory_order_release);
      if (yield_to >= 0 && pivot_waits_for(yield_to)) break;
    }
    if constexpr (kFinish)
      if (was_open && p >= end) step_.finish(j0, j1);
  }

  // True when the block of the next pivot column belongs to task t and can move.
  bool pivot_waits_for(std::int64_t t) const {
    const std::int64_t ready = published_.load(std::memory_order_acquire);
    if (ready >= k_) return false;
    const std::int64_t pb = block_of(ready);
    return pb % tasks_ == t && lagging(pb);
  }

  bool lagging(std::int64_t b) const {
    const std::int64_t d = done_[b].done.load(std::memory_order_acquire);
    if (d >= target(b)) return false;
    const std::int64_t ready = published_.load(std::memory_order_acquire);
    return d < ready || (d == ready && d >= first(b));
  }

  // Advances one block of another task that lacks two or more published reflectors (its
  // owner has not come to it since), the nearest right of the pivot's first; true if any.
  bool help(std::int64_t t) {
    const std::int64_t ready = published_.load(std::memory_order_acquire);
    for (std::int64_t b = block_of(std::min(ready, n_ - 1)); b < blocks_; ++b) {
      if (b % tasks_ == t) continue;
      const std::int64_t d = done_[b].done.load(std::memory_order_acquire);
      if (d >= target(b) || d + 2 > ready) continue;
      if (!try_lock(b)) continue;
      advance(b, t, t);
      unlock(b);
      return true;
    }
    return false;
  }

  void work(std::int64_t t) {
    // Idle rounds after which a task takes another task's pivot block: the owner has the
    // block in its cache, but a pivot left waiting stalls every task.
    constexpr int kStealAfter = 64;
    int idle = 0;
    core::SpinWait wait;
    for (;;) {
      bool progressed = false, finished = true;
      const std::int64_t ready = published_.load(std::memory_order_acquire);
      if (ready < k_) {
        const std::int64_t pb = block_of(ready);
        if ((pb % tasks_ == t || idle >= kStealAfter) && lagging(pb) && try_lock(pb)) {
          advance(pb, t);
          unlock(pb);
          progressed = true;
        }
      }
      for (std::int64_t b = t; b < blocks_; b += tasks_) {
        if (done_[b].done.load(std::memory_order_acquire) >= target(b)) continue;
        finished = false;
        if (lagging(b) && try_lock(b)) {
          advance(b, t, t);
          unlock(b);
          progressed = true;
          if (pivot_waits_for(t)) break;
        }
      }
      if (finished) return;
      if constexpr (kHelp)
        if (!progressed && idle >= kStealAfter && step_.help_late_blocks()) progressed = help(t);
      if (progressed) {
        idle = 0;
        wait.restart();
      } else {
        ++idle;
        wait.pause();
      }
    }
  }

  Step& step_;
  const std::int64_t n_, k_, width_, shift_, blocks_, tasks_;
  std::unique_ptr<Slot[]> done_;
  alignas(64) std::atomic<std::int64_t> published_{0};  // reflectors 0 .. published-1 exist
};

}  // namespace deruzo::x_decomp
