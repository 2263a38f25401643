// The phased parallel call: every part of every phase once, phases in order (or after their
// neighbours' last phase, for a wavefront), under the caller's floating-point mode, and
// complete however few tasks the pool runs at once.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "test_support.hpp"

namespace {

using deruzo::core::host_phases;
using deruzo::core::host_steps;

// Runs `phases` phases of `parts` parts and checks, inside each body, that every part of
// the previous phase has finished and none of the next has started; then that each
// (phase, part) ran exactly once. With slow_us > 0 one part of each phase busy-waits that
// long, so the other tasks run out of work and wait (long enough to yield their cores).
// With `owners` the parts are dealt by those bounds instead of by tasks.
void check_schedule(std::int64_t tasks, std::int64_t parts, std::int64_t phases, const std::string& what,
                    int slow_us = 0, std::span<const std::int64_t> owners = {}) {
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(parts * phases));
  std::atomic<std::int64_t> finished{0};
  std::atomic<bool> ordered{true};
  const auto body = [&](std::int64_t f, std::int64_t p) {
    if (finished.load() < f * parts || finished.load() >= (f + 1) * parts) ordered = false;
    runs[static_cast<std::size_t>(f * parts + p)].fetch_add(1);
    if (slow_us > 0 && p == (f * 5) % parts) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(slow_us);
      while (std::chrono::steady_clock::now() < until) _mm_pause();
    }
    finished.fetch_add(1);
  };
  if (owners.empty()) {
    host_phases(tasks, parts, phases, body);
  } else {
    host_phases(owners, phases, body);
  }
  EXPECT_TRUE(ordered.load()) << what;
  for (std::int64_t i = 0; i < parts * phases; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << what << " " << i;
}

TEST(Phases, EveryPartOfEveryPhaseOnceAndInOrder) {
  // Tasks beyond the parts are not started; fewer tasks share the parts in ranges.
  struct Case {
    std::int64_t tasks, parts, phases;
  } cases[] = {{1, 1, 5}, {1, 4, 5}, {2, 2, 1}, {3, 3, 200}, {3, 13, 50}, {32, 32, 300},
               {8, 128, 40}, {200, 200, 20}, {9, 4, 10}, {5, 5, 0}, {0, 5, 3}, {4, 0, 5}};
  for (const Case& c : cases)
    check_schedule(c.tasks, c.parts, c.phases, std::to_string(c.tasks) + " tasks, " + std::to_string(c.parts) + " parts");
}

TEST(Phases, CompleteInOrderThroughASlowPart) {
  // Part counts that leave a short last completion group, and one task per part.
  struct Case {
    std::int64_t tasks, parts, phases;
  } cases[] = {{8, 24, 12}, {6, 13, 12}, {17, 17, 8}, {3, 100, 6}};
  for (const Case& c : cases)
    check_schedule(c.tasks, c.parts, c.phases, std::to_string(c.tasks) + " tasks, " + std::to_string(c.parts) + " parts, slow",
                   2000);
}

TEST(Phases, PartsDealtByTheCallersOwners) {
  // Uneven runs, empty ones among them, and a single owner.
  const std::vector<std::vector<std::int64_t>> cases = {
      {0, 1, 9, 10}, {0, 0, 5, 5, 12}, {0, 30, 31, 31, 31, 40}, {0, 7}, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}};
  for (const auto& owners : cases) {
    const std::string what = std::to_string(owners.size() - 1) + " owners of " + std::to_string(owners.back()) + " parts";
    check_schedule(0, owners.back(), 20, what, 0, owners);
    check_schedule(0, owners.back(), 6, what + ", slow", 2000, owners);
  }
}

