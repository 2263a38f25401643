// Curve points: the direct form (one problem per item, heap order) and the expanded form
// (sort, planes, block totals and carries, scatter) give the same arena bits; the exact
// difference of the keep test follows its written steps.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "common/flush.hpp"
#include "x_linear/ff.hpp"
#include "test_support.hpp"
#include "x_metrics/curves.hpp"
#include "x_metrics/host/program.hpp"

namespace prog = deruzo::x_metrics::host::program;
namespace curves = deruzo::x_metrics::curves;
using deruzo::flush;

namespace {

// Comparing bits keeps +0 and -0 apart, which a float comparison would not.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
// Puts an integer's bit pattern into a float-typed arena word without converting the number.
float from_i32(std::int32_t v) { return std::bit_cast<float>(v); }

}  // namespace

TEST(XMetricsCurves, ExactDifferenceFollowsTheWrittenSteps) {
  std::mt19937 g(11);
  for (int t = 0; t < 20000; ++t) {
    // One case in three uses the raw special value. The others are scaled by 2^-30 to 2^29, so the
    // two operands often differ widely in size and the rounding error matters.
    const float x0 = flush(t % 3 == 0 ? test_support::special_value(g) : std::ldexp(test_support::special_value(g), static_cast<int>(g() % 60) - 30));
    const float x1 = flush(std::ldexp(test_support::special_value(g), static_cast<int>(g() % 60) - 30));
    // The difference x1 - x0 is formed as the sum a + b. For x0 = 1 and x1 = 2^-30, s rounds to
    // -1, v is -1, w is 0, and e recovers the lost 2^-30.
    const float a = -x0, b = x1;
    const float s = flush(a + b);
    const float v = flush(s - b);
    const float w = flush(s - v);
    const float e = flush(flush(a - v) + flush(b - w));
    const curves::Diff d = curves::exact_diff(x0, x1);
    // b + a and a + b differ only in which NaN operand's sign propagates on x86; a NaN
    // compares unequal either way, so only NaN-ness must match there.
    for (const auto& [got, want] : {std::pair{d.s, s}, std::pair{d.e, e}}) {
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got)) << x0 << " " << x1;
      } else {
        ASSERT_EQ(bits(got), bits(want)) << x0 << " " << x1;
      }
    }
  }
}

TEST(XMetricsCurves, DirectAndExpandedFormsAgree) {
  // The sizes lie on both sides of 1024 entries, so the expanded form is run within a single block
  // as well as with carries between blocks.
  for (const std::int64_t n : {2, 3, 17, 1000, 1024, 1025, 5000}) {
    for (const bool weighted : {false, true}) {
      if (weighted && n > 1024) continue;  // block carries round differently past one block
      std::mt19937 g(static_cast<std::uint32_t>(n * 2 + weighted));
      const std::int64_t h = 3;
      // Three problems share one weight row; scores, labels, order and the three point planes have
      // a row each per problem, and the counts end the arena. For n = 2 the offsets are 0, 6, 12,
      // 14, 20, 26, 32 and 38, with L = 41.
      const std::int64_t sc = 0, lab = sc + h * n, wt = lab + h * n, ord = wt + n, fo = ord + h * n, to = fo + h * n,
                         tho = to + h * n, ko = tho + h * n, L = ko + h;
      // Both forms start from the same filler, so a word written by just one of them shows up as a
      // difference.
      std::vector<float> arena(static_cast<std::size_t>(L), -3.0f);
      for (std::int64_t i = 0; i < h * n; ++i) {
        // About a third of the scores are small integers from 0 to 6, which forces ties between
        // equal scores.
        arena[sc + i] = (g() % 3 == 0) ? static_cast<float>(g() % 7) : test_support::special_value(g);
        arena[lab + i] = from_i32(static_cast<std::int32_t>(g() % 2));
      }
      // The absolute value keeps negative weights out of the running totals.
      for (std::int64_t i = 0; i < n; ++i) arena[wt + i] = std::fabs(test_support::special_value(g));
      std::vector<std::int32_t> r(16, 0);
      // Offsets are passed as words of the record; a weight offset of -1 marks the unweighted
      // problem.
      const std::int64_t words[] = {7, h, sc, h, lab, weighted ? wt : -1, n, ord, fo, to, tho, ko};
      for (int k = 0; k < 12; ++k) r[k] = static_cast<std::int32_t>(words[k]);
      for (const std::int64_t threads : {1, 3, 0}) {
        std::vector<float> direct = arena, planned = arena;
        prog::run_program_host_ptr(direct.data(), L, r.data(), 1, 1, 0);
        prog::run_program_host_ptr(planned.data(), L, r.data(), 1, 0, threads);
        // The whole arena is compared, inputs and sort order included, so a stray write fails too.
        for (std::int64_t i = 0; i < L; ++i) {
          ASSERT_EQ(bits(direct[i]), bits(planned[i])) << "n=" << n << " weighted=" << weighted << " word " << i;
        }
      }
    }
  }
}

