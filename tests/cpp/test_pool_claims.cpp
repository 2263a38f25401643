// The worker pool's claims: each range of a table runs many times in a row on one context,
// so that its record is recycled and its generation advances, with its workers' own tasks
// open to any thread from the start or never to another, and with a submitter that falls
// asleep while a worker's own task is still running, and with rounds that start after every
// worker has fallen asleep or while a few still poll; every task must run exactly once in
// every round, each before its round's wait returns.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pool_hooks.hpp"
#include "runtime/runtime.hpp"

namespace rt = deruzo::runtime;

namespace {

// Sets the pool's steal delay for one scope (nullopt: leaves it as it is).
class StealDelay {
 public:
  explicit StealDelay(std::optional<std::int64_t> ns) {
    if (ns) before_ = rt::set_steal_delay_ns(*ns);
  }
  ~StealDelay() {
    if (before_) rt::set_steal_delay_ns(*before_);
  }
  StealDelay(const StealDelay&) = delete;
  StealDelay& operator=(const StealDelay&) = delete;

 private:
  std::optional<std::int64_t> before_;
};

// A lost wake-up leaves a submitter asleep for good: the process ends with the mode's name
// instead of hanging the suite.
class Watchdog {
 public:
  explicit Watchdog(const char* name) : thread_([this, name] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!done_cv_.wait_for(lock, std::chrono::minutes(2), [this] { return done_; })) {
        std::fprintf(stderr, "%s: a round did not finish within 2 minutes\n", name);
        std::abort();
      }
    }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// One submitter's range: a run count per task, and whether tasks 1 and n - 1 sleep when
// another thread than the submitter runs them. Task 1 is a worker's own in every range of
// two tasks or more, whatever the core count; task n - 1 of the longest range has no owner
// at any core count.
struct Tally {
  std::vector<std::atomic<int>> runs;
  bool nap = false;
  std::thread::id submitter;
};

// Longer than a waiting submitter polls (2 ms) before it sleeps until its tasks are done.
constexpr std::chrono::milliseconds kNap{5};

void run_task(void* ctx, std::int64_t i) {
  Tally& t = *static_cast<Tally*>(ctx);
  const std::int64_t n = static_cast<std::int64_t>(t.runs.size());
  if (t.nap && (i == 1 || i == n - 1) && std::this_thread::get_id() != t.submitter) std::this_thread::sleep_for(kNap);
  // Tasks of a few lengths, so that threads finish their own at different times.
  for (std::int64_t k = 0; k < (i % 5) * 64; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
  // Counted as it ends: a wait that returned before it would find no run.
  t.runs[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
}

struct Mode {
  const char* name;
  std::optional<std::int64_t> steal_ns;  // nullopt: the pool's own delay
  bool nap;                              // see Tally
  int submitters;                        // threads submitting their ranges at once
  int rounds;
  // Each round after an idle pause longer than the workers poll (2 ms): every worker is
  // asleep when it is submitted, and without stealing only their wake-ups can finish it.
  bool idle;
  // The pause before each round is filled with ranges of four tasks instead: three workers keep
  // polling while the rest fall asleep, so the round's sleepers are woken through the awake
  // workers' passed wakes.
  bool few_awake = false;
};

constexpr std::chrono::milliseconds kIdle{6};

// Without stealing a round waits for every owner, which a loaded host may not run for a
// while: those modes take fewer rounds.
const Mode kModes[] = {
    {"steal_at_once", 0, false, 1, 300, false},
    {"steal_never", -1, false, 1, 30, false},
    {"own_delay", std::nullopt, false, 1, 300, false},
    {"steal_at_once_three_submitters", 0, false, 3, 150, false},
    {"steal_never_three_submitters", -1, false, 3, 30, false},
    {"steal_at_once_submitter_asleep", 0, true, 1, 5, false},
    {"steal_never_submitter_asleep", -1, true, 1, 5, false},
    {"steal_never_after_idle", -1, false, 1, 8, true},
    {"own_delay_after_idle_three_submitters", std::nullopt, false, 3, 8, true},
    {"steal_never_after_idle_three_submitters", -1, false, 3, 8, true},
    {"steal_never_after_few_awake", -1, false, 1, 8, true, true},
    {"steal_never_after_few_awake_three_submitters", -1, false, 3, 8, true, true},
};

// 1 task: the submitter's alone; 64 and 65: one under and one past the pool's 64 marked
// tasks at the most workers; 200: many tasks past the marked ones at any core count.
const std::int64_t kRanges[] = {1, 64, 65, 200};

class PoolClaims : public ::testing::TestWithParam<Mode> {};

TEST_P(PoolClaims, EveryTaskRunsExactlyOnceInEveryRound) {
  const Mode& m = GetParam();
  const StealDelay delay(m.steal_ns);
  const Watchdog watchdog(m.name);
  std::atomic<long> wrong{0};
  std::vector<std::string> first(static_cast<std::size_t>(m.submitters));
  auto submit_rounds = [&](int who) {
    std::string& seen = first[static_cast<std::size_t>(who)];
    for (const std::int64_t n : kRanges) {
      Tally t;
      t.runs = std::vector<std::atomic<int>>(static_cast<std::size_t>(n));
      t.nap = m.nap;
      t.submitter = std::this_thread::get_id();
      rt::CpuContext ctx;
      for (int round = 0; round < m.rounds; ++round) {
        if (m.idle && m.few_awake) {
          const auto until = std::chrono::steady_clock::now() + kIdle;
          rt::CpuContext small;
          while (std::chrono::steady_clock::now() < until) {
            ASSERT_TRUE(small.enqueue_range([](void*, std::int64_t) {}, nullptr, 4));
            ASSERT_TRUE(small.synchronize());
          }
        } else if (m.idle) {
          std::this_thread::sleep_for(kIdle);
        }
        ASSERT_TRUE(ctx.enqueue_range(&run_task, &t, n));
        ASSERT_TRUE(ctx.synchronize());
        for (std::int64_t i = 0; i < n; ++i) {
          // Read and cleared in one step: a run of this round that came after the wait
          // would show in the next round's count.
          const int runs = t.runs[static_cast<std::size_t>(i)].exchange(0, std::memory_order_relaxed);
          if (runs == 1) continue;
          wrong.fetch_add(1);
          if (seen.empty())
            seen = "range " + std::to_string(n) + ", round " + std::to_string(round) + ", task " +
                   std::to_string(i) + " ran " + std::to_string(runs) + " times";
        }
      }
    }
  };
  if (m.submitters == 1) {
    submit_rounds(0);
  } else {
    std::vector<std::thread> threads;
    for (int who = 0; who < m.submitters; ++who) threads.emplace_back(submit_rounds, who);
    for (std::thread& th : threads) th.join();
  }
  std::string seen;
  for (const std::string& f : first)
    if (!f.empty()) seen += f + "; ";
  EXPECT_EQ(wrong.load(), 0) << m.name << ": " << seen;
}

// Tasks that each wait until every task of their range has started (or give up after a
// while, counted): with no stealing such a range ends only once each of its workers runs.
struct Gathering {
  explicit Gathering(std::int64_t tasks)
      : n(tasks), until(std::chrono::steady_clock::now() + std::chrono::seconds(5)) {}
  std::int64_t n;
  std::atomic<std::int64_t> started{0}, gave_up{0};
  std::chrono::steady_clock::time_point until;
};

void gather(void* ctx, std::int64_t) {
  Gathering& g = *static_cast<Gathering*>(ctx);
  g.started.fetch_add(1);
  while (g.started.load() < g.n)
    if (std::chrono::steady_clock::now() >= g.until) {
      g.gave_up.fetch_add(1);
      return;
    } else {
      std::this_thread::yield();
    }
}

// Ranges of `tasks` empty tasks for kIdle: the workers of tasks 1 .. tasks - 1 keep polling
// while the rest fall asleep.
void poll_few(rt::CpuContext& small, std::int64_t tasks) {
  const auto idle = std::chrono::steady_clock::now() + kIdle;
  while (std::chrono::steady_clock::now() < idle) {
    ASSERT_TRUE(small.enqueue_range([](void*, std::int64_t) {}, nullptr, tasks));
    ASSERT_TRUE(small.synchronize());
  }
}

// Ranges of four tasks keep three workers polling while the rest fall asleep; then a range
// with a task for every worker: an awake worker joins it at once, perhaps before the
// submission has marked the sleepers to be woken, and runs a task that lasts as long as the
// range. The sleepers must be woken all the same, not once that task is done.
TEST(PoolWakes, SleepersWakeWhileTheAwakeRunTheirTasks) {
  const std::int64_t n = rt::physical_core_count();
  if (n < 6) GTEST_SKIP() << "too few cores for workers both awake and asleep";
  const StealDelay delay(-1);
  rt::CpuContext ctx, small;
  for (int round = 0; round < 20; ++round) {
    ASSERT_NO_FATAL_FAILURE(poll_few(small, 4));
    Gathering g(n);
    ASSERT_TRUE(ctx.enqueue_range(&gather, &g, n));
    ASSERT_TRUE(ctx.synchronize());
    ASSERT_EQ(g.gave_up.load(), 0) << "round " << round;
  }
}

// Holds a submission between its look at which workers sleep and its marks of those the
// awake are to wake, until every worker is asleep; once, then it unsets itself.
struct Hold {
  std::int64_t workers = 0;
  std::atomic<int> calls{0};
};

void hold_until_all_asleep(void* ctx) {
  Hold& h = *static_cast<Hold*>(ctx);
  h.calls.fetch_add(1);
  rt::set_submit_hook(nullptr, nullptr);
  for (std::int64_t t = 0; t < h.workers; ++t)
    while (!rt::worker_asleep(t)) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Ranges of two tasks keep worker 0 polling while the rest fall asleep; a range with a task
// for every worker then counts worker 0 awake, and worker 0 falls asleep before the sleepers
// are marked: with nobody awake to pass the wakes on, the submission must wake them itself,
// or they sleep until the submitter's own task is done.
TEST(PoolWakes, WorkersThatFallAsleepAsARangeIsSubmittedAreWoken) {
  const std::int64_t n = rt::physical_core_count();
  if (n < 3) GTEST_SKIP() << "too few cores for workers both awake and asleep";
  const StealDelay delay(-1);
  rt::CpuContext ctx, small;
  Hold hold;
  hold.workers = n - 1;
  // A host too loaded for worker 0 to poll until the submission looks gives the hook no
  // call: that round has nothing to show, and another is tried.
  for (int round = 0; round < 20 && hold.calls.load() == 0; ++round) {
    ASSERT_NO_FATAL_FAILURE(poll_few(small, 2));
    Gathering g(n);
    rt::set_submit_hook(&hold_until_all_asleep, &hold);
    ASSERT_TRUE(ctx.enqueue_range(&gather, &g, n));
    rt::set_submit_hook(nullptr, nullptr);
    ASSERT_TRUE(ctx.synchronize());
    ASSERT_EQ(g.gave_up.load(), 0) << "round " << round;
  }
  EXPECT_EQ(hold.calls.load(), 1);
}

// With each worker's own task left to it, task t + 1 of a range runs on the thread whose id
// the pool gives for worker t, and task 0 on the caller; the ids are asked for up to the
// workers there are.
TEST(PoolWorkers, ThreadIdsNameTheThreadsOfTheirTasks) {
  const std::int64_t workers = std::max<std::int64_t>(rt::physical_core_count() - 1, 1), n = workers + 1;
  const StealDelay delay(-1);
  std::vector<std::int64_t> ran(static_cast<std::size_t>(n), 0);
  rt::CpuContext ctx;
  ASSERT_TRUE(ctx.enqueue_range(
      [](void* c, std::int64_t i) {
        (*static_cast<std::vector<std::int64_t>*>(c))[static_cast<std::size_t>(i)] = syscall(SYS_gettid);
      },
      &ran, n));
  ASSERT_TRUE(ctx.synchronize());
  EXPECT_EQ(ran[0], syscall(SYS_gettid));
  std::vector<std::int64_t> ids(static_cast<std::size_t>(workers + 2), -7);
  ASSERT_EQ(rt::cpu_worker_thread_ids(ids.data(), workers + 2), workers);
  EXPECT_EQ(ids[static_cast<std::size_t>(workers)], -7);  // nothing past the workers
  for (std::int64_t t = 0; t < workers; ++t) EXPECT_EQ(ids[static_cast<std::size_t>(t)], ran[static_cast<std::size_t>(t + 1)]) << t;
  EXPECT_EQ(rt::cpu_worker_thread_ids(ids.data(), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, PoolClaims, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
