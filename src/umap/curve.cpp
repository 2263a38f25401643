/*
 * Fits a and b by damped least squares: a grid of target similarities is built once, then each
 * step solves a 2 by 2 system for a change in (a, b) and keeps it only when the summed squared
 * error falls. There is no early exit on convergence.
 */
#include "umap/curve.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::umap {
namespace {

namespace nm = deruzo::checks::numerics;
constexpr int kGrid = 300;

struct Grid {
  std::array<double, kGrid> x{};
  std::array<double, kGrid> y{};
};

// p_i = x_i^(2b), with the point x = 0 never raised to a power.
double model_power(const Grid& g, int i, double b) { return i == 0 ? 0.0 : nm::portable_pow64(g.x[i], b + b); }

double error_at(const Grid& g, double a, double b) {
  double e = 0.0;
  for (int i = 0; i < kGrid; ++i) {
    const double d = std::fma(model_power(g, i, b), a, 1.0);
    const double r = 1.0 / d - g.y[i];
    e = std::fma(r, r, e);
  }
  return e;
}

}  // namespace

std::pair<float, float> fit_umap_curve(float min_dist, float spread) {
  if (nonfinite(min_dist) || nonfinite(spread)) throw Refusal("UMAP curve min_dist and spread must be finite");
  if (min_dist > spread || min_dist < 0.0f || !(spread > 0.0f))
    throw Refusal("UMAP curve requires 0 <= min_dist <= spread");
  const double md = min_dist, s = spread, s3 = s * 3.0;
  Grid g;
  for (int i = 0; i < kGrid; ++i) {
    g.x[i] = (static_cast<double>(i) * s3) / 299.0;
    // The target is 1 up to min_dist and decays after it: with min_dist 0.1 and spread 1 the last
    // point, x = 3, gets exp(-2.9) = 0.055.
    g.y[i] = md > g.x[i] ? 1.0 : nm::portable_exp64((-(g.x[i] - md)) / s);
  }
  double a = 1.0, b = 1.0, lambda = 0.001;
  double e = error_at(g, a, b);
  for (int it = 0; it < 64; ++it) {
    double saa = 0, sbb = 0, sab = 0, ga = 0, gb = 0;
    // Point 0 is skipped because its p is 0, so both derivatives vanish there and log(0) is never
    // taken.
    for (int i = 1; i < kGrid; ++i) {
      const double p = model_power(g, i, b);
      const double d = std::fma(p, a, 1.0);
      const double r = 1.0 / d - g.y[i];
      const double q = d * d;
      const double ja = (-p) / q;
      const double t = p * (-a);
      const double jb = ((t + t) * nm::portable_log64(g.x[i])) / q;
      saa = std::fma(ja, ja, saa);
      sbb = std::fma(jb, jb, sbb);
      sab = std::fma(ja, jb, sab);
      ga = std::fma(r, ja, ga);
      gb = std::fma(r, jb, gb);
    }
    const double det = std::fma(sbb + lambda, saa + lambda, -(sab * sab));
    if (!(det > 0.0)) throw Refusal("UMAP curve fit normal equations are singular");
    // Cramer's rule for the damped system (JᵀJ + lambda·I)·(da, db) = -(ga, gb).
    const double da = std::fma(sab, gb, -((sbb + lambda) * ga)) / det;
    const double db = std::fma(sab, ga, -((saa + lambda) * gb)) / det;
    const double a2 = a + da, b2 = b + db;
    // A NaN fails these comparisons and the one with e2, so it counts as a failed step: a and b
    // stay, and the larger lambda shortens the next step.
    if (a2 > 1e-12 && b2 > 1e-12) {
      const double e2 = error_at(g, a2, b2);
      if (e > e2) {
        a = a2;
        b = b2;
        e = e2;
        lambda *= 0.5;
      } else {
        lambda *= 10.0;
      }
    } else {
      lambda *= 10.0;
    }
    if (lambda > 1e30) lambda = 1e30;
  }
  return {static_cast<float>(a), static_cast<float>(b)};
}

}  // namespace deruzo::umap