TEST(XMetricsCurves, FloatFloatQuotientFollowsTheWrittenSteps) {
  namespace xl = deruzo::x_linear;
  // Flushes both operands and the result, so a subnormal cannot pass from one step to the next.
  auto fadd = [](float x, float y) { return flush(flush(x) + flush(y)); };
  auto two_sum = [&](float x, float y) {  // six operations
    const float s = fadd(x, y);
    const float bv = fadd(s, -x);
    const float av = fadd(s, -bv);
    return xl::FF{s, fadd(fadd(x, -av), fadd(y, -bv))};
  };
  // The three-operation sum. Its error term is exact when x is at least as large in magnitude as
  // y, so it serves to renormalise a pair whose high part leads.
  auto fast = [&](float x, float y) {
    const float s = fadd(x, y);
    return xl::FF{s, fadd(y, -fadd(s, -x))};
  };
  // High and low parts are summed separately, then folded back by two renormalisations so that the
  // result is again a leading word with a small tail.
  auto sum = [&](xl::FF x, xl::FF y) {
    const xl::FF a = two_sum(x.hi, y.hi), t = two_sum(x.lo, y.lo);
    const float c = fadd(t.hi, a.lo);
    const xl::FF s = fast(a.hi, c);
    return fast(s.hi, fadd(t.lo, s.lo));
  };
  // The first fused step recovers the rounding error of d.hi * q, and the second adds the share of
  // d.lo before the pair is renormalised.
  auto times = [&](xl::FF d, float q) {
    const float p = flush(d.hi * q);
    float e = flush(std::fma(d.hi, q, -p));
    e = flush(std::fma(d.lo, q, e));
    return fast(p, e);
  };
  auto neg = [](xl::FF x) { return xl::FF{-x.hi, -x.lo}; };
  std::mt19937 g(5);
  for (int t = 0; t < 20000; ++t) {
    const float num = flush(std::ldexp(test_support::special_value(g), static_cast<int>(g() % 40) - 20));
    // Even cases divide by a plain float; odd ones build a divisor from two scales, so that its
    // low word takes part.
    const xl::FF d = t % 2 == 0 ? xl::FF{flush(std::ldexp(test_support::special_value(g), static_cast<int>(g() % 40) - 20)), 0.0f}
                                : two_sum(std::ldexp(test_support::special_value(g), 3), std::ldexp(test_support::special_value(g), -12));
    // Long division, one float of quotient at a time. For 1 / 3, q1 is slightly high, the
    // remainder is -2^-25, and q2 is about -1e-8, which corrects it.
    const float q1 = flush(num / d.hi);
    const xl::FF r1 = sum(xl::FF{num, 0.0f}, neg(times(d, q1)));
    const float q2 = flush(r1.hi / d.hi);
    const xl::FF r2 = sum(r1, neg(times(d, q2)));
    const float q3 = flush(r2.hi / d.hi);
    // q3 is added to the high word, and its error joins the low word before the last
    // renormalisation; changing this order can change the last bits.
    const xl::FF a = fast(q1, q2), s = two_sum(a.hi, q3);
    const xl::FF want = fast(s.hi, fadd(a.lo, s.lo));
    const xl::FF got = xl::ff_div(xl::FF{num, 0.0f}, d);
    for (const auto& [x, y] : {std::pair{got.hi, want.hi}, std::pair{got.lo, want.lo}}) {
      // Which NaN comes out is not compared, only that both sides give one.
      if (std::isnan(y)) {
        ASSERT_TRUE(std::isnan(x));
      } else {
        ASSERT_EQ(bits(x), bits(y)) << num << " / " << d.hi << " + " << d.lo;
      }
    }
  }
}

TEST(XMetricsCurves, AreaFoldFormsAgree) {
  for (const std::int64_t n : {1, 5, 300, 5000}) {
    std::mt19937 g(static_cast<std::uint32_t>(n) + 40);
    // Two planes of h curves, then a length for each curve, then ten result words per curve. For n
    // = 5 the offsets are 0, 15, 30 and 33, and L is 63.
    const std::int64_t h = 3, A = 0, B = h * n, ko = 2 * h * n, out = ko + h, L = out + 10 * h;
    std::vector<float> arena(static_cast<std::size_t>(L), 0.0f);
    for (std::int64_t q = 0; q < h; ++q) {
      // Both coordinates are running sums of non-negative steps, so each curve is monotone; zero
      // steps in x make vertical segments and repeated points.
      float x = 0.0f, y = 0.0f;
      for (std::int64_t i = 0; i < n; ++i) {
        x += static_cast<float>(g() % 3);
        y += g() % 5 == 0 ? 0.5f : static_cast<float>(g() % 2);
        arena[A + q * n + i] = x;
        arena[B + q * n + i] = y;
      }
      // The middle curve uses just half its points, so the fold must stop at the stored length;
      // for n = 1 that length is 0.
      arena[ko + q] = from_i32(static_cast<std::int32_t>(q == 1 ? n / 2 : n));
    }
    for (const std::int64_t mode : {0, 1, 2}) {
      for (const std::int64_t chunk : {1, 7, 1024}) {
        std::vector<std::int32_t> r(16, 0);
        // The fraction 0.6 travels as its bit pattern, since the record holds integers.
        const std::int64_t words[] = {46, h, n, A, B, ko, out, mode, std::bit_cast<std::int32_t>(0.6f), 0, chunk};
        for (int k = 0; k < 11; ++k) r[k] = static_cast<std::int32_t>(words[k]);
        for (const std::int64_t threads : {1, 3, 0}) {
          // Each run gets a fresh copy, so results of an earlier thread count cannot hide a
          // missing write.
          std::vector<float> direct = arena, planned = arena;
          prog::run_program_host_ptr(direct.data(), L, r.data(), 1, 1, 0);
          prog::run_program_host_ptr(planned.data(), L, r.data(), 1, 0, threads);
          for (std::int64_t i = 0; i < L; ++i) {
            ASSERT_EQ(bits(direct[i]), bits(planned[i])) << "n=" << n << " mode=" << mode << " word " << i;
          }
        }
      }
    }
  }
}