TEST(Phases, EachThreadTakesAnOwnersPartsInOrder) {
  // Owners run their own parts first to last, and a task taking over parts of another
  // (late, or at once in a call of one phase) moves forward through them too: within one
  // owner's parts, the parts any one thread ran were started in increasing order. One,
  // three and many owners, in one phase and in four, with a slow part so that the others
  // take over.
  const std::vector<std::vector<std::int64_t>> cases = {
      {0, 12},
      {0, 4, 9, 17},
      {0, 3, 3, 10, 11, 30, 31, 44, 60},
      {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80}};
  for (const std::int64_t phases : {1, 4}) {
    for (const auto& owners : cases) {
      const std::int64_t parts = owners.back();
      std::vector<std::thread::id> who(static_cast<std::size_t>(parts * phases));
      std::vector<std::int64_t> when(who.size());
      std::vector<std::atomic<int>> runs(who.size());
      std::atomic<std::int64_t> clock{0};
      host_phases(owners, phases, [&](std::int64_t f, std::int64_t p) {
        const auto i = static_cast<std::size_t>(f * parts + p);
        when[i] = clock.fetch_add(1);
        who[i] = std::this_thread::get_id();
        runs[i].fetch_add(1);
        if (p == (f * 7) % parts) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
          while (std::chrono::steady_clock::now() < until) _mm_pause();
        }
      });
      const std::string what = std::to_string(owners.size() - 1) + " owners of " + std::to_string(parts) + " parts, " +
                               std::to_string(phases) + " phases";
      for (std::size_t i = 0; i < who.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << what << " " << i;
      for (std::int64_t f = 0; f < phases; ++f)
        for (std::size_t t = 0; t + 1 < owners.size(); ++t)
          for (std::int64_t a = owners[t]; a < owners[t + 1]; ++a)
            for (std::int64_t b = a + 1; b < owners[t + 1]; ++b) {
              const auto ia = static_cast<std::size_t>(f * parts + a), ib = static_cast<std::size_t>(f * parts + b);
              if (who[ia] == who[ib]) {
                EXPECT_LT(when[ia], when[ib]) << what << ", phase " << f << ", parts " << a << ", " << b;
              }
            }
    }
  }
}

TEST(Phases, AStuckRunIsTakenOverInOnePhase) {
  // In a call of one phase, the first part of one owner's run holds its thread until a later
  // part of that run has started, which only another task can do (or until a bound of
  // seconds passes, which fails). The stuck run at every position among up to 130 owners:
  // past the first 64, alone among its 64, and last.
  struct Case {
    std::int64_t owners, stuck;
  } cases[] = {{3, 0}, {3, 2}, {32, 31}, {64, 63}, {65, 64}, {70, 5}, {129, 128}, {130, 127}};
  for (const Case& c : cases) {
    // Runs of three parts, every seventh empty but the stuck one.
    std::vector<std::int64_t> owners(static_cast<std::size_t>(c.owners) + 1, 0);
    for (std::int64_t t = 0; t < c.owners; ++t)
      owners[static_cast<std::size_t>(t) + 1] = owners[static_cast<std::size_t>(t)] + (t % 7 == 6 && t != c.stuck ? 0 : 3);
    const std::int64_t first = owners[static_cast<std::size_t>(c.stuck)], parts = owners.back();
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(parts));
    std::atomic<bool> second_started{false}, released{false};
    host_phases(owners, 1, [&](std::int64_t, std::int64_t p) {
      if (p == first + 1) second_started = true;
      if (p == first) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!second_started.load() && std::chrono::steady_clock::now() < until) _mm_pause();
        released = second_started.load();
      }
      runs[static_cast<std::size_t>(p)].fetch_add(1);
    });
    const std::string what = std::to_string(c.owners) + " owners, run " + std::to_string(c.stuck) + " stuck";
    EXPECT_TRUE(released.load()) << what;
    for (std::int64_t i = 0; i < parts; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << what << " " << i;
  }
}

