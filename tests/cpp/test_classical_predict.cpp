/*
 * Checks the host prediction routines bit by bit against scalar loops written out here. ref_dot is
 * the base of the linear, PCA and product references: each expected score is one such chain, with
 * centring before it or an intercept or mean added after it. The routines write into buffers of
 * the caller and take a task count, which must not influence the result, so many checks run again
 * for each entry of kTaskCounts. The last three tests cover the search for the nearest labelled
 * reference: ties, thresholds, the cosine metric and the exact text of its refusals.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "core/classical_host_predict.hpp"
#include "core/cosine_rows.hpp"
#include "core/labeled_reference_host_predict.hpp"

namespace {

using test_support::fl;
using test_support::bits;
using test_support::random_values;

namespace dc = deruzo::core;

// The plain dot product of the shared row task.
float ref_dot(const float* a, const float* b, std::int64_t k) {
  // The chain starts at +0.0 and passes through fl after each fused step, so a tiny partial sum is
  // treated at the step where it arises, not at the end. With k = 0 the result is +0.0.
  float acc = 0.0f;
  for (std::int64_t p = 0; p < k; ++p) acc = fl(std::fma(fl(a[p]), fl(b[p]), acc));
  // Adding +0.0 turns a total of -0.0 into +0.0 and leaves other values as they are.
  return fl(fl(acc) + 0.0f);
}

// 1024 asks for more tasks than there are rows in the tests that use this list; 2, 3 and 7 leave
// uneven shares for row counts such as 37.
const std::int64_t kTaskCounts[] = {1, 2, 3, 7, 1024};

// Integers are compared by value, other types by bits, which tells the two zeros apart. An ASSERT
// here leaves this helper only; the calling test goes on and is still marked as failed.
template <class T>
void expect_bits(const std::vector<T>& got, const std::vector<T>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if constexpr (std::is_same_v<T, std::int64_t>) ASSERT_EQ(got[i], want[i]) << what << " @" << i;
    else ASSERT_EQ(bits(got[i]), bits(want[i])) << what << " @" << i;
  }
}

TEST(ClassicalPredict, GemmNtAndLinearScores) {
  const std::int64_t n = 37, F = 11, C = 4;
  auto X = random_values(n * F, 1);
  // A subnormal and a negative zero among the features of row 0 make the handling of both show in
  // the bits.
  X[3] = 1e-40f;
  X[4] = -0.0f;
  // One buffer is read in two layouts. For C outputs it holds F rows of C weights and then C
  // intercepts, from w[44]. For a single output the first F values are the weights and w[F] =
  // w[11] is the intercept.
  auto w = random_values((F + 1) * C, 2);
  // Plain references.
  std::vector<float> gemm(n * C), ols(n), dec(n), multi(n * C);
  // The product needs the weights of one class side by side, so they are transposed: feature 2 of
  // class 1 moves from w[9] to wt[13].
  std::vector<float> wt(C * F);
  for (std::int64_t c = 0; c < C; ++c)
    for (std::int64_t f = 0; f < F; ++f) wt[c * F + f] = w[f * C + c];
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t c = 0; c < C; ++c) {
      gemm[i * C + c] = ref_dot(&X[i * F], &wt[c * F], F);
      // The intercept is added after the finished dot product, in a rounding step of its own.
      // Starting the chain from the intercept could give other bits.
      multi[i * C + c] = fl(w[C * F + c] + gemm[i * C + c]);
    }
    const float d = ref_dot(&X[i * F], w.data(), F);
    ols[i] = fl(fl(0.75f) + fl(d));
    dec[i] = fl(w[F] + d);
  }
  expect_bits(dc::host_gemm_nt(X, wt, n, C, F), gemm, "gemm_nt");
  for (std::int64_t t : kTaskCounts) {
    std::vector<float> o(n), d(n), m(n * C), g(n * C);
    std::vector<std::int64_t> cls(n);
    dc::host_gemm_nt_into(X.data(), wt.data(), g.data(), n, C, F, t);
    dc::host_ols_predict_into(X.data(), w.data(), o.data(), n, F, 0.75f, t);
    dc::host_qn_decision_into(X.data(), w.data(), d.data(), n, F, true, t);
    dc::host_qn_decision_multi_into(X.data(), w.data(), m.data(), n, F, C, true, t);
    dc::host_qn_predict_binary_into(X.data(), w.data(), cls.data(), n, F, true, t);
    expect_bits(g, gemm, "gemm_nt_into");
    expect_bits(o, ols, "ols");
    expect_bits(d, dec, "decision");
    expect_bits(m, multi, "multi");
    std::vector<std::int64_t> want_cls(n);
    // The comparison is strict, so a score of exactly zero belongs to class 0.
    for (std::int64_t i = 0; i < n; ++i) want_cls[i] = dec[i] > 0.0f ? 1 : 0;
    expect_bits(cls, want_cls, "binary");
  }
}

TEST(ClassicalPredict, EdgeCasesOfTheRowTask) {
  // k = 0: zeros; m or n = 0: empty.
  EXPECT_EQ(dc::host_gemm_nt(std::vector<float>{}, std::vector<float>{}, 2, 3, 0), std::vector<float>(6, 0.0f));
  EXPECT_TRUE(dc::host_gemm_nt(std::vector<float>{}, std::vector<float>{}, 0, 3, 2).empty());
  // An exact -0.0 dot product is written as +0.0.
  auto c = dc::host_gemm_nt(std::vector<float>{-1.0f, 0.0f}, std::vector<float>{0.0f, 1.0f}, 1, 1, 2);
  EXPECT_EQ(bits(c[0]), 0u);
  // The rows (1, 2) and (3, 4) with weights (1, 1) score 3 and 7.
  std::vector<float> X{1, 2, 3, 4}, coef{1, 1}, out(2);
  // Intercept -0.0 is skipped; NaN makes every output NaN; a subnormal one adds a zero.
  dc::host_ols_predict_into(X.data(), coef.data(), out.data(), 2, 2, -0.0f, 1);
  EXPECT_EQ(out, (std::vector<float>{3, 7}));
  dc::host_ols_predict_into(X.data(), coef.data(), out.data(), 2, 2, 1e-40f, 1);
  EXPECT_EQ(out, (std::vector<float>{3, 7}));
  dc::host_ols_predict_into(X.data(), coef.data(), out.data(), 2, 2, NAN, 1);
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  // F = 0 with an intercept: w[0] + 0.
  std::vector<float> w0{2.5f}, d(3);
  dc::host_qn_decision_into(X.data(), w0.data(), d.data(), 3, 0, true, 2);
  EXPECT_EQ(d, (std::vector<float>{2.5f, 2.5f, 2.5f}));
  // Classes: 0.0, -0.0 and NaN give 0; anything above zero 1.
  std::vector<float> Xs{0.0f, -0.0f, NAN, 1e-30f, -1.0f};
  // One weight of 1 and no intercept make the score equal to the input, so the inputs test the
  // class rule directly. NaN > 0 is false, hence class 0.
  std::vector<float> one{1.0f};
  std::vector<std::int64_t> cls(5);
  dc::host_qn_predict_binary_into(Xs.data(), one.data(), cls.data(), 5, 1, false, 3);
  EXPECT_EQ(cls, (std::vector<std::int64_t>{0, 0, 0, 1, 0}));
  // C = 1 multinomial equals the binary decision.
  auto Xr = random_values(9 * 4, 5);
  auto wr = random_values(5, 6);
  std::vector<float> a(9), b(9);
  dc::host_qn_decision_into(Xr.data(), wr.data(), a.data(), 9, 4, true, 3);
  dc::host_qn_decision_multi_into(Xr.data(), wr.data(), b.data(), 9, 4, 1, true, 3);
  expect_bits(a, b, "C=1");
}

TEST(ClassicalPredict, SigmoidAndSoftmax) {
  using deruzo::checks::numerics::portable_exp64;
  std::vector<float> z{0.0f, -1000.0f, 1000.0f, NAN, 2.5f, -3.25f};
  for (std::int64_t t : kTaskCounts) {
    // Each row gives two values: 1 - p at index 2 * i and p, the probability of class 1, at 2 * i
    // + 1.
    std::vector<double> out(12);
    dc::host_qn_sigmoid_into(z.data(), out.data(), 6, t);
    EXPECT_EQ(out[0], 0.5);
    EXPECT_EQ(out[1], 0.5);
    // For z = -1000 the divisor holds exp(1000), far beyond the range of a double, and p must
    // still come out as exactly 0, not NaN.
    EXPECT_EQ(out[2], 1.0);
    EXPECT_EQ(out[3], 0.0);
    EXPECT_EQ(out[4], 0.0);
    EXPECT_EQ(out[5], 1.0);
    EXPECT_TRUE(std::isnan(out[6]) && std::isnan(out[7]));
    for (int i = 4; i < 6; ++i) {
      // p is computed first and the other class is its complement. Computing both from their own
      // exponentials could round differently.
      double p = 1.0 / (portable_exp64(-double(z[i])) + 1.0);
      EXPECT_EQ(bits(out[2 * i + 1]), bits(p));
      EXPECT_EQ(bits(out[2 * i]), bits(1.0 - p));
    }
  }
  const std::int64_t C = 3;
  // Five rows of three scores: equal ones, ordinary ones, two with a NaN and one with a very small
  // score. The NaN stands first in one row and second in the other, so a maximum that passes over
  // a NaN in either place is covered.
  std::vector<float> s{1, 1, 1, 0.5f, -2, 3, NAN, 1, 2, 1, NAN, 2, 0, -800, 1};
  for (std::int64_t t : kTaskCounts) {
    std::vector<double> out(15);
    dc::host_qn_softmax_into(s.data(), out.data(), 5, C, t);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[c], 1.0 / 3.0);
    // 3 is the largest score of row 1. Subtracting it gives exponents -2.5, -5 and 0, so no
    // exponential exceeds 1 and the sum cannot overflow. The terms are added in class order.
    double m = 3, e[3], sum = 0;
    for (int c = 0; c < 3; ++c) sum = sum + (e[c] = portable_exp64(double(s[3 + c]) - m));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(bits(out[3 + c]), bits(e[c] / sum));
    // A single NaN makes the whole row NaN, not only its own class.
    for (int q = 6; q < 12; ++q) EXPECT_TRUE(std::isnan(out[q])) << q;
    // Row 4 has maximum 1, so its middle score has exponent -801. That is below what a double can
    // hold, and the result is exactly +0.0.
    EXPECT_EQ(bits(out[13]), 0u);
  }
}

TEST(ClassicalPredict, PcaTransformsAndWhitening) {
  const std::int64_t n = 23, F = 6, K = 3, fit_rows = 50;
  auto X = random_values(n * F, 11, -3, 3);
  auto mean = random_values(F, 12);
  auto comps = random_values(K * F, 13);
  // The third singular value is below the 1e-10 limit, so that component takes the branch without
  // a division.
  std::vector<float> sv{4.0f, 2.0f, 5e-11f};
  auto Z = random_values(n * K, 14);
  // Whitened components by the plain rule.
  auto whiten = [&](bool inverse) {
    // With 50 fitted rows the factor is sqrt(49) = 7, or 1/7 for the inverse. It is computed in
    // double and narrowed once.
    double r = std::sqrt(double(fit_rows - 1));
    float g = float(inverse ? 1.0 / r : r);
    std::vector<float> W(K * F);
    for (std::int64_t q = 0; q < K * F; ++q) {
      // The factor is applied first and the singular value second, each with its own rounding. For
      // a singular value of 4 a component c becomes (7c) / 4, and (c / 7) * 4 for the inverse. q /
      // F picks the component the entry belongs to.
      float s = sv[q / F], u = fl(g * comps[q]);
      W[q] = std::fabs(s) < 1e-10f ? u : inverse ? fl(s * u) : fl(u / fl(s));
    }
    return W;
  };
  auto Wf = whiten(false), Wi = whiten(true);
  expect_bits(dc::host_whiten_components(comps, sv, K, F, fit_rows, false), Wf, "whiten");
  expect_bits(dc::host_whiten_components(comps, sv, K, F, fit_rows, true), Wi, "whiten inverse");
  // The row is centred once and then multiplied with each component, so all K outputs share the
  // same rounded differences.
  auto transform = [&](const std::vector<float>& W) {
    std::vector<float> out(n * K), row(F);
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t f = 0; f < F; ++f) row[f] = fl(fl(X[i * F + f]) - fl(mean[f]));
      for (std::int64_t k = 0; k < K; ++k) out[i * K + k] = ref_dot(row.data(), &W[k * F], F);
    }
    return out;
  };
  auto inverse = [&](const std::vector<float>& W, bool add) {
    std::vector<float> out(n * F), col(K);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < F; ++j) {
        // Components are stored one after another, but an output feature needs its entry from each
        // of them, so column j is gathered first.
        for (std::int64_t k = 0; k < K; ++k) col[k] = W[k * F + j];
        float v = ref_dot(&Z[i * K], col.data(), K);
        // The mean is added after the dot product is complete; without it the value is written as
        // ref_dot left it.
        out[i * F + j] = add ? fl(fl(v) + fl(mean[j])) : v;
      }
    return out;
  };
  // `a` and `b` hold projections of K values per row, the other three hold reconstructions of F
  // values per row.
  for (std::int64_t t : kTaskCounts) {
    std::vector<float> a(n * K), b(n * K), c(n * F), d(n * F), e(n * F);
    dc::host_pca_transform_into(X.data(), mean.data(), comps.data(), a.data(), n, F, K, t);
    dc::host_pca_whiten_transform_into(X.data(), mean, comps, sv, b.data(), n, F, K, fit_rows, t);
    dc::host_inverse_transform_into(Z.data(), comps, mean, c.data(), n, F, K, true, t);
    dc::host_inverse_transform_into(Z.data(), comps, mean, d.data(), n, F, K, false, t);
    dc::host_pca_whiten_inverse_transform_into(Z.data(), comps, sv, mean, e.data(), n, F, K, fit_rows, t);
    expect_bits(a, transform(comps), "transform");
    expect_bits(b, transform(Wf), "whiten transform");
    expect_bits(c, inverse(comps, true), "inverse");
    expect_bits(d, inverse(comps, false), "inverse no mean");
    expect_bits(e, inverse(Wi, true), "whiten inverse");
  }
  // fit_rows = 1: g = 0, signed zeros; the transform then gives +0.0.
  auto W1 = dc::host_whiten_components(comps, sv, K, F, 1, false);
  // This comparison accepts both zeros, because 0 times a negative entry is -0.0. The transform
  // below must then turn its sums into +0.0.
  for (float w : W1) EXPECT_EQ(w, 0.0f);
  // Filling the output with 9 reveals a cell that is not written.
  std::vector<float> o(n * K, 9.0f);
  dc::host_pca_whiten_transform_into(X.data(), mean, comps, sv, o.data(), n, F, K, 1, 3);
  for (float v : o) EXPECT_EQ(bits(v), 0u);
  // n_components = 0: the mean alone, or zeros.
  std::vector<float> m0(2 * F, 5.0f);
  // With no components each dot product is empty, so each row equals the mean. Checking the second
  // of the two rows shows that the mean is repeated for each row.
  dc::host_inverse_transform_into(Z.data(), {}, mean, m0.data(), 2, F, 0, true, 2);
  for (std::int64_t j = 0; j < F; ++j) EXPECT_EQ(bits(m0[F + j]), bits(fl(mean[j])));
  // The buffer still holds the means from the previous call, so the zeros have to be written.
  dc::host_inverse_transform_into(Z.data(), {}, mean, m0.data(), 2, F, 0, false, 2);
  for (float v : m0) EXPECT_EQ(bits(v), 0u);
}

// The step-by-step forms (a call whose buffers share memory) against the plain rule, with
// enough components for full panels and a tail: the bits of the panel paths.
TEST(ClassicalPredict, PlainFormsGiveThePanelBits) {
  const std::int64_t n = 19, F = 7, K = 21;
  auto X = random_values(n * F, 31, -3, 3);
  auto mean = random_values(F, 32);
  auto comps = random_values(K * F, 33);
  // `centred` has the mean taken off before the product and `projected` uses the raw rows,
  // matching the two routines called below.
  std::vector<float> centred(n * K), projected(n * K), row(F);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t f = 0; f < F; ++f) row[f] = fl(fl(X[i * F + f]) - fl(mean[f]));
    for (std::int64_t k = 0; k < K; ++k) {
      centred[i * K + k] = ref_dot(row.data(), &comps[k * F], F);
      projected[i * K + k] = ref_dot(&X[i * F], &comps[k * F], F);
    }
  }
  // The plain form runs as one task and the other as three, so both the form and the split vary
  // while the expected bits stay the same.
  for (const bool plain : {false, true}) {
    std::vector<float> a(n * K), b(n * K);
    dc::host_pca_transform_into(X.data(), mean.data(), comps.data(), a.data(), n, F, K, plain ? 1 : 3, plain);
    dc::host_gemm_nt_into(X.data(), comps.data(), b.data(), n, K, F, plain ? 1 : 3, plain);
    expect_bits(a, centred, plain ? "plain transform" : "transform");
    expect_bits(b, projected, plain ? "plain product" : "product");
  }
}

// Products with fewer outputs than a panel put rows in the lanes. Row counts around the
// 8- and 16-lane blocks (and the 32-row ones) with a scalar tail; tiny operands whose products
// and running sums cross into the subnormal range, where an unflushed step changes the later
// ones; subnormal inputs, signed zeros, infinities and NaNs. Every cell must equal its scalar
// chain at each vector width and task count.
TEST(ClassicalPredict, FewOutputsInRowLanesGiveTheScalarChains) {
  using test_support::Flavour;
  // A case has m rows, n outputs and k terms per chain; the flavour decides which kind of values
  // is drawn.
  struct Case {
    std::int64_t m, n, k;
    Flavour f;
  };
  const Case cases[] = {{7, 1, 100, Flavour::Tiny},     {15, 1, 100, Flavour::Tiny},
                        {16, 1, 7, Flavour::Specials},  {47, 1, 100, Flavour::Tiny},
                        {70, 1, 100, Flavour::Specials}, {33, 1, 1, Flavour::Tiny},
                        {29, 3, 13, Flavour::Tiny},     {61, 7, 100, Flavour::Specials},
                        {40, 2, 33, Flavour::Plain}};
  for (const Case& c : cases) {
    std::mt19937 rng(static_cast<std::uint32_t>(c.m * 131 + c.n * 7 + c.k));
    const auto A = test_support::make_values(c.m * c.k, c.f, rng);
    // The extra values let a one-output case read an intercept at B[k], directly after its k
    // weights.
    const auto B = test_support::make_values((c.k + 1) * c.n, c.f, rng);
    std::vector<float> want(c.m * c.n), dec(c.m), ols(c.m);
    for (std::int64_t i = 0; i < c.m; ++i) {
      // Each cell is its own scalar chain, so a lane block that mixes up rows or flushes at
      // another step differs from it.
      for (std::int64_t j = 0; j < c.n; ++j) want[i * c.n + j] = ref_dot(&A[i * c.k], &B[j * c.k], c.k);
      // For more than one output B[k] is a weight of the second output and not an intercept. These
      // two references are therefore compared only when n is 1.
      dec[i] = fl(B[c.k] + want[i * c.n]);
      ols[i] = fl(fl(-1.5f) + fl(want[i * c.n]));
    }
    // The label carries the shape and flavour, to which the form, task count and index are added,
    // so that a failure names the exact run.
    const std::string what = "m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) + " k=" +
                             std::to_string(c.k) + " " + test_support::flavour_name(c.f);
    test_support::for_each_vector_width([&](const char* form) {
      for (std::int64_t t : kTaskCounts) {
        const std::string at = what + " " + form + " tasks=" + std::to_string(t);
        std::vector<float> g(c.m * c.n), d(c.m), o(c.m);
        dc::host_gemm_nt_into(A.data(), B.data(), g.data(), c.m, c.n, c.k, t);
        for (std::size_t q = 0; q < want.size(); ++q)
          ASSERT_TRUE(test_support::same(g[q], want[q])) << at << " @" << q;
        // The decision and the least-squares score have one output per row, so wider cases end
        // here.
        if (c.n != 1) continue;
        dc::host_qn_decision_into(A.data(), B.data(), d.data(), c.m, c.k, true, t);
        dc::host_ols_predict_into(A.data(), B.data(), o.data(), c.m, c.k, -1.5f, t);
        for (std::int64_t i = 0; i < c.m; ++i) {
          ASSERT_TRUE(test_support::same(d[i], dec[i])) << at << " decision @" << i;
          ASSERT_TRUE(test_support::same(o[i], ols[i])) << at << " ols @" << i;
        }
      }
    });
  }
}

// A one-output product whose output lies over its rows or its weights (a placement the caller
// runs as one task) reads each operand where its chain runs, so a row after the first stores
// sees the values stored, and the decision reads its intercept after the last score: the lane
// blocks, which read their rows first, and the intercept added task by task must not run.
TEST(ClassicalPredict, OneOutputOverItsOperandsReadsAsItGoes) {
  struct Case {
    const char* name;
    bool decision, over_rows;
    std::int64_t offset;
  };
  const std::int64_t m = 40, k = 5;
  // With offset 17 the first three results land on buffer places 17 to 19. Row 3 covers places 15
  // to 19, so it has to read those results and not its original values.
  const Case cases[] = {{"product, out inside the rows", false, true, 17},
                        {"product, out over the weights", false, false, 2},
                        {"decision, out inside the rows", true, true, 17},
                        {"decision, out over the intercept", true, false, k - m + 3}};
  for (const Case& c : cases) {
    auto buf = random_values(m * k + 64, 41, -2, 2);
    auto w = random_values(m + k + 64, 42, -2, 2);
    // Starting the weights at m leaves room in front of them, so the negative offset still points
    // inside the buffer.
    const std::int64_t w0 = c.decision && !c.over_rows ? m : 0;  // where the weights start in w
    auto ref_buf = buf, ref_w = w;
    float* ref_rows = ref_buf.data();
    float* ref_wts = ref_w.data() + w0;
    float* ref_out = c.over_rows ? ref_rows + c.offset : ref_wts + c.offset;
    // The decision copies its k weights first and reads the intercept after the product.
    const std::vector<float> kept(ref_wts, ref_wts + k);
    for (std::int64_t i = 0; i < m; ++i) ref_out[i] = ref_dot(ref_rows + i * k, c.decision ? kept.data() : ref_wts, k);
    if (c.decision) {
      // Read once, after all products and before the additions. In the last case it is the raw
      // product of row 37, and it stays fixed while the loop overwrites that place.
      const float b = ref_wts[k];
      for (std::int64_t i = 0; i < m; ++i) ref_out[i] = fl(b + ref_out[i]);
    }
    test_support::for_each_vector_width([&](const char* form) {
      // Each vector width needs fresh copies, because the call changes its own operands.
      auto got_buf = buf, got_w = w;
      float* wts = got_w.data() + w0;
      float* out = c.over_rows ? got_buf.data() + c.offset : wts + c.offset;
      if (c.decision)
        dc::host_qn_decision_into(got_buf.data(), wts, out, m, k, true, 1);
      else
        dc::host_gemm_nt_into(got_buf.data(), wts, out, m, 1, k, 1);
      // The whole buffers are compared, so a write outside the intended output shows up too.
      expect_bits(got_buf, ref_buf, std::string(c.name) + " " + form + " rows");
      expect_bits(got_w, ref_w, std::string(c.name) + " " + form + " weights");
    });
  }
}

// Requires a Refusal with exactly this text. Returning normally is reported as a failure, and
// another type of exception is not caught here.
void expect_refusal(const std::function<void()>& f, const std::string& msg) {
  try {
    f();
    ADD_FAILURE() << "no refusal, expected: " << msg;
  } catch (const deruzo::Refusal& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  }
}

using I32 = std::vector<std::int32_t>;

TEST(ClassicalLabeled, NearestLabelledReference) {
  // Four references of two features: (0, 0), (2, 0), (0, 2) and (2, 0). The last two arguments of
  // the calls below are the threshold and whether it applies; with false, a distance above 0.0
  // still matches.
  std::vector<float> ref{0, 0, 2, 0, 0, 2, 2, 0};  // references 1 and 3 coincide
  I32 keys{5, 3, 1, 2}, labels{10, 11, 12, 13};
  std::vector<float> X{0, 0, 2, 0.5f, 4, 0, 1, 1};
  auto r = dc::host_labeled_reference_predict(ref, 4, keys, labels, X, 4, 2, 0, 0.0f, false);
  // Row 1 is nearest to the tied references 1 and 3: key 2 beats key 3.
  EXPECT_EQ(r.labels, (I32{10, 13, 13, 12}));
  EXPECT_EQ(r.positions, (I32{0, 3, 3, 2}));
  // Row 3 is at squared distance 2 of references 0, 1, 2, 3: the smallest key (1) wins.
  // Thresholds: L2 compares squared distances.
  std::vector<float> one_ref{0, 0};
  I32 k1{0}, l1{7};
  // The query is 2 away from the only reference, so its squared distance is 4. A threshold of 4
  // accepts it, as the limit is inclusive, and 3.99 rejects it. Rejection sets both label and
  // position to -1.
  std::vector<float> q{2, 0};
  EXPECT_EQ(dc::host_labeled_reference_predict(one_ref, 1, k1, l1, q, 1, 2, 0, 4.0f, true).labels, (I32{7}));
  EXPECT_EQ(dc::host_labeled_reference_predict(one_ref, 1, k1, l1, q, 1, 2, 0, 3.99f, true).labels, (I32{-1}));
  EXPECT_EQ(dc::host_labeled_reference_predict(one_ref, 1, k1, l1, q, 1, 2, 0, -1.0f, true).positions, (I32{-1}));
  EXPECT_EQ(dc::host_labeled_reference_predict(one_ref, 1, k1, l1, one_ref, 1, 2, 0, 0.0f, true).labels, (I32{7}));
  // Metric 1 adds absolute differences, so the same pair is at distance 2 and the threshold is on
  // that scale.
  EXPECT_EQ(dc::host_labeled_reference_predict(one_ref, 1, k1, l1, q, 1, 2, 1, 2.0f, true).labels, (I32{7}));
  // Equal keys: the earlier reference stays.
  std::vector<float> twin{1, 1, 1, 1};
  I32 same{4, 4}, l2{1, 2};
  EXPECT_EQ(dc::host_labeled_reference_predict(twin, 2, same, l2, one_ref, 1, 2, 1, 0.0f, false).positions, (I32{0}));
  // NaN distances never win; all NaN gives -1.
  std::vector<float> nanq{NAN, 0};
  EXPECT_EQ(dc::host_labeled_reference_predict(twin, 2, same, l2, nanq, 1, 2, 0, 0.0f, false).labels, (I32{-1}));
  // A subnormal reference value counts as zero; in the query it enters the subtraction.
  std::vector<float> subref{1e-40f}, subq{0.0f};
  I32 k0{0}, l0{3};
  EXPECT_EQ(dc::host_labeled_reference_predict(subref, 1, k0, l0, subq, 1, 1, 1, 0.0f, true).labels, (I32{3}));
}

TEST(ClassicalLabeled, PlainSearchOnRandomData) {
  const std::int64_t nref = 40, n = 30, F = 5;
  auto ref = random_values(nref * F, 1);
  auto X = random_values(n * F, 2);
  I32 keys(nref), labels(nref);
  // The keys take five different values over 40 references, so equal keys occur often, and the
  // labels do not follow the keys.
  for (int i = 0; i < nref; ++i) keys[i] = (i * 7) % 5, labels[i] = i % 3;
  for (std::int64_t metric : {0, 1}) {
    auto r = dc::host_labeled_reference_predict(ref, nref, keys, labels, X, n, F, metric, 1.2f, true);
    for (std::int64_t i = 0; i < n; ++i) {
      std::int64_t best = -1;
      float bd = 0;
      for (std::int64_t j = 0; j < nref; ++j) {
        float d = 0;
        for (std::int64_t f = 0; f < F; ++f) {
          float diff = fl(X[i * F + f] - fl(ref[j * F + f]));
          // The L1 sum adds absolute differences; the L2 sum is a fused chain of squares and no
          // root is taken, so 1.2 limits the squared distance.
          d = metric ? fl(d + std::fabs(diff)) : fl(std::fma(diff, diff, d));
        }
        // Written as a negation so that a NaN distance is skipped as well; `d > 1.2f` would let it
        // through.
        if (!(1.2f >= d)) continue;
        // The first accepted reference is taken as it is. After that a smaller distance wins, then
        // the smaller key. On equal keys nothing changes, which keeps the earlier reference.
        if (best < 0 || d < bd || (d == bd && keys[j] < keys[best])) best = j, bd = d;
      }
      EXPECT_EQ(r.positions[i], best);
      EXPECT_EQ(r.labels[i], best < 0 ? -1 : labels[best]);
    }
  }
}

TEST(ClassicalLabeled, CosineAndRefusals) {
  // Cosine: (1, 0) and (2, 0) at distance 0; (1, 0) and (0, 1) at accumulated distance 2.
  std::vector<float> ref{2, 0, 0, 1};
  // Equal keys leave the choice to the distance alone.
  I32 keys{0, 0}, labels{1, 2};
  std::vector<float> X{1, 0};
  // Rows are scaled to unit length first, so (1, 0) and (2, 0) coincide and pass even a threshold
  // of 0.
  auto r = dc::host_labeled_reference_predict(ref, 2, keys, labels, X, 1, 2, 2, 0.0f, true);
  EXPECT_EQ(r.labels, (I32{1}));
  std::vector<float> X2{0, 3};
  EXPECT_EQ(dc::host_labeled_reference_predict(ref, 2, keys, labels, X2, 1, 2, 2, 0.0f, false).labels, (I32{2}));
  // The norm of (3, 4) is 5. The last argument is the name that opens a refusal message.
  auto u = dc::cosine_unit_rows(std::vector<float>{3, 4}, 1, 2, "x");
  EXPECT_EQ(u, (std::vector<float>{0.6f, 0.8f}));
  // No rows means no norm to reject, so the result is empty and nothing is refused.
  EXPECT_TRUE(dc::cosine_unit_rows(std::vector<float>{}, 0, 2, "x").empty());
  const std::string tail =
      ". The cosine distance of a zero row is undefined (cuML divides by zero and carries NaN), so it is refused by name";
  const std::string head = "labeled_reference_predict: metric='cosine' needs every row to have a positive, finite norm; row ";
  // Row 1 is all zeros and row 0 is valid, so the message must give the index of the offending
  // row.
  std::vector<float> zero_ref{1, 0, 0, 0};
  expect_refusal([&] { dc::host_labeled_reference_predict(zero_ref, 2, keys, labels, X, 1, 2, 2, 0.0f, false); },
                 head + "1 has squared norm 0.0" + tail);
  std::vector<float> bad_x{INFINITY, 0}, zero_x{0, 0};
  // References are checked before the queries.
  expect_refusal([&] { dc::host_labeled_reference_predict(zero_ref, 2, keys, labels, bad_x, 1, 2, 2, 0.0f, false); },
                 head + "1 has squared norm 0.0" + tail);
  expect_refusal([&] { dc::host_labeled_reference_predict(ref, 2, keys, labels, bad_x, 1, 2, 2, 0.0f, false); },
                 head + "0 has squared norm inf" + tail);
  // A row without features has squared norm 0 and is refused like a zero row, under the name the
  // caller passed.
  expect_refusal([] { dc::cosine_unit_rows(std::vector<float>{}, 1, 0, "dbscan_fit"); },
                 "dbscan_fit: metric='cosine' needs every row to have a positive, finite norm; row 0 has squared norm 0.0" +
                     tail);
  // Each case gives one unusable shape or metric, on the buffers declared above. The last asks for
  // 3 references of 2 features, 6 values, while `ref` holds 4.
  struct Case {
    std::int64_t nref, n, F, metric;
    std::string msg;
  } cases[] = {
      {0, 1, 1, 0,
       "labeled_reference_predict: the fitted model holds no reference rows (a DBSCAN fit with no core sample "
       "predicts every row as noise in Python and never calls this); refused by name"},
      {1, 0, 1, 0, "labeled_reference_predict: X has no rows; refused by name"},
      {1, 1, 0, 0, "labeled_reference_predict: X has no features; refused by name"},
      {1, 1, 1, -1, "labeled_reference_predict: metric must be 0 (L2), 1 (L1) or 2 (cosine), got -1"},
      {1, 1, 1, 3, "labeled_reference_predict: metric must be 0 (L2), 1 (L1) or 2 (cosine), got 3"},
      {3, 1, 2, 0, "labeled_reference_predict: a buffer is shorter than its shape; refused by name"},
  };
  for (const auto& c : cases)
    expect_refusal([&] { dc::host_labeled_reference_predict(ref, c.nref, keys, labels, X, c.n, c.F, c.metric, 0, false); },
                   c.msg);
}

}  // namespace
