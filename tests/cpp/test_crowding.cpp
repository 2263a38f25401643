#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/crowding.hpp"
#include "runtime/one_worker.hpp"

namespace {

using deruzo::core::CrowdWatch;

TEST(Crowding, SchedstatTextGivesItsWait) {
  struct Case {
    std::string_view text;
    std::int64_t wait;
  } cases[] = {
      {"4066203 2158735 17\n", 2158735},
      {"0 0 1\n", 0},
      {"12 9223372036854775807 3\n", INT64_MAX},
      {"12 92233720368547758070 3\n", -1},  // past int64
      {"", -1},
      {"4066203", -1},
      {"4066203 2158735", -1},  // cut after the wait
      {"4066203  2158735 17\n", -1},
      {"-1 5 3\n", -1},
      {"x 5 3\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(deruzo::core::schedstat_wait_ns(c.text), c.wait) << c.text;
}

TEST(Crowding, ProcStatTextGivesItsStolenTicks) {
  struct Case {
    std::string_view text;
    std::int64_t steal;
  } cases[] = {
      {"cpu  74907942 84923 35829000 136198150 34906 0 31569 357294 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n", 357294},
      {"cpu  1 2 3 4 5 6 7 0 0 0\n", 0},
      {"cpu 1 2 3 4 5 6 7 8", 8},                      // one space, and nothing after the steal
      {"cpu  1 2 3 4 5 6 7\ncpu0 8 9 10 11\n", -1},  // a kernel too old to count it
      {"cpu0 1 2 3 4 5 6 7 8 0 0\n", -1},
      {"intr 1 2 3 4 5 6 7 8\n", -1},
      {"cpu  1 2 3 4 5 6 7 x\n", -1},
      {"cpu  1 2 3 4 5 6 7 92233720368547758070\n", -1},  // past int64
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(deruzo::core::proc_stat_steal_ticks(c.text), c.steal) << c.text;
}

// A call's lockstep tasks: one fewer only where they fill every core, from 16 on, and only on
// a system that has counted stolen time.
TEST(Crowding, LockstepTasksLeaveACoreOnlyWhereTheyFillThemAndTimeIsStolen) {
  std::ifstream file("/proc/stat");
  std::string line;
  std::getline(file, line);
  const bool steals = deruzo::core::proc_stat_steal_ticks(line) > 0;
  const std::int64_t cores = deruzo::runtime::worker_core_count(), full = std::max<std::int64_t>(cores, 16);
  EXPECT_EQ(deruzo::core::host_lockstep_task_count(full), steals ? full - 1 : full);
  EXPECT_EQ(deruzo::core::host_lockstep_task_count(full + 3), steals ? full + 2 : full + 3);
  EXPECT_EQ(deruzo::core::host_lockstep_task_count(15), 15);
  EXPECT_EQ(deruzo::core::host_lockstep_task_count(1), 1);
  if (cores > 16) {
    EXPECT_EQ(deruzo::core::host_lockstep_task_count(cores - 1), cores - 1);
  }
}

// Spins until `stop`, pinned to `cpu`.
void spin_on(int cpu, std::atomic<bool>& started, std::atomic<bool>& stop) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  started.store(true);
  while (!stop.load(std::memory_order_relaxed)) {
  }
}

void spin_for(std::chrono::milliseconds span) {
  for (const auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
  }
}

// A task that shares its core with a spinning thread waits about half of its window, and
// counts; the same task after its core is its own again, and a window that another thread
// closes while its opener sleeps, count nothing; take() forgets what it counted.
TEST(Crowding, CountsATaskThatSharesItsCore) {
  if (deruzo::core::thread_run_wait_ns() < 0) GTEST_SKIP() << "no schedstat on this system";
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  std::atomic<bool> started{false}, stop{false};
  std::thread spinner(spin_on, cpu, std::ref(started), std::ref(stop));
  while (!started.load()) std::this_thread::yield();
  cpu_set_t own, set;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof own, &own), 0);
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
  CrowdWatch watch(2);
  watch.open(1);
  spin_for(std::chrono::milliseconds(200));
  watch.close(1);
  stop.store(true);
  spinner.join();
  pthread_setaffinity_np(pthread_self(), sizeof own, &own);
  EXPECT_EQ(watch.take(), 1);
  EXPECT_EQ(watch.take(), 0);

  // Sleeping is not waiting for a CPU.
  watch.open(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  watch.close(0);
  EXPECT_EQ(watch.take(), 0);

  watch.open(0);
  std::thread other([&] { watch.close(0); });
  other.join();
  EXPECT_EQ(watch.take(), 0);
}

// A window closed on another thread measures the thread that opened it: the pool hands a
// crowded task's last share to a free thread, and the crowded one must still count. An
// opener that has ended by then gives no verdict.
TEST(Crowding, AWindowClosedElsewhereCountsItsOpener) {
  if (deruzo::core::thread_run_wait_ns() < 0) GTEST_SKIP() << "no schedstat on this system";
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  std::atomic<bool> started{false}, stop{false}, opened{false}, closed{false};
  std::thread spinner(spin_on, cpu, std::ref(started), std::ref(stop));
  while (!started.load()) std::this_thread::yield();
  CrowdWatch watch(2);
  std::thread opener([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    watch.open(1);
    spin_for(std::chrono::milliseconds(200));
    opened.store(true);
    opened.notify_all();
    closed.wait(false);  // alive, and blocked, until the window is closed
  });
  opened.wait(false);
  watch.close(1);
  closed.store(true);
  closed.notify_all();
  opener.join();
  stop.store(true);
  spinner.join();
  EXPECT_EQ(watch.take(), 1);

  std::thread ended([&] { watch.open(0); });
  ended.join();
  watch.close(0);
  EXPECT_EQ(watch.take(), 0);
}

// Windows measured elsewhere count as close() counts its own: a share of the wall, those
// under an eighth left out, capped at the whole window, nothing for a wait that cannot be
// read or an empty window; the sum counts a task from 0.4 of one on.
TEST(Crowding, CountsWindowsMeasuredElsewhere) {
  struct Window {
    std::int64_t waited, wall;
  };
  struct Case {
    std::vector<Window> windows;
    std::int64_t crowded;
  } cases[] = {
      {{{512, 1024}}, 1},
      {{{100, 1024}}, 0},                // under an eighth
      {{{120, 1024}, {120, 1024}, {120, 1024}, {120, 1024}}, 0},  // each under an eighth
      {{{300, 1024}, {300, 1024}}, 1},   // 0.59 of a task in all
      {{{200, 1024}, {200, 1024}}, 0},   // 0.39
      {{{4096, 1024}, {4096, 1024}}, 2}, // each capped at its window
      {{{-1, 1024}, {512, 0}}, 0},
      {{{900, 1000}, {900, 1000}, {900, 1000}}, 3},
  };
  for (const Case& c : cases) {
    CrowdWatch watch(static_cast<std::int64_t>(c.windows.size()));
    for (std::size_t t = 0; t < c.windows.size(); ++t)
      watch.count(static_cast<std::int64_t>(t), c.windows[t].waited, c.windows[t].wall);
    EXPECT_EQ(watch.take(), c.crowded) << c.windows.size() << " windows, first " << c.windows[0].waited;
    EXPECT_EQ(watch.take(), 0);
  }
}

// Another thread's waits, read from this one: one sharing its core with a spinning thread
// waits about half of a 200 ms spin, one that sleeps almost nothing; a thread id < 1 reads -1.
TEST(Crowding, ReadsTheWaitsOfOtherThreads) {
  if (deruzo::core::thread_run_wait_ns() < 0) GTEST_SKIP() << "no schedstat on this system";
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  std::atomic<bool> started{false}, stop{false}, go{false}, done{false};
  std::atomic<std::int64_t> tids[2] = {0, 0};
  std::thread spinner(spin_on, cpu, std::ref(started), std::ref(stop));
  const auto run = [&](int which, bool share) {
    tids[which].store(static_cast<std::int64_t>(syscall(SYS_gettid)));
    if (share) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    go.wait(false);
    if (share) {
      spin_for(std::chrono::milliseconds(200));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    done.wait(false);  // blocked, not polling, until the waits are read
  };
  std::thread shared(run, 0, true), sleeper(run, 1, false);
  while (!started.load() || tids[0].load() == 0 || tids[1].load() == 0) std::this_thread::yield();
  const std::int64_t ids[] = {tids[0].load(), tids[1].load(), 0};
  const deruzo::core::ThreadWaits waits(ids);
  ASSERT_EQ(waits.size(), 3);
  std::int64_t before[2] = {waits.wait_ns(0), waits.wait_ns(1)};
  go.store(true);
  go.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::int64_t after[2] = {waits.wait_ns(0), waits.wait_ns(1)};
  EXPECT_EQ(waits.wait_ns(2), -1);
  done.store(true);
  done.notify_all();
  shared.join();
  sleeper.join();
  stop.store(true);
  spinner.join();
  ASSERT_GE(before[0], 0);
  ASSERT_GE(before[1], 0);
  EXPECT_GT(after[0] - before[0], 50'000'000);
  // The sleeper waits only where it wakes (twice), which on a loaded host can take some
  // milliseconds each: far less than the thread that shares its core, whatever the load.
  EXPECT_LT(after[1] - before[1], (after[0] - before[0]) / 2);
}

TEST(Crowding, ForcedCountsAreHeldToTheTasks) {
  CrowdWatch watch(4);
  for (const auto& [forced, want] : {std::pair{3, 3}, {9, 4}, {0, 0}}) {
    deruzo::core::_force_crowded_tasks(forced);
    EXPECT_EQ(watch.take(), want) << forced;
  }
  deruzo::core::_force_crowded_tasks(-1);
  EXPECT_EQ(watch.take(), 0);
}

// Tasks for the next steps: none found sheds nothing (a quiet host keeps every task); with
// room, one more off where any were found; never below half of the first count.
TEST(Crowding, FewerTasksShedTheFoundAndWithRoomOneMore) {
  struct Case {
    std::int64_t forced, now, fewer, with_room;
  };
  constexpr Case kCases[] = {{0, 8, 8, 8}, {1, 8, 7, 6}, {3, 8, 5, 4}, {9, 8, 4, 4}, {1, 5, 4, 4}, {1, 4, 4, 4}};
  CrowdWatch watch(8);
  for (const Case& c : kCases) {
    deruzo::core::_force_crowded_tasks(c.forced);
    EXPECT_EQ(watch.fewer(c.now, 8), c.fewer) << c.forced << " of " << c.now;
    EXPECT_EQ(watch.fewer_with_room(c.now, 8), c.with_room) << c.forced << " of " << c.now;
  }
  deruzo::core::_force_crowded_tasks(-1);
}

}  // namespace
