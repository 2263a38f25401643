#include "core/phases.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {
namespace {

// Any task's part is taken over after this many SpinWait ticks (a few microseconds).
constexpr StealAfter kSteal{15000, 15000};

// The same parts in every phase, task t owning [owners[t], owners[t + 1]).
class FixedPhases {
 public:
  FixedPhases(std::span<const std::int64_t> owners, std::int64_t phases, const PhaseFn& body,
              const WaitFn* wait = nullptr)
      : owners_(owners), phases_(phases), body_(body), wait_(wait), owner_of_(static_cast<std::size_t>(owners.back())) {
    for (std::size_t t = 0; t + 1 < owners.size(); ++t)
      std::fill(owner_of_.begin() + owners[t], owner_of_.begin() + owners[t + 1], static_cast<std::int64_t>(t));
  }
  bool plan(std::int64_t f) const { return f < phases_; }
  std::int64_t items(std::int64_t) const { return owners_.back(); }
  std::int64_t owner(std::int64_t, std::int64_t part) const { return owner_of_[static_cast<std::size_t>(part)]; }
  std::pair<std::int64_t, std::int64_t> own_items(std::int64_t, std::int64_t t) const {
    return {owners_[static_cast<std::size_t>(t)], owners_[static_cast<std::size_t>(t) + 1]};
  }
  void run(std::int64_t f, std::int64_t part, std::int64_t) const { body_(f, part); }
  void tail(std::int64_t) const {}
  bool wait_work(std::int64_t f, std::int64_t t) const { return wait_ != nullptr && (*wait_)(f, t); }

 private:
  const std::span<const std::int64_t> owners_;
  const std::int64_t phases_;
  const PhaseFn& body_;
  const WaitFn* const wait_;  // host_phases' work for the waits, if any
  std::vector<std::int64_t> owner_of_;
};

// One phase of parts the caller dealt as equal shares of work, with no data of theirs in
// any core's cache: a task done with its own run takes parts of the others' at once (from
// their fronts, as their owners do), and leaves when none is left; the parallel call's end
// orders the writes of the parts still running. (Parts dealt by count keep the delayed
// stealing even in one phase: a rotation sweep's vector pass finds its columns in the
// owner's cache, and taking them at once measured slower.) With a head, each task runs it
// first; with a tail, each task waits until every part is done, then runs it.
void run_at_once(std::span<const std::int64_t> owners, const PhaseFn& body, const AroundFn* head = nullptr,
                 const AroundFn* tail = nullptr) {
  StageParts stage(owners, body, tail != nullptr);
  host_parallelize(
      [&](std::int64_t t) {
        if (head != nullptr) (*head)(t, stage.tasks());
        stage.take(t);
        if (tail == nullptr) return;
        stage.wait_done();
        (*tail)(t, stage.tasks());
      },
      stage.tasks());
}

// Every part of every phase on the calling thread, in order (nothing to build for one task).
void run_inline(std::int64_t parts, std::int64_t phases, const PhaseFn& body) {
  for (std::int64_t f = 0; f < phases; ++f)
    for (std::int64_t p = 0; p < parts; ++p) body(f, p);
}

void run_fixed(std::span<const std::int64_t> owners, std::int64_t phases, const PhaseFn& body,
               const WaitFn* wait = nullptr) {
  FixedPhases program(owners, phases, body, wait);
  host_steps(static_cast<std::int64_t>(owners.size()) - 1, owners.back(), program, kSteal);
}

// How long (SpinWait ticks) a task waits on a neighbour before it takes another part's phase:
// about 200 us, long against a phase, short against a time slice the system took away.
constexpr std::uint64_t kWaveSteal = 520000;

// The progress of one part of a wavefront: `claimed` phases taken by some task, `done`
// finished (the release that publishes a phase's writes to the parts next to it).
struct alignas(64) Front {
  std::atomic<std::int64_t> claimed{0};
  std::atomic<std::int64_t> done{0};
};

// Whether a part's own task has started, on a line of its own: read by every waiting task.
struct alignas(64) Started {
  std::atomic<bool> yes{false};
};

class Wavefront {
 public:
  Wavefront(std::int64_t parts, std::int64_t phases, const PhaseFn& body)
      : parts_(parts), phases_(phases), body_(body), fronts_(std::make_unique<Front[]>(static_cast<std::size_t>(parts))),
        started_(std::make_unique<Started[]>(static_cast<std::size_t>(parts))) {}

