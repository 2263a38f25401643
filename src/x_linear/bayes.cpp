/*
 * Fits two Bayesian linear models by alternating a coefficient solve with updates of the noise
 * precision alpha and the weight precisions lambda. Both fits centre the data and build a Gram
 * matrix G and a cross vector xty once; each pass then solves from these and goes back to the raw
 * rows just for the residuals. The ridge fit diagonalises G with Jacobi rotations, so a new
 * precision pair costs no new factorisation. The ARD fit keeps one precision per column, drops
 * columns whose precision grows too large and refactors the surviving block on each pass. Working
 * arrays are slices of the caller's fwork, so the pointer offsets must not overlap.
 */
#include "x_linear/bayes.hpp"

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

// Rows per partial sum. Another value regroups the float additions and can change the last bits of
// the results.
constexpr std::int64_t kBlock = 4096;
// Keeps 1 / (variance + kEps23) finite for constant targets and scales the eigenvalue cutoff.
constexpr float kEps23 = 1.0f / 8388608.0f;  // 2^-23

inline float root(float v) { return flush(checks::numerics::portable_sqrtf(flush(v))); }

// Xty_j += fma(y_i - ybar, X_ij - xbar_j) row by row in order.
void cross_in_row_order(const float* X, const float* y, std::int64_t n, std::int64_t d, const float* mean, float ybar,
                        float* xty) {
  std::fill(xty, xty + d, 0.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    const float u = fl::sub(y[i], ybar);
    for (std::int64_t j = 0; j < d; ++j) xty[j] = fl::fma(u, fl::sub(X[i * d + j], mean[j]), xty[j]);
  }
}

// r_i = (y_i - ybar) - sum_j (X_ij - xbar_j) coef_j, rows on par_rows.
void _resid_rows(const float* X, const float* y, std::int64_t n, std::int64_t d, const float* mean, float ybar,
                 const float* coef, float* r) {
  // Row i writes only r[i] and its dot product runs in column order, so the way rows are split
  // between ranges cannot change a result.
  par_rows(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
          float dot = 0.0f;
          for (std::int64_t j = 0; j < d; ++j) dot = fl::fma(fl::sub(X[i * d + j], mean[j]), coef[j], dot);
          r[i] = fl::sub(fl::sub(y[i], ybar), dot);
        }
      },
      n, 2048);
}

// Blocked sum of r_i^2 (or of (r_i w_i) r_i with weights at w[n ..]).
float _sse_blocked(const float* r, const float* w, std::int64_t n, bool weighted) {
  // Each block is summed from zero and then added to the total: n = 5000 gives partial sums over
  // 4096 and 904 rows. The callers pass y itself as w, because the weights are stored right behind
  // the n targets.
  float total = 0.0f;
  for (std::int64_t lo = 0; lo < n; lo += kBlock) {
    float acc = 0.0f;
    for (std::int64_t i = lo; i < std::min(lo + kBlock, n); ++i)
      acc = weighted ? fl::fma(fl::mul(r[i], w[n + i]), r[i], acc) : fl::fma(r[i], r[i], acc);
    total = fl::add(total, acc);
  }
  return total;
}

// Moves the centred solution back to raw columns: predictions ybar + (x - mean) . coef equal x .
// coef plus this value.
float intercept_of(float ybar, const float* mean, const float* coef, std::int64_t d) {
  float p = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) p = fl::fma(mean[j], coef[j], p);
  return fl::sub(ybar, p);
}

