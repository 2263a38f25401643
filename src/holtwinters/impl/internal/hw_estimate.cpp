/*
 * Runs one seasonal smoothing recursion over a single series and sums the squared one-step errors.
 * Both evaluators advance through the same step function, so for equal inputs they follow the same
 * states. buf holds one season per slot, seeded from theta and overwritten once its time has used
 * it. The second evaluator also carries derivatives beside the states and turns them into
 * least-squares sums.
 */
#include "holtwinters/impl/internal/hw_estimate.hpp"

#include <algorithm>
#include <cmath>

#include "common/flush.hpp"

namespace deruzo::holtwinters::impl::internal {
namespace {

// A multiplicative season of this magnitude or less is replaced by this constant as a divisor.
constexpr float kSeasonGuard = 1e-6f;

// One time step of both recursions: the prediction, its error and the updated states.
struct Step {
  // w is the old level plus trend, e the prediction error, u the observation without its season, v
  // the observation without the new level.
  float y, s, w, e, u, l1, b1, v, s_new;
};

// Additive example with all three weights 0.5, l=10, b=1, s=2, y=15: w=11, prediction 13, e=2,
// u=13, l1=12, b1=1.5, v=3, s_new=2.5. The trend and v both need the new level, so l1 comes first.
Step step(float y, float s, float l, float b, float alpha, float beta, float gamma, float ca, float cb, float cg,
          bool additive) {
  Step r{};
  r.y = y;
  r.s = s;
  r.w = flush(l + b);
  const float pred = additive ? flush(r.w + s) : flush(r.w * s);
  r.e = flush(y - pred);
  r.u = additive ? flush(y - s) : flush(y / (std::fabs(s) > kSeasonGuard ? s : kSeasonGuard));
  r.l1 = flush(std::fma(r.u, alpha, flush(ca * r.w)));
  r.b1 = flush(std::fma(beta, flush(r.l1 - l), flush(b * cb)));
  r.v = additive ? flush(y - r.l1) : flush(y / r.l1);
  r.s_new = flush(std::fma(gamma, r.v, flush(cg * s)));
  return r;
}

}  // namespace

float _est_eval_plain(std::int64_t i, std::span<const float> ts, std::int64_t n, std::int64_t batch_size,
                      std::int64_t frequency, bool additive, float scale, float inv_scale,
                      std::span<const float> theta, std::span<float> buf, bool write, std::span<float> level,
                      std::span<float> trend, std::span<float> season) {
  const float alpha = theta[0], beta = theta[1], gamma = theta[2];
  const float ca = flush(1.0f - alpha), cb = flush(1.0f - beta), cg = flush(1.0f - gamma);
  float l = theta[3], b = theta[4], sse = 0.0f;
  for (std::int64_t k = 0; k < frequency; ++k) buf[k] = theta[5 + k];
  for (std::int64_t t = 0; t < n; ++t) {
    const std::int64_t k = t % frequency;
    const Step r = step(flush(scale * ts[t * batch_size + i]), buf[k], l, b, alpha, beta, gamma, ca, cb, cg, additive);
    sse = flush(std::fma(r.e, r.e, sse));
    buf[k] = r.s_new;
    // The first cycle counts in the error sum but is not stored: with frequency 4, time 4 fills
    // row 0.
    if (write && t >= frequency) {
      const std::int64_t at = (t - frequency) * batch_size + i;
      level[at] = flush(r.l1 * inv_scale);
      trend[at] = flush(r.b1 * inv_scale);
      season[at] = additive ? flush(r.s_new * inv_scale) : r.s_new;
    }
    l = r.l1;
    b = r.b1;
  }
  return sse;
}

float _est_eval_jac(std::int64_t i, std::span<const float> ts, std::int64_t n, std::int64_t batch_size,
                    std::int64_t frequency, bool additive, float scale, std::span<const float> theta,
                    std::span<float> buf, std::span<float> jtj, std::span<float> g, std::span<float> dl,
                    std::span<float> db, std::span<float> c, std::span<float> ds) {
  const std::int64_t P = frequency + 5;
  const float alpha = theta[0], beta = theta[1], gamma = theta[2];
  const float ca = flush(1.0f - alpha), cb = flush(1.0f - beta), cg = flush(1.0f - gamma);
  std::fill(jtj.begin(), jtj.begin() + P * P, 0.0f);
  std::fill(g.begin(), g.begin() + P, 0.0f);
  std::fill(dl.begin(), dl.begin() + P, 0.0f);
  std::fill(db.begin(), db.begin() + P, 0.0f);
  std::fill(ds.begin(), ds.begin() + frequency * P, 0.0f);
  // Before time 0 each state is itself a theta entry, so its derivative by that entry is 1 and by
  // the others 0.
  dl[3] = 1.0f;
  db[4] = 1.0f;
  for (std::int64_t k = 0; k < frequency; ++k) ds[k * P + 5 + k] = 1.0f;
  float l = theta[3], b = theta[4], sse = 0.0f;
  for (std::int64_t k = 0; k < frequency; ++k) buf[k] = theta[5 + k];
  for (std::int64_t t = 0; t < n; ++t) {
    const std::int64_t k = t % frequency;
    float* dsk = ds.data() + k * P;
    const Step r = step(flush(scale * ts[t * batch_size + i]), buf[k], l, b, alpha, beta, gamma, ca, cb, cg, additive);
    sse = flush(std::fma(r.e, r.e, sse));
    for (std::int64_t j = 0; j < P; ++j) {
      const float dw = flush(dl[j] + db[j]);
      // c is the derivative of the prediction; the multiplicative form is the product rule on w *
      // s. It must be taken before the states' derivatives advance.
      c[j] = additive ? flush(dsk[j] + dw) : flush(std::fma(r.s, dw, flush(r.w * dsk[j])));
    }
    for (std::int64_t j = 0; j < P; ++j) {
      // Common in the first cycle, where seasons of slots not yet reached have no effect on the
      // prediction.
      if (c[j] == 0.0f) continue;
      g[j] = flush(std::fma(r.e, c[j], g[j]));
      for (std::int64_t m = j; m < P; ++m) jtj[j * P + m] = flush(std::fma(c[j], c[m], jtj[j * P + m]));
    }
    float lam_s, kappa;
    if (additive) {
      lam_s = -alpha;
      kappa = -gamma;
    } else {
      // From u = y / s, the derivative by s is -u / s. Under the guard the divisor is constant, so
      // it is 0.
      lam_s = std::fabs(r.s) > kSeasonGuard ? -flush(flush(r.u / r.s) * alpha) : 0.0f;
      kappa = -flush(flush(r.v / r.l1) * gamma);
    }
    // Direct effects of beta on the new trend and of gamma on the new season, added for j = 1 and
    // j = 2 only.
    const float trend_step = flush(flush(r.l1 - l) - b), season_step = flush(r.v - r.s);
    for (std::int64_t j = 0; j < P; ++j) {
      const float dw = flush(dl[j] + db[j]);
      float dl1 = flush(std::fma(lam_s, dsk[j], flush(dw * ca)));
      if (j == 0) dl1 = flush(flush(r.u - r.w) + dl1);
      // Needs the old dl[j], so the three derivatives are stored only at the end of the pass.
      const float S = flush(dl1 - dl[j]);
      float db1 = flush(std::fma(beta, S, flush(cb * db[j])));
      if (j == 1) db1 = flush(db1 + trend_step);
      float ds1 = flush(std::fma(kappa, dl1, flush(cg * dsk[j])));
      if (j == 2) ds1 = flush(ds1 + season_step);
      dl[j] = dl1;
      db[j] = db1;
      dsk[j] = ds1;
    }
    buf[k] = r.s_new;
    l = r.l1;
    b = r.b1;
  }
  return sse;
}

}  // namespace deruzo::holtwinters::impl::internal
