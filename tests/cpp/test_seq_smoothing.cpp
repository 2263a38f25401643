// The smoothing kernels' internals: the Nelder-Mead search on known objectives and its
// stops, the Cephes cosine and sine of the ETS start, the ETS initial states, the team
// replay's start point, box and objective against the general kernel and a float64 pass,
// and the kernel choice of the ETS range body.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "sequence/ets.hpp"
#include "sequence/ets_team.hpp"
#include "sequence/exec.hpp"
#include "sequence/nm.hpp"

namespace nm = deruzo::sequence::nm;
namespace ets = deruzo::sequence::ets;
namespace team = deruzo::sequence::ets_team;
using deruzo::flush;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::ops::Args;

namespace {

using i64 = std::int64_t;
std::uint32_t u32(float v) { return std::bit_cast<std::uint32_t>(v); }

struct Search {
  std::vector<float> mem, lo, up;
  nm::Work w;
  Search(i64 n, std::vector<float> lower, std::vector<float> upper)
      : mem(static_cast<std::size_t>((n + 1) * n + (n + 1) + 4 * n)), lo(std::move(lower)), up(std::move(upper)) {
    float* s = mem.data();
    float* v = s + (n + 1) * n;
    float* p = v + n + 1;
    w = {s, v, p, p + n, p + 2 * n, p + 3 * n, lo.data(), up.data()};
  }
};

}  // namespace

// Objectives whose float64 optimum is known: the search ends within 1e-3 of it.
TEST(SmoothingSearch, ReachesKnownOptima) {
  struct Case {
    const char* name;
    i64 n;
    std::vector<float> x0, lo, up, want;
    std::function<float(const float*)> f;
  };
  auto sq = [](float v) { return v * v; };
  const std::vector<Case> cases = {
      {"quadratic inside", 3, {0.0f, 2.0f, -1.0f}, {-5, -5, -5}, {5, 5, 5}, {1.0f, -2.0f, 0.5f},
       [&](const float* x) { return sq(x[0] - 1.0f) + 2.0f * sq(x[1] + 2.0f) + 0.5f * sq(x[2] - 0.5f); }},
      {"quadratic outside", 2, {0.5f, 0.5f}, {0, 0}, {1, 1}, {1.0f, 0.0f},
       [&](const float* x) { return sq(x[0] - 3.0f) + sq(x[1] + 2.0f); }},
      {"rosenbrock", 2, {-1.2f, 1.0f}, {-3, -3}, {3, 3}, {1.0f, 1.0f},
       [&](const float* x) { return 100.0f * sq(x[1] - x[0] * x[0]) + sq(1.0f - x[0]); }},
      {"one coordinate", 1, {4.0f}, {-10}, {10}, {-1.25f}, [&](const float* x) { return sq(x[0] + 1.25f); }},
  };
  for (const Case& c : cases) {
    Search s(c.n, c.lo, c.up);
    nm::start_simplex(c.x0.data(), c.n, s.w, c.f);
    const nm::Result r = nm::minimize(c.n, s.w, {5000, 1e-9f}, nm::coefficients(c.n), c.f);
    for (i64 k = 0; k < c.n; ++k) EXPECT_NEAR(s.w.simplex[r.best * c.n + k], c.want[k], 1e-3) << c.name << " " << k;
  }
}

TEST(SmoothingSearch, StopCounts) {
  // Spread: equal start values stop in iteration 1.
  {
    Search s(2, {-1, -1}, {1, 1});
    const float x0[2] = {0.5f, 0.5f};
    auto flat = [](const float*) { return 2.0f; };
    nm::start_simplex(x0, 2, s.w, flat);
    EXPECT_EQ(nm::minimize(2, s.w, {1000, 1e-4f}, nm::coefficients(2), flat).count, 1);
  }
  // No change: in a box of one point every trial lands on the old worst vertex with its old
  // value; the shrink writes the same bits and the next iteration stops with L + 1.
  {
    Search s(1, {1}, {1});
    const float x0[1] = {1.0f};
    int calls = 0;
    auto f = [&](const float*) { return calls++ == 0 ? 0.0f : 10.0f; };
    nm::start_simplex(x0, 1, s.w, f);
    const nm::Result r = nm::minimize(1, s.w, {1000, 1e-4f}, nm::coefficients(1), f);
    EXPECT_EQ(r.count, 1001);
    EXPECT_EQ(r.best, 0);
    EXPECT_EQ(calls, 2 + 2 + 1);  // start, then reflection, contraction and one shrunk vertex
  }
  // Limit: L + 1, the best vertex of iteration L's sort.
  {
    Search s(2, {-9, -9}, {9, 9});
    const float x0[2] = {3.0f, -2.0f};
    auto bowl = [](const float* x) { return x[0] * x[0] + x[1] * x[1]; };
    nm::start_simplex(x0, 2, s.w, bowl);
    EXPECT_EQ(nm::minimize(2, s.w, {7, 1e-12f}, nm::coefficients(2), bowl).count, 8);
  }
}

