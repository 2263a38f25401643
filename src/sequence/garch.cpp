/*
 * Fits one conditional-variance model per series, working inside that series' slice of a
 * caller-provided workspace. The set-up derives a starting mean, a backcast variance and
 * per-observation variance limits; a coarse grid then picks a start point, and two bounded simplex
 * searches refine it in place. Each candidate is scored by a chunked recursion that leaves the
 * workspace alone, or by a sequential one that overwrites the residuals and variances. The output
 * phase therefore reruns the sequential recursion at the final estimate before it reads them for
 * the deviations and forecasts. The set-up has to come first, because every later phase reads its
 * scalars and limits.
 */
#include "sequence/garch.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "sequence/nm.hpp"

namespace deruzo::sequence::garch {

namespace {

using i64 = std::int64_t;
using checks::numerics::portable_logf;
using checks::numerics::portable_sqrtf;

// Both globals use relaxed atomics: the flag and the tally guard no other data, so series running
// on different workers need only atomicity, not ordering.
std::atomic<bool> g_cycle_shortcut{true};
std::atomic<std::int64_t> g_cycle_hits{0};

constexpr float kLn2Pi = std::bit_cast<float>(0x3FEB3F8Eu);
constexpr float kPenalty = std::bit_cast<float>(0x7149F2CAu);
constexpr float kCap = std::bit_cast<float>(0x7F61B1E6u);
constexpr float kEw = std::bit_cast<float>(0x3F70A3D7u);   // 0.94
constexpr float kEw1 = std::bit_cast<float>(0x3D75C28Fu);  // 0.06

inline float fl(i64 v) { return static_cast<float>(v); }
inline float capped(float v) { return v < kCap ? v : kCap; }  // NaN and +inf give the cap

// One series: its data, the fixed quantities of the set-up and its workspace areas.
struct Series {
  i64 n, h, p, o, q;
  bool mean;
  i64 k;  // searched parameters
  const float* y;
  float* e;       // residuals [0, n)
  float* var;     // conditional variances [n, 2n)
  float* bounds;  // (L_t, U_t) pairs [2n, 4n)
  // Four rows of 16 floats: start point at 0, lower limits at 16, upper at 32, grid candidate at
  // 48. The candidate row starts at omega and has no mu, unlike the other three.
  float* block;   // parameter block: start point, lower, upper, grid candidate
  float* region;  // simplex, values and work points; later the forecast histories
  float* snapshot;
  float m0 = 0, b = 0, hb = 0, tau = 0;

  // x = [mu], omega, alpha.., gamma.., beta..
  float mu_of(const float* x) const { return mean ? x[0] : 0.0f; }
  // Skipping mu here lets the rest of the code index omega as c[0] whether or not a mean is
  // fitted.
  const float* coef(const float* x) const { return mean ? x + 1 : x; }  // omega first

