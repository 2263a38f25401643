#pragma once
// Phased work in one parallel call: a spinning barrier between phases that cannot deadlock
// however few of its tasks the worker pool actually runs at once.
#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "core/parallel.hpp"
#include "core/spin_wait.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

// Body of one part of one phase; it cannot fail (an internal error aborts) and must not
// wait for another part.
using PhaseFn = std::function<void(std::int64_t phase, std::int64_t part)>;

// Runs body(f, p) once for every phase f in [0, phases) and part p in [0, parts); every part
// of phase f returns before any part of phase f + 1 starts (the writes of one phase are
// visible to the next). One host_parallelize call of `tasks` tasks (at most `parts`), so
// every part runs under the caller's MXCSR. The parts are dealt to the tasks in contiguous
// ranges (task_range), and task t runs its own parts of each phase in order when it gets
// there in time, so a part's data tends to stay in one core's cache across phases. A task
// that has finished its parts takes over parts of tasks that have not started, and, after a
// few microseconds, any part still unclaimed (so a task that the system has
// paused holds up at most the part it is running). Each phase therefore completes with a
// single running task, and no task leaves until the last phase is done. Between phases the
// tasks wait (SpinWait) instead of returning to the pool. One task runs every part inline,
// in order.
void host_phases(std::int64_t tasks, std::int64_t parts, std::int64_t phases, const PhaseFn& body);

// One part per task.
inline void host_phases(std::int64_t parts, std::int64_t phases, const PhaseFn& body) {
  host_phases(parts, parts, phases, body);
}

// Work a task of host_phases may do while it waits for a phase to end, once it is through
// with the parts it took (`phase`, the task's index): one short piece, true when one ran.
// It is asked again until it returns false or the next phase opens, and a phase opens
// without waiting for a piece in progress, which delays only the task running it. No
// part reads what a piece writes unless the caller orders the two itself.
using WaitFn = std::function<bool(std::int64_t phase, std::int64_t task)>;

// One part per task, with `wait` run in the tasks' waits between phases.
void host_phases(std::int64_t parts, std::int64_t phases, const PhaseFn& body, const WaitFn& wait);

// As above with the parts dealt by the caller: task t owns parts [owners[t], owners[t + 1])
// (owners: tasks + 1 bounds, non-decreasing, from 0 to the part count), for owners that
// hold equal shares of the work rather than of the parts. With one phase, a task done with
// its own run takes parts from the fronts of the others' runs at once and leaves once none
// is left (such parts hold no data in any core's cache); with more, the rule above holds.
// Any one task finishes the call.
void host_phases(std::span<const std::int64_t> owners, std::int64_t phases, const PhaseFn& body);

// What a task of host_parts_around runs before or after the parts: its index, the task count.
using AroundFn = std::function<void(std::int64_t task, std::int64_t tasks)>;

// One stage of parts inside a launch that runs more than one: parts [0, owners.back()),
// task t owning [owners[t], owners[t + 1]) (owners: tasks + 1 bounds, from 0, in order, kept
// alive by the caller). take(t) runs task t's own run from its front and then the parts of
// the others' runs that no task has taken yet, each part once, whichever task takes it;
// wait_done() then returns once every part is done, with their writes visible. A task only
// waits on parts that running tasks have taken, never on a task that has not started, so
// the stages of one launch need no task to reach them. Any t >= 0 may take (a t with no
// run of its own starts at run t mod tasks).
class StageParts {
 public:
  StageParts(std::span<const std::int64_t> owners, const PhaseFn& body, bool counted = true);
  StageParts(const StageParts&) = delete;
  StageParts& operator=(const StageParts&) = delete;
  void take(std::int64_t t);
  void wait_done() const;
  std::int64_t tasks() const { return tasks_; }

