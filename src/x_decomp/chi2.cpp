/*
 * Computes the chi-square distribution function, inverts it by bisection, and separately evaluates
 * a log-sum-exp over topics for each document and feature. chi2_cdf sums a power series with a
 * float32 prefactor; where that prefactor underflows it turns to float64 logs, with a continued
 * fraction above the mean and a longer series otherwise. chi2_quantile depends on chi2_cdf not
 * decreasing in x.
 */
#include "x_decomp/chi2.hpp"

#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "x_decomp/host_ew.hpp"

namespace deruzo::x_decomp::chi2 {
namespace {

using checks::numerics::portable_exp64;
using checks::numerics::portable_expf;
using checks::numerics::portable_log64;
using checks::numerics::portable_logf;

// The limit is exclusive and term 0 is preset, so the first pass adds at most 3999 terms.
constexpr int kPartTerms = 4000;
// Far below the mean the series may need more terms than the float32 path allows.
constexpr int kFarTerms = 1 << 22;
constexpr int kFractionSteps = 100000;

// Running state of 1 + h/(a+1) + h²/((a+1)(a+2)) + ..., with i the next term to add. It is kept
// outside run_series so that a second call with a higher limit resumes where the first stopped.
struct Series {
  double sum = 1.0, term = 1.0;
  int i = 1;
  bool converged = false;
};

// Adds terms i, i + 1, ... below limit; stops after a term below sum · 1e-17.
void run_series(Series& s, double a, double h, int limit) {
  for (; s.i < limit; ++s.i) {
    s.term = s.term * (h / (a + s.i));
    s.sum = s.sum + s.term;
    if (s.sum * 1e-17 > s.term) {
      // The return skips the loop's own increment, so i is advanced here.
      ++s.i;
      s.converged = true;
      return;
    }
  }
}

// Q(a, h) for h > a + 1 by the modified Lentz evaluation of its continued fraction.
double upper_by_fraction(double a, double h) {
  constexpr double kTinyD = 1e-300;
  double b = h + 1.0 - a;
  double c = 1.0 / kTinyD;
  double d = 1.0 / b;
  double f = d;
  for (int i = 1; i < kFractionSteps; ++i) {
    const double an = -i * (i - a);
    b = b + 2.0;
    d = an * d + b;
    // Replacing a near-zero value keeps the reciprocal of d, and the division by c in the next
    // step, finite.
    if (std::fabs(d) < kTinyD) d = kTinyD;
    c = b + an / c;
    if (std::fabs(c) < kTinyD) c = kTinyD;
    d = 1.0 / d;
    const double delta = d * c;
    f = f * delta;
    if (std::fabs(delta - 1.0) < 1e-16) break;
  }
  // The factor h^a·e^-h / Γ(a) is formed in logs because its parts can overflow on their own.
  return portable_exp64(a * portable_log64(h) - h - log_gamma64(a)) * f;
}

}  // namespace

// Raises x to at least 15, where the series is accurate, and takes the product of the skipped
// factors back out at the end: for x = 13, shift = 13·14 = 182 and log Γ(13) = log Γ(15) - log
// 182. Zero, negative and NaN input give NaN.
double log_gamma64(double x) {
  if (!(x > 0.0)) return std::nan("");
  double shift = 1.0;
  while (x < 15.0) {
    shift = shift * x;
    x = x + 1.0;
  }
  const double r = 1.0 / x, r2 = r * r;
  // Stirling's series through the x^-11 term: below 1e-16 relative from x = 15 on.
  const double tail =
      r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 * (1.0 / 1188 - r2 * (691.0 / 360360))))));
  const double half_log_2pi = 0.91893853320467274178;
  return (x - 0.5) * portable_log64(x) - x + half_log_2pi + tail - portable_log64(shift);
}

// For k = 2, x = 2, a and h are both 1: the series sums to 1.71828 and the prefactor is e^-1,
// giving 0.632.
double chi2_cdf(double k, double x) {
  const double h = x * 0.5;
  if (h <= 0.0) return 0.0;
  const double a = k * 0.5;
  constexpr float kTiny = 1e-30f;
  const float hf = flush(static_cast<float>(h));
  const float lx = flush(portable_logf(hf < kTiny ? kTiny : hf));
  const float lg = cells::ew_cell(37, static_cast<float>(a + 1.0), 0.0f, 0.0f, 0.0f);
  float e = flush(static_cast<float>(std::fma(a, static_cast<double>(lx), -h) - static_cast<double>(lg)));
  if (e > 88.0f) e = 88.0f;
  const float pref = e < -103.0f ? 0.0f : flush(portable_expf(e));
  // The float32 prefactor underflows far from the mean: there the value comes from float64 logs.
  const bool far = pref == 0.0f && a > 0.0 && std::isfinite(h);
  if (far && h > a + 1.0) return 1.0 - upper_by_fraction(a, h);
  Series s;
  run_series(s, a, h, kPartTerms);
  if (!far) return s.sum * pref;
  // Resumes from the terms already summed.
  if (!s.converged) run_series(s, a, h, kFarTerms);
  return s.sum * portable_exp64(a * portable_log64(h) - h - log_gamma64(a + 1.0));
}

// p is the upper-tail probability, so k = 2 and p = 0.05 seek the x where the distribution
// function reaches 0.95, about 5.99. The search starts from [0, 48] there, and the result always
// lies within the starting bracket.
float chi2_quantile(double k, double p) {
  const double target = 1.0 - p;
  double lo = 0.0;
  const double top = std::fma(k, 4.0, 40.0);
  double hi = top > 1.0 ? top : 1.0;
  // Eighty halvings shrink a bracket of 48 to about 4e-23, far finer than the float32 returned.
  for (int step = 0; step < 80; ++step) {
    const double mid = (lo + hi) * 0.5;
    const double c = chi2_cdf(k, mid);
    if (target > c)
      lo = mid;
    else
      hi = mid;
  }
  return static_cast<float>((lo + hi) * 0.5);
}

void lda_bound_host(const float* x, const float* edt, const float* edc, float* out, std::int64_t n_docs,
                    std::int64_t n_topics, float floor, std::int64_t n_features) {
  core::parallel_ranges(n_docs, [&](std::int64_t d0, std::int64_t d1) {
    for (std::int64_t d = d0; d < d1; ++d) {
      const float* et = edt + d * n_topics;
      for (std::int64_t w = 0; w < n_features; ++w) {
        auto t = [&](std::int64_t k) { return flush(flush(et[k]) + flush(edc[k * n_features + w])); };
        // Topic 0 is read unconditionally, so n_topics must be at least 1.
        float m = t(0);
        for (std::int64_t k = 1; k < n_topics; ++k) {
          const float v = t(k);
          if (v > m) m = v;
        }
        m = flush(m);
        float s = 0.0f;
        for (std::int64_t k = 0; k < n_topics; ++k) {
          // Subtracting the largest value keeps the exponentials in range. Values -200 and -201
          // would both be cut to 0 directly; shifted, they sum to 1 + 0.368, and m + log(1.368)
          // gives -199.687.
          float y = flush(t(k) - m);
          if (y > 88.0f) y = 88.0f;
          s = flush(s + (y < -103.0f ? 0.0f : flush(portable_expf(y))));
        }
        // The floor applies to the shifted sum, before m is added back.
        const float v = s < floor ? floor : s;
        const float l = v > 0.0f ? flush(portable_logf(v)) : 0.0f;
        out[d * n_features + w] = flush(x[d * n_features + w] * flush(m + l));
      }
    }
  });
}

}  // namespace deruzo::x_decomp::chi2