// The Cephes steps written out with a flush after every operation give the bits of the
// shared core for every angle the ETS regression start uses.
namespace {
float cephes_flushed(float x, bool want_cos) {
  auto F = [](float v) { return flush(v); };
  const float j = std::floor(F(x * std::bit_cast<float>(0x3FA2F983u)));
  i64 o = static_cast<i64>(j);
  float fo = j;
  if (o & 1) o += 1, fo = F(fo + 1.0f);
  o &= 7;
  const float z = F(std::fma(fo, -3.7748950e-8f, F(std::fma(fo, -2.4187565e-4f, F(std::fma(fo, -0.78515625f, x))))));
  const float w = F(z * z);
  const float c = F(std::fma(F(w * w), F(std::fma(F(std::fma(2.4433157e-5f, w, -1.3887316e-3f)), w, 4.1666646e-2f)),
                             F(std::fma(w, -0.5f, 1.0f))));
  const float s = F(std::fma(F(std::fma(F(std::fma(-1.9515296e-4f, w, 8.3321612e-3f)), w, -0.16666655f)), F(z * w), z));
  float sign = 1.0f;
  if (want_cos) {
    if (o >= 4) o -= 4, sign = -sign;
    if (o >= 2) sign = -sign;
    return F(((o == 1 || o == 2) ? s : c) * sign);
  }
  if (o >= 4) o -= 4, sign = -sign;
  return F(((o == 1 || o == 2) ? c : s) * sign);
}
}  // namespace

TEST(EtsStart, CephesCoreNeedsNoFlushForTheseAngles) {
  const float two_pi = std::bit_cast<float>(0x40C90FDBu);
  i64 checked = 0;
  for (i64 m = 2; m <= 58; ++m)
    for (i64 p = 0; p < m; ++p) {
      const float th = flush(two_pi * flush(static_cast<float>(p) / static_cast<float>(m)));
      for (bool c : {true, false}) {
        const float core = flush(deruzo::checks::numerics::_cephes_sincosf_core(th, 1.0f, c));
        ASSERT_EQ(u32(core), u32(cephes_flushed(th, c))) << m << " " << p << " " << c;
        ++checked;
      }
    }
  EXPECT_EQ(checked, 2 * (57 * 60 / 2));
}

namespace {

ets::Model model(i64 n, i64 sk, i64 m, bool trend, i64 err = 0) {
  ets::Model md{};
  md.n = n;
  md.m = sk ? m : 1;
  md.season_kind = sk;
  md.trend = trend;
  md.error_kind = err;
  return md;
}

struct Start {
  float l0, b0;
  std::vector<float> xs;
};
Start start_of(const std::vector<float>& y, const ets::Model& md) {
  std::vector<float> scratch(static_cast<std::size_t>(6 * md.n + md.m + 8));
  Start s{0, 0, std::vector<float>(64)};
  ets::initial_states(y.data(), md, scratch.data(), s.l0, s.b0, s.xs.data());
  return s;
}

}  // namespace

TEST(EtsStart, ClassicalFromThreeSeasonsRegressionBelow) {
  const i64 m = 4;
  std::vector<float> y;
  for (int t = 0; t < 12; ++t) y.push_back(10.0f + 0.5f * t + (t % 4 == 1 ? 3.0f : t % 4 == 3 ? -3.0f : 0.0f));
  // n = 3m: classical decomposition. Every moving average is the line itself here, so the
  // position means are the pattern (0, 3, 0, -3), already of mean 0; x_s = (S[3], S[2], S[1]).
  const Start c = start_of(y, model(12, 1, m, true));
  EXPECT_NEAR(c.xs[0], -3.0f, 1e-5);
  EXPECT_NEAR(c.xs[1], 0.0f, 1e-5);
  EXPECT_NEAR(c.xs[2], 3.0f, 1e-5);
  // n = 3m - 1: the line-and-harmonic fit, against float64 normal equations.
  std::vector<float> y11(y.begin(), y.end() - 1);
  const Start r = start_of(y11, model(11, 1, m, true));
  double G[4][5] = {};
  for (int t = 0; t < 11; ++t) {
    const double th = 2 * M_PI * ((t + 1) % m) / m;
    const double row[5] = {1.0, t + 1.0, std::cos(th), std::sin(th), y11[t]};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 5; ++j) G[i][j] += row[i] * row[j];
  }
  for (int i = 0; i < 4; ++i)
    for (int k = i + 1; k < 4; ++k) {
      const double f = G[k][i] / G[i][i];
      for (int j = i; j < 5; ++j) G[k][j] -= f * G[i][j];
    }
  double c64[4];
  for (int i = 3; i >= 0; --i) {
    double acc = G[i][4];
    for (int j = i + 1; j < 4; ++j) acc -= G[i][j] * c64[j];
    c64[i] = acc / G[i][i];
  }
  for (int i = 0; i < 3; ++i) {
    const int t = static_cast<int>(m) - 1 - i;
    EXPECT_NEAR(r.xs[i], y11[t] - (c64[1] * (t + 1) + c64[0]), 1e-4) << i;
  }
}

