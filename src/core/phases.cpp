#include "core/phases.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {
namespace {

// Time stamp counter ticks (about 2.5 to 4 per nanosecond).
constexpr std::uint64_t kStealAfter = 15000;  // a present task's part is taken over after this

// Parts per completion counter: the parts of a phase count down on their group's counter
// and the last of each group on the phase's, so no cache line takes more than a few of the
// phase's atomic updates.
constexpr std::int64_t kGroup = 8;

struct alignas(64) Counter {
  std::atomic<std::int64_t> left{0};
};

struct alignas(64) Run {
  std::atomic<std::int64_t> next{0};  // the next part of a task's run, when parts are taken at once
};

struct alignas(64) Part {
  std::atomic<std::int64_t> claimed{0};  // phases of this part claimed so far
  std::atomic<bool> present{false};      // its task has started
};

class Team {
 public:
  // Task t owns parts [owners[t], owners[t + 1]).
  Team(std::span<const std::int64_t> owners, std::int64_t phases, const PhaseFn& body, bool at_once)
      : owners_(owners), tasks_(static_cast<std::int64_t>(owners.size()) - 1), parts_(owners.back()),
        phases_(phases), body_(body),
        run_(at_once ? std::make_unique<Run[]>(static_cast<std::size_t>(tasks_)) : nullptr),
        part_(at_once ? nullptr : std::make_unique<Part[]>(static_cast<std::size_t>(parts_))),
        groups_(at_once ? 0 : (parts_ + kGroup - 1) / kGroup),
        group_(std::make_unique<Counter[]>(static_cast<std::size_t>(groups_))) {
    if (run_)
      for (std::int64_t t = 0; t < tasks_; ++t) run_[t].next.store(owners_[t], std::memory_order_relaxed);
    for (std::int64_t g = 0; g < groups_; ++g) group_[g].left.store(group_size(g), std::memory_order_relaxed);
    left_.store(groups_, std::memory_order_relaxed);
  }

  void work(std::int64_t t) {
    const std::int64_t own0 = owners_[t], own1 = owners_[t + 1];
    if (!run_)
      for (std::int64_t c = own0; c < own1; ++c) part_[c].present.store(true, std::memory_order_relaxed);
    arrived_.fetch_add(1, std::memory_order_relaxed);
    std::int64_t f = phase_.load(std::memory_order_acquire);
    while (f < phases_) {
      if (run_) return run_at_once(t);
      for (std::int64_t c = own0; c < own1; ++c)
        if (claim(c, f)) run(f, c);
      SpinWait wait;
      for (unsigned spins = 0;; ++spins) {
        const std::int64_t g = phase_.load(std::memory_order_acquire);
        if (g != f) {
          f = g;
          break;
        }
        if ((spins & 15) == 15) {
          const bool late = wait.waited() > kStealAfter;
          if ((late || arrived_.load(std::memory_order_relaxed) < tasks_) && help(f, own1, late)) continue;
        }
        wait.pause();
      }
    }
  }

 private:
  bool claim(std::int64_t c, std::int64_t f) {
    std::int64_t expected = f;
    return part_[c].claimed.load(std::memory_order_relaxed) == f &&
           part_[c].claimed.compare_exchange_strong(expected, f + 1, std::memory_order_acq_rel);
  }

  void run(std::int64_t f, std::int64_t c) {
    body_(f, c);
    // The last part of a group counts the group done, and the last group opens the next
    // phase; the acquire-release chain of the counts hands every part's writes to the one
    // that opens it, and the release on the phase to the next phase's tasks.
    Counter& group = group_[c / kGroup];
    if (group.left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    group.left.store(group_size(c / kGroup), std::memory_order_relaxed);
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      left_.store(groups_, std::memory_order_relaxed);
      phase_.store(f + 1, std::memory_order_release);
    }
  }

