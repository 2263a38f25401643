/*
 * Trains linear models by stochastic gradient descent for regression, one-class, two-class and
 * one-against-rest problems. The entry point decodes the settings, builds a label column per
 * problem and runs each problem through either a sample-by-sample trainer or a mini-batch trainer.
 * Both trainers share the loss and slope functions, the rate schedule, the seeded row order and
 * the stopping rule, and return the epochs run, or -1 after clearing a diverged model. Problems
 * write separate slices of the buffers, so they run in parallel, and the summary is written only
 * after all have ended. Results depend on the order of the rounded operations, so rearranging a
 * sum changes the output.
 */
#include "x_linear/sgd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "core/splitmix64.hpp"
#include "x_linear/ff.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/ops.hpp"
#include "x_linear/vfold.hpp"

namespace deruzo::x_linear {

namespace {

using checks::numerics::portable_expf;
using checks::numerics::portable_logf;
using checks::numerics::portable_sqrtf;

// Plays three parts: the starting value of the best objective, the bound past which a weight
// counts as diverged, and, negated, the tolerance at or below which the stopping test is off.
constexpr float kHuge = 3.0e38f;       // bits 0x7F61B1E6
constexpr float kClip = 1.0e12f;       // bits 0x5368D4A5
constexpr float kRescale = 1.0e-9f;    // bits 0x3089705F
constexpr float kMinEta = 1.0e-6f;     // bits 0x358637BD

inline float ex(float v) { return flush(portable_expf(flush(v))); }
inline float ln(float v) { return flush(portable_logf(flush(v))); }
inline bool is_zero(float v) { return v == 0.0f; }

float clip(float g) {
  if (g < -kClip) return -kClip;
  if (g > kClip) return kClip;
  return g;  // a NaN passes
}

// Blocks of 32 absolute values, each summed in order from +0, the block sums added in
// order (in_order) or by the vector fold's pairwise tree.
float abs_sum_in_order(const float* v, std::int64_t d) {
  float total = 0.0f;
  // Float addition is not associative, so the block length of 32 and the order of the blocks are
  // part of the result.
  for (std::int64_t lo = 0; lo < d; lo += 32) {
    float acc = 0.0f;
    for (std::int64_t j = lo; j < std::min(lo + 32, d); ++j) acc = fl::add(acc, std::fabs(flush(v[j])));
    total = fl::add(total, acc);
  }
  return total;
}

float abs_sum_tree(const float* v, std::int64_t d) {
  // At least one element is allocated, so that d = 0 still hands valid pointers to the fold.
  std::vector<float> a(static_cast<std::size_t>(std::max<std::int64_t>(d, 1)));
  std::vector<float> one(a.size(), 1.0f);
  for (std::int64_t j = 0; j < d; ++j) a[j] = std::fabs(flush(v[j]));
  // |v_j| * 1 chained by fused multiply-adds is the flushed sum of |v_j|.
  return _vfold_serial(a.data(), 0, one.data(), 0, d);
}

// One fused multiply-add chain of x_j^2 over all d features.
float row_norm(const float* x, std::int64_t d) {
  float acc = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) acc = fl::fma(x[j], x[j], acc);
  return acc;
}

// The learning-rate schedule's opt constant and per-step rate.
struct Schedule {
  // Code 1 decays with the step count from a start derived from alpha, code 2 divides eta0 by a
  // power of t, and the other codes keep the rate they are given.
  std::int64_t lr;
  float alpha, eta0, power_t, opt = 0.0f;
  Schedule(const SgdSettings& s, float alpha_f, float eta0_f)
      : lr(s.lr), alpha(alpha_f), eta0(eta0_f), power_t(s.power_t) {
    if (lr == 1) {
      // Picks opt so that the first rate is typw / g1. For alpha = 0.0001 and loss 0, typw is
      // sqrt(1 / 0.01) = 10, the slope -1 is raised to 1, and opt is 1 / (10 * 0.0001) = 1000; at
      // t = 1 the rate is then 1 / (1000 * 0.0001) = 10.
      const float typw = flush(portable_sqrtf(fl::div(1.0f, flush(portable_sqrtf(flush(alpha))))));
      const float g = sgd_dloss(s.loss, 1.0f, -typw, s.eps);
      const float g1 = g < 1.0f ? 1.0f : g;
      opt = fl::div(1.0f, fl::mul(fl::div(typw, g1), alpha));
    }
  }
  float rate(std::int64_t t, float eta) const {
    const float tf = flush(static_cast<float>(t));
    if (lr == 1) return fl::div(1.0f, fl::mul(fl::sub(fl::add(tf, opt), 1.0f), alpha));
    if (lr == 2) {
      if (power_t == 0.0f) return fl::div(eta0, 1.0f);
      // t to the power power_t, computed as exp(power_t * ln t). With eta0 = 0.1 and power_t =
      // 0.5, step 4 gets 0.1 / 2 = 0.05.
      const float pw = flush(portable_expf(power_t * ln(tf)));
      return fl::div(eta0, pw);
    }
    // Handing the rate back unchanged lets a reduction made by stop_after_epoch last into the next
    // epochs.
    return eta;
  }
};

// The stopping rule of an epoch end; returns true when the run stops.
bool stop_after_epoch(float obj, float tol, std::int64_t nic, std::int64_t lr, float& best, std::int64_t& bad,
                      float& eta) {
  // An epoch is bad unless it improves on the best by at least tol. With best 0.50 and tol 0.01,
  // an objective of 0.495 is bad, because 0.49 < 0.495. One good epoch resets the count.
  if (tol > -kHuge && fl::sub(best, tol) < obj) {
    ++bad;
  } else {
    bad = 0;
  }
  // Must follow the test above, which needs the old best. A bad epoch can still lower it.
  if (obj < best) best = obj;
  if (bad >= nic) {
    bad = 0;
    // Schedule 3 answers a stall by cutting the rate to a fifth and going on; it stops only once
    // the rate is at or below kMinEta. The other schedules stop at the first stall.
    if (lr == 3 && eta > kMinEta) {
      eta = fl::div(eta, 5.0f);
      return false;
    }
    return true;
  }
  return false;
}

// The comparison is false for a NaN, so NaN counts as diverged along with infinities and huge
// values.
bool finite_huge(float v) { return std::fabs(v) < kHuge; }

}  // namespace