  void work(std::int64_t t) {
    started_[t].yes.store(true, std::memory_order_relaxed);
    for (;;) {
      const std::int64_t f = fronts_[t].claimed.load(std::memory_order_relaxed);
      if (f >= phases_) break;
      if (!ready(t, f)) {
        SpinWait wait;
        for (unsigned polls = 1; fronts_[t].claimed.load(std::memory_order_relaxed) == f && !ready(t, f); ++polls) {
          if ((polls & 15) == 0 && help(t, wait.waited() >= kWaveSteal)) wait.restart();
          wait.pause();
        }
      }
      take(t, f);
    }
    // Done with its own part: the others' phases that may start, as while waiting, until
    // every part is done (taken at once, they would move rows from the cores that hold them).
    SpinWait wait;
    for (unsigned polls = 1; finished_.load(std::memory_order_acquire) < parts_; ++polls) {
      if ((polls & 15) == 0 && help(t, wait.waited() >= kWaveSteal)) wait.restart();
      wait.pause();
    }
  }

 private:
  // Phase f of part p may start: p and its neighbours are done with phase f - 1.
  bool ready(std::int64_t p, std::int64_t f) const {
    if (fronts_[p].done.load(std::memory_order_acquire) < f) return false;
    if (p > 0 && fronts_[p - 1].done.load(std::memory_order_acquire) < f) return false;
    return p + 1 == parts_ || fronts_[p + 1].done.load(std::memory_order_acquire) >= f;
  }