TEST(Phases, WorkInTheWaitsHoldsUpNoPhase) {
  // The first piece of work asked for in any wait (a slow part in every phase makes the
  // other tasks wait) holds its thread until the next phase is complete, the waiting task's
  // own part of it taken over (or until a bound of seconds passes, which fails). Every
  // other call does a short piece up to three times a phase and task. Each part runs once,
  // after every part of the phase before it, and the waits are only ever asked about phases
  // and tasks that exist.
  constexpr std::int64_t kParts = 4, kPhases = 6;
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(kParts * kPhases));
  std::vector<std::atomic<int>> pieces(static_cast<std::size_t>(kParts * kPhases));
  std::atomic<std::int64_t> finished{0};
  std::atomic<bool> ordered{true}, entered{false}, released{false}, in_range{true};
  const auto spin_us = [](int us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) _mm_pause();
  };
  const deruzo::core::PhaseFn body = [&](std::int64_t f, std::int64_t p) {
    if (finished.load() < f * kParts || finished.load() >= (f + 1) * kParts) ordered = false;
    runs[static_cast<std::size_t>(f * kParts + p)].fetch_add(1);
    if (p == f % kParts) spin_us(500);
    finished.fetch_add(1);
  };
  const deruzo::core::WaitFn wait = [&](std::int64_t f, std::int64_t t) {
    if (f < 0 || f >= kPhases || t < 0 || t >= kParts) {
      in_range = false;
      return false;
    }
    if (f + 1 < kPhases && !entered.exchange(true)) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (finished.load() < (f + 2) * kParts && std::chrono::steady_clock::now() < until) _mm_pause();
      released = finished.load() >= (f + 2) * kParts;
      return true;
    }
    if (pieces[static_cast<std::size_t>(f * kParts + t)].fetch_add(1) >= 3) return false;
    spin_us(20);
    return true;
  };
  host_phases(kParts, kPhases, body, wait);
  EXPECT_TRUE(entered.load());
  EXPECT_TRUE(released.load());
  EXPECT_TRUE(ordered.load());
  EXPECT_TRUE(in_range.load());
  for (std::int64_t i = 0; i < kParts * kPhases; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << i;
}

TEST(Phases, CompleteInsideBusyPoolTasks) {
  // Every worker sits inside a task that runs its own phased call: the inner parts whose
  // tasks never start are taken over by the tasks that do run.
  const std::int64_t outer = deruzo::core::host_task_count(1 << 20) * 2;
  std::atomic<std::int64_t> total{0};
  deruzo::core::host_parallelize(
      [&](std::int64_t) {
        host_phases(16, 64, 50, [&](std::int64_t, std::int64_t) { total.fetch_add(1); });
      },
      outer);
  EXPECT_EQ(total.load(), outer * 64 * 50);
}

// Three stages in one launch: a head taking and waiting on a stage of its own (StageParts),
// the launch's parts, then a tail. Every part of each stage runs once, none before every
// part of the stage before it is done, and every task's tail sees every part done; one
// part of each stage busy-waits slow_us, so that the others run out of parts and wait.
void check_around(std::span<const std::int64_t> owners, std::int64_t first_parts, int slow_us, const std::string& what) {
  const std::int64_t tasks = static_cast<std::int64_t>(owners.size()) - 1, parts = owners.back();
  std::vector<std::int64_t> first_owners(static_cast<std::size_t>(tasks) + 1);
  for (std::int64_t t = 0; t < tasks; ++t)
    first_owners[static_cast<std::size_t>(t)] = deruzo::core::task_range(t, first_parts, tasks).first;
  first_owners.back() = first_parts;
  std::vector<std::atomic<int>> first_runs(static_cast<std::size_t>(std::max<std::int64_t>(first_parts, 1)));
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(std::max<std::int64_t>(parts, 1)));
  std::atomic<std::int64_t> first_done{0}, done{0}, tails{0};
  std::atomic<bool> ordered{true};
  const auto slow = [&](std::int64_t p, std::int64_t of) {
    if (slow_us > 0 && p == of / 2) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(slow_us);
      while (std::chrono::steady_clock::now() < until) _mm_pause();
    }
  };
  const deruzo::core::PhaseFn first_body = [&](std::int64_t, std::int64_t p) {
    if (done.load() != 0) ordered = false;
    first_runs[static_cast<std::size_t>(p)].fetch_add(1);
    slow(p, first_parts);
    first_done.fetch_add(1);
  };
  deruzo::core::StageParts first(first_owners, first_body);
  const deruzo::core::AroundFn head = [&](std::int64_t t, std::int64_t) {
    first.take(t);
    first.wait_done();
    if (first_done.load() != first_parts) ordered = false;
  };
  const deruzo::core::AroundFn tail = [&](std::int64_t, std::int64_t n) {
    if (done.load() != parts || n != tasks) ordered = false;
    tails.fetch_add(1);
  };
  deruzo::core::host_parts_around(
      owners,
      [&](std::int64_t, std::int64_t p) {
        if (first_done.load() != first_parts) ordered = false;
        runs[static_cast<std::size_t>(p)].fetch_add(1);
        slow(p, parts);
        done.fetch_add(1);
      },
      &head, &tail);
  EXPECT_TRUE(ordered.load()) << what;
  EXPECT_EQ(tails.load(), tasks) << what;
  for (std::int64_t i = 0; i < first_parts; ++i) ASSERT_EQ(first_runs[static_cast<std::size_t>(i)].load(), 1) << what << " " << i;
  for (std::int64_t i = 0; i < parts; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << what << " " << i;
}

