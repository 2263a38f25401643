/*
 * Traces a least-angle path by moving the coefficients along directions that lower the active
 * features' correlations with the residual at one common rate. A pass recomputes the correlations,
 * admits the strongest candidate unless a feature has just been dropped, solves for the direction
 * by Cholesky and steps to the next event. The path works from the means, Gram matrix and cross
 * products alone, not from the rows. act and s list the active features and their signs in
 * parallel; state marks a feature as candidate (0), active (1) or rejected (2).
 */
#include "x_linear/lars.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "checks/numerics.hpp"
#include "core/classical_centered.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/ops.hpp"

namespace deruzo::x_linear {

void lars_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
              const float* fp, float* out, float* fwork, std::int32_t* iwork) {
  const std::int64_t max_iter = ip[0];
  const bool intercept = ip[1] != 0, lasso = ip[2] != 0, positive = ip[3] != 0;
  const float alpha_min_raw = fp[0];
  const float nf = flush(static_cast<float>(n));
  constexpr float tiny = 0x1p-126f, eps = 0x1p-23f;
  const float tol = fl::add(alpha_min_raw, eps);
  const std::int64_t D = d;
  float* xbar = fwork;
  float* G = fwork + D;
  float* Xy = fwork + D * D + D;
  float* prev = fwork + D * D + 2 * D;
  float* Cov = fwork + D * D + 3 * D;
  float* AG = fwork + D * D + 4 * D;
  float* w = fwork + 2 * D * D + 4 * D;
  float* s = fwork + 2 * D * D + 5 * D;
  std::int32_t* state = iwork;
  std::int32_t* act = iwork + d;
  float* coef = out;

  // 1. Statistics: chunked centred cells (the centred-cell order of the classical kernels).
  float ybar = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) xbar[j] = 0.0f;
  // Without an intercept the means stay zero, so the centred routines yield raw products.
  if (n >= 1 && intercept) {
    for (std::int64_t j = 0; j < d; ++j) xbar[j] = core::bm_column_mean_cell(X, n, d, j);
    ybar = core::bm_column_mean_cell(y, n, 1, 0);
  }
  for (std::int64_t i0 = 0; i0 < d; i0 += 4)
    core::centered_gram_v1_block(X, xbar, n, d, i0, std::min<std::int64_t>(4, d - i0), i0, d - i0, G + i0 * d + i0, d);
  // The block calls cover columns from i0 onwards; mirroring fills the rest, because the
  // correlation loop reads full rows.
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = 0; j < i; ++j) G[i * d + j] = G[j * d + i];
  for (std::int64_t j = 0; j < d; ++j) Xy[j] = core::centered_cross_v1_cell(X, xbar, y, ybar, n, d, j);

  // 2. Start.
  if (team.member_index != 0) return;
  for (std::int64_t j = 0; j < d; ++j) {
    coef[j] = prev[j] = 0.0f;
    state[j] = 0;
  }
  std::int64_t n_iter = 0, n_active = 0, passes = 0;
  // A rejected feature uses up a pass but not an iteration, so passes need a bound of their own.
  const std::int64_t pass_limit = 4 * (max_iter + d) + 8;
  float alpha = 0.0f, alpha_prev = 0.0f, final_alpha = 0.0f;
  bool drop = false;
  auto factor_active = [&](std::int64_t p) {
    // AG is packed to p columns, so its layout shifts whenever p changes and it is refilled from G
    // before each factorisation.
    for (std::int64_t a = 0; a < p; ++a)
      for (std::int64_t b = 0; b < p; ++b) AG[a * p + b] = G[act[a] * d + act[b]];
    return cholesky(AG, 0, p);
  };

  // 3. The path.
  if (pass_limit > 0) {
    while (true) {
      for (std::int64_t j = 0; j < d; ++j) {
        // Computed afresh from Xy and G in each pass, so rounding errors do not pile up in Cov
        // along the path.
        float c = Xy[j];
        for (std::int64_t i = 0; i < d; ++i) c = fl::sub(c, fl::mul(G[j * d + i], coef[i]));
        Cov[j] = c;
      }
      std::int64_t chosen = -1;
      float C = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) {
        if (state[j] != 0) continue;
        const float val = positive ? Cov[j] : std::fabs(Cov[j]);
        if (chosen < 0 || val > C) {
          chosen = j;
          C = val;
        }
      }
      alpha = fl::div(C, nf);
      if (tol >= alpha) {
        if (std::fabs(fl::sub(alpha, alpha_min_raw)) > eps) {
          final_alpha = alpha_min_raw;
          if (n_iter > 0) {
            // The last step went past alpha_min, and coefficients are linear in the penalty
            // between two events. With alpha_prev = 0.5, alpha = 0.1 and alpha_min = 0.2, ss =
            // 0.75, so the result lies three quarters of the way from prev to coef.
            const float ss = fl::div(fl::sub(alpha_prev, alpha_min_raw), fl::sub(alpha_prev, alpha));
            for (std::int64_t j = 0; j < d; ++j) coef[j] = fl::fma(ss, fl::sub(coef[j], prev[j]), prev[j]);
          }
        } else {
          final_alpha = alpha;
        }
        break;
      }
      final_alpha = alpha;
      if (n_iter >= max_iter || n_active >= d) break;
      ++passes;
      if (!drop) {
        if (chosen < 0) break;
        act[n_active] = static_cast<std::int32_t>(chosen);
        s[n_active] = positive ? 1.0f : (Cov[chosen] > 0.0f ? 1.0f : (Cov[chosen] < 0.0f ? -1.0f : 0.0f));
        const std::int64_t p = n_active + 1;
        const bool ok = factor_active(p);
        const float last = flush(AG[(p - 1) * p + (p - 1)]);
        if (!ok || last < 1.0e-7f) {
          // A tiny last pivot means the feature is almost a combination of the active ones. State
          // 2 bars it for the rest of the path; n_active has not grown, so its entry in act is
          // overwritten by the next candidate.
          state[chosen] = 2;
          drop = false;
          if (passes < pass_limit) continue;
          break;
        }
        state[chosen] = 1;
        n_active = p;
      }
      if (lasso && n_iter > 0 && alpha > alpha_prev) break;
      // Equiangular direction.
      const std::int64_t p = n_active;
      // After a drop the admission branch was skipped and AG still holds the factor of the larger
      // set, so it is rebuilt here.
      factor_active(p);
      for (std::int64_t a = 0; a < p; ++a) w[a] = s[a];
      chol_solve(AG, 0, p, w, 0);
      float AA;
      // A zero sign gives a zero solution, whose norm could not be divided by.
      if (p == 1 && w[0] == 0.0f) {
        w[0] = 1.0f;
        AA = 1.0f;
      } else {
        // Scaling by AA = 1 / sqrt(w's) makes the active correlations shrink by AA per unit of
        // step. With one feature, G = 4, s = 1 and C = 6: w = 0.25, AA = 2, scaled w = 0.5, gamma
        // = 3, and the coefficient becomes 1.5 = 6 / 4, the least-squares value.
        float t = 0.0f;
        for (std::int64_t a = 0; a < p; ++a) t = fl::fma(w[a], s[a], t);
        float r;
        if (std::isnan(t)) {
          r = t;
        } else if (std::fabs(t) < tiny) {
          r = 0.0f;
        } else if (t < 0.0f) {
          r = std::bit_cast<float>(0x7FC00000u);
        } else {
          r = flush(checks::numerics::portable_sqrtf(t));
        }
        AA = fl::div(1.0f, r);
        for (std::int64_t a = 0; a < p; ++a) w[a] = fl::mul(AA, w[a]);
      }
      // Step length.
      float gamma = fl::div(C, AA);
      for (std::int64_t j = 0; j < d; ++j) {
        if (state[j] != 0) continue;
        float corr = 0.0f;
        for (std::int64_t a = 0; a < p; ++a) corr = fl::fma(G[j * d + act[a]], w[a], corr);
        float g = fl::div(fl::sub(C, Cov[j]), fl::add(fl::sub(AA, corr), tiny));
        if (0.0f < g && g < gamma) gamma = g;
        if (!positive) {
          g = fl::div(fl::add(C, Cov[j]), fl::add(fl::add(AA, corr), tiny));
          if (0.0f < g && g < gamma) gamma = g;
        }
      }
      // Sign changes.
      float z_pos = 3.0e38f;
      if (lasso) {
        for (std::int64_t a = 0; a < p; ++a) {
          // The step at which this coefficient would cross zero: 0.6 with direction -0.3 gives z =
          // 2. The smallest positive z limits the step.
          const float z = fl::div(-flush(coef[act[a]]), fl::add(w[a], tiny));
          if (0.0f < z && z < z_pos) z_pos = z;
        }
        if (gamma > z_pos) {
          gamma = z_pos;
          for (std::int64_t a = 0; a < p; ++a) {
            const float z = fl::div(-flush(coef[act[a]]), fl::add(w[a], tiny));
            if (z == z_pos) s[a] = -s[a];
          }
          drop = true;
        } else {
          drop = false;
        }
      } else {
        drop = false;
      }
      // Update.
      std::memcpy(prev, coef, sizeof(float) * static_cast<std::size_t>(d));
      for (std::int64_t a = 0; a < p; ++a) coef[act[a]] = fl::fma(gamma, w[a], coef[act[a]]);
      // Drop.
      if (lasso && drop) {
        std::int64_t kept = 0;
        for (std::int64_t a = 0; a < p; ++a) {
          // prev holds the coefficients from before the update, so the same formula reproduces z
          // bit for bit and the equality test finds exactly the features that set z_pos, ties
          // included.
          const float z = fl::div(-flush(prev[act[a]]), fl::add(w[a], tiny));
          if (z != z_pos) {
            act[kept] = act[a];
            s[kept] = s[a];
            ++kept;
          } else {
            state[act[a]] = 0;
            // The update can leave a rounding residue instead of zero.
            coef[act[a]] = 0.0f;
          }
        }
        n_active = kept;
      }
      ++n_iter;
      // Must stay paired with prev: both describe the start of the last step, as the interpolation
      // at alpha_min needs.
      alpha_prev = alpha;
      if (passes >= pass_limit) break;
    }
  }
  // 4. Output.
  if (intercept) {
    float dot = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) dot = fl::fma(xbar[j], coef[j], dot);
    // Undoes the centring: the fitted plane passes through the column means and ybar.
    out[d] = fl::sub(ybar, dot);
  } else {
    out[d] = 0.0f;
  }
  out[d + 1] = static_cast<float>(n_iter);
  out[d + 2] = final_alpha;
  out[d + 3] = static_cast<float>(n_active);
  for (std::int64_t j = 0; j < d; ++j) out[d + 4 + j] = j < n_active ? static_cast<float>(act[j]) : -1.0f;
}

}  // namespace deruzo::x_linear
