#include <dlfcn.h>
#include <gtest/gtest.h>
#include <immintrin.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"

using deruzo::core::host_parallelize;
using deruzo::core::parse_thread_request;
using deruzo::core::task_range;

TEST(ThreadRequest, ParsesTheVariableTable) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"", 0},        {"8", 8},        {" +8 ", 8},     {"\t12\n", 12},  {"08", 8},
      {"1_000", 1000}, {"-3", 0},      {"0", 0},        {"_8", 0},       {"8_", 0},
      {"1__0", 0},    {"8 word", 0},   {"0x10", 0},     {"- 5", 0},      {"99999999999999999999", 0},
      {"\x1c" "7\x1e", 7}, {"\xc2\xa0" "7", 0}, {"+", 0}, {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", 0}, {"-9223372036854775808", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_thread_request(c.text), c.want) << "text: [" << c.text << "]";
  EXPECT_EQ(parse_thread_request(nullptr), 0);
}

TEST(ThreadRequest, ReadsTheEnvironmentOnEveryCall) {
  setenv("DERUZO_CPU_THREADS", "5", 1);
  EXPECT_EQ(deruzo::core::host_predict_threads_requested(), 5);
  setenv("DERUZO_CPU_THREADS", "7", 1);
  EXPECT_EQ(deruzo::core::host_predict_threads_requested(), 7);
  unsetenv("DERUZO_CPU_THREADS");
  EXPECT_EQ(deruzo::core::host_predict_threads_requested(), 0);
}

TEST(TaskSplit, RangesFollowTheCeilingRule) {
  // 9 items over 6 tasks: chunks of 2, the last task empty.
  std::vector<std::pair<std::int64_t, std::int64_t>> want = {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 9}, {9, 9}};
  for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(task_range(i, 9, 6), want[static_cast<std::size_t>(i)]);
  setenv("DERUZO_CPU_THREADS", "6", 1);
  EXPECT_EQ(deruzo::core::host_task_count(9), 6);
  EXPECT_EQ(deruzo::core::host_task_count(3), 3);
  setenv("DERUZO_CPU_THREADS", "5000", 1);
  EXPECT_EQ(deruzo::core::host_task_count(100000), 1024);
  EXPECT_EQ(deruzo::core::host_task_count(100000, 128), 128);
  unsetenv("DERUZO_CPU_THREADS");
  EXPECT_EQ(deruzo::core::host_task_count(1000000), std::min<std::int64_t>(deruzo::runtime::physical_core_count(), 1024));
}

TEST(TaskSplit, CountsNearInt64MaxTileWithoutWrapping) {
  // ceil(items / n) and begin + chunk are formed without passing INT64_MAX.
  const std::int64_t max = INT64_MAX;
  for (std::int64_t n : {2, 5, 1024}) {
    std::int64_t next = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto [b, e] = task_range(i, max, n);
      EXPECT_EQ(b, next);
      EXPECT_LE(b, e);
      next = e;
    }
    EXPECT_EQ(next, max);
  }
  EXPECT_EQ(task_range(4, max, 5), (std::pair<std::int64_t, std::int64_t>{max / 5 * 4 + 4, max}));
}

TEST(ParallelFor, RunsEveryTaskExactlyOnce) {
  for (std::int64_t n : {-3, 0, 1, 2, 7, 63, 64, 65, 129, 1000}) {
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n > 0 ? n : 0));
    host_parallelize([&](std::int64_t i) { hits[static_cast<std::size_t>(i)]++; }, n);
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
}

TEST(ParallelFor, OwnedSharesRunEveryItemOnceOnTheTasksAsked) {
  struct Case {
    std::vector<std::int64_t> counts;
    std::int64_t tasks;
  };
  // Empty and negative lists, fewer items than tasks, uneven shares, two lists, more tasks
  // than the pool has workers.
  const std::vector<Case> cases = {{{0}, 4}, {{-2, 3}, 4}, {{1}, 8}, {{7}, 3}, {{1000}, 32},
                                   {{98, 128}, 32}, {{5, 0, 9}, 2}, {{300}, 200}};
  for (const Case& c : cases) {
    std::int64_t items = 0;
    for (const std::int64_t n : c.counts) items += std::max<std::int64_t>(n, 0);
    for (const bool one : {false, true}) {
      std::vector<std::atomic<int>> hits(static_cast<std::size_t>(items));
      std::vector<std::int64_t> order;
      std::atomic<std::int64_t> worst{-1};
      if (one) deruzo::runtime::one_worker_enter();
      deruzo::core::parallel_owned(c.counts, c.tasks, [&](std::int64_t task, std::int64_t i) {
        hits[static_cast<std::size_t>(i)]++;
        if (one) order.push_back(i);
        std::int64_t seen = worst.load();
        while (task > seen && !worst.compare_exchange_weak(seen, task)) {
        }
      });
      if (one) deruzo::runtime::one_worker_leave();
      for (std::int64_t i = 0; i < items; ++i) EXPECT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << i;
      EXPECT_LT(worst.load(), std::min(c.tasks, std::max<std::int64_t>(items, 1)));
      // A single list under the one-worker scope runs in index order.
      if (one && c.counts.size() == 1) {
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<std::int64_t>(i));
      }
    }
  }
}

