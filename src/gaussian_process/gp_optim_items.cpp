/*
 * Minimises the negated log marginal likelihood by a bounded quasi-Newton search over
 * log-hyperparameters, from several starts. The driver and the Optimizer take turns: the driver
 * evaluates the kernel held in work, stores objective and gradient in ft and gt, and calls step().
 * That either sets a stop word or leaves the next trial point in xt and its exponentials in work.
 * An accepted point passes through store_pair(), then prepare(), which builds a direction, then
 * trial(); a rejected one goes straight back to trial() with half the step. Slot order ties the
 * bounds, gradient and results together.
 */
#include "gaussian_process/gp_optim_items.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/philox.hpp"
#include "gaussian_process/host/gpr_grad_oracle.hpp"
#include "gemm/host/gemm_oracle.hpp"

namespace deruzo::gaussian_process {
namespace {

using checks::numerics::portable_expf;
using checks::numerics::portable_logf;

constexpr int kPairs = 10;
constexpr std::int64_t kMaxIterations = 200;
// A run ends by itself earlier: one start plus 200 iterations of at most 20 evaluations is 4001.
// Raising either limit means checking this cap again.
constexpr std::int64_t kEvaluationCap = 4202;
constexpr std::int64_t kMaxBacktracks = 18;
constexpr float kPgTol = 1e-5f;           // 0x3727C5AC
constexpr float kDecreaseTol = 2.220446e-9f;  // 0x31189680
constexpr float kArmijo = 1e-4f;          // 0x38D1B717
constexpr float kInf = std::numeric_limits<float>::infinity();

// These numbers leave through the runs of the result, so renumbering them changes what callers
// read.
enum Stop : std::int64_t { kRunning = 0, kProjGrad = 1, kNoDescent = 2, kLineSearch = 3, kDecrease = 4, kIters = 5,
                           kBadStart = 6 };

using Vec = std::vector<float>;

// One optimisation: the point, gradient, direction and trial vectors, the bounds, the ring of
// correction pairs and the counters of one run.
struct Optimizer {
  std::int64_t n;
  std::span<const std::int32_t> map;  // e >= 0: kparams[e]; e < 0: ls[~e]
  host::GPHostKernelSpec work;        // the kernel with the values being evaluated
  Vec x, g, d, xt, gt, s, lo, hi, y;
  std::vector<bool> mask;
  Vec ring_s[kPairs], ring_y[kPairs];
  float rho[kPairs] = {}, gamma[kPairs] = {};
  float f = 0.0f, ft = 0.0f, h = 1.0f;
  std::int64_t iters = 0, evals = 0, k = 0, m = 0, stop = kRunning, backtracks = 0;
  bool first_step = true, have_point = false;

  Optimizer(std::int64_t n_free, std::span<const std::int32_t> slots, host::GPHostKernelSpec kernel)
      : n(n_free), map(slots), work(std::move(kernel)) {
    for (Vec* v : {&x, &g, &d, &xt, &gt, &s, &lo, &hi, &y}) v->assign(static_cast<std::size_t>(n), 0.0f);
    mask.assign(static_cast<std::size_t>(n), false);
  }

  float& value(std::int64_t i) {
    const std::int32_t e = map[i];
    return e >= 0 ? work.kparams[e] : work.ls[~e];
  }
  // The search moves in logarithms while the kernel takes plain values, hence the exponential.
  void set_values(const Vec& t) {
    for (std::int64_t i = 0; i < n; ++i) value(i) = flush(portable_expf(t[i]));
  }

