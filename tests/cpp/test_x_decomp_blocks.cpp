// The executor's GEMM and sums against a scalar loop of their element rules, bit for bit,
// at several worker counts and on data that reaches the subnormal range.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "x_decomp/host.hpp"

namespace {

using deruzo::x_decomp::host::HostExec;
using test_support::bits;
using test_support::fl;

// Expected values come from plain scalar loops that apply fl to operands and after each arithmetic
// step, and HostExec must reproduce their bits. Operands come from data, which mixes in tiny
// values, and results go through expect_same_bits. The GEMM, sum and distance tests compute the
// expected result once, then repeat the call under several settings of DERUZO_CPU_THREADS, a
// process-wide variable that they unset afterwards. The flush-mode test changes the processor's
// control register instead, and the Philox test stands apart with fixed answers.
std::vector<float> ref_gemm(const std::vector<float>& A, const std::vector<float>& B, std::int64_t m, std::int64_t k,
                            std::int64_t n, bool ta, bool tb) {
  std::vector<float> C(static_cast<std::size_t>(m * n));
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      float c = 0.0f;
      // The depth is cut into blocks of 4096, each with its own chain from zero, and the block
      // sums are then added in order. For k = 4097 the second block holds the single term t =
      // 4096.
      for (std::int64_t q0 = 0; q0 < k; q0 += 4096) {
        float s = 0.0f;
        for (std::int64_t t = q0; t < std::min(k, q0 + 4096); ++t) {
          // A transposed operand is stored with its dimensions swapped, so A is read as k × m when
          // ta is set and B as n × k when tb is set.
          const float a = fl(ta ? A[t * m + i] : A[i * k + t]);
          const float b = fl(tb ? B[j * k + t] : B[t * n + j]);
          s = fl(std::fma(a, b, s));
        }
        // A single block is taken as it is, since adding it to 0.0 would turn a -0 into +0. With k
        // = 0 the loop never runs and c stays 0.
        c = k <= 4096 ? s : fl(fl(c) + fl(s));
      }
      C[i * n + j] = c;
    }
  return C;
}

// Up to 4096 values form one chain; longer input is summed per block of 4096 and the block sums
// are chained in turn. For 8200 values the blocks hold 4096, 4096 and 8. Empty input gives 0.
float ref_sum(const std::vector<float>& v) {
  auto seq = [](const float* p, std::size_t len) {
    float s = 0.0f;
    for (std::size_t i = 0; i < len; ++i) s = fl(fl(s) + fl(p[i]));
    return s;
  };
  if (v.size() <= 4096) return seq(v.data(), v.size());
  std::vector<float> parts;
  for (std::size_t b = 0; b < v.size(); b += 4096) parts.push_back(seq(v.data() + b, std::min<std::size_t>(4096, v.size() - b)));
  return seq(parts.data(), parts.size());
}

// Normal values with a share of tiny ones, so that chains pass through the subnormal range,
// and a few specials.
std::vector<float> data(std::int64_t count, std::uint32_t seed, bool tiny) {
  auto v = test_support::random_values(count, seed);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Two values scaled by 1e-19 multiply to about 1e-38, close to the smallest normal float, so
    // products fall on both sides of it.
    if (tiny && i % 3 == 0) v[i] *= 1e-19f;
    if (i % 97 == 5) v[i] = 3e-39f;
  }
  return v;
}

// NaNs match whatever their payload, while +0 and -0 count as different. A failed ASSERT leaves
// this helper only; the calling test goes on.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      ASSERT_EQ(bits(got[i]), bits(want[i])) << "element " << i;
    }
  }
}

// The order is m, k, n, with the inner dimension in the middle, as HostExec::gemm takes it.
struct Shape {
  std::int64_t m, k, n;
};

class GemmBits : public ::testing::TestWithParam<Shape> {};

TEST_P(GemmBits, EveryPathMatchesTheElementRule) {
  const Shape s = GetParam();
  // Bit 0 of flags transposes A and also turns on its tiny values; bit 1 transposes B. The seeds
  // move with flags, so the four combinations run on different data.
  for (int flags = 0; flags < 4; ++flags) {
    const bool ta = flags & 1, tb = flags & 2;
    const auto A = data(s.m * s.k, 7 + flags, flags & 1);
    auto B = data(s.k * s.n, 11 + flags, true);
    // The NaN checks that it spreads to the same elements as in the reference. The guard is needed
    // for the shape with k = 0, where B has no element to replace.
    if (flags == 3 && !B.empty()) B[B.size() / 2] = std::numeric_limits<float>::quiet_NaN();
    const auto want = ref_gemm(A, B, s.m, s.k, s.n, ta, tb);
    for (const char* threads : {"1", "3", ""}) {
      setenv("DERUZO_CPU_THREADS", threads, 1);
      // The 42 would survive in an element that gemm failed to write, notably with k = 0, where
      // zeros are expected.
      std::vector<float> C(static_cast<std::size_t>(s.m * s.n), 42.0f);
      HostExec::gemm(A, B, C, s.m, s.k, s.n, ta, tb);
      expect_same_bits(C, want);
    }
    unsetenv("DERUZO_CPU_THREADS");
  }
}

