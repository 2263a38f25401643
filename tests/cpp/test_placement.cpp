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

// Row lanes: row r of the output from row r of the input alone, so only an output laid
// exactly over its input with rows of the same length keeps them apart; reads_first: outputs
// meet outputs only.
TEST(Placement, RowLanesAndInputsReadFirst) {
  struct RowCase {
    const char* name;
    int a_at, a_rows, a_cols, b_at, b_rows, b_cols;
    bool b_row_lane, reads_first, apart;
  };
  const RowCase cases[] = {
      {"rows exactly over rows", 0, 4, 6, 0, 4, 6, true, false, true},
      {"rows over rows one row in", 0, 4, 6, 6, 3, 6, true, false, false},
      {"rows of another length over the same bytes", 0, 4, 6, 0, 3, 8, true, false, false},
      {"row output over a plain read", 0, 4, 6, 0, 4, 6, false, false, false},
      {"any output over an input read first", 2, 4, 6, 0, 3, 5, false, true, true},
  };
  std::vector<float> arena(64);
  for (const RowCase& c : cases) {
    Placement p;
    p.row_write(arena.data() + c.a_at, c.a_rows, c.a_cols);
    if (c.b_row_lane)
      p.row_read(arena.data() + c.b_at, c.b_rows, c.b_cols);
    else
      p.read(arena.data() + c.b_at, c.b_rows * c.b_cols);
    if (c.reads_first) p.reads_first();
    EXPECT_EQ(p.apart(), c.apart) << c.name;
  }
  // An element lane and a row lane over the same bytes are not the same loop.
  Placement mixed;
  mixed.lane_write(arena.data(), 24).row_read(arena.data(), 4, 6);
  EXPECT_FALSE(mixed.apart());
  // Outputs over outputs meet even when every input is read first.
  Placement outs;
  outs.reads_first().write(arena.data(), 8).write(arena.data() + 4, 8).read(arena.data(), 16);
  EXPECT_FALSE(outs.apart());
}

// Two lists give the verdict of one list holding both: a written buffer of either list
// meets a buffer of the other, and one of the second list meets the reads listed before it
// there as well as those after it.
TEST(Placement, MeetingSaysWhichKindsMeet) {
  struct Listed {
    int at, n;
    char use;
  };
  struct KindCase {
    const char* name;
    std::vector<Listed> list;
    bool reads_first, outputs, inputs;
  };
  const KindCase cases[] = {
      {"reads over each other", {{0, 4, 'w'}, {8, 4, 'r'}, {8, 4, 'r'}}, false, false, false},
      {"a read over a written one", {{0, 4, 'w'}, {2, 1, 'r'}}, false, false, true},
      {"two written ones", {{0, 4, 'w'}, {3, 4, 'w'}}, false, true, false},
      {"both kinds", {{0, 4, 'w'}, {3, 4, 'w'}, {6, 4, 'r'}}, false, true, true},
      {"read first: only outputs count", {{0, 4, 'w'}, {3, 4, 'w'}, {6, 4, 'r'}}, true, true, false},
      {"lanes exactly over each other", {{0, 4, 'W'}, {0, 4, 'R'}}, false, false, false},
      {"an update alone", {{0, 4, 'u'}}, false, false, false},
  };
  std::vector<float> arena(32);
  for (const KindCase& c : cases) {
    Placement p;
    for (const Listed& l : c.list) add(p, arena.data(), l.at, l.n, l.use);
    if (c.reads_first) p.reads_first();
    const deruzo::core::Meeting m = p.meeting();
    EXPECT_EQ(m.outputs, c.outputs) << c.name;
    EXPECT_EQ(m.inputs, c.inputs) << c.name;
    EXPECT_EQ(p.apart(), !m.any()) << c.name;
  }
  // A buffer read whole before the first store meets nothing, and a row count that
  // overflows saturates rather than wrapping into a short extent.
  Placement first;
  first.list(arena.data(), 8, sizeof(float), deruzo::core::As::read_first).write(arena.data(), 8);
  EXPECT_TRUE(first.apart());
  Placement rows;
  rows.row_read(arena.data(), INT64_MAX / 2, 3).write(arena.data() + 31, 1);
  EXPECT_FALSE(rows.apart());
  EXPECT_EQ(rows[0].bytes, std::uint64_t{1} << 60);
}

