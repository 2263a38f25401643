// Vector folds, the L-BFGS driver on small quadratics, and stratified fold ids.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.hpp"
#include "x_linear/lbfgs.hpp"
#include "x_linear/logcv.hpp"
#include "x_linear/ops.hpp"
#include "x_linear/vfold.hpp"

namespace xl = deruzo::x_linear;
using test_support::bits;
using test_support::fl;

namespace {

float block(const std::vector<float>& a, const std::vector<float>& b, std::int64_t lo, std::int64_t hi) {
  float acc = 0.0f;
  for (std::int64_t i = lo; i < hi; ++i) acc = fl(std::fma(fl(a[i]), fl(b[i]), acc));
  return acc;
}

// The stack form written out: levels merge when equal, the rest folds from the top down.
float stack_fold(const std::vector<float>& a, const std::vector<float>& b) {
  const std::int64_t n = static_cast<std::int64_t>(a.size());
  std::vector<std::pair<float, int>> st;
  for (std::int64_t lo = 0; lo < n; lo += 32) {
    float v = block(a, b, lo, std::min<std::int64_t>(lo + 32, n));
    int lv = 0;
    while (!st.empty() && st.back().second == lv) {
      v = fl(fl(v) + fl(st.back().first));
      st.pop_back();
      ++lv;
    }
    st.push_back({v, lv});
  }
  if (st.empty()) return 0.0f;
  float acc = st.back().first;
  for (int i = static_cast<int>(st.size()) - 2; i >= 0; --i) acc = fl(fl(acc) + fl(st[i].first));
  return acc;
}

xl::Team solo() { return xl::Team{0, 1, nullptr, nullptr, 0, nullptr}; }

}  // namespace

TEST(XLinearVfold, TreeShapesAndForms) {
  for (std::int64_t n : {0, 1, 31, 32, 33, 64, 96, 160, 224, 1000, 4099}) {
    auto a = test_support::random_values(n, 3 + static_cast<std::uint32_t>(n), -2.0f, 2.0f);
    auto b = test_support::random_values(n, 7 + static_cast<std::uint32_t>(n), -2.0f, 2.0f);
    if (n > 40) a[40] = 1.0e7f;  // makes the tree visible
    const float want = stack_fold(a, b);
    EXPECT_EQ(bits(xl::_vfold_serial(a.data(), 0, b.data(), 0, n)), bits(want)) << n;
    std::vector<float> partials(static_cast<std::size_t>(n / 32 + 2 + n / 64 + 2));
    EXPECT_EQ(bits(xl::_vfold_team(solo(), a.data(), 0, b.data(), 0, n, partials.data())), bits(want)) << n;
  }
  // 3, 5 and 7 blocks: (b0 + b1) + b2; ((b0 + b1) + (b2 + b3)) + b4; ((b0 + b1) + (b2 + b3)) + ((b4 + b5) + b6).
  for (int nb : {3, 5, 7}) {
    std::vector<float> a(32 * nb, 0.0f), one(32 * nb, 1.0f);
    float bs[7] = {1.0e8f, 3.0f, -1.0e8f, 5.0f, 7.0f, 1.0e-3f, 11.0f};
    for (int k = 0; k < nb; ++k) a[32 * k] = bs[k];
    auto add = [](float x, float y) { return fl(x + y); };
    float want = nb == 3 ? add(add(bs[0], bs[1]), bs[2])
                 : nb == 5 ? add(add(add(bs[0], bs[1]), add(bs[2], bs[3])), bs[4])
                           : add(add(add(bs[0], bs[1]), add(bs[2], bs[3])), add(add(bs[4], bs[5]), bs[6]));
    EXPECT_EQ(bits(xl::_vfold_serial(a.data(), 0, one.data(), 0, 32 * nb)), bits(want)) << nb;
  }
  // A lone -0 product gives +0; offsets are honoured.
  std::vector<float> m0 = {9.0f, -0.0f}, p1 = {1.0f};
  EXPECT_EQ(bits(xl::_vfold_serial(m0.data(), 1, p1.data(), 0, 1)), bits(0.0f));
}

namespace {
// f(x) = 0.5 sum c_j (x_j - t_j)^2.
struct Quadratic {
  std::vector<float> c, t;
  int calls = 0;
  float operator()(const float* p, std::int64_t poff, float* g, std::int64_t goff) {
    ++calls;
    double f = 0;
    for (std::size_t j = 0; j < c.size(); ++j) {
      const double r = static_cast<double>(p[poff + j]) - t[j];
      f += 0.5 * c[j] * r * r;
      g[goff + j] = static_cast<float>(c[j] * r);
    }
    return static_cast<float>(f);
  }
};
}  // namespace