  void setup() {
    if (mean) {
      float s = 0.0f;
      for (i64 t = 0; t < n; ++t) s = flush(s + flush(y[t]));
      m0 = flush(s / fl(n));
    }
    for (i64 t = 0; t < n; ++t) e[t] = flush(flush(y[t]) - m0);
    // The backcast b is a weighted mean of the first 75 squared residuals at most, with weights 1,
    // 0.94, 0.8836 and so on. Dividing by the weight sum keeps short series on scale: for n = 2 it
    // is (e0² + 0.94·e1²) / 1.94.
    const i64 N = n < 75 ? n : 75;
    float w = 1.0f, sw = 0.0f, se = 0.0f;
    for (i64 t = 0; t < N; ++t) {
      sw = flush(w + sw);
      se = flush(std::fma(w, flush(e[t] * e[t]), se));
      w = flush(w * kEw);
    }
    b = flush(se / sw);
    hb = flush(b * 0.5f);
    // Without a fitted mean the residuals are just the data and need not average zero, so v is
    // centred again here, while tau stays the plain mean square.
    float s = 0.0f;
    for (i64 t = 0; t < n; ++t) s = flush(s + e[t]);
    const float mean_e = flush(s / fl(n));
    float v = 0.0f, M = 0.0f, ss = 0.0f;
    for (i64 t = 0; t < n; ++t) {
      const float d = flush(e[t] - mean_e);
      v = flush(std::fma(d, d, v));
      const float sq = flush(e[t] * e[t]);
      if (sq > M) M = sq;
      ss = flush(std::fma(e[t], e[t], ss));
    }
    v = flush(v / fl(n));
    tau = flush(ss / fl(n));
    const float lo = flush(v / 1e8f), A = flush(M + 1.0f), hi = flush(A * 1e7f);
    // sm is an exponentially smoothed variance that uses residuals up to t-1 only. The limits are
    // sm / 1e6 and sm · 1e6, the lower raised to lo, the upper raised to A and then cut to hi.
    // With sm = 2, M = 9 and a tiny lo, they are 2e-6 and 2e6, since A = 10 and hi = 1e8.
    float sm = b;
    for (i64 t = 0; t < n; ++t) {
      if (t > 0) sm = flush(std::fma(flush(e[t - 1] * e[t - 1]), kEw1, flush(sm * kEw)));
      float L = flush(sm / 1e6f);
      if (L < lo) L = lo;
      float U = flush(sm * 1e6f);
      if (A > U) U = A;
      if (hi < U) U = hi;
      bounds[2 * t] = L;
      bounds[2 * t + 1] = U;
    }
  }

  // Gamma counts half because its term enters the recursion only after a negative residual. Alpha
  // 0.05, gamma 0.1 and beta 0.8 give 0.05 + 0.05 + 0.8 = 0.9.
  float persistence(const float* c) const {
    float P = 0.0f;
    for (i64 j = 0; j < p; ++j) P = flush(c[1 + j] + P);
    for (i64 j = 0; j < o; ++j) P = flush(std::fma(c[1 + p + j], 0.5f, P));
    for (i64 j = 0; j < q; ++j) P = flush(c[1 + p + o + j] + P);
    return P;
  }

  // A NaN becomes U. A value above U is not cut flat but grows with the logarithm, so the result
  // can exceed U: s = 100 with U = 10 gives 10 + ln 10, about 12.3.
  float bound(float s, i64 t) const {
    const float L = bounds[2 * t], U = bounds[2 * t + 1];
    const float d = std::isnan(s) ? U : s;
    if (d < L) return L;
    if (d > U) return flush(U + flush(portable_logf(flush(d / U))));
    return d;
  }

  // Twice the negative log density of one residual; likelihood() applies the factor one half once,
  // to the total.
  float term(float et, float s2) const {
    return flush(flush(flush(et * et) / s2) + flush(flush(portable_logf(s2)) + kLn2Pi));
  }

  // The recursion of every observation, stored in the workspace; the 32-lane total.
  float sequential(float mu, const float* c) {
    const float omega = c[0];
    const float* al = c + 1;
    const float* ga = c + 1 + p;
    const float* be = c + 1 + p + o;
    // Overwrites the residuals that setup() stored around m0 with residuals around the candidate
    // mu.
    for (i64 t = 0; t < n; ++t) e[t] = flush(flush(y[t]) - mu);
    float lanes[32] = {};
    for (i64 t = 0; t < n; ++t) {
      float s = omega;
      for (i64 j = 1; j <= p; ++j) {
        const i64 r = t - j;
        // Lags before the first observation stand in as b for both squared residuals and
        // variances, and as hb for the gamma term.
        s = r < 0 ? flush(std::fma(b, al[j - 1], s)) : flush(std::fma(al[j - 1], flush(e[r] * e[r]), s));
      }
      for (i64 j = 1; j <= o; ++j) {
        const i64 r = t - j;
        if (r < 0) {
          s = flush(std::fma(ga[j - 1], hb, s));
        } else if (e[r] < 0.0f) {
          s = flush(std::fma(ga[j - 1], flush(e[r] * e[r]), s));
        }
      }
      for (i64 j = 1; j <= q; ++j) {
        const i64 r = t - j;
        s = r < 0 ? flush(std::fma(b, be[j - 1], s)) : flush(std::fma(be[j - 1], var[r], s));
      }
      // The limited value is what gets stored, so later beta lags build on it and not on the raw
      // sum.
      var[t] = bound(s, t);
      lanes[t & 31] = flush(term(e[t], var[t]) + lanes[t & 31]);
    }
    // The folding order 16, 8, 4, 2, 1 fixes the rounding of the total; another order could change
    // the bits.
    for (int w = 16; w >= 1; w /= 2)
      for (int l = 0; l < w; ++l) lanes[l] = flush(lanes[l] + lanes[l + w]);
    return lanes[0];
  }