// Codes 0 to 4 work on z = y * p and expect labels of -1 and 1; the codes from 10 up work on the
// difference between prediction and target. Any unlisted code falls to the squared
// epsilon-insensitive loss. The codes must keep the same meaning in sgd_dloss.
float sgd_loss(std::int64_t code, float y_in, float p_in, float eps_in) {
  const float y = flush(y_in), p = flush(p_in), eps = flush(eps_in);
  const float z = fl::mul(y, p), r = fl::sub(p, y);
  const float r2 = fl::mul(r, r), omz = fl::sub(1.0f, z);
  switch (code) {
    case 0:
      return z <= 1.0f ? omz : 0.0f;
    case 4:
      return z <= 0.0f ? fl::sub(0.0f, z) : 0.0f;
    case 1:
      // Beyond 18, exp(-z) is too small to change 1.0f, so the logarithm would return 0; its limit
      // exp(-z) is used instead. Below -18 the loss is -z to within rounding, and the large
      // exponential is avoided.
      if (z > 18.0f) return ex(-z);
      if (z < -18.0f) return -z;
      return ln(fl::add(ex(-z), 1.0f));
    case 2:
      if (z >= 1.0f) return 0.0f;
      if (z >= -1.0f) return fl::mul(omz, omz);
      // The straight line meets the square at z = -1, where both give 4.
      return fl::mul(z, -4.0f);
    case 3:
      return omz > 0.0f ? fl::mul(omz, omz) : 0.0f;
    case 10:
      return fl::mul(r2, 0.5f);
    case 11: {
      const float ar = std::fabs(r);
      // Quadratic near zero and linear beyond eps: with eps = 1, a difference of 3 costs 1 * 3 -
      // 0.5 = 2.5.
      return ar <= eps ? fl::mul(r2, 0.5f) : fl::sub(fl::mul(eps, ar), fl::mul(fl::mul(eps, eps), 0.5f));
    }
    case 12: {
      const float u = fl::sub(std::fabs(fl::sub(y, p)), eps);
      return u > 0.0f ? u : 0.0f;
    }
    default: {
      const float u = fl::sub(std::fabs(fl::sub(y, p)), eps);
      return u > 0.0f ? fl::mul(u, u) : 0.0f;
    }
  }
}

