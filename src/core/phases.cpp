#include "core/phases.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/parallel.hpp"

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

struct alignas(64) Part {
  std::atomic<std::int64_t> claimed{0};  // phases of this part claimed so far
  std::atomic<bool> present{false};      // its task has started
};

class Team {
 public:
  Team(std::int64_t tasks, std::int64_t parts, std::int64_t phases, const PhaseFn& body)
      : tasks_(tasks), parts_(parts), phases_(phases), body_(body),
        part_(std::make_unique<Part[]>(static_cast<std::size_t>(parts))), groups_((parts + kGroup - 1) / kGroup),
        group_(std::make_unique<Counter[]>(static_cast<std::size_t>(groups_))) {
    for (std::int64_t g = 0; g < groups_; ++g) group_[g].left.store(group_size(g), std::memory_order_relaxed);
    left_.store(groups_, std::memory_order_relaxed);
  }

  void work(std::int64_t t) {
    const auto [own0, own1] = task_range(t, parts_, tasks_);
    for (std::int64_t c = own0; c < own1; ++c) part_[c].present.store(true, std::memory_order_relaxed);
    arrived_.fetch_add(1, std::memory_order_relaxed);
    std::int64_t f = phase_.load(std::memory_order_acquire);
    while (f < phases_) {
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

  const std::int64_t tasks_, parts_, phases_;
  const PhaseFn& body_;
  std::unique_ptr<Part[]> part_;
  const std::int64_t groups_;
  std::unique_ptr<Counter[]> group_;
  alignas(64) std::atomic<std::int64_t> phase_{0};
  alignas(64) std::atomic<std::int64_t> left_{0};
  alignas(64) std::atomic<std::int64_t> arrived_{0};
};

}  // namespace

void host_phases(std::int64_t tasks, std::int64_t parts, std::int64_t phases, const PhaseFn& body) {
  if (parts < 1 || phases < 1) return;
  tasks = std::clamp<std::int64_t>(tasks, 1, parts);
  if (tasks == 1) {
    for (std::int64_t f = 0; f < phases; ++f)
      for (std::int64_t p = 0; p < parts; ++p) body(f, p);
    return;
  }
  Team team(tasks, parts, phases, body);
  host_parallelize([&](std::int64_t t) { team.work(t); }, tasks);
}

}  // namespace deruzo::core
