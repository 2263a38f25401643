// The byte LM's chunked head GEMM against the loss and gradients written out over the full
// logit matrix, bit for bit, across chunk boundaries and row-block boundaries of the fold.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "checks/numerics.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "test_support.hpp"
#include "training/chunked_lm_head_gemm_host.hpp"

namespace ch = deruzo::training::chunked_lm_head_gemm_host;
namespace nm = deruzo::checks::numerics;
using test_support::bits;
using test_support::fl;
using test_support::refusal_of;
using i64 = std::int64_t;
using Vec = std::vector<float>;
using Ids = std::vector<std::int32_t>;

namespace {

// The expected results. `maxima` and `denominators` have one entry per row; `dHidden` is rows ×
// width and `dWeight` vocab × width, both stored row by row.
struct Full {
  float loss;
  Vec maxima, denominators, dHidden, dWeight;
};

// Every rule written over the whole rows × vocab logit matrix at once.
Full full_logit_head(const Vec& h, const Vec& w, const Ids& t, i64 rows, i64 vocab, i64 width) {
  // Entry z[i * vocab + v] is the logit of row i for vocabulary entry v. It is computed in one
  // call over the whole vocabulary, so no chunk boundary can influence it.
  const Vec z = deruzo::gemm::host::gemm_host_rows(h, w, 1, rows, vocab, width, false);
  Full f{0.0f, Vec(rows), Vec(rows), Vec(rows * width, 0.0f), Vec(vocab * width, 0.0f)};
  Vec loss(rows);
  for (i64 i = 0; i < rows; ++i) {
    float m = -INFINITY;
    for (i64 v = 0; v < vocab; ++v) {
      const float a = fl(z[i * vocab + v]), b = fl(m);
      // A NaN on either side sticks. Between two zeros, +0 replaces -0 but not the reverse, so the
      // sign of a zero maximum does not depend on the order in which the logits are visited.
      if (std::isnan(m) || std::isnan(a)) m = NAN;
      else m = (a > b || (a == 0 && b == 0 && std::signbit(b) && !std::signbit(a))) ? a : b;
    }
    // `S` sums the exponentials of the logits after the row maximum is subtracted, and `tt` keeps
    // the shifted logit of the target. The sum runs in ascending v; float addition is not
    // associative, so another order could change the bits.
    float S = 0.0f, tt = 0.0f;
    for (i64 v = 0; v < vocab; ++v) {
      const float d = fl(fl(z[i * vocab + v]) - fl(m));
      S = fl(S + fl(nm::portable_expf(d)));
      if (v == t[i]) tt = d;
    }
    f.maxima[i] = m;
    f.denominators[i] = S;
    // This is log(S) minus the shifted target logit, the row's cross-entropy. With 300 equal
    // logits, tt is 0 and S is 300, which gives log 300.
    loss[i] = -fl(tt - fl(nm::portable_logf(fl(S))));
  }
  Vec blocks;
  // Row losses are summed in order within blocks of 256, so 257 rows give one block of 256 and one
  // of a single row.
  for (i64 b = 0; b < rows; b += 256) {
    float s = 0.0f;
    for (i64 i = b; i < std::min(rows, b + 256); ++i) s = fl(s + loss[i]);
    blocks.push_back(s);
  }
  // The block sums are folded in neighbouring pairs, level by level, and a last block without a
  // partner moves up unchanged. Three blocks become (b0 + b1) and b2, then one sum. A plain
  // running sum could round differently.
  while (blocks.size() > 1) {
    Vec next;
    for (std::size_t i = 0; i < blocks.size(); i += 2)
      next.push_back(i + 1 < blocks.size() ? fl(fl(blocks[i]) + fl(blocks[i + 1])) : blocks[i]);
    blocks = next;
  }
  f.loss = fl(fl(blocks[0]) / fl(static_cast<float>(rows)));
  const float N = fl(static_cast<float>(rows));
  // The gradient of the mean loss by one logit: softmax probability minus 1 at the target, divided
  // by the row count. The division is done per entry, before the products are summed, and that
  // placement is part of the expected bits.
  auto g = [&](i64 i, i64 v) {
    const float e = nm::portable_expf(fl(fl(z[i * vocab + v]) - fl(f.maxima[i])));
    const float p = fl(fl(e) / fl(f.denominators[i]));
    return fl(fl(p - (v == t[i] ? 1.0f : 0.0f)) / N);
  };
  // Each hidden gradient gathers its terms in ascending v, with one rounding per fma, so a chunked
  // version must carry on from the previous chunk's partial sum to reach the same bits.
  for (i64 i = 0; i < rows; ++i)
    for (i64 v = 0; v < vocab; ++v)
      for (i64 k = 0; k < width; ++k)
        f.dHidden[i * width + k] = std::fma(g(i, v), w[v * width + k], f.dHidden[i * width + k]);
  for (i64 v = 0; v < vocab; ++v) {
    for (i64 i = 0; i < rows; ++i)
      for (i64 k = 0; k < width; ++k)
        f.dWeight[v * width + k] = std::fma(g(i, v), h[i * width + k], f.dWeight[v * width + k]);
    // The flush comes once, after the last row has been added, and not between the fma steps.
    for (i64 k = 0; k < width; ++k) f.dWeight[v * width + k] = fl(f.dWeight[v * width + k]);
  }
  return f;
}

// Comparing bits tells -0 from +0 and lets equal NaNs match. A failed ASSERT leaves only this
// helper; the calling test goes on to its next comparison.
void expect_bits(const Vec& a, const Vec& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << what << " at " << i;
}

struct Case {
  i64 rows, vocab, width;
};

}  // namespace

