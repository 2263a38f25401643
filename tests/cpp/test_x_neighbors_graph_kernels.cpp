// Graph executor kernels of the community program: the three-phase prefix sum across
// 256-element blocks, a merge pass with a short last run and an empty partner, the
// colouring priority, and the two-word fixed-point totals with a carry out of the low word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "x_neighbors/graph_host.hpp"
#include "x_neighbors/graph_lv.hpp"

namespace {

using namespace deruzo::x_neighbors;
using graph_par::GA;
using graph_par::Lay;
using graph_par::launch;

TEST(XNeighborsGraphKernels, PrefixSumCrossesBlocks) {
  for (std::int64_t len : {1, 255, 256, 257, 700}) {
    graph_host::GraphCpu ex;
    Lay lay(34);
    lay.i(17, len + 1).i(12, (len + 255) / 256 + 1);
    const GA ga = ex.alloc(lay);
    std::vector<std::int32_t> v(static_cast<std::size_t>(len));
    for (std::int64_t j = 0; j < len; ++j) v[j] = static_cast<std::int32_t>((j * 7) % 5);
    ex.up_i(17, v.data(), len);
    graph_par::lv_detail::prefix(ex, ga, 17, len);
    std::int32_t run = 0;
    for (std::int64_t j = 0; j < len; ++j) {
      EXPECT_EQ(ex.get_i(17, j), run) << len << " " << j;
      run += v[j];
    }
    EXPECT_EQ(ex.get_i(17, len), run);
  }
}

TEST(XNeighborsGraphKernels, MergePassShortLastRunAndEmptyPartner) {
  const std::int64_t len = 40;  // runs [0,16), [16,32), [32,40): the last has no partner
  graph_host::GraphCpu ex;
  Lay lay(34);
  lay.l(27, len).l(28, len);
  const GA ga = ex.alloc(lay);
  std::vector<std::int64_t> keys(len);
  for (std::int64_t j = 0; j < len; ++j) keys[j] = ((j * 37) % 41) * 64 + j;  // distinct
  for (std::int64_t j = 0; j < len; ++j) ga.l[ga.off[27] + j] = keys[j];
  ex.run(3, (len + 15) / 16, launch(ga, {.a0 = len, .a4 = 27}));
  ex.run(4, len, launch(ga, {.a0 = len, .a1 = 16, .a4 = 27, .a5 = 28}));
  std::vector<std::int64_t> want = keys;
  std::sort(want.begin(), want.begin() + 32);
  std::sort(want.begin() + 32, want.end());
  for (std::int64_t j = 0; j < len; ++j) EXPECT_EQ(ga.l[ga.off[28] + j], want[j]) << j;
  ex.run(4, len, launch(ga, {.a0 = len, .a1 = 32, .a4 = 28, .a5 = 27}));
  std::sort(want.begin(), want.end());
  for (std::int64_t j = 0; j < len; ++j) EXPECT_EQ(ga.l[ga.off[27] + j], want[j]) << j;
}

TEST(XNeighborsGraphKernels, ColouringGivesTheLargerHashTheColour) {
  // Path 0 - 1 - 2: one pass of colour 0 colours exactly the vertices whose uncoloured
  // neighbours all hash lower.
  graph_host::GraphCpu ex;
  Lay lay(34);
  graph_par::_lv_layout(lay, 3, 4);
  const GA ga = ex.alloc(lay);
  const std::int32_t rp[4] = {0, 1, 3, 4}, dst[4] = {1, 0, 2, 1};
  ex.up_i(0, rp, 4);
  ex.up_i(2, dst, 4);
  ex.run(17, 3, ga);
  ex.run(18, 3, launch(ga, {.a0 = 3, .a1 = 0, .a3 = 0}));
  const auto h = [](std::uint32_t v) { return graph_par::lowbias32(v); };
  const bool c1 = h(1) > h(0) && h(1) > h(2);
  EXPECT_EQ(ex.get_i(15, 1), c1 ? 0 : -1);
  EXPECT_EQ(ex.get_i(15, 0), h(0) > h(1) ? 0 : -1);
  EXPECT_EQ(ex.get_i(15, 2), h(2) > h(1) ? 0 : -1);
}

TEST(XNeighborsGraphKernels, FixedPointTotalsCarryOutOfTheLowWord) {
  // Degree 2^31 + 256 (a float32 value) at scale 0: two vertices in one community make a
  // low word that wraps and carries into the high word.
  graph_host::GraphCpu ex;
  Lay lay(34);
  graph_par::_lv_layout(lay, 2, 1);
  const GA ga = ex.alloc(lay);
  const float k = 2147483904.0f;  // 2^31 + 256
  ga.f[ga.off[21]] = k;
  ga.f[ga.off[21] + 1] = k;
  ga.i[ga.off[13]] = 0;
  ga.i[ga.off[13] + 1] = 0;
  ex.run(27, 2, ga);
  ex.run(39, 2, launch(ga, {.a6 = 0}));
  const std::uint64_t total = 2ull * 2147483904ull;
  EXPECT_EQ(static_cast<std::uint32_t>(ex.get_i(22, 0)), static_cast<std::uint32_t>(total));
  EXPECT_EQ(ex.get_i(23, 0), static_cast<std::int32_t>(total >> 32));
  // One vertex alone: the low word's top bit is set and reads back as the full value.
  ex.run(27, 2, ga);
  ex.run(39, 1, launch(ga, {.a6 = 0}));
  EXPECT_EQ(static_cast<std::uint32_t>(ex.get_i(22, 0)), 2147483904u);
  EXPECT_EQ(ex.get_i(23, 0), 0);
}

}  // namespace
