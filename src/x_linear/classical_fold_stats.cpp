/*
 * Scores a list of ridge penalties by k-fold cross-validation and returns the mean R^2 of each.
 * One parallel pass computes every fold's column means and a second its centred cross products;
 * the statistics for training without fold h are then pooled from the other folds' blocks instead
 * of being summed again from the rows. Each penalty is solved by float32 Cholesky, with a slower
 * float-float solve as fallback, and scored on the held-out rows.
 */
#include "x_linear/classical_fold_stats.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "x_linear/ff.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/ops.hpp"
#include "x_linear/ridge.hpp"

namespace deruzo::x_linear {

namespace {

// Rows per partial sum when scoring; the grouping affects rounding.
constexpr std::int64_t kBlock = 4096;

// Treats the target as column d, so means and cross products for X and y share one code path.
inline float column(const float* X, const float* y, std::int64_t d, std::int64_t row, std::int64_t c) {
  return c < d ? X[row * d + c] : y[row];
}

}  // namespace

// Pools the fold means weighted by their row counts, leaving out fold h. A block starts with its
// row count, followed by the d + 1 means. Counts 3 and 2 with means 2 and 7 give (6 + 14) / 5 = 4;
// with no rows left the result is 0.
float retained_mean(const float* stats, std::int64_t d, std::int64_t k, std::int64_t h, std::int64_t j) {
  if (k <= 0) return 0.0f;
  const std::int64_t B = fold_block_size(d);
  float S = 0.0f, N = 0.0f;
  for (std::int64_t f = 0; f < k; ++f)
    if (f != h) S = fl::fma(stats[f * B], stats[f * B + 1 + j], S);
  for (std::int64_t f = 0; f < k; ++f)
    if (f != h) N = fl::add(N, stats[f * B]);
  if (!(N > 0.0f)) return 0.0f;
  return fl::div(S, N);
}

float retained_cross(const float* stats, std::int64_t d, std::int64_t k, std::int64_t h, std::int64_t i,
                     std::int64_t j) {
  const float mi = retained_mean(stats, d, k, h, i);
  const float mj = retained_mean(stats, d, k, h, j);
  if (k <= 0) return 0.0f;
  const std::int64_t B = fold_block_size(d);
  float C = 0.0f;
  for (std::int64_t f = 0; f < k; ++f) {
    if (f == h) continue;
    const float* blk = stats + f * B;
    float t = fl::mul(blk[0], fl::sub(blk[1 + i], mi));
    // A fold's products are centred on its own mean, so moving to the pooled mean adds count *
    // shift_i * shift_j. Folds {1, 3} and {5} have pooled mean 3 and give (2 + 2 * 1) + (0 + 1 *
    // 4) = 8, the same as summing over the three values.
    t = fl::fma(t, fl::sub(blk[1 + j], mj), blk[d + 2 + i * (d + 1) + j]);
    C = fl::add(C, t);
  }
  return C;
}

void ridge_fold_cv_fit(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                       const float* fp, float* out, float* fwork) {
  const std::int64_t k = ip[0];
  const bool intercept = ip[1] != 0;
  const std::int64_t m = ip[2];
  // The first r folds take one extra row: n = 10 and k = 3 give sizes 4, 3, 3 starting at rows 0,
  // 4, 7.
  const std::int64_t q = k > 0 ? n / k : 0;
  const std::int64_t r = n - q * k;
  const std::int64_t P = 1 + 2 * d + 2 * d * d;
  // The first d + 1 slots hold the training means, with the target mean last; G, c and A follow,
  // and P is the total size of these four.
  float* xbar = fwork;
  float* G = fwork + d + 1;
  float* c = fwork + d + d * d + 1;
  float* A = fwork + 2 * d + d * d + 1;
  float* coef = fwork + P;
  float* icpt = fwork + P + m * d;
  float* pred = icpt + m;
  float* sums = pred + (q + 1) * m;
  std::fill(sums, sums + m, 0.0f);
  auto fold_start = [&](std::int64_t f) { return f * q + std::min(f, r); };
  auto fold_rows = [&](std::int64_t f) { return f < r ? q + 1 : q; };

  // Folds from n on (k > n) are empty: they add nothing to any pooled statistic, so only
  // the first min(k, n) blocks are kept and the pooling runs over them.
  const std::int64_t kept = std::min(k, n);
  const std::int64_t B = fold_block_size(d);
  std::vector<float> stats(static_cast<std::size_t>(std::max<std::int64_t>(kept, 0) * B), 0.0f);
  const std::int64_t D1 = d + 1;
  const std::int64_t cells = D1 * (D1 + 1) / 2;
  // Means of every fold, then every cell; each unit writes only its own slots.
  for (std::int64_t f = 0; f < kept; ++f) stats[f * B] = static_cast<float>(fold_rows(f));
  par_rows(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t u = lo; u < hi; ++u) {
          // One unit is one column of one fold: with d = 3, unit 6 is column 2 of fold 1.
          const std::int64_t f = u / D1, col = u % D1;
          const std::int64_t s = fold_start(f), nf = fold_rows(f);
          float mean = 0.0f;
          // Without an intercept the means stay 0, so the later products and pooling work on
          // uncentred data.
          if (intercept && nf > 0) {
            FF S{0.0f, 0.0f};
            float E = 0.0f;
            for (std::int64_t t = s; t < s + nf; ++t) {
              // two_sum returns the rounding error of each addition; collecting these in E and
              // adding them at the end recovers most of what a plain float sum loses.
              S = two_sum(S.hi, column(X, y, d, t, col));
              E = fl::add(E, S.lo);
            }
            mean = fl::div(fl::add(S.hi, E), flush(static_cast<float>(nf)));
          }
          stats[f * B + 1 + col] = mean;
        }
      },
      kept * D1, 1);
  // The products are centred on the fold means, so this pass has to come after the one that fills
  // them.
  par_rows(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t u = lo; u < hi; ++u) {
          const std::int64_t f = u / cells;
          std::int64_t v = u % cells, i = 0;
          // Turns a running index into an upper-triangle cell. With D1 = 4, v = 5 passes row 0 (4
          // cells) and leaves v = 1 in row 1, which is cell (1, 2).
          while (v >= D1 - i) {
            v -= D1 - i;
            ++i;
          }
          const std::int64_t j = i + v;
          float* blk = stats.data() + f * B;
          const std::int64_t s = fold_start(f), nf = fold_rows(f);
          float M = 0.0f;
          if (nf > 0) {
            float S = 0.0f, E = 0.0f;
            for (std::int64_t t = s; t < s + nf; ++t) {
              const float p = fl::mul(fl::sub(column(X, y, d, t, i), blk[1 + i]), fl::sub(column(X, y, d, t, j), blk[1 + j]));
              const FF se = two_sum(S, p);
              S = se.hi;
              E = fl::add(E, se.lo);
            }
            M = fl::add(S, E);
          }
          // Both mirror cells belong to this one unit, so no other unit writes them.
          blk[d + 2 + i * D1 + j] = blk[d + 2 + j * D1 + i] = M;
        }
      },
      kept * cells, 1);

  // Float-float work list: statistics hi and lo, v, L, solver output.
  std::vector<float> W(static_cast<std::size_t>(4 * d * d + 7 * d + 3), 0.0f);
  float* w_hi = W.data();
  float* w_lo = w_hi + D1 * D1;
  float* v_hi = w_lo + D1 * D1;
  float* v_lo = v_hi + d;
  float* L_hi = v_lo + d;
  float* L_lo = L_hi + d * d;
  float* w_out = L_lo + d * d;
  const float nan = std::bit_cast<float>(0x7FC00000u);

  for (std::int64_t h = 0; h < k; ++h) {
    const std::int64_t sh = fold_start(h), nh = fold_rows(h);
    if (nh == 0) {
      // An empty held-out fold scores R^2 = 1 whatever the solution.
      for (std::int64_t a = 0; a < m; ++a) sums[a] = fl::add(sums[a], 1.0f);
      continue;
    }
    // Passing kept is enough: a non-empty held-out fold has h < kept, and the folds beyond hold no
    // rows.
    for (std::int64_t u = 0; u <= d; ++u) fwork[u] = retained_mean(stats.data(), d, kept, h, u);
    for (std::int64_t i = 0; i < d; ++i)
      for (std::int64_t j = i; j < d; ++j) G[i * d + j] = G[j * d + i] = retained_cross(stats.data(), d, kept, h, i, j);
    for (std::int64_t i = 0; i < d; ++i) c[i] = retained_cross(stats.data(), d, kept, h, i, d);
    const float ybar = fwork[d];
    // The float-float statistics do not depend on the penalty, so they are built at most once per
    // held-out fold, and only if a penalty needs them.
    bool ff_ready = false;
    for (std::int64_t a = 0; a < m; ++a) {
      const float alpha = flush(fp[a]);
      // The factorisation overwrites A, so it is rebuilt from G for every penalty. The intercept
      // gets no penalty, as it is not part of this system.
      for (std::int64_t i = 0; i < d; ++i)
        for (std::int64_t j = 0; j < d; ++j) A[i * d + j] = i == j ? fl::add(alpha, G[i * d + i]) : G[i * d + j];
      float* ca = coef + a * d;
      std::copy(c, c + d, ca);
      const bool ok = cholesky(A, 0, d);
      if (chol_trusted(ok, A, G, d, alpha)) {
        chol_solve(A, 0, d, ca, 0);
        float dot = 0.0f;
        for (std::int64_t j = 0; j < d; ++j) dot = fl::fma(xbar[j], ca[j], dot);
        icpt[a] = intercept ? fl::sub(ybar, dot) : 0.0f;
        continue;
      }
      if (!ff_ready) {
        // Works from the rows again, leaving out the held-out range sh to sh + nh, because the
        // pooled float32 statistics are too coarse for this solve.
        ridge_ff_units(X, y, n, d, 1, intercept, false, n, w_hi, w_lo, sh, sh + nh);
        ff_ready = true;
      }
      if (ridge_ff_solve(d, 1, intercept, fp[a], w_hi, w_lo, v_hi, v_lo, w_out, L_hi, L_lo)) {
        std::copy(w_out, w_out + d, ca);
        icpt[a] = w_out[d];
      } else {
        // When both solves fail, NaN carries through the predictions into this penalty's score,
        // except in a fold with constant targets, where the rule below gives 0.
        std::fill(ca, ca + d, nan);
        icpt[a] = nan;
      }
    }
    const float cnt = flush(static_cast<float>(nh));
    for (std::int64_t a = 0; a < m; ++a) {
      const float* ca = coef + a * d;
      for (std::int64_t t = sh; t < sh + nh; ++t) {
        float dot = 0.0f;
        for (std::int64_t j = 0; j < d; ++j) dot = fl::fma(X[t * d + j], ca[j], dot);
        // pred is indexed from the start of the fold and overwritten for each penalty.
        pred[t - sh] = fl::add(icpt[a], dot);
      }
      float Y = 0.0f;
      for (std::int64_t b = sh; b < sh + nh; b += kBlock) {
        float part = 0.0f;
        for (std::int64_t t = b; t < std::min(b + kBlock, sh + nh); ++t) part = fl::add(part, y[t]);
        Y = fl::add(Y, part);
      }
      const float yh = fl::div(Y, cnt);
      float SSE = 0.0f, SST = 0.0f;
      for (std::int64_t b = sh; b < sh + nh; b += kBlock) {
        float sst = 0.0f, sse = 0.0f;
        for (std::int64_t t = b; t < std::min(b + kBlock, sh + nh); ++t) {
          const float dy = fl::sub(y[t], yh), dp = fl::sub(y[t], pred[t - sh]);
          sst = fl::fma(dy, dy, sst);
          sse = fl::fma(dp, dp, sse);
        }
        SST = fl::add(SST, sst);
        SSE = fl::add(SSE, sse);
      }
      float r2;
      // Constant targets would divide by zero, so an exact fit scores 1 and anything else 0. A
      // one-row fold falls under this rule. Otherwise SSE = 2 and SST = 8 give 0.75.
      if (SST == 0.0f) {
        r2 = SSE == 0.0f ? 1.0f : 0.0f;
      } else {
        r2 = fl::sub(1.0f, fl::div(SSE, SST));
      }
      sums[a] = fl::add(sums[a], r2);
    }
  }
  const float kf = flush(static_cast<float>(k));
  // The divisor counts empty folds too: with n = 3 and k = 5, two folds add 1 each to the sum.
  for (std::int64_t a = 0; a < m; ++a) out[a] = fl::div(sums[a], kf);
}

}  // namespace deruzo::x_linear