 private:
  struct alignas(64) Run {
    std::atomic<std::int64_t> next{0};  // the next part of a task's run
  };
  static constexpr std::int64_t kOnStack = 64;
  const std::span<const std::int64_t> owners_;
  const PhaseFn& body_;
  const std::int64_t tasks_, parts_;
  const bool counted_;  // parts counted as they end, for wait_done
  // On the stack for the usual task counts: a call may take only microseconds.
  std::array<Run, kOnStack> on_stack_;
  std::unique_ptr<Run[]> on_heap_;
  Run* runs_;
  alignas(64) std::atomic<std::int64_t> done_{0};
};

// host_phases(owners, 1, body) with work around the parts in the same launch: each task
// runs (*head)(t, tasks) before it takes a part, and, once every part is done (by whichever
// task ran it), (*tail)(t, tasks), seeing every part's writes (either may be null; one task
// runs head(0, 1), every part inline and then tail(0, 1)). A head may wait on another
// stage's parts (StageParts below): the stages of a step then share one launch where each
// would wait for its tasks to return and a new launch to start them again.
void host_parts_around(std::span<const std::int64_t> owners, const PhaseFn& body, const AroundFn* head,
                       const AroundFn* tail);

// As host_phases with one part per task, for phased work whose part p in phase f reads and
// writes only what parts p - 1, p and p + 1 wrote in phase f - 1 or what its own earlier
// phases ordered before it (a wavefront): part p starts phase f once those three parts are
// done with phase f - 1, not once every part is. A task then waits on its two neighbours
// only: a late task holds up its neighbours at once and tasks further away only as its lag
// reaches them, not every task at every phase. Task t runs part t's phases in order. A waiting task (on its
// neighbours, or done with its own part) runs the next phase of a part whose task has not
// started at once, and of any part after about 200 us, once that phase may start (each
// runs once), so any one task finishes the call. One part: all inline.
void host_wavefront(std::int64_t parts, std::int64_t phases, const PhaseFn& body);

// Phases that are planned as the work goes: after the last item of step s, the task that
// ran it runs the step's serial tail and plans step s + 1, whose item count and owners may
// differ from step to step. A Program has
//   bool plan(std::int64_t step)         -- plans step s (0 first); false when there is
//                                           none, which ends the call;
//   std::int64_t items(std::int64_t step) const
//                                        -- items of a planned step (at most max_items);
//                                           a step of none has its tail run at once;
//   std::int64_t owner(std::int64_t step, std::int64_t item) const
//                                        -- the task, in [0, tasks), that runs the item
//                                           first: the one holding its data from before;
//   void run(std::int64_t step, std::int64_t item, std::int64_t task)
//                                        -- the item; `task` names the task running it,
//                                           for per-task scratch;
//   void tail(std::int64_t step)         -- after every item of the step;
// and, where each owner's items form one run, optionally
//   std::pair<std::int64_t, std::int64_t> own_items(std::int64_t step, std::int64_t task) const
//                                        -- the items [first, end) that owner() gives to
//                                           `task`, so they are not searched for.
// and, optionally,
//   bool wait_work(std::int64_t step, std::int64_t task) const
//                                        -- one piece of work for a task waiting on the
//                                           step's end (see WaitFn); true when one ran.
// plan and tail are called by one task at a time, ordered after every item before them; a
// planned step's items and owners stay as planned until the call ends (a task late to a
// step may still read them). Nothing may fail (an internal error aborts) and no item may
// wait for another.

// When a task done with its own items of a step takes the others' (SpinWait ticks of its
// wait for the step to end): items of owners that have not reached the step after `behind`,
// items of any owner after `any`. Items of owners that have not started at all (the pool has
// not run their tasks yet) are taken at once.
struct StealAfter {
  std::uint64_t behind, any;
};

