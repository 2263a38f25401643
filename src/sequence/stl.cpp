/*
 * Splits each series into seasonal, trend and remainder parts by alternating smoothing passes.
 * op_stl drives the work: an inner loop detrends, smooths each phase through stl_ess and stl_est,
 * takes out the slow part with stl_ma and another stl_ess, then refits the trend. An outer loop
 * turns residuals into weights for the next round. The work columns are reused within a pass as
 * input, output and weight scratch, so the order of steps decides which contents are still live.
 */
#include "sequence/stl.hpp"

#include <cmath>
#include <utility>

#include "checks/numerics.hpp"
#include "common/flush.hpp"

namespace deruzo::sequence::stl {

namespace {

inline float f(std::int64_t v) { return static_cast<float>(v); }

// Max-heap sift of element i within the first `size` elements; NaN never compares greater.
void sift_down(float* a, std::int64_t i, std::int64_t size) {
  for (;;) {
    const std::int64_t l = 2 * i + 1, r = 2 * i + 2;
    std::int64_t c = i;
    if (l < size && a[l] > a[c]) c = l;
    if (r < size && a[r] > a[c]) c = r;
    if (c == i) return;
    std::swap(a[i], a[c]);
    i = c;
  }
}

// Ascending in-place sort, for n >= 1. The heap is built from the last parent, (n - 2) / 2, and
// each swap then parks the largest remaining element behind the shrinking prefix.
void heap_sort(float* a, std::int64_t n) {
  for (std::int64_t i = (n - 2) / 2; i >= 0; --i) sift_down(a, i, n);
  std::swap(a[0], a[n - 1]);
  for (std::int64_t e = n - 2; e >= 1; --e) {
    sift_down(a, 0, e + 1);
    std::swap(a[0], a[e]);
  }
}

}  // namespace

EstResult stl_est(const float* y, std::int64_t n, std::int64_t len, std::int64_t degree, std::int64_t xs,
                  std::int64_t nleft, std::int64_t nright, float* w, bool use_weights, const float* rw) {
  const float tol = flush(flush(f(n) - 1.0f) * 0.001f);
  // Distance from xs to the farther window edge. xs may lie outside the window: op_stl passes 0
  // and k + 1 to extrapolate.
  const std::int64_t span = xs - nleft > nright - xs ? xs - nleft : nright - xs;
  float h = f(span);
  // A window longer than the series cannot gain points, so the bandwidth grows instead: n = 5 and
  // len = 9 add 2.
  if (len > n) h = flush(h + f((len - n) / 2));
  const float h9 = flush(h * 0.999f), h1 = flush(h * 0.001f);
  float a = 0.0f;
  for (std::int64_t j = nleft; j <= nright; ++j) {
    const float r = std::fabs(f(j - xs));
    float wt = 0.0f;
    // Tricube (1 - (r/h)^3)^3: h = 2 and r = 1 give 0.875^3, about 0.67. At h = 0 only r = 0 gets
    // in and takes the branch without the division.
    if (r <= h9) {
      if (r <= h1) {
        wt = 1.0f;
      } else {
        const float q = flush(r / h);
        const float q2 = flush(q * q), q3 = flush(q2 * q);
        const float u = flush(1.0f - q3), u2 = flush(u * u);
        wt = flush(u2 * u);
      }
      if (use_weights) wt = flush(flush(rw[j - 1]) * wt);
      a = flush(a + wt);
    }
    w[j - 1] = wt;
  }
  if (a <= 0.0f) return {false, 0.0f};
  for (std::int64_t j = nleft; j <= nright; ++j) w[j - 1] = flush(w[j - 1] / a);
  if (degree >= 1 && h > 0.0f) {
    float m = 0.0f;
    for (std::int64_t j = nleft; j <= nright; ++j) m = flush(std::fma(w[j - 1], f(j), m));
    float b = flush(f(xs) - m);
    float c = 0.0f;
    for (std::int64_t j = nleft; j <= nright; ++j) {
      const float d = flush(f(j) - m);
      c = flush(std::fma(w[j - 1], flush(d * d), c));
    }
    // The factor 1 + b(j - m) keeps the weights' sum at 1 and moves their mean position from m to
    // xs, up to rounding. When the positions spread by no more than 0.1% of n - 1, the weighted
    // mean stays and no tiny c is divided by.
    if (tol < checks::numerics::portable_sqrtf(c)) {
      b = flush(b / c);
      for (std::int64_t j = nleft; j <= nright; ++j)
        w[j - 1] = flush(w[j - 1] * flush(std::fma(b, flush(f(j) - m), 1.0f)));
    }
  }
  float value = 0.0f;
  for (std::int64_t j = nleft; j <= nright; ++j) value = flush(std::fma(w[j - 1], flush(y[j - 1]), value));
  return {true, value};
}

void stl_ess(const float* y, std::int64_t n, std::int64_t len, std::int64_t degree, std::int64_t jump,
             bool use_weights, const float* rw, float* ys, float* scratch) {
  if (n < 2) {
    ys[0] = flush(y[0]);
    return;
  }
  // Capped at n - 1 so that both ends are fitted; jump must be at least 1 or the loops would not
  // advance.
  const std::int64_t nj = jump < n - 1 ? jump : n - 1;
  std::int64_t last_l = 1, last_r = n;
  auto fit = [&](std::int64_t i, std::int64_t l, std::int64_t r) {
    const EstResult e = stl_est(y, n, len, degree, i, l, r, scratch, use_weights, rw);
    ys[i - 1] = e.ok ? e.value : flush(y[i - 1]);
    last_l = l;
    last_r = r;
  };
  if (len >= n) {
    for (std::int64_t i = 1; i <= n; i += nj) fit(i, 1, n);
  } else if (nj == 1) {
    const std::int64_t nsh = (len + 1) / 2;
    std::int64_t l = 1, r = len;
    for (std::int64_t i = 1; i <= n; ++i) {
      // The window slides once i passes its centre and stops at the series end: n = 10 and len = 5
      // keep 1..5 through i = 3, use 2..6 at i = 4 and 6..10 from i = 8.
      if (i > nsh && r != n) {
        ++l;
        ++r;
      }
      fit(i, l, r);
    }
  } else {
    const std::int64_t nsh = (len + 1) / 2;
    for (std::int64_t i = 1; i <= n; i += nj) {
      if (i < nsh) {
        fit(i, 1, len);
      } else if (i >= n - nsh + 1) {
        fit(i, n - len + 1, n);
      } else {
        fit(i, i - nsh + 1, len + i - nsh);
      }
    }
  }
  if (nj == 1) return;
  const float fnj = f(nj);
  for (std::int64_t i = 1; i + nj <= n; i += nj) {
    const float delta = flush(flush(ys[i + nj - 1] - ys[i - 1]) / fnj);
    for (std::int64_t k = 1; k < nj; ++k) ys[i + k - 1] = flush(std::fma(delta, f(k), ys[i - 1]));
  }
  // Last position on the jump grid. With n = 12 and nj = 4 the grid is 1, 5, 9, so 12 gets its own
  // fit over the last window used, and 10 and 11 are interpolated.
  const std::int64_t k = ((n - 1) / nj) * nj + 1;
  if (k < n) {
    const EstResult e = stl_est(y, n, len, degree, n, last_l, last_r, scratch, use_weights, rw);
    ys[n - 1] = e.ok ? e.value : flush(y[n - 1]);
    if (k < n - 1) {
      const float delta = flush(flush(ys[n - 1] - ys[k - 1]) / f(n - k));
      for (std::int64_t j = k + 1; j <= n - 1; ++j) ys[j - 1] = flush(std::fma(delta, f(j - k), ys[k - 1]));
    }
  }
}

// Needs 1 <= len <= n. Rounding carries along in the running sum, so adding up each window afresh
// could change the output bits.
void stl_ma(const float* x, std::int64_t n, std::int64_t len, float* out) {
  const float fl = f(len);
  float v = 0.0f;
  for (std::int64_t i = 0; i < len; ++i) v = flush(v + flush(x[i]));
  out[0] = flush(v / fl);
  for (std::int64_t j = 2; j <= n - len + 1; ++j) {
    v = flush(v + flush(flush(x[j + len - 2]) - flush(x[j - 2])));
    out[j - 1] = flush(v / fl);
  }
}

void op_stl(std::int64_t s, const ops::Args& a) {
  const auto rec = ops::slots_of<StlSlots>(a);
  const std::int64_t N = rec.i.n, period = rec.i.period;
  const std::int64_t sw = rec.i.seasonal_window, tw = rec.i.trend_window, lw = rec.i.lowpass_window;
  const std::int64_t sdeg = rec.i.degrees & 1, tdeg = (rec.i.degrees >> 1) & 1, ldeg = (rec.i.degrees >> 2) & 1;
  const std::int64_t sjump = rec.i.seasonal_jump, tjump = rec.i.trend_jump, ljump = rec.i.lowpass_jump;
  const std::int64_t inner = rec.i.inner, outer = rec.i.outer;
  const std::int64_t L = N + 2 * period;
  const float* y = rec.p.y + s * N;
  float* seasonal = rec.p.seasonal + s * N;
  float* trend = rec.p.trend + s * N;
  float* weights = rec.p.weights + s * N;
  float* remainder = rec.p.remainder + s * N;
  float* col0 = rec.p.work + s * 5 * L;
  float* col1 = col0 + L;
  float* col2 = col1 + L;
  float* col3 = col2 + L;
  float* col4 = col3 + L;
  float* sorted = rec.p.sorted + s * N;

  for (std::int64_t j = 0; j < N; ++j) {
    seasonal[j] = 0.0f;
    trend[j] = 0.0f;
    weights[j] = 1.0f;
  }
  bool use_weights = false;
  for (std::int64_t o = 0;; ++o) {
    for (std::int64_t it = 0; it < inner; ++it) {
      for (std::int64_t j = 0; j < N; ++j) col0[j] = flush(flush(y[j]) - trend[j]);
      // Cycle-subseries: each phase smoothed on its own and extended one period each way.
      for (std::int64_t p = 0; p < period; ++p) {
        // Number of observations in phase p: N = 10 and period = 4 give 3, 3, 2, 2. N >= period
        // keeps it at least 1.
        const std::int64_t k = (N - 1 - p) / period + 1;
        for (std::int64_t m = 0; m < k; ++m) {
          col2[m] = col0[p + m * period];
          if (use_weights) col4[m] = weights[p + m * period];
        }
        // seasonal is only weight scratch here and is rebuilt below. Writing from col3 + 1 leaves
        // col3[0] for the value one period before the start.
        stl_ess(col2, k, sw, sdeg, sjump, use_weights, col4, col3 + 1, seasonal);
        const EstResult lo = stl_est(col2, k, sw, sdeg, 0, 1, sw < k ? sw : k, seasonal, use_weights, col4);
        col3[0] = lo.ok ? lo.value : col3[1];
        const std::int64_t from = k - sw + 1 > 1 ? k - sw + 1 : 1;
        const EstResult hi = stl_est(col2, k, sw, sdeg, k + 1, from, k, seasonal, use_weights, col4);
        col3[k + 1] = hi.ok ? hi.value : col3[k];
        for (std::int64_t m = 0; m <= k + 1; ++m) col1[p + m * period] = col3[m];
      }
      // Low-pass filter of the extended cycle-subseries.
      stl_ma(col1, N + 2 * period, period, col2);
      stl_ma(col2, N + period + 1, period, col0);
      stl_ma(col0, N + 2, 3, col2);
      stl_ess(col2, N, lw, ldeg, ljump, false, nullptr, col0, col4);
      for (std::int64_t j = 0; j < N; ++j) seasonal[j] = flush(col1[period + j] - col0[j]);
      for (std::int64_t j = 0; j < N; ++j) col0[j] = flush(flush(y[j]) - seasonal[j]);
      stl_ess(col0, N, tw, tdeg, tjump, use_weights, weights, trend, col2);
    }
    // Leaving before the weights are recomputed keeps the values the last fit used, which are all
    // 1 when outer is 0.
    if (o == outer) break;
    // Robustness weights: bisquare of |r| over six times its median.
    for (std::int64_t j = 0; j < N; ++j) {
      col0[j] = flush(trend[j] + seasonal[j]);
      const float r = std::fabs(flush(flush(y[j]) - col0[j]));
      weights[j] = r;
      sorted[j] = r;
    }
    heap_sort(sorted, N);
    // For odd N both indices name the middle element. Sorted residuals 1, 2, 3, 4 give 3 * (3 + 2)
    // = 15, six times the median 2.5.
    const float cmad = flush(flush(sorted[N / 2] + sorted[N - 1 - N / 2]) * 3.0f);
    const float c1 = flush(cmad * 0.001f), c9 = flush(cmad * 0.999f);
    for (std::int64_t j = 0; j < N; ++j) {
      // Without this case, a zero median residual would give weight 0 to the points that do have a
      // residual.
      if (cmad == 0.0f) {
        weights[j] = 1.0f;
        continue;
      }
      const float v = weights[j];
      if (v <= c1) {
        weights[j] = 1.0f;
      } else if (v <= c9) {
        const float q = flush(v / cmad);
        const float u = flush(1.0f - flush(q * q));
        weights[j] = flush(u * u);
      } else {
        weights[j] = 0.0f;
      }
    }
    use_weights = true;
  }
  for (std::int64_t j = 0; j < N; ++j) remainder[j] = flush(flush(flush(y[j]) - seasonal[j]) - trend[j]);
}

}  // namespace deruzo::sequence::stl
