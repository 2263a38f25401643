// The byte LM's fast row kernels against plain scalar transcriptions of their rules, bit for
// bit (NaN matching NaN), on data that crosses the subnormal range and carries specials.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "checks/numerics.hpp"
#include "test_support.hpp"
#include "training/byte_lm_host_kernels.hpp"
#include "transformer/block_options.hpp"
#include "transformer/checks/transformer_oracle.hpp"

namespace kn = deruzo::training::byte_lm_host_kernels;
namespace nm = deruzo::checks::numerics;
using test_support::bits;
using test_support::Flavour;
using test_support::fl;
using test_support::refusal_of;
using test_support::same;
using i64 = std::int64_t;
using Vec = std::vector<float>;

namespace {

// Splits K into at most 1024 leaves. Up to 128 values form one leaf, K = 129 gives leaves of 128
// and 1, and the size stays at 128 until K = 131072. Past that it grows: K = 131073 gives (131073
// + 1023) / 1024 = 129.
i64 leaf_of(i64 K) {
  if (K <= 128) return K;
  if ((K + 127) / 128 <= 1024) return 128;
  return (K + 1023) / 1024;
}

// One element of the leaf fold: x flushed, w(k) as given, chains from +0 flushed per step,
// leaf partials by the pairwise tree.
template <class W>
float leaf_fold(const float* x, i64 K, W w) {
  // An empty fold is +0. The return also keeps parts[0] from being read when no leaf was pushed.
  if (K <= 0) return 0.0f;
  const i64 leaf = leaf_of(K);
  std::vector<float> parts;
  // Each leaf restarts its chain at +0, so K = 300 leaves three partials, over 128, 128 and 44
  // values.
  for (i64 lo = 0; lo < K; lo += leaf) {
    float acc = 0.0f;
    // The fused step rounds once, and the flush after it is part of the rule. A separate multiply
    // and add could differ in the last bit. The weight is not flushed here, so the caller's w
    // decides whether a subnormal weight counts.
    for (i64 k = lo; k < std::min(lo + leaf, K); ++k) acc = fl(std::fma(fl(x[k]), w(k), acc));
    parts.push_back(acc);
  }
  // Neighbours are added level by level. Three partials become (p0 + p1) and p2, then their sum,
  // and since float addition is not associative, another grouping could change the bits.
  while (parts.size() > 1) {
    std::vector<float> next;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(fl(parts[i] + parts[i + 1]));
    // An odd last partial moves up a level unchanged.
    if (parts.size() % 2) next.push_back(parts.back());
    parts = next;
  }
  return parts[0];
}

// N rows of K values (y[n] = Σ x[k]·W[n·K + k]) into 32-row panels, flushed, zero rows after N.
Vec pack(const Vec& W, i64 N, i64 K) {
  // Rounds up to whole panels: N = 33 gives two panels, so the buffer holds 64 rows of K.
  const i64 P = (N + 31) / 32;
  Vec out(static_cast<std::size_t>(P * 32 * K), 0.0f);
  // Inside a panel the 32 rows' values for one k lie side by side. With N = 33 and K = 7, row 32
  // is lane 0 of panel 1, and its value k lands at 224 + 32k. Lanes past N keep the +0 they were
  // created with.
  for (i64 p = 0; p < P; ++p)
    for (i64 k = 0; k < K; ++k)
      for (i64 c = 0; c < 32; ++c)
        if (32 * p + c < N) out[p * 32 * K + k * 32 + c] = fl(W[(32 * p + c) * K + k]);
  return out;
}

// A new generator for each call makes the data depend on the arguments alone, so the seeds used by
// the tests keep their inputs distinct yet repeatable.
Vec values(i64 n, Flavour f, unsigned seed) {
  std::mt19937 g(seed);
  return test_support::make_values(static_cast<std::size_t>(n), f, g);
}

// The size check comes first so that the loop cannot index past want. A failed ASSERT leaves this
// helper only, and the calling test goes on to its next comparison.
void expect_same(const Vec& got, const Vec& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(same(got[i], want[i])) << what << " at " << i << ": " << got[i] << " vs " << want[i];
  }
}

constexpr Flavour kFlavours[] = {Flavour::Plain, Flavour::Specials, Flavour::Tiny};

}  // namespace

// ---- the two GEMMs -------------------------------------------------------------------------

struct GemmCase {
  // The product covers rows [first, first + rows) of the left operand, with N outputs per row,
  // each folded over K values.
  i64 rows, first, N, K;
};

