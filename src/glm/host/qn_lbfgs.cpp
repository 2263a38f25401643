/*
 * Minimises a GLM objective by line searches along quasi-Newton directions, with or without an L1
 * term. Both drivers keep point, gradient and a ring of past steps in one State and repeat one
 * cycle: save the start point, search along drt, test for stopping, store the newest pair, derive
 * the next direction. That order matters, because the pair is the difference between the current
 * point and the saved one. The L1 driver steers by a pseudo-gradient instead of the gradient and
 * zeroes coordinates that would change sign.
 */
#include "glm/host/qn_lbfgs.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "glm/host/qn_kernels.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::glm::host {

namespace {

using Vec = std::vector<float>;

// update_and_check may still use the last trial after kBelowMinStep or kTrialsUsedUp; the other
// codes above 0 count as failure.
enum LineSearchOutcome : std::int64_t {
  kAccepted = 0,
  kBelowMinStep = 1,
  kAboveMaxStep = 2,
  kTrialsUsedUp = 3,
  kNotDescent = 4,
  kStepNotPositive = 5,
};

// The gradient norm the convergence test reads, chosen by the loss.
float grad_norm(std::int64_t loss, const Vec& v, std::int64_t n) {
  // For v = {3, -4} the three arms give 12.5, 7 and 4. The first is half the squared length with
  // no root taken, so one tolerance has a different meaning for each loss.
  switch (loss) {
    case kSquared:
    case kSvcL2:
    case kSvrL2:
      return 0.5f * host_dot(v, v, n);
    case kSvcL1:
    case kSvrL1:
    case kAbsolute:
      return host_nrm1(v, n);
    default:
      return host_nrm_max(v, n);
  }
}

// fx_hist is a ring of the last w objectives. With w = 10 and k = 12, slot 2 still holds the value
// of iteration 2, so it must be compared before it is overwritten.
bool check_convergence(const HostLBFGSParam& p, std::int64_t k, float fx, float gnorm, Vec& fx_hist) {
  // The tolerance is relative to fx but has a floor: with gradient_tol = 1e-4, fx = 0.5 gives the
  // bound 5e-5, and an fx at or below 1e-4 gives 1e-8.
  const float fmag = std::isnan(fx) ? p.gradient_tol : (p.gradient_tol > fx ? p.gradient_tol : fx);
  if (gnorm <= p.gradient_tol * fmag) return true;
  const std::int64_t w = p.change_window;
  if (w == 0) return false;
  if (k >= w && std::fabs(fx_hist[k % w] - fx) <= p.change_tol * fmag) return true;
  fx_hist[k % w] = fx;
  return false;
}

// The working state both minimisers share.
struct State {
  std::int64_t n, m;
  Vec x, grad, xp, gradp, drt;
  std::vector<Vec> S, Y;
  Vec ys, alpha, fx_hist;
  float fx = 0.0f, fxp = 0.0f, step = 0.0f;
  // end is the ring slot the next pair goes to; n_vec counts the pairs used so far and is not
  // capped at m.
  std::int64_t end = 0, n_vec = 0, outcome = kIterationLimit;

  State(const HostLBFGSParam& p, Vec x0, std::int64_t n_)
      : n(n_),
        m(p.history_size),
        x(std::move(x0)),
        grad(n_, 0.0f),
        xp(n_, 0.0f),
        gradp(n_, 0.0f),
        drt(n_, 0.0f),
        S(p.history_size, Vec(n_, 0.0f)),
        Y(p.history_size, Vec(n_, 0.0f)),
        ys(p.history_size, 0.0f),
        alpha(p.history_size, 0.0f),
        fx_hist(p.change_window, 0.0f) {
    qn_require(n, x.size());
  }

  // The acceptance step after a line search; true means stop with `outcome`.
  bool update_and_check(const HostLBFGSParam& p, std::int64_t k, std::int64_t ls, float gnorm) {
    const bool valid = std::isfinite(fx);
    const bool noncritical = ls == kBelowMinStep || ls == kTrialsUsedUp;
    // An unfinished search still counts as success if the objective rose by no more than
    // sufficient_decrease, used here as an absolute slack.
    const bool in_doubt = noncritical && valid && fx <= fxp + p.sufficient_decrease;
    const bool success = ls == kAccepted || in_doubt;
    const bool converged = valid && check_convergence(p, k, fx, gnorm, fx_hist);
    bool stop = true;
    if (!success && !converged) {
      outcome = kLineSearchFailed;
    } else if (!valid) {
      outcome = kNonFinite;
    } else if (converged) {
      // With a slack of 1e-4 and fxp = 1, an in-doubt fx of 1.00005 stops here and keeps the new
      // point, while 0.9 lets the iteration go on.
      outcome = kConverged;
    } else if (in_doubt && fx + p.sufficient_decrease >= fxp) {
      outcome = kLineSearchFailed;
    } else {
      stop = false;
    }
    // Whenever this restores the start of the iteration, stop is already true, so the loop never
    // continues from a restored point.
    if (!success || !valid) {
      std::copy(xp.begin(), xp.begin() + n, x.begin());
      std::copy(gradp.begin(), gradp.begin() + n, grad.begin());
      fx = fxp;
    }
    return stop;
  }