// Slope of sgd_loss with respect to the prediction p, using the same codes and branch limits. A
// negative value means that raising p lowers the loss.
float sgd_dloss(std::int64_t code, float y_in, float p_in, float eps_in) {
  const float y = flush(y_in), p = flush(p_in), eps = flush(eps_in);
  const float z = fl::mul(y, p), r = fl::sub(p, y);
  const float omz = fl::sub(1.0f, z);
  switch (code) {
    case 0:
      return z <= 1.0f ? -y_in : 0.0f;
    case 4:
      return z <= 0.0f ? -y_in : 0.0f;
    case 1:
      if (z > 18.0f) return fl::mul(-y, ex(-z));
      if (z < -18.0f) return -y;
      return fl::div(-y, fl::add(ex(z), 1.0f));
    case 2:
      if (z >= 1.0f) return 0.0f;
      if (z >= -1.0f) return fl::mul(-y, fl::add(omz, omz));
      return fl::mul(y, -4.0f);
    case 3:
      return omz > 0.0f ? fl::mul(omz, fl::mul(y, -2.0f)) : 0.0f;
    case 10:
      return r;
    case 11:
      if (std::fabs(r) <= eps) return r;
      return r > 0.0f ? eps : -eps;
    case 12: {
      const float ymp = fl::sub(y, p);
      if (ymp > eps) return -1.0f;
      return ymp < -eps ? 1.0f : 0.0f;
    }
    default: {
      const float ymp = fl::sub(y, p);
      // With y = 3, p = 1 and eps = 0.5, the excess is 1.5 and the slope -3, which pushes p up
      // towards y.
      if (ymp > eps) return fl::mul(fl::sub(ymp, eps), -2.0f);
      if (ymp < -eps) return fl::mul(fl::sub(fl::sub(p, y), eps), 2.0f);
      return 0.0f;
    }
  }
}

void sgd_epoch_order(std::uint64_t seed, std::int64_t e, std::int64_t n, std::int32_t* order) {
  // The order is a function of seed and epoch number alone, so no generator state passes from one
  // epoch to the next.
  const std::uint64_t key = core::splitmix64_mix(seed + static_cast<std::uint64_t>(e) * core::kSplitMix64Gamma);
  // Finds the half width h in bits so that 2^(2h) covers n. For n = 10, h = 2 gives a domain of 16
  // values, never more than 4n.
  int h = 1;
  while ((std::uint64_t{1} << (2 * h)) < static_cast<std::uint64_t>(n)) ++h;
  const std::uint64_t mask = (std::uint64_t{1} << h) - 1;
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint64_t x = static_cast<std::uint64_t>(i);
    // Four Feistel rounds permute the whole domain, and a result of n or more is sent through
    // again until it falls below n. As the mapping is one-to-one and starts from i < n, the walk
    // must end, and no two rows get the same value. Changing the rounds so that they can't be
    // inverted would break both properties.
    do {
      std::uint64_t L = x >> h, R = x & mask, r = key;
      for (int round = 0; round < 4; ++round) {
        const std::uint64_t f = core::splitmix64_mix(r ^ R);
        r += 0xB4D75D91C671DC92ull;
        const std::uint64_t nr = L ^ (f & mask);
        L = R;
        R = nr;
      }
      x = (L << h) | R;
    } while (x >= static_cast<std::uint64_t>(n));
    order[i] = static_cast<std::int32_t>(x);
  }
}

