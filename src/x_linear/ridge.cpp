/*
 * Fits ridge regression through the normal equations: column means, a centred Gram matrix and
 * cross-products are formed once, then a Cholesky factor of the Gram matrix plus the penalty gives
 * one solve per target. With two or more candidate penalties, each is factored and scored from the
 * same statistics, and the winner is factored again for the final fit. If that last factor fails
 * the trust test, the statistics are rebuilt from X and y in float-float arithmetic and solved
 * there. The float32 stages share one work buffer cut at fixed offsets, and the factor and solve
 * calls take those offsets, so the layout and the calls must change together.
 */
#include "x_linear/ridge.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "x_linear/ff.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/ops.hpp"
#include "x_linear/tops.hpp"

namespace deruzo::x_linear {

namespace {

constexpr float kUntrusted = 3.0e38f;  // bits 0x7F61B1E6
// Weighted sums and the leave-one-out total run per block of this many rows from zero, and block
// totals are added in order. 10000 rows give blocks of 4096, 4096 and 1808. A different size
// changes the rounding of the results.
constexpr std::int64_t kBlock = 4096;

// Cross-products of rows [lo, hi): B[t][j] = fma(yc_t, a_j, B[t][j]), a_j = xc_j, or
// flush(w * xc_j) when weighted.
void cross_rows(const float* X, const float* y, std::int64_t d, std::int64_t k, const float* mean,
                const float* ymean, const float* w, std::int64_t lo, std::int64_t hi, float* B) {
  std::vector<float> a(static_cast<std::size_t>(d));
  for (std::int64_t i = lo; i < hi; ++i) {
    // The weight goes into the feature side only, so each product carries it once; yc below stays
    // unweighted.
    const float wi = w ? flush(w[i]) : 0.0f;
    for (std::int64_t j = 0; j < d; ++j) {
      const float xc = fl::sub(X[i * d + j], mean[j]);
      a[j] = w ? fl::mul(wi, xc) : xc;
    }
    for (std::int64_t t = 0; t < k; ++t) {
      const float yc = fl::sub(y[i * k + t], ymean[t]);
      // B is laid out target by target (k x d), whereas the float-float cross-products further
      // down are stored feature by feature (d x k).
      float* Bt = B + t * d;
      for (std::int64_t j = 0; j < d; ++j) Bt[j] = fl::fma(yc, a[j], Bt[j]);
    }
  }
}

// The weighted path sums only the cells on and above the diagonal, so the lower half stays zero
// until this copy runs.
void mirror_upper(float* G, std::int64_t d) {
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = i + 1; j < d; ++j) G[j * d + i] = G[i * d + j];
}

// Upper Gram cell number v (row by row along the upper triangle) as (a, b).
std::pair<std::int64_t, std::int64_t> upper_cell(std::int64_t v, std::int64_t d) {
  // Skips whole rows, row a holding d - a cells. For d = 3 and v = 4, row 0 takes 3 cells and
  // leaves v = 1, which is under the 2 cells of row 1, so the result is (1, 2). v must be below
  // d(d+1)/2.
  std::int64_t a = 0;
  while (v >= d - a) {
    v -= d - a;
    ++a;
  }
  return {a, a + v};
}

}  // namespace

bool chol_trusted(bool ok, const float* L, const float* G, std::int64_t d, float alpha) {
  if (!ok) return false;
  const float a = flush(alpha);
  for (std::int64_t i = 0; i < d; ++i) {
    const float g = fl::add(G[i * d + i], a);
    // The factor is 2^-12: a squared pivot below 1/4096 of its shifted diagonal entry means
    // elimination cancelled about half of float32's 24 significant bits. With a diagonal of 4096,
    // a squared pivot of 1 still passes and 0.5 is refused.
    if (fl::mul(g, 0.000244140625f) > fl::mul(L[i * d + i], L[i * d + i])) return false;
  }
  return true;
}