  // The two-loop recursion with the newest pair in S[end], Y[end]; g is the vector whose
  // quasi-Newton image becomes drt. A pair with too little curvature is skipped.
  void search_dir(const Vec& g) {
    const float ys_new = host_dot(S[end], Y[end], n);
    const float yy = host_dot(Y[end], Y[end], n);
    // This also catches a zero step (0 <= 0), which would divide by zero below. Returning early
    // keeps the previous drt and leaves end in place, so the next pair overwrites this one.
    if (ys_new <= yy * 0x1p-23f) return;
    ys[end] = ys_new;
    host_ax(drt, -1.0f, g, n);
    n_vec = n_vec + 1;
    end = (end + 1) % m;
    const std::int64_t bound = std::min(m, n_vec);
    // With m = 5 and three pairs stored, end is 3: the first loop visits slots 2, 1, 0 and the
    // second 0, 1, 2, starting from the j the first one left. Adding m before the remainder keeps
    // the index from going negative.
    std::int64_t j = end;
    for (std::int64_t i = 0; i < bound; ++i) {
      j = (j + m - 1) % m;
      alpha[j] = host_dot(S[j], drt, n) / ys[j];
      host_axpy_inplace(drt, -alpha[j], Y[j], n);
    }
    // The newest pair's curvature ratio scales the direction between the loops, standing in for
    // the initial inverse Hessian.
    const float r = ys_new / yy;
    for (std::int64_t i = 0; i < n; ++i) drt[i] = flush(r * drt[i]);
    for (std::int64_t i = 0; i < bound; ++i) {
      const float beta = host_dot(Y[j], drt, n) / ys[j];
      host_axpy_inplace(drt, alpha[j] - beta, S[j], n);
      j = (j + 1) % m;
    }
  }

  // Stores the newest pair x - xp, grad - gradp in the ring slot `end`.
  void store_pair() {
    host_axpy(S[end], -1.0f, xp, x, n);
    host_axpy(Y[end], -1.0f, gradp, grad, n);
  }

  // The saved point is what the line search measures from, what a failed search returns to and
  // what store_pair subtracts.
  void begin_iteration() {
    std::copy(x.begin(), x.begin() + n, xp.begin());
    std::copy(grad.begin(), grad.begin() + n, gradp.begin());
    fxp = fx;
  }