TEST(Phases, StagesAroundThePartsRunInOrderInOneLaunch) {
  // Owners with empty runs, a single task, and more tasks than the pool has workers; the
  // head's stage larger and smaller than the parts, and empty.
  const std::vector<std::vector<std::int64_t>> owner_sets = {
      {0, 5}, {0, 1, 2}, {0, 3, 3, 9, 12}, {0, 0, 0, 7}, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32,
                                                         34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64,
                                                         66, 68, 70, 72, 74, 76, 78, 80, 82, 84, 86, 88, 90, 92, 94, 96}};
  for (const char* w : {"1", "3", static_cast<const char*>(nullptr)}) {
    test_support::Threads threads(w);
    for (const auto& owners : owner_sets)
      for (const std::int64_t first_parts : {0, 1, 37, 200})
        for (const int slow_us : {0, 300})
          check_around(owners, first_parts, slow_us,
                       std::string("workers ") + (w ? w : "unset") + ", " + std::to_string(owners.size() - 1) +
                           " tasks, " + std::to_string(first_parts) + " head parts, slow " + std::to_string(slow_us));
  }
}

TEST(Phases, StagesAroundThePartsCompleteInsideBusyPoolTasks) {
  // Every worker sits inside a task that runs its own staged call: tasks that never start
  // leave their parts of both stages to the tasks that do run.
  const std::int64_t outer = deruzo::core::host_task_count(1 << 20) * 2;
  std::atomic<std::int64_t> total{0};
  deruzo::core::host_parallelize(
      [&](std::int64_t) {
        std::vector<std::int64_t> owners = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64};
        const deruzo::core::PhaseFn count = [&](std::int64_t, std::int64_t) { total.fetch_add(1); };
        deruzo::core::StageParts first(owners, count);
        const deruzo::core::AroundFn head = [&](std::int64_t t, std::int64_t) {
          first.take(t);
          first.wait_done();
        };
        const deruzo::core::AroundFn tail = [&](std::int64_t, std::int64_t) { total.fetch_add(1); };
        deruzo::core::host_parts_around(owners, count, &head, &tail);
      },
      outer);
  EXPECT_EQ(total.load(), outer * (64 + 64 + 16));
}

