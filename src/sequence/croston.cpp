/*
 * Forecasts intermittent demand, one series per item: op_croston splits a series into nonzero
 * sizes and the gaps between them, smooths each list with ses_forecast and stores the ratio. In
 * one variant golden_section_ses first picks each smoothing weight by minimising ses_sse.
 */
#include "sequence/croston.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"

namespace deruzo::sequence::croston {

// Needs count >= 1. The level starts at x[0] and then folds in x[0] again, so {10, 20} with alpha
// 0.1 goes 10, 10, 11.
float ses_forecast(const float* x, std::int64_t count, float alpha) {
  if (count == 1) return flush(x[0]);
  const float om = flush(1.0f - alpha);
  float L = flush(x[0]);
  for (std::int64_t k = 0; k + 1 < count; ++k) L = flush(std::fma(alpha, flush(x[k]), flush(om * L)));
  return flush(std::fma(alpha, flush(x[count - 1]), flush(om * L)));
}

float ses_sse(float alpha, const float* x, std::int64_t count) {
  if (count < 2) return 0.0f;
  const float om = flush(1.0f - alpha);
  float L = flush(x[0]);
  float sse = 0.0f;
  for (std::int64_t k = 1; k < count; ++k) {
    // L takes in x[k - 1] before x[k] is compared, so each error is one step ahead.
    L = flush(std::fma(alpha, flush(x[k - 1]), flush(om * L)));
    const float e = flush(flush(x[k]) - L);
    sse = flush(std::fma(e, e, sse));
  }
  return sse;
}

float golden_section_ses(const float* x, std::int64_t count, float a, float b) {
  const float phi = flush(flush(checks::numerics::portable_sqrtf(5.0f) + 1.0f) * 0.5f);
  auto g = [&](float al) { return ses_sse(al, x, count); };
  const float r = flush(flush(b - a) / phi);
  float c = flush(b - r), d = flush(a + r);
  float gc = g(c);
  float gd = g(d);
  for (int j = 0;; ++j) {
    const float w = flush(b - a);
    if (std::isnan(w) || std::fabs(w) < 1e-12f || j == 200) break;
    // The surviving probe and its error are reused, so each step costs one new ses_sse pass.
    if (gd > gc) {
      b = d;
      d = c;
      gd = gc;
      c = flush(b - flush(flush(b - a) / phi));
      gc = g(c);
    } else if (gc > gd) {
      a = c;
      c = d;
      gc = gd;
      d = flush(a + flush(flush(b - a) / phi));
      gd = g(d);
    } else {
      // Equal or NaN errors stop the search at the midpoint; a one-element list scores 0
      // everywhere and yields 0.2 from [0.1, 0.3].
      break;
    }
  }
  return flush(flush(a + b) * 0.5f);
}

void op_croston(std::int64_t i, const ops::Args& a) {
  const auto rec = ops::slots_of<CrostonSlots>(a);
  const std::int64_t n = rec.i.n;
  const float* y = rec.p.y + i * n;
  // Each item owns 2n floats of work, so items never share scratch.
  float* sizes = rec.p.work + i * 2 * n;
  float* intervals = sizes + n;
  std::int64_t ns = 0, ni = 0, last = 0;
  for (std::int64_t t = 0; t < n; ++t) {
    const float v = flush(y[t]);
    if (v > 0.0f) sizes[ns++] = v;
    // {0, 3, 0, 0, 6} gives sizes {3, 6} and intervals {2, 3}. Any stored size also stores an
    // interval, so ni >= 1 whenever ns >= 1.
    if (!(v == 0.0f)) {
      intervals[ni++] = static_cast<float>(t + 1 - last);
      last = t + 1;
    }
  }
  float level;
  if (ns == 0) {
    level = flush(y[n - 1]);
  } else {
    float as = 0.1f, ai = 0.1f;
    if (rec.i.variant == 1) {
      as = golden_section_ses(sizes, ns, 0.1f, 0.3f);
      ai = golden_section_ses(intervals, ni, 0.1f, 0.3f);
    }
    const float z = ses_forecast(sizes, ns, as);
    const float p = ses_forecast(intervals, ni, ai);
    level = p != 0.0f ? flush(z / p) : z;
    if (rec.i.variant == 2) level = flush(level * std::bit_cast<float>(0x3F733333u));
  }
  rec.p.mean[i] = level;
}

}  // namespace deruzo::sequence::croston