class ByteChunkedHead : public ::testing::TestWithParam<Case> {};

// The reference is computed once, outside the worker loop, so each worker count is held to the
// same bits.
TEST_P(ByteChunkedHead, EqualsTheFullLogitFold) {
  const auto [rows, vocab, width] = GetParam();
  Vec h = test_support::random_values(rows * width, 1, -1.5f, 1.5f);
  const Vec w = test_support::random_values(vocab * width, 2, -1.0f, 1.0f);
  h[0] = 1e-39f;  // a subnormal operand: flushed inside the GEMM
  Ids t(rows);
  // Spreads the targets over the chunks. With vocab 2100, row 7 gets 924, row 8 gets 1055 and row
  // 32 gets 4199 % 2100 = 2099, one target in each of the three chunks.
  for (i64 i = 0; i < rows; ++i) t[i] = static_cast<std::int32_t>((i * 131 + 7) % vocab);
  const Full want = full_logit_head(h, w, t, rows, vocab, width);
  test_support::for_each_worker_count([&](const std::string& tag) {
    const ch::ByteChunkedHeadResult fw = ch::byte_chunked_head_forward(h, w, t, rows, vocab, width);
    EXPECT_EQ(bits(fw.loss), bits(want.loss)) << tag;
    expect_bits(fw.maxima, want.maxima, "maxima " + tag);
    expect_bits(fw.denominators, want.denominators, "denominators " + tag);
    // The forward call leaves both gradients empty; only the backward call fills them.
    EXPECT_TRUE(fw.dHidden.empty() && fw.dWeight.empty());
    const ch::ByteChunkedHeadResult bw = ch::byte_chunked_head_backward(h, w, t, rows, vocab, width);
    EXPECT_EQ(bits(bw.loss), bits(fw.loss)) << tag;
    expect_bits(bw.maxima, fw.maxima, "backward maxima " + tag);
    expect_bits(bw.denominators, fw.denominators, "backward denominators " + tag);
    expect_bits(bw.dHidden, want.dHidden, "dHidden " + tag);
    expect_bits(bw.dWeight, want.dWeight, "dWeight " + tag);
  });
}

// vocab 1025: chunks of 1024 and 1; rows 256 / 257: one block of the loss fold, or two.
INSTANTIATE_TEST_SUITE_P(Shapes, ByteChunkedHead,
                         ::testing::Values(Case{1, 2, 1}, Case{5, 256, 33}, Case{256, 64, 8}, Case{257, 1025, 9},
                                           Case{40, 2100, 16}));