// Cyclic Jacobi on the d x d symmetric G (in place), eigenvectors into V (columns).
void bayes_jacobi(float* G, float* V, std::int64_t d) {
  // V starts as the identity and collects each rotation applied to G, so on return column k of V
  // belongs to the eigenvalue left at G[k * d + k].
  for (std::int64_t i = 0; i < d * d; ++i) V[i] = 0.0f;
  for (std::int64_t i = 0; i < d; ++i) V[i * d + i] = 1.0f;
  auto rot = [](float& a, float& b, float c, float s) {
    const float a0 = a, b0 = b;
    a = fl::sub(fl::mul(c, a0), fl::mul(s, b0));
    b = fl::add(fl::mul(s, a0), fl::mul(c, b0));
  };
  for (int sweep = 0; sweep < 60; ++sweep) {
    bool rotated = false;
    for (std::int64_t p = 0; p < d; ++p)
      for (std::int64_t q = p + 1; q < d; ++q) {
        const float gpq = flush(G[p * d + q]);
        // The threshold is relative to the two diagonal entries, so scaling the whole matrix does
        // not change which pairs are rotated. The zero test below also keeps 2 * gpq from being a
        // zero divisor in theta.
        const float e = fl::mul(9.99999972e-10f, root(std::fabs(fl::mul(G[p * d + p], G[q * d + q]))));
        if (std::fabs(gpq) <= e || gpq == 0.0f) continue;
        rotated = true;
        const float theta = fl::div(fl::sub(G[q * d + q], G[p * d + p]), fl::mul(2.0f, gpq));
        const float sgn = theta >= 0.0f || theta == 0.0f ? 1.0f : -1.0f;
        // This is the smaller root for the tangent, which keeps the angle within 45 degrees. For G
        // = [[2, 1], [1, 2]], theta is 0, t is 1 and c = s = 0.7071; the rotation leaves 1 and 3
        // on the diagonal and 0 beside them.
        const float t = fl::div(sgn, fl::add(std::fabs(theta), root(fl::add(fl::mul(theta, theta), 1.0f))));
        const float c = fl::div(1.0f, root(fl::add(fl::mul(t, t), 1.0f)));
        const float s = fl::mul(t, c);
        // Columns first, then rows: together they form the two-sided product that keeps G
        // symmetric and its eigenvalues unchanged. V takes the column rotation alone.
        for (std::int64_t k = 0; k < d; ++k) rot(G[k * d + p], G[k * d + q], c, s);
        for (std::int64_t k = 0; k < d; ++k) rot(G[p * d + k], G[q * d + k], c, s);
        for (std::int64_t k = 0; k < d; ++k) rot(V[k * d + p], V[k * d + q], c, s);
      }
    // A sweep without a rotation means every off-diagonal entry is under its threshold; otherwise
    // the work ends after 60 sweeps.
    if (!rotated) break;
  }
}

}  // namespace

float _center(const float* X, const float* y, std::int64_t n, std::int64_t d, bool fit_intercept, float* means,
              std::int64_t offset) {
  float* m = means + offset;
  std::fill(m, m + d, 0.0f);
  // Zero means let the centred formulas elsewhere run unchanged on raw data.
  if (!fit_intercept) return 0.0f;
  const float nf = flush(static_cast<float>(n));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < d; ++j) m[j] = fl::add(m[j], X[i * d + j]);
  for (std::int64_t j = 0; j < d; ++j) m[j] = fl::div(m[j], nf);
  float s = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) s = fl::add(s, y[i]);
  return fl::div(s, nf);
}

float bayes_yvar(const float* y, std::int64_t n) {
  const float nf = flush(static_cast<float>(n));
  const float mean = fl::div(fold_fa_blocked(y, 0, 1, n, 0.0f), nf);
  float total = 0.0f;
  for (std::int64_t lo = 0; lo < n; lo += kBlock) {
    float acc = 0.0f;
    for (std::int64_t i = lo; i < std::min(lo + kBlock, n); ++i) {
      const float u = fl::sub(y[i], mean);
      acc = fl::fma(u, u, acc);
    }
    total = fl::add(total, acc);
  }
  // The divisor is n: y = 1, 2, 3, 4 has mean 2.5, squares summing to 5 and variance 1.25.
  return fl::div(total, nf);
}