  // Picks the next direction at a newly accepted point, or stops. The iteration limit comes first,
  // so a point reached by iteration 200 reports kIters even if its gradient is small.
  void prepare() {
    if (iters >= kMaxIterations) {
      stop = kIters;
      return;
    }
    // Measures how far a plain gradient step could move inside the bounds. At x = lo = 0 with g =
    // 3 the step to -3 is clamped back to 0, so that coordinate does not hold up convergence.
    float pg = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
      float c = flush(x[i] - g[i]);
      if (c < lo[i]) c = lo[i];
      else if (hi[i] < c) c = hi[i];
      pg = std::max(pg, std::fabs(flush(c - x[i])));
    }
    if (pg <= kPgTol) {
      stop = kProjGrad;
      return;
    }
    // Overwriting s is harmless only because store_pair() has already copied it into the ring;
    // calling prepare() first would store a wrong pair.
    Vec& q = s;  // the two-loop vector shares the storage of s
    for (std::int64_t i = 0; i < n; ++i) {
      // A coordinate on a bound whose descent step points outward is held still for this
      // iteration.
      mask[i] = (x[i] <= lo[i] && g[i] > 0.0f) || (g[i] < 0.0f && x[i] >= hi[i]);
      q[i] = mask[i] ? 0.0f : g[i];
    }
    float coef[kPairs] = {};
    // Newest pair to oldest. m is the slot of the oldest: with k = 10 and m = 3, the newest sits
    // at (3 + 9) % 10 = 2.
    for (std::int64_t j = k - 1; j >= 0; --j) {
      const std::int64_t pos = (m + j) % kPairs;
      coef[j] = flush(rho[pos] * gp_opt_dot(ring_s[pos].data(), q.data(), n));
      for (std::int64_t i = 0; i < n; ++i) q[i] = flush(std::fma(-ring_y[pos][i], coef[j], q[i]));
    }
    // Without stored pairs there is no newest pair and q stays g.
    if (k > 0) {
      const float gm = gamma[(m + k - 1) % kPairs];
      for (std::int64_t i = 0; i < n; ++i) q[i] = flush(gm * q[i]);
    }
    // Back from oldest to newest, using the coefficients saved by the first loop.
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t pos = (m + j) % kPairs;
      const float beta = flush(rho[pos] * gp_opt_dot(ring_y[pos].data(), q.data(), n));
      const float c = flush(coef[j] - beta);
      for (std::int64_t i = 0; i < n; ++i) q[i] = flush(std::fma(c, ring_s[pos][i], q[i]));
    }
    // Masked again because the ring vectors can make a zeroed entry of q non-zero.
    for (std::int64_t i = 0; i < n; ++i) d[i] = mask[i] ? 0.0f : -q[i];
    // If the direction does not descend, the history is dropped and the plain negative gradient is
    // tried. The negated test sends NaN the same way.
    if (!(gp_opt_dot(g.data(), d.data(), n) < 0.0f)) {
      k = 0;
      m = 0;
      for (std::int64_t i = 0; i < n; ++i) d[i] = mask[i] ? 0.0f : -g[i];
      if (!(gp_opt_dot(g.data(), d.data(), n) < 0.0f)) {
        stop = kNoDescent;
        return;
      }
    }
    h = 1.0f;
    // Before any step is accepted the direction has no sensible scale, so the largest move is held
    // to about 1: a largest entry of 8 gives h = 0.125.
    if (first_step) {
      float mx = 0.0f;
      for (std::int64_t i = 0; i < n; ++i) mx = std::max(mx, std::fabs(d[i]));
      if (mx > 1.0f) h = flush(1.0f / mx);
    }
    backtracks = 0;
    trial();
  }

  // Clamps the step to the bounds. If no coordinate changes, because of the bounds or rounding, a
  // shorter step would not help and the search ends.
  void trial() {
    bool moved = false;
    for (std::int64_t i = 0; i < n; ++i) {
      float t = flush(std::fma(h, d[i], x[i]));
      if (t < lo[i]) t = lo[i];
      else if (t > hi[i]) t = hi[i];
      xt[i] = t;
      moved = moved || t != x[i];
    }
    if (!moved) {
      stop = kLineSearch;
      return;
    }
    set_values(xt);
  }

  void store_pair() {
    const float sy = gp_opt_dot(s.data(), y.data(), n), yy = gp_opt_dot(y.data(), y.data(), n);
    // Drops a pair with zero, negative, relatively tiny or NaN curvature, so rho stays positive.
    // The point itself is still accepted.
    if (!(sy > flush(yy * 0x1p-23f))) return;
    std::int64_t pos;
    if (k < kPairs) {
      pos = (m + k) % kPairs;
      ++k;
    } else {
      // The full ring overwrites its oldest pair, and the following slot becomes the oldest.
      pos = m;
      m = (m + 1) % kPairs;
    }
    ring_s[pos] = s;
    ring_y[pos] = y;
    rho[pos] = flush(1.0f / sy);
    gamma[pos] = flush(sy / yy);
  }

