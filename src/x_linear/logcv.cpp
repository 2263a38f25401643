/*
 * Chooses the inverse strength of a logistic model by held-out accuracy and refits at the winner.
 * The array y is read as columns of n values: class codes, fold ids, loss weights, then scoring
 * weights. logcv_fold_ids must fill the second column before logcv_fit runs, since both the
 * objective and the scoring test it. logcv_fit hands lbfgs a single closure over
 * _logistic_objective_host and steers it through shared cells: iwork[2] names the held-out fold
 * and fwork[P] holds the current C. After each fit the held-out rows are predicted and their
 * weighted accuracy lands in the score table behind the coefficients.
 */
#include "x_linear/logcv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "checks/numerics.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/lbfgs.hpp"
#include "x_linear/ops.hpp"
#include "x_linear/vfold.hpp"

namespace deruzo::x_linear {

namespace {

// Block length of the two-level sums, in rows. It sets where partial sums are rounded, so another
// value would change result bits.
constexpr std::int64_t kBlock = 4096;

// Truncates toward zero. Callers index arrays with the result and no range test, so codes must be
// checked beforehand.
inline std::int64_t code_of(float v) { return static_cast<std::int64_t>(std::trunc(v)); }

// Positions p in [0, x) with p mod F <= j (j < F).
inline std::int64_t upto(std::int64_t x, std::int64_t F, std::int64_t j) { return (x / F) * (j + 1) + std::min(x % F, j + 1); }

}  // namespace

// Lays the classes end to end on n positions and lets position p stand for fold p mod F; a class
// owes each fold as many rows as its interval holds such positions. Example with F = 3 and class
// sizes 4 and 5: [0, 4) gives folds 2, 1, 1 rows and [4, 9) gives 1, 2, 2. In row order the first
// class gets ids 0 0 1 2 and the second 0 1 1 2 2.
void logcv_fold_ids(float* y, std::int64_t n, const std::int32_t* ip) {
  // A binary model has K = 1 but two class codes, so there are at least two counters.
  const std::int64_t Cn = std::max<std::int64_t>(ip[2], 2), F = ip[4];
  if (F <= 0) {
    for (std::int64_t i = 0; i < n; ++i) y[n + i] = 0.0f;
    return;
  }
  std::vector<std::int64_t> count(static_cast<std::size_t>(Cn), 0), first(static_cast<std::size_t>(Cn), n);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t c = code_of(y[i]);
    if (count[c]++ == 0) first[c] = i;
  }
  // Classes by first appearance (a stable order: absent classes last, by code).
  std::vector<std::int64_t> order(static_cast<std::size_t>(Cn));
  for (std::int64_t c = 0; c < Cn; ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return first[a] < first[b]; });
  std::vector<std::int64_t> start(static_cast<std::size_t>(Cn), 0);  // u of each class
  std::int64_t u = 0;
  for (std::int64_t c : order) {
    start[c] = u;
    u += count[c];
  }
  // The r-th row of class c goes to the first fold j < F - 1 whose boundary
  // B_{j+1} = #{p in [u, u + count) : p mod F <= j} exceeds r, else to fold F - 1.
  std::vector<std::int64_t> seen(static_cast<std::size_t>(Cn), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t c = code_of(y[i]);
    const std::int64_t r = seen[c]++;
    const std::int64_t lo_u = start[c], hi_w = start[c] + count[c];
    std::int64_t lo = 0, hi = F - 1;  // answer in [0, F - 1]
    // The boundary never decreases with mid, which makes bisection valid. With F = 1 the loop is
    // skipped and every row gets fold 0.
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (r < upto(hi_w, F, mid) - upto(lo_u, F, mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    y[n + i] = static_cast<float>(lo);
  }
}

// With K = 1 the margin must be strictly positive for class 1, so a margin of exactly 0 gives
// class 0. With more classes the strict comparison below keeps the lowest code on a tie.
std::int64_t _predict_code(const float* X, std::int64_t i, std::int64_t d, std::int64_t K, bool fi, const float* w,
                           std::int64_t off) {
  if (K < 1) return 0;
  const float* x = X + i * d;
  auto score = [&](std::int64_t k) {
    // Each class owns d + 1 consecutive parameters, the intercept last. That slot exists even when
    // fi is false and is then ignored.
    const float* wk = w + off + k * (d + 1);
    float s = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) s = fl::fma(x[j], wk[j], s);
    return fl::add(s, fi ? wk[d] : 0.0f);
  };
  if (K == 1) return score(0) > 0.0f ? 1 : 0;
  std::int64_t best = 0;
  float bu = score(0);
  for (std::int64_t k = 1; k < K; ++k) {
    const float u = score(k);
    if (u > bu) {
      best = k;
      bu = u;
    }
  }
  return best;
}

