#pragma once
// The one parallel-for of the system and its worker count.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace deruzo::core {

// Task body: called once per index 0..n-1; it cannot fail (an internal error aborts).
using TaskFn = std::function<void(std::int64_t)>;

// Runs task(i) once for every i in [0, n) and returns when all have finished. Every task
// runs under the caller's MXCSR (rounding, exception masks, FTZ and DAZ) whatever thread
// runs it; the caller's MXCSR after the call equals its value before. n < 1 runs nothing;
// n == 1, or any n inside a one-worker scope, runs the tasks inline in order. Safe to call
// from inside a task or from many threads at once.
void host_parallelize(const TaskFn& task, std::int64_t n);

// DERUZO_CPU_THREADS as a base-10 integer (with '_' digit separators and surrounding
// white space), read anew on every call; unset, empty, unparsable or negative gives 0.
// Inside a one-worker scope (core/placement.hpp) it is 1 whatever the variable says.
std::int64_t host_predict_threads_requested();

// Parses a DERUZO_CPU_THREADS text by the rules above.
std::int64_t parse_thread_request(const char* text);

// The task count of a loop over `items` work items: the requested worker count (or the
// physical core count when none is requested), clamped to [1, min(items, cap)].
std::int64_t host_task_count(std::int64_t items, std::int64_t cap = 1024);

// While one lives on a thread, host_task_count gives that thread at most `most` tasks (as
// if no more workers were requested; `most` < 1: no bound), so every loop a long call starts
// from there runs on fewer tasks after the host crowded some of its own. The innermost
// holds. Loops that other threads start (inside tasks) keep their own counts.
class TaskCap {
 public:
  explicit TaskCap(std::int64_t most);
  ~TaskCap();
  TaskCap(const TaskCap&) = delete;
  TaskCap& operator=(const TaskCap&) = delete;
  // The calling thread's bound, 0 for none.
  static std::int64_t most();

 private:
  std::int64_t before_;
};

// Products and sums of work costs: INT64_MAX where they would overflow.
inline std::int64_t host_sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}
inline std::int64_t host_sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

// The task count of a loop over `items` work items costing `cost` units each: 1 when
// floor(items · cost / 32768) < 2 (the product saturates, never overflows), else the
// requested worker count (or the physical core count) clamped to [1, min(that quotient,
// items, 1024)], then reduced to the number of non-empty chunks of ceil(items / count).
std::int64_t host_work_task_count(std::int64_t items, std::int64_t cost);

// The least weight an element or row loop splits at.
inline constexpr std::int64_t kSpanSplitWeight = 131072;
// The task count of an element or row loop over `items` items of total weight `weight`:
// 1 when items < 2 or weight < kSpanSplitWeight; else the requested worker count (or the physical
// core count) clamped to [1, min(items, floor(weight / 65536), 1024)]. Chunks are
// ceil(items / count), so a trailing task may be empty.
std::int64_t host_span_task_count(std::int64_t items, std::int64_t weight);

// Items [begin, end) of task i when `items` are split into `n` tasks of ceil(items/n);
// a task past the end gets an empty range.
inline std::pair<std::int64_t, std::int64_t> task_range(std::int64_t i, std::int64_t items,
                                                         std::int64_t n) {
  // Formed without items + n - 1 or begin + chunk, so no count near INT64_MAX wraps.
  const std::int64_t chunk = items / n + (items % n != 0 ? 1 : 0);
  if (chunk < 1) return {items, items};
  const std::int64_t begin = i <= (items - 1) / chunk ? i * chunk : items;
  const std::int64_t end = chunk < items - begin ? begin + chunk : items;
  return {begin, end};
}

// Splits [0, items) over n tasks of ceil(items / n) and calls body(begin, end) for each
// non-empty range; inline when n is 1.
template <class Body>
void parallel_split(std::int64_t items, std::int64_t n, Body&& body) {
  if (items < 1) return;
  if (n == 1) {
    body(std::int64_t{0}, items);
    return;
  }
  host_parallelize(
      [&](std::int64_t i) {
        auto [b, e] = task_range(i, items, n);
        if (b < e) body(b, e);
      },
      n);
}