void ridge_ff_unit(std::int64_t u, const float* X, const float* y, std::int64_t n, std::int64_t d, std::int64_t k,
                   bool fit_intercept, bool weighted, std::int64_t w_off, float* hi, float* lo, std::int64_t held_lo,
                   std::int64_t held_hi) {
  const std::int64_t wflag = weighted ? 1 : 0;
  if (u < d + k) {
    // Zero means turn the centring in the later units into a no-op, so the Gram and cross-product
    // units need no case for a missing intercept.
    if (!fit_intercept) {
      hi[u] = lo[u] = 0.0f;
      return;
    }
    FF total{0.0f, 0.0f};
    if (weighted) {
      for (std::int64_t r = 0; r < n; ++r)
        if (r < held_lo || r >= held_hi) total = ff_add_f(total, y[w_off + r]);
    } else {
      // An empty or reversed held range counts as no held rows. With n = 10 and rows [2, 5) held
      // out the divisor is 7; the weighted branch instead sums the weights of the kept rows.
      const std::int64_t held = held_hi > held_lo ? held_hi - held_lo : 0;
      total = {static_cast<float>(n - held), 0.0f};
    }
    const FF m = u < d ? ff_col_mean(X, d, u, n, held_lo, held_hi, y, w_off, wflag, total)
                       : ff_col_mean(y, k, u - d, n, held_lo, held_hi, y, w_off, wflag, total);
    hi[u] = m.hi;
    lo[u] = m.lo;
    return;
  }
  const std::int64_t v = u - d - k;
  const std::int64_t cells = d * (d + 1) / 2;
  if (v < cells) {
    const auto [a, b] = upper_cell(v, d);
    const FF g = ff_cross(X, d, a, FF{hi[a], lo[a]}, X, d, b, FF{hi[b], lo[b]}, n, held_lo, held_hi, y, w_off, wflag);
    // Both mirror cells are written by the unit that owns the pair, so no two units touch the same
    // cell and the parallel run needs no lock.
    hi[d + k + a * d + b] = hi[d + k + b * d + a] = g.hi;
    lo[d + k + a * d + b] = lo[d + k + b * d + a] = g.lo;
    return;
  }
  const std::int64_t c = v - cells;
  // Undoes c = j * k + t: with k = 2, c = 5 is feature 2 and target 1.
  const std::int64_t j = c / k, t = c - j * k;
  const FF x = ff_cross(X, d, j, FF{hi[j], lo[j]}, y, k, t, FF{hi[d + t], lo[d + t]}, n, held_lo, held_hi, y, w_off,
                        wflag);
  hi[d + k + d * d + c] = x.hi;
  lo[d + k + d * d + c] = x.lo;
}

void ridge_ff_units(const float* X, const float* y, std::int64_t n, std::int64_t d, std::int64_t k,
                    bool fit_intercept, bool weighted, std::int64_t w_off, float* hi, float* lo, std::int64_t held_lo,
                    std::int64_t held_hi) {
  // This loop must finish before the parallel part starts, because the Gram and cross-product
  // units centre with the means stored here.
  for (std::int64_t u = 0; u < d + k; ++u)
    ridge_ff_unit(u, X, y, n, d, k, fit_intercept, weighted, w_off, hi, lo, held_lo, held_hi);
  // Every later unit reads only the means and writes its own cells.
  const std::int64_t rest = d * (d + 1) / 2 + d * k;
  par_rows(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t u = b; u < e; ++u)
          ridge_ff_unit(d + k + u, X, y, n, d, k, fit_intercept, weighted, w_off, hi, lo, held_lo, held_hi);
      },
      rest, 1);
}