// Depths 4096 and 4097 lie on either side of the block edge in ref_gemm, and k = 0 leaves empty
// sums.
INSTANTIATE_TEST_SUITE_P(Shapes, GemmBits,
                         ::testing::Values(Shape{1, 37, 1}, Shape{19, 41, 1}, Shape{40, 9, 3}, Shape{3, 9, 40},
                                           Shape{67, 300, 260}, Shape{9, 4096, 17}, Shape{9, 4097, 17},
                                           Shape{300, 4097, 1}, Shape{5, 0, 6}));

// Rows and columns each pass 4096 in some of the shapes, so both colsum and rowsum meet the
// one-level and the two-level rule of ref_sum.
TEST(XDecompSums, BlockedRulesAtEveryWorkerCount) {
  for (auto [rows, cols] : {std::pair<std::int64_t, std::int64_t>{4096, 13}, {4097, 13}, {9000, 3},
                            {1025, 9}, {7, 4097}, {3, 8200}}) {
    const auto X = data(rows * cols, static_cast<std::uint32_t>(rows + cols), true);
    std::vector<float> want_c(static_cast<std::size_t>(cols)), want_r(static_cast<std::size_t>(rows));
    for (std::int64_t j = 0; j < cols; ++j) {
      std::vector<float> col;
      // Columns are strided in X, so each is copied out for ref_sum, which takes contiguous
      // values.
      for (std::int64_t r = 0; r < rows; ++r) col.push_back(X[r * cols + j]);
      want_c[j] = ref_sum(col);
    }
    for (std::int64_t r = 0; r < rows; ++r)
      want_r[r] = ref_sum(std::vector<float>(X.begin() + r * cols, X.begin() + (r + 1) * cols));
    for (const char* threads : {"1", "3", ""}) {
      setenv("DERUZO_CPU_THREADS", threads, 1);
      std::vector<float> c(static_cast<std::size_t>(cols), 5.0f), r(static_cast<std::size_t>(rows), 5.0f);
      HostExec::colsum(X, c, rows, cols);
      HostExec::rowsum(X, r, rows, cols);
      expect_same_bits(c, want_c);
      expect_same_bits(r, want_r);
      // The row-by-row form that an output over X runs.
      std::vector<float> plain(static_cast<std::size_t>(rows), 5.0f);
      HostExec::rowsum(X, plain, rows, cols, true);
      expect_same_bits(plain, want_r);
    }
    unsetenv("DERUZO_CPU_THREADS");
  }
}

// A caller running with flush-to-zero off or on gets the same bits.
TEST(XDecompGemm, IndependentOfCallerFlushMode) {
  const auto A = data(33 * 70, 3, true);
  const auto B = data(70 * 21, 4, true);
  const auto want = ref_gemm(A, B, 33, 70, 21, false, false);
  const unsigned saved = _mm_getcsr();
  for (unsigned mode : {0u, 0x8040u}) {
    // 0x8040 joins the flush-to-zero and denormals-are-zero bits of MXCSR. Both are cleared first,
    // so mode 0 really runs with them off even if the caller had them on.
    _mm_setcsr((saved & ~0x8040u) | mode);
    std::vector<float> C(33 * 21);
    HostExec::gemm(A, B, C, 33, 70, 21, false, false);
    // The register is restored before the comparison, so that neither it nor a later test runs in
    // the altered mode.
    _mm_setcsr(saved);
    expect_same_bits(C, want);
  }
}

}  // namespace

namespace {

TEST(XDecompSqdist, TilesMatchTheScalarChain) {
  for (auto [m, n, d] : {std::array<std::int64_t, 3>{5, 17, 9}, {9, 33, 300}, {1, 1, 1}, {4, 16, 0}}) {
    const auto a = data(m * d, 21, true);
    const auto b = data(n * d, 22, true);
    std::vector<float> want(static_cast<std::size_t>(m * n));
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        // One unbroken chain per pair, without the 4096 split of the GEMM. With d = 0 the chain is
        // empty and the distance is 0.
        float acc = 0.0f;
        for (std::int64_t k = 0; k < d; ++k) {
          const float diff = fl(fl(a[i * d + k]) - fl(b[j * d + k]));
          acc = fl(std::fma(diff, diff, acc));
        }
        want[i * n + j] = acc;
      }
    for (const char* threads : {"1", "3", ""}) {
      setenv("DERUZO_CPU_THREADS", threads, 1);
      std::vector<float> out(static_cast<std::size_t>(m * n), 8.0f);
      HostExec::sqdist(a, b, out, m, n, d, 0, 2.0f);
      expect_same_bits(out, want);
    }
    unsetenv("DERUZO_CPU_THREADS");
  }
}

}  // namespace

#include "core/philox.hpp"

namespace {

// Fixed counter and key words with their expected output pin the generator down: a change in
// rounds, constants or word order would alter these words, and with them the draws of a given
// seed.
TEST(Philox, PublishedKnownAnswers) {
  using deruzo::core::philox4x32_10;
  using W = deruzo::core::PhiloxWords;
  EXPECT_EQ(philox4x32_10(W{0, 0, 0, 0}, 0, 0), (W{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
  EXPECT_EQ(philox4x32_10(W{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}, 0xffffffff, 0xffffffff),
            (W{0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}));
  EXPECT_EQ(philox4x32_10(W{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, 0xa4093822, 0x299f31d0),
            (W{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
}

}  // namespace
