/*
 * Fits one exponential smoothing model per series and writes its forecasts. start_point lays out
 * the free parameters and initial states as one flat vector with a box, and the simplex search
 * scores candidate vectors: decode unpacks one, run_pass runs the model over the series. The
 * coordinate order in start_point and decode must therefore stay identical. run_pass overwrites
 * its seasonal ring, hence the fresh copy before a pass. After the search the best vector is run
 * once more, because the forecasts need its final level, trend and ring.
 */
#include "sequence/ets.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "sequence/nm.hpp"

namespace deruzo::sequence::ets {

namespace {

using i64 = std::int64_t;
using checks::numerics::portable_expf;
using checks::numerics::portable_logf;
using checks::numerics::portable_sqrtf;

inline float f32(i64 v) { return static_cast<float>(v); }
inline float bits(std::uint32_t b) { return std::bit_cast<float>(b); }
inline float fmin_(float a, float b) { return a < b ? a : b; }
inline float fmax_(float a, float b) { return a > b ? a : b; }
inline float sdiv(float a, float d) { return flush(flush(a) / flush(d)); }

const float kTiny = bits(0x2EDBE6FFu);   // 1e-10
const float kHuge = bits(0x501502F9u);   // 1e10
const float kLn0 = bits(0x322BCC77u);    // 1e-8
const float kStep = bits(0x38D1B717u);   // 1e-4
const float kTop = bits(0x3F7FF972u);    // 0.9999
const float kBig = bits(0x7F61B1E6u);    // 3e38
const float kFloor = -1e10f;
const float kMin01 = bits(0x3C23D70Au);  // 0.01

// Least squares of y on the n × 4 design X (columns of n) by Householder reflections, both
// overwritten; the coefficients go to coef[0..3], the reflections' diagonal to diag.
void householder(float* X, float* y, i64 n, float* diag, float* coef) {
  auto col = [&](i64 c) { return c < 4 ? X + c * n : y; };
  for (i64 j = 0; j < 4; ++j) {
    float* xj = col(j);
    float s = 0.0f;
    for (i64 t = j; t < n; ++t) s = flush(std::fma(xj[t], xj[t], s));
    const float nrm = portable_sqrtf(s);
    // A column with nothing left from row j down gets no reflection; the zero in diag later makes
    // its coefficient 0 instead of a division by zero.
    if (nrm == 0.0f) {
      diag[j] = 0.0f;
      continue;
    }
    // kappa takes the sign opposite to xj[j], so the subtraction cannot cancel. For a column (3,
    // 4) kappa is -5 and the reflection vector is (8, 4), which maps the column to (-5, 0).
    const float kappa = xj[j] >= 0.0f ? -nrm : nrm;
    xj[j] = flush(xj[j] - kappa);
    float v = 0.0f;
    for (i64 t = j; t < n; ++t) v = flush(std::fma(xj[t], xj[t], v));
    for (i64 c = j + 1; c <= 4; ++c) {
      float* xc = col(c);
      float dot = 0.0f;
      for (i64 t = j; t < n; ++t) dot = flush(std::fma(xj[t], xc[t], dot));
      const float tau = flush(0.0f - flush(flush(dot + dot) / v));
      for (i64 t = j; t < n; ++t) xc[t] = flush(std::fma(xj[t], tau, xc[t]));
    }
    // The column now stores the reflection vector, so the triangular factor's diagonal is kept
    // apart for the back substitution.
    diag[j] = kappa;
  }
  for (i64 j = 3; j >= 0; --j) {
    float acc = y[j];
    for (i64 c = j + 1; c < 4; ++c) acc = flush(std::fma(X[c * n + j], flush(0.0f - coef[c]), acc));
    coef[j] = diag[j] == 0.0f ? 0.0f : sdiv(acc, diag[j]);
  }
}

// One pass of the model over y with the full parameter set; xs holds the m initial seasonal
// states and becomes the ring. Returns V = n·ln(SSE) (+ 2·LOG for the log term).
struct Pass {
  float l, b, V;
  i64 ring;  // ring index after the last observation
};

// The ring is walked downwards, so r[m - 1] is the state of the first observation: with m = 4 the
// slots read are 3, 2, 1, 0, 3 and so on. Without a season r is not touched.
Pass run_pass(const float* y, const Model& md, float alpha, float beta, float gamma, float phi, float l0, float b0,
              float* r) {
  const i64 n = md.n, m = md.m;
  const bool season = md.season_kind != 0, rel = md.error_kind != 0, logt = md.error_kind == 1;
  float l = l0, b = md.trend ? b0 : 0.0f;
  // The level moves from q by alpha·(at - q), so scaling that move by beta / alpha gives the trend
  // update beta·(at - q).
  const float ratio = sdiv(beta, alpha);
  float sse = 0.0f, LOG = 0.0f;
  i64 i = m - 1;
  for (i64 t = 0; t < n; ++t) {
    const float yt = flush(y[t]);
    const float pb = flush(b * phi);
    const float q = md.trend ? flush(l + pb) : flush(l + 0.0f);
    float s = 0.0f, yh = q;
    if (season) {
      s = r[i];
      yh = md.season_kind == 1 ? flush(q + s) : flush(q * s);
    }
    float e = flush(yt - yh);
    // Relative errors change what enters the SSE; the state updates below work from at and q, not
    // from e.
    if (rel) {
      const float d = std::fabs(yh) < kTiny ? flush(yh + kTiny) : yh;
      e = sdiv(e, d);
    }
    const float at = md.season_kind == 1   ? flush(yt - s)
                     : md.season_kind == 2 ? (std::fabs(s) < kTiny ? kHuge : sdiv(yt, s))
                                           : yt;
    const float ln = flush(std::fma(flush(at - q), alpha, q));
    if (md.trend) b = flush(std::fma(flush(flush(ln - l) - pb), ratio, pb));
    if (season) {
      // The seasonal target is measured against q, formed before this observation, not against the
      // updated level ln.
      const float g = md.season_kind == 1 ? flush(yt - q) : (std::fabs(q) < kTiny ? kHuge : sdiv(yt, q));
      r[i] = flush(std::fma(flush(g - s), gamma, s));
    }
    sse = flush(std::fma(e, e, sse));
    if (logt) LOG = flush(LOG + (yh != 0.0f ? portable_logf(std::fabs(yh)) : portable_logf(kLn0)));
    l = ln;
    i = i == 0 ? m - 1 : i - 1;
  }
  // An SSE of 0 is scored with ln(1e-8), about -18.4 per observation, rather than minus infinity.
  const float v = sse > 0.0f ? portable_logf(sse) : portable_logf(flush(sse + kLn0));
  float V = flush(v * f32(n));
  if (logt) V = flush(std::fma(LOG, 2.0f, V));
  return {l, b, V, i};
}

// Which smoothing parameters are searched.
struct Free {
  bool alpha, beta, gamma, phi;
};
// A parameter the model lacks is never free, whatever its bit says. With fixed = 5 alpha and phi
// are held.
Free free_of(const Model& md) {
  const bool season = md.season_kind != 0;
  return {(md.fixed & 1) == 0, md.trend && (md.fixed & 2) == 0, season && (md.fixed & 8) == 0,
          md.damped && (md.fixed & 4) == 0};
}

// The parameters of point x, the fixed ones from the model; xs gets all m seasonal states.
struct Params {
  float alpha, beta, gamma, phi, l0, b0;
};
// Reads x with a running index in the order start_point wrote it. Parameters the model lacks get
// neutral values: beta and gamma 0, phi 1.
Params decode(const float* x, const Model& md, const Free& fr, float* xs) {
  const bool season = md.season_kind != 0;
  Params p;
  i64 j = 0;
  p.alpha = fr.alpha ? x[j++] : flush(md.f_alpha);
  p.beta = fr.beta ? x[j++] : (md.trend ? flush(md.f_beta) : 0.0f);
  p.gamma = fr.gamma ? x[j++] : (season ? flush(md.f_gamma) : 0.0f);
  p.phi = fr.phi ? x[j++] : (md.damped ? flush(md.f_phi) : 1.0f);
  p.l0 = x[j++];
  p.b0 = md.trend ? x[j++] : 0.0f;
  if (season) {
    float sum = 0.0f;
    for (i64 q = 0; q + 1 < md.m; ++q) {
      xs[q] = x[j + q];
      sum = flush(sum + xs[q]);
    }
    // The last state follows from the others, so additive states sum to 0 and multiplicative ones
    // to m. For m = 4 and 1.1, 0.9, 1.2 it is 4 - 3.2 = 0.8.
    const float target = md.season_kind == 2 ? f32(md.m) : 0.0f;
    xs[md.m - 1] = flush(target - sum);
  }
  return p;
}

}  // namespace

Model model_of(const ops::Args& a) {
  const auto rec = ops::slots_of<EtsSlots>(a);
  Model md;
  md.n = rec.i.n;
  md.error_kind = rec.i.error_kind;
  md.trend = rec.i.trend_kind == 1;
  md.damped = md.trend && rec.i.damped != 0;
  md.fixed = rec.i.fixed;
  md.season_kind = rec.i.season_kind;
  md.m = md.season_kind != 0 ? rec.i.m : 1;
  md.f_alpha = rec.f.alpha;
  md.f_beta = rec.f.beta;
  md.f_phi = rec.f.phi;
  md.f_gamma = rec.f.gamma;
  return md;
}

// Removes an estimated season from the first K observations, then takes their mean, or with a
// trend their least-squares line, as the start. xs is not written without a season, so it may then
// be null.
void initial_states(const float* y, const Model& md, float* scratch, float& l0, float& b0, float* xs) {
  const i64 n = md.n, m = md.m;
  const bool season = md.season_kind != 0, mult = md.season_kind == 2;
  float* X = scratch;           // 4 columns of n
  float* resp = X + 4 * n;      // n
  float* R = resp + n;          // n
  float* S = R + n;             // m
  float* diag = S + m;          // 4
  float* coef = diag + 4;       // 4
  const i64 K = season ? std::min(std::max(2 * m, i64{10}), n) : std::min(i64{10}, n);
  if (season) {
    // A centred moving average needs half a season on both sides. With n >= 3m at least 2m
    // positions remain, so each phase j collects two or more values and count cannot be 0.
    if (n >= 3 * m) {
      const i64 half = m / 2;
      for (i64 j = 0; j < m; ++j) {
        float sum = 0.0f;
        i64 count = 0;
        for (i64 t = j; t < n; t += m) {
          if (t < half || t > n - 1 - half) continue;
          float u;
          if (m % 2 == 1) {
            u = 0.0f;
            for (i64 v = t - half; v <= t + half; ++v) u = flush(u + flush(y[v]));
          } else {
            // An even season has no central observation, so m + 1 values are taken with half
            // weight at the ends: for m = 4 the weights 0.5, 1, 1, 1, 0.5 still sum to 4.
            u = flush(0.5f * flush(y[t - half]));
            for (i64 v = t - half + 1; v <= t + half - 1; ++v) u = flush(u + flush(y[v]));
            u = flush(std::fma(flush(y[t + half]), 0.5f, u));
          }
          const float ma = flush(u / f32(m));
          const float yt = flush(y[t]);
          sum = flush(sum + (mult ? sdiv(yt, ma) : flush(yt - ma)));
          ++count;
        }
        S[j] = flush(sum / f32(count));
      }
      float mean = 0.0f;
      for (i64 j = 0; j < m; ++j) mean = flush(mean + S[j]);
      mean = flush(mean / f32(m));
      for (i64 j = 0; j < m; ++j) S[j] = mult ? sdiv(S[j], mean) : flush(S[j] - mean);
      for (i64 t = 0; t < n; ++t) R[t] = S[t % m];
    } else {
      const float two_pi = bits(0x40C90FDBu);
      for (i64 t = 0; t < n; ++t) {
        const float th = flush(two_pi * flush(f32((t + 1) % m) / f32(m)));
        X[t] = 1.0f;
        X[n + t] = f32(t + 1);
        // th >= 0: these are the Cephes steps, whose intermediates never fall subnormal here.
        X[2 * n + t] = flush(checks::numerics::_cephes_sincosf_core(th, 1.0f, true));
        X[3 * n + t] = flush(checks::numerics::_cephes_sincosf_core(th, 1.0f, false));
        resp[t] = flush(y[t]);
      }
      householder(X, resp, n, diag, coef);
      for (i64 t = 0; t < n; ++t) {
        // The harmonic terms are left out of the line, so the season they describe stays in R.
        const float line = flush(flush(coef[1] * f32(t + 1)) + coef[0]);
        const float yt = flush(y[t]);
        R[t] = mult ? sdiv(yt, line) : flush(yt - line);
      }
    }
    // States are stored backwards to match the ring walk: for m = 4, xs[0] = R[3] and xs[2] =
    // R[1]. R[0] belongs to xs[3], which decode derives.
    for (i64 i = 0; i + 1 < m; ++i) xs[i] = R[m - 1 - i];
    if (mult) {
      float sum = 0.0f;
      for (i64 i = 0; i + 1 < m; ++i) {
        xs[i] = fmax_(xs[i], kMin01);
        sum = flush(sum + xs[i]);
      }
      // A sum above m would make the derived last state negative. For m = 4 and three states of
      // 1.5, D is 4.53, the three become about 0.331 and the last about 3.007.
      if (sum > f32(m)) {
        float D = 0.0f;
        for (i64 i = 0; i + 1 < m; ++i) D = flush(D + flush(xs[i] + kMin01));
        for (i64 i = 0; i + 1 < m; ++i) xs[i] = sdiv(xs[i], D);
      }
    }
  }
  float* d = resp;  // the window with the season removed (the design is no longer needed)
  for (i64 t = 0; t < K; ++t) {
    const float yt = flush(y[t]);
    d[t] = !season ? yt : (mult ? sdiv(yt, fmax_(R[t], kMin01)) : flush(yt - R[t]));
  }
  float mean = 0.0f;
  for (i64 t = 0; t < K; ++t) mean = flush(mean + d[t]);
  mean = flush(mean / f32(K));
  if (!md.trend) {
    l0 = mean;
    b0 = 0.0f;
    return;
  }
  // The mean of the times 1..K, 5.5 for K = 10. A window of one observation has no spread around
  // it and gets slope 0.
  const float tbar = flush(f32(K + 1) * 0.5f);
  float sxy = 0.0f, stt = 0.0f;
  for (i64 t = 0; t < K; ++t) {
    const float u = flush(f32(t + 1) - tbar), w = flush(d[t] - mean);
    sxy = flush(std::fma(u, w, sxy));
    stt = flush(std::fma(u, u, stt));
  }
  const float slope = stt > 0.0f ? sdiv(sxy, stt) : 0.0f;
  const float a0 = flush(mean - flush(tbar * slope));
  // a0 + slope is the line's value at the first observation. When it is nearly zero, different
  // factors keep the two terms from cancelling; two zeros stay zero.
  if (std::fabs(flush(a0 + slope)) < kLn0) {
    l0 = flush(a0 * bits(0x3F8020C5u));
    b0 = flush(slope * bits(0x3F7FBE77u));
  } else {
    l0 = a0;
    b0 = slope;
  }
}

i64 start_point(const float* y, const Model& md, float* scratch, float* x0, float* lower, float* upper) {
  const Free fr = free_of(md);
  const i64 p = md.season_kind != 0 ? md.m : 1;
  const float a0 = fr.alpha ? flush(flush(bits(0x3E4CC250u) / f32(p)) + kStep) : flush(md.f_alpha);
  // These bounds come from alpha's start or fixed value and do not follow alpha during the search.
  // A fixed alpha of 0.5 limits beta to 0.5, and beta then starts at 0.0001 + 0.1·0.4999 =
  // 0.05009.
  const float top_b = fmin_(kTop, a0), top_g = fmin_(kTop, flush(1.0f - a0));
  i64 k = 0;
  auto put = [&](float v, float lo, float hi) {
    x0[k] = v;
    lower[k] = lo;
    upper[k] = hi;
    ++k;
  };
  if (fr.alpha) put(a0, kStep, kTop);
  if (fr.beta) put(flush(std::fma(flush(top_b - kStep), 0.1f, kStep)), kStep, top_b);
  if (fr.gamma) put(flush(std::fma(flush(top_g - kStep), 0.05f, kStep)), kStep, top_g);
  if (fr.phi) put(bits(0x3F7A6B51u), bits(0x3F4CCCCDu), bits(0x3F7AE148u));
  float l0, b0;
  float xs[64];
  initial_states(y, md, scratch, l0, b0, xs);
  put(l0, -kBig, kBig);
  if (md.trend) put(b0, -kBig, kBig);
  if (md.season_kind != 0)
    for (i64 i = 0; i + 1 < md.m; ++i) put(xs[i], -kBig, kBig);
  return k;
}

void op_ets(i64 b, const ops::Args& a) {
  const auto rec = ops::slots_of<EtsSlots>(a);
  const Model md = model_of(a);
  const i64 n = md.n, h = rec.i.h, m = md.m, W = rec.i.work_per_series;
  const bool season = md.season_kind != 0;
  const i64 p = season ? m : 1;
  const i64 Kp = std::max(p + 5, i64{8});
  const float* y = rec.p.y + b * n;
  float* fc = rec.p.forecast + b * h;
  float* info = rec.p.info + b * 10;
  float* ws = rec.p.work + b * W;
  float* x0 = ws;
  float* lower = ws + Kp;
  float* upper = ws + 2 * Kp;
  const Free fr = free_of(md);
  // The search arrays (k + 1 vertices, their values, four work points), then the initial-state
  // scratch: both fit the workspace the entry sizes.
  const i64 k0 = i64{fr.alpha} + fr.beta + fr.gamma + fr.phi + 1 + md.trend + (season ? m - 1 : 0);
  float* search = ws + 3 * Kp;
  float* scratch = search + k0 * k0 + 6 * k0 + 1;
  const i64 k = start_point(y, md, scratch, x0, lower, upper);
  // Both arrays receive m states, so m may be at most 64.
  float xs[64], ring[64];
  auto objective = [&](const float* x) {
    const Params q = decode(x, md, fr, xs);
    // A negative multiplicative state is priced at infinity to turn the search away, the derived
    // last state included, which no box covers.
    if (md.season_kind == 2)
      for (i64 i = 0; i < m; ++i)
        if (xs[i] < 0.0f) return std::numeric_limits<float>::infinity();
    std::memcpy(ring, xs, sizeof(float) * static_cast<std::size_t>(m));
    const Pass ps = run_pass(y, md, q.alpha, q.beta, q.gamma, q.phi, q.l0, q.b0, ring);
    return ps.V > kFloor ? ps.V : kFloor;
  };
  const nm::Work w{search,
                   search + (k + 1) * k,
                   search + (k + 1) * (k + 1),
                   search + (k + 1) * (k + 1) + k,
                   search + (k + 1) * (k + 1) + 2 * k,
                   search + (k + 1) * (k + 1) + 3 * k,
                   lower,
                   upper};
  nm::start_simplex(x0, k, w, objective);
  const nm::Result r = nm::minimize(k, w, nm::Settings{1000, kStep}, nm::coefficients(k), objective);
  std::memcpy(x0, w.simplex + r.best * k, sizeof(float) * static_cast<std::size_t>(k));

  // xs and ring still belong to whichever point was tried last, so the best point is decoded and
  // run again.
  const Params q = decode(x0, md, fr, xs);
  if (season) {
    float* out = rec.p.seasonal_init + b * m;
    for (i64 i = 0; i < m; ++i) out[i] = xs[i];
  }
  std::memcpy(ring, xs, sizeof(float) * static_cast<std::size_t>(m));
  const Pass ps = run_pass(y, md, q.alpha, q.beta, q.gamma, q.phi, q.l0, q.b0, ring);
  // phi^k as exp(k ln phi): 0 for phi = 0, NaN for a negative or NaN phi.
  const float lnphi = q.phi > 0.0f ? portable_logf(q.phi) : 0.0f;
  auto power = [&](i64 kk) {
    if (q.phi > 0.0f) return portable_expf(flush(f32(kk) * lnphi));
    if (q.phi == 0.0f) return 0.0f;
    return std::numeric_limits<float>::quiet_NaN();
  };
  // Sj is the sum of the powers of phi up to j + 1: with phi = 0.9 it runs 0.9, 1.71, 2.439.
  float Sj = q.phi;
  for (i64 j = 0; j < h; ++j) {
    const float base = md.trend ? flush(ps.l + flush(Sj * ps.b)) : ps.l;
    float v = base;
    if (season) {
      // Continues downwards from where the pass stopped. The second modulo handles negative
      // indices: m = 4, ring = 1 and j = 3 give -2, then 2.
      const i64 slot = ((ps.ring - j) % m + m) % m;
      v = md.season_kind == 1 ? flush(base + ring[slot]) : flush(base * ring[slot]);
    }
    fc[j] = v;
    Sj = flush(Sj + power(j + 2));
  }
  info[0] = q.alpha;
  info[1] = md.trend ? q.beta : 0.0f;
  info[2] = q.phi;
  info[3] = q.l0;
  info[4] = md.trend ? q.b0 : 0.0f;
  info[5] = ps.V;
  info[6] = f32(r.count);
  info[7] = f32(k);
  info[8] = season ? q.gamma : 0.0f;
  info[9] = 0.0f;
}

}  // namespace deruzo::sequence::ets