  // Takes one evaluation (f_trial, g_trial at xt) and advances the run.
  void step() {
    // The first evaluation has nothing to be compared with and becomes the current point. An
    // infinite objective there ends the run.
    if (!have_point) {
      x = xt;
      g = gt;
      f = ft;
      have_point = true;
      if (!std::isfinite(f)) stop = kBadStart;
      else prepare();
      return;
    }
    for (std::int64_t i = 0; i < n; ++i) s[i] = flush(xt[i] - x[i]);
    // Uses the movement left after clamping rather than h * d. With f = 10 and a product of -2,
    // the trial must reach 9.9998 or lower.
    const float threshold = flush(std::fma(gp_opt_dot(g.data(), s.data(), n), kArmijo, f));
    if (!(std::isfinite(ft) && threshold >= ft)) {
      h = flush(0.5f * h);
      // The count is compared before it is raised, so 0 to 18 allow 19 halvings and the twentieth
      // rejected trial stops the run with x, g and f still at the last accepted point.
      if (backtracks++ > kMaxBacktracks) stop = kLineSearch;
      else trial();
      return;
    }
    for (std::int64_t i = 0; i < n; ++i) y[i] = flush(gt[i] - g[i]);
    store_pair();
    x = xt;
    g = gt;
    const float f_old = f;
    f = ft;
    ++iters;
    first_step = false;
    const float scale = std::max(std::max(std::fabs(f_old), std::fabs(ft)), 1.0f);
    // At an objective near 100 the tolerance is about 2.2e-7, below the float spacing of 7.6e-6
    // there, so only a step without any decrease stops the run.
    if (flush(scale * kDecreaseTol) >= flush(f_old - ft)) stop = kDecrease;
    else prepare();
  }
};

// The slot map: ~(ls_off + k) for each length scale of a free RBF or Matern leaf, the node
// index of a free CONST or WHITE leaf.
std::vector<std::int32_t> slot_map(const host::GPHostKernelSpec& spec, std::span<const std::int32_t> free) {
  // The complement keeps offset 0 apart from node 0: length scale 0 becomes -1 and length scale 2
  // becomes -3.
  std::vector<std::int32_t> map;
  for (std::size_t j = 0; j < spec.kinds.size(); ++j) {
    if (free[j] == 0) continue;
    if (spec.kinds[j] == host::GP_K_RBF || spec.kinds[j] == host::GP_K_MATERN) {
      for (std::int32_t k = 0; k < spec.ls_len[j]; ++k) map.push_back(~(spec.ls_off[j] + k));
    } else {
      map.push_back(static_cast<std::int32_t>(j));
    }
  }
  return map;
}

}  // namespace

float gp_restart_uniform32(std::uint32_t seed_lo, std::uint32_t seed_hi, std::int64_t restart, std::int64_t dim) {
  const auto w = core::philox4x32_10(
      {static_cast<std::uint32_t>(restart), static_cast<std::uint32_t>(dim), 0u, 0x47504F52u}, seed_lo, seed_hi);
  return static_cast<float>(w[0] >> 8) * 0x1p-24f;
}

float gp_opt_dot(const float* a, const float* b, std::int64_t n) {
  std::vector<float> part;
  // For n = 70 the blocks hold 32, 32 and 6 entries. Changing the block size changes the rounding
  // and with it the path of the search.
  for (std::int64_t b0 = 0; b0 < n; b0 += 32) {
    float p = 0.0f;
    for (std::int64_t i = b0; i < std::min(n, b0 + 32); ++i) p = flush(std::fma(a[i], b[i], p));
    part.push_back(p);
  }
  return gemm::host::fold_balanced_tree(part);
}