  // Orders up to 1: 64 chunks joined by a carried variance; false when any step left its
  // bounds (the caller then takes the sequential path).
  bool chunked(float mu, const float* c, float& total_out) const {
    const float omega = c[0];
    const float al = p == 1 ? c[1] : 0.0f;
    const float ga = o == 1 ? c[1 + p] : 0.0f;
    const float be = q == 1 ? c[1 + p + o] : 0.0f;
    // The chunk length is rounded up, so trailing chunks can be empty: n = 100 gives C = 2 and
    // data in the first 50 chunks. An empty chunk adds 0 and leaves K unchanged, because A stays 1
    // and B stays 0.
    const i64 C = (n + 63) / 64;
    float K = 0.0f, total = 0.0f;
    bool bounded = false;
    for (i64 ch = 0; ch < 64; ++ch) {
      const i64 lo = ch * C, hi = (ch + 1) * C < n ? (ch + 1) * C : n;
      float sum = 0.0f, prev = K, s0 = 0.0f;
      for (i64 t = lo; t < hi; ++t) {
        float s;
        if (t == 0) {
          s = omega;
          if (p == 1) s = flush(std::fma(al, b, s));
          if (o == 1) s = flush(std::fma(ga, hb, s));
          if (q == 1) s = flush(std::fma(be, b, s));
          s0 = s;
        } else {
          const float ep = flush(flush(y[t - 1]) - mu);
          const float e2 = flush(ep * ep);
          s = p == 1 ? flush(std::fma(al, e2, omega)) : omega;
          if (o == 1 && ep < 0.0f) s = flush(std::fma(ga, e2, s));
          if (q == 1) s = flush(std::fma(be, prev, s));
        }
        // The carry K below comes from a purely linear recursion, which matches the real one only
        // while no variance is limited. One limited step therefore disqualifies the whole result.
        if (std::isnan(s) || s < bounds[2 * t] || s > bounds[2 * t + 1]) bounded = true;
        const float s2 = bound(s, t);
        prev = s2;
        sum = flush(sum + term(flush(flush(y[t]) - mu), s2));
      }
      total = flush(sum + total);
      // Composes the chunk into one linear map, last variance = A·K + B, where A is beta to the
      // power of the chunk length. The first observation has no predecessor, so it sets A to 0 and
      // restarts B from s0.
      float A = 1.0f, B = 0.0f;
      for (i64 t = lo; t < hi; ++t) {
        A = flush(be * A);
        if (t == 0) {
          B = s0;
          A = 0.0f;
        } else {
          const float ep = flush(flush(y[t - 1]) - mu);
          const float e2 = flush(ep * ep);
          float d = flush(std::fma(al, e2, omega));
          if (ep < 0.0f) d = flush(std::fma(ga, e2, d));
          B = flush(std::fma(be, B, d));
        }
      }
      K = flush(std::fma(A, K, B));
    }
    total_out = total;
    return !bounded;
  }