void bayes_ridge_fit(Team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                     const float* fp, float* out, float* fwork) {
  // A negative limit counts as zero, which gives a single solve with the initial precisions.
  const std::int64_t max_updates = std::max<std::int32_t>(ip[0], 0);
  const bool intercept = ip[1] != 0, weighted = ip[2] != 0;
  const std::int64_t D = d;
  float* mean = fwork;
  float* G = fwork + D;
  float* xty = fwork + D + D * D;
  float* V = fwork + 2 * D + D * D;
  float* b = fwork + 2 * D + 2 * D * D;
  float* prev = fwork + 3 * D + 2 * D * D;
  float* eig = fwork + 4 * D + 2 * D * D;
  float* r = fwork + 5 * D + 3 * D * D;
  float ybar = 0.0f, N, m_y;
  // Weighted calls need 2n floats in y: the targets, then the weights.
  const float* w = y + n;
  if (!weighted) {
    // The target mean returned here is dropped; ybar comes from the blocked sum below, which can
    // round differently from a plain row-order sum.
    _center(X, y, n, d, intercept, fwork, 0);
    const float nf = flush(static_cast<float>(n));
    if (intercept) ybar = fl::div(fold_fa_blocked(y, 0, 1, n, 0.0f), nf);
    centered_gram(X, n, d, mean, 0, G, 0);
    cross_in_row_order(X, y, n, d, mean, ybar, xty);
    N = nf;
    m_y = 0.0f;
  } else {
    // The weight total W takes the place of the row count, both as divisor of the means and as N
    // in the alpha update.
    const float W = fold_fa_blocked(y, n, 1, n, 0.0f);
    std::fill(mean, mean + D, 0.0f);
    std::vector<float> buf(static_cast<std::size_t>(D + D * D));
    float ty = 0.0f;
    for (std::int64_t lo = 0; lo < n; lo += kBlock) {
      const std::int64_t hi = std::min(lo + kBlock, n);
      float acc = 0.0f;
      for (std::int64_t i = lo; i < hi; ++i) acc = fl::fma(w[i], y[i], acc);
      ty = fl::add(ty, acc);
      if (intercept) {
        std::fill(buf.begin(), buf.begin() + D, 0.0f);
        for (std::int64_t i = lo; i < hi; ++i) lower_row_fma(buf.data(), w[i], X + i * d, d);
        for (std::int64_t j = 0; j < d; ++j) mean[j] = fl::add(mean[j], buf[j]);
      }
    }
    // The weighted target mean is kept even without an intercept, since the initial variance is
    // measured around it while ybar stays 0.
    m_y = fl::div(ty, W);
    if (intercept) {
      ybar = m_y;
      for (std::int64_t j = 0; j < d; ++j) mean[j] = fl::div(mean[j], W);
    }
    std::fill(G, G + D * D, 0.0f);
    std::fill(xty, xty + D, 0.0f);
    for (std::int64_t lo = 0; lo < n; lo += kBlock) {
      const std::int64_t hi = std::min(lo + kBlock, n);
      // The buffer now holds one block's share of G followed by its share of xty, so it must be
      // cleared for each block before being folded into the totals.
      std::fill(buf.begin(), buf.end(), 0.0f);
      float* bG = buf.data();
      float* bx = buf.data() + D * D;
      gram_rows_upper(X, d, mean, w, lo, hi, bG);
      for (std::int64_t i = lo; i < hi; ++i) {
        const float u = fl::sub(y[i], ybar);
        for (std::int64_t j = 0; j < d; ++j) bx[j] = fl::fma(u, fl::mul(w[i], fl::sub(X[i * d + j], mean[j])), bx[j]);
      }
      for (std::int64_t a = 0; a < d; ++a)
        for (std::int64_t c = a; c < d; ++c) G[a * d + c] = fl::add(G[a * d + c], bG[a * d + c]);
      for (std::int64_t j = 0; j < d; ++j) xty[j] = fl::add(xty[j], bx[j]);
    }
    // Only the upper triangle was accumulated. The Jacobi rotations work on full rows and columns,
    // so the lower half must be filled in first.
    for (std::int64_t a = 0; a < d; ++a)
      for (std::int64_t c = a + 1; c < d; ++c) G[c * d + a] = G[a * d + c];
    N = W;
  }
  // Initial precisions.
  float alpha, lambda;
  // A negative entry asks for a default. Constant targets have variance 0 and so start at alpha =
  // 1 / 2^-23 = 8388608.
  if (fp[5] < 0.0f) {
    float var;
    if (!weighted) {
      var = bayes_yvar(y, n);
    } else {
      float total = 0.0f;
      for (std::int64_t lo = 0; lo < n; lo += kBlock) {
        float acc = 0.0f;
        for (std::int64_t i = lo; i < std::min(lo + kBlock, n); ++i) {
          const float u = fl::sub(y[i], m_y);
          acc = fl::fma(fl::mul(w[i], u), u, acc);
        }
        total = fl::add(total, acc);
      }
      var = fl::div(total, N);
    }
    alpha = fl::div(1.0f, fl::add(var, kEps23));
  } else {
    alpha = fp[5];
  }
  lambda = fp[6] < 0.0f ? 1.0f : fp[6];
  // Eigen-decomposition, projections and the cut.
  bayes_jacobi(G, V, d);
  float emax = 0.0f;
  for (std::int64_t k = 0; k < d; ++k) {
    const float g = flush(G[k * d + k]);
    // Rounding can leave a tiny negative eigenvalue, which is clamped to 0. NaN is let through so
    // that bad input shows in the coefficients instead of passing for a zero eigenvalue.
    eig[k] = (g > 0.0f || std::isnan(g)) ? g : 0.0f;
    float s = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) s = fl::fma(V[j * d + k], xty[j], s);
    // b is xty expressed in the eigenvector basis, where the ridge system is diagonal.
    b[k] = s;
    if (!(eig[k] <= emax)) emax = eig[k];
  }
  // Directions this weak relative to the largest eigenvalue are treated as absent. With d = 10 and
  // emax = 8 the cutoff is about 9.5e-6. Clearing b along with eig matters: a leftover b divided
  // by a small lambda / alpha would blow up the coefficients.
  const float cutoff = fl::mul(fl::mul(flush(static_cast<float>(d)), emax), kEps23);
  for (std::int64_t k = 0; k < d; ++k)
    if (eig[k] <= cutoff) eig[k] = b[k] = 0.0f;
  // Computes V diag(1 / (lam / alp + eig)) b, the ridge solution for penalty lam / alp, in d * d
  // steps and without touching G.
  auto coef_from = [&](float lam, float alp) {
    const float h = fl::div(lam, alp);
    for (std::int64_t j = 0; j < d; ++j) {
      float s = 0.0f;
      for (std::int64_t k = 0; k < d; ++k) s = fl::fma(V[j * d + k], fl::div(b[k], fl::add(h, eig[k])), s);
      out[j] = s;
    }
  };
  // The update formulas use twice each prior parameter, so the doubling is done once here.
  const float a1 = fl::add(fp[1], fp[1]), a2 = fl::add(fp[2], fp[2]);
  const float l1 = fl::add(fp[3], fp[3]), l2 = fl::add(fp[4], fp[4]);
  const float tol = flush(fp[0]);
  std::int64_t counter = 0;
  while (true) {
    coef_from(lambda, alpha);
    // Tested after the solve, so the returned coefficients belong to the returned precisions even
    // when the update limit ends the loop.
    if (counter == max_updates) break;
    _resid_rows(X, y, n, d, mean, ybar, out, r);
    const float sse = _sse_blocked(r, y, n, weighted);
    // gamma is the effective number of fitted parameters: a direction with alpha * eig far above
    // lambda adds nearly 1, a cut one adds 0.
    float gamma = 0.0f;
    for (std::int64_t k = 0; k < d; ++k) {
      const float ae = fl::mul(alpha, eig[k]);
      gamma = fl::add(gamma, fl::div(ae, fl::add(lambda, ae)));
    }
    float S = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) S = fl::fma(out[j], out[j], S);
    const float lam2 = fl::div(fl::add(l1, gamma), fl::add(l2, S));
    const float alp2 = fl::div(fl::add(a1, fl::sub(N, gamma)), fl::add(sse, a2));
    ++counter;
    // prev is first filled at the end of the first update, so there is nothing to compare with
    // before the second.
    if (counter >= 2) {
      float change = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) change = fl::add(change, std::fabs(fl::sub(out[j], prev[j])));
      if (tol > change) {
        lambda = lam2;
        alpha = alp2;
        // The precisions have just moved, so the coefficients are solved once more to match them.
        coef_from(lambda, alpha);
        break;
      }
    }
    std::memcpy(prev, out, sizeof(float) * static_cast<std::size_t>(d));
    lambda = lam2;
    alpha = alp2;
  }
  out[d] = intercept ? intercept_of(ybar, mean, out, d) : 0.0f;
  out[d + 1] = alpha;
  out[d + 2] = lambda;
  out[d + 3] = static_cast<float>(counter);
}