std::int64_t sgd_one(const float* X, const float* lab, std::int64_t n, std::int64_t d, const SgdSettings& s,
                     std::uint64_t seed, float* v, float* icpt, float* q, std::int32_t* order, const float* swp,
                     float pos_w, float neg_w) {
  const float alpha = flush(s.alpha), eta0 = flush(s.eta0), tol = flush(s.tol), l1r = flush(s.l1r);
  // The effective L1 share: 0 for penalty 1, 1 for penalty 2, otherwise the configured ratio.
  // Penalty 0 also takes the ratio, but the l2 and l1p flags then keep it out of the updates.
  const float l1 = s.penalty == 1 ? 0.0f : (s.penalty == 2 ? 1.0f : l1r);
  const float ds = fl::mul(fl::sub(1.0f, l1), alpha);
  const float dr = fl::mul(fl::sub(1.0f, l1), 0.5f);
  std::fill(v, v + d, 0.0f);
  std::fill(q, q + d, 0.0f);
  // The real weights are v times scale, with scale held in float-float. L2 decay then changes one
  // number per sample rather than d weights, and every reader of v has to apply the scale.
  FF scale{1.0f, 0.0f};
  // One-class mode tracks one minus the offset, so starting at 1 means an offset of 0; the
  // conversion back happens at the end.
  FF b{s.one_class ? 1.0f : 0.0f, 0.0f};
  // u is the L1 penalty each weight could have received so far, and q[j] the signed amount that
  // weight j has actually received.
  float u = 0.0f, eta = eta0, best = kHuge;
  std::int64_t t = 1, bad = 0, epochs = 0;
  for (std::int64_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>(i);
  const Schedule sched(s, alpha, eta0);
  const bool l2 = s.penalty == 1 || s.penalty == 3, l1p = s.penalty == 2 || s.penalty == 3;
  const bool pa = s.lr == 5 || s.lr == 6;
  auto coef = [&](std::int64_t j) {
    return scale.lo == 0.0f ? fl::mul(v[j], scale.hi) : fl::fma(v[j], scale.hi, fl::mul(scale.lo, v[j]));
  };

  for (std::int64_t e = 1; e <= s.max_iter; ++e) {
    epochs = e;
    if (s.do_shuffle && n >= 1) sgd_epoch_order(seed, e, n, order);
    float sumloss = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t row = order[i];
      const float* x = X + row * d;
      const float ys = lab[row];
      eta = sched.rate(t, eta);
      const float dot = dot_blocks_in_order(x, v, d);
      const float p0 = scale.lo == 0.0f ? fl::mul(dot, scale.hi) : fl::fma(dot, scale.hi, fl::mul(dot, scale.lo));
      const float p = s.one_class ? fl::add(fl::add(p0, b.lo), b.hi) : fl::add(p0, b.hi);
      // Subtracting 1 from b.hi before adding b.lo keeps the low part, which would be lost beside
      // a value near 1.
      const float m = fl::add(p0, fl::add(b.lo, fl::sub(b.hi, 1.0f)));
      float L = sgd_loss(s.loss, ys, p, s.eps);
      if (s.one_class && s.loss == 0) L = m <= 0.0f ? -m : 0.0f;
      sumloss = fl::add(sumloss, L);
      float upd;
      if (pa) {
        const float nrm = row_norm(x, d);
        if (s.lr == 5) {
          // A row of zeros would divide by zero. Leaving here also skips the intercept, the L1
          // step and the step count, though its loss has been added already.
          if (is_zero(nrm)) continue;
          // Schedule 5 caps the step at eta0, while schedule 6 softens the divisor. With loss 1,
          // squared norm 4 and eta0 = 1 they give 0.25 and 1 / 4.5, about 0.222.
          const float ratio = fl::div(L, nrm);
          upd = eta0 <= ratio ? eta0 : ratio;
        } else {
          upd = fl::div(L, fl::add(nrm, fl::div(0.5f, eta0)));
        }
        if (s.loss == 0) {
          upd = fl::mul(upd, ys);
        } else if (fl::sub(ys, p) < 0.0f) {
          upd = -upd;
        }
      } else {
        // The penalty terms cost a pass over all weights per sample and serve only the stopping
        // test, so they are left out when that test is off.
        if (tol > -kHuge) {
          if (s.penalty != 0) {
            const float sc = scale.hi, sc2 = fl::mul(sc, sc);
            const float sq = dot_blocks_in_order(v, v, d), a = abs_sum_in_order(v, d);
            sumloss = fl::add(sumloss, fl::mul(fl::add(fl::mul(fl::mul(sq, sc2), dr), fl::mul(fl::mul(a, sc), l1)), alpha));
          }
          if (s.one_class) sumloss = fl::add(sumloss, fl::mul(b.hi, alpha));
        }
        float g = sgd_dloss(s.loss, ys, p, s.eps);
        if (s.one_class && s.loss == 0) g = m <= 0.0f ? -1.0f : 0.0f;
        upd = fl::mul(-eta, clip(g));
      }
      if (s.has_sw || s.has_cw) {
        const float cw = s.has_cw ? (ys > 0.0f ? pos_w : neg_w) : 1.0f;
        const float sw = s.has_sw ? swp[row] : 1.0f;
        upd = fl::mul(upd, fl::mul(cw, sw));
      }
      // The one-class objective has a term in the offset itself, so the intercept moves by -eta *
      // alpha even when the sample gives no gradient.
      const float icu = s.one_class ? fl::sub(upd, fl::mul(eta, alpha)) : 0.0f;
      if (l2) {
        const float c = fl::mul(eta, ds);
        // A decay of 1 or more would flip the sign of the weights, so the scale becomes zero
        // instead. The fold below then clears v and resets the scale to 1, before anything is
        // divided by it.
        if (!(fl::sub(1.0f, c) > 0.0f)) {
          scale = {0.0f, 0.0f};
        } else {
          // scale times (1 - c), with the rounding errors of the product and the difference
          // carried in the low part. With eta = 0.1 and ds = 0.01, a scale of 1 becomes 0.999.
          const FF pe = two_prod(c, scale.hi);
          const FF se = two_sum(scale.hi, -pe.hi);
          const float err = fl::add(fl::sub(scale.lo, fl::fma(scale.lo, c, pe.lo)), se.lo);
          scale = fast_two_sum(se.hi, err);
        }
        // Folding the scale into v keeps later updates, which are divided by the scale, from
        // growing without bound.
        if (scale.hi < kRescale) {
          for (std::int64_t j = 0; j < d; ++j)
            v[j] = scale.lo == 0.0f ? fl::mul(v[j], scale.hi) : fl::fma(scale.hi, v[j], fl::mul(v[j], scale.lo));
          scale = {1.0f, 0.0f};
        }
      }
      if (!is_zero(upd)) {
        // Dividing by the scale makes the real weights move by upd * x. The next line corrects the
        // quotient to first order for the low part. This comes after the decay, so the new
        // contribution is not shrunk by its own step.
        float cc = fl::div(upd, scale.hi);
        if (scale.lo != 0.0f) cc = fl::fma(-fl::div(scale.lo, scale.hi), cc, cc);
        lower_row_fma(v, cc, x, d);
      }
      if (s.fit_intercept) {
        if (s.one_class) {
          if (!is_zero(icu)) b = ff_add_f(b, icu);
        } else if (!is_zero(upd)) {
          b.hi = fl::add(upd, b.hi);
        }
      }
      if (l1p) {
        // Each weight is charged the penalty it still owes. With scale 1, weight 0.3, u = 0.2 and
        // q = -0.15, it drops by 0.05 to 0.25 and q becomes -0.2. A weight that would cross zero
        // stops there, and q records only the part applied.
        u = fl::add(u, fl::mul(fl::mul(eta, l1), alpha));
        for (std::int64_t j = 0; j < d; ++j) {
          const float z = flush(v[j]);
          if (z > 0.0f) {
            const float nv = fl::sub(z, fl::div(fl::add(u, q[j]), scale.hi));
            v[j] = nv <= 0.0f ? 0.0f : nv;
          } else if (z < 0.0f) {
            const float nv = fl::add(z, fl::div(fl::sub(u, q[j]), scale.hi));
            v[j] = nv >= 0.0f ? 0.0f : nv;
          }
          q[j] = fl::add(q[j], fl::mul(scale.hi, fl::sub(v[j], z)));
        }
      }
      ++t;
    }
    bool diverged = !finite_huge(b.hi);
    for (std::int64_t j = 0; j < d && !diverged; ++j) diverged = !finite_huge(coef(j));
    if (diverged) {
      std::fill(v, v + d, 0.0f);
      *icpt = 0.0f;
      return -1;
    }
    const float mean = fl::div(sumloss, flush(static_cast<float>(n)));
    if (stop_after_epoch(mean, tol, s.nic, s.lr, best, bad, eta)) break;
  }
  // Callers get the real weights, so the scale is multiplied in here; v was only the unscaled part
  // until now.
  for (std::int64_t j = 0; j < d; ++j) v[j] = coef(j);
  *icpt = s.one_class ? fl::sub(fl::sub(1.0f, b.hi), b.lo) : b.hi;
  return epochs;
}

