#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "core/crowding.hpp"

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
// counts; the same task after its core is its own again, and a window closed on another
// thread than its own, count nothing; take() forgets what it counted.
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

TEST(Crowding, ForcedCountsAreHeldToTheTasks) {
  CrowdWatch watch(4);
  for (const auto& [forced, want] : {std::pair{3, 3}, {9, 4}, {0, 0}}) {
    deruzo::core::_force_crowded_tasks(forced);
    EXPECT_EQ(watch.take(), want) << forced;
  }
  deruzo::core::_force_crowded_tasks(-1);
  EXPECT_EQ(watch.take(), 0);
}

}  // namespace
