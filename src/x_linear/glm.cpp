/*
 * Fits a generalized linear model with a squared penalty by Newton steps with a backtracking line
 * search. Each iteration turns the stored linear predictors into per-row gradient and curvature
 * weights, sums them into a gradient and Hessian, solves for a step and shortens it until the
 * objective falls far enough. The objective evaluation also refreshes the predictors, and the next
 * iteration depends on that. Coefficients live in `out` throughout, so stopping early still leaves
 * the last accepted ones there.
 */
#include "x_linear/glm.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/ops.hpp"
#include "x_linear/tops.hpp"
#include "x_linear/vfold.hpp"

namespace deruzo::x_linear {

namespace {

constexpr std::int64_t kBlock = 4096;

inline float ex(float v) { return flush(checks::numerics::portable_expf(flush(v))); }

}  // namespace

// Mode 0 gives the row's loss, mode 1 its first derivative in eta and mode 2 its second; the three
// must stay consistent, or the descent and convergence tests lose their meaning. With link 1,
// power 1, y = 2 and eta = 0, mu is 1 and the results are 1, -1 and 1. Link 0 ignores the power.
float _unit(float power, std::int64_t link, float y, float eta, int mode) {
  const float f = flush(y), e = flush(eta);
  if (link == 0) {
    const float r = fl::sub(e, f);
    return mode == 0 ? fl::mul(fl::mul(r, r), 0.5f) : (mode == 1 ? r : 1.0f);
  }
  if (power == 0.0f) {
    const float mu = ex(e), r = fl::sub(mu, f);
    if (mode == 0) return fl::mul(fl::mul(r, r), 0.5f);
    return mode == 1 ? fl::mul(mu, r) : fl::mul(mu, fl::sub(fl::add(mu, mu), f));
  }
  if (power == 1.0f) {
    const float mu = ex(e);
    if (mode == 0) return fl::sub(mu, fl::mul(f, e));
    return mode == 1 ? fl::sub(mu, f) : mu;
  }
  if (power == 2.0f) {
    const float v = fl::mul(f, ex(-e));
    if (mode == 0) return fl::add(e, v);
    return mode == 1 ? fl::sub(1.0f, v) : v;
  }
  // Powers 1 and 2 are handled above because this form divides by 1 - power and 2 - power.
  const float q1 = fl::sub(1.0f, power), q2 = fl::sub(2.0f, power);
  const float e1 = ex(fl::mul(q1, e)), e2 = ex(fl::mul(q2, e));
  const float u = fl::mul(f, e1);
  if (mode == 0) return fl::sub(fl::div(e2, q2), fl::div(u, q1));
  return mode == 1 ? fl::sub(e2, u) : fl::sub(fl::mul(q2, e2), fl::mul(fl::mul(q1, f), e1));
}

void glm_fit(Team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
             const float* fp, float* out, float* fwork) {
  const std::int64_t maxiter = ip[0];
  const bool intercept = ip[1] != 0;
  const std::int64_t link = ip[2];
  const bool weighted = ip[3] != 0;
  const float power = fp[0], alpha = flush(fp[1]), tol = fp[2];
  const std::int64_t p = intercept ? d + 1 : d;
  // Work areas in order: eta (n), gradient (p), Hessian (p x p), step (p), trial coefficients (p),
  // and two per-row areas (n each), 3n + 3p + p^2 floats in total. Sample weights, when used,
  // follow the targets in `y`.
  float* eta = fwork;
  float* g = fwork + n;
  float* H = g + p;
  float* rhs = H + p * p;
  float* trial = rhs + p;
  float* s1 = trial + p;
  float* s2 = s1 + n;
  const float W = weighted ? fold_fa_blocked(y, n, 1, n, 0.0f) : flush(static_cast<float>(n));

  // Returns the weighted mean loss plus alpha / 2 times the squared weights, leaving the intercept
  // unpenalised. As a side effect it overwrites eta and s1, so s1 must be refilled before it
  // serves as gradient weights.
  auto objective = [&](const float* w) {
    const float b = intercept ? w[d] : 0.0f;
    par_rows(
        [&](std::int64_t lo, std::int64_t hi) {
          for (std::int64_t i = lo; i < hi; ++i) {
            float e = 0.0f;
            for (std::int64_t j = 0; j < d; ++j) e = fl::fma(X[i * d + j], w[j], e);
            e = fl::add(e, b);
            eta[i] = e;
            float l = _unit(power, link, y[i], e, 0);
            if (weighted) l = fl::mul(l, y[n + i]);
            s1[i] = l;  // per-row losses share the gradient-weight area
          }
        },
        n, 2048);
    const float L = fold_fa_blocked(s1, 0, 1, n, 0.0f);
    float P = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) P = fl::fma(w[j], w[j], P);
    return fl::add(fl::div(L, W), fl::mul(fl::mul(alpha, 0.5f), P));
  };

  std::fill(out, out + d + 3, 0.0f);
  if (intercept) {
    float S = 0.0f;
    if (weighted) {
      for (std::int64_t lo = 0; lo < n; lo += kBlock) {
        float blk = 0.0f;
        for (std::int64_t i = lo; i < std::min(lo + kBlock, n); ++i) blk = fl::fma(y[n + i], y[i], blk);
        S = fl::add(S, blk);
      }
    } else {
      S = fold_fa_blocked(y, 0, 1, n, 0.0f);
    }
    const float ybar = fl::div(S, W);
    // Starting at the weighted target mean, or its logarithm under link 1, makes the model with
    // zero weights predict that mean from the outset.
    out[d] = link == 1 ? flush(checks::numerics::portable_logf(ybar)) : ybar;
  }
  float f = objective(out);