std::int64_t sgd_mb_one(const float* X, const float* lab, std::int64_t n, std::int64_t d, const SgdSettings& s,
                        std::uint64_t seed, float* v, float* icpt, std::int32_t* order, const float* swp, float pos_w,
                        float neg_w, float* scratch) {
  const float alpha = flush(s.alpha), eta0 = flush(s.eta0), tol = flush(s.tol), l1r = flush(s.l1r);
  const float l1 = s.penalty == 1 ? 0.0f : (s.penalty == 2 ? 1.0f : l1r);
  const float A2 = fl::mul(alpha, fl::sub(1.0f, l1)), A1 = fl::mul(alpha, l1);
  const float dr = fl::mul(fl::sub(1.0f, l1), 0.5f);
  const float half_eta0 = fl::div(0.5f, eta0);
  // sgd_fit sizes the scratch buffer with this same formula, so the two must stay equal.
  const std::int64_t B = std::min<std::int64_t>(s.batch, std::max<std::int64_t>(n, 1));
  // Chosen from the configured batch size, not from the size capped by n, and it fixes how the
  // gradient sums are grouped and rounded.
  const std::int64_t K = s.batch < 257 ? 32 : 256;
  std::fill(v, v + d, 0.0f);
  FF b{s.one_class ? 1.0f : 0.0f, 0.0f};
  float eta = eta0, best = kHuge;
  std::int64_t t = 1, bad = 0, epochs = 0;
  for (std::int64_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>(i);
  const Schedule sched(s, alpha, eta0);
  const bool pa = s.lr == 5 || s.lr == 6;
  // Scratch: per-sample gradient values and losses (B each), the gradient (d), the
  // intercept gradient and the loss of the batch.
  float* gi = scratch;
  float* Ls = gi + B;
  float* grad = Ls + B;
  float* mg = grad + d;  // margins of the one-class mode (B)
  std::vector<float> chunk(static_cast<std::size_t>(std::max<std::int64_t>(d, 1)));

  for (std::int64_t e = 1; e <= s.max_iter; ++e) {
    epochs = e;
    if (s.do_shuffle && n >= 1) sgd_epoch_order(seed, e, n, order);
    float eloss = 0.0f;
    for (std::int64_t pos = 0; pos < n; pos += B) {
      const std::int64_t Bc = std::min(B, n - pos);
      const float Bcf = flush(static_cast<float>(Bc));
      const std::int32_t* rows = order + pos;
      // The passive-aggressive schedules 5 and 6 put the whole step into g, so the rate must be 1
      // to leave it unscaled.
      eta = pa ? 1.0f : sched.rate(t, eta);
      float ob_step = 0.0f;  // the one-class intercept step without sample weights
      if (!s.one_class) {
        for (std::int64_t i = 0; i < Bc; ++i) {
          const std::int64_t row = rows[i];
          const float* x = X + row * d;
          const float ys = lab[row];
          const float p = fl::add(dot_blocks_in_order(x, v, d), b.hi);
          float g, L;
          if (pa) {
            L = sgd_loss(s.loss, ys, p, s.eps);
            const float nrm = row_norm(x, d);
            float upd;
            if (s.lr == 5) {
              const float ratio = fl::div(L, nrm);
              upd = is_zero(nrm) ? 0.0f : (eta0 <= ratio ? eta0 : ratio);
            } else {
              upd = fl::div(L, fl::add(nrm, half_eta0));
            }
            if (s.loss == 0) {
              upd = fl::mul(upd, ys);
            } else if (fl::sub(ys, p) < 0.0f) {
              upd = -upd;
            }
            // Negated because the weight update below subtracts the gradient, whereas upd is an
            // amount to add.
            g = -upd;
          } else {
            g = clip(sgd_dloss(s.loss, ys, p, s.eps));
            L = sgd_loss(s.loss, ys, p, s.eps);
          }
          if (s.has_sw || s.has_cw) {
            const float cw = s.has_cw ? (ys > 0.0f ? pos_w : neg_w) : 1.0f;
            const float sw = s.has_sw ? swp[row] : 1.0f;
            g = fl::mul(g, fl::mul(cw, sw));
          }
          gi[i] = g;
          Ls[i] = L;
        }
      } else {
        const float off = fl::add(b.lo, fl::sub(b.hi, 1.0f));
        for (std::int64_t i = 0; i < Bc; ++i) mg[i] = fl::add(dot_blocks_in_order(X + rows[i] * d, v, d), off);
        if (s.has_sw) {
          for (std::int64_t i = 0; i < Bc; ++i) {
            const bool viol = mg[i] <= 0.0f;
            gi[i] = viol ? -flush(swp[rows[i]]) : 0.0f;
            Ls[i] = viol ? -mg[i] : 0.0f;
          }
        } else if (s.fit_intercept) {
          // The intercept step depends on how many samples violate the margin, and that number
          // depends on the step. step(k) is the move k violators would cause; cnt(k) is how many
          // would still violate after it.
          auto step = [&](std::int64_t k) {
            const float kf = flush(static_cast<float>(k));
            return s.bsum ? fl::mul(fl::sub(kf, fl::mul(alpha, Bcf)), eta) : fl::mul(fl::sub(fl::div(kf, Bcf), alpha), eta);
          };
          auto cnt = [&](std::int64_t k) {
            const float st = step(k);
            std::int64_t c = 0;
            for (std::int64_t i = 0; i < Bc; ++i) c += fl::add(st, mg[i]) <= 0.0f;
            return c;
          };
          // Finds the smallest k with cnt(k) <= k. The search works because a larger k raises
          // every margin. With margins -0.5, -0.25 and 0.5, alpha 0, eta 0.375 and averaging,
          // step(k) is 0.125k: cnt(1) = 2 moves lo to 2, cnt(2) = 2 ends the search at k = 2.
          std::int64_t lo = 0, hi = Bc;
          while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (mid < cnt(mid)) {
              lo = mid + 1;
            } else {
              hi = mid;
            }
          }
          const std::int64_t k = lo;
          const float sk = step(k);
          std::int64_t chosen = 0;
          for (std::int64_t i = 0; i < Bc; ++i) {
            const float mk = fl::add(sk, mg[i]);
            const bool viol = mk <= 0.0f;
            gi[i] = viol ? -lab[rows[i]] : 0.0f;
            Ls[i] = viol ? -mk : 0.0f;
            chosen += viol;
          }
          // The last step can lift samples just past zero, leaving fewer than k. Those that
          // violated at step(k - 1) fill the gap in batch order, so the gradient matches the
          // intercept step. A single margin of -0.125 with step(1) = 0.25 is such a case.
          if (chosen < k) {
            const float sk1 = step(k - 1);
            for (std::int64_t i = 0; i < Bc && chosen < k; ++i) {
              if (gi[i] != 0.0f || !(fl::add(sk1, mg[i]) <= 0.0f)) continue;
              gi[i] = -lab[rows[i]];
              ++chosen;
            }
          }
          ob_step = sk;
        } else {
          for (std::int64_t i = 0; i < Bc; ++i) {
            const bool viol = mg[i] <= 0.0f;
            gi[i] = viol ? -lab[rows[i]] : 0.0f;
            Ls[i] = viol ? -mg[i] : 0.0f;
          }
        }
      }
      // Chunked sums: per chunk from +0 in sample order, chunk values added in order.
      std::fill(grad, grad + d, 0.0f);
      float gb = 0.0f, Lb = 0.0f;
      for (std::int64_t c0 = 0; c0 < Bc; c0 += K) {
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        float gbc = 0.0f, Lc = 0.0f;
        for (std::int64_t i = c0; i < std::min(c0 + K, Bc); ++i) {
          gbc = fl::add(gbc, gi[i]);
          Lc = fl::add(Lc, Ls[i]);
          lower_row_fma(chunk.data(), gi[i], X + rows[i] * d, d);
        }
        for (std::int64_t j = 0; j < d; ++j) grad[j] = fl::add(grad[j], chunk[j]);
        gb = fl::add(gb, gbc);
        Lb = fl::add(Lb, Lc);
      }
      // Weights.
      if (!s.bsum) {
        for (std::int64_t j = 0; j < d; ++j) {
          const float gm = fl::div(grad[j], Bcf);
          const float vj = flush(v[j]);
          // The sign is 0 for a zero weight, so L1 does not pull on it.
          const float sg = vj > 0.0f ? 1.0f : (vj < 0.0f ? -1.0f : 0.0f);
          float gr = gm;
          if (s.penalty == 1) gr = fl::fma(alpha, vj, gm);
          if (s.penalty == 2) gr = fl::add(gm, fl::mul(alpha, sg));
          if (s.penalty == 3) gr = fl::add(gm, fl::mul(alpha, fl::add(fl::mul(vj, fl::sub(1.0f, l1r)), fl::mul(sg, l1r))));
          v[j] = fl::sub(vj, fl::mul(gr, eta));
        }
      } else {
        const bool decay = s.penalty == 1 || s.penalty == 3;
        // Applies the per-sample decay once per batch as a power: with eta = 0.1, A2 = 0.01 and 2
        // samples the factor is 0.999 squared, 0.998001.
        const float f = decay ? ex(fl::mul(Bcf, ln(fl::sub(1.0f, fl::mul(eta, A2))))) : 1.0f;
        for (std::int64_t j = 0; j < d; ++j) {
          const float vj = flush(v[j]);
          const float sg = vj > 0.0f ? 1.0f : (vj < 0.0f ? -1.0f : 0.0f);
          float gr = grad[j];
          if (s.penalty == 2 || s.penalty == 3) gr = fl::add(gr, fl::mul(sg, fl::mul(Bcf, A1)));
          v[j] = decay ? fl::sub(fl::mul(vj, f), fl::mul(gr, eta)) : fl::sub(vj, fl::mul(gr, eta));
        }
      }
      if (s.fit_intercept) {
        if (!s.one_class) {
          b.hi = s.bsum ? fl::sub(b.hi, fl::mul(gb, eta)) : fl::sub(b.hi, fl::mul(fl::div(gb, Bcf), eta));
        } else if (s.has_sw) {
          const float icu = s.bsum ? fl::sub(fl::mul(gb, -eta), fl::mul(alpha, fl::mul(Bcf, eta)))
                                   : fl::sub(fl::mul(fl::div(gb, Bcf), -eta), fl::mul(eta, alpha));
          b = ff_add_f(b, icu);
        } else {
          b = ff_add_f(b, ob_step);
        }
      }
      eloss = fl::add(Lb, eloss);
      // With summed gradients the schedule counts samples; with averaged ones it counts batches.
      t += s.bsum ? Bc : 1;
    }
    bool diverged = !finite_huge(b.hi);
    for (std::int64_t j = 0; j < d && !diverged; ++j) diverged = !finite_huge(v[j]);
    if (diverged) {
      std::fill(v, v + d, 0.0f);
      *icpt = 0.0f;
      return -1;
    }
    // With the tolerance off the stopping rule is not called at all, so schedule 3 never cuts its
    // rate here and every epoch runs unless the model diverges.
    if (tol > -kHuge) {
      float obj = fl::div(eloss, flush(static_cast<float>(n)));
      if (s.penalty != 0) {
        const float sq = _vfold_serial(v, 0, v, 0, d), a = abs_sum_tree(v, d);
        obj = fl::add(obj, fl::mul(alpha, fl::add(fl::mul(sq, dr), fl::mul(a, l1))));
      }
      if (s.one_class) obj = fl::add(fl::mul(b.hi, alpha), obj);
      if (stop_after_epoch(obj, tol, s.nic, s.lr, best, bad, eta)) break;
    }
  }
  *icpt = s.one_class ? fl::sub(fl::sub(1.0f, b.hi), b.lo) : b.hi;
  return epochs;
}