  float likelihood(float mu, const float* c) {
    float total;
    // The short circuit matters: total is set by chunked() only if the orders allow the call, and
    // sequential() sets it in every other case. After a chunked success, e and var still hold
    // values from an earlier evaluation.
    if (!(p <= 1 && o <= 1 && q <= 1 && chunked(mu, c, total))) total = sequential(mu, c);
    return capped(flush(total * 0.5f));
  }

  float objective(const float* x) {
    const float* c = coef(x);
    // Points beyond persistence 1 are scored without running the recursion at all.
    if (persistence(c) > 1.0f) return kPenalty;
    return likelihood(mu_of(x), c);
  }

  void grid() {
    static constexpr float kLevels[4] = {0.01f, 0.05f, 0.1f, 0.2f};
    static constexpr float kPersist[4] = {0.5f, 0.7f, 0.9f, 0.98f};
    float* cand = block + 48;
    float* x0 = block;
    const i64 off = mean ? 1 : 0;
    float best = kCap;
    for (float al : kLevels) {
      for (float ga : kLevels) {
        for (float a0 : kPersist) {
          float a = a0;
          // Omega is taken before a is reduced, so omega / (1 - persistence) equals tau when q ≥
          // 1. For alpha 0.05, gamma 0.1 and target 0.9, omega is 0.1·tau and beta gets 0.9 - 0.05
          // - 0.05 = 0.8. The smallest beta total is 0.5 - 0.2 - 0.1 = 0.2, so it stays positive.
          cand[0] = flush(flush(1.0f - a) * tau);
          if (p >= 1) {
            const float v = flush(al / fl(p));
            for (i64 j = 0; j < p; ++j) cand[1 + j] = v;
            a = flush(a - al);
          }
          if (o >= 1) {
            const float v = flush(ga / fl(o));
            for (i64 j = 0; j < o; ++j) cand[1 + p + j] = v;
            a = flush(a - flush(ga * 0.5f));
          }
          if (q >= 1) {
            const float v = flush(a / fl(q));
            for (i64 j = 0; j < q; ++j) cand[1 + p + o + j] = v;
          }
          const float value = likelihood(m0, cand);
          // The strict comparison keeps the first of equal candidates, which matters when p or o
          // is 0 and a loop level only repeats the same points.
          if (value < best) {
            for (i64 j = 0; j < p + o + q + 1; ++j) x0[off + j] = cand[j];
          }
          best = value < best ? value : best;
        }
      }
    }
    if (mean) x0[0] = m0;
  }

  void set_bounds() {
    float* lo = block + 16;
    float* up = block + 32;
    i64 j = 0;
    // The limits are written in the order of x: mu if fitted, omega, alphas, gammas, betas.
    if (mean) {
      float Y = 0.0f;
      for (i64 t = 0; t < n; ++t) {
        const float v = std::fabs(flush(y[t]));
        if (v > Y) Y = v;
      }
      const float R = flush(std::fma(Y, 10.0f, 1.0f));
      lo[j] = flush(0.0f - R);
      up[j++] = R;
    }
    lo[j] = flush(tau * std::bit_cast<float>(0x322BCC77u));
    up[j++] = flush(tau * 10.0f);
    for (i64 a = 0; a < p; ++a, ++j) {
      lo[j] = 0.0f;
      up[j] = 1.0f;
    }
    for (i64 g = 0; g < o; ++g, ++j) {
      // A gamma may go negative only if an alpha exists at the same lag. With p = 1 and o = 2 the
      // first gamma ranges over [-1, 2] and the second over [0, 2].
      lo[j] = g < p ? -1.0f : 0.0f;
      up[j] = 2.0f;
    }
    for (i64 g = 0; g < q; ++g, ++j) {
      lo[j] = 0.0f;
      up[j] = 1.0f;
    }
  }

  nm::Work work() {
    float* simplex = region;
    // The values directly follow the simplex, so search() can compare and copy both as one run of
    // (k+1)·k + (k+1) = (k+1)² floats.
    float* values = simplex + (k + 1) * k;
    float* pts = values + (k + 1);
    return {simplex, values, pts, pts + k, pts + 2 * k, pts + 3 * k, block + 16, block + 32};
  }