// apart() against the rule stated pair by pair (buffers_meet(), reads left out under
// reads_first()), on `rounds` random lists of count(round, next) buffers each, starting at
// one of `slots` words, with every use, lanes laid over each other, empty element sizes and
// cut extents.
template <class Count>
void verdict_is_the_pair_rule(int rounds, std::uint64_t seed, std::uint64_t slots, Count&& count_of) {
  using deruzo::core::As;
  std::vector<float> arena(slots + 64);
  const auto* base = reinterpret_cast<const unsigned char*>(arena.data());
  const As kAs[] = {As::read,       As::write,    As::update,    As::lane_read,
                    As::lane_write, As::row_read, As::row_write, As::read_first};
  auto next = [&](std::uint64_t m) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % m;
  };
  for (int round = 0; round < rounds; ++round) {
    Placement plain, first;
    first.reads_first();
    const std::size_t count = count_of(round, next);
    for (std::size_t k = 0; k < count; ++k) {
      const As as = kAs[next(8)];
      const std::size_t size = next(9) == 0 ? 0 : 1 + next(4);
      const std::int64_t n = next(12) == 0 ? INT64_MAX / 2 : static_cast<std::int64_t>(next(6));
      const unsigned char* at = base + next(slots) * 4;
      const std::int64_t cols = 1 + static_cast<std::int64_t>(next(3));
      plain.list(at, n, size, as, cols);
      first.list(at, n, size, as, cols);
    }
    bool meet = false, meet_written = false;
    for (std::size_t i = 0; i < plain.size(); ++i)
      for (std::size_t j = 0; j < plain.size(); ++j) {
        if (i == j || deruzo::core::is_read(plain[i].use) || !deruzo::core::buffers_meet(plain[i], plain[j])) continue;
        meet = true;
        if (!deruzo::core::is_read(plain[j].use)) meet_written = true;
      }
    EXPECT_EQ(plain.apart(), !meet) << "round " << round;
    EXPECT_EQ(first.apart(), !meet_written) << "round " << round;
  }
}

TEST(Placement, VerdictIsThePairRuleOnRandomLists) {
  // Lists short and long (past the inline records).
  verdict_is_the_pair_rule(4000, 12345, 8, [](int round, auto& next) -> std::size_t {
    return round % 10 == 0 ? 33 + next(8) : 1 + next(6);
  });
}

TEST(Placement, VerdictIsThePairRuleAroundTheInlineRecords) {
  // Every length from 1 to 40 (one block of four records, several, the last inline record,
  // the first spilled one and the lists past them), the buffers spread over 64 words so that
  // lists of every length come out both apart and meeting.
  verdict_is_the_pair_rule(4000, 987654321, 64, [](int round, auto&) -> std::size_t {
    return 1 + static_cast<std::size_t>(round % 40);
  });
}

TEST(Placement, RowsReachedByAGather) {
  std::vector<float> x(40);
  const std::int32_t idx[] = {0, 2, 1, 7, 3};
  // Rows of 4: the output from element 12 on is reached by row 3, first named fourth.
  EXPECT_EQ(deruzo::core::rows_reached(x.data(), 4, sizeof(float), idx, 5, x.data() + 12, 16), 32);
  // Below the base: one row; no index: nothing.
  EXPECT_EQ(deruzo::core::rows_reached(x.data() + 8, 4, sizeof(float), idx, 5, x.data(), 16), 4);
  EXPECT_EQ(deruzo::core::rows_reached(x.data(), 4, sizeof(float), idx, 0, x.data() + 12, 16), 0);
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
      const deruzo::core::PlacedScope nested(true);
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