void sgd_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
             const float* fp, float* out, float* fwork, std::int32_t* iwork) {
  const std::int64_t k = ip[0];
  // Three or more classes train one problem per class; regression (0), one-class (1) and two-class
  // (2) need a single one.
  const std::int64_t P = k >= 3 ? k : 1;
  SgdSettings s{};
  s.loss = ip[1];
  s.penalty = ip[2];
  s.lr = ip[3];
  s.fit_intercept = ip[4] != 0;
  s.max_iter = ip[5];
  s.nic = ip[6];
  s.do_shuffle = ip[7] != 0;
  // The casts to 32 bits unsigned stop a negative low word from spreading ones into the high half
  // of the seed.
  const std::uint64_t seed = static_cast<std::uint64_t>(static_cast<std::uint32_t>(ip[8])) |
                             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ip[9])) << 32);
  s.has_sw = ip[10] != 0;
  s.has_cw = ip[11] != 0;
  // A negative batch size asks for the default: 4096 for one-class, and 0, the sample-by-sample
  // trainer, for the rest.
  s.batch = ip[12] < 0 ? (k == 1 ? 4096 : 0) : ip[12];
  s.bsum = ip[13] != 0;
  s.one_class = k == 1;
  s.alpha = fp[0];
  s.l1r = fp[1];
  s.eta0 = fp[2];
  s.power_t = fp[3];
  s.eps = fp[4];
  s.tol = fp[5];
  // fwork holds n labels and d values of q per problem; the epoch counts follow after all P of
  // these slices.
  float* epr = fwork + P * (n + d);
  const float* swp = s.has_sw ? y + n : nullptr;

  par_rows(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t p = lo; p < hi; ++p) {
          float* lab = fwork + p * (n + d);
          for (std::int64_t i = 0; i < n; ++i) {
            if (k == 0) {
              lab[i] = y[i];
            } else if (k == 1) {
              lab[i] = 1.0f;
            } else if (k == 2) {
              lab[i] = y[i] == 1.0f ? 1.0f : -1.0f;
            } else {
              lab[i] = y[i] == static_cast<float>(p) ? 1.0f : -1.0f;
            }
          }
          const float pos_w = s.has_cw ? fp[6 + p] : 1.0f, neg_w = s.has_cw ? fp[6 + P + p] : 1.0f;
          // Gives each problem its own row orders; unsigned overflow simply wraps.
          const std::uint64_t pseed = seed + static_cast<std::uint64_t>(p) * 1000003ull;
          std::int64_t r;
          if (s.batch >= 1) {
            // Sized for min(batch, n) samples: a batch larger than n is one batch of n.
            const std::int64_t Bm = std::min<std::int64_t>(s.batch, std::max<std::int64_t>(n, 1));
            std::vector<float> scratch(static_cast<std::size_t>(3 * Bm + d + 1), 0.0f);
            r = sgd_mb_one(X, lab, n, d, s, pseed, out + p * d, out + P * d + p, iwork + p * n, swp, pos_w, neg_w,
                           scratch.data());
          } else {
            r = sgd_one(X, lab, n, d, s, pseed, out + p * d, out + P * d + p, lab + n, iwork + p * n, swp, pos_w,
                        neg_w);
          }
          epr[p] = static_cast<float>(r);
        }
      },
      P, 1);

  // The workers store only their own counts, and this joins them. Counts of 12, -1 and 30 give 30
  // epochs and status -1, with the diverged model's weights at zero and the other two kept.
  if (team.member_index == 0) {
    std::int64_t count = 0, status = 0;
    for (std::int64_t p = 0; p < P; ++p) {
      const std::int64_t e = static_cast<std::int64_t>(epr[p]);
      if (e < 0) {
        status = -1;
      } else {
        count = std::max(count, e);
      }
    }
    out[P * (d + 1)] = static_cast<float>(count);
    out[P * (d + 1) + 1] = static_cast<float>(status);
  }
}

}  // namespace deruzo::x_linear
