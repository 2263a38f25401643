/*
 * Forecasts each series by exponential smoothing plus a weighted linear drift. op_theta first has
 * adjust test for a seasonal pattern and remove it, then minimises evaluate over the parameters
 * that are not fixed, for each requested model code, and keeps the code with the smallest error.
 * It reruns evaluate for the winner to recover the end state, rolls that state forward with drift
 * and advance, and puts the season back. Intermediate data share one workspace row per series, so
 * adjust must run before x or the indices are read.
 */
#include "sequence/theta.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "sequence/nm.hpp"

namespace deruzo::sequence::theta {

namespace {

using i64 = std::int64_t;

inline float f32(i64 v) { return static_cast<float>(v); }
inline float bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Per-position means of y against the trend over [half, n - half), normalised to mean 1
// (multiplicative) or 0 (additive).
void seasonal_indices(const float* y, const float* trend, i64 n, i64 m, i64 half, bool mult, float* s) {
  for (i64 p = 0; p < m; ++p) {
    float sum = 0.0f;
    i64 count = 0;
    for (i64 t = p; t < n; t += m) {
      // Positions outside this range have no trend value. With n >= 2m at least m positions remain
      // inside, so each phase is counted at least once.
      if (t < half || t >= n - half) continue;
      const float yt = flush(y[t]);
      sum = flush(sum + (mult ? flush(yt / trend[t]) : flush(yt - trend[t])));
      ++count;
    }
    s[p] = count == 0 ? 0.0f : flush(sum / f32(count));
  }
  float ms = 0.0f;
  for (i64 p = 0; p < m; ++p) ms = flush(ms + s[p]);
  ms = flush(ms / f32(m));
  for (i64 p = 0; p < m; ++p) s[p] = mult ? flush(s[p] / ms) : flush(s[p] - ms);
}

bool is_seasonal(const float* y, i64 n, i64 m) {
  if (m < 4 || n < 2 * m) return false;
  float sum = 0.0f;
  for (i64 t = 0; t < n; ++t) sum = flush(sum + flush(y[t]));
  const float mean = flush(sum / f32(n));
  auto d = [&](i64 t) { return flush(flush(y[t]) - mean); };
  float S = 0.0f;
  for (i64 t = 0; t < n; ++t) {
    const float dt = d(t);
    S = flush(std::fma(dt, dt, S));
  }
  // Zero variance would make the autocorrelations below divide by zero.
  if (S == 0.0f) return false;
  float A = 0.0f, rm = 0.0f;
  for (i64 k = 1; k <= m; ++k) {
    float acc = 0.0f;
    for (i64 t = 0; t + k < n; ++t) acc = flush(std::fma(d(t + k), d(t), acc));
    const float r = flush(acc / S);
    if (k < m) A = flush(std::fma(r, r, A));
    else rm = r;
  }
  // Bartlett's standard error of the lag-m autocorrelation, sqrt((1 + 2A) / n), with A the sum of
  // squared autocorrelations at lags 1 to m - 1.
  const float stat = checks::numerics::portable_sqrtf(flush(flush(std::fma(2.0f, A, 1.0f)) / f32(n)));
  return flush(std::fabs(rm) / stat) > bits(0x3FD28A90u);
}

// The trend and state kinds of one model code: bit 1 dynamic; codes 1 and 3 may search theta.
inline bool dynamic_of(i64 code) { return (code & 2) != 0; }
inline bool theta_free_of(i64 code) { return (code & ~i64{2}) == 1; }

// Level L, running mean M, trend intercept A and slope B.
struct State {
  float L, M, A, B;
};

// The drift term of the one-step forecast with P = q^t.
inline float drift(const State& s, float P, float q, float alpha) {
  // (1 - q^(t+1)) / alpha is the geometric sum 1 + q + ... + q^t; alpha must not be zero.
  return flush(flush(s.A * P) + flush(flush(s.B * flush(1.0f - flush(q * P))) / alpha));
}

// The state after observation (or forecast) v at time t.
inline void advance(State& s, i64 t, float v, float alpha, float q, bool dynamic) {
  s.L = flush(std::fma(v, alpha, flush(q * s.L)));
  const float Mn = flush(flush(std::fma(f32(t), s.M, v)) / f32(t + 1));
  if (dynamic) {
    // Updates the least-squares line from the old mean, so s.M has to be replaced last. With M =
    // 1, B = 0 and v = 2 at t = 1: Mn = 1.5, B = (0 + 6 * 1 / 2) / 3 = 1 and A = 1.5 - 1.5 = 0,
    // the line through (1, 1) and (2, 2).
    s.B = flush(flush(flush(s.B * f32(t - 1)) + flush(flush(6.0f * flush(v - s.M)) / f32(t + 1))) / f32(t + 2));
    s.A = flush(Mn - flush(flush(s.B * f32(t + 2)) * 0.5f));
  }
  s.M = Mn;
}

}  // namespace

Season adjust(const float* y, i64 n, i64 m, i64 decomposition, float* ws) {
  float* x = ws;
  float* trend = ws + n;
  float* s = ws + 2 * n;
  for (i64 t = 0; t < n; ++t) x[t] = flush(y[t]);
  // x stays an unadjusted copy in this case, and trend and s are left unwritten.
  if (!is_seasonal(y, n, m)) return {false, false};
  bool mult = decomposition == 0;
  for (i64 t = 0; t < n && mult; ++t) mult = x[t] > 0.0f;
  const i64 w = (m % 2 == 0) ? m + 1 : m, half = w / 2;
  for (i64 t = half; t < n - half; ++t) {
    float acc = 0.0f;
    for (i64 u = 0; u < w; ++u) {
      const float yv = x[t - half + u];
      // An even m takes a centred window of m + 1 with half-weight ends: m = 4 uses 0.5, 1, 1, 1,
      // 0.5, which sum to m, the divisor below.
      if (m % 2 == 0) acc = flush(std::fma(yv, (u == 0 || u == w - 1) ? 0.5f : 1.0f, acc));
      else acc = flush(acc + yv);
    }
    trend[t] = flush(acc / f32(m));
  }
  seasonal_indices(x, trend, n, m, half, mult, s);
  if (mult) {
    bool low = false;
    // One index below the threshold switches the whole series to additive, since dividing by it
    // would inflate x. The recomputation relies on x being still unadjusted here.
    for (i64 p = 0; p < m; ++p) low = low || s[p] < bits(0x3C23D70Au);
    if (low) {
      mult = false;
      seasonal_indices(x, trend, n, m, half, false, s);
    }
  }
  for (i64 t = 0; t < n; ++t) x[t] = mult ? flush(x[t] / s[t % m]) : flush(x[t] - s[t % m]);
  return {true, mult};
}

float evaluate(const float* x, i64 n, float l0, float alpha, float theta, bool dynamic, float* state) {
  const float q = flush(1.0f - alpha);
  // theta = 1 gives w = 0, smoothing without drift; theta = 2 gives 0.5. theta must not be zero.
  const float w = flush(1.0f - flush(1.0f / theta));
  const float N = f32(n), N1 = f32(n + 1);
  float A, B;
  if (!dynamic) {
    float S1 = 0.0f, S2 = 0.0f;
    for (i64 t = 1; t <= n; ++t) {
      S1 = flush(S1 + x[t - 1]);
      S2 = flush(std::fma(f32(t), x[t - 1], S2));
    }
    const float m1 = flush(S1 / N), m2 = flush(S2 / N);
    // Closed-form least-squares line over times 1..n, for n >= 2. For x = 1, 2, 3: m1 = 2, m2 =
    // 14/3, B = (28/3 - 8) * 6 / 8 = 1 and A = 2 - 2 = 0.
    B = flush(flush(flush(flush(m2 + m2) - flush(m1 * N1)) * 6.0f) / f32(n * n - 1));
    A = flush(m1 - flush(flush(B * N1) * 0.5f));
  } else {
    A = x[0];
    B = 0.0f;
  }
  State st{flush(std::fma(alpha, x[0], flush(q * l0))), x[0], A, B};
  float P = q, sse = 0.0f;
  for (i64 t = 1; t < n; ++t) {
    const float mu = flush(std::fma(drift(st, P, q, alpha), w, st.L));
    const float e = flush(x[t] - mu);
    // The errors at x[1] and x[2] are left out of the measure, though both values still advance
    // the state.
    if (t >= 3) sse = flush(std::fma(e, e, sse));
    advance(st, t, x[t], alpha, q, dynamic);
    P = flush(q * P);
  }
  state[0] = st.L;
  state[1] = st.M;
  state[2] = st.A;
  state[3] = st.B;
  float sa = 0.0f;
  for (i64 t = 0; t < n; ++t) sa = flush(sa + std::fabs(x[t]));
  const float mean_abs = flush(sa / N);
  const float floor = bits(0x2EDBE6FFu);
  return flush(sse / (mean_abs < floor ? floor : mean_abs));
}

void op_theta(i64 i, const ops::Args& a) {
  const auto rec = ops::slots_of<ThetaSlots>(a);
  const i64 n = rec.i.n, h = rec.i.h, m = rec.i.m, K = rec.i.work_per_series, fixed = rec.i.fixed;
  const float* y = rec.p.y + i * n;
  float* fc = rec.p.forecast + i * h;
  float* info = rec.p.info + i * 8;
  float* ws = rec.p.work + i * K;
  const Season season = adjust(y, n, m, rec.i.decomposition, ws);
  const float* x = ws;
  const float* s = ws + 2 * n;
  float* state = ws + 2 * n + m;
  // 64 floats for the search, then x0, lower and upper with 4 each and raw with h, ending at 8n +
  // 6h + m + 76. With k = 3 the last search block starts at 16 + 9 = 25.
  float* area = ws + 8 * n + 5 * h + m;
  float* x0 = area + 64;
  float* lower = x0 + 4;
  float* upper = x0 + 8;
  float* raw = x0 + 12;

  float kl0 = 0.0f, kalpha = 0.0f, ktheta = 0.0f, kv = bits(0x7F61B1E6u);
  i64 kcode = 0, kit = 0;
  const i64 first = rec.i.model < 0 ? 0 : rec.i.model, last = rec.i.model < 0 ? 3 : rec.i.model;
  for (i64 code = first; code <= last; ++code) {
    const bool dyn = dynamic_of(code);
    const bool free_l0 = (fixed & 1) == 0, free_alpha = (fixed & 2) == 0;
    const bool free_theta = theta_free_of(code) && (fixed & 4) == 0;
    const float theta_fixed = theta_free_of(code) ? flush(rec.f.theta) : 2.0f;
    i64 k = 0;
    // Free parameters are packed in the order l0, alpha, theta, and decode must unpack them in the
    // same order. With fixed = 2 and code 1, p[0] is l0 and p[1] is theta.
    if (free_l0) x0[k] = flush(x[0] * 0.5f), lower[k] = -1e10f, upper[k] = 1e10f, ++k;
    if (free_alpha) x0[k] = 0.5f, lower[k] = bits(0x3DCCCCCDu), upper[k] = bits(0x3F7D70A4u), ++k;
    if (free_theta) x0[k] = 2.0f, lower[k] = 1.0f, upper[k] = 1e10f, ++k;
    // The parameters of a search point, the fixed ones from the record.
    auto decode = [&](const float* p, float& l0, float& al, float& th) {
      i64 j = 0;
      l0 = free_l0 ? p[j++] : flush(rec.f.l0);
      al = free_alpha ? p[j++] : flush(rec.f.alpha);
      th = free_theta ? p[j++] : theta_fixed;
    };
    float l0, al, th;
    i64 its = 0;
    if (k > 0) {
      const nm::Work w{area, area + (k + 1) * k, area + (k + 1) * (k + 1), area + (k + 1) * (k + 1) + k,
                       area + (k + 1) * (k + 1) + 2 * k, area + (k + 1) * (k + 1) + 3 * k, lower, upper};
      auto f = [&](const float* p) {
        float pl, pa, pt;
        decode(p, pl, pa, pt);
        const float v = evaluate(x, n, pl, pa, pt, dyn, state);
        return v > -1e10f ? v : -1e10f;
      };
      nm::start_simplex(x0, k, w, f);
      const nm::Result r = nm::minimize(k, w, nm::Settings{1000, bits(0x38D1B717u)}, nm::coefficients(k), f);
      its = r.count;
      decode(w.simplex + r.best * k, l0, al, th);
    } else {
      decode(nullptr, l0, al, th);
    }
    const float v = evaluate(x, n, l0, al, th, dyn, state);
    // The strict comparison lets the lower code win a tie.
    if (kv > v) kl0 = l0, kalpha = al, ktheta = th, kv = v, kcode = code, kit = its;
  }

  // Forecast from the state after the last observation, the forecasts fed back as data.
  const bool dyn = dynamic_of(kcode);
  // state holds whatever evaluate ran last, not necessarily the winner, so the end state is
  // recomputed.
  evaluate(x, n, kl0, kalpha, ktheta, dyn, state);
  State st{state[0], state[1], state[2], state[3]};
  const float q = flush(1.0f - kalpha);
  const float w = flush(1.0f - flush(1.0f / ktheta));
  float P = 1.0f;
  // q^n, the power evaluate reaches but does not return.
  for (i64 t = 0; t < n; ++t) P = flush(P * q);
  for (i64 j = 0; j < h; ++j) {
    raw[j] = flush(std::fma(drift(st, P, q, kalpha), w, st.L));
    advance(st, n + j, raw[j], kalpha, q, dyn);
    P = flush(q * P);
  }
  for (i64 j = 0; j < h; ++j) {
    if (!season.seasonal) {
      fc[j] = raw[j];
    } else {
      // The phase runs on from the data: n = 10 and m = 4 start the forecasts at index 2.
      const float sj = s[(n + j) % m];
      fc[j] = season.multiplicative ? flush(raw[j] * sj) : flush(raw[j] + sj);
    }
  }
  info[0] = kl0;
  info[1] = kalpha;
  info[2] = ktheta;
  info[3] = kv;
  info[4] = f32(kcode);
  info[5] = season.seasonal ? 1.0f : 0.0f;
  info[6] = season.seasonal && season.multiplicative ? 1.0f : 0.0f;
  info[7] = f32(kit);
}

}  // namespace deruzo::sequence::theta
