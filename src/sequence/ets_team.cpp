/*
 * Fits the trend model without a season by evaluating its objective in 64 stretches. objective
 * folds each stretch into an affine map of (level, trend), scans the maps so that a stretch can
 * start from its own state, then replays the stretches for the squared errors. ets_team_replay
 * runs the simplex search over that objective and forecasts from ln and bn, which hold the final
 * state of the latest evaluation.
 */
#include "sequence/ets_team.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "sequence/ets.hpp"
#include "sequence/nm.hpp"

namespace deruzo::sequence::ets_team {

namespace {

using i64 = std::int64_t;
inline float bits(std::uint32_t b) { return std::bit_cast<float>(b); }
inline float fma_(float a, float b, float c) { return flush(std::fma(a, b, c)); }
inline float mul(float a, float b) { return flush(a * b); }

constexpr i64 kTeam = 64;

// combine(L, E): E first, then L.
Member combine(const Member& L, const Member& E) {
  // Substituting E's result into L gives the matrix L.P·E.P and the offset L.P·E.c + L.c, so the
  // order matters. In one dimension, E = 3s + 1 and L = 2s + 5 give 6s + 7.
  return {fma_(L.p00, E.p00, mul(L.p01, E.p10)), fma_(L.p00, E.p01, mul(L.p01, E.p11)),
          fma_(L.p10, E.p00, mul(L.p11, E.p10)), fma_(L.p10, E.p01, mul(L.p11, E.p11)),
          fma_(L.p00, E.c0, fma_(L.p01, E.c1, L.c0)), fma_(L.p10, E.c0, fma_(L.p11, E.c1, L.c1))};
}

}  // namespace

float objective(const float* y, i64 n, float alpha, float beta, float phi, float l0, float b0, Member* rec, float& ln,
                float& bn) {
  // The recursion as a map: l' = (1 - alpha)·l + phi·(1 - alpha)·b + alpha·y and b' = -beta·l +
  // phi·(1 - beta)·b + beta·y.
  const float u = flush(1.0f - alpha), w = flush(0.0f - beta);
  const float q0 = mul(phi, u), q1 = mul(phi, flush(1.0f - beta));
  // Rounded up, so trailing members may be empty: n = 100 gives len 2, and members 50 to 63 hold
  // nothing.
  const i64 len = (n + kTeam - 1) / kTeam;
  auto lo_of = [&](i64 j) { return std::min(j * len, n); };
  for (i64 j = 0; j < kTeam; ++j) {
    // Starts as the identity, so an empty member passes the state on unchanged.
    Member r{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    for (i64 t = lo_of(j); t < lo_of(j + 1); ++t) {
      const float yt = flush(y[t]);
      const Member o = r;
      r.p00 = fma_(u, o.p00, mul(q0, o.p10));
      r.p01 = fma_(u, o.p01, mul(q0, o.p11));
      r.p10 = fma_(w, o.p00, mul(q1, o.p10));
      r.p11 = fma_(w, o.p01, mul(q1, o.p11));
      r.c0 = fma_(u, o.c0, fma_(q0, o.c1, mul(alpha, yt)));
      r.c1 = fma_(w, o.c0, fma_(q1, o.c1, mul(beta, yt)));
    }
    rec[j] = r;
  }
  for (i64 d = 1; d < kTeam; d *= 2)
    for (i64 i = kTeam - 1; i >= d; --i) rec[i] = combine(rec[i], rec[i - d]);
  float total = 0.0f;
  for (i64 j = 0; j < kTeam; ++j) {
    float l = l0, b = b0;
    if (j >= 1) {
      const Member& e = rec[j - 1];
      l = fma_(e.p00, l0, fma_(e.p01, b0, e.c0));
      b = fma_(e.p10, l0, fma_(e.p11, b0, e.c1));
    }
    float partial = 0.0f;
    const i64 lo = lo_of(j), hi = lo_of(j + 1);
    for (i64 t = lo; t < hi; ++t) {
      const float yh = fma_(phi, b, l);
      const float e = flush(flush(y[t]) - yh);
      partial = fma_(e, e, partial);
      l = fma_(alpha, e, yh);
      b = fma_(beta, e, mul(phi, b));
    }
    // The last non-empty member alone meets both conditions, so empty ones behind it cannot
    // overwrite the final state.
    if (lo < hi && hi == n) ln = l, bn = b;
    total = flush(total + partial);
  }
  const float v = total > 0.0f ? checks::numerics::portable_logf(total)
                               : checks::numerics::portable_logf(flush(total + bits(0x322BCC77u)));
  const float V = mul(v, static_cast<float>(n));
  return V > -1e10f ? V : -1e10f;
}

i64 start_point(const float* y, i64 n, const ops::Args& a, float* scratch, float* x0, float* lower, float* upper) {
  const auto es = ops::slots_of<ets::EtsSlots>(a);
  const bool damped = es.i.damped != 0;
  const bool fa = (es.i.fixed & 1) == 0, fb = (es.i.fixed & 2) == 0, fph = damped && (es.i.fixed & 4) == 0;
  const float lo4 = bits(0x38D1B717u), top = bits(0x3F7FF972u), big = bits(0x7F61B1E6u);
  const float a0 = fa ? bits(0x3E4CDC87u) : flush(es.f.alpha);
  const float amax = a0 < top ? a0 : top;
  // Level and trend from the first min(n, 10) observations: the general kernel's rule.
  ets::Model md{};
  md.n = n;
  md.m = 1;
  md.trend = true;
  float l0, b0;
  // md is zeroed, so season_kind is 0 and nothing is written through the null xs.
  ets::initial_states(y, md, scratch, l0, b0, nullptr);
  i64 k = 0;
  auto put = [&](float v, float lo, float hi) {
    x0[k] = v, lower[k] = lo, upper[k] = hi;
    ++k;
  };
  if (fa) put(a0, lo4, top);
  if (fb) put(flush(std::fma(flush(amax - lo4), bits(0x3DCCCCCDu), lo4)), lo4, amax);
  if (fph) put(bits(0x3F7A6B51u), bits(0x3F4CCCCDu), bits(0x3F7AE148u));
  // Level and trend go last, which is why eval finds them at k - 2 and k - 1.
  put(l0, -big, big);
  put(b0, -big, big);
  return k;
}

void ets_team_replay(i64 b, const ops::Args& a) {
  const auto es = ops::slots_of<ets::EtsSlots>(a);
  const i64 n = es.i.n, h = es.i.h, W = es.i.work_per_series, fixed = es.i.fixed;
  const bool damped = es.i.damped != 0;
  const float* y = es.p.y + b * n;
  float* fc = es.p.forecast + b * h;
  float* info = es.p.info + b * 10;
  float* ws = es.p.work + b * W;
  const bool fa = (fixed & 1) == 0, fb = (fixed & 2) == 0, fph = damped && (fixed & 4) == 0;
  const float a0 = fa ? bits(0x3E4CDC87u) : flush(es.f.alpha);
  const float fixed_beta = flush(es.f.beta), fixed_phi = damped ? flush(es.f.phi) : 1.0f;
  float* x0 = ws;
  float* lower = ws + 8;
  float* upper = ws + 16;
  // The scratch shares ws + 24 with the simplex below, so the start point must be finished before
  // the simplex is built.
  const i64 k = start_point(y, n, a, ws + 24, x0, lower, upper);

  Member rec[kTeam];
  std::memset(rec, 0, sizeof rec);
  float ln = 0.0f, bn = 0.0f;
  auto eval = [&](const float* x) {
    i64 j = 0;
    const float al = fa ? x[j++] : a0;
    const float be = fb ? x[j++] : fixed_beta;
    const float ph = fph ? x[j++] : fixed_phi;
    return objective(y, n, al, be, ph, x[k - 2], x[k - 1], rec, ln, bn);
  };
  float* simplex = ws + 24;
  float* values = simplex + (k + 1) * k;
  float* pts = values + k + 1;
  const nm::Work w{simplex, values, pts, pts + k, pts + 2 * k, pts + 3 * k, lower, upper};
  nm::start_simplex(x0, k, w, eval);
  const nm::Result r = nm::minimize(k, w, nm::Settings{1000, bits(0x38D1B717u)}, nm::coefficients(k), eval);
  std::memcpy(x0, simplex + r.best * k, sizeof(float) * static_cast<std::size_t>(k));
  // The last point tried need not be the best, so this call brings the best point's final state
  // into ln and bn.
  const float V = eval(x0);

  i64 j = 0;
  const float al = fa ? x0[j++] : a0;
  const float be = fb ? x0[j++] : fixed_beta;
  const float ph = fph ? x0[j++] : fixed_phi;
  // Phi sums the powers of phi up to the current step: 0.8, 1.44, 1.952 for phi = 0.8.
  float pi = ph, Phi = ph;
  for (i64 t = 0; t < h; ++t) {
    fc[t] = fma_(Phi, bn, ln);
    pi = mul(pi, ph);
    Phi = flush(Phi + pi);
  }
  info[0] = al;
  info[1] = be;
  info[2] = ph;
  info[3] = x0[k - 2];
  info[4] = x0[k - 1];
  info[5] = V;
  info[6] = static_cast<float>(r.count);
  info[7] = static_cast<float>(k);
  info[8] = 0.0f;
  info[9] = 0.0f;
}

}  // namespace deruzo::sequence::ets_team