class ByteLmGemm : public ::testing::TestWithParam<GemmCase> {};

// Checks the packed kernel, then the row-major kernel forwards, then reversed where one leaf
// suffices, on the same data. The expected output is rebuilt between them because the packed
// weights are flushed and the row-major ones are not.
TEST_P(ByteLmGemm, PackedAndRowMajorProductsFollowTheLeafFold) {
  const auto [rows, first, N, K] = GetParam();
  const i64 end = first + rows;
  for (Flavour f : kFlavours) {
    // The left operand holds all rows up to end, including those before first. The output starts
    // at row first, so a kernel that mixed up the two origins would read or write the wrong row.
    const Vec x = values(end * K, f, 11);
    const Vec W = values(N * K, f, 12);  // N rows of K
    Vec want(static_cast<std::size_t>(rows * N));
    for (i64 r = 0; r < rows; ++r)
      for (i64 n = 0; n < N; ++n)
        want[r * N + n] = leaf_fold(x.data() + (first + r) * K, K, [&](i64 k) { return fl(W[n * K + k]); });
    // Prefilled with 7 so that an element the kernel never writes stands out. This matters for K =
    // 0, where the kernel must store zeros.
    Vec got(want.size(), 7.0f);
    kn::gemm_w(x, pack(W, N, K), N, K, first, end, got, false);
    expect_same(got, want, std::string("gemm_w ") + test_support::flavour_name(f));

    // Row-major K × N, taken as read: the raw weight enters the chains.
    Vec Wt(static_cast<std::size_t>(K * N));
    // Transposes W without flushing, so subnormal weights survive into the row-major operand.
    for (i64 n = 0; n < N; ++n)
      for (i64 k = 0; k < K; ++k) Wt[k * N + n] = W[n * K + k];
    for (i64 r = 0; r < rows; ++r)
      for (i64 n = 0; n < N; ++n)
        want[r * N + n] = leaf_fold(x.data() + (first + r) * K, K, [&](i64 k) { return Wt[k * N + n]; });
    // The strict flag must not change a single bit of the result.
    for (bool strict : {false, true}) {
      Vec nt(want.size(), 7.0f);
      kn::gemm_nt_rows(x, Wt, N, K, first, end, nt, false, strict);
      expect_same(nt, want, std::string("gemm_nt_rows ") + test_support::flavour_name(f));
    }
    // The reversed fold exists for one leaf only, so shapes with K above 128 skip this part.
    if (K <= 128) {
      for (i64 r = 0; r < rows; ++r)
        for (i64 n = 0; n < N; ++n) {
          float acc = 0.0f;
          // Runs from the last k down to 0 in a single chain. With one leaf there are no partials
          // to combine.
          for (i64 k = K - 1; k >= 0; --k) acc = fl(std::fma(fl(x[(first + r) * K + k]), Wt[k * N + n], acc));
          want[r * N + n] = acc;
        }
      Vec rev(want.size(), 7.0f);
      kn::gemm_nt_rows(x, Wt, N, K, first, end, rev, true, false);
      expect_same(rev, want, "reversed");
    }
  }
}

// K = 128 fills one leaf exactly, 129 adds a leaf of one value, and 300 and 384 give three leaves,
// so the odd partial is carried. N = 33, 40 and 70 end in a partly filled panel, while 64 and 96
// fill theirs. The last shape has K = 0.
INSTANTIATE_TEST_SUITE_P(Shapes, ByteLmGemm,
                         ::testing::Values(GemmCase{1, 0, 1, 1}, GemmCase{5, 2, 33, 7}, GemmCase{13, 1, 40, 128},
                                           GemmCase{7, 0, 70, 129}, GemmCase{3, 4, 64, 300},
                                           GemmCase{9, 0, 96, 384}, GemmCase{4, 1, 5, 0}));