  // One search from the start-point row, its result written back there; returns its count.
  i64 search(const nm::Coefficients& co) {
    const nm::Work w = work();
    auto f = [this](const float* x) { return objective(x); };
    nm::start_simplex(block, k, w, f);
    const i64 words = (k + 1) * (k + 1);
    const float* state = w.simplex;
    i64 s = 0, P = 1;
    bool taken = false;
    // Once the state repeats, stop at the iteration whose state equals iteration 2000's.
    auto cycle = [&](i64 it) -> i64 {
      // The snapshot is renewed at doubling distances; if the first call has it = 1, that is at m
      // = 0, 1, 3, 7. If the state at m = 10 matches the snapshot of s = 7, lambda is 3 and 1990 %
      // 3 = 1, so it returns 11, a whole number of cycles before 2000. This relies on each
      // iteration depending on the compared state alone.
      const i64 m = it - 1;
      if (taken && std::memcmp(state, snapshot, static_cast<std::size_t>(words) * sizeof(float)) == 0) {
        const i64 lambda = m - s;
        i64 t = (2000 - m) % lambda;
        if (t == 0) t = lambda;
        g_cycle_hits.fetch_add(1, std::memory_order_relaxed);
        return m + t;
      }
      if (!taken || m - s == P) {
        std::memcpy(snapshot, state, static_cast<std::size_t>(words) * sizeof(float));
        s = m;
        if (taken) P = 2 * P;
        taken = true;
      }
      return -1;
    };
    // This iteration limit has to stay equal to the 2000 inside the cycle arithmetic above.
    const nm::Settings settings{2000, std::bit_cast<float>(0x358637BDu)};
    const nm::Result r = g_cycle_shortcut.load(std::memory_order_relaxed)
                             ? nm::minimize(k, w, settings, co, f, cycle)
                             : nm::minimize(k, w, settings, co, f);
    // Writing the best vertex over the start row makes the next search restart from it, and it is
    // also where op_garch reads the final estimate.
    std::memcpy(block, w.simplex + r.best * k, static_cast<std::size_t>(k) * sizeof(float));
    return r.count;
  }

