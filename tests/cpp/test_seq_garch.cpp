/*
 * Checks a Nelder–Mead minimiser and a GARCH fit. Simplex lends the minimiser its working memory;
 * start_simplex has to fill the vertices and their values before minimize works on them in place.
 * Fit owns the buffers for a batch of series and hands the kernel pointers into them. One GARCH
 * test compares output bits with the cycle shortcut on and off, the other recomputes standard
 * deviations and forecasts in double precision.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "sequence/exec.hpp"
#include "sequence/garch.hpp"
#include "sequence/nm.hpp"

namespace garch = deruzo::sequence::garch;
namespace nm = deruzo::sequence::nm;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::ops::Args;

namespace {

// w points into mem, lo and up, so a copied Simplex would still work on the buffers of its source.
// For n = 2, mem holds 6 coordinates, 3 vertex values and four points of 2 floats, 17 in all.
struct Simplex {
  std::vector<float> mem;
  std::vector<float> lo, up;
  nm::Work w;
  explicit Simplex(std::int64_t n, float lo_v = -100.0f, float up_v = 100.0f)
      : mem(static_cast<std::size_t>((n + 1) * n + (n + 1) + 4 * n)), lo(n, lo_v), up(n, up_v) {
    float* s = mem.data();
    float* v = s + (n + 1) * n;
    float* pts = v + n + 1;
    w = {s, v, pts, pts + n, pts + 2 * n, pts + 3 * n, lo.data(), up.data()};
  }
};

}  // namespace

TEST(NelderMead, CoefficientsStartSimplexAndStops) {
  // The expected values fit gamma = 1 + 2/n, rho = 0.75 − 1/(2n) and sigma = 1 − 1/n; n = 8 gives
  // 1.25, 0.6875 and 0.875.
  const nm::Coefficients c1 = nm::coefficients(1), c2 = nm::coefficients(2), c8 = nm::coefficients(8);
  EXPECT_EQ(c1.gamma, 3.0f);
  EXPECT_EQ(c1.rho, 0.25f);
  EXPECT_EQ(c1.sigma, 0.0f);
  EXPECT_EQ(c2.gamma, 2.0f);
  EXPECT_EQ(c2.rho, 0.5f);
  EXPECT_EQ(c2.sigma, 0.5f);
  EXPECT_EQ(c8.gamma, 1.25f);
  EXPECT_EQ(c8.rho, 0.6875f);
  EXPECT_EQ(c8.sigma, 0.875f);

  // A zero (or -0, or subnormal) start coordinate moves to 1e-4; one at its upper bound stays.
  Simplex s(3, -1.0f, 2.0f);
  const float z[3] = {-0.0f, 2.0f, std::bit_cast<float>(0x00000005u)};
  int calls = 0;
  // Vertex j carries the move of coordinate j, which is why the checks read the diagonal. Three
  // coordinates make four vertices, hence four evaluations.
  nm::start_simplex(z, 3, s.w, [&](const float*) { return static_cast<float>(calls++); });
  EXPECT_EQ(s.w.simplex[0], 1e-4f);
  EXPECT_EQ(s.w.simplex[1 * 3 + 1], 2.0f);
  EXPECT_EQ(s.w.simplex[2 * 3 + 2], 1e-4f);
  EXPECT_EQ(calls, 4);

  // Equal values: the spread test stops in iteration 1 with vertex 0 best.
  auto flat = [](const float*) { return 5.0f; };
  Simplex f(2);
  const float z2[2] = {1.0f, 2.0f};
  nm::start_simplex(z2, 2, f.w, flat);
  const nm::Result r = nm::minimize(2, f.w, {1000, 1e-4f}, c2, flat);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.best, 0);

  // A quadratic bowl converges to its centre; the limit gives L + 1.
  auto bowl = [](const float* x) { return (x[0] - 1.5f) * (x[0] - 1.5f) + (x[1] + 0.5f) * (x[1] + 0.5f); };
  Simplex b(2);
  nm::start_simplex(z2, 2, b.w, bowl);
  const nm::Result rb = nm::minimize(2, b.w, {1000, 1e-9f}, c2, bowl);
  EXPECT_NEAR(b.w.simplex[rb.best * 2], 1.5f, 1e-3f);
  EXPECT_NEAR(b.w.simplex[rb.best * 2 + 1], -0.5f, 1e-3f);
  Simplex l(2);
  nm::start_simplex(z2, 2, l.w, bowl);
  EXPECT_EQ(nm::minimize(2, l.w, {3, 1e-9f}, c2, bowl).count, 4);
}

namespace {

struct Fit {
  std::int64_t B, n, h, p, o, q, mean, W;
  std::vector<float> y, params, info, sigma, fc, work;
  // The pointers refer to the vectors of this Fit, so it must outlive the Args and its vectors
  // must not be resized in between.
  Args args() {
    Args a{};
    a.p0 = y.data();
    a.p1 = params.data();
    a.p2 = info.data();
    a.p3 = sigma.data();
    a.p4 = fc.data();
    a.p5 = work.data();
    a.i0 = n;
    a.i1 = h;
    a.i2 = p;
    a.i3 = o;
    a.i4 = q;
    a.i5 = mean;
    a.i6 = W;
    return a;
  }
  Fit(std::int64_t B_, std::int64_t n_, std::int64_t h_, std::int64_t p_, std::int64_t o_, std::int64_t q_,
      std::int64_t mean_, unsigned seed)
      : B(B_), n(n_), h(h_), p(p_), o(o_), q(q_), mean(mean_), W(garch::workspace_floats(n_, h_, p_, o_, q_)) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd;
    y.resize(static_cast<std::size_t>(B * n));
    // Short integer-valued noise: many searches never meet the spread threshold, and a few
    // settle into a repeating pattern.
    for (auto& v : y) v = std::round(nd(rng));
    params.assign(static_cast<std::size_t>(B * (p + o + q + 2)), 0.0f);
    info.assign(static_cast<std::size_t>(4 * B), 0.0f);
    sigma.assign(static_cast<std::size_t>(B * n), 0.0f);
    fc.assign(static_cast<std::size_t>(B * h), 0.0f);
    work.assign(static_cast<std::size_t>(B * W), 0.0f);
  }
};

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(Garch, CycleShortcutGivesTheFullSearchBits) {
  const std::int64_t before = garch::cycle_shortcut_hits();
  Fit on(256, 40, 3, 1, 0, 1, 1, 5), off(256, 40, 3, 1, 0, 1, 1, 5);
  for (std::int64_t i = 0; i < on.B; ++i) garch::op_garch(i, on.args());
  // Without at least one hit the comparison below would prove nothing. The counter is read before
  // and after because earlier fits in the process may have raised it.
  ASSERT_GT(garch::cycle_shortcut_hits(), before) << "no series of the fixture ends by the shortcut";
  garch::set_cycle_shortcut(false);
  for (std::int64_t i = 0; i < off.B; ++i) garch::op_garch(i, off.args());
  // The switch outlives this test, so it is turned on again before the expectations.
  garch::set_cycle_shortcut(true);
  EXPECT_TRUE(same_bits(on.params, off.params));
  EXPECT_TRUE(same_bits(on.info, off.info));
  EXPECT_TRUE(same_bits(on.sigma, off.sigma));
  EXPECT_TRUE(same_bits(on.fc, off.fc));
}

// An estimate whose persistence exceeds 1 reports the penalty, yet its standard deviations
// and forecast come from the estimate itself, not from whatever the workspace held.
TEST(Garch, OutputsAtAPenalisedEstimateUseTheEstimate) {
  Fit f(1, 50, 4, 1, 0, 1, 0, 9);
  for (std::int64_t t = 0; t < f.n; ++t) f.work[static_cast<std::size_t>(f.n + t)] = 7.0f;  // stale variances
  // The persistence is 0.6 + 0.45 = 1.05, just above 1.
  const float xh[3] = {0.2f, 0.6f, 0.45f};
  garch::garch_outputs(0, f.args(), xh, 11);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(f.info[0]), 0xF149F2CAu);  // -1e30
  EXPECT_EQ(f.info[1], 11.0f);
  EXPECT_EQ(f.params[0], 0.0f);
  EXPECT_EQ(f.params[1], 0.2f);
  // The float64 recursion at the estimate, with the set-up's backcast and bounds.
  const std::int64_t n = f.n;
  std::vector<double> e(f.y.begin(), f.y.end());
  double b = 0, w = 1, sw = 0;
  // The backcast is a weighted mean of the first squares, at most 75 of them, with weights 1,
  // 0.94, 0.94² and so on; dividing by sw normalises them.
  for (std::int64_t t = 0; t < n && t < 75; ++t) {
    sw += w;
    b += w * e[t] * e[t];
    w *= 0.94;
  }
  b /= sw;
  double mean = 0, M = 0;
  for (double v : e) mean += v, M = std::max(M, v * v);
  mean /= n;
  double var0 = 0;
  for (double v : e) var0 += (v - mean) * (v - mean);
  var0 /= n;
  std::vector<double> s(n), var(n);
  s[0] = b;
  for (std::int64_t t = 1; t < n; ++t) s[t] = 0.06 * e[t - 1] * e[t - 1] + 0.94 * s[t - 1];
  for (std::int64_t t = 0; t < n; ++t) {
    const double L = std::max(s[t] / 1e6, var0 / 1e8), U = std::min(std::max(s[t] * 1e6, M + 1), (M + 1) * 1e7);
    double v = 0.2 + 0.6 * (t == 0 ? b : e[t - 1] * e[t - 1]) + 0.45 * (t == 0 ? b : var[t - 1]);
    // Below L the variance is raised to L. Above U it grows only by a logarithm, without a jump at
    // U: v = e · U gives U + 1.
    v = v < L ? L : (v > U ? U + std::log(v / U) : v);
    var[t] = v;
    EXPECT_NEAR(f.sigma[t], std::sqrt(v), 1e-5 * std::sqrt(v)) << t;
  }
  double prev_e2 = e[n - 1] * e[n - 1], prev_v = var[n - 1];
  for (std::int64_t k = 0; k < f.h; ++k) {
    // The first step uses the last square and variance; later steps put the previous forecast in
    // both places, so a forecast of 4 is followed by 0.2 + 1.05 · 4 = 4.4.
    const double fk = 0.2 + 0.6 * prev_e2 + 0.45 * prev_v;
    EXPECT_NEAR(f.fc[k], fk, 1e-5 * fk) << k;
    prev_e2 = prev_v = fk;
  }
}
