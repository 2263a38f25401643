/*
 * Fits each series in two stages. A decomposition turns the first seasons into a starting level,
 * trend and season table, and one of two optimisers then refines the parameters. The heuristic
 * path minimises the loss of the smoothing recursion over three parameters by a quasi-Newton
 * search and replays the recursion once more to store the components. The estimated path moves the
 * smoothing parameters and the start states together by damped least squares from three starting
 * points. Both read the decomposition's results from the shared fit, so it must finish first;
 * after that a series writes just its own column, which lets series run in parallel.
 */
#include "holtwinters/host/hw_oracle.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "holtwinters/impl/internal/hw_decompose.hpp"
#include "holtwinters/impl/internal/hw_estimate.hpp"

namespace deruzo::holtwinters::host::hw_oracle {
namespace {

using impl::internal::_est_eval_jac;
using impl::internal::_est_eval_plain;
using Vec3 = std::array<float, 3>;
using Mat3 = std::array<Vec3, 3>;

// Smallest divisor of the multiplicative deseasonalising step; see oracle_eval.
constexpr float kSeasonGuard = 1e-6f;
constexpr float kChangeTol = 1e-8f;  // 0x322BCC77
constexpr float kGradTol = 1e-4f;    // 0x38D1B717

// Written so that NaN fails the first comparison and falls to 0.
float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// a0 b0 + a1 b1 + a2 b2: a plain product, then fused steps, each flushed.
float dot3(const Vec3& a, const Vec3& b) {
  return flush(std::fma(a[2], b[2], flush(std::fma(a[1], b[1], flush(a[0] * b[0])))));
}

Vec3 mat_vec(const Mat3& h, const Vec3& v) { return {dot3(h[0], v), dot3(h[1], v), dot3(h[2], v)}; }

// max(|v0|, |v1|, |v2|) taken pairwise left to right; a NaN gives way to the later operand.
float largest_abs(float a, float b, float c) {
  const float m = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
  return m > std::fabs(c) ? m : std::fabs(c);
}

constexpr Mat3 kIdentity = {{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};

// The working arrays of one joint estimation (one task).
struct EstimateScratch {
  // theta, trial, best, g, b and delta share one layout of P = frequency + 5 entries: 0 to 2 the
  // smoothing parameters, 3 the level, 4 the trend, 5 onward the season slots. jtj and a are P x
  // P, row-major.
  std::vector<float> theta, trial, best, jtj, a, g, b, delta, dl, db, c, ds, buf;
  explicit EstimateScratch(std::int64_t frequency) {
    const auto P = static_cast<std::size_t>(frequency + 5), f = static_cast<std::size_t>(frequency);
    for (auto* v : {&theta, &trial, &best, &g, &b, &delta, &dl, &db, &c}) v->assign(P, 0.0f);
    jtj.assign(P * P, 0.0f);
    a.assign(P * P, 0.0f);
    ds.assign(f * P, 0.0f);
    buf.assign(f, 0.0f);
  }
};

// code tells why the run ended: 0 at the limit of 100 iterations, 1 when the damping passed 1e10,
// 2 when an accepted step improved the sum by less than a millionth.
struct Run {
  float sse;
  std::int64_t iterations;
  std::int32_t code;
};

// One damped Gauss-Newton run from scratch.theta; leaves the final vector there.
Run lm_run(std::int64_t i, const HWOracleFit& fit, float scale, EstimateScratch& w) {
  const std::int64_t P = fit.frequency + 5;
  // Evaluates at w.theta and refreshes w.jtj and w.g, so it has to run again whenever theta
  // changes.
  auto jac = [&] {
    return _est_eval_jac(i, fit.ts, fit.n, fit.batch_size, fit.frequency, fit.additive, scale, w.theta, w.buf, w.jtj,
                         w.g, w.dl, w.db, w.c, w.ds);
  };
  float sse = jac(), lambda = 0.001f;
  std::int64_t it = 0;
  while (true) {
    if (it == 100) return {sse, it, 0};
    const float lambda_up = flush(4.0f * lambda);
    float top = 0.0f;
    for (std::int64_t j = 0; j < P; ++j)
      if (w.jtj[j * P + j] > top) top = w.jtj[j * P + j];
    // Lower limit for the damping base, so a parameter with a zero diagonal still gets a positive
    // pivot as long as some other diagonal entry is positive.
    const float floor = flush(1e-6f * top);
    // Elimination destroys a and b, so both are rebuilt from jtj and g on each pass; after a
    // rejected step those two are still valid and just lambda differs.
    for (std::int64_t j = 0; j < P; ++j)
      for (std::int64_t m = j; m < P; ++m) w.a[j * P + m] = w.a[m * P + j] = w.jtj[j * P + m];
    for (std::int64_t j = 0; j < P; ++j) {
      const float d = w.jtj[j * P + j];
      // The diagonal becomes d + lambda * max(d, floor): d = 2 with lambda = 0.001 gives 2.002.
      w.a[j * P + j] = flush(std::fma(lambda, d > floor ? d : floor, d));
      w.b[j] = w.g[j];
    }
    // Rejected and unsolvable steps count towards the limit too.
    ++it;
    for (std::int64_t j = 0; j < 3; ++j) {
      // A smoothing parameter that sits on a bound while its right-hand side pushes outward is
      // held for this step. Its row and column become those of the identity and its right-hand
      // side 0, so its delta is 0 and the others are solved without it.
      if ((!(w.theta[j] > 0.0f) && w.b[j] < 0.0f) || (!(w.theta[j] < 1.0f) && w.b[j] > 0.0f)) {
        for (std::int64_t q = 0; q < P; ++q) w.a[j * P + q] = w.a[q * P + j] = 0.0f;
        w.a[j * P + j] = 1.0f;
        w.b[j] = 0.0f;
      }
    }
    bool solved = true;
    for (std::int64_t c = 0; c < P && solved; ++c) {
      const float piv = w.a[c * P + c];
      // A zero, negative or NaN pivot abandons the solve; control then falls through to the larger
      // damping below.
      if (!(piv > 0.0f)) {
        solved = false;
        break;
      }
      for (std::int64_t r = c + 1; r < P; ++r) {
        const float f = flush(w.a[r * P + c] / piv);
        if (f == 0.0f) continue;
        // Entries below the diagonal are left stale, because the back substitution reads the upper
        // triangle alone.
        for (std::int64_t q = c + 1; q < P; ++q) w.a[r * P + q] = flush(std::fma(-f, w.a[c * P + q], w.a[r * P + q]));
        w.b[r] = flush(std::fma(-f, w.b[c], w.b[r]));
      }
    }
    if (solved) {
      // Back substitution from the last row up; each row needs the deltas of the rows after it.
      for (std::int64_t j = P - 1; j >= 0; --j) {
        float z = w.b[j];
        for (std::int64_t q = j + 1; q < P; ++q) z = flush(std::fma(-w.a[j * P + q], w.delta[q], z));
        w.delta[j] = flush(z / w.a[j * P + j]);
      }
      for (std::int64_t j = 0; j < P; ++j) w.trial[j] = flush(w.theta[j] + w.delta[j]);
      // The smoothing parameters are brought back into [0, 1] before the trial is evaluated;
      // level, trend and season slots are unbounded.
      for (std::int64_t j = 0; j < 3; ++j) w.trial[j] = clamp01(w.trial[j]);
      const float sse_trial = _est_eval_plain(i, fit.ts, fit.n, fit.batch_size, fit.frequency, fit.additive, scale,
                                              1.0f, w.trial, w.buf, false, {}, {}, {});
      // Strict, and false when the trial's sum is NaN, so an equal or NaN result counts as a
      // rejection.
      if (sse > sse_trial) {
        const float rel = flush(flush(sse - sse_trial) / sse);
        // rel is taken before this point since sse is overwritten next. The swap leaves the old
        // vector in trial, which the next solved step overwrites.
        w.theta.swap(w.trial);
        sse = jac();
        lambda = std::max(1e-7f, flush(lambda / 3.0f));
        if (rel < 1e-6f) return {sse, it, 2};
        continue;
      }
    }
    // Nothing was accepted, so theta stays and the damping grows fourfold. From the initial 0.001,
    // 22 rejections in a row pass 1e10 and end the run.
    lambda = lambda_up;
    if (lambda > 1e10f) return {sse, it, 1};
  }
}

// scale = 2^(127 - E) for the exponent field E of the largest |y| (1 for E of 0 or 255,
// 2^-126 for 254), with its exact reciprocal.
std::pair<float, float> series_scale(const HWOracleFit& fit, std::int64_t i) {
  float m = 0.0f;
  for (std::int64_t t = 0; t < fit.n; ++t) {
    const float a = std::fabs(fit.ts[t * fit.batch_size + i]);
    if (a > m) m = a;
  }
  // A power of two changes the exponent and leaves the significand alone. A largest value of 1000
  // has E = 136, so the scale is 2^-9 and the scaled value about 1.95. NaN observations fail the
  // comparison above and do not influence m.
  const auto e = static_cast<int>((std::bit_cast<std::uint32_t>(m) >> 23) & 0xffu);
  if (e == 0 || e == 255) return {1.0f, 1.0f};
  const int p = e <= 253 ? 127 - e : -126;
  return {std::ldexp(1.0f, p), std::ldexp(1.0f, -p)};
}

// The joint estimation of series i: three runs from the decomposition's start states, the
// lowest sum of squares kept (ties and NaN rules as the earlier run), then the outputs.
void estimate_one(std::int64_t i, HWOracleFit& fit, EstimateScratch& w, std::vector<std::int32_t>& crit,
                  std::vector<std::int32_t>& nit) {
  const std::int64_t F = fit.frequency, P = F + 5, B = fit.batch_size;
  const auto [scale, inv] = series_scale(fit, i);
  std::vector<float> start(static_cast<std::size_t>(P), 0.0f);
  const float sl = fit.level0[i], st = fit.trend0[i];
  // The level is moved back by one season along the trend: level 10, trend 0.5 and F = 4 start at
  // 8.
  start[3] = flush(flush(std::fma(st, -static_cast<float>(F), sl)) * scale);
  start[4] = flush(st * scale);
  for (std::int64_t k = 0; k < F; ++k) {
    const float ss = fit.season0[k * B + i];
    // Multiplicative season factors are ratios and carry no unit, so they are not scaled.
    start[5 + k] = fit.additive ? flush(scale * ss) : ss;
  }
  constexpr float kStarts[3][3] = {{0.4f, 0.3f, 0.3f}, {0.2f, 0.01f, 0.01f}, {0.8f, 0.1f, 0.1f}};
  Run best{};
  for (int r = 0; r < 3; ++r) {
    w.theta = start;
    for (int j = 0; j < 3; ++j) w.theta[j] = kStarts[r][j];
    const Run run = lm_run(i, fit, scale, w);
    // The NaN clause is needed because no number compares below a NaN sum; without it a NaN first
    // run could not be replaced.
    if (r == 0 || run.sse < best.sse || (std::isnan(best.sse) && !std::isnan(run.sse))) {
      best = run;
      w.best = w.theta;
    }
  }
  // The run with the lowest sum may not be the last one, so the components are written by a
  // separate pass over w.best.
  const float s = _est_eval_plain(i, fit.ts, fit.n, B, F, fit.additive, scale, inv, w.best, w.buf, true, fit.level,
                                  fit.trend, fit.season);
  // The sum is in squared scaled units, hence two multiplications. They stay separate because inv
  // * inv alone can overflow or underflow.
  fit.sse[i] = flush(flush(s * inv) * inv);
  fit.alpha[i] = w.best[0];
  fit.beta[i] = w.best[1];
  fit.gamma[i] = w.best[2];
  crit[i] = best.code;
  nit[i] = static_cast<std::int32_t>(best.iterations);
  for (std::int64_t j = 0; j < P; ++j) {
    const float v = w.best[j];
    // Returns level, trend and additive season slots to the units of the data; smoothing
    // parameters and season ratios have none.
    fit.th[j * B + i] = j < 3 || (j >= 5 && !fit.additive) ? v : flush(v * inv);
  }
}

}  // namespace

// One pass of the recursion. Additive example with l = 10, b = 1, s = 2, y = 14 and parameters
// 0.4, 0.3, 0.3: w = 11, pred = 13 and e = 1; the new level is 0.4 * 12 + 6.6 = 11.4, the trend
// 0.3 * 1.4 + 0.7 = 1.12 and the season 0.3 * 2.6 + 1.4 = 2.18.
float oracle_eval(std::int64_t i, std::span<const float> ts, std::int64_t n, std::int64_t batch_size,
                  std::int64_t frequency, std::int64_t t0, float l0, float b0, std::span<float> buf,
                  std::span<const float> season0, float alpha, float beta, float gamma, bool additive, bool write,
                  std::span<float> level, std::span<float> trend, std::span<float> season) {
  const float a = clamp01(alpha), bh = clamp01(beta), gh = clamp01(gamma);
  const float ca = flush(1.0f - a), cb = flush(1.0f - bh), cg = flush(1.0f - gh);
  float l = l0, b = b0, sse = 0.0f;
  for (std::int64_t t = t0; t < n; ++t) {
    const std::int64_t r = t - t0, k = r % frequency;
    const float w = flush(l + b), p = flush(w * ca);
    const float y = ts[t * batch_size + i];
    // buf is read from the second season on, after this same call has written it, so callers may
    // reuse it without clearing.
    const float s = r < frequency ? season0[r * batch_size + i] : buf[k];
    const float pred = additive ? flush(w + s) : flush(w * s);
    const float e = flush(y - pred);
    sse = flush(std::fma(e, e, sse));
    // A season factor of magnitude 1e-6 or less, or NaN, is replaced by +1e-6 to keep the quotient
    // from dividing by zero.
    const float u = additive ? flush(y - s) : flush(y / (std::fabs(s) > kSeasonGuard ? s : kSeasonGuard));
    const float l1 = flush(std::fma(a, u, p));
    // Needs the previous level, which is why l is replaced at the end of the loop body.
    const float b1 = flush(std::fma(bh, flush(l1 - l), flush(cb * b)));
    const float v = additive ? flush(y - l1) : flush(y / l1);
    const float s_new = flush(std::fma(gh, v, flush(cg * s)));
    buf[k] = s_new;
    if (write) {
      level[r * batch_size + i] = l1;
      trend[r * batch_size + i] = b1;
      season[r * batch_size + i] = s_new;
    }
    l = l1;
    b = b1;
  }
  return sse;
}

// Because the recursion clamps its parameters, the loss is flat outside [0, 1] while the search's
// own point may lie beyond it.
float _loss(std::int64_t i, const HWOracleFit& fit, std::span<float> scratch, float alpha, float beta, float gamma) {
  return oracle_eval(i, fit.ts, fit.n, fit.batch_size, fit.frequency, fit.frequency, fit.level0[i], fit.trend0[i],
                     scratch, fit.season0, alpha, beta, gamma, fit.additive, false, {}, {}, {});
}

HWGradient _gradient(std::int64_t i, const HWOracleFit& fit, std::span<float> scratch, float alpha, float beta,
                     float gamma, float h) {
  // Costs six full passes over the series.
  const float two_h = flush(h + h);
  auto diff = [&](float lo, float hi) { return flush(flush(hi - lo) / two_h); };
  const float a0 = _loss(i, fit, scratch, flush(alpha - h), beta, gamma);
  const float a1 = _loss(i, fit, scratch, flush(alpha + h), beta, gamma);
  const float b0 = _loss(i, fit, scratch, alpha, flush(beta - h), gamma);
  const float b1 = _loss(i, fit, scratch, alpha, flush(beta + h), gamma);
  const float c0 = _loss(i, fit, scratch, alpha, beta, flush(gamma - h));
  const float c1 = _loss(i, fit, scratch, alpha, beta, flush(gamma + h));
  return {diff(a0, a1), diff(b0, b1), diff(c0, c1)};
}

HWSearch _bfgs_search(std::int64_t i, const HWOracleFit& fit, float eps, bool stop_on_zero_direction,
                      std::int64_t max_iterations, std::int64_t max_halvings, std::span<float> trace) {
  if (max_iterations <= 0) max_iterations = 1000;
  if (max_halvings <= 0) max_halvings = 100;
  // Derived from the span, so an empty trace gives 0 and nothing is recorded.
  const std::int64_t trace_len = static_cast<std::int64_t>(trace.size()) / (3 * fit.batch_size);
  std::vector<float> scratch(static_cast<std::size_t>(fit.frequency), 0.0f);
  auto loss = [&](const Vec3& x) { return _loss(i, fit, scratch, x[0], x[1], x[2]); };
  auto grad = [&](const Vec3& x) {
    const HWGradient g = _gradient(i, fit, scratch, x[0], x[1], x[2], eps);
    return Vec3{g.alpha, g.beta, g.gamma};
  };
  Vec3 x = {0.4f, 0.3f, 0.3f}, g = grad(x);
  // H approximates the inverse Hessian; with the identity the first direction is plain steepest
  // descent.
  Mat3 H = kIdentity;
  std::int64_t flags = 0, halvings = 0, k = 0, crit = 0;
  while (true) {
    Vec3 p = mat_vec(H, g), d = {-p[0], -p[1], -p[2]};
    // The direction points uphill, so the curvature collected so far is dropped and the search
    // restarts from steepest descent.
    if (dot3(g, d) > 0.0f) {
      flags |= 0x2;
      H = kIdentity;
      d = {-g[0], -g[1], -g[2]};
    }
    const float nd2 = dot3(d, d);
    // Tested before the norm is used as a divisor.
    if (stop_on_zero_direction && nd2 == 0.0f) {
      crit = 3;
      flags |= 0x1;
      break;
    }
    // Scales the first trial so that the point moves a distance of 0.866 whatever the length of d:
    // a norm of 2 gives a step of 0.433.
    const float step0 = flush(0.866f / flush(checks::numerics::portable_sqrtf(nd2)));
    const float f0 = loss(x);
    // Slope of the sufficient-decrease line. With f0 = 10, a product of -4 and s = 0.1 the loss
    // must not exceed 10 - 0.32 = 9.68.
    const float c = flush(0.8f * dot3(g, d));
    auto at = [&](float s) {
      return Vec3{flush(std::fma(s, d[0], x[0])), flush(std::fma(s, d[1], x[1])), flush(std::fma(s, d[2], x[2]))};
    };
    auto thr = [&](float s) { return flush(std::fma(c, s, f0)); };
    float s = step0;
    Vec3 xn = at(s);
    float fn = loss(xn);
    if (fn > thr(s)) {
      // The lowest loss seen is remembered, because the last halving need not be the best one.
      Vec3 best_x = xn;
      float best_f = fn, best_s = s;
      for (std::int64_t j = 1;; ++j) {
        s = flush(s * 0.5f);
        xn = at(s);
        fn = loss(xn);
        ++halvings;
        if (fn < best_f) {
          best_x = xn;
          best_f = fn;
          best_s = s;
        }
        // At the limit the best point is taken even if it misses the decrease test; x, loss and
        // step are restored together since the update below uses all three.
        if (j >= max_halvings) {
          flags |= 0x4;
          xn = best_x;
          fn = best_f;
          s = best_s;
          break;
        }
        if (!(fn > thr(s))) break;
      }
    }
    if (k < trace_len) {
      for (int v = 0; v < 3; ++v) trace[(3 * k + v) * fit.batch_size + i] = xn[v];
    }
    ++k;
    const float df = std::fabs(flush(fn - f0));
    const float dx = largest_abs(flush(x[0] - xn[0]), flush(x[1] - xn[1]), flush(x[2] - xn[2]));
    // Bit 0x20 records that both tests held; crit can name just one, and the step test has
    // priority.
    if (df < kChangeTol && dx < kChangeTol) flags |= 0x20;
    if (dx < kChangeTol || df < kChangeTol) {
      crit = dx < kChangeTol ? 1 : 2;
      x = xn;
      break;
    }
    // Taken after the movement tests, so a finished search does not pay for another gradient.
    const Vec3 gn = grad(xn);
    if (largest_abs(gn[0], gn[1], gn[2]) < kGradTol) {
      // Shares code 3 with the zero-direction stop, which also sets bit 0x1.
      crit = 3;
      x = xn;
      break;
    }
    // y is the change of the gradient and sv the step, the pair from which the inverse Hessian is
    // updated.
    const Vec3 y = {flush(gn[0] - g[0]), flush(gn[1] - g[1]), flush(gn[2] - g[2])};
    const Vec3 sv = {flush(s * d[0]), flush(s * d[1]), flush(s * d[2])};
    const Vec3 hy = mat_vec(H, y);
    const float ys = dot3(y, sv), yhy = dot3(y, hy);
    if (ys == 0.0f) flags |= 0x8;
    const float rho = flush(1.0f / ys);
    // The update is H + (ys + yhy) / ys^2 * sv sv' - (hy sv' + sv hy') / ys. A is the first
    // factor; B is twice rho because both cross terms coincide on the diagonal.
    const float A = flush(flush(rho * rho) * flush(ys + yhy)), B = flush(2.0f * rho);
    Mat3 Hn = H;
    bool nan = false;
    for (int v = 0; v < 3; ++v) {
      Hn[v][v] = flush(flush(flush(flush(A * sv[v]) * sv[v]) - flush(flush(B * sv[v]) * hy[v])) + H[v][v]);
      nan = nan || std::isnan(Hn[v][v]);
    }
    // Computes the entries above the diagonal and mirrors them, which keeps H exactly symmetric.
    for (int u = 0; u < 3; ++u)
      for (int w = u + 1; w < 3; ++w) {
        const float X = flush(std::fma(sv[w], hy[u], flush(sv[u] * hy[w])));
        Hn[u][w] = Hn[w][u] = flush(flush(flush(flush(A * sv[u]) * sv[w]) - flush(rho * X)) + H[u][w]);
        nan = nan || std::isnan(Hn[u][w]);
      }
    if (nan) flags |= 0x10;
    // Matrix, point and gradient advance together; the next y and direction assume they belong to
    // the same iterate.
    H = Hn;
    x = xn;
    g = gn;
    if (k >= max_iterations) {
      crit = 0;
      flags |= 0x40;
      break;
    }
  }
  // Two bits per parameter: 0x80, 0x200 and 0x800 for a value not above 0 (NaN included), 0x100,
  // 0x400 and 0x1000 for one above 1.
  for (int v = 0; v < 3; ++v) {
    if (!(x[v] > 0.0f)) flags |= 0x80 << (2 * v);
    if (x[v] > 1.0f) flags |= 0x100 << (2 * v);
  }
  // The event bits stay below 65536, so both parts can be recovered: bit 0x20 with 3 halvings
  // gives 196640.
  return {x[0], x[1], x[2], crit, k, flags + halvings * 65536};
}

HWOracleFit oracle_fit(std::span<const float> ts_in, std::int64_t n, std::int64_t batch_size, std::int64_t frequency,
                       std::int64_t start_periods, std::int64_t seasonal_code, float eps, std::int64_t trace_len,
                       bool stop_on_zero_direction, std::int64_t max_bfgs_iterations, std::int64_t max_halvings,
                       std::int64_t init_method) {
  HWOracleFit fit;
  fit.n = n;
  fit.batch_size = batch_size;
  fit.frequency = frequency;
  fit.additive = seasonal_code == 0;
  fit.trace_len = trace_len;
  const std::int64_t B = batch_size;
  const auto cells = [&](std::int64_t rows) { return static_cast<std::size_t>(rows * B); };
  fit.ts.assign(cells(n), 0.0f);
  for (std::int64_t i = 0; i < B; ++i)
    for (std::int64_t t = 0; t < n; ++t) fit.ts[t * B + i] = ts_in[i * n + t];

  const std::vector<float> wts = impl::internal::hw_filter_weights(frequency);
  const std::int64_t h = frequency / 2, L = static_cast<std::int64_t>(wts.size());
  // The centred window loses h rows at each end. Frequency 4 with 2 start periods gives h = 2, m =
  // 4 and a window of 5, so the last row read is 3 + 4 = 7.
  const std::int64_t m = start_periods * frequency - 2 * h;
  fit.ma_len = m;
  fit.ma.assign(cells(m), 0.0f);
  fit.detrended.assign(cells(m), 0.0f);
  fit.level0.assign(cells(1), 0.0f);
  fit.trend0.assign(cells(1), 0.0f);
  fit.season0.assign(cells(frequency), 0.0f);
  // The least-squares line through the moving average: weights of level and slope per row.
  const double md = static_cast<double>(m), tbar = (md + 1.0) * 0.5, sxx = std::fma(md, md, -1.0) * md / 12.0,
               inv_m = 1.0 / md;
  // lb yields the slope and la the intercept at t = 0, with t counted from 1. For m = 4, tbar is
  // 2.5 and sxx is 5, so the first row gets lb = -0.3 and la = 1.
  std::vector<float> la(static_cast<std::size_t>(m)), lb(static_cast<std::size_t>(m));
  for (std::int64_t t = 1; t <= m; ++t) {
    const double bt = (static_cast<double>(t) - tbar) / sxx;
    lb[t - 1] = static_cast<float>(bt);
    la[t - 1] = static_cast<float>(std::fma(bt, -tbar, inv_m));
  }
  core::parallel_ranges(B, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i) {
      for (std::int64_t k = 0; k < m; ++k) {
        float acc = 0.0f;
        for (std::int64_t j = 0; j < L; ++j) acc = flush(std::fma(wts[j], fit.ts[(k + j) * B + i], acc));
        fit.ma[k * B + i] = acc;
        // Row k of the average is centred on time k + h.
        const float y = fit.ts[(k + h) * B + i];
        fit.detrended[k * B + i] = fit.additive ? flush(y - acc) : flush(y / acc);
      }
      float total = 0.0f;
      for (std::int64_t u = 0; u < frequency; ++u) {
        float s = 0.0f;
        for (std::int64_t r = u; r < m; r += frequency) s = flush(s + fit.detrended[r * B + i]);
        // Number of rows u, u + frequency and so on below m: m = 8, frequency 4 and u = 1 give 2,
        // rows 1 and 5.
        const std::int64_t count = (m - u - 1) / frequency + 1;
        const float avg = flush(s / static_cast<float>(count));
        // Shifts from average rows to season slots: with frequency 4, u = 0 lands in slot 2 and u
        // = 3 in slot 1.
        fit.season0[((u + h) % frequency) * B + i] = avg;
        total = flush(total + avg);
      }
      // Normalises the slots to a mean of 0 (additive) or 1 (multiplicative), so they do not shift
      // the level.
      const float mean = flush(total / static_cast<float>(frequency));
      for (std::int64_t k = 0; k < frequency; ++k) {
        float& v = fit.season0[k * B + i];
        v = fit.additive ? flush(v - mean) : flush(v / mean);
      }
      float lv = 0.0f, tr = 0.0f;
      for (std::int64_t k = 0; k < m; ++k) {
        lv = flush(std::fma(la[k], fit.ma[k * B + i], lv));
        tr = flush(std::fma(lb[k], fit.ma[k * B + i], tr));
      }
      fit.level0[i] = lv;
      fit.trend0[i] = tr;
    }
  });
  if (init_method != 0 && init_method != 1) {
    throw Refusal("oracle_fit: initialization method code " + std::to_string(init_method) + " is not 0 or 1");
  }
  for (auto* v : {&fit.alpha, &fit.beta, &fit.gamma, &fit.sse}) v->assign(cells(1), 0.0f);
  for (auto* v : {&fit.level, &fit.trend, &fit.season}) v->assign(cells(n - frequency), 0.0f);
  fit.crit.assign(cells(1), 0);
  fit.nit.assign(cells(1), 0);
  fit.flags.assign(cells(1), 0);
  if (init_method == 0) {
    fit.trace.assign(cells(3 * trace_len), 0.0f);
    // Every series owns its scratch, trace rows and output slots: the series run as tasks.
    core::parallel_ranges(B, [&](std::int64_t i0, std::int64_t i1) {
      std::vector<float> buf(static_cast<std::size_t>(frequency), 0.0f);
      for (std::int64_t i = i0; i < i1; ++i) {
        const HWSearch r = _bfgs_search(i, fit, eps, stop_on_zero_direction, max_bfgs_iterations, max_halvings,
                                        fit.trace);
        fit.alpha[i] = clamp01(r.alpha);
        fit.beta[i] = clamp01(r.beta);
        fit.gamma[i] = clamp01(r.gamma);
        fit.crit[i] = r.crit;
        fit.nit[i] = r.nit;
        fit.flags[i] = r.flags;
        // Takes the unclamped point, but the recursion clamps it the same way, so the sum and the
        // components match the stored parameters.
        fit.sse[i] = oracle_eval(i, fit.ts, n, B, frequency, frequency, fit.level0[i], fit.trend0[i], buf,
                                 fit.season0, r.alpha, r.beta, r.gamma, fit.additive, true, fit.level, fit.trend,
                                 fit.season);
      }
    });
    return fit;
  }
  // On this path flags stay 0 and trace stays empty.
  fit.th.assign(cells(frequency + 5), 0.0f);
  std::vector<std::int32_t> crit(cells(1), 0), nit(cells(1), 0);
  core::parallel_ranges(B, [&](std::int64_t i0, std::int64_t i1) {
    // One scratch per range: its series run one after another, and ranges on different workers
    // share none.
    EstimateScratch w(frequency);
    for (std::int64_t i = i0; i < i1; ++i) estimate_one(i, fit, w, crit, nit);
  });
  for (std::int64_t i = 0; i < B; ++i) {
    fit.crit[i] = crit[i];
    fit.nit[i] = nit[i];
  }
  return fit;
}

}  // namespace deruzo::holtwinters::host::hw_oracle
