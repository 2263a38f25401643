/*
 * Checks how build_layout packs features into 32-bit words: the word, shift and mask a feature
 * gets, and where its folds start in one running count. The fold count sets the field width,
 * narrower widths take the earlier words, and fields fill a word from its top bit down. Rejected
 * input is compared by message text through refusal_of.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "gbdt/gpu_data/compressed_index_builder.hpp"

namespace {

using deruzo::gbdt::gpu_data::build_layout;

// Only deruzo::Refusal is turned into text; another exception type escapes and fails the test in
// GoogleTest.
std::string refusal_of(const std::vector<std::int64_t>& folds, const std::vector<bool>& one_hot) {
  try {
    build_layout(folds, one_hot);
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "";
}

TEST(GbdtLayout, ThirtyThreeOneFoldFeaturesTakeTwoWords) {
  const auto layout = build_layout(std::vector<std::int64_t>(33, 1), {});
  EXPECT_EQ(layout.words_per_row, 2);
  EXPECT_EQ(layout.total_folds, 33);
  for (int g = 0; g < 32; ++g) {
    EXPECT_EQ(layout.features[g].word, 0u);
    EXPECT_EQ(layout.features[g].shift, static_cast<std::uint32_t>(31 - g));
    EXPECT_EQ(layout.features[g].mask, 1u);
    EXPECT_EQ(layout.features[g].first_fold, static_cast<std::uint32_t>(g));
  }
  // Features 0 to 31 use up bits 31 to 0 of word 0, so the 33rd starts again at the top of word 1.
  EXPECT_EQ(layout.features[32].word, 1u);
  EXPECT_EQ(layout.features[32].shift, 31u);
}

TEST(GbdtLayout, EachWidthOpensWordsOfItsOwnAndZeroFoldsTakeNoField) {
  // Classes: 1 fold (1 bit), 16 folds (8 bits), 0 folds (none), 3 folds (4 bits), 1 fold.
  const auto layout = build_layout({1, 16, 0, 3, 1}, {false, false, false, true, false});
  EXPECT_EQ(layout.words_per_row, 3);
  EXPECT_EQ(layout.storage_classes, (std::vector<std::int64_t>{0, 2, 0, 1, 0}));
  const auto& f = layout.features;
  EXPECT_EQ(f[0].word, 0u);
  EXPECT_EQ(f[0].shift, 31u);
  EXPECT_EQ(f[4].word, 0u);
  EXPECT_EQ(f[4].shift, 30u);
  EXPECT_EQ(f[3].word, 1u);
  EXPECT_EQ(f[3].mask, 15u);
  EXPECT_EQ(f[3].shift, 28u);
  EXPECT_TRUE(f[3].one_hot);
  EXPECT_EQ(f[1].word, 2u);
  EXPECT_EQ(f[1].mask, 255u);
  EXPECT_EQ(f[1].shift, 24u);
  EXPECT_EQ(f[2].mask, 0u);
  EXPECT_EQ(f[2].word, 0u);
  EXPECT_FALSE(f[2].one_hot);
  // first_fold runs class by class: features 0, 2, 4, then 3, then 1.
  EXPECT_EQ(f[0].first_fold, 0u);
  // A feature without folds does not advance the count, so features 2 and 4 both start at 1.
  // Feature 4 adds one, feature 3 adds three, and feature 1 runs from 5 to 21.
  EXPECT_EQ(f[2].first_fold, 1u);
  EXPECT_EQ(f[4].first_fold, 1u);
  EXPECT_EQ(f[3].first_fold, 2u);
  EXPECT_EQ(f[1].first_fold, 5u);
  EXPECT_EQ(layout.total_folds, 21);
}

TEST(GbdtLayout, EightByteFieldsFillAWordFromTheTop) {
  const auto layout = build_layout({20, 20, 20, 20, 20}, {});
  EXPECT_EQ(layout.words_per_row, 2);
  for (int g = 0; g < 4; ++g) EXPECT_EQ(layout.features[g].shift, static_cast<std::uint32_t>(24 - 8 * g));
  EXPECT_EQ(layout.features[4].word, 1u);
}

TEST(GbdtLayout, AllZeroFoldsNeedNoWord) {
  const auto layout = build_layout({0, 0}, {});
  EXPECT_EQ(layout.words_per_row, 0);
}

TEST(GbdtLayout, Refusals) {
  // Features 1 and 2 are both negative; the message names the first.
  EXPECT_EQ(refusal_of({1, -1, -2}, {}), "feature 1 has a negative fold count");
  EXPECT_EQ(refusal_of({1, 2}, {true}), "one_hot flags must be empty or one per feature: got 1 for 2");
  EXPECT_EQ(refusal_of({}, {true}), "one_hot flags must be empty or one per feature: got 1 for 0");
}

}  // namespace