  QnMinimum result(std::int64_t k) { return QnMinimum{std::move(x), fx, k, outcome}; }
};

void check_params(const HostLBFGSParam& p, const char* who) {
  const std::int64_t code = host_check_param(p);
  if (code != 0) throw Refusal(std::string(who) + ": invalid parameter (check_param code " + std::to_string(code) + ")");
}

// L-BFGS backtracking line search from xp along drt.
std::int64_t line_search(const HostLBFGSParam& p, HostGLM& glm, State& s) {
  if (s.step <= 0.0f) return kStepNotPositive;
  const float dg_init = host_dot(s.grad, s.drt, s.n);
  if (dg_init > 0.0f) return kNotDescent;
  const float fx_init = s.fx;
  const float t_dec = dg_init * p.sufficient_decrease;
  const float t_wolfe = dg_init * p.curvature_coef;
  const float t_strong = dg_init * -p.curvature_coef;
  for (std::int64_t trial = 0; trial < p.max_line_search_steps; ++trial) {
    host_axpy(s.x, s.step, s.drt, s.xp, s.n);
    s.fx = glm.evaluate(s.x, s.grad);
    float width;
    // With fx_init = 1, dg_init = -2, sufficient_decrease = 1e-4 and step 0.5, a trial above
    // 0.9999 is rejected. A NaN objective is not greater, so kind 1 accepts it and
    // update_and_check then stops with kNonFinite.
    if (s.fx > std::fma(s.step, t_dec, fx_init)) {
      width = p.step_shrink;
    } else if (p.line_search_kind == 1) {
      return kAccepted;
    } else {
      const float dg = host_dot(s.grad, s.drt, s.n);
      // With curvature_coef = 0.9 and dg_init = -2 the bounds are -1.8 and 1.8. A slope of -1.9 is
      // still steep and lengthens the step, 0.5 is accepted, and 2.5 is accepted by kind 2 but
      // shortened by kind 3.
      if (dg < t_wolfe) {
        width = p.step_grow;
      } else if (p.line_search_kind == 2 || dg <= t_strong) {
        return kAccepted;
      } else {
        width = p.step_shrink;
      }
    }
    // The limits are tested after the trial was evaluated, so a step outside them is still tried
    // once.
    if (s.step < p.min_step) return kBelowMinStep;
    if (s.step > p.max_step) return kAboveMaxStep;
    s.step = s.step * width;
  }
  return kTrialsUsedUp;
}

// f(x) = |x[0 .. pg_limit-1]|_1 * l1 + loss, flushed as written.
float penalised(float loss, const Vec& x, float l1, std::int64_t pg_limit) {
  return flush(flush(host_nrm1(x, pg_limit) * l1) + loss);
}

// OWL-QN's projected line search; pseudo is the pseudo-gradient at the start point.
std::int64_t projected_line_search(const HostLBFGSParam& p, HostGLM& glm, State& s, const Vec& pseudo, float l1,
                                   std::int64_t pg_limit) {
  if (s.step <= 0.0f) return kStepNotPositive;
  const float dg_init = host_dot(pseudo, s.drt, s.n);
  if (dg_init > 0.0f) return kNotDescent;
  const float fx_init = s.fx;
  const float t_dec = dg_init * p.sufficient_decrease;
  for (std::int64_t trial = 0; trial < p.max_line_search_steps; ++trial) {
    for (std::int64_t i = 0; i < s.n; ++i) {
      // The sign of o names the orthant the coordinate must stay in: that of its start value, or
      // for a zero start the side that descent leads to.
      const float o = s.xp[i] != 0.0f ? s.xp[i] : flush(-pseudo[i]);  // NaN counts as non-zero
      const float v = flush(std::fma(s.step, s.drt[i], s.xp[i]));
      const float prod = o * v;
      // From xp = 0.3 with direction -1, step 0.5 gives -0.2, which crosses zero and is set to 0,
      // while step 0.25 keeps about 0.05. A subnormal product also gives 0, and NaN is kept so
      // that it reaches the loss.
      s.x[i] = (std::isnan(prod) || (prod > 0.0f && flush(prod) == prod)) ? v : 0.0f;
    }
    // evaluate leaves the gradient without the L1 term; that term enters through the objective
    // here and through the pseudo-gradient.
    s.fx = penalised(glm.evaluate(s.x, s.grad), s.x, l1, pg_limit);
    if (!(s.fx > std::fma(s.step, t_dec, fx_init))) return kAccepted;
    if (s.step < p.min_step) return kBelowMinStep;
    if (s.step > p.max_step) return kAboveMaxStep;
    s.step = s.step * p.step_shrink;
  }
  return kTrialsUsedUp;
}

}  // namespace

// The order decides the code when several fields are bad: gradient_tol = 0 with max_iter = -1
// gives 2. A history_size of at least 1 is what makes the ring's remainders by m valid.
std::int64_t host_check_param(const HostLBFGSParam& p) {
  if (p.history_size <= 0) return 1;
  if (p.gradient_tol <= 0.0f) return 2;
  if (p.change_window < 0) return 3;
  if (p.change_tol < 0.0f) return 4;
  if (p.max_iter < 0) return 5;
  if (p.line_search_kind < 1 || p.line_search_kind > 3) return 6;
  if (p.max_line_search_steps <= 0) return 7;
  if (p.min_step < 0.0f) return 8;
  if (p.max_step < p.min_step) return 9;
  if (p.sufficient_decrease <= 0.0f || p.sufficient_decrease >= 0.5f) return 10;
  if (p.curvature_coef <= p.sufficient_decrease || p.curvature_coef >= 1.0f) return 11;
  return 0;
}

QnMinimum host_min_lbfgs(const HostLBFGSParam& p, HostGLM& glm, std::vector<float> x, std::int64_t n) {
  check_params(p, "L-BFGS");
  State s(p, std::move(x), n);
  s.fx = glm.evaluate(s.x, s.grad);
  float gnorm = grad_norm(glm.loss, s.grad, n);
  if (p.change_window > 0) s.fx_hist[0] = s.fx;
  if (check_convergence(p, 0, s.fx, gnorm, s.fx_hist)) {
    s.outcome = kConverged;
    return s.result(0);
  }
  host_ax(s.drt, -1.0f, s.grad, n);
  // The first direction has no curvature scaling, so the step makes the first move one unit long:
  // a gradient {3, 4} gives 0.2. Later directions are scaled by search_dir and start at 1.
  s.step = 1.0f / std::sqrt(host_dot(s.drt, s.drt, n));
  if (p.max_iter == 0) return s.result(1);
  for (std::int64_t k = 1;; ++k) {
    s.begin_iteration();
    const std::int64_t ls = line_search(p, glm, s);
    gnorm = grad_norm(glm.loss, s.grad, n);
    if (s.update_and_check(p, k, ls, gnorm)) return s.result(k);
    s.store_pair();
    s.search_dir(s.grad);
    s.step = 1.0f;
    // Running out of iterations reports max_iter + 1, so with max_iter = 100 the count 101 differs
    // from a stop in iteration 100.
    if (k + 1 > p.max_iter) {
      s.outcome = kIterationLimit;
      return s.result(p.max_iter + 1);
    }
  }
}

