// The pool's records are recycled while other workers may still look at them: built alone
// with ThreadSanitizer (scripts/test.sh), this fails on any unsynchronised access between a
// submitter rewriting a record and a worker's look, which a plain build cannot show.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace {

void add_index(void* ctx, std::int64_t i) {
  static_cast<std::atomic<std::int64_t>*>(ctx)->fetch_add(i + 1, std::memory_order_relaxed);
}

// Three threads submit ranges of one task, a few, exactly the marked ones, one past them and
// many, round after round, so records are recycled under workers that still scan the slots.
TEST(PoolRaces, SubmittersRecycleRecordsUnderLookingWorkers) {
  deruzo::runtime::ensure_runtime();
  std::atomic<int> wrong{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < 3; ++s) {
    submitters.emplace_back([&] {
      for (int round = 0; round < 300; ++round) {
        for (const std::int64_t n : {1, 5, 64, 65, 200}) {
          std::atomic<std::int64_t> sum{0};
          deruzo::runtime::CpuContext c;
          ASSERT_TRUE(c.enqueue_range(add_index, &sum, n));
          ASSERT_TRUE(c.synchronize());
          if (sum.load() != n * (n + 1) / 2) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