// Rows outside the fold are left as they were, so a reader of hits must apply the same fold test.
void lcv_hits_default(Team, const float* X, const float* y, std::int64_t n, std::int64_t d, std::int64_t K, bool fi,
                      const float* w, std::int64_t off, std::int64_t fold, float* hits) {
  par_rows(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
          if (code_of(y[n + i]) != fold) continue;
          hits[i] = _predict_code(X, i, d, K, fi, w, off) == code_of(y[i]) ? 1.0f : 0.0f;
        }
      },
      n, 2048);
}

// Works in two passes: a parallel one leaves each training row's loss in sl and its derivatives by
// class score in sr, then a blocked one reduces them to sums. The value is L / N + R / (2 C N),
// with N the training weight and R the squared coefficients. This is C L + R / 2 divided by C N,
// so the minimiser is the same while the scale stays independent of the row count.
float _logistic_objective_host(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* iw,
                               const float* Cp, const float* p, std::int64_t poff, float* g, std::int64_t goff,
                               float* buf) {
  const std::int64_t K = iw[0], t = iw[2];
  const bool fi = iw[1] != 0, sw = iw[3] != 0;
  const std::int64_t stride = d + 1, P = stride * K;
  const float* w = p + poff;
  float* sl = buf;
  float* sr = buf + n;
  // A negative t holds out nothing, which is how the final refit uses every row.
  auto training = [&](std::int64_t i) { return t < 0 || code_of(y[n + i]) != t; };
  par_rows(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
          const float* x = X + i * d;
          for (std::int64_t k = 0; k < K; ++k) {
            const float* wk = w + k * stride;
            float s = 0.0f;
            for (std::int64_t j = 0; j < d; ++j) s = fl::fma(x[j], wk[j], s);
            if (K == 1) {
              sl[i] = s;
            } else {
              sr[i * K + k] = fl::add(s, fi ? wk[d] : 0.0f);
            }
          }
          // Held-out rows leave bare scores in the scratch, not losses, so the reduction below has
          // to skip them by the same test.
          if (!training(i)) continue;
          const float gw = sw ? flush(y[2 * n + i]) : 1.0f;
          const std::int64_t J = code_of(y[i]);
          if (K == 1) {
            const float m = fl::add(sl[i], fi ? w[d] : 0.0f);
            // Loss is softplus(m) - q m and its derivative sigmoid(m) - q. For m = 0 and q = 1
            // that is about 0.693 and -0.5.
            const float q = J == 1 ? 1.0f : 0.0f;
            const float sp = checks::numerics::softplus(m);
            const float l = fl::sub(sp, fl::mul(q, m));
            const float sg = fl::div(1.0f, fl::add(1.0f, checks::numerics::portable_expf(-m)));
            const float e = fl::sub(sg, q);
            sl[i] = sw ? fl::mul(gw, l) : l;
            sr[i] = sw ? fl::mul(gw, e) : e;
          } else {
            // Subtracting the largest score before the exponentials keeps them at or below 1, so
            // they cannot overflow. Scores 1000 and 999 give A = 1 + 0.368 and lse of about
            // 1000.313.
            float M = -3.0e38f;
            for (std::int64_t k = 0; k < K; ++k) {
              const float s = sr[i * K + k];
              if (!(s <= M)) M = s;
            }
            M = flush(M);
            float A = 0.0f;
            for (std::int64_t k = 0; k < K; ++k)
              A = fl::add(A, flush(checks::numerics::portable_expf(fl::sub(sr[i * K + k], M))));
            const float lse = fl::add(M, flush(checks::numerics::portable_logf(A)));
            const float l = fl::sub(lse, sr[i * K + J]);
            sl[i] = sw ? fl::mul(gw, l) : l;
            for (std::int64_t k = 0; k < K; ++k) {
              const float pk = flush(checks::numerics::portable_expf(fl::sub(sr[i * K + k], lse)));
              const float e = k == J ? fl::sub(pk, 1.0f) : pk;
              sr[i * K + k] = sw ? fl::mul(gw, e) : e;
            }
          }
        }
      },
      n, 2048);

  // Blocks of 4096 consecutive training rows.
  std::vector<std::int64_t> block_start;
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!training(i)) continue;
    // Blocks count training rows, not raw rows: 5000 training rows make blocks of 4096 and 904
    // wherever the held-out rows lie between them.
    if (count % kBlock == 0) block_start.push_back(i);
    ++count;
  }
  // The closing n ends the last block. Without training rows it is the only entry and nb is 0.
  block_start.push_back(n);
  const std::int64_t nb = static_cast<std::int64_t>(block_start.size()) - 1;
  float* gr = g + goff;
  std::fill(gr, gr + P, 0.0f);
  float L = 0.0f, Wt = 0.0f;
  // Part layout: P gradient partials, the loss partial, the weight partial.
  blocks_in_order(
      nb, P + 2,
      [&](std::int64_t b, float* part) {
        float lp = 0.0f, wp = 0.0f;
        for (std::int64_t i = block_start[b]; i < block_start[b + 1]; ++i) {
          if (!training(i)) continue;
          lp = fl::add(lp, sl[i]);
          if (sw) wp = fl::add(wp, y[2 * n + i]);
          const float* x = X + i * d;
          for (std::int64_t k = 0; k < K; ++k) {
            const float e = flush(K == 1 ? sr[i] : sr[i * K + k]);
            lower_row_fma(part + k * stride, e, x, d);
            // Without an intercept this partial stays zero, so the unused parameter gets no
            // gradient.
            if (fi) part[k * stride + d] = fl::add(e, part[k * stride + d]);
          }
        }
        part[P] = lp;
        part[P + 1] = wp;
      },
      [&](std::int64_t, const float* part) {
        // Runs serially in block order, so the captured totals need no locking and round the same
        // way each time.
        L = fl::add(L, part[P]);
        Wt = fl::add(Wt, part[P + 1]);
        for (std::int64_t q = 0; q < P; ++q) gr[q] = fl::add(gr[q], part[q]);
      });
  const float N = sw ? Wt : flush(static_cast<float>(count));
  const float a = fl::div(1.0f, N);
  const float c = fl::div(1.0f, fl::mul(*Cp, N));
  // Squared norm of the K d coefficients in class-major order, intercepts excluded.
  std::vector<float> coefs(static_cast<std::size_t>(std::max<std::int64_t>(K * d, 1)));
  // Skips the intercept slots. With d = 3, q = 5 is class 1, coefficient 2, read from w[6].
  for (std::int64_t q = 0; q < K * d; ++q) coefs[q] = w[(q / d) * stride + q % d];
  const float R = _vfold_serial(coefs.data(), 0, coefs.data(), 0, K * d);
  for (std::int64_t q = 0; q < P; ++q) {
    gr[q] = fl::mul(a, gr[q]);
    // The penalty's gradient c w applies to coefficients only; the slot where q % stride equals d
    // is an intercept.
    if (q % stride < d) gr[q] = fl::fma(w[q], c, gr[q]);
  }
  return fl::add(fl::mul(a, L), fl::mul(fl::mul(0.5f, c), R));
}

