#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "glm/host/gram_solve_host.hpp"
#include "test_support.hpp"
#include "x_linear/ff.hpp"

namespace {

namespace gh = deruzo::glm::host;
namespace xl = deruzo::x_linear;
using test_support::bits;
using xl::FF;

std::uint64_t b64(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(FFFromF64, SplitsBinary64) {
  const FF tenth = xl::ff_from_f64(b64(0.1));
  EXPECT_EQ(bits(tenth.hi), 0x3DCCCCCDu);
  EXPECT_LT(tenth.lo, 0.0f);
  EXPECT_EQ(static_cast<long double>(tenth.hi) + tenth.lo, static_cast<long double>(static_cast<float>(0.1)) +
                                                              static_cast<float>(0.1 - static_cast<float>(0.1)));
  for (double v : {1.5, -1.5, -0.0, 0x1.fffffep127}) {
    const FF f = xl::ff_from_f64(b64(v));
    EXPECT_EQ(bits(f.hi), bits(static_cast<float>(v)));
    EXPECT_EQ(bits(f.lo), bits(0.0f)) << v;  // equal magnitudes subtract to +0, negative too
  }
  // A remainder below the float32 normal range is flushed.
  EXPECT_EQ(bits(xl::ff_from_f64(b64(1e-39)).hi), bits(0.0f));
}

TEST(GffSolve, SmallSystems) {
  // d = 1: c / (G + alpha) through the scaled path, as a float-float quotient
  float out = 7.0f;
  EXPECT_EQ(gh::gff_solve(std::vector<FF>{{3.0f, 0.0f}}, std::vector<FF>{{1.0f, 0.0f}}, 1, 0.0f, &out), 0);
  EXPECT_EQ(out, 1.0f / 3.0f);
  // G = 0, c = 0 with alpha > 0 gives zeros; with alpha 0 the zero pivot declines
  std::vector<float> w(2, 7.0f);
  const std::vector<FF> G(4, FF{0.0f, 0.0f}), c(2, FF{0.0f, 0.0f});
  EXPECT_EQ(gh::gff_solve(G, c, 2, 0.5f, w.data()), 0);
  EXPECT_EQ(w, (std::vector<float>{0.0f, 0.0f}));
  w = {7.0f, 7.0f};
  EXPECT_EQ(gh::gff_solve(G, c, 2, 0.0f, w.data()), 1);
  EXPECT_EQ(w, (std::vector<float>{7.0f, 7.0f}));
}

TEST(GramFit, UntrustedRidgeTakesTheFloatFloatPath) {
  // Two nearly equal columns: the float32 factor is not trusted, so the fit's coefficients
  // are exactly those of the float-float solve with the same means.
  const std::int64_t n = 500, d = 2;
  std::mt19937 g(3);
  std::normal_distribution<float> nd;
  std::vector<float> X(n * d), y(n);
  for (std::int64_t r = 0; r < n; ++r) {
    X[r * d] = nd(g);
    X[r * d + 1] = X[r * d] + 1e-3f * nd(g);
    y[r] = X[r * d] + 2.0f * X[r * d + 1];
  }
  std::vector<float> coef(d, 7.0f), direct(d, 7.0f), xm(d);
  double ym = 0.0;
  EXPECT_EQ(gh::host_linear_gram_fit(X, y, n, d, 1e-6f, false, coef.data(), xm.data(), &ym), 0);
  const std::vector<std::uint64_t> zeros(d + 1, 0);
  EXPECT_EQ(gh::_host_gff_fit(X, y, zeros, n, d, 1e-6f, direct.data()), 0);
  EXPECT_EQ(bits(coef[0]), bits(direct[0]));
  EXPECT_EQ(bits(coef[1]), bits(direct[1]));
  // Without a ridge term the same system is declined.
  std::vector<float> none(d, 7.0f);
  EXPECT_EQ(gh::host_linear_gram_fit(X, y, n, d, 0.0f, false, none.data(), xm.data(), &ym), 1);
  EXPECT_EQ(none, (std::vector<float>{7.0f, 7.0f}));
}

}  // namespace