void host_update_pseudo(const std::vector<float>& x, const std::vector<float>& g, float l1, std::int64_t pg_limit,
                        std::vector<float>& out, std::int64_t n) {
  qn_require(n, x.size());
  qn_require(n, g.size());
  qn_require(n, out.size());
  for (std::int64_t i = 0; i < n; ++i) {
    if (i >= pg_limit) {
      out[i] = g[i];
    } else if (x[i] != 0.0f) {  // NaN counts as non-zero
      const float s = x[i] > 0.0f ? 1.0f : x[i] < 0.0f ? -1.0f : 0.0f;
      out[i] = flush(g[i] + flush(l1 * s));
    } else {
      // At zero the two one-sided slopes decide. With l1 = 0.5, g = 0.3 gives slopes 0.8 and -0.2,
      // so neither side descends and the result is 0; g = 0.8 gives 0.3 and g = -0.8 gives -0.3.
      const float gp = flush(l1 + g[i]);
      const float gm = flush(g[i] - l1);
      out[i] = gm > 0.0f ? gm : gp < 0.0f ? gp : 0.0f;
    }
  }
}

QnMinimum host_min_owlqn(const HostLBFGSParam& p, HostGLM& glm, float l1, std::int64_t pg_limit,
                         std::vector<float> x, std::int64_t n) {
  check_params(p, "OWL-QN");
  if (pg_limit <= 0 || pg_limit > n) {
    throw Refusal("OWL-QN: Invalid pseudo grad limit parameter (pg_limit " + std::to_string(pg_limit) + ", n " +
                  std::to_string(n) + ")");
  }
  if (p.line_search_kind != 1) DERUZO_ABORT("host_min_owlqn: only the sufficient-decrease line search is defined");
  State s(p, std::move(x), n);
  Vec pseudo(static_cast<std::size_t>(n), 0.0f);
  s.fx = penalised(glm.evaluate(s.x, s.grad), s.x, l1, pg_limit);
  float gnorm = grad_norm(glm.loss, s.grad, n);
  host_update_pseudo(s.x, s.grad, l1, pg_limit, pseudo, n);
  if (p.change_window > 0) s.fx_hist[0] = s.fx;
  if (check_convergence(p, 0, s.fx, gnorm, s.fx_hist)) {
    s.outcome = kConverged;
    return s.result(0);
  }
  host_ax(s.drt, -1.0f, pseudo, n);
  const float norm = std::sqrt(host_dot(s.drt, s.drt, n));
  // The first step is capped at 1: a norm of 5 gives 0.2, a norm of 0.1 gives 1.
  s.step = 1.0f / (norm > 1.0f ? norm : 1.0f);  // a NaN norm counts as 1
  if (p.max_iter == 0) return s.result(1);
  for (std::int64_t k = 1;; ++k) {
    s.begin_iteration();
    const std::int64_t ls = projected_line_search(p, glm, s, pseudo, l1, pg_limit);
    gnorm = grad_norm(glm.loss, s.grad, n);
    if (s.update_and_check(p, k, ls, gnorm)) return s.result(k);
    host_update_pseudo(s.x, s.grad, l1, pg_limit, pseudo, n);
    s.store_pair();
    s.search_dir(pseudo);
    // Components that do not point along the negative pseudo-gradient are dropped, so the next
    // search starts with a slope that is not positive. With pseudo = 0.2 and drt = 0.1 the product
    // is negative and drt becomes 0.
    for (std::int64_t i = 0; i < n; ++i) {
      const float prod = flush(-pseudo[i]) * s.drt[i];
      if (!(std::isnan(prod) || (prod > 0.0f && flush(prod) == prod))) s.drt[i] = 0.0f;
    }
    s.step = 1.0f;
    if (k + 1 > p.max_iter) {
      s.outcome = kIterationLimit;
      return s.result(p.max_iter + 1);
    }
  }
}

}  // namespace deruzo::glm::host