// Splits [0, items) over host_task_count(items, cap) tasks and calls body(begin, end)
// for each non-empty range; serial (inline) when one task results.
template <class Body>
void parallel_ranges(std::int64_t items, Body&& body, std::int64_t cap = 1024) {
  if (items < 1) return;
  parallel_split(items, host_task_count(items, cap), body);
}

// Splits [0, items) by host_work_task_count(items, cost) and calls body(begin, end) for
// each non-empty range; inline when one task results.
template <class Body>
void parallel_work(std::int64_t items, std::int64_t cost, Body&& body) {
  if (items < 1) return;
  parallel_split(items, host_work_task_count(items, cost), body);
}

// Runs item(task, i) once for every i in [0, items) on min(tasks, items) tasks that claim
// the items one at a time in index order as they come free, so a long item runs beside the
// rest; on the calling thread (task 0) when that leaves one task. Which task runs an item
// must change nothing but its timing.
template <class Item>
void parallel_claimed(std::int64_t items, std::int64_t tasks, Item&& item) {
  if (items < 1) return;
  if (tasks <= 1 || items == 1) {
    for (std::int64_t i = 0; i < items; ++i) item(std::int64_t{0}, i);
    return;
  }
  std::atomic<std::int64_t> next{0};
  host_parallelize(
      [&](std::int64_t task) {
        for (std::int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < items;
             i = next.fetch_add(1, std::memory_order_relaxed))
          item(task, i);
      },
      std::min(tasks, items));
}

// The first item of task t's share of c items over T tasks: t·c/T rounded down.
inline std::int64_t share_start(std::int64_t t, std::int64_t c, std::int64_t T) {
  return static_cast<std::int64_t>(static_cast<__int128>(t) * c / T);
}

// Runs item(task, i) once for every i in [0, items) on min(tasks, items) tasks, the items
// being lists of counts[0], counts[1], … items one after another. Each task first runs, in
// index order, its own share of every list (task t's share of a list of c items is its items
// [t·c/T, (t + 1)·c/T)), then what is left of the others' shares. Calls over items in the same
// order then run an item's data on the same thread from call to call (the pool keeps task t on
// one thread while that thread keeps up), so what one call stores is still in that core's
// cache for the next. One list inside a one-worker scope runs in index order. Which task runs
// an item must change nothing but its timing.
template <class Item>
void parallel_owned(const std::vector<std::int64_t>& counts, std::int64_t tasks, Item&& item) {
  std::int64_t items = 0;
  for (const std::int64_t c : counts) items += std::max<std::int64_t>(c, 0);
  if (items < 1) return;
  const std::int64_t T = std::min(tasks, items);
  if (T <= 1) {
    for (std::int64_t i = 0; i < items; ++i) item(std::int64_t{0}, i);
    return;
  }
  // Each share's cursor on a line of its own: its owner and the tasks that take from it meet
  // only there.
  struct alignas(64) Share {
    std::atomic<std::int64_t> next{0};
    std::int64_t end = 0;
  };
  const std::int64_t L = static_cast<std::int64_t>(counts.size());
  std::vector<Share> shares(static_cast<std::size_t>(T * L));
  std::int64_t base = 0, l = 0;
  for (const std::int64_t c0 : counts) {
    const std::int64_t c = std::max<std::int64_t>(c0, 0);
    for (std::int64_t t = 0; t < T; ++t) {
      Share& s = shares[static_cast<std::size_t>(t * L + l)];
      s.next.store(base + share_start(t, c, T), std::memory_order_relaxed);
      s.end = base + share_start(t + 1, c, T);
    }
    base += c;
    ++l;
  }
  const auto drain = [&](std::int64_t task, Share& s) {
    for (std::int64_t i = s.next.fetch_add(1, std::memory_order_relaxed); i < s.end;
         i = s.next.fetch_add(1, std::memory_order_relaxed))
      item(task, i);
  };
  host_parallelize(
      [&](std::int64_t task) {
        for (std::int64_t d = 0; d < T; ++d)
          for (std::int64_t j = 0; j < L; ++j) drain(task, shares[static_cast<std::size_t>((task + d) % T * L + j)]);
      },
      T);
}

}  // namespace deruzo::core