  std::int64_t iterations = 0;
  bool converged = false;
  int stall = 0;
  const std::int64_t width = p + p * p;
  for (std::int64_t k = 0; k < maxiter; ++k) {
    // 1. Per-row gradient and curvature weights.
    par_rows(
        [&](std::int64_t lo, std::int64_t hi) {
          for (std::int64_t i = lo; i < hi; ++i) {
            const float gr = _unit(power, link, y[i], eta[i], 1);
            float cv = _unit(power, link, y[i], eta[i], 2);
            // Curvature can be negative: under link 1 with power 0, mu = 1 and y = 5 give 1 x (2 -
            // 5) = -3. Clamping to 0 keeps such rows from making the Hessian indefinite.
            if (cv <= 0.0f) cv = 0.0f;
            if (weighted) {
              const float om = flush(y[n + i]);
              s1[i] = fl::mul(gr, om);
              s2[i] = fl::mul(cv, om);
            } else {
              s1[i] = gr;
              s2[i] = cv;
            }
          }
        },
        n, 2048);
    // 2. Block partials of g and the lower triangle of H, added in block order.
    std::fill(g, g + p, 0.0f);
    std::fill(H, H + p * p, 0.0f);
    // Each partial holds p gradient values followed by the p x p matrix. The block count rounds
    // up: n = 10000 gives 3 blocks of 4096, 4096 and 1808 rows.
    blocks_in_order(
        (n + kBlock - 1) / kBlock, width,
        [&](std::int64_t b, float* part) {
          float* gb = part;
          float* Hb = part + p;
          for (std::int64_t i = b * kBlock; i < std::min((b + 1) * kBlock, n); ++i) {
            const float* x = X + i * d;
            const float w2 = flush(s2[i]), w1 = flush(s1[i]);
            for (std::int64_t j = 0; j < d; ++j) lower_row_fma(Hb + j * p, fl::mul(w2, x[j]), x, j + 1);
            // The intercept acts as a last column of ones, so its Hessian row is w2 times x, with
            // w2 itself on the diagonal.
            if (intercept) {
              lower_row_fma(Hb + d * p, w2, x, d);
              Hb[d * p + d] = fl::add(Hb[d * p + d], w2);
            }
            lower_row_fma(gb, w1, x, d);
            if (intercept) gb[d] = fl::add(gb[d], w1);
          }
        },
        [&](std::int64_t, const float* part) {
          for (std::int64_t c = 0; c < p; ++c) g[c] = fl::add(g[c], part[c]);
          for (std::int64_t r = 0; r < p; ++r)
            for (std::int64_t c = 0; c <= r; ++c) H[r * p + c] = fl::add(H[r * p + c], part[p + r * p + c]);
        });
    // 3. Gradient and its largest magnitude.
    const float invW = fl::div(1.0f, W);
    float gmax = 0.0f;
    for (std::int64_t c = 0; c < p; ++c) {
      g[c] = fl::mul(g[c], invW);
      if (c < d) g[c] = fl::fma(out[c], alpha, g[c]);
      rhs[c] = -g[c];
      const float a = std::isnan(g[c]) ? 3.0e38f : std::fabs(g[c]);
      gmax = std::max(gmax, a);
    }
    // 4. Converged at the gradient test of iteration k.
    if (tol >= gmax) {
      // No step is taken in this pass, so the count is k and not k + 1.
      iterations = k;
      converged = true;
      break;
    }
    iterations = k + 1;
    // 5. The penalised Newton system.
    for (std::int64_t r = 0; r < p; ++r)
      for (std::int64_t c = 0; c <= r; ++c) {
        float v = fl::mul(H[r * p + c], invW);
        // The penalty goes on the diagonal of the weights only, matching the objective, and after
        // the division by W so that alpha isn't scaled by the row count.
        if (r == c && r < d) v = fl::add(v, alpha);
        H[r * p + c] = H[c * p + r] = v;
      }
    // 6. Newton step, or the gradient step when the factor fails.
    if (cholesky(H, 0, p)) {
      chol_solve_columns(H, p, rhs);
    } else {
      for (std::int64_t c = 0; c < p; ++c) rhs[c] = -g[c];
    }
    // 7. Descent test.
    const float gd = dot_blocks_in_order(g, rhs, p);
    // Written as a negation so that a NaN slope stops the loop too; it ends without being marked
    // converged.
    if (!(gd < 0.0f)) break;
    // 8. Line search.
    float t = 1.0f, f_t = 0.0f;
    bool accepted = false;
    for (int tr = 0; tr < 40; ++tr) {
      for (std::int64_t c = 0; c < p; ++c) trial[c] = fl::fma(t, rhs[c], out[c]);
      f_t = objective(trial);
      // Demands a drop of at least 1e-4 of what the slope predicts: with f = 2, gd = -1 and t = 1
      // the trial must reach 1.9999. Each failure halves t.
      if (!std::isnan(f_t) && flush(f_t) <= fl::add(f, fl::mul(fl::mul(t, 1.0e-4f), gd))) {
        accepted = true;
        break;
      }
      t = fl::mul(t, 0.5f);
    }
    if (!accepted) {
      objective(out);  // restores eta at the current coefficients
      break;
    }
    // 9. Acceptance and the stall rule.
    stall = f_t == f ? stall + 1 : 0;
    std::memcpy(out, trial, sizeof(float) * static_cast<std::size_t>(p));
    if (stall >= 3) {
      converged = true;
      break;
    }
    f = f_t;
  }
  // Without an intercept p equals d, and the copies above never reach this slot.
  if (!intercept) out[d] = 0.0f;
  out[d + 1] = static_cast<float>(iterations);
  out[d + 2] = converged ? 1.0f : 0.0f;
}

}  // namespace deruzo::x_linear