TEST(EtsStart, AdditiveMeansSumToZeroAndMultiplicativeRescale) {
  std::mt19937 g(5);
  std::normal_distribution<float> z(0.0f, 1.0f);
  std::vector<float> y(24);
  for (int t = 0; t < 24; ++t) y[t] = 20.0f + 0.3f * t + 4.0f * std::sin(t * 1.5707964f) + 0.2f * z(g);
  const Start a = start_of(y, model(24, 1, 4, false));
  // Classical decomposition in float64: the centred 2x4 moving average, position means of
  // the detrended values, normalised to sum 0.
  double S[4] = {}, cnt[4] = {};
  for (int t = 2; t < 22; ++t) {
    const double ma = (0.5 * y[t - 2] + y[t - 1] + y[t] + y[t + 1] + 0.5 * y[t + 2]) / 4;
    S[t % 4] += y[t] - ma;
    cnt[t % 4] += 1;
  }
  double mean = 0;
  for (int j = 0; j < 4; ++j) mean += (S[j] /= cnt[j]) / 4;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.xs[i], S[3 - i] - mean, 1e-4) << i;
  // 0.001, 0.001, 10, 10 repeated: floored states summing above m are divided by the sum of
  // (state + 0.01).
  std::vector<float> q;
  for (int r = 0; r < 4; ++r) q.insert(q.end(), {0.001f, 0.001f, 10.0f, 10.0f});
  const Start mu = start_of(q, model(16, 2, 4, false));
  EXPECT_NEAR(mu.xs[0], 0.495f, 2e-3);
  EXPECT_NEAR(mu.xs[1], 0.495f, 2e-3);
  EXPECT_NEAR(mu.xs[2], 0.0025f, 5e-4);
}

TEST(EtsStart, TinyLineAtTimeOneAndShortWindows) {
  // The line through the window passes within 1e-8 of 0 at t = 1: l0 = 1.001 a, b0 = 0.999 slope.
  std::vector<float> y;
  for (int t = 0; t < 10; ++t) y.push_back(static_cast<float>(t));
  const Start s = start_of(y, model(10, 0, 1, true));
  EXPECT_EQ(s.l0, flush(-1.0f * std::bit_cast<float>(0x3F8020C5u)));
  EXPECT_EQ(s.b0, flush(1.0f * std::bit_cast<float>(0x3F7FBE77u)));
  // n = 4 without a season: the mean of all four.
  const std::vector<float> four{1, 2, 4, 9};
  EXPECT_EQ(start_of(four, model(4, 0, 1, false)).l0, 4.0f);
}

namespace {

double sse64(const std::vector<float>& y, double al, double be, double ph, double l, double b) {
  double s = 0;
  for (float v : y) {
    const double yh = l + ph * b, e = v - yh;
    s += e * e;
    l = yh + al * e;
    b = ph * b + be * e;
  }
  return s;
}

Args record(i64 n, i64 h, i64 err, i64 trend, i64 damped, i64 fixed, i64 sk, i64 m, i64 W) {
  Args a{};
  a.i0 = n, a.i1 = h, a.i2 = err, a.i3 = trend, a.i4 = damped, a.i5 = fixed, a.i6 = sk, a.i7 = sk ? m : 1, a.i8 = W;
  a.f0 = 0.3f, a.f1 = 0.02f, a.f2 = 0.9f, a.f3 = 0.1f;
  return a;
}

i64 workspace(i64 n, i64 m) {
  const i64 p = m >= 2 ? m : 1, kp = p + 5 > 8 ? p + 5 : 8;
  return 6 * n + 2 * m + p + (p + 10) * (p + 5) + 3 * kp + 14;
}

}  // namespace