  // One phase of parts the caller dealt as equal shares of work, with no data of theirs in
  // any core's cache: a task done with its own run takes parts of the others' at once (from
  // their fronts, as their owners do), and leaves when none is left; the parallel call's end
  // orders the writes of the parts still running. (Parts dealt by count keep the delayed
  // stealing even in one phase: a rotation sweep's vector pass finds its columns in the
  // owner's cache, and taking them at once measured slower.)
  void run_at_once(std::int64_t t) {
    const std::int64_t f = 0;
    for (std::int64_t u = 0; u < tasks_; ++u) {
      const std::int64_t v = (t + u) % tasks_, end = owners_[v + 1];
      std::atomic<std::int64_t>& next = run_[v].next;
      if (next.load(std::memory_order_relaxed) >= end) continue;
      for (std::int64_t c = next.fetch_add(1, std::memory_order_relaxed); c < end;
           c = next.fetch_add(1, std::memory_order_relaxed))
        body_(f, c);
    }
  }

  std::int64_t group_size(std::int64_t g) const { return std::min(kGroup, parts_ - g * kGroup); }

  // Runs one unclaimed part of phase f, looking from part `from` on: one whose task has not
  // started, or, when `late`, any. True when it ran one.
  bool help(std::int64_t f, std::int64_t from, bool late) {
    for (std::int64_t i = 0; i < parts_; ++i) {
      const std::int64_t c = (from + i) % parts_;
      if ((late || !part_[c].present.load(std::memory_order_relaxed)) && claim(c, f)) {
        run(f, c);
        return true;
      }
    }
    return false;
  }

  const std::span<const std::int64_t> owners_;
  const std::int64_t tasks_, parts_, phases_;
  const PhaseFn& body_;
  std::unique_ptr<Run[]> run_;    // taking parts at once
  std::unique_ptr<Part[]> part_;  // else
  const std::int64_t groups_;
  std::unique_ptr<Counter[]> group_;
  alignas(64) std::atomic<std::int64_t> phase_{0};
  alignas(64) std::atomic<std::int64_t> left_{0};
  alignas(64) std::atomic<std::int64_t> arrived_{0};
};

// Every part of every phase on the calling thread, in order.
void run_inline(std::int64_t parts, std::int64_t phases, const PhaseFn& body) {
  for (std::int64_t f = 0; f < phases; ++f)
    for (std::int64_t p = 0; p < parts; ++p) body(f, p);
}

// The team over parts dealt as `owners`; `at_once` only with one phase.
void run_team(std::span<const std::int64_t> owners, std::int64_t phases, const PhaseFn& body, bool at_once) {
  Team team(owners, phases, body, at_once);
  host_parallelize([&](std::int64_t t) { team.work(t); }, static_cast<std::int64_t>(owners.size()) - 1);
}

}  // namespace

void host_phases(std::int64_t tasks, std::int64_t parts, std::int64_t phases, const PhaseFn& body) {
  if (parts < 1 || phases < 1) return;
  tasks = std::clamp<std::int64_t>(tasks, 1, parts);
  if (tasks == 1) return run_inline(parts, phases, body);
  std::vector<std::int64_t> owners(static_cast<std::size_t>(tasks) + 1);
  for (std::int64_t t = 0; t < tasks; ++t) owners[static_cast<std::size_t>(t)] = task_range(t, parts, tasks).first;
  owners.back() = parts;
  run_team(owners, phases, body, false);
}

void host_phases(std::span<const std::int64_t> owners, std::int64_t phases, const PhaseFn& body) {
  if (owners.size() < 2) DERUZO_ABORT("host_phases: no owners");
  const std::int64_t tasks = static_cast<std::int64_t>(owners.size()) - 1, parts = owners.back();
  if (owners.front() != 0) DERUZO_ABORT("host_phases: owners do not start at part 0");
  for (std::size_t t = 1; t < owners.size(); ++t)
    if (owners[t] < owners[t - 1]) DERUZO_ABORT("host_phases: owners out of order");
  if (parts < 1 || phases < 1) return;
  if (tasks == 1) return run_inline(parts, phases, body);
  run_team(owners, phases, body, phases == 1);
}

}  // namespace deruzo::core
