// The chunked LM head forms each gradient factor once per (row, class chunk) and feeds both
// gradients from it; the literal form recomputes the logit for every term. Same bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "training/checks/chunked_lm_head_oracle.hpp"

namespace lh = deruzo::training::checks::chunked_lm_head_oracle;
using deruzo::flush;

namespace {

// One test case. `h` holds rows * width values and `w` holds vocab * width values, both row by
// row; `t` holds one target class per row.
struct Fixture {
  std::int64_t rows, vocab, width;
  std::vector<float> h, w;
  std::vector<std::int32_t> t;
};

Fixture make(std::int64_t rows, std::int64_t vocab, std::int64_t width, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 0.5f);
  Fixture f{rows, vocab, width, {}, {}, {}};
  for (std::int64_t i = 0; i < rows * width; ++i) f.h.push_back(nd(gen));
  for (std::int64_t i = 0; i < vocab * width; ++i) f.w.push_back(nd(gen));
  // The size check matters for the 1 x 2 x 1 shape, where `h` has a single element and index 1
  // would be out of range.
  if (f.h.size() > 1) f.h[1] = 1e-39f;  // a subnormal operand stays unflushed inside the chains
  // The modulo keeps each target inside the vocabulary: with vocab 300, rows 0, 1 and 2 get
  // classes 11, 48 and 85.
  for (std::int64_t r = 0; r < rows; ++r) f.t.push_back(static_cast<std::int32_t>((r * 37 + 11) % vocab));
  return f;
}

// Gradient of the mean cross-entropy by one logit, (softmax - one-hot) / rows, flushed at each
// step. It reads row_max and row_sum from the result under test, so it is a valid reference only
// once those have been checked.
float literal_g(const Fixture& f, const lh::LmHeadV2Result& fw, std::int64_t r, std::int64_t v) {
  const float fr = flush(static_cast<float>(f.rows));
  const float s = flush(flush(lh::_logit(f.h, f.w, r, v, f.width)) - flush(fw.row_max[r]));
  const float e = deruzo::checks::numerics::portable_expf(s);
  const float p = flush(flush(e) / flush(fw.row_sum[r]));
  const float delta = v == f.t[r] ? 1.0f : 0.0f;
  return flush(flush(p - delta) / fr);
}

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

}  // namespace

class ChunkedHead : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(ChunkedHead, GradientsEqualTheLiteralRecomputation) {
  const auto [rows, vocab, width] = GetParam();
  const Fixture f = make(rows, vocab, width, static_cast<unsigned>(rows * 1000 + vocab));
  const lh::LmHeadV2Result res = lh::chunked_lm_head_v2_oracle(f.h, f.w, f.t, rows, vocab, width);
  // Forward: maxima and sums from the literal logits.
  for (std::int64_t r = 0; r < rows; ++r) {
    // The expected sum is one running chain in ascending class order, so chunk borders leave no
    // trace in it. A failed ASSERT ends the test here, before literal_g relies on these values.
    float m = -INFINITY, S = 0.0f;
    for (std::int64_t v = 0; v < vocab; ++v) m = std::max(m, lh::_logit(f.h, f.w, r, v, width));
    for (std::int64_t v = 0; v < vocab; ++v)
      S = flush(flush(deruzo::checks::numerics::portable_expf(flush(lh::_logit(f.h, f.w, r, v, width) - m))) + S);
    ASSERT_EQ(bits(res.row_max[r]), bits(m)) << r;
    ASSERT_EQ(bits(res.row_sum[r]), bits(S)) << r;
  }
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t k = 0; k < width; ++k) {
      // One fused chain over the classes in ascending order. Partial sums stay unflushed and only
      // the finished value is flushed; flushing earlier could change the bits.
      float acc = 0.0f;
      for (std::int64_t v = 0; v < vocab; ++v) acc = std::fma(literal_g(f, res, r, v), f.w[v * width + k], acc);
      ASSERT_EQ(bits(res.d_hidden[r * width + k]), bits(flush(acc))) << r << "," << k;
    }
  for (std::int64_t v = 0; v < vocab; ++v)
    for (std::int64_t k = 0; k < width; ++k) {
      // Same rule as for the hidden gradient, but for a fixed class the chain runs over the rows.
      float acc = 0.0f;
      for (std::int64_t r = 0; r < rows; ++r) acc = std::fma(literal_g(f, res, r, v), f.h[r * width + k], acc);
      ASSERT_EQ(bits(res.d_weight[v * width + k]), bits(flush(acc))) << v << "," << k;
    }
}

// The class counts lie below, at and above 256; 513 is two full runs of 256 and one class more.
INSTANTIATE_TEST_SUITE_P(Shapes, ChunkedHead,
                         ::testing::Values(std::make_tuple(1, 2, 1), std::make_tuple(3, 300, 7),
                                           std::make_tuple(5, 256, 9), std::make_tuple(33, 513, 3)));

TEST(ChunkedHeadFold, PairsChunkSumsLevelByLevel) {
  // 256 ones and a 3 add up to 259, and the divisor is the count: 259 / 257. With count 1 the
  // first value alone enters, although the vector is longer.
  std::vector<float> v(257, 1.0f);
  v[256] = 3.0f;
  EXPECT_EQ(bits(lh::lm_head_v2_loss_fold(v, 257)), bits(flush(259.0f / 257.0f)));
  EXPECT_EQ(bits(lh::lm_head_v2_loss_fold(v, 1)), bits(1.0f));
}