// The wavefront: phase f of part p starts only once parts p - 1, p and p + 1 are done with
// phase f - 1, so while it runs neither neighbour can have started phase f + 1; and each
// (phase, part) runs once. One part of each phase busy-waits slow_us, long enough that its
// neighbours wait on it and tasks further away run ahead or take over late parts.
void check_wavefront(std::int64_t parts, std::int64_t phases, int slow_us, const std::string& what) {
  std::vector<std::atomic<int>> runs(static_cast<std::size_t>(std::max<std::int64_t>(parts * phases, 1)));
  std::vector<std::atomic<std::int64_t>> started(static_cast<std::size_t>(std::max<std::int64_t>(parts, 1)));
  std::vector<std::atomic<std::int64_t>> done(started.size());
  std::atomic<bool> ordered{true};
  const auto neighbours_fit = [&](std::int64_t f, std::int64_t p) {
    for (std::int64_t q = std::max<std::int64_t>(p - 1, 0); q <= std::min(p + 1, parts - 1); ++q) {
      if (done[static_cast<std::size_t>(q)].load() < f) return false;
      if (q != p && started[static_cast<std::size_t>(q)].load() > f + 1) return false;
    }
    return true;
  };
  deruzo::core::host_wavefront(parts, phases, [&](std::int64_t f, std::int64_t p) {
    const auto i = static_cast<std::size_t>(p);
    if (started[i].fetch_add(1) != f || !neighbours_fit(f, p)) ordered = false;
    runs[static_cast<std::size_t>(f * parts + p)].fetch_add(1);
    if (slow_us > 0 && p == (f * 5) % parts) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(slow_us);
      while (std::chrono::steady_clock::now() < until) _mm_pause();
    }
    if (!neighbours_fit(f, p)) ordered = false;
    done[i].fetch_add(1);
  });
  EXPECT_TRUE(ordered.load()) << what;
  for (std::int64_t i = 0; i < parts * phases; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << what << " " << i;
}

TEST(Wavefront, EachPhaseFollowsItsNeighboursAndRunsOnce) {
  struct Case {
    std::int64_t parts, phases;
    int slow_us;
  } cases[] = {{1, 5, 0}, {2, 40, 0}, {3, 200, 0}, {7, 100, 0}, {32, 300, 0}, {100, 20, 0}, {5, 0, 0}, {0, 5, 0},
               {2, 12, 500}, {5, 12, 500}, {13, 10, 1000}, {32, 8, 300}};
  for (const Case& c : cases)
    check_wavefront(c.parts, c.phases, c.slow_us,
                    std::to_string(c.parts) + " parts, " + std::to_string(c.phases) + " phases, slow " + std::to_string(c.slow_us));
}

TEST(Wavefront, CompletesInsideBusyPoolTasks) {
  // Every worker sits inside a task of its own wavefront: parts whose tasks the pool never
  // starts are run by the tasks that do.
  const std::int64_t outer = deruzo::core::host_task_count(1 << 20) * 2;
  std::atomic<std::int64_t> total{0};
  deruzo::core::host_parallelize(
      [&](std::int64_t) {
        deruzo::core::host_wavefront(16, 30, [&](std::int64_t, std::int64_t) { total.fetch_add(1); });
      },
      outer);
  EXPECT_EQ(total.load(), outer * 16 * 30);
}

// Steps planned by their tails: step s has items(s) items (some steps none), owners dealt
// cyclically from a shift that moves with the step, and one slow item per step. Each item
// and tail checks that the step before is complete and the step itself not yet; the tail
// also writes the next step's plan, which the items then read.
class CountingSteps {
 public:
  CountingSteps(std::int64_t tasks, std::int64_t steps, int slow_us)
      : tasks_(tasks), steps_(steps), slow_us_(slow_us), count_(static_cast<std::size_t>(steps)),
        runs_(static_cast<std::size_t>(steps)) {}