TEST(XLinearLbfgs, DriverEdges) {
  const std::int64_t m = 3;
  std::vector<float> work(24 * m + 10 + 5, 0.0f);
  Quadratic q{{1.0f, 4.0f, 9.0f}, {1.0f, -2.0f, 0.5f}};
  std::vector<float> x = {0.0f, 0.0f, 0.0f};
  auto obj = [&](const float* p, std::int64_t po, float* g, std::int64_t go) { return q(p, po, g, go); };
  EXPECT_EQ(xl::lbfgs(solo(), obj, x.data(), 0, m, 0, 0.0f, work.data(), 5), 0);
  EXPECT_EQ(q.calls, 1);
  EXPECT_EQ(x, (std::vector<float>{0, 0, 0}));
  q.calls = 0;
  EXPECT_EQ(xl::lbfgs(solo(), obj, x.data(), 0, m, 10, 100.0f, work.data(), 5), 0);  // tol >= max |g|
  EXPECT_EQ(q.calls, 1);
  // The first direction is -g / max(1, |g|): g = (-1, 8, -4.5), |g| = 9.23...
  EXPECT_EQ(xl::lbfgs(solo(), obj, x.data(), 0, m, 1, 0.0f, work.data(), 5), -1);
  const xl::LbLayout L(5, m);
  const float gn = std::sqrt(1.0f + 64.0f + 20.25f);
  EXPECT_NEAR(work[L.d + 1], -8.0f / gn, 1e-6f);
  // Converges on the quadratic.
  x = {0, 0, 0};
  const std::int64_t r = xl::lbfgs(solo(), obj, x.data(), 0, m, 100, 1e-5f, work.data(), 5);
  EXPECT_GE(r, 0);
  EXPECT_NEAR(x[0], 1.0f, 1e-5f);
  EXPECT_NEAR(x[1], -2.0f, 1e-5f);
  EXPECT_NEAR(x[2], 0.5f, 1e-5f);
  // NaN everywhere but the start: 40 trials, then 0 iterations.
  int calls = 0;
  auto nan_obj = [&](const float*, std::int64_t, float* g, std::int64_t go) {
    for (std::int64_t j = 0; j < m; ++j) g[go + j] = 1.0f;
    return calls++ == 0 ? 1.0f : std::nanf("");
  };
  x = {0, 0, 0};
  EXPECT_EQ(xl::lbfgs(solo(), nan_obj, x.data(), 0, m, 5, 0.0f, work.data(), 5), 0);
  EXPECT_EQ(calls, 41);
  EXPECT_EQ(x, (std::vector<float>{0, 0, 0}));
}

TEST(XLinearLbfgs, PairMemory) {
  const std::int64_t m = 2;
  std::vector<float> work(24 * m + 10, 0.0f), w = {0.0f, 0.0f};
  const xl::LbLayout L(0, m);
  // Accepted pair: s = (1, 1), y = (2, 2).
  work[L.trial] = work[L.trial + 1] = 1.0f;
  work[L.gt] = work[L.gt + 1] = 2.0f;
  auto kh = xl::lb_pair(solo(), w.data(), 0, work.data(), L, 3, 9);
  EXPECT_EQ(kh, (std::pair<std::int64_t, std::int64_t>{4, 0}));  // head wraps
  EXPECT_EQ(work[L.rho + 9], 0.25f);
  kh = xl::lb_pair(solo(), w.data(), 0, work.data(), L, 10, 0);
  EXPECT_EQ(kh, (std::pair<std::int64_t, std::int64_t>{10, 1}));
  // Rejected pair (y = 0): a full memory loses the overwritten slot, head stays.
  work[L.gt] = work[L.gt + 1] = 0.0f;
  kh = xl::lb_pair(solo(), w.data(), 0, work.data(), L, 10, 4);
  EXPECT_EQ(kh, (std::pair<std::int64_t, std::int64_t>{9, 4}));
  kh = xl::lb_pair(solo(), w.data(), 0, work.data(), L, 6, 4);
  EXPECT_EQ(kh, (std::pair<std::int64_t, std::int64_t>{6, 4}));
  // Acceptance: sufficient decrease skips the curvature test.
  work[L.d] = 1.0f;
  work[L.gt] = 100.0f;
  EXPECT_TRUE(xl::lb_accept(solo(), work.data(), L, 1.0f, 0.5f, 1.0f, -1.0f));
  EXPECT_FALSE(xl::lb_accept(solo(), work.data(), L, 1.0f, 1.0f, 1.0f, -1.0f));  // curvature fails
  EXPECT_FALSE(xl::lb_accept(solo(), work.data(), L, 1.0f, std::nanf(""), 1.0f, -1.0f));
}

TEST(XLinearLogcv, FoldIds) {
  auto folds = [](std::vector<float> codes, std::int32_t K, std::int32_t F) {
    const std::int64_t n = static_cast<std::int64_t>(codes.size());
    codes.resize(2 * n, -5.0f);
    const std::int32_t ip[6] = {0, 0, K, 0, F, 0};
    xl::logcv_fold_ids(codes.data(), n, ip);
    return std::vector<float>(codes.begin() + n, codes.end());
  };
  // Classes by first appearance: 2, 0, 1.
  EXPECT_EQ(folds({2, 0, 2, 1}, 3, 2), (std::vector<float>{0, 0, 1, 1}));
  EXPECT_EQ(folds({0, 0, 0, 0, 0}, 1, 3), (std::vector<float>{0, 0, 1, 1, 2}));
  EXPECT_EQ(folds({1, 0, 1, 0, 1, 0}, 1, 0), (std::vector<float>(6, 0.0f)));
  // Class 1 first (3 rows at positions 0..2), then class 0 at 3..6, F = 2.
  EXPECT_EQ(folds({1, 1, 0, 1, 0, 0, 0}, 1, 2), (std::vector<float>{0, 0, 0, 1, 0, 1, 1}));
  // More folds than rows: each row its own fold in position order.
  EXPECT_EQ(folds({1, 0, 1}, 2, 5), (std::vector<float>{0, 2, 1}));
}