TEST(ParallelFor, SingleTaskRunsInlineOnTheCallingThread) {
  std::thread::id seen;
  host_parallelize([&](std::int64_t) { seen = std::this_thread::get_id(); }, 1);
  EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(ParallelFor, TasksSeeTheCallersControlWordAndTheCallersIsKept) {
  const unsigned saved = _mm_getcsr();
  // Round toward zero, flush-to-zero and DAZ cleared, all exceptions masked.
  const unsigned mode = (0x1F80u | 0x6000u) & ~0x8040u;
  for (std::int64_t n : {1, 4, 33}) {
    _mm_setcsr(mode);
    std::vector<unsigned> seen(static_cast<std::size_t>(n));
    std::vector<float> quotient(static_cast<std::size_t>(n));
    volatile float one = 1.0f, three = 3.0f;
    host_parallelize(
        [&](std::int64_t i) {
          seen[static_cast<std::size_t>(i)] = _mm_getcsr() & ~0x3Fu;  // status flags are the task's own
          quotient[static_cast<std::size_t>(i)] = one / three;      // raises the inexact flag
        },
        n);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after, mode) << "the call changed the caller's MXCSR, n=" << n;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], mode & ~0x3Fu);
      EXPECT_EQ(quotient[i], 0.333333313465118408203125f);  // 1/3 rounded toward zero
    }
  }
}

TEST(ParallelFor, NestedAndConcurrentCallsComplete) {
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      host_parallelize(
          [&](std::int64_t) {
            host_parallelize(
                [&](std::int64_t) { host_parallelize([&](std::int64_t) { total++; }, 3); }, 5);
          },
          40);
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 8L * 40 * 5 * 3);
}

TEST(NamedGlobals, OneStorePerProcessAcrossSeparatelyLoadedObjects) {
  void* a = dlopen(GLOBAL_USER_A, RTLD_NOW | RTLD_LOCAL);
  void* b = dlopen(GLOBAL_USER_B, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(a, nullptr) << dlerror();
  ASSERT_NE(b, nullptr) << dlerror();
  using Get = void* (*)();
  auto get_a = reinterpret_cast<Get>(dlsym(a, "get_shared_counter"));
  auto get_b = reinterpret_cast<Get>(dlsym(b, "get_shared_counter"));
  ASSERT_NE(get_a, nullptr);
  ASSERT_NE(get_b, nullptr);
  EXPECT_EQ(get_a(), get_b());
  EXPECT_EQ(get_a(), &deruzo::named_global<long>("TestSharedCounter"));
}

TEST(Runtime, PhysicalCoresArePositive) { EXPECT_GE(deruzo::runtime::physical_core_count(), 1); }

TEST(ParallelFor, RecycledRangesRunEveryTaskExactlyOnce) {
  // Many short ranges from many threads reuse the pool's range records and slots; a task
  // that ran twice, or not at all, would show in the per-call tallies.
  std::atomic<long> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      std::uint32_t state = 12345u + static_cast<std::uint32_t>(t);
      for (int call = 0; call < 300; ++call) {
        state = state * 1664525u + 1013904223u;
        const std::int64_t n = 2 + (state >> 8) % 49;
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
        host_parallelize([&](std::int64_t i) { hits[static_cast<std::size_t>(i)]++; }, n);
        for (auto& h : hits) bad += h.load() != 1;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ParallelForDeathTest, NestedRangesBeyondThePoolsSlotsComplete) {
  // More callers than the pool has slots for ranges in flight (256). No task starts its
  // nested range before 256 outer ranges have started, so every slot then holds an outer
  // range whose tasks all want one more: a nested range that waited for a free slot would
  // wait forever. The child process ends itself with an alarm if it hangs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(120);
        constexpr int kCallers = 300;
        constexpr int kSlots = 256;
        std::atomic<int> started{0};
        std::atomic<long> total{0};
        std::vector<std::atomic<bool>> seen(kCallers);
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
          callers.emplace_back([&, t] {
            host_parallelize(
                [&](std::int64_t) {
                  if (!seen[static_cast<std::size_t>(t)].exchange(true)) started++;
                  while (started.load() < kSlots) std::this_thread::yield();
                  host_parallelize([&](std::int64_t) { total++; }, 2);
                },
                2);
          });
        }
        for (auto& c : callers) c.join();
        std::exit(total.load() == 2L * 2 * kCallers ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, AForkedChildRunsRangesAndExitsNormally) {
  // The child has none of the pool's worker threads: its callers run their ranges alone,
  // and its exit must not wait for workers that exist only in the parent.
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator is not fork-safe: a lock another thread held at the fork can
  // stall the child's first allocation, whatever this library does.
  GTEST_SKIP() << "fork with the address sanitizer's allocator";
#endif
  std::atomic<int> warm{0};
  host_parallelize([&](std::int64_t) { warm++; }, 4);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(60);
    std::atomic<int> hits{0};
    host_parallelize([&](std::int64_t) { hits++; }, 5);
    std::exit(hits.load() == 5 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