TEST(ByteLmGemm, RefusalsAndUntouchedOutputs) {
  // For N = 33 and K = 8 a packed weight needs two panels, 64 * 8 floats. w64 has that size, while
  // w33 holds just the unpadded rows and must be refused.
  const Vec x(4 * 8, 1.0f), w33(33 * 8, 1.0f), w64(64 * 8, 1.0f);
  Vec out(4 * 33, 5.0f);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::string p = "byte LM host kernels: ";
  // The sizes miss by little: 99 floats where four rows of 33 need 132, 31 where 32 are needed,
  // and rows [1, 5) of a left operand that has four.
  const Case cases[] = {
      {"reversed packed", [&] { kn::gemm_w(x, w64, 33, 8, 0, 1, out, true); },
       p + "the reversed fold needs the legacy kernel"},
      {"end before first", [&] { kn::gemm_w(x, w64, 33, 8, 2, 1, out, false); }, p + "GEMM output span too short"},
      {"short output", [&] { kn::gemm_w(x, w64, 33, 8, 0, 4, std::span<float>(out).first(3 * 33), false); },
       p + "GEMM output span too short"},
      {"short rows", [&] { Vec o(4 * 33); kn::gemm_w(x, w64, 33, 8, 1, 5, o, false); }, p + "GEMM left operand too short"},
      {"weight for another kernel", [&] { kn::gemm_w(x, w33, 33, 8, 0, 1, out, false); },
       p + "a weight packed for another kernel"},
      {"nt short output", [&] { kn::gemm_nt_rows(x, w64, 8, 8, 0, 4, std::span<float>(out).first(31), false, false); },
       p + "GEMM output span too short"},
      {"nt reversed two leaves",
       [&] { kn::gemm_nt_rows(Vec(129), Vec(129), 1, 129, 0, 1, out, true, false); },
       p + "the reversed fold is admitted at one leaf only"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of(c.call), c.message) << c.name;
    // The cases share out, so this shows that the refusals came before any write to it.
    for (float v : out) ASSERT_EQ(v, 5.0f) << c.name;
  }
  // Nothing to compute leaves the output as it was; K = 0 zeroes the span.
  kn::gemm_w(x, w64, 0, 8, 0, 4, out, false);
  // Here first equals end, an empty range of rows, which is accepted, unlike an end before first.
  kn::gemm_w(x, w64, 33, 8, 2, 2, out, false);
  for (float v : out) ASSERT_EQ(v, 5.0f);
  // With K = 0 an empty weight is enough. This call clears the first two rows, 66 floats, and the
  // next clears the other 66 through the subspan.
  kn::gemm_w(x, {}, 33, 0, 0, 2, out, false);
  kn::gemm_nt_rows(x, {}, 33, 0, 2, 4, std::span<float>(out).subspan(66), false, false);
  // Comparing bits demands +0, since -0 would pass an ordinary comparison with zero.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(bits(out[i]), 0u) << i;
}

// ---- element kernels -----------------------------------------------------------------------

namespace {

// The NaN test must come first, because comparisons with NaN are false and would let it through to
// the root. -0 is not below zero, so it goes on to the root as well.
float inv_root_rule(float v) {
  if (std::isnan(v)) return v;
  if (v < 0.0f) return std::bit_cast<float>(0x7fc00000u);
  const float q = nm::portable_sqrtf(v);
  // A zero root of either sign gives +infinity, where dividing by -0 would give -infinity.
  if (q == 0.0f) return INFINITY;
  if (std::isinf(q)) return 0.0f;
  return fl(1.0f / q);
}

deruzo::transformer::checks::transformer_oracle::RopeTable table_for(i64 hd, i64 positions) {
  deruzo::transformer::block_options::TransformerDims dims{hd, 1, 1, hd, 4, positions};
  return deruzo::transformer::checks::transformer_oracle::build_rope_table_opts(dims, {});
}

}  // namespace

