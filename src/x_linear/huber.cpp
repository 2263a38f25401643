/*
 * Evaluates the Huber objective and its gradient over the coefficients, the optional intercept and
 * the log scale, and hands both to lbfgs, which drives the fit. An evaluation first stores the
 * residuals in buf, then sums gradient and loss parts over blocks of rows, and finally adds the
 * penalty and the scale terms. The fit keeps its parameter vector inside out and copies the
 * results to the front once the solver returns. buf sits behind the solver's workspace in fwork
 * and is overwritten by each evaluation.
 */
#include "x_linear/huber.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "checks/numerics.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/lbfgs.hpp"
#include "x_linear/ops.hpp"
#include "x_linear/vfold.hpp"

namespace deruzo::x_linear {

namespace {
constexpr std::int64_t kBlock = 4096;
}

float _huber_objective_host(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                            const float* fp, const float* w, std::int64_t woff, float* g, std::int64_t goff,
                            float* buf) {
  const bool intercept = ip[1] != 0, weighted = ip[2] != 0;
  const std::int64_t p = intercept ? d + 2 : d + 1;
  const float* th = w + woff;
  // The scale is optimised as s = log sigma, so the solver needs no positivity constraint.
  const float s = flush(th[p - 1]);
  const float sigma = flush(checks::numerics::portable_expf(s));
  const float b = intercept ? th[d] : 0.0f;
  const float eps = flush(fp[0]), alpha = flush(fp[1]);
  const float T = fl::mul(eps, sigma);
  const float q = flush(-fl::div(2.0f, sigma));
  const float e2 = fl::add(eps, eps);
  float* gr = g + goff;
  std::fill(gr, gr + p, 0.0f);

  par_rows(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
          float z = 0.0f;
          for (std::int64_t j = 0; j < d; ++j) z = fl::fma(X[i * d + j], th[j], z);
          buf[i] = fl::sub(fl::sub(y[i], z), b);
        }
      },
      n, 2048);

  // Block partials: p - 1 gradient values, then S0, S1, S2, S3 and the outlier count.
  const std::int64_t np = p - 1;
  float S0 = 0.0f, S1 = 0.0f, S2 = 0.0f, S3 = 0.0f;
  std::int64_t outliers = 0;
  blocks_in_order(
      (n + kBlock - 1) / kBlock, np + 5,
      [&](std::int64_t blk, float* part) {
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, cnt = 0.0f;
        for (std::int64_t i = blk * kBlock; i < std::min((blk + 1) * kBlock, n); ++i) {
          const float r = buf[i];
          const float ar = flush(std::max(-r, r));
          const float v = weighted ? flush(y[n + i]) : 1.0f;
          const bool outlier = std::max(-r, r) > T;  // compared before flushing; NaN is an inlier
          // c is the slope of the row's loss in its prediction. With eps = 1.5 and sigma = 2, T =
          // 3 and q = -1: a residual of 1 is an inlier with c = -1 and loss r^2 / sigma = 0.5, a
          // residual of 4 an outlier with c = -3 and loss 2 eps |r| - eps^2 sigma = 7.5. At |r| =
          // 3 both formulas give 4.5 and the same slope, so the objective has no kink there.
          float c;
          if (!outlier) {
            c = weighted ? fl::mul(fl::mul(r, v), q) : fl::mul(r, q);
            s0 = weighted ? fl::fma(r, fl::mul(r, v), s0) : fl::fma(r, r, s0);
          } else {
            c = r > 0.0f ? -e2 : e2;
            if (weighted) {
              c = fl::mul(c, v);
              s1 = fl::add(s1, v);
              s3 = fl::fma(ar, v, s3);
            } else {
              s3 = fl::add(ar, s3);
              // A block counts at most 4096 rows, which a float holds exactly; the running total
              // is an integer, so it stays exact past 2^24 rows.
              cnt += 1.0f;
            }
          }
          if (weighted) s2 = fl::add(s2, v);
          lower_row_fma(part, c, X + i * d, d);
          if (intercept) part[d] = fl::add(part[d], c);
        }
        part[np] = s0;
        part[np + 1] = s1;
        part[np + 2] = s2;
        part[np + 3] = s3;
        part[np + 4] = cnt;
      },
      [&](std::int64_t, const float* part) {
        for (std::int64_t j = 0; j < np; ++j) gr[j] = fl::add(gr[j], part[j]);
        S0 = fl::add(S0, part[np]);
        S1 = fl::add(S1, part[np + 1]);
        S2 = fl::add(S2, part[np + 2]);
        S3 = fl::add(S3, part[np + 3]);
        outliers += static_cast<std::int64_t>(part[np + 4]);
      });
  const float Q0 = S0;
  const float mass_out = weighted ? S1 : flush(static_cast<float>(outliers));
  const float N = weighted ? S2 : flush(static_cast<float>(n));
  const float A = S3;
  const float R = _vfold_serial(w, woff, w, woff, d);
  // The penalty covers the d coefficients alone; the intercept and s are not shrunk.
  for (std::int64_t j = 0; j < d; ++j) gr[j] = fl::fma(th[j], fl::add(alpha, alpha), gr[j]);
  const float Q = fl::div(Q0, sigma);
  const float ee = fl::mul(eps, eps);
  const float e = fl::mul(ee, mass_out);
  const float G = fl::sub(fl::sub(N, e), fl::div(Q, sigma));
  // G is the derivative in sigma, N - eps^2 * mass_out - S0 / sigma^2; the factor sigma makes it
  // the derivative in s by the chain rule.
  gr[p - 1] = fl::mul(sigma, G);
  return fl::add(fl::add(fl::add(Q, fl::mul(sigma, N)), fl::sub(fl::mul(e2, A), fl::mul(ee, fl::mul(sigma, mass_out)))),
                 fl::mul(alpha, R));
}

void huber_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
               const float* fp, float* out, float* fwork) {
  const bool intercept = ip[1] != 0;
  const std::int64_t p = intercept ? d + 2 : d + 1;
  float* params = out + d + 4;
  std::fill(params, params + p, 0.0f);
  float* buf = fwork + 24 * p + 20;
  const LbObjective obj = [&](const float* w, std::int64_t woff, float* g, std::int64_t goff) {
    return _huber_objective_host(X, y, n, d, ip, fp, w, woff, g, goff, buf);
  };
  const std::int64_t r = lbfgs(team, obj, out, d + 4, p, ip[0], fp[2], fwork, 0);
  for (std::int64_t j = 0; j < d; ++j) out[j] = params[j];
  out[d] = intercept ? params[d] : 0.0f;
  out[d + 1] = flush(checks::numerics::portable_expf(flush(params[p - 1])));
  // lbfgs returns minus the limit when it runs out of iterations and a smaller, non-negative count
  // otherwise, so for a positive ip[0] this value equals ip[0] only if the limit was used up.
  out[d + 2] = static_cast<float>(std::llabs(r));
}

}  // namespace deruzo::x_linear