bool ridge_ff_solve(std::int64_t d, std::int64_t k, bool fit_intercept, float alpha, const float* hi, const float* lo,
                    float* v_hi, float* v_lo, float* out, float* L_hi, float* L_lo) {
  const float a = flush(alpha);
  auto L = [&](std::int64_t i, std::int64_t j) { return FF{L_hi[i * d + j], L_lo[i * d + j]}; };
  auto put = [&](std::int64_t i, std::int64_t j, FF v) {
    L_hi[i * d + j] = v.hi;
    L_lo[i * d + j] = v.lo;
  };
  std::memcpy(L_hi, hi + d + k, sizeof(float) * static_cast<std::size_t>(d * d));
  std::memcpy(L_lo, lo + d + k, sizeof(float) * static_cast<std::size_t>(d * d));
  for (std::int64_t i = 0; i < d; ++i) put(i, i, ff_add_f(L(i, i), a));
  // Works column by column in place: column j is reduced by the finished columns q < j before it
  // is scaled by its pivot. These loops read and write the lower triangle only; the strict upper
  // half keeps its Gram values.
  for (std::int64_t j = 0; j < d; ++j) {
    FF P = L(j, j);
    for (std::int64_t q = 0; q < j; ++q) P = ff_sub(P, ff_mul(L(j, q), L(j, q)));
    // Written as a negated comparison so that a NaN pivot is refused as well as a zero or negative
    // one.
    if (!(flush(P.hi) > 0.0f)) return false;
    const FF r = ff_sqrt(P);
    put(j, j, r);
    for (std::int64_t i = j + 1; i < d; ++i) {
      FF T = L(i, j);
      for (std::int64_t q = 0; q < j; ++q) T = ff_sub(T, ff_mul(L(i, q), L(j, q)));
      put(i, j, ff_div(T, r));
    }
  }
  const float* cross_hi = hi + d + k + d * d;
  const float* cross_lo = lo + d + k + d * d;
  for (std::int64_t t = 0; t < k; ++t) {
    for (std::int64_t j = 0; j < d; ++j) {
      v_hi[j] = cross_hi[j * k + t];
      v_lo[j] = cross_lo[j * k + t];
    }
    ff_chol_solve(L_hi, L_lo, d, v_hi, v_lo);
    FF Q{0.0f, 0.0f};
    for (std::int64_t j = 0; j < d; ++j) {
      out[t * d + j] = ff_to_f32(FF{v_hi[j], v_lo[j]});
      // Q gathers mean times coefficient from the float-float coefficients, not from the rounded
      // ones in out, so the intercept is rounded to float32 only once.
      Q = ff_add(Q, ff_mul(FF{hi[j], lo[j]}, FF{v_hi[j], v_lo[j]}));
    }
    out[d * k + t] = fit_intercept ? ff_to_f32(ff_sub(FF{hi[d + t], lo[d + t]}, Q)) : 0.0f;
  }
  return true;
}

