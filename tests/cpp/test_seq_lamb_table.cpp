/*
 * Checks the lookup table that cuts tensors into blocks of 4096 elements, the search over it, and
 * the bias correction. The table stores n + 1 element offsets followed by n + 1 block starts, and
 * last_not_above searches either half.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "sequence/adafactor.hpp"

using deruzo::sequence::adafactor::lamb_bias;
using deruzo::sequence::adafactor::lamb_table;
using deruzo::sequence::adafactor::last_not_above;

TEST(LambTable, OffsetsThenBlockStarts) {
  struct Case {
    std::vector<std::int64_t> offsets;
    std::int64_t blocks;
    std::vector<std::int32_t> cells;
  };
  const Case cases[] = {
      {{0, 4096}, 1, {0, 4096, 0, 1}},
      {{0, 4097}, 2, {0, 4097, 0, 2}},
      {{0, 1, 8193, 13193}, 5, {0, 1, 8193, 13193, 0, 1, 3, 5}},
      {{0, 2147483646}, 524288, {0, 2147483646, 0, 524288}},
  };
  // Each tensor starts a new block and its size is rounded up: sizes 1, 8192 and 5000 take 1, 2
  // and 2 blocks, so the starts are 0, 1, 3 and 5.
  for (const Case& c : cases) {
    const auto t = lamb_table(c.offsets);
    EXPECT_EQ(t.blocks, c.blocks);
    EXPECT_EQ(t.cells, c.cells);
  }
}

TEST(LambTable, SearchFindsTheLastKeyNotAbove) {
  const auto t = lamb_table({0, 1, 8193, 13193});
  const std::int64_t n = 3;
  // blocks: 0 -> tensor 0, 1 and 2 -> tensor 1 (block 2 starts at element 4097), 3, 4 -> 2
  const std::int64_t block_tensor[] = {0, 1, 1, 2, 2};
  // The second argument is where the keys begin: n + 1 selects the block starts, 0 the element
  // offsets.
  for (std::int64_t b = 0; b < 5; ++b) EXPECT_EQ(last_not_above(t.cells.data(), n + 1, n, b), block_tensor[b]);
  EXPECT_EQ(t.cells[1] + 4096 * (2 - t.cells[n + 1 + 1]), 4097);
  const std::pair<std::int64_t, std::int64_t> elems[] = {{0, 0}, {1, 1}, {8192, 1}, {8193, 2}, {13192, 2}};
  for (const auto& [i, k] : elems) EXPECT_EQ(last_not_above(t.cells.data(), 0, n, i), k);
}

TEST(LambBias, PowersByRepeatedProducts) {
  const float b1 = 0.9f, b2 = 0.999f;
  const float stored[2] = {0.5f, 0.25f};
  // without bit value 8 nothing is corrected and the powers stay 1
  const auto none = lamb_bias(7, 5, 2, stored, true, b1, b2);
  EXPECT_EQ(none.bc1, 1.0f);
  EXPECT_EQ(none.bc2, 1.0f);
  EXPECT_EQ(none.p1, 1.0f);
  EXPECT_EQ(none.p2, 1.0f);
  // t = 3 from 1: three products
  const auto fresh = lamb_bias(8, 3, 0, nullptr, false, b1, b2);
  // The products are written out in step order because a power function could round the last bit
  // differently.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(fresh.p1), std::bit_cast<std::uint32_t>((1.0f * b1) * b1 * b1));
  EXPECT_EQ(fresh.bc1, 1.0f - fresh.p1);
  // stored powers at t0 = 2, step 3: one product
  const auto carried = lamb_bias(8, 3, 2, stored, true, b1, b2);
  EXPECT_EQ(carried.p1, 0.5f * b1);
  EXPECT_EQ(carried.p2, 0.25f * b2);
  // t0 = 0 ignores the stored powers
  const auto restart = lamb_bias(8, 3, 0, stored, true, b1, b2);
  EXPECT_EQ(restart.p1, fresh.p1);
}