void ard_fit(Team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
             const float* fp, float* out, float* fwork, std::int32_t* iwork) {
  const bool intercept = ip[1] != 0;
  const std::int64_t D = d;
  float* mean = fwork;
  float* G = fwork + D;
  float* xty = fwork + D + D * D;
  float* M = fwork + 2 * D + D * D;
  float* Sg = fwork + 2 * D + 2 * D * D;
  float* lam = fwork + 2 * D + 3 * D * D;
  float* prev = fwork + 3 * D + 3 * D * D;
  float* r = fwork + 4 * D + 3 * D * D;
  std::int32_t* keep = iwork;
  std::int32_t* kept = iwork + d;
  const float ybar = _center(X, y, n, d, intercept, fwork, 0);
  centered_gram(X, n, d, mean, 0, G, 0);
  cross_in_row_order(X, y, n, d, mean, ybar, xty);
  float alpha = fl::div(1.0f, fl::add(bayes_yvar(y, n), kEps23));
  for (std::int64_t j = 0; j < d; ++j) {
    lam[j] = 1.0f;
    keep[j] = 1;
    out[j] = 0.0f;
  }
  // Inverts diag(lam) + alpha * G over the kept columns and returns their number K. M and Sg are
  // packed with stride K, not d: keep = 1, 0, 1 gives kept = 0, 2 and K = 2, and M[1] comes from
  // G[0 * 3 + 2].
  auto sigma = [&]() {
    std::int64_t K = 0;
    for (std::int64_t j = 0; j < d; ++j)
      if (keep[j] != 0) kept[K++] = static_cast<std::int32_t>(j);
    if (K == 0) return K;
    for (std::int64_t rr = 0; rr < K; ++rr)
      for (std::int64_t c = 0; c < K; ++c) {
        const float v = fl::mul(alpha, G[kept[rr] * d + kept[c]]);
        M[rr * K + c] = rr == c ? fl::add(lam[kept[rr]], v) : v;
      }
    cholesky(M, 0, K);
    for (std::int64_t c = 0; c < K; ++c) {
      // Each unit vector is solved in place, so row c ends up as column c of the inverse; symmetry
      // makes the two the same.
      float* row = Sg + c * K;
      std::fill(row, row + K, 0.0f);
      row[c] = 1.0f;
      chol_solve(M, 0, K, row, 0);
    }
    return K;
  };
  // Reads kept and the K-stride Sg left by sigma, so it must follow a sigma call that returned
  // this same K. Columns not kept get 0.
  auto coefs = [&](std::int64_t K) {
    std::fill(out, out + d, 0.0f);
    for (std::int64_t rr = 0; rr < K; ++rr) {
      float s = 0.0f;
      for (std::int64_t i = 0; i < K; ++i) s = fl::fma(Sg[i * K + rr], xty[kept[i]], s);
      out[kept[rr]] = fl::mul(alpha, s);
    }
  };
  const float a1 = fl::add(fp[1], fp[1]), a2 = fl::add(fp[2], fp[2]);
  const float l1 = fl::add(fp[3], fp[3]), l2 = fl::add(fp[4], fp[4]);
  const float tol = flush(fp[0]), nf = flush(static_cast<float>(n));
  std::int64_t passes = 0;
  bool any_kept = true;
  for (std::int64_t pass = 1; pass <= ip[0]; ++pass) {
    passes = pass;
    const std::int64_t K = sigma();
    coefs(K);
    _resid_rows(X, y, n, d, mean, ybar, out, r);
    const float sse = _sse_blocked(r, y, n, false);
    float Gam = 0.0f;
    for (std::int64_t rr = 0; rr < K; ++rr) {
      const std::int64_t k = kept[rr];
      // g tells how far the data, rather than the prior, fix this coefficient. With lam = 1, a Sg
      // diagonal of 0.25, coefficient 2 and l1 = l2 = 0, g is 0.75 and the new lam is 0.75 / 4 =
      // 0.1875.
      const float g = fl::sub(1.0f, fl::mul(lam[k], Sg[rr * K + rr]));
      Gam = fl::add(Gam, g);
      lam[k] = fl::div(fl::add(l1, g), fl::add(l2, fl::mul(out[k], out[k])));
    }
    any_kept = false;
    for (std::int64_t j = 0; j < d; ++j) {
      // A column stays only while its precision is below the threshold. keep is never set back to
      // 1, so a dropped column does not return.
      keep[j] = fp[5] > lam[j] ? keep[j] : 0;
      if (keep[j] == 0) out[j] = 0.0f;
      any_kept = any_kept || keep[j] != 0;
    }
    bool stop = false;
    if (pass >= 2) {
      float change = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) change = fl::add(change, std::fabs(fl::sub(prev[j], out[j])));
      stop = tol > change;
    }
    if (!stop) {
      stop = !any_kept;
      // Saved after pruning, so a column dropped in the next pass counts in the change with its
      // full former size.
      std::memcpy(prev, out, sizeof(float) * static_cast<std::size_t>(d));
    }
    // Runs before the break, so the last pass also updates alpha from its own residuals.
    alpha = fl::div(fl::add(a1, fl::sub(nf, Gam)), fl::add(sse, a2));
    if (stop) break;
  }
  // lam, alpha and keep have changed since the last solve, so it is repeated. With no passes this
  // solves once at the starting precisions; with every column pruned the coefficients are 0 and
  // the intercept is ybar.
  if (any_kept || passes == 0) {
    coefs(sigma());
  } else {
    std::fill(out, out + d, 0.0f);
  }
  out[d] = intercept ? intercept_of(ybar, mean, out, d) : 0.0f;
  out[d + 1] = alpha;
  for (std::int64_t j = 0; j < d; ++j) out[d + 2 + j] = lam[j];
  out[2 * d + 2] = static_cast<float>(passes);
}

}  // namespace deruzo::x_linear
