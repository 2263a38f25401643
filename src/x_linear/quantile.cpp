/*
 * Fits a linear quantile regression with an L1 penalty by the alternating direction method of
 * multipliers. Residuals z and a coefficient copy v are split from beta, with scaled duals u and t
 * tying them together. The matrix is factored once, because rho enters the thresholds and not the
 * system. Each iteration solves for beta, thresholds z, updates u, then thresholds v and updates
 * t, and this order matters since each step reads the results before it. The row pass also
 * prepares the next right-hand side, saving a second sweep over the data.
 */
#include "x_linear/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/ops.hpp"
#include "x_linear/tops.hpp"

namespace deruzo::x_linear {

namespace {
// Sets the block bounds of the reductions over rows, and with them the rounding of the sums.
constexpr std::int64_t kBlock = 4096;
inline float root(float v) { return flush(checks::numerics::portable_sqrtf(flush(v))); }
}  // namespace

void _quantile_fit_host(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                        const float* fp, float* out, float* fwork) {
  const bool intercept = ip[1] != 0, weighted = ip[2] != 0;
  // The intercept is handled as a last column of ones, without penalty and without an entry in D.
  const std::int64_t p = intercept ? d + 1 : d;
  const float tau = flush(fp[0]), alpha = flush(fp[1]), eps_abs = flush(fp[2]), eps_rel = flush(fp[3]);
  const bool scaled = fp[4] != 0.0f;
  // fwork is carved into H (p p), beta and c (p each), z, u, f and dz (n each), v and t (d each),
  // prep (p) and D (d).
  float* H = fwork;
  float* beta = H + p * p;
  float* c = beta + p;
  float* z = c + p;
  float* u = z + n;
  float* f = u + n;
  float* dz = f + n;
  float* v = dz + n;
  float* t = v + d;
  float* prep = t + d;
  float* D = prep + p;
  const float* w = y + n;
  // Cleared before the early return, so a limit of zero or less yields an all-zero result.
  std::fill(out, out + d + 3, 0.0f);
  if (ip[0] <= 0) return;
  const float nf = flush(static_cast<float>(n));

  // Setup: H = A^T A (lower, 4096-row blocks), D, mirror, factor.
  std::fill(H, H + p * p, 0.0f);
  blocks_in_order(
      (n + kBlock - 1) / kBlock, p * p,
      [&](std::int64_t b, float* buf) {
        for (std::int64_t i = b * kBlock; i < std::min((b + 1) * kBlock, n); ++i) {
          const float* x = X + i * d;
          // Row j receives x[j] times x[0 .. j], which is the lower triangle only.
          for (std::int64_t j = 0; j < d; ++j) lower_row_fma(buf + j * p, x[j], x, j + 1);
          if (intercept) {
            for (std::int64_t k = 0; k < d; ++k) buf[d * p + k] = fl::add(buf[d * p + k], x[k]);
            buf[d * p + d] = fl::add(buf[d * p + d], 1.0f);
          }
        }
      },
      [&](std::int64_t, const float* buf) {
        for (std::int64_t q = 0; q < p * p; ++q) H[q] = fl::add(H[q], buf[q]);
      });
  for (std::int64_t j = 0; j < p; ++j)
    for (std::int64_t k = 0; k <= j; ++k) {
      if (j < d && k == j) {
        const float h = flush(H[j * p + j]);
        // D weights the constraint beta = v by the column's sum of squares. A column with sum 9
        // gets D = 9 and a diagonal of 18; an all-zero column gets 1 and 1, which keeps its pivot
        // positive.
        D[j] = h > 0.0f ? h : 1.0f;
        H[j * p + j] = fl::add(H[j * p + j], D[j]);
      }
      H[k * p + j] = H[j * p + k];
    }
  cholesky(H, 0, p);
  std::fill(beta, beta + p, 0.0f);
  std::fill(z, z + 2 * n, 0.0f);  // z and u
  std::fill(v, v + 2 * d, 0.0f);  // v and t

  // Statistics of y.
  const float ybar = fl::div(fold_fa_blocked(y, 0, 1, n, 0.0f), nf);
  float sabs = 0.0f, ssq = 0.0f;
  for (std::int64_t lo = 0; lo < n; lo += kBlock) {
    float a = 0.0f, q = 0.0f;
    for (std::int64_t i = lo; i < std::min(lo + kBlock, n); ++i) {
      a = fl::add(a, std::fabs(fl::sub(y[i], ybar)));
      q = fl::fma(y[i], y[i], q);
    }
    sabs = fl::add(sabs, a);
    ssq = fl::add(ssq, q);
  }
  const float ynorm = root(ssq);
  const float mad = fl::div(sabs, nf);
  const float W = weighted ? fold_fa_blocked(y, n, 1, n, 0.0f) : nf;
  // Ties the first threshold to the spread of y. With n = 100 and mad = 2, rho is 0.005, and
  // without weights kappa = 1 / (rho n) is 2 again. The floor of 1e-6 covers a constant y.
  float rho = fl::div(1.0f, fl::mul(nf, mad > 1.0e-6f ? mad : 1.0e-6f));
  const float sq_nd = root(flush(static_cast<float>(n + d)));
  const float sq_p = root(flush(static_cast<float>(p)));

  // A^T g over 4096-row blocks, g_i = (y_i - z_i) - u_i.
  auto rhs_from_rows = [&](float* dst) {
    std::fill(dst, dst + p, 0.0f);
    blocks_in_order(
        (n + kBlock - 1) / kBlock, p,
        [&](std::int64_t b, float* buf) {
          for (std::int64_t i = b * kBlock; i < std::min((b + 1) * kBlock, n); ++i) {
            const float g = fl::sub(fl::sub(y[i], z[i]), u[i]);
            lower_row_fma(buf, g, X + i * d, d);
            if (intercept) buf[d] = fl::add(buf[d], g);
          }
        },
        [&](std::int64_t, const float* buf) {
          for (std::int64_t j = 0; j < p; ++j) dst[j] = fl::add(dst[j], buf[j]);
        });
  };

  std::vector<float> atdz(static_cast<std::size_t>(std::max<std::int64_t>(p, 1)));
  // The right-hand side is built from scratch on the first iteration and after a change of rho;
  // otherwise prep already holds it.
  bool fresh_rhs = true, converged = false;
  std::int64_t count = ip[0];
  for (std::int64_t k = 1; k <= ip[0]; ++k) {
    // 1. Right-hand side; 2. beta-update.
    if (fresh_rhs) {
      rhs_from_rows(c);
    } else {
      std::memcpy(c, prep, sizeof(float) * static_cast<std::size_t>(p));
    }
    fresh_rhs = false;
    // Adds the share of the constraint beta = v, in which beta is pulled towards v - t. The
    // intercept has no such term.
    for (std::int64_t j = 0; j < d; ++j) c[j] = fl::add(c[j], fl::mul(D[j], fl::sub(v[j], t[j])));
    chol_solve_columns(H, p, c);
    std::memcpy(beta, c, sizeof(float) * static_cast<std::size_t>(p));
    const float b = intercept ? beta[d] : 0.0f;
    // 3. Thresholds; 4. z-update.
    const float kappa = fl::div(1.0f, fl::mul(rho, W));
    const float tk = fl::mul(tau, kappa), omt = fl::sub(1.0f, tau), lk = fl::mul(omt, kappa);
    par_rows(
        [&](std::int64_t lo, std::int64_t hi) {
          for (std::int64_t i = lo; i < hi; ++i) {
            float dot = 0.0f;
            for (std::int64_t j = 0; j < d; ++j) dot = fl::fma(X[i * d + j], beta[j], dot);
            f[i] = fl::add(dot, b);
            const float r = fl::sub(fl::sub(y[i], f[i]), u[i]);
            float h = tk, l = lk;
            if (weighted) {
              const float kw = fl::mul(kappa, w[i]);
              h = fl::mul(kw, tau);
              l = fl::mul(kw, omt);
            }
            // Asymmetric soft threshold. With tau = 0.9 and kappa = 1 the limits are 0.9 above and
            // 0.1 below: r = 2 gives 1.1, r = 0.5 gives 0 and r = -0.5 gives -0.4.
            const float zn = h < r ? fl::sub(r, h) : (r < -l ? fl::add(r, l) : 0.0f);
            // Taken before z is overwritten, since the dual residual needs the change in z.
            dz[i] = fl::sub(zn, z[i]);
            z[i] = zn;
          }
        },
        n, 2048);
    // 5. Row pass: duals, A^T dz, the next right-hand side and four sums.
    std::fill(atdz.begin(), atdz.end(), 0.0f);
    std::fill(prep, prep + p, 0.0f);
    float Sf = 0.0f, Sz = 0.0f, Su = 0.0f, Se = 0.0f;
    blocks_in_order(
        (n + kBlock - 1) / kBlock, 2 * p + 4,
        [&](std::int64_t blk, float* buf) {
          // Part layout: p values of A^T dz, p values of the next right-hand side, then the four
          // sums of squares.
          float* a = buf;
          float* g = buf + p;
          float sf = 0.0f, sz = 0.0f, su = 0.0f, se = 0.0f;
          for (std::int64_t i = blk * kBlock; i < std::min((blk + 1) * kBlock, n); ++i) {
            const float e = fl::sub(fl::add(f[i], z[i]), y[i]);
            u[i] = fl::add(u[i], e);
            const float* x = X + i * d;
            lower_row_fma(a, dz[i], x, d);
            if (intercept) a[d] = fl::add(a[d], dz[i]);
            // Must follow the update of u, because the next beta step expects the new duals.
            const float gi = fl::sub(fl::sub(y[i], z[i]), u[i]);
            lower_row_fma(g, gi, x, d);
            if (intercept) g[d] = fl::add(g[d], gi);
            sf = fl::fma(f[i], f[i], sf);
            sz = fl::fma(z[i], z[i], sz);
            su = fl::fma(u[i], u[i], su);
            se = fl::fma(e, e, se);
          }
          buf[2 * p] = sf;
          buf[2 * p + 1] = sz;
          buf[2 * p + 2] = su;
          buf[2 * p + 3] = se;
        },
        [&](std::int64_t, const float* buf) {
          for (std::int64_t j = 0; j < p; ++j) {
            atdz[j] = fl::add(atdz[j], buf[j]);
            prep[j] = fl::add(prep[j], buf[p + j]);
          }
          Sf = fl::add(Sf, buf[2 * p]);
          Sz = fl::add(Sz, buf[2 * p + 1]);
          Su = fl::add(Su, buf[2 * p + 2]);
          Se = fl::add(Se, buf[2 * p + 3]);
        });
    // 6. v-update.
    float Sdv = 0.0f, Sb = 0.0f, Sv = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) {
      // The threshold shrinks as D grows because the constraint is weighted by D. With alpha = 1,
      // rho = 0.5 and D = 4 it is 0.5, so wj = 2 gives 1.5 and wj = 0.25 gives 0.
      const float kj = fl::div(alpha, fl::mul(rho, D[j]));
      const float wj = fl::add(beta[j], t[j]);
      const float vn = kj < wj ? fl::sub(wj, kj) : (wj < -kj ? fl::add(wj, kj) : 0.0f);
      const float dv = fl::sub(vn, v[j]);
      v[j] = vn;
      Sdv = fl::fma(fl::mul(D[j], dv), dv, Sdv);
      Sb = fl::fma(fl::mul(D[j], beta[j]), beta[j], Sb);
      Sv = fl::fma(fl::mul(D[j], vn), vn, Sv);
    }
    // 7. t-update and the primal residual; 8. the dual residual.
    float P = Se;
    for (std::int64_t j = 0; j < d; ++j) {
      const float delta = fl::sub(beta[j], v[j]);
      P = fl::fma(fl::mul(D[j], delta), delta, P);
      t[j] = fl::add(t[j], delta);
    }
    // Squared dual residual: the change in v is weighted by D, while the components of A^T dz are
    // divided by it. The intercept has no D and enters unweighted.
    float Q = Sdv;
    for (std::int64_t j = 0; j < p; ++j)
      Q = j < d ? fl::add(Q, fl::div(fl::mul(atdz[j], atdz[j]), D[j])) : fl::fma(atdz[j], atdz[j], Q);
    // 9. Norms and tolerances.
    const float r = root(P), s = fl::mul(rho, root(Q));
    float big = root(Sf);
    for (float cand : {root(Sz), ynorm, root(Sb), root(Sv)}) big = cand > big ? cand : big;
    // An absolute part growing with the square root of the number of constraints, plus a part
    // relative to the largest norm among them.
    const float eps_pri = fl::add(fl::mul(sq_nd, eps_abs), fl::mul(eps_rel, big));
    float St = Su;
    for (std::int64_t j = 0; j < d; ++j) St = fl::fma(fl::mul(D[j], t[j]), t[j], St);
    const float eps_dual = fl::add(fl::mul(sq_p, eps_abs), fl::mul(fl::mul(rho, eps_rel), root(St)));
    // 10. Stop; 11. balancing every 10 iterations.
    if (r <= eps_pri && s <= eps_dual) {
      converged = true;
      count = k;
      break;
    }
    if (k % 10 == 0) {
      // The scaled form compares r / eps_pri with s / eps_dual by cross-multiplying, which avoids
      // the divisions.
      const float R = scaled ? fl::mul(r, eps_dual) : r;
      const float S = scaled ? fl::mul(s, eps_pri) : s;
      float factor = 1.0f;
      // A residual more than ten times the other moves rho by a factor of two: r = 3 and s = 0.1,
      // unscaled, give 1 < 3 and double it.
      if (fl::mul(10.0f, S) < R) {
        factor = 2.0f;
      } else if (fl::mul(10.0f, R) < S) {
        factor = 0.5f;
      }
      if (factor != 1.0f) {
        rho = fl::mul(factor, rho);
        const float inv = fl::div(1.0f, factor);
        // The scaled duals are multipliers divided by rho, so doubling rho must halve them. prep
        // was built from the old u, hence the fresh right-hand side.
        for (std::int64_t j = 0; j < d; ++j) t[j] = fl::mul(t[j], inv);
        for (std::int64_t i = 0; i < n; ++i) u[i] = fl::mul(u[i], inv);
        fresh_rhs = true;
      }
    }
  }
  // Returns v and not beta, because the thresholding leaves exact zeros in v.
  for (std::int64_t j = 0; j < d; ++j) out[j] = v[j];
  out[d] = intercept ? beta[d] : 0.0f;
  out[d + 1] = static_cast<float>(count);
  out[d + 2] = converged ? 1.0f : 0.0f;
}

}  // namespace deruzo::x_linear