// Runs steps 0, 1, .. of `program` as planned, on `tasks` tasks of one host_parallelize call
// (so every item runs under the caller's MXCSR; one task: all on the calling thread, in
// order). Each task runs its own items of a step in item order, then waits for the step to
// end (SpinWait), taking unclaimed items of other owners by `steal` (each item runs once):
// forward from the end of its own run when the owners hold runs, else from the last item
// back, away from the items their late owners start on. No task leaves before the last step ends. Step 0 is planned
// on the calling thread, before any task starts.
template <class Program>
void host_steps(std::int64_t tasks, std::int64_t max_items, Program& program, StealAfter steal);

namespace phases_detail {

template <class Program>
concept WaitWorks = requires(const Program& p, std::int64_t i) {
  { p.wait_work(i, i) } -> std::convertible_to<bool>;
};

template <class Program>
concept OwnsRuns = requires(const Program& p, std::int64_t i) {
  { p.own_items(i, i) } -> std::convertible_to<std::pair<std::int64_t, std::int64_t>>;
};

// Step s's item count, held to max_items on every path, the inline one too: a program
// that plans more than its caller sized for is a broken invariant, whatever the task count.
template <class Program>
std::int64_t planned_items(const Program& program, std::int64_t s, std::int64_t max_items) {
  const std::int64_t count = program.items(s);
  if (count > max_items) DERUZO_ABORT("host_steps: a step has more items than planned");
  return count;
}

// The tasks of one host_steps call.
template <class Program>
class Team {
 public:
  Team(Program& program, std::int64_t tasks, std::int64_t max_items, StealAfter steal)
      : program_(program), tasks_(tasks), max_items_(max_items), steal_(steal),
        claims_(std::make_unique<Claim[]>(static_cast<std::size_t>(std::max<std::int64_t>(max_items, 1)))),
        group_(std::make_unique<Counter[]>(static_cast<std::size_t>(max_items / kGroup + 1))),
        seen_(std::make_unique<Seen[]>(static_cast<std::size_t>(tasks))) {}

  // Plans and opens the first step with items; false when the call has none.
  bool open() {
    publish_from(0);
    return current_.load(std::memory_order_relaxed) != kEnd;
  }

  void work(std::int64_t t) {
    for (;;) {
      const std::int64_t s = current_.load(std::memory_order_acquire);
      if (s == kEnd) return;
      if (seen_[t].step.load(std::memory_order_relaxed) < 0) arrived_.fetch_add(1, std::memory_order_relaxed);
      seen_[t].step.store(s, std::memory_order_relaxed);
      const std::int64_t count = program_.items(s);
      if constexpr (OwnsRuns<Program>) {
        const auto [i0, i1] = program_.own_items(s, t);
        for (std::int64_t i = i0; i < i1; ++i) take(s, count, i, t);
      } else {
        for (std::int64_t i = 0; i < count; ++i)
          if (program_.owner(s, i) == t) take(s, count, i, t);
      }
      SpinWait wait;
      for (unsigned polls = 1; current_.load(std::memory_order_acquire) == s; ++polls) {
        if constexpr (WaitWorks<Program>) {
          if (program_.wait_work(s, t)) {
            wait.restart();  // busy, not waiting: no stealing on its account
            continue;
          }
        }
        if ((polls & 15) == 0) {
          const std::uint64_t waited = wait.waited();
          if (waited >= steal_.any) help(s, t, Whose::any);
          else if (waited >= steal_.behind) help(s, t, Whose::behind);
          else if (arrived_.load(std::memory_order_relaxed) < tasks_) help(s, t, Whose::unstarted);
        }
        wait.pause();
      }
    }
  }

 private:
  static constexpr std::int64_t kEnd = INT64_MAX;  // the step counter once all is done
  // Items per completion counter: the items of a step count up on their group's counter
  // and the last of each group on the step's, so no cache line takes more than a few of the
  // step's atomic updates. The last to count sets a counter back to 0 for the next step: the
  // line is in its cache then, while the task opening the step would have to fetch them all.
  static constexpr std::int64_t kGroup = 8;