TEST(EtsTeam, StartPointAndBoxAreTheGeneralKernels) {
  std::mt19937 g(2);
  std::normal_distribution<float> z(0.0f, 1.0f);
  for (i64 n : {4, 9, 10, 50}) {
    std::vector<float> y(n);
    for (i64 t = 0; t < n; ++t) y[t] = 5.0f + 0.7f * t + z(g);
    for (i64 damped : {0, 1})
      for (i64 fixed : {0, 1, 2, 3, 4, 7}) {
        const Args a = record(n, 1, 0, 1, damped, fixed, 0, 1, workspace(n, 1));
        std::vector<float> s1(6 * n + 16), s2(6 * n + 16), x1(8), l1(8), u1(8), x2(8), l2(8), u2(8);
        const i64 k1 = team::start_point(y.data(), n, a, s1.data(), x1.data(), l1.data(), u1.data());
        const i64 k2 = ets::start_point(y.data(), ets::model_of(a), s2.data(), x2.data(), l2.data(), u2.data());
        ASSERT_EQ(k1, k2);
        for (i64 k = 0; k < k1; ++k) {
          EXPECT_EQ(u32(x1[k]), u32(x2[k])) << n << " " << damped << " " << fixed << " " << k;
          EXPECT_EQ(u32(l1[k]), u32(l2[k]));
          EXPECT_EQ(u32(u1[k]), u32(u2[k]));
        }
      }
  }
}

TEST(EtsTeam, ObjectiveAgainstSequentialFloat64Pass) {
  std::mt19937 g(4);
  std::normal_distribution<float> z(0.0f, 1.0f);
  struct P {
    float al, be, ph;
  };
  const P params[] = {{0.3f, 0.05f, 1.0f}, {0.9f, 0.2f, 0.85f}, {0.05f, 0.001f, 0.98f}};
  // Stretch lengths 1 (n <= 64, members past n own nothing), 2 (n = 65: member 32 owns one
  // observation), and longer.
  for (i64 n : {4, 40, 64, 65, 129, 500, 3000}) {
    std::vector<float> y(n);
    for (i64 t = 0; t < n; ++t) y[t] = 30.0f + 0.2f * t + 2.0f * z(g);
    for (const P& p : params) {
      team::Member rec[64];
      float ln = 0, bn = 0;
      const float v = team::objective(y.data(), n, p.al, p.be, p.ph, 29.0f, 0.3f, rec, ln, bn);
      const double want = n * std::log(sse64(y, p.al, p.be, p.ph, 29.0, 0.3));
      EXPECT_NEAR(v, want, 1e-5 * std::fabs(want)) << n;
    }
  }
  // A NaN total is floored to -1e10.
  std::vector<float> y(20, 1.0f);
  y[13] = NAN;
  team::Member rec[64];
  float ln, bn;
  EXPECT_EQ(team::objective(y.data(), 20, 0.3f, 0.1f, 1.0f, 1.0f, 0.0f, rec, ln, bn), -1e10f);
}

// The range body sends additive-error, additive-trend, non-seasonal series (damped or not)
// to the replay kernel and everything else to the general kernel.
TEST(EtsTeam, RangeBodyChoosesByModelCodes) {
  struct Case {
    i64 err, trend, damped, sk;
    bool team;
  };
  const Case cases[] = {{0, 1, 0, 0, true},  {0, 1, 1, 0, true},  {0, 1, 1, 1, false}, {1, 1, 0, 0, false},
                        {2, 1, 0, 0, false}, {0, 0, 0, 0, false}, {0, 2, 1, 0, false}, {0, 1, 5, 2, false}};
  const i64 n = 40, h = 3, m = 4, B = 3;
  std::mt19937 g(6);
  std::uniform_real_distribution<float> u(1.0f, 2.0f);
  std::vector<float> y(B * n);
  for (i64 t = 0; t < B * n; ++t) y[t] = 10.0f + 0.1f * (t % n) + u(g);
  for (const Case& c : cases) {
    const i64 W = workspace(n, c.sk ? m : 1);
    std::vector<float> f1(B * h), i1(B * 10), w1(B * W), s1(B * m), f2(B * h), i2(B * 10), w2(B * W), s2(B * m);
    Args a = record(n, h, c.err, c.trend, c.damped, 0, c.sk, m, W);
    a.p0 = y.data(), a.p1 = f1.data(), a.p2 = i1.data(), a.p3 = w1.data(), a.p4 = s1.data();
    HostExec exec;
    exec.launch<48>(a, B);
    Args d = a;
    d.p1 = f2.data(), d.p2 = i2.data(), d.p3 = w2.data(), d.p4 = s2.data();
    for (i64 b = 0; b < B; ++b) c.team ? team::ets_team_replay(b, d) : ets::op_ets(b, d);
    EXPECT_EQ(std::memcmp(f1.data(), f2.data(), f1.size() * 4), 0) << c.err << c.trend << c.damped << c.sk;
    EXPECT_EQ(std::memcmp(i1.data(), i2.data(), i1.size() * 4), 0);
    EXPECT_EQ(std::memcmp(s1.data(), s2.data(), s1.size() * 4), 0);
    // The other kernel gives other bits, so the comparison above tells them apart.
    std::fill(i2.begin(), i2.end(), 0.0f);
    for (i64 b = 0; b < B; ++b) c.team ? ets::op_ets(b, d) : team::ets_team_replay(b, d);
    EXPECT_NE(std::memcmp(i1.data(), i2.data(), i1.size() * 4), 0);
  }
}