void logcv_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
               const float* fp, float* out, float* fwork, std::int32_t* iwork) {
  const std::int64_t K = ip[2], G = ip[3], F = ip[4];
  const bool fi = ip[1] != 0;
  const std::int64_t P = (d + 1) * K;
  iwork[0] = static_cast<std::int32_t>(K);
  iwork[1] = ip[1];
  iwork[3] = ip[5];
  // fwork holds P parameters, one cell for C, (K + 1) n row scratch, then the L-BFGS work area at
  // woff2.
  float* buf = fwork + P + 1;
  const std::int64_t woff2 = P + (K + 1) * n + 1;
  // Fold and C are read through iwork and fwork at each evaluation, so both must be set before
  // lbfgs is called.
  const LbObjective obj = [&](const float* w, std::int64_t woff, float* g, std::int64_t goff) {
    return _logistic_objective_host(X, y, n, d, iwork, fwork + P, w, woff, g, goff, buf);
  };
  float* hits = team.float_area;
  const std::int64_t Ks = std::max<std::int64_t>(K, 1);
  float* scores = out + K * d + K + 2;
  for (std::int64_t f = 0; f < F; ++f) {
    iwork[2] = static_cast<std::int32_t>(f);
    // Cleared once per fold, not per grid value: each later C starts from the solution of the one
    // before it.
    std::fill(fwork, fwork + P, 0.0f);
    for (std::int64_t c = 0; c < G; ++c) {
      fwork[P] = fp[1 + c];
      lbfgs(team, obj, fwork, 0, P, ip[0], fp[0], fwork, woff2);
      lcv_hits_default(team, X, y, n, d, Ks, fi, fwork, 0, f, hits);
      float T = 0.0f, Hs = 0.0f;
      for (std::int64_t lo = 0; lo < n; lo += kBlock) {
        float tb = 0.0f, hb = 0.0f;
        for (std::int64_t i = lo; i < std::min(lo + kBlock, n); ++i) {
          if (code_of(y[n + i]) != f) continue;
          const float v = ip[5] != 0 ? flush(y[3 * n + i]) : 1.0f;
          tb = fl::add(tb, v);
          if (hits[i] != 0.0f) hb = fl::add(hb, v);
        }
        T = fl::add(T, tb);
        Hs = fl::add(Hs, hb);
      }
      // A fold without positive weight scores 0 instead of dividing by zero.
      scores[f * G + c] = T > 0.0f ? fl::div(Hs, T) : 0.0f;
    }
  }
  // The first maximum of the fold means wins; a NaN mean never replaces the best.
  std::int64_t best = 0;
  float best_mean = 0.0f;
  const float Ff = flush(static_cast<float>(F));
  for (std::int64_t c = 0; c < G; ++c) {
    float S = 0.0f;
    for (std::int64_t f = 0; f < F; ++f) S = fl::add(S, scores[f * G + c]);
    const float mean = fl::div(S, Ff);
    if (c == 0) {
      best_mean = mean;
    } else if (mean > best_mean) {
      best = c;
      best_mean = mean;
    }
  }
  iwork[2] = -1;
  fwork[P] = fp[1 + best];
  // The refit starts from zero, not from the last fold's parameters.
  std::fill(fwork, fwork + P, 0.0f);
  const std::int64_t r = lbfgs(team, obj, fwork, 0, P, ip[0], fp[0], fwork, woff2);
  for (std::int64_t k = 0; k < K; ++k) {
    for (std::int64_t j = 0; j < d; ++j) out[k * d + j] = fwork[k * (d + 1) + j];
    out[K * d + k] = fi ? fwork[k * (d + 1) + d] : 0.0f;
  }
  out[K * d + K] = fp[1 + best];
  // lbfgs returns the negated limit when it runs out of iterations, so the magnitude is the
  // iteration count in both cases.
  out[K * d + K + 1] = static_cast<float>(std::llabs(r));
}

}  // namespace deruzo::x_linear
