// NMF fits whose iterations drop tasks after the host crowds some of them: the bits of one
// worker whatever the drops, and the drops reach every loop of the fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/crowding.hpp"
#include "core/parallel.hpp"
#include "runtime/one_worker.hpp"
#include "test_support.hpp"
#include "x_decomp/nmf.hpp"

namespace {

namespace nmf = deruzo::x_decomp::nmf;
using nmf::Mat;
using test_support::bits;

struct Fit {
  std::vector<float> w, h;
  std::int64_t iterations;
};

struct Case {
  std::int64_t n, m, k;
  bool cd;
};

// X uniform in [0, 1) with every 7th cell zero, every 13th subnormal and row 1 subnormals
// and zeros only; starts in [0.1, 1) with a few zeros and subnormals of their own.
Fit fit(const Case& c, std::int64_t iters) {
  Mat X(c.n, c.m), W(c.n, c.k), H(c.k, c.m);
  X.data = test_support::random_values(c.n * c.m, 41, 0.0f, 1.0f);
  for (std::size_t i = 0; i < X.data.size(); i += 7) X.data[i] = 0.0f;
  for (std::size_t i = 3; i < X.data.size(); i += 13) X.data[i] = 1e-40f;
  for (std::int64_t j = 0; j < c.m; ++j) X.data[c.m + j] = j % 2 == 0 ? 1e-39f : 0.0f;  // a row of subnormals
  W.data = test_support::random_values(c.n * c.k, 42, 0.1f, 1.0f);
  H.data = test_support::random_values(c.k * c.m, 43, 0.1f, 1.0f);
  W.data[5] = 0.0f;
  W.data[9] = 2e-39f;
  H.data[4] = 0.0f;
  H.data[8] = 3e-41f;
  nmf::NmfArgs a;
  a.max_iter = iters;
  a.tol = 0.0;
  a.shuffle = c.cd;
  const std::int64_t done = c.cd ? nmf::nmf_cd(X, W, H, a) : nmf::nmf_mu(X, W, H, a);
  return {W.data, H.data, done};
}

void expect_same(const Fit& got, const Fit& want, const std::string& what) {
  ASSERT_EQ(got.iterations, want.iterations) << what;
  ASSERT_EQ(got.w.size(), want.w.size()) << what;
  ASSERT_EQ(got.h.size(), want.h.size()) << what;
  for (std::size_t i = 0; i < want.w.size(); ++i) ASSERT_EQ(bits(got.w[i]), bits(want.w[i])) << what << " W " << i;
  for (std::size_t i = 0; i < want.h.size(); ++i) ASSERT_EQ(bits(got.h[i]), bits(want.h[i])) << what << " H " << i;
}

// Shapes of 2^26 multiply-adds and more per product with X (the fits that watch), one of
// them with partial tiles everywhere; both solvers.
constexpr Case kWatched[] = {{2400, 1000, 32, false}, {3001, 1501, 15, false}, {2400, 1000, 32, true}};

// Drops found or forced (one task fewer at a time, or at once down to half), kept or undone,
// with windows of one iteration: the bits of one worker at every worker count, those that
// leave too few tasks to watch included.
TEST(NmfCrowding, TasksDroppedBetweenIterationsKeepTheBits) {
  struct Forced {
    std::int64_t crowded;
    int paid;
  };
  constexpr Forced kForced[] = {{-1, -1}, {1, 1}, {1000, 1}, {1000, 0}, {3, -1}};
  for (const Case& c : kWatched) {
    const std::string shape = std::to_string(c.n) + "x" + std::to_string(c.m) + " k " + std::to_string(c.k) +
                              (c.cd ? " cd" : " mu");
    setenv("DERUZO_CPU_THREADS", "1", 1);
    const Fit want = fit(c, 8);
    for (const Forced& f : kForced) {
      deruzo::core::_force_crowded_tasks(f.crowded);
      nmf::_force_payoff(f.paid);
      nmf::_set_crowd_window_ns(0);
      for (const char* w : {"3", "7", "8", "16", "32", ""}) {
        if (*w) {
          setenv("DERUZO_CPU_THREADS", w, 1);
        } else {
          unsetenv("DERUZO_CPU_THREADS");
        }
        expect_same(fit(c, 8), want,
                    shape + " workers " + (*w ? w : "unset") + " crowded " + std::to_string(f.crowded) + " paid " +
                        std::to_string(f.paid));
      }
      deruzo::core::_force_crowded_tasks(-1);
      nmf::_force_payoff(-1);
      nmf::_set_crowd_window_ns(-1);
    }
  }
  unsetenv("DERUZO_CPU_THREADS");
}

// The pool tasks of a fit of 20 iterations on 16 workers with windows of one iteration,
// forced to find no task crowded or every one: a watched fit dropped to half after two
// windows hands the pool about half the tasks (every loop of its iterations after the drop
// bound, the products of X, packed before it, among them), or, the drop undone after its
// trial, all but those of the two iterations it ran dropped; a fit too small to watch hands
// it as many.
TEST(NmfCrowding, DropsBoundEveryLoopOfTheIterations) {
  setenv("DERUZO_CPU_THREADS", "16", 1);
  const auto pool_tasks = [](const Case& c, std::int64_t crowded, int paid) {
    deruzo::core::_force_crowded_tasks(crowded);
    nmf::_force_payoff(paid);
    nmf::_set_crowd_window_ns(0);
    const std::int64_t before = deruzo_runtime_pool_tasks();
    fit(c, 20);
    deruzo::core::_force_crowded_tasks(-1);
    nmf::_force_payoff(-1);
    nmf::_set_crowd_window_ns(-1);
    return deruzo_runtime_pool_tasks() - before;
  };
  for (const Case& c : kWatched) {
    const std::int64_t all = pool_tasks(c, 0, -1), kept = pool_tasks(c, 1000, 1), undone = pool_tasks(c, 1000, 0);
    const std::string what = std::to_string(c.n) + "x" + std::to_string(c.m) + " all " + std::to_string(all) +
                             " kept " + std::to_string(kept) + " undone " + std::to_string(undone);
    EXPECT_LT(kept * 20, all * 14) << what;
    EXPECT_LT(undone, all) << what;
    EXPECT_GT(undone * 20, all * 17) << what;
  }
  const Case small{2000, 1000, 32, false};  // just under the watched work
  EXPECT_EQ(pool_tasks(small, 1000, 1), pool_tasks(small, 0, -1));
  unsetenv("DERUZO_CPU_THREADS");
}

// The bound lowers the thread's task counts, never raises them, and the innermost holds.
TEST(NmfCrowding, TaskCapBoundsTheThreadsLoops) {
  setenv("DERUZO_CPU_THREADS", "12", 1);
  EXPECT_EQ(deruzo::core::host_task_count(100), 12);
  {
    const deruzo::core::TaskCap cap(5);
    EXPECT_EQ(deruzo::core::host_task_count(100), 5);
    EXPECT_EQ(deruzo::core::host_task_count(3), 3);
    {
      const deruzo::core::TaskCap none(0);
      EXPECT_EQ(deruzo::core::host_task_count(100), 12);
    }
    EXPECT_EQ(deruzo::core::host_task_count(100), 5);
  }
  EXPECT_EQ(deruzo::core::host_task_count(100), 12);
  unsetenv("DERUZO_CPU_THREADS");
}

}  // namespace