  struct alignas(64) Counter {
    std::atomic<std::int64_t> done{0};
  };
  struct alignas(64) Claim {  // on a line of its own: owners claim their own items at once
    std::atomic<std::int64_t> step{-1};  // the last step the item was claimed in
  };
  struct alignas(64) Seen {
    std::atomic<std::int64_t> step{-1};  // the last step the task started on
  };

  bool claim(std::int64_t i, std::int64_t s) {
    std::int64_t old = claims_[i].step.load(std::memory_order_relaxed);
    while (old < s)
      if (claims_[i].step.compare_exchange_weak(old, s, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    return false;
  }

  // Item i of step s, of `count` items.
  void take(std::int64_t s, std::int64_t count, std::int64_t i, std::int64_t t) {
    if (!claim(i, s)) return;
    program_.run(s, i, t);
    // The last item of a group counts the group done, and the last group runs the tail and
    // opens the next step; the acquire-release chain of the counts hands every item's
    // writes to it, and the release on the step counter to the next step's tasks.
    const std::int64_t g = i / kGroup;
    Counter& group = group_[g];
    if (group.done.fetch_add(1, std::memory_order_acq_rel) + 1 != std::min(kGroup, count - g * kGroup)) return;
    group.done.store(0, std::memory_order_relaxed);
    if (groups_done_.fetch_add(1, std::memory_order_acq_rel) + 1 != (count + kGroup - 1) / kGroup) return;
    groups_done_.store(0, std::memory_order_relaxed);
    program_.tail(s);
    publish_from(s + 1);
  }

  enum class Whose { unstarted, behind, any };

  // Unclaimed items of other owners, in the order host_steps states: of owners that have
  // not started, that have not reached the step, or of any.
  void help(std::int64_t s, std::int64_t t, Whose whose) {
    const std::int64_t count = program_.items(s);
    std::int64_t from = 0;
    if constexpr (OwnsRuns<Program>) from = program_.own_items(s, t).second % count;
    for (std::int64_t e = 0; e < count; ++e) {
      const std::int64_t i = OwnsRuns<Program> ? (from + e) % count : count - 1 - e;
      const std::int64_t o = program_.owner(s, i);
      if (o == t) continue;
      if (whose != Whose::any && seen_[o].step.load(std::memory_order_relaxed) >= (whose == Whose::behind ? s : 0))
        continue;
      take(s, count, i, t);
    }
  }

  // Plans the steps from s on, running the tails of those without items on the way, and
  // opens the first with items (or ends the call).
  void publish_from(std::int64_t s) {
    for (;; ++s) {
      if (!program_.plan(s)) {
        current_.store(kEnd, std::memory_order_release);
        return;
      }
      const std::int64_t count = planned_items(program_, s, max_items_);
      if (count > 0) {
        current_.store(s, std::memory_order_release);
        return;
      }
      program_.tail(s);
    }
  }

  Program& program_;
  const std::int64_t tasks_, max_items_;
  const StealAfter steal_;
  std::unique_ptr<Claim[]> claims_;
  std::unique_ptr<Counter[]> group_;
  std::unique_ptr<Seen[]> seen_;
  alignas(64) std::atomic<std::int64_t> current_{0};
  alignas(64) std::atomic<std::int64_t> groups_done_{0};
  alignas(64) std::atomic<std::int64_t> arrived_{0};  // tasks that have started
};

}  // namespace phases_detail

template <class Program>
void host_steps(std::int64_t tasks, std::int64_t max_items, Program& program, StealAfter steal) {
  if (tasks <= 1) {
    for (std::int64_t s = 0; program.plan(s); ++s) {
      const std::int64_t count = phases_detail::planned_items(program, s, max_items);
      for (std::int64_t i = 0; i < count; ++i) program.run(s, i, 0);
      program.tail(s);
    }
    return;
  }
  phases_detail::Team<Program> team(program, tasks, max_items, steal);
  if (!team.open()) return;
  host_parallelize([&](std::int64_t t) { team.work(t); }, tasks);
}

}  // namespace deruzo::core