GpOptimizeResult _gpr_host_optimize(std::span<const float> X, std::int64_t n_train, std::int64_t n_features,
                                    std::span<const float> y, const host::GPHostKernelSpec& spec,
                                    std::span<const std::int32_t> free, std::span<const float> bounds, float alpha,
                                    std::int64_t n_restarts, std::uint32_t seed_lo, std::uint32_t seed_hi) {
  const std::int64_t n = host::gp_free_count(spec.kinds, spec.ls_len, free);
  if (n < 1) throw Refusal("gpr_optimize: the kernel has no free hyperparameter");
  if (static_cast<std::int64_t>(bounds.size()) != 2 * n) {
    throw Refusal("gpr_optimize: bounds holds " + std::to_string(bounds.size()) + " values, the kernel's " +
                  std::to_string(n) + " free hyperparameters need " + std::to_string(2 * n));
  }
  if (n_restarts < 0) throw Refusal("gpr_optimize: n_restarts cannot be negative");
  const std::vector<std::int32_t> map = slot_map(spec, free);
  GpOptimizeResult out;
  out.runs.reserve(static_cast<std::size_t>(4 * (n_restarts + 1)));
  Vec best(static_cast<std::size_t>(n), 0.0f);
  float best_f = 0.0f;
  host::GPHostKernelSpec work = spec;
  for (std::int64_t r = 0; r <= n_restarts; ++r) {
    // The kernel is moved in and handed back at the end of the run. Values left by the previous
    // run do not matter, as the loop below overwrites every free slot.
    Optimizer o(n, map, std::move(work));
    for (std::int64_t i = 0; i < n; ++i) {
      o.lo[i] = flush(portable_logf(flush(bounds[2 * i])));
      o.hi[i] = flush(portable_logf(flush(bounds[2 * i + 1])));
      float t;
      if (r == 0) {
        // Must be read before value(i) is overwritten at the end of this pass.
        t = flush(portable_logf(flush(o.value(i))));
      } else {
        const float u = gp_restart_uniform32(seed_lo, seed_hi, r - 1, i);
        // Uniform in the logarithm: bounds 0.01 and 100 with u = 0.5 start near 1, not near 50.
        t = flush(std::fma(u, flush(o.hi[i] - o.lo[i]), o.lo[i]));
      }
      if (t < o.lo[i]) t = o.lo[i];
      else if (o.hi[i] < t) t = o.hi[i];
      o.xt[i] = t;
      o.value(i) = flush(portable_expf(t));
    }
    while (o.stop == kRunning) {
      if (o.evals >= kEvaluationCap) {
        throw Refusal("gpr_optimize: the optimizer passed its evaluation cap without a stop word");
      }
      const host::GprLmlGrad e = host::gpr_host_lml_grad(X, n_train, n_features, y, o.work, free, alpha);
      ++o.evals;
      // A failed factorisation or non-finite result becomes an infinite objective with a zero
      // gradient. The line search then rejects it and shortens the step instead of aborting the
      // fit.
      bool bad = e.info != 0 || !std::isfinite(e.lml);
      for (float v : e.gradient) bad = bad || !std::isfinite(v);
      o.ft = bad ? kInf : flush(-e.lml);
      for (std::int64_t i = 0; i < n; ++i) o.gt[i] = bad ? 0.0f : flush(-e.gradient[i]);
      o.step();
    }
    out.runs.insert(out.runs.end(), {static_cast<float>(o.iters), static_cast<float>(o.evals),
                                     static_cast<float>(o.stop), o.f});
    // Run 0 is taken unconditionally, so best is set even if its objective is infinite. The strict
    // comparison keeps the earlier run on a tie.
    if (r == 0 || best_f > o.f) {
      best_f = o.f;
      best = o.x;
      out.best_run = r;
    }
    work = std::move(o.work);
  }
  out.theta = best;
  out.values.resize(static_cast<std::size_t>(n));
  // Computed from best because work may hold a rejected trial or the values of a later run.
  for (std::int64_t i = 0; i < n; ++i) out.values[i] = flush(portable_expf(best[i]));
  return out;
}

}  // namespace deruzo::gaussian_process