TEST(ByteChunkedHead, EqualLogitsGiveLogV) {
  const i64 rows = 3, vocab = 300, width = 4;
  const Vec h(rows * width, 0.0f), w = test_support::random_values(vocab * width, 3);
  const ch::ByteChunkedHeadResult r = ch::byte_chunked_head_forward(h, w, Ids{0, 5, 299}, rows, vocab, width);
  for (i64 i = 0; i < rows; ++i) {
    // Bits 0 mean +0. A maximum of -0 would pass a float comparison but fails this one.
    EXPECT_EQ(bits(r.maxima[i]), 0u);
    EXPECT_EQ(r.denominators[i], 300.0f);
  }
  const float row = nm::portable_logf(300.0f);
  // Three rows fit in one block, so the expected loss is their running sum divided by 3, rounded
  // at each step; it need not have the bits of `row` itself.
  EXPECT_EQ(bits(r.loss), bits(fl(fl(fl(fl(row + row) + row)) / 3.0f)));
}

TEST(ByteChunkedHead, RefusalsInTheirOrder) {
  // The sizes fit 3 rows, 4 vocabulary entries and width 2: 3·2 = 6 and 4·2 = 8.
  const Vec h(6, 0.5f), w(8, 0.25f);
  const Ids t{0, 3, 1};
  Vec hn = h, wi = w;
  hn[4] = NAN;
  wi[2] = INFINITY;
  // Multiplied by a hidden value of 1e30, a weight of 1e30 gives 1e60, far past the float range,
  // so finite operands lead to infinite logits.
  Vec wbig(8, 1e30f);
  struct Row {
    std::function<void()> call;
    std::string message;
  };
  const std::string pre = "ByteLM chunked GEMM head ";
  // Several rows break more than one rule to fix the order. The dimension rows also mismatch the
  // operand sizes, yet get the dimension texts; 1 << 30 fits an int32 but 2^30·2 = 2^31 does not.
  // `hn` with `wi` names the hidden values first, and `wi` with target 9 names the weight before
  // the target.
  const Row rows[] = {
      {[&] { ch::byte_chunked_head_forward(h, w, t, 0, 4, 2); }, pre + "requires positive rows/width and vocab >= 2"},
      {[&] { ch::byte_chunked_head_forward(h, w, t, 3, 1, 2); }, pre + "requires positive rows/width and vocab >= 2"},
      {[&] { ch::byte_chunked_head_forward(h, w, t, i64{1} << 31, 4, 2); }, pre + "dimension exceeds Int32"},
      {[&] { ch::byte_chunked_head_forward(h, w, t, 1 << 30, 4, 2); }, pre + "span exceeds Int32"},
      {[&] { ch::byte_chunked_head_forward(h, w, t, 3, 4, 3); }, pre + "operand shape mismatch"},
      {[&] { ch::byte_chunked_head_forward(h, w, Ids{0, 1}, 3, 4, 2); }, pre + "operand shape mismatch"},
      {[&] { ch::byte_chunked_head_forward(hn, wi, t, 3, 4, 2); },
       "ce: NaN in ByteLM chunked head hidden at flat index 4 REFUSED (row 39: NaN payloads are vendor-shaped; no "
       "stage may record one)"},
      {[&] { ch::byte_chunked_head_forward(h, wi, Ids{0, 9, 1}, 3, 4, 2); },
       "ce: infinity in ByteLM chunked head weight at flat index 2 REFUSED (row 39)"},
      {[&] { ch::byte_chunked_head_forward(h, w, Ids{0, -1, 1}, 3, 4, 2); }, pre + "target outside vocabulary"},
      {[&] { ch::byte_chunked_head_forward(h, w, Ids{0, 4, 1}, 3, 4, 2); }, pre + "target outside vocabulary"},
      {[&] { ch::byte_chunked_head_backward(Vec(6, 1e30f), wbig, t, 3, 4, 2); },
       "ce: infinity in ByteLM chunked head maxima at flat index 0 REFUSED (row 39)"},
  };
  for (const Row& r : rows) EXPECT_EQ(refusal_of(r.call), r.message);
}
