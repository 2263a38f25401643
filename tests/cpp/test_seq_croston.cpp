#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sequence/croston.hpp"

namespace croston = deruzo::sequence::croston;

namespace {

double sse64(const std::vector<float>& x, double alpha) {
  double L = x[0], s = 0.0;
  for (std::size_t k = 1; k < x.size(); ++k) {
    L = alpha * x[k - 1] + (1.0 - alpha) * L;
    s += (x[k] - L) * (x[k] - L);
  }
  return s;
}

double golden64(const std::vector<float>& x, double a, double b) {
  const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
  double c = b - (b - a) / phi, d = a + (b - a) / phi;
  double gc = sse64(x, c), gd = sse64(x, d);
  for (int j = 0; j < 200 && std::fabs(b - a) >= 1e-12; ++j) {
    if (gd > gc) {
      b = d, d = c, gd = gc, c = b - (b - a) / phi, gc = sse64(x, c);
    } else if (gc > gd) {
      a = c, c = d, gc = gd, d = a + (b - a) / phi, gd = sse64(x, d);
    } else {
      break;
    }
  }
  return (a + b) / 2.0;
}

// A local level drawn from SES with weight `alpha` plus noise: the SSE has a clear minimum
// near alpha inside [0.1, 0.3] or at an end of it.
std::vector<float> level_series(double alpha, int n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<float> x(n);
  double level = 0.0;
  for (int t = 0; t < n; ++t) {
    const double e = z(g);
    x[t] = static_cast<float>(level + e);
    level += alpha * e;
  }
  return x;
}

}  // namespace

TEST(Croston, SesHelpersSmallCases) {
  const std::vector<float> one{4.5f}, three{1.0f, 2.0f, 4.0f};
  EXPECT_EQ(croston::ses_forecast(one.data(), 1, 0.1f), 4.5f);
  EXPECT_EQ(croston::ses_sse(0.2f, one.data(), 1), 0.0f);
  // L: 1, then fma(0.5, 1, 0.5) = 1, fma(0.5, 2, 0.5) = 1.5, result fma(0.5, 4, 0.75) = 2.75.
  EXPECT_EQ(croston::ses_forecast(three.data(), 3, 0.5f), 2.75f);
  // errors: 2 - 1 = 1, 4 - 1.5 = 2.5.
  EXPECT_EQ(croston::ses_sse(0.5f, three.data(), 3), 7.25f);
}

// Where the optimum lies on the box the float32 search ends within 1e-4 of the float64
// one. Inside the box the float32 SSE is flat to its rounding over a few 1e-4 of alpha, so
// there the test is on the objective: the float64 SSE at the float32 alpha is within 1e-6
// relative of the float64 optimum's.
TEST(Croston, GoldenSearchMatchesFloat64Search) {
  struct Case {
    double alpha;
    int n;
    unsigned seed;
  };
  const Case cases[] = {{0.2, 400, 1}, {0.15, 600, 2}, {0.25, 500, 3}, {0.02, 300, 4}, {0.8, 300, 5}, {0.2, 40, 6}};
  for (const Case& c : cases) {
    const std::vector<float> x = level_series(c.alpha, c.n, c.seed);
    const float got = croston::golden_section_ses(x.data(), c.n, 0.1f, 0.3f);
    const double want = golden64(x, 0.1, 0.3);
    if (want < 0.1001 || want > 0.2999) {
      EXPECT_NEAR(got, want, 1e-4) << c.alpha << " " << c.seed;
    } else {
      EXPECT_NEAR(got, want, 1e-3) << c.alpha << " " << c.seed;
      EXPECT_LE(sse64(x, got), sse64(x, want) * (1.0 + 1e-6)) << c.alpha << " " << c.seed;
    }
    EXPECT_GE(got, 0.1f);
    EXPECT_LE(got, 0.3f);
  }
}

TEST(Croston, GoldenSearchFlatObjectiveStopsAtMidpoint) {
  const std::vector<float> one{3.0f}, same{2.0f, 2.0f, 2.0f, 2.0f};
  EXPECT_EQ(croston::golden_section_ses(one.data(), 1, 0.1f, 0.3f), 0.2f);
  EXPECT_EQ(croston::golden_section_ses(same.data(), 4, 0.1f, 0.3f), 0.2f);
}