  void outputs(const float* xh, i64 count, float* params, float* info, float* sigma, float* forecast) {
    const float* c = coef(xh);
    const float mu = mu_of(xh);
    const bool penal = persistence(c) > 1.0f;
    // The residuals and variances always come from the estimate itself, also when its
    // persistence is out of range (only the reported likelihood is the penalty then).
    const float total = sequential(mu, c);
    const float nll = penal ? kPenalty : capped(flush(total * 0.5f));
    // The mu slot is always present, as 0 when no mean is fitted, so the other parameters keep
    // their positions.
    params[0] = mean ? xh[0] : 0.0f;
    for (i64 j = 0; j < p + o + q + 1; ++j) params[1 + j] = c[j];
    // Flipping the sign bit turns the negative log-likelihood into the log-likelihood: 3.5 is
    // reported as -3.5.
    info[0] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(nll) ^ 0x80000000u);
    info[1] = flush(fl(count));
    for (i64 t = 0; t < n; ++t) sigma[t] = portable_sqrtf(var[t]);
    const i64 m = p > o ? (p > q ? p : q) : (o > q ? o : q);
    // The three histories of m + h floats reuse the search area. The estimate survives because it
    // lies in the parameter block. Seeding them needs n ≥ m.
    float* E = region;
    float* D = E + m + h;
    float* Vh = D + m + h;
    for (i64 j = 0; j < m; ++j) {
      const i64 t = n - m + j;
      E[j] = flush(e[t] * e[t]);
      D[j] = e[t] < 0.0f ? E[j] : 0.0f;
      Vh[j] = var[t];
    }
    const float omega = c[0];
    // Index m + s - j reaches observed values first and earlier forecasts later: with m = 1, step
    // 0 reads the last observation and step 1 reads forecast 0. A future squared residual is
    // replaced by the forecast itself, and its negative part by half of it.
    for (i64 s = 0; s < h; ++s) {
      float f = omega;
      for (i64 j = 1; j <= p; ++j) f = flush(std::fma(c[j], E[m + s - j], f));
      for (i64 j = 1; j <= o; ++j) f = flush(std::fma(c[p + j], D[m + s - j], f));
      for (i64 j = 1; j <= q; ++j) f = flush(std::fma(c[p + o + j], Vh[m + s - j], f));
      f = capped(f);
      E[m + s] = f;
      D[m + s] = flush(f * 0.5f);
      Vh[m + s] = f;
      forecast[s] = f;
    }
  }
};

Series make_series(std::int64_t i, const ops::Args& a) {
  const auto rec = ops::slots_of<GarchSlots>(a);
  Series S{};
  S.n = rec.i.n;
  S.h = rec.i.h;
  S.p = rec.i.p;
  S.o = rec.i.o;
  S.q = rec.i.q;
  S.mean = rec.i.mean != 0;
  S.k = (S.mean ? 1 : 0) + 1 + S.p + S.o + S.q;
  S.y = rec.p.y + i * S.n;
  float* ws = rec.p.work + i * rec.i.work_stride;
  S.e = ws;
  S.var = ws + S.n;
  S.bounds = ws + 2 * S.n;
  S.block = ws + 4 * S.n;
  S.region = S.block + 64;
  // The last 81 floats hold the snapshot, enough for (k+1)² up to k = 8.
  S.snapshot = ws + rec.i.work_stride - 81;
  return S;
}

struct Outputs {
  float *params, *info, *sigma, *forecast;
};

// Each parameter row has p + o + q + 2 entries, the 2 being mu and omega. Info rows are 4 floats
// apart, of which outputs() writes the first two.
Outputs outputs_of(std::int64_t i, const ops::Args& a) {
  const auto rec = ops::slots_of<GarchSlots>(a);
  const i64 np = rec.i.p + rec.i.o + rec.i.q + 2;
  return {rec.p.params + i * np, rec.p.info + 4 * i, rec.p.sigma + i * rec.i.n, rec.p.forecast + i * rec.i.h};
}

}  // namespace

std::int64_t workspace_floats(std::int64_t n, std::int64_t h, std::int64_t p, std::int64_t o, std::int64_t q) {
  const i64 m = p > o ? (p > q ? p : q) : (o > q ? o : q);
  const i64 r = 3 * (h + m);
  // The 145 is the 64-float block plus the 81-float snapshot. The minimum of 128 covers a search
  // with k = 8, whose simplex, values and four work points take 72 + 9 + 32 = 113.
  return 4 * n + (r > 128 ? r : 128) + 145;
}

void set_cycle_shortcut(bool on) { g_cycle_shortcut.store(on, std::memory_order_relaxed); }

std::int64_t cycle_shortcut_hits() { return g_cycle_hits.load(std::memory_order_relaxed); }

void op_garch(std::int64_t i, const ops::Args& a) {
  Series S = make_series(i, a);
  S.setup();
  S.grid();
  S.set_bounds();
  const nm::Coefficients co = nm::coefficients(S.k);
  const i64 c1 = S.search(co);
  // Same call, different start: the block now holds the first search's result, and a fresh simplex
  // is built around it.
  const i64 c2 = S.search(co);
  const Outputs out = outputs_of(i, a);
  S.outputs(S.block, c1 + c2, out.params, out.info, out.sigma, out.forecast);
}

void garch_outputs(std::int64_t i, const ops::Args& a, const float* x_hat, std::int64_t count) {
  Series S = make_series(i, a);
  S.setup();
  const Outputs out = outputs_of(i, a);
  S.outputs(x_hat, count, out.params, out.info, out.sigma, out.forecast);
}

}  // namespace deruzo::sequence::garch