  // Phase f of part p, if no task has claimed it yet; true when this task ran it.
  bool take(std::int64_t p, std::int64_t f) {
    std::int64_t want = f;
    if (!fronts_[p].claimed.compare_exchange_strong(want, f + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    body_(f, p);
    fronts_[p].done.store(f + 1, std::memory_order_release);
    if (f + 1 == phases_) finished_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

  // One phase of another part that may start: of a part whose task has not started, or,
  // with `any`, of any part, nearest task t first. True when one ran.
  bool help(std::int64_t t, bool any) {
    for (std::int64_t d = 1; d < parts_; ++d)
      for (const std::int64_t p : {t - d, t + d}) {
        if (p < 0 || p >= parts_) continue;
        if (!any && started_[p].yes.load(std::memory_order_relaxed)) continue;
        const std::int64_t f = fronts_[p].claimed.load(std::memory_order_relaxed);
        if (f < phases_ && ready(p, f) && take(p, f)) return true;
      }
    return false;
  }

  const std::int64_t parts_, phases_;
  const PhaseFn& body_;
  std::unique_ptr<Front[]> fronts_;
  std::unique_ptr<Started[]> started_;
  alignas(64) std::atomic<std::int64_t> finished_{0};  // parts done with every phase
};

// Aborts unless owners holds at least one task's bounds, from part 0, in order.
void check_owners(std::span<const std::int64_t> owners) {
  if (owners.size() < 2) DERUZO_ABORT("host_phases: no owners");
  if (owners.front() != 0) DERUZO_ABORT("host_phases: owners do not start at part 0");
  for (std::size_t t = 1; t < owners.size(); ++t)
    if (owners[t] < owners[t - 1]) DERUZO_ABORT("host_phases: owners out of order");
}

}  // namespace

StageParts::StageParts(std::span<const std::int64_t> owners, const PhaseFn& body, bool counted)
    : owners_(owners), body_(body), tasks_(static_cast<std::int64_t>(owners.size()) - 1), parts_(owners.back()),
      counted_(counted) {
  on_heap_ = tasks_ > kOnStack ? std::make_unique<Run[]>(static_cast<std::size_t>(tasks_)) : nullptr;
  runs_ = on_heap_ ? on_heap_.get() : on_stack_.data();
  for (std::int64_t t = 0; t < tasks_; ++t)
    runs_[t].next.store(owners_[static_cast<std::size_t>(t)], std::memory_order_relaxed);
}

void StageParts::take(std::int64_t t) {
  for (std::int64_t u = 0; u < tasks_; ++u) {
    const std::int64_t v = (t + u) % tasks_, end = owners_[static_cast<std::size_t>(v) + 1];
    std::atomic<std::int64_t>& next = runs_[v].next;
    if (next.load(std::memory_order_relaxed) >= end) continue;
    for (std::int64_t c = next.fetch_add(1, std::memory_order_relaxed); c < end;
         c = next.fetch_add(1, std::memory_order_relaxed)) {
      body_(0, c);
      if (counted_) done_.fetch_add(1, std::memory_order_release);
    }
  }
}

void StageParts::wait_done() const {
  if (!counted_) DERUZO_ABORT("StageParts: wait_done on parts not counted");
  // Every part is taken once any task's take() has returned, each by a task that runs it
  // at once.
  for (SpinWait wait; done_.load(std::memory_order_acquire) < parts_;) wait.pause();
}

namespace {

// host_phases over `tasks` tasks dealt contiguous ranges of the parts.
void dealt_phases(std::int64_t tasks, std::int64_t parts, std::int64_t phases, const PhaseFn& body,
                  const WaitFn* wait) {
  if (parts < 1 || phases < 1) return;
  tasks = std::clamp<std::int64_t>(tasks, 1, parts);
  if (tasks == 1) return run_inline(parts, phases, body);
  std::vector<std::int64_t> owners(static_cast<std::size_t>(tasks) + 1);
  for (std::int64_t t = 0; t < tasks; ++t) owners[static_cast<std::size_t>(t)] = task_range(t, parts, tasks).first;
  owners.back() = parts;
  run_fixed(owners, phases, body, wait);
}

}  // namespace

void host_phases(std::int64_t tasks, std::int64_t parts, std::int64_t phases, const PhaseFn& body) {
  dealt_phases(tasks, parts, phases, body, nullptr);
}

void host_phases(std::int64_t parts, std::int64_t phases, const PhaseFn& body, const WaitFn& wait) {
  dealt_phases(parts, parts, phases, body, &wait);
}

void host_phases(std::span<const std::int64_t> owners, std::int64_t phases, const PhaseFn& body) {
  check_owners(owners);
  const std::int64_t tasks = static_cast<std::int64_t>(owners.size()) - 1, parts = owners.back();
  if (parts < 1 || phases < 1) return;
  if (tasks == 1) return run_inline(parts, phases, body);
  if (phases == 1) return run_at_once(owners, body);
  run_fixed(owners, phases, body);
}

void host_parts_around(std::span<const std::int64_t> owners, const PhaseFn& body, const AroundFn* head,
                       const AroundFn* tail) {
  check_owners(owners);
  const std::int64_t tasks = static_cast<std::int64_t>(owners.size()) - 1, parts = owners.back();
  if (tasks == 1) {
    if (head != nullptr) (*head)(0, 1);
    run_inline(parts, 1, body);
    if (tail != nullptr) (*tail)(0, 1);
    return;
  }
  run_at_once(owners, body, head, tail);
}

void host_wavefront(std::int64_t parts, std::int64_t phases, const PhaseFn& body) {
  if (parts < 1 || phases < 1) return;
  if (parts == 1) return run_inline(parts, phases, body);
  Wavefront front(parts, phases, body);
  host_parallelize([&](std::int64_t t) { front.work(t); }, parts);
}

}  // namespace deruzo::core
