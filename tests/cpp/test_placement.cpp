// The placement rule and the one-worker scope.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "core/placement.hpp"

namespace {

using deruzo::core::Placement;

struct MeetCase {
  const char* name;
  // Offsets and lengths (in floats) of the two buffers within one arena, and their uses.
  int a_at, a_n, b_at, b_n;
  char a_use, b_use;  // 'r' read, 'w' write, 'u' update, 'R' lane read, 'W' lane write
  bool apart;
};

void add(Placement& p, const float* base, int at, int n, char use) {
  switch (use) {
    case 'r': p.read(base + at, n); break;
    case 'w': p.write(base + at, n); break;
    case 'u': p.update(base + at, n); break;
    case 'R': p.lane_read(base + at, n); break;
    default: p.lane_write(base + at, n); break;
  }
}

TEST(Placement, WrittenRangesMeetOthers) {
  const MeetCase cases[] = {
      {"reads never meet", 0, 8, 0, 8, 'r', 'r', true},
      {"output over input start", 0, 8, 0, 8, 'r', 'w', false},
      {"output inside input", 0, 8, 3, 2, 'r', 'w', false},
      {"output one past input", 0, 8, 8, 4, 'r', 'w', true},
      {"last element shared", 0, 8, 7, 4, 'w', 'r', false},
      {"empty output", 0, 8, 3, 0, 'r', 'w', true},
      {"two outputs apart", 0, 4, 4, 4, 'w', 'w', true},
      {"two outputs meet", 0, 5, 4, 4, 'w', 'w', false},
      {"lanes exactly over each other", 2, 6, 2, 6, 'R', 'W', true},
      {"lanes shifted by one", 2, 6, 3, 6, 'R', 'W', false},
      {"lanes of other lengths", 2, 6, 2, 5, 'R', 'W', false},
      {"lane output over a plain input", 2, 6, 2, 6, 'r', 'W', false},
      {"update over a lane read", 0, 8, 0, 8, 'u', 'R', true},
      {"update over a plain read", 0, 8, 0, 8, 'u', 'r', false},
  };
  std::vector<float> arena(32);
  for (const MeetCase& c : cases) {
    Placement p;
    add(p, arena.data(), c.a_at, c.a_n, c.a_use);
    add(p, arena.data(), c.b_at, c.b_n, c.b_use);
    EXPECT_EQ(p.apart(), c.apart) << c.name;
  }
}

TEST(Placement, ManyBuffersAndNullAddresses) {
  std::vector<float> arena(64);
  Placement p;
  for (int i = 0; i < 20; ++i) p.read(arena.data() + i, 1);
  p.write(static_cast<float*>(nullptr), 100);
  p.write(arena.data() + 40, 4);
  EXPECT_EQ(p.size(), 21u);
  EXPECT_TRUE(p.apart());
  p.write(arena.data() + 19, 1);  // over the twentieth read, past the inline slots
  EXPECT_FALSE(p.apart());
  // Extents past any address space are cut, not wrapped.
  Placement q;
  q.read(arena.data(), INT64_MAX);
  q.write(arena.data() + 1, 1);
  EXPECT_FALSE(q.apart());
}

TEST(Placement, ScopeRunsEveryLoopAsOneWorker) {
  setenv("DERUZO_CPU_THREADS", "3", 1);
  EXPECT_EQ(deruzo::core::host_task_count(100), 3);
  std::vector<std::int64_t> order;
  std::vector<std::thread::id> threads;
  {
    Placement p;
    std::vector<float> x(8);
    p.read(x.data(), 8).write(x.data() + 1, 4);
    const deruzo::core::PlacedScope scope(p);
    EXPECT_TRUE(scope.shared());
    EXPECT_EQ(deruzo::core::host_task_count(100), 1);
    EXPECT_EQ(deruzo::core::host_predict_threads_requested(), 1);
    EXPECT_EQ(deruzo::runtime::worker_core_count(), 1);
    {
      const deruzo::core::OneWorkerScope nested;
    }
    EXPECT_TRUE(deruzo::runtime::one_worker_active());
    // A fixed task count runs inline, in task order.
    deruzo::core::host_parallelize(
        [&](std::int64_t i) {
          order.push_back(i);
          threads.push_back(std::this_thread::get_id());
        },
        6);
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  for (const auto& t : threads) EXPECT_EQ(t, std::this_thread::get_id());
  EXPECT_FALSE(deruzo::runtime::one_worker_active());
  EXPECT_EQ(deruzo::core::host_task_count(100), 3);
  {
    Placement p;
    std::vector<float> x(8), y(8);
    p.read(x.data(), 8).write(y.data(), 8);
    const deruzo::core::PlacedScope scope(p);
    EXPECT_FALSE(scope.shared());
    EXPECT_EQ(deruzo::core::host_task_count(100), 3);
  }
  unsetenv("DERUZO_CPU_THREADS");
}

}  // namespace