TEST(ByteLmKernels, NormRotaryResidualAndGatedUnitFollowTheirRules) {
  for (Flavour f : kFlavours) {
    const std::string tag = test_support::flavour_name(f);
    for (i64 width : {1, 7, 8, 37, 384}) {
      const i64 rows = 5;
      const Vec x = values(rows * width, f, 21), w = values(width, f, 22);
      Vec want(x.size());
      for (i64 r = 0; r < rows; ++r) {
        float s = 0.0f;
        // The sum of squares is one chain over the whole row, with no leaves even at width 384.
        for (i64 i = 0; i < width; ++i) s = fl(std::fma(fl(x[r * width + i]), fl(x[r * width + i]), s));
        // The constant keeps the root away from zero: an all-zero row gives a factor near 1000
        // instead of infinity.
        const float inv = inv_root_rule(fl(fl(fl(s / static_cast<float>(width)) + 1e-6f)));
        // The factor meets x first and the weight second, with a flush after each product. The
        // weight itself is read unflushed.
        for (i64 i = 0; i < width; ++i) want[r * width + i] = fl(fl(inv * fl(x[r * width + i])) * w[i]);
      }
      expect_same(kn::rms_norm_fast(x, w, rows, width), want, "rms_norm " + tag);
    }
    for (i64 n : {1, 8, 13, 100}) {
      // b is three values longer than a, so the size check shows that the result takes its length
      // from a.
      const Vec a = values(n, f, 31), b = values(n + 3, f, 32);
      Vec add(n), gated(n);
      for (i64 i = 0; i < n; ++i) {
        add[i] = fl(fl(a[i]) + fl(b[i]));
        const float g = fl(a[i]);
        float silu = g;
        // A NaN gate skips the exponential and is passed on as it is.
        if (!std::isnan(g)) silu = fl(g / fl(1.0f + nm::portable_expf(-g)));
        gated[i] = fl(fl(silu) * fl(b[i]));
      }
      expect_same(kn::_residual_add(a, b), add, "residual " + tag);
      expect_same(kn::_silu_gated(a, b), gated, "silu " + tag);
    }
    for (i64 hd : {2, 16, 64}) {
      const i64 heads = 3, first = 2, end = 7;
      const auto table = table_for(hd, 9);
      // x holds positions 2 to 6 only, while the table is indexed by absolute position, so data
      // and table have different origins.
      const Vec x = values((end - first) * heads * hd, f, 41);
      Vec want(x.size());
      const i64 half = hd / 2;
      for (i64 p = first; p < end; ++p)
        for (i64 h = 0; h < heads; ++h)
          for (i64 d = 0; d < hd; ++d) {
            const i64 base = ((p - first) * heads + h) * hd;
            // Value d is rotated with the one half a head away. For hd = 16, d = 3 takes minus
            // x[11] and d = 11 takes plus x[3], both with angle 3.
            const float partner = d < half ? -fl(x[base + d + half]) : fl(x[base + d - half]);
            const i64 j = d < half ? d : d - half;
            const float c = fl(table.cos[p * half + j]), s = fl(table.sin[p * half + j]);
            // Two rounded products and a rounded sum: a fused form could change the last bit.
            want[base + d] = fl(fl(fl(x[base + d]) * c) + fl(partner * s));
          }
      expect_same(kn::rope_rows(x, heads, hd, first, end, table), want, "rope " + tag);
    }
  }
}

TEST(ByteLmKernels, SoftmaxAndValueSumFollowTheirRules) {
  for (Flavour f : kFlavours) {
    const std::string tag = test_support::flavour_name(f);
    for (i64 width : {1, 5, 8, 19, 64}) {
      // A negative offset applies the bias and shows every key. Otherwise the bias is ignored and
      // row i sees its first offset + i + 1 keys, capped at width: with offset 3 and width 5, row
      // 0 sees four and later rows all five.
      for (i64 offset : {-1, 0, 3}) {
        const i64 rows = 6;
        Vec scores = values(rows * width, f, 51), bias = values(rows * width, Flavour::Plain, 52);
        if (f == Flavour::Plain) scores[0] = 30.0f;  // far above the rest of row 0
        const float scale = 0.37f;
        Vec want(rows * width);
        for (i64 i = 0; i < rows; ++i) {
          const i64 v = offset < 0 ? width : std::min(offset + i + 1, width);
          Vec t(width);
          for (i64 k = 0; k < width; ++k) {
            const float add = offset < 0 ? bias[i * width + k] : (k < v ? 0.0f : -std::numeric_limits<float>::max());
            t[k] = fl(fl(fl(scores[i * width + k]) * scale) + add);
          }
          // The maximum runs over hidden keys too, so a NaN there reaches mu. A +0 replaces a -0
          // as the maximum.
          float mu = t[0];
          bool nan = false;
          for (float tk : t) {
            if (std::isnan(tk)) nan = true;
            else if (tk > mu || (tk == 0.0f && mu == 0.0f && !std::signbit(tk))) mu = tk;
          }
          if (nan) mu = NAN;
          mu = fl(mu);
          Vec e(v);
          float S = 0.0f;
          // Only visible keys enter the sum, in key order and flushed at each step.
          for (i64 k = 0; k < v; ++k) {
            e[k] = fl(nm::portable_expf(fl(t[k] - mu)));
            S = fl(S + e[k]);
          }
          for (i64 k = 0; k < width; ++k) want[i * width + k] = k < v ? fl(e[k] / S) : 0.0f;
        }
        Vec got(rows * width, 9.0f);
        kn::_softmax_head(scores, bias, rows, width, scale, got, offset);
        expect_same(got, want, "softmax " + tag);

        // The value sum over the same probabilities, into a wider row with other heads' columns.
        for (i64 hd : {3, 8, 64, 72}) {
          const Vec vals = values(width * hd, f, 53);
          // Head 1 owns columns hd to 2 * hd - 1 of each row. The fill of 4 in the other columns
          // must survive.
          const i64 head = 1, stride = 3 * hd;
          Vec out(rows * stride, 4.0f), expect(rows * stride, 4.0f);
          for (i64 i = 0; i < rows; ++i) {
            const i64 n = offset < 0 ? width : std::min(offset + i + 1, width);
            for (i64 d = 0; d < hd; ++d) {
              float acc = 0.0f;
              // Uses the kernel's own probabilities and unflushed values, in one chain over the
              // visible keys.
              for (i64 j = 0; j < n; ++j) acc = fl(std::fma(got[i * width + j], vals[j * hd + d], acc));
              expect[head * hd + i * stride + d] = acc;
            }
          }
          kn::_value_sum_head(got, vals, rows, width, hd, stride, head, out, offset);
          expect_same(out, expect, "value sum " + tag);
        }
      }
    }
  }
}