void _ridge_fit_host(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                     const float* fp, float* out, float* fwork, std::int32_t*) {
  const std::int64_t k = ip[0];
  const bool intercept = ip[1] != 0;
  const std::int64_t m = ip[2];
  const bool weighted = ip[3] != 0;
  const std::int64_t D = d, K = k;
  // Pieces of fwork in order: means, G, factor, solution, target means, B. For d = 2 and k = 1
  // they start at 0, 2, 6, 10, 12 and 13. cvals starts at 17, d values after the end of B, and is
  // used only in the penalty search.
  float* mean = fwork;
  float* G = fwork + D;
  float* Lf = fwork + D + D * D;
  float* sol = fwork + 2 * D * D + D;
  float* ymean = fwork + 2 * D * D + 2 * D;
  float* B = ymean + K;
  float* cvals = fwork + 2 * D * D + 3 * D + K + D * K;
  float* qvals = cvals + n;
  const float* w = weighted ? y + n * k : nullptr;
  const float nf = flush(static_cast<float>(n));

  // 1. Set-up.
  const float W = weighted ? fold_fa_blocked(y, n * k, 1, n, 0.0f) : 0.0f;
  // Means left at zero when there is no intercept let the same centred code serve both cases. The
  // next fill clears ymean and B together, as they are adjacent.
  std::fill(mean, mean + D, 0.0f);
  std::fill(ymean, ymean + K + D * K, 0.0f);

  // 2. Means.
  if (intercept) {
    if (weighted) {
      std::vector<float> partial(static_cast<std::size_t>(d + k));
      for (std::int64_t b = 0; b < n; b += kBlock) {
        std::fill(partial.begin(), partial.end(), 0.0f);
        for (std::int64_t i = b; i < std::min(b + kBlock, n); ++i) {
          const float wi = w[i];
          for (std::int64_t j = 0; j < d; ++j) partial[j] = fl::fma(wi, X[i * d + j], partial[j]);
          for (std::int64_t t = 0; t < k; ++t) partial[d + t] = fl::fma(wi, y[i * k + t], partial[d + t]);
        }
        for (std::int64_t j = 0; j < d; ++j) mean[j] = fl::add(mean[j], partial[j]);
        for (std::int64_t t = 0; t < k; ++t) ymean[t] = fl::add(ymean[t], partial[d + t]);
      }
      for (std::int64_t j = 0; j < d; ++j) mean[j] = fl::div(mean[j], W);
      for (std::int64_t t = 0; t < k; ++t) ymean[t] = fl::div(ymean[t], W);
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t j = 0; j < d; ++j) mean[j] = fl::add(mean[j], X[i * d + j]);
        for (std::int64_t t = 0; t < k; ++t) ymean[t] = fl::add(ymean[t], y[i * k + t]);
      }
      for (std::int64_t j = 0; j < d; ++j) mean[j] = fl::div(mean[j], nf);
      for (std::int64_t t = 0; t < k; ++t) ymean[t] = fl::div(ymean[t], nf);
    }
  }

  // 3. Gram matrix and cross-products.
  if (!weighted) {
    centered_gram(X, n, d, mean, 0, G, 0);
    cross_rows(X, y, d, k, mean, ymean, nullptr, 0, n, B);
  } else {
    std::fill(G, G + D * D, 0.0f);
    std::vector<float> pG(static_cast<std::size_t>(d * d)), pB(static_cast<std::size_t>(d * k));
    for (std::int64_t b = 0; b < n; b += kBlock) {
      const std::int64_t e = std::min(b + kBlock, n);
      std::fill(pG.begin(), pG.end(), 0.0f);
      std::fill(pB.begin(), pB.end(), 0.0f);
      gram_rows_upper(X, d, mean, w, b, e, pG.data());
      cross_rows(X, y, d, k, mean, ymean, w, b, e, pB.data());
      for (std::int64_t a = 0; a < d; ++a)
        for (std::int64_t c = a; c < d; ++c) G[a * d + c] = fl::add(G[a * d + c], pG[a * d + c]);
      for (std::int64_t i = 0; i < d * k; ++i) B[i] = fl::add(B[i], pB[i]);
    }
    mirror_upper(G, d);
  }

  // Each call starts again from a copy of G, since the factorisation overwrites Lf; G itself must
  // stay unchanged until the last call. The trust test compares the new pivots with the diagonal
  // of G.
  auto factor = [&](float alpha) {
    std::memcpy(Lf, G, sizeof(float) * static_cast<std::size_t>(D * D));
    const float a = flush(alpha);
    for (std::int64_t i = 0; i < d; ++i) Lf[i * d + i] = fl::add(Lf[i * d + i], a);
    return chol_trusted(cholesky(fwork, D + D * D, d), Lf, G, d, alpha);
  };

  // 4. Penalty search by leave-one-out error on target 0.
  float best = 3.0e38f;
  std::int64_t best_index = 0;
  if (m >= 2) {
    const float inv_n = fl::div(1.0f, nf);
    for (std::int64_t a = 0; a < m; ++a) {
      // A rejected candidate never competes. If all are rejected, best_index stays 0, the final
      // factorisation of that penalty is refused in the same way, and the float-float path takes
      // over.
      if (!factor(fp[a])) {
        out[d * k + k + 2 + a] = kUntrusted;
        continue;
      }
      std::memcpy(sol, B, sizeof(float) * static_cast<std::size_t>(D));
      chol_solve(fwork, D + D * D, d, fwork, 2 * D * D + D);
      // Each row writes only its own cvals and qvals entries, so ranges can run in parallel; the
      // summing waits for the serial loop below, which keeps the order of additions fixed.
      auto rows_loo = [&](std::int64_t lo, std::int64_t hi) {
        // Eight rows per vector: lane r of z holds row lo8 + r.
        std::vector<float> z(static_cast<std::size_t>(8 * std::max<std::int64_t>(d, 1)));
        float e8[8];
        for (std::int64_t lo8 = lo; lo8 < hi; lo8 += 8) {
          const std::int64_t rn = std::min<std::int64_t>(8, hi - lo8);
          // Clearing z leaves zeros in the unused lanes when the last group has fewer than eight
          // rows.
          std::fill(z.begin(), z.end(), 0.0f);
          for (std::int64_t r = 0; r < rn; ++r) {
            const std::int64_t i = lo8 + r;
            float e = fl::sub(y[i * k], ymean[0]);
            for (std::int64_t j = 0; j < d; ++j) {
              const float zj = fl::sub(X[i * d + j], mean[j]);
              z[j * 8 + r] = zj;
              e = fl::sub(e, fl::mul(sol[j], zj));
            }
            e8[r] = e;
          }
          chol_solve8(Lf, d, z.data());
          for (std::int64_t r = 0; r < rn; ++r) {
            const std::int64_t i = lo8 + r;
            // s becomes the row's hat value: xc times the solved vector z, plus 1/n for a fitted
            // intercept. With weights it is scaled by the row's weight and the intercept's share
            // is wi / W instead.
            float s = (!weighted && intercept) ? inv_n : 0.0f;
            for (std::int64_t j = 0; j < d; ++j) s = fl::fma(fl::sub(X[i * d + j], mean[j]), z[j * 8 + r], s);
            float h = s;
            float wi = 0.0f;
            if (weighted) {
              wi = w[i];
              h = fl::mul(wi, s);
              if (intercept) h = fl::add(fl::div(wi, W), h);
            }
            // The leave-one-out residual follows from the full fit without refitting: a residual
            // of 0.5 with hat value 0.75 becomes 0.5 / 0.25 = 2.
            const float q = fl::div(e8[r], fl::sub(1.0f, h));
            cvals[i] = weighted ? fl::mul(wi, q) : q;
            qvals[i] = q;
          }
        }
      };
      par_rows(rows_loo, n, 2048);
      float total = 0.0f;
      for (std::int64_t b = 0; b < n; b += kBlock) {
        float partial = 0.0f;
        for (std::int64_t i = b; i < std::min(b + kBlock, n); ++i) partial = fl::fma(cvals[i], qvals[i], partial);
        total = fl::add(total, partial);
      }
      const float mse = fl::div(total, nf);
      out[d * k + k + 2 + a] = mse;
      // The strict comparison keeps the earlier candidate on a tie.
      if (a == 0 || best > mse) {
        best = mse;
        best_index = a;
      }
    }
  } else {
    best = 0.0f;
  }

  // 6. Final fit with the chosen penalty.
  const float alpha = fp[best_index];
  out[d * k + k] = alpha;
  // The sign is flipped so that a larger score is better. Without a search best is 0, so no error
  // is reported.
  out[d * k + k + 1] = -best;
  float& status = out[d * k + k + 2 + m];
  // Refactoring is needed even after a search, because Lf then holds the last candidate tried, not
  // the chosen one.
  if (factor(alpha)) {
    status = 0.0f;
    for (std::int64_t t = 0; t < k; ++t) {
      std::memcpy(sol, B + t * D, sizeof(float) * static_cast<std::size_t>(D));
      chol_solve(fwork, D + D * D, d, fwork, 2 * D * D + D);
      float p = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) {
        out[t * d + j] = sol[j];
        p = fl::fma(mean[j], sol[j], p);
      }
      out[d * k + t] = intercept ? fl::sub(ymean[t], p) : 0.0f;
    }
    return;
  }
  // 8. Float-float path.
  const std::int64_t S = d + k + d * d + d * k;
  // Room for two statistics arrays of S values, two vectors of d and two d x d factors. With d = 2
  // and k = 1, S is 9 and the buffer holds 2 * (9 + 2 + 4) = 30 values.
  std::vector<float> ffl(static_cast<std::size_t>(2 * (S + d + d * d)), 0.0f);
  float* hi = ffl.data();
  float* lo = hi + S;
  float* v_hi = lo + S;
  float* v_lo = v_hi + d;
  float* L_hi = v_lo + d;
  float* L_lo = L_hi + d * d;
  // The statistics are summed afresh from the data, as G already carries float32 rounding. The
  // range 0, 0 holds out no rows, and n * k is where the weights start in y.
  ridge_ff_units(X, y, n, d, k, intercept, weighted, n * k, hi, lo, 0, 0);
  const bool ok = ridge_ff_solve(d, k, intercept, alpha, hi, lo, v_hi, v_lo, out, L_hi, L_lo);
  status = ok ? 0.0f : 2.0f;
}

}  // namespace deruzo::x_linear
