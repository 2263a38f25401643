// The embedding scatter's two grouping plans build the same run starts and position order,
// and the kernels give the contract reference's bits, at several worker counts.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "embedding/checks/embedding_oracle.hpp"
#include "embedding/host/embedding_host.hpp"
#include "test_support.hpp"

namespace {

namespace eo = deruzo::embedding::checks::embedding_oracle;
namespace eh = deruzo::embedding::host::embedding_host;
using test_support::bits;
using test_support::for_each_worker_count;
using test_support::refusal_of;

// The modulo keeps each id in [0, V), so V must be above zero; a fixed seed gives the same ids on
// each run.
std::vector<std::int32_t> random_ids(std::int64_t T, std::int64_t V, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> ids(static_cast<std::size_t>(T));
  for (auto& id : ids) id = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(V));
  return ids;
}

TEST(EmbeddingPlans, SortNetworkGivesTheCountingOrder) {
  for (const std::int64_t T : {1, 2, 5, 8, 1000, 4097}) {
    for (const std::int64_t pad : {-1, 3}) {
      // With 11 ids, T = 4097 repeats ids heavily, so ties must be ordered by position, while T =
      // 1 leaves ten ids with empty runs.
      const eo::EmbConfig cfg{11, 4, pad, false};
      const std::vector<std::int32_t> ids = random_ids(T, cfg.V, static_cast<std::uint32_t>(T));
      const std::vector<std::int32_t> begin = eo::emb_run_begin(eo::emb_counts(ids, cfg));
      const std::vector<std::int32_t> order = eo::emb_position_order(ids, cfg, begin);
      std::vector<std::int32_t> sbegin, sorder;
      eh::sort_plan_order(ids, cfg, sbegin, sorder);
      EXPECT_EQ(sbegin, begin) << T;
      // The plan may return a longer list than the reference, so only the first order.size()
      // entries are compared. The assertion has to stop the test here, since std::equal would
      // otherwise read past the end of a shorter list.
      ASSERT_GE(sorder.size(), order.size());
      EXPECT_TRUE(std::equal(order.begin(), order.end(), sorder.begin())) << T;
      // The order is the reference's: ids ascending, positions ascending within an id.
      for (std::size_t k = 1; k < order.size(); ++k) {
        const auto a = ids[order[k - 1]], b = ids[order[k]];
        EXPECT_TRUE(a < b || (a == b && order[k - 1] < order[k]));
      }
    }
  }
}

// The result is the index of the first key not below the target: 3 finds the first of its
// duplicates at 1, 4 falls between keys at 3, and 8 gives the count, 4. The second argument bounds
// the search, so a count of 0 gives 0 although keys holds values.
TEST(EmbeddingPlans, LowerBoundEdges) {
  const std::vector<std::uint64_t> keys{1, 3, 3, 7};
  EXPECT_EQ(eh::_host_lower(keys, 4, 0), 0);
  EXPECT_EQ(eh::_host_lower(keys, 4, 3), 1);
  EXPECT_EQ(eh::_host_lower(keys, 4, 4), 3);
  EXPECT_EQ(eh::_host_lower(keys, 4, 8), 4);
  EXPECT_EQ(eh::_host_lower(keys, 0, 8), 0);
}

TEST(EmbeddingKernels, BackwardMatchesReferenceForBothPlans) {
  const std::int64_t T = 3000, V = 97, d = 13;
  const std::vector<std::int32_t> ids = random_ids(T, V, 9);
  std::vector<float> dY = test_support::random_values(T * d, 10, -2.0f, 2.0f);
  // A subnormal input, so the bit comparison also covers how tiny values are handled.
  dY[5] = 1.0e-40f;
  const std::vector<float> prev = test_support::random_values(V * d, 11, -1.0f, 1.0f);
  for (const bool acc : {false, true}) {
    const eo::EmbConfig cfg{V, d, 7, acc};
    // Without accumulation the reference gets an empty previous gradient while the kernel below
    // still gets prev, so a kernel that let prev into its result would differ.
    const std::vector<float> ref = eo::emb_backward_oracle(dY, ids, cfg, acc ? prev : std::vector<float>{});
    for_each_worker_count([&](const std::string& w) {
      for (const std::int64_t plan : {eh::PLAN_SCAN, eh::PLAN_SORT}) {
        const std::vector<float> got = eh::host_embedding_backward(prev, dY, ids, T, cfg, plan);
        std::size_t diff = 0;
        // Comparing bits tells 0.0 from -0.0 and lets identical NaNs match, which float equality
        // would not.
        for (std::size_t i = 0; i < ref.size(); ++i) diff += bits(got[i]) != bits(ref[i]);
        EXPECT_EQ(diff, 0u) << w << " plan " << plan << " acc " << acc;
      }
    });
  }
  EXPECT_EQ(refusal_of([&] { eh::host_embedding_backward({}, dY, ids, T, eo::EmbConfig{V, d, -1, false}, 2); }),
            "embedding: unknown execution plan");
}

TEST(EmbeddingContract, RefusalOrderAndMessages) {
  const std::vector<std::int32_t> ids{0, 2};
  const std::vector<float> W(6, 1.0f);
  // Id 0 is out of range here too, so this pins that the V = 0 refusal comes before the id check.
  EXPECT_EQ(refusal_of([&] { eo::emb_forward_oracle(W, ids, eo::EmbConfig{0, 3, -1, false}); }),
            "embedding: V = 0 REFUSED; every id would be out of range (contract 8)");
  // Id 0 passes and id 2 equals V, the first value outside the half-open range.
  EXPECT_EQ(refusal_of([&] { eo::emb_forward_oracle(W, ids, eo::EmbConfig{2, 3, -1, false}); }),
            "embedding: id 2 at position 1 is outside [0, 2) REFUSED (contract 8; never clamped)");
  EXPECT_EQ(refusal_of([] { eo::emb_refuse_shape(eo::EmbConfig{2, 3, -1, false}, 1073741823); }), "");
  // The infinity at index 1 comes before the NaN at index 2, and the message names the infinity.
  std::vector<float> bad{0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(refusal_of([&] { eo::refuse_nonfinite("dY", bad); }),
            "embedding: infinity in dY at flat index 1 REFUSED (contract 9.1)");
  const std::vector<float> dY(6, 1.0f);
  // V = 3 makes both ids valid and dY fits 2 x 3, leaving only the carried gradient wrong: 6 cells
  // against 3 x 3 = 9.
  EXPECT_EQ(refusal_of([&] { eo::emb_backward_oracle(dY, ids, eo::EmbConfig{3, 3, -1, true}, W); }),
            "embedding: accumulate=True needs dW_prev of 9 cells, got 6 (contract 7.4)");
  // d = 0: empty results; with accumulate the carried list must then be empty.
  EXPECT_TRUE(eo::emb_backward_oracle({}, ids, eo::EmbConfig{3, 0, -1, true}, {}).empty());
}

}  // namespace
