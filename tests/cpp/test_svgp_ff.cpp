/*
 * Recomputes float-float results with plain scalar steps, each flushing subnormals to zero, and
 * compares them with the library mostly bit for bit. The scalar functions at the top are the
 * reference: their order of operations is part of what is tested, so rearranging them changes the
 * expected bits. The tests climb from single operations to the accumulated product, the Cholesky
 * items, the finishing item and the whole solve, and end with the variance rows. Where no
 * written-out reference exists, closed forms, wider arithmetic or the spread of a planted NaN take
 * its place.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>
#include <random>
#include <vector>

#include "checks/numerics.hpp"
#include "test_support.hpp"
#include "x_linear/ff.hpp"
#include "x_neighbors/svgp_ff.hpp"
#include "x_neighbors/svgp_ops.hpp"

namespace {

namespace sv = deruzo::x_neighbors::svgp_ff;
namespace xl = deruzo::x_linear;
using test_support::bits;
using xl::FF;

// The float-float steps written out one flushed operation at a time.
float fz(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7f800000u) == 0 ? std::copysign(0.0f, x) : x; }
// Operands are flushed as well as the result, so a subnormal input acts as a zero of its own sign.
float add(float a, float b) { return fz(fz(a) + fz(b)); }
float sub(float a, float b) { return fz(fz(a) - fz(b)); }
float mul(float a, float b) { return fz(fz(a) * fz(b)); }
float dv(float a, float b) { return fz(fz(a) / fz(b)); }
// The fused form rounds once, so with c = -(a·b rounded) it yields the rounding error of that
// product.
float fma3(float a, float b, float c) { return fz(std::fma(fz(a), fz(b), fz(c))); }
// Returns the rounded sum and its error, whichever operand is larger. For u = 1, v = 2^24: s =
// 16777216, bv = 16777215, av = 1, br = 1, ar = 0, so the lost 1 comes back in the low word.
FF TwoSum(float u, float v) {
  const float s = add(u, v), bv = sub(s, u), av = sub(s, bv), br = sub(v, bv), ar = sub(u, av);
  return {s, add(ar, br)};
}
// Three operations instead of six; the low word is the exact error when |u| >= |v|, which is why
// callers pass the dominant word first.
FF FastTwoSum(float u, float v) {
  const float s = add(u, v);
  return {s, sub(v, sub(s, u))};
}
// The high words' error and the low words' sum are folded in by two renormalisations, so that the
// result's low word is again small against its high word.
FF Add(FF x, FF y) {
  const FF s = TwoSum(x.hi, y.hi), t = TwoSum(x.lo, y.lo);
  const float c = add(s.lo, t.hi);
  const FF v = FastTwoSum(s.hi, c);
  return FastTwoSum(v.hi, add(t.lo, v.lo));
}
// Flips signs without flushing; the results go into Add, which flushes its operands.
FF Neg(FF x) { return {-x.hi, -x.lo}; }
// The low word gathers the rounding error of hi·hi and then the two cross products. The lo·lo term
// is left out, being below the precision kept.
FF Mul(FF x, FF y) {
  const float p = mul(x.hi, y.hi);
  float e = fma3(x.hi, y.hi, -p);
  e = fma3(x.hi, y.lo, e);
  e = fma3(x.lo, y.hi, e);
  return FastTwoSum(p, e);
}
FF MulF(FF d, float q) {
  const float p = mul(d.hi, q);
  float e = fma3(d.hi, q, -p);
  e = fma3(d.lo, q, e);
  return FastTwoSum(p, e);
}
// Long division with three quotient digits, each taken from what the previous ones leave over. For
// 1/3, q1 = 0.33333334 is slightly too large, the remainder is about -3e-8 and q2 is about -1e-8.
FF Div(FF a, FF d) {
  float q1 = dv(a.hi, d.hi);
  const FF r1 = Add(a, Neg(MulF(d, q1)));
  float q2 = dv(r1.hi, d.hi);
  const FF r2 = Add(r1, Neg(MulF(d, q2)));
  const float q3 = dv(r2.hi, d.hi);
  const FF q = FastTwoSum(q1, q2);
  FF s = TwoSum(q.hi, q3);
  s.lo = add(s.lo, q.lo);
  return FastTwoSum(s.hi, s.lo);
}
// One correction step on the float root: the residue p - s² is divided by 2s. For p = 4 + 1e-8, s
// = 2 and the low word becomes 1e-8 / 4 = 2.5e-9. At p = 0 the division is 0/0 and gives NaN.
FF Sqrt(FF p) {
  const float s = fz(deruzo::checks::numerics::portable_sqrtf(p.hi));
  const float sq = mul(s, s), e = fma3(s, s, -sq);
  const FF res = Add(p, {-sq, -e});
  return FastTwoSum(s, dv(res.hi, add(s, s)));
}

// Compares bits, so +0 against -0 is a failure and a NaN matches only with the same payload.
void same(FF a, FF b) {
  EXPECT_EQ(bits(a.hi), bits(b.hi));
  EXPECT_EQ(bits(a.lo), bits(b.lo));
}

TEST(SvgpFF, ArithmeticFollowsTheWrittenSteps) {
  std::mt19937 g(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (int t = 0; t < 20000; ++t) {
    // Low words stay under about 3e-7 in size, near the rounding error of the high words. Braces
    // evaluate left to right, which fixes the order of the draws.
    const FF x{u(g), u(g) * 1e-7f}, y{u(g), u(g) * 1e-7f};
    same(xl::ff_add(x, y), Add(x, y));
    same(xl::ff_mul(x, y), Mul(x, y));
    same(xl::ff_mul_f(x, y.hi), MulF(x, y.hi));
    same(xl::ff_div(x, y), Div(x, y));
    // Shifted to at least 1e-3 so that the root has a positive argument.
    const FF p{std::fabs(x.hi) + 1e-3f, x.lo};
    same(xl::ff_sqrt(p), Sqrt(p));
    same(xl::two_sum(x.hi, y.lo), TwoSum(x.hi, y.lo));
    same(xl::fast_two_sum(x.hi, y.lo), FastTwoSum(x.hi, y.lo));
  }
}

// One cell of Aᵀ·B over `rows` rows into (hi, lo).
FF cell(const std::vector<float>& a, const std::vector<float>& b, std::int64_t rows, FF start = {0.0f, 0.0f},
        std::int64_t m = 1, std::int64_t t = 1, std::int64_t item = 0) {
  // Only the addressed cell receives the starting pair; the rest of the m × t output stays zero.
  std::vector<float> hi(static_cast<std::size_t>(m * t), 0.0f), lo = hi;
  hi[item] = start.hi;
  lo[item] = start.lo;
  sv::matmul_tn_acc_ff_item(item, a.data(), b.data(), hi.data(), lo.data(), rows, m, t);
  return {hi[item], lo[item]};
}

TEST(SvgpFF, AccumulatedProductItem) {
  // Merging anything into this value would flush it to zero, so getting it back shows that no
  // addition took place.
  const float sub = std::bit_cast<float>(0x00000005u);
  // No rows: both words untouched, a subnormal one included.
  same(cell({1.0f}, {1.0f}, 0, {sub, sub}), {sub, sub});
  // 2^24 + 1 − 2^24 is carried exactly.
  same(cell({16777216.0f, 1.0f, -16777216.0f}, {1.0f, 1.0f, 1.0f}, 3), {1.0f, 0.0f});
  std::mt19937 g(1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> a(40), b(40);
  for (auto& v : a) v = u(g);
  for (auto& v : b) v = u(g);
  // 16 rows are one chunk: compensated sum then one float-float merge into +0.
  float s = 0.0f, c = 0.0f;
  // s carries the running sum, while c collects each product's rounding error together with the
  // error of adding that product.
  for (int h = 0; h < 16; ++h) {
    const float p = mul(a[h], b[h]), pi = fma3(a[h], b[h], -p);
    const FF sp = TwoSum(s, p);
    s = sp.hi;
    c = add(c, add(pi, sp.lo));
  }
  const FF chunk = TwoSum(s, c);
  same(cell(a, b, 16), Add({0.0f, 0.0f}, chunk));
  // 17 rows merge a second chunk of one row.
  const float p16 = mul(a[16], b[16]);
  // The second chunk starts again from s = 0 and c = 0 instead of continuing the first one's
  // running sum.
  const FF one = TwoSum(TwoSum(0.0f, p16).hi, add(0.0f, add(fma3(a[16], b[16], -p16), TwoSum(0.0f, p16).lo)));
  same(cell(a, b, 17), Add(cell(a, b, 16), one));
  // 40 rows in one call equal blocks of 16, 16 and 8 rows streamed into the accumulator.
  FF acc = cell(a, b, 16);
  // Splitting at rows 16 and 32 keeps the chunk boundaries where one call puts them; a split
  // inside a chunk would group the sums differently. The vectors run on to the end, but only
  // `rows` rows are read.
  acc = cell({a.begin() + 16, a.end()}, {b.begin() + 16, b.end()}, 16, acc);
  acc = cell({a.begin() + 32, a.end()}, {b.begin() + 32, b.end()}, 8, acc);
  same(cell(a, b, 40), acc);
}

TEST(SvgpFF, EightCellsMatchTheItem) {
  std::mt19937 g(2);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  // 53 rows are three chunks of 16 and a rest of 5; 11 columns are one group of eight and three
  // single cells.
  const std::int64_t rows = 53, m = 11;
  std::vector<float> a(rows * m);
  for (auto& v : a) v = u(g);
  // Index 7 is row 0, column 7, the last cell of the group of eight. Index 20 is row 1, column 9,
  // so the NaN enters the eight-cell form as the left operand, when i = 9.
  a[7] = std::bit_cast<float>(0x80000003u);
  a[20] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> h1(m * m, 0.0f), l1 = h1, h8 = h1, l8 = h1;
  for (std::int64_t c = 0; c < m * m; ++c) sv::matmul_tn_acc_ff_item(c, a.data(), a.data(), h1.data(), l1.data(), rows, m, m);
  for (std::int64_t i = 0; i < m; ++i) {
    sv::matmul_tn_acc_ff_item8(i * m, a.data(), a.data(), h8.data(), l8.data(), rows, m, m);
    for (std::int64_t j = 8; j < m; ++j) sv::matmul_tn_acc_ff_item(i * m + j, a.data(), a.data(), h8.data(), l8.data(), rows, m, m);
  }
  for (std::int64_t c = 0; c < m * m; ++c) {
    EXPECT_EQ(bits(h1[c]), bits(h8[c])) << c;
    EXPECT_EQ(bits(l1[c]), bits(l8[c])) << c;
  }
}

TEST(SvgpFF, FloatFloatGramFollowsFloat64) {
  // Kernel rows against two nearly equal inducing points: the float32 Gram loses what the
  // float-float one keeps.
  std::mt19937 g(3);
  std::normal_distribution<float> u(0.0f, 1.0f);
  const std::int64_t n = 5000, m = 4;
  std::vector<float> K(n * m);
  for (std::int64_t r = 0; r < n; ++r) {
    const float x = u(g);
    const float z[4] = {0.0f, 1e-3f, 1.0f, -1.5f};
    for (int c = 0; c < m; ++c) K[r * m + c] = std::exp(-0.5f * (x - z[c]) * (x - z[c]));
  }
  std::vector<float> hi(m * m, 0.0f), lo = hi;
  // 1024 is a multiple of the 16-row chunk, so streaming does not move chunk boundaries. The fifth
  // and last block has 5000 - 4096 = 904 rows.
  for (std::int64_t r0 = 0; r0 < n; r0 += 1024)
    for (std::int64_t c = 0; c < m * m; ++c)
      sv::matmul_tn_acc_ff_item(c, K.data() + r0 * m, K.data() + r0 * m, hi.data(), lo.data(),
                                std::min<std::int64_t>(1024, n - r0), m, m);
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < m; ++j) {
      long double want = 0;
      for (std::int64_t r = 0; r < n; ++r) want += static_cast<long double>(K[r * m + i]) * K[r * m + j];
      const long double got = static_cast<long double>(hi[i * m + j]) + lo[i * m + j];
      // Far tighter than the roughly 6e-8 relative precision of a single float, so the low word
      // has to carry real information.
      EXPECT_LE(std::fabs(static_cast<double>(got - want)), 1e-12 * static_cast<double>(want)) << i << "," << j;
      EXPECT_EQ(bits(hi[i * m + j]), bits(hi[j * m + i]));
    }
}

// A chol scratch for m points and n rows with A = `a` and B = `b` (m × m, lo words given).
struct CholScratch {
  // q is the size of one m × m slab and base the offset of the first slab. Slabs 0 and 1 hold A's
  // high and low words, 2 and 3 hold B's.
  std::int64_t m, n, q, base;
  std::vector<float> w;
  CholScratch(std::int64_t m_, std::int64_t n_) : m(m_), n(n_), q(m_ * m_), base(sv::svgp_ff_slab_base(m_, n_)) {
    w.assign(static_cast<std::size_t>(sv::svgp_ff_scratch_words(m, n)), 0.0f);
    // The two success flags, A's then B's, have to start at 1: the items clear them on failure.
    w[0] = w[1] = 1.0f;
  }
  float* slab(int s) { return w.data() + base + s * q; }
  // Factor 0 is read from slabs 4 and 5, factor 1 from slabs 6 and 7.
  FF L(int which, std::int64_t r, std::int64_t c) { return {slab(4 + 2 * which)[r * m + c], slab(5 + 2 * which)[r * m + c]}; }
  // Columns run in ascending order because each needs the finished ones before it. Within column j
  // the 2(m - j) items cover both matrices from the diagonal down and may run in any order, which
  // the reversed run checks.
  void run(bool reversed) {
    for (std::int64_t j = 0; j < m; ++j)
      for (std::int64_t k = 0; k < 2 * (m - j); ++k)
        sv::svgp_ff_chol_item(reversed ? 2 * (m - j) - 1 - k : k, w.data(), m, n, j);
  }
};

TEST(SvgpFF, CholeskyItem) {
  struct Case {
    FF pivot;
    bool flag;
    FF want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The second zero pivot has a low word of 1e-9: its correction is 1e-9 / 0 = inf, and
  // renormalising gives inf - inf = NaN in the low word. An infinite pivot is above zero and keeps
  // the flag, yet its residue is inf - inf.
  const Case cases[] = {
      {{4.0f, 1e-8f}, true, {2.0f, 2.5e-9f}},
      {{2.0f, 0.0f}, true, Sqrt({2.0f, 0.0f})},
      {{0.0f, 0.0f}, false, {nan, nan}},
      {{0.0f, 1e-9f}, false, {inf, nan}},
      {{-1.0f, 0.0f}, false, {nan, nan}},
      {{std::bit_cast<float>(0x00000100u), 0.0f}, false, {nan, nan}},
      {{inf, 0.0f}, true, {nan, nan}},
  };
  for (const Case& c : cases) {
    CholScratch s(1, 3);
    s.slab(0)[0] = c.pivot.hi;
    s.slab(1)[0] = c.pivot.lo;
    // B's pivot of 9 must give the root 3 and keep its flag in every case, whatever happens to A.
    s.slab(2)[0] = 9.0f;
    s.run(false);
    EXPECT_EQ(s.w[0], c.flag ? 1.0f : 0.0f) << c.pivot.hi;
    EXPECT_EQ(s.w[1], 1.0f);
    const FF got = s.L(0, 0, 0);
    if (std::isnan(c.want.hi)) EXPECT_TRUE(std::isnan(got.hi)) << c.pivot.hi;
    else EXPECT_EQ(bits(got.hi), bits(c.want.hi)) << c.pivot.hi;
    if (std::isnan(c.want.lo)) EXPECT_TRUE(std::isnan(got.lo));
    else EXPECT_EQ(bits(got.lo), bits(c.want.lo)) << c.pivot.hi;
    same(s.L(1, 0, 0), {3.0f, 0.0f});
  }
  // A larger factor: items in reverse order give the same bits; a NaN below the diagonal
  // clears that matrix's flag only.
  const std::int64_t m = 7;
  std::mt19937 g(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> M(m * m);
  for (auto& v : M) v = u(g);
  // M·Mᵀ plus the identity is positive definite, and adding 2 to every entry for B keeps it so;
  // both factorisations therefore succeed unless the NaN is planted.
  auto fill = [&](CholScratch& s, bool nan_b) {
    for (std::int64_t r = 0; r < m; ++r)
      for (std::int64_t c = 0; c < m; ++c) {
        float v = 0;
        for (std::int64_t k = 0; k < m; ++k) v += M[r * m + k] * M[c * m + k];
        if (r == c) v += 1.0f;
        s.slab(0)[r * m + c] = v;
        s.slab(1)[r * m + c] = v * 1e-9f;
        s.slab(2)[r * m + c] = v + 2.0f;
      }
    if (nan_b) s.slab(2)[4 * m + 2] = nan;
  };
  CholScratch fwd(m, 100), rev(m, 100), bad(m, 100);
  fill(fwd, false);
  fill(rev, false);
  fill(bad, true);
  fwd.run(false);
  rev.run(true);
  bad.run(false);
  // Compares the whole scratch, flags and inputs included; a NaN anywhere would make the two
  // unequal.
  EXPECT_EQ(std::vector<float>(fwd.w.begin(), fwd.w.end()), std::vector<float>(rev.w.begin(), rev.w.end()));
  EXPECT_EQ(fwd.w[0], 1.0f);
  EXPECT_EQ(fwd.w[1], 1.0f);
  EXPECT_EQ(bad.w[0], 1.0f);
  // The NaN at (4, 2) makes L(4, 2) NaN, which then enters the pivot of column 4, and a NaN pivot
  // fails the test for being positive.
  EXPECT_EQ(bad.w[1], 0.0f);
  EXPECT_TRUE(std::isnan(bad.L(1, 4, 2).hi));
  EXPECT_EQ(bits(bad.L(0, 6, 5).hi), bits(fwd.L(0, 6, 5).hi));
  // L·Lᵀ gives A back to float-float accuracy.
  for (std::int64_t r = 0; r < m; ++r)
    for (std::int64_t c = 0; c <= r; ++c) {
      double acc = 0;
      // The factor is lower triangular, so terms beyond k = c are zero and are skipped.
      for (std::int64_t k = 0; k <= c; ++k) {
        const FF x = fwd.L(0, r, k), y = fwd.L(0, c, k);
        acc += (double(x.hi) + x.lo) * (double(y.hi) + y.lo);
      }
      const double want = double(fwd.slab(0)[r * m + c]) + fwd.slab(1)[r * m + c];
      EXPECT_NEAR(acc, want, 1e-12 * 8);
    }
}

// Finishing-item scratch: flags, then the partial words as laid out for nb and mb blocks.
std::vector<float> fin_scratch(std::int64_t nb, std::int64_t mb, float f0 = 1, float f1 = 1, float f2 = 1) {
  // Four leading words, of which three are flags, then nb high and nb low words of Y, then six
  // groups of mb words. For nb = 300 and mb = 0 that is 604 words.
  std::vector<float> w(static_cast<std::size_t>(4 + 2 * nb + 6 * mb), 0.0f);
  w[0] = f0;
  w[1] = f1;
  w[2] = f2;
  return w;
}

float fin(const std::vector<float>& w, std::int64_t nb, std::int64_t mb, float n, float s2, float kxx, float* status = nullptr) {
  // Primed with 7 so that a word left unwritten is noticed. Word 0 is the bound, word 1 the
  // status.
  float out[2] = {7.0f, 7.0f};
  sv::svgp_ff_fin_item(w.data(), out, nb, mb, n, s2, kxx);
  if (status) *status = out[1];
  return out[0];
}

TEST(SvgpFF, FinishingItem) {
  float st = 0;
  // Without blocks three terms remain: n·c with the constant c used further down, 10·ln 0.5 =
  // -6.93 and 10·1/0.5 = 20. They add up to about 31.447, and the bound is minus half of that.
  EXPECT_EQ(fin(fin_scratch(0, 0), 0, 0, 10.0f, 0.5f, 1.0f, &st), -15.723649f);
  EXPECT_EQ(st, 1.0f);
  // The bits are compared because a float comparison would also accept -0.
  EXPECT_EQ(bits(fin(fin_scratch(0, 0), 0, 0, 0.0f, 0.5f, 1.0f)), 0u);
  // Flags: A or B failed gives (+0, +0); a subnormal positive flag passes; S's flag only
  // sets the status.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto [f0, f1] : std::initializer_list<std::pair<float, float>>{{0.0f, 1.0f}, {1.0f, nan}, {-1.0f, 1.0f}}) {
    EXPECT_EQ(bits(fin(fin_scratch(0, 0, f0, f1), 0, 0, 10.0f, 0.5f, 1.0f, &st)), 0u);
    EXPECT_EQ(bits(st), 0u);
  }
  // The smallest subnormal would count as zero if the flag were flushed before the comparison.
  EXPECT_EQ(fin(fin_scratch(0, 0, std::bit_cast<float>(1u)), 0, 0, 10.0f, 0.5f, 1.0f), -15.723649f);
  for (float f2 : {-0.25f, nan}) {
    EXPECT_EQ(fin(fin_scratch(0, 0, 1, 1, f2), 0, 0, 10.0f, 0.5f, 1.0f, &st), -15.723649f);
    EXPECT_EQ(bits(st), 0u);
  }
  // σ² limits: σ⁴ must stay a normal float32.
  const float lo = std::ldexp(1.0f, -63);
  // (2^-63)² = 2^-126 is the smallest normal float; the next value down squares to a subnormal and
  // must give NaN.
  EXPECT_TRUE(std::isfinite(fin(fin_scratch(0, 0), 0, 0, 10.0f, lo, 1.0f)));
  EXPECT_TRUE(std::isnan(fin(fin_scratch(0, 0), 0, 0, 10.0f, std::nextafter(lo, 0.0f), 1.0f)));
  // The two literals round to neighbouring floats, 2^64 - 2^40 and 2^64. The first square stays
  // finite, the second is 2^128 and overflows.
  EXPECT_TRUE(std::isfinite(fin(fin_scratch(0, 0), 0, 0, 10.0f, 1.8446743e19f, 1.0f)));
  EXPECT_TRUE(std::isnan(fin(fin_scratch(0, 0), 0, 0, 10.0f, 1.8446745e19f, 1.0f)));
  EXPECT_TRUE(std::isnan(fin(fin_scratch(0, 0), 0, 0, 10.0f, 0.0f, 1.0f)));
  // 300 data blocks: lanes 0..43 take two blocks, the rest one, then the fixed tree. With
  // only Y present the bound is −½(n·c + n·ln σ² + Y/σ² + n·k/σ²) with Y summed that way.
  const std::int64_t nb = 300;
  std::vector<float> w = fin_scratch(nb, 0);
  std::mt19937 g(6);
  std::uniform_real_distribution<float> u(0.5f, 2.0f);
  for (std::int64_t i = 0; i < nb; ++i) w[4 + i] = u(g) * 1000.0f, w[4 + nb + i] = u(g) * 1e-5f;
  std::vector<FF> lanes(256, FF{0.0f, 0.0f});
  for (std::int64_t i = 0; i < nb; ++i) lanes[i % 256] = Add(lanes[i % 256], {w[4 + i], w[4 + nb + i]});
  // Lane j takes lane j + h for h = 128, 64, down to 1, leaving the total in lane 0. Rounded
  // addition is not associative, so another pairing could change the bits.
  for (int h = 128; h >= 1; h /= 2)
    for (int j = 0; j < h; ++j) lanes[j] = Add(lanes[j], lanes[j + h]);
  const float n = 600000.0f, s2 = 0.25f, k = 1.5f, c = std::bit_cast<float>(0x3FEB3F8Eu);
  const FF s2f{s2, 0.0f};
  // With mb = 0 the other sums are zero, but their steps are still written out to follow the full
  // formula.
  const FF Y = Div(lanes[0], s2f), Ub = Div({0, 0}, Mul(s2f, s2f));
  const FF Q = Mul({n, 0}, {k, 0});
  const FF D2 = Mul(Add({0, 0}, Neg({0, 0})), {2, 0});
  const FF F = Mul({n, 0}, {fz(deruzo::checks::numerics::portable_logf(s2)), 0});
  const FF T4 = Add(Add(Y, Neg(Ub)), Div(Add(Q, Neg({0, 0})), s2f));
  const FF T5 = Add(Mul({n, 0}, {c, 0}), Add(F, D2));
  const FF Z = Mul(Add(T4, T5), {-0.5f, 0});
  EXPECT_EQ(bits(fin(w, nb, 0, n, s2, k)), bits(add(Z.hi, Z.lo)));
}

struct Solve {
  std::vector<float> alpha, C, mu, S, bound;
};

Solve solve(std::int64_t m, std::int64_t n, const std::vector<float>& Kuu, const std::vector<float>& Gh,
            const std::vector<float>& bh, const std::vector<float>& y, float s2, float eps, float kxx) {
  // Prefilled with 7 so that untouched outputs stand out. The bound pair is the value and then the
  // status.
  Solve r{std::vector<float>(m, 7.0f), std::vector<float>(m * m, 7.0f), std::vector<float>(m, 7.0f),
          std::vector<float>(m * m, 7.0f), std::vector<float>(2, 7.0f)};
  std::vector<float> Gl(m * m, 0.0f), bl(m, 0.0f);
  sv::svgp_ff_solve(Kuu.data(), Gh.data(), Gl.data(), bh.data(), bl.data(), y.data(), r.alpha.data(), r.C.data(),
                    r.mu.data(), r.S.data(), r.bound.data(), m, n, s2, eps, kxx);
  return r;
}

TEST(SvgpFF, SolveClosedFormsAndNanTable) {
  // m = 1, n = 3.
  {
    const float K = 1.3f, G = 2.5f, b = 0.75f, s2 = 0.2f, eps = 1e-3f;
    const Solve r = solve(1, 3, {K}, {G}, {b}, {0.5f, -1.0f, 0.25f}, s2, eps, 1.3f);
    // Here A = 1.301 and B = 1.301 + 2.5/0.2 = 13.801, so alpha is about 0.2717, mu = A·alpha
    // 0.3535, C 0.6962 and S = A/√B 0.3502.
    const double A = double(K) + double(eps), B = A + double(G) / s2;
    EXPECT_NEAR(r.alpha[0], b / (B * s2), 1e-6);
    EXPECT_NEAR(r.mu[0], A * b / (B * s2), 1e-6);
    EXPECT_NEAR(r.C[0], 1 / A - 1 / B, 1e-6);
    EXPECT_NEAR(r.S[0], std::sqrt(A * A / B), 1e-6);
    EXPECT_EQ(r.bound[1], 1.0f);
  }
  // A well-conditioned m = 3 problem; NaN placed in b, above the diagonal of K_uu, of G.
  const std::int64_t m = 3, n = 5;
  const std::vector<float> X = {0.1f, -0.7f, 1.2f, 0.4f, -1.5f}, Z = {0.0f, 0.9f, -1.0f};
  std::vector<float> Kuu(9), Kxu(15), G(9, 0.0f), b(3, 0.0f), y = {0.3f, -0.2f, 1.1f, 0.5f, -0.9f};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Kuu[i * 3 + j] = 1.3f * std::exp(-0.5f * (Z[i] - Z[j]) * (Z[i] - Z[j]));
  for (int r = 0; r < 5; ++r)
    for (int j = 0; j < 3; ++j) Kxu[r * 3 + j] = 1.3f * std::exp(-0.5f * (X[r] - Z[j]) * (X[r] - Z[j]));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      for (int r = 0; r < 5; ++r) G[i * 3 + j] += Kxu[r * 3 + i] * Kxu[r * 3 + j];
    for (int r = 0; r < 5; ++r) b[i] += Kxu[r * 3 + i] * y[r];
  }
  const Solve base = solve(m, n, Kuu, G, b, y, 0.2f, 1e-3f, 1.3f);
  // Asserted, since the cases below compare against this solve and would mean nothing had it
  // failed.
  ASSERT_EQ(base.bound[1], 1.0f);
  ASSERT_TRUE(std::isfinite(base.bound[0]));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto eq = [](const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (bits(a[i]) != bits(b[i])) return false;
    return true;
  };
  auto all_nan = [](const std::vector<float>& a) {
    for (float v : a)
      if (!std::isnan(v)) return false;
    return true;
  };
  {
    // alpha and mu are linear in b, so one NaN spreads to all of them and to the bound. C, S and
    // the factorisations do not use b, so the status stays 1.
    std::vector<float> b2 = b;
    b2[1] = nan;
    const Solve r = solve(m, n, Kuu, G, b2, y, 0.2f, 1e-3f, 1.3f);
    EXPECT_TRUE(all_nan(r.alpha) && all_nan(r.mu));
    EXPECT_TRUE(eq(r.C, base.C) && eq(r.S, base.S));
    EXPECT_TRUE(std::isnan(r.bound[0]));
    EXPECT_EQ(r.bound[1], 1.0f);
  }
  {
    // Entry (0, 1) lies above the diagonal, which the factorisations do not read, so alpha and C
    // keep their bits. mu and S use the full row 0 of K_uu and turn NaN there; that clears the
    // status but leaves the bound finite.
    std::vector<float> K2 = Kuu;
    K2[1] = nan;
    const Solve r = solve(m, n, K2, G, b, y, 0.2f, 1e-3f, 1.3f);
    EXPECT_TRUE(eq(r.alpha, base.alpha) && eq(r.C, base.C));
    EXPECT_TRUE(std::isnan(r.mu[0]) && std::isnan(r.S[0]));
    EXPECT_TRUE(std::isfinite(r.bound[0]));
    EXPECT_EQ(r.bound[1], 0.0f);
  }
  {
    // Of all the outputs only the bound takes in the upper half of G, and the status ignores it.
    std::vector<float> G2 = G;
    G2[1] = nan;
    const Solve r = solve(m, n, Kuu, G2, b, y, 0.2f, 1e-3f, 1.3f);
    EXPECT_TRUE(eq(r.alpha, base.alpha) && eq(r.C, base.C) && eq(r.mu, base.mu) && eq(r.S, base.S));
    EXPECT_TRUE(std::isnan(r.bound[0]));
    EXPECT_EQ(r.bound[1], 1.0f);
  }
  {
    // With no inducing points both words must be +0, so the status reports no success.
    const Solve r = solve(0, n, {}, {}, {}, y, 0.2f, 1e-3f, 1.3f);
    EXPECT_EQ(bits(r.bound[0]), 0u);
    EXPECT_EQ(bits(r.bound[1]), 0u);
  }
}

TEST(SvgpFF, VarianceRowsFollowTheChain) {
  // Ragged shapes (rows not a multiple of the row group, m not of the panel), subnormal and
  // NaN operands used as read.
  for (std::int64_t m : {1, 15, 16, 37}) {
    const std::int64_t rows = 11;
    std::mt19937 g(static_cast<unsigned>(m));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> k(rows * m), C(m * m), Ct(m * m), t(rows * m), out(rows);
    for (auto& v : k) v = u(g);
    for (auto& v : C) v = u(g);
    k[3] = std::bit_cast<float>(0x00400000u);
    C[m * m - 1] = std::bit_cast<float>(0x80200000u);
    // Row 1, column 5, for the wider shapes only; it makes that row's expected variance NaN.
    if (m > 5) k[m + 5] = std::numeric_limits<float>::quiet_NaN();
    // The row kernel takes C transposed, while the reference below reads C itself.
    deruzo::x_neighbors::iter_host::svgp_transpose(C.data(), Ct.data(), m);
    deruzo::x_neighbors::iter_host::svgp_var_rows(k.data(), Ct.data(), t.data(), out.data(), rows, m, 1.25f);
    for (std::int64_t r = 0; r < rows; ++r) {
      const float* kr = k.data() + r * m;
      float z = 0.0f;
      for (std::int64_t a = 0; a < m; ++a) {
        float tu = 0.0f;
        // Uses std::fma directly instead of fma3, because operands enter unflushed here and only
        // each step's result is flushed.
        for (std::int64_t j = 0; j < m; ++j) tu = fz(std::fma(C[a * m + j], kr[j], tu));
        z = fz(std::fma(tu, kr[a], z));
      }
      // The expected value is 1.25 - k·C·kᵀ, built as one running chain per row of C and an outer
      // chain over those results.
      const float want = sub(1.25f, z);
      EXPECT_TRUE(bits(out[r]) == bits(want) || (std::isnan(out[r]) && std::isnan(want))) << m << " " << r;
    }
  }
}

}  // namespace