TEST(ByteLmKernels, EdgeCases) {
  // Causal softmax: row 0 sees key 0 alone.
  Vec scores = {0.5f, -1.0f, 2.0f, 0.25f, 1.5f, -0.75f, 3.0f, 0.0f, 1.0f};
  Vec probs(9, 8.0f);
  kn::_softmax_head(scores, {}, 3, 3, 0.5f, probs, 0);
  EXPECT_EQ(probs[0], 1.0f);
  EXPECT_EQ(bits(probs[1]), 0u);
  EXPECT_EQ(bits(probs[2]), 0u);
  // A NaN in a hidden key still poisons every visible probability of its row.
  scores[2] = NAN;
  kn::_softmax_head(scores, {}, 3, 3, 0.5f, probs, 0);
  EXPECT_TRUE(std::isnan(probs[0]));
  EXPECT_EQ(bits(probs[1]), 0u);
  // Row 1 has no NaN of its own, so the fault must stay within row 0.
  EXPECT_FALSE(std::isnan(probs[3]));
  // An all-zero row stays all zeros through the norm.
  for (float v : kn::rms_norm_fast(Vec(16, 0.0f), Vec(16, 2.0f), 1, 16)) EXPECT_EQ(bits(v), 0u);
  // Gate -100 gives -0 times up; gate 100 gives 100 times up.
  const Vec g = kn::_silu_gated(Vec{-100.0f, 100.0f}, Vec{3.0f, 0.5f});
  // exp(100) exceeds the float range, so the gate becomes -100 / infinity = -0.
  EXPECT_EQ(bits(g[0]), bits(-0.0f));
  EXPECT_EQ(g[1], 50.0f);
  // -0 + +0 is +0.
  EXPECT_EQ(bits(kn::_residual_add(Vec{-0.0f}, Vec{0.0f})[0]), 0u);
  // The rotary table bounds the positions.
  const auto table = table_for(8, 4);
  // Four positions fill the table exactly and are accepted.
  EXPECT_EQ(kn::rope_fast(Vec(4 * 8, 1.0f), 1, 8, 4, table).size(), 32u);
  EXPECT_EQ(refusal_of([&] { kn::rope_fast(Vec(5 * 8, 1.0f), 1, 8, 5, table); }),
            "byte LM host kernels: length exceeds the rotary table");
  EXPECT_EQ(refusal_of([&] { kn::rope_rows(Vec(2 * 8, 1.0f), 1, 8, 3, 5, table); }),
            "byte LM host kernels: length exceeds the rotary table");
  // all_finite_span: blocks of eight and the tail agree on where the first fault lies.
  Vec vals(37, 1.0f);
  EXPECT_TRUE(kn::all_finite_span(vals, 0, 37));
  // The faults lie in the first block of eight, in the third, and in the tail of five after index
  // 31.
  for (std::size_t at : {3u, 20u, 36u}) {
    Vec v = vals;
    v[at] = at % 2 ? INFINITY : NAN;
    EXPECT_FALSE(kn::all_finite_span(v, 0, 37)) << at;
    // The start is inclusive and the end exclusive, so a range starting just after the fault, or
    // ending at it, is finite.
    EXPECT_TRUE(kn::all_finite_span(v, static_cast<i64>(at) + 1, 37)) << at;
    EXPECT_TRUE(kn::all_finite_span(v, 0, static_cast<i64>(at))) << at;
  }
}