  bool plan(std::int64_t s) {
    if (s != planned_) ordered_ = false;
    if (s >= steps_) return false;
    ++planned_;
    const auto i = static_cast<std::size_t>(s);
    count_[i] = s % 5 == 3 ? 0 : 1 + (s * 7) % 23;
    runs_[i] = std::vector<std::atomic<int>>(static_cast<std::size_t>(count_[i]));
    return true;
  }
  std::int64_t items(std::int64_t s) const { return count_[static_cast<std::size_t>(s)]; }
  std::int64_t owner(std::int64_t s, std::int64_t item) const { return (item + s) % tasks_; }
  void run(std::int64_t s, std::int64_t item, std::int64_t task) {
    if (task < 0 || task >= tasks_ || tails_.load() != s) ordered_ = false;
    runs_[static_cast<std::size_t>(s)][static_cast<std::size_t>(item)].fetch_add(1);
    if (slow_us_ > 0 && item == s % items(s)) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(slow_us_);
      while (std::chrono::steady_clock::now() < until) _mm_pause();
    }
  }
  void tail(std::int64_t s) {
    if (tails_.load() != s) ordered_ = false;
    for (const auto& r : runs_[static_cast<std::size_t>(s)])
      if (r.load() != 1) ordered_ = false;
    tails_.fetch_add(1);
  }

  bool complete() const { return ordered_ && planned_ == steps_ && tails_.load() == steps_; }

 private:
  const std::int64_t tasks_, steps_;
  const int slow_us_;
  std::int64_t planned_ = 0;
  // One element per step, sized up front: a task late to a step may read its count and runs
  // while the next step's are written.
  std::vector<std::int64_t> count_;
  std::vector<std::vector<std::atomic<int>>> runs_;
  std::atomic<std::int64_t> tails_{0};
  std::atomic<bool> ordered_{true};
};

TEST(Steps, EveryItemOnceAndEveryTailInOrder) {
  for (const std::int64_t tasks : {1, 3, 8, 16})
    for (const int slow_us : {0, 500})
      for (const std::int64_t steps : {0, 1, 4, 60}) {
        CountingSteps program(tasks, steps, slow_us);
        host_steps(tasks, 23, program, {20000, 200000});
        EXPECT_TRUE(program.complete()) << tasks << " tasks, " << steps << " steps, slow " << slow_us;
      }
}

TEST(Steps, CompleteInsideBusyPoolTasks) {
  // Every worker runs a task with a planned call of its own: the items of owners whose
  // tasks the pool never starts are taken by those that do, and every tail runs in order.
  const std::int64_t outer = deruzo::core::host_task_count(1 << 20) * 2;
  std::atomic<std::int64_t> complete{0};
  deruzo::core::host_parallelize(
      [&](std::int64_t) {
        CountingSteps program(8, 40, 0);
        host_steps(8, 23, program, {20000, 200000});
        if (program.complete()) complete.fetch_add(1);
      },
      outer);
  EXPECT_EQ(complete.load(), outer);
}

// One step of `count` items, each owned by item mod tasks.
struct OneStep {
  std::int64_t count, tasks;
  bool plan(std::int64_t s) const { return s == 0; }
  std::int64_t items(std::int64_t) const { return count; }
  std::int64_t owner(std::int64_t, std::int64_t item) const { return item % tasks; }
  void run(std::int64_t, std::int64_t, std::int64_t) const {}
  void tail(std::int64_t) const {}
};

TEST(StepsDeathTest, MoreItemsThanPlannedIsAnInternalErrorForEveryTaskCount) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::int64_t tasks : {1, 3}) {
    OneStep program{5, tasks};
    // The abort line goes to standard output; the child sends it where the check reads.
    EXPECT_DEATH(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);
          host_steps(tasks, 4, program, {20000, 200000});
        },
        "ABORT: .*host_steps: a step has more items than planned")
        << tasks << " tasks";
  }
}

TEST(Phases, PartsRunUnderTheCallersMode) {
  // Round toward zero and flush-to-zero set by the caller reach every part, whichever
  // thread runs it; the caller's own mode is left as it was.
  const unsigned before = _mm_getcsr();
  const unsigned mode = (before & ~0x6000u) | 0x6000u | 0x8000u;
  _mm_setcsr(mode);
  std::atomic<int> wrong{0};
  host_phases(8, 40, [&](std::int64_t, std::int64_t) {
    if ((_mm_getcsr() & 0xFFC0u) != (mode & 0xFFC0u)) wrong.fetch_add(1);
  });
  const unsigned after = _mm_getcsr();
  _mm_setcsr(before);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(after & 0xFFC0u, mode & 0xFFC0u);
}

}  // namespace
