// Sparse-coding rows on a Gram matrix: the non-negative sweep of the NMF update, the lasso,
// orthogonal matching pursuit and least-angle regression.
#include <bit>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "x_decomp/cells.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/row_solvers.hpp"

namespace deruzo::x_decomp::cells {

namespace {

constexpr float kEps = 0x1p-23f;
constexpr float kTiny = 0x1p-126f;
constexpr float kLarsPivot = std::bit_cast<float>(0x33D6BF95u);  // the float32 nearest 1e-7

float psqrt(float v) { return flush(checks::numerics::portable_sqrtf(v)); }

}  // namespace

// Solves L·Lᵀ·x = b by forward, then back substitution, reading only the lower triangle of L. The
// stride ld may exceed n, which lets omp_row solve with the leading block of its k-wide factor. A
// zero pivot gives a zero component instead of a division. Each b[o] is read before x[o] is
// written, so x may be the same array as b.
void chol_solve(const float* L, std::int64_t n, std::int64_t ld, const float* b, float* x) {
  for (std::int64_t o = 0; o < n; ++o) {
    float t = flush(b[o]);
    for (std::int64_t j = 0; j < o; ++j) t = flush(std::fma(-flush(L[o * ld + j]), x[j], t));
    const float d = flush(L[o * ld + o]);
    x[o] = d == 0.0f ? 0.0f : flush(t / d);
  }
  for (std::int64_t o = n - 1; o >= 0; --o) {
    float v = x[o];
    for (std::int64_t j = o + 1; j < n; ++j) v = flush(std::fma(-flush(L[j * ld + o]), x[j], v));
    const float d = flush(L[o * ld + o]);
    x[o] = d == 0.0f ? 0.0f : flush(v / d);
  }
}

// One sweep of non-negative coordinate descent on row i. z changes in place, so each coordinate's
// gradient g = (G·z - c)[j] already sees the new values of those visited before it. The result
// sums the projected gradient sizes met on the way.
float cd_row(float* Z, const float* G, const float* C, const std::int32_t* order, std::int64_t i, std::int64_t k) {
  float* z = Z + i * k;
  const float* c = C + i * k;
  float v = 0.0f;
  for (std::int64_t t = 0; t < k; ++t) {
    const std::int64_t j = order[t];
    const float* g_row = G + j * k;
    float g = -flush(c[j]);
    for (std::int64_t l = 0; l < k; ++l) g = flush(std::fma(flush(g_row[l]), flush(z[l]), g));
    const float zj = flush(z[j]);
    // A coordinate at 0 with g >= 0 is held by its bound and adds nothing: z = 0, g = 2 adds 0,
    // but z = 0.5, g = 2 adds 2. The sum comes before the diagonal test, so a coordinate that
    // cannot move still counts.
    v = flush(v + ((zj == 0.0f && !(g < 0.0f)) ? 0.0f : std::fabs(g)));
    const float d = flush(g_row[j]);
    if (d == 0.0f) continue;
    // The one-dimensional minimiser, clipped at 0: z = 0.5, g = 2, d = 1 gives u = -1.5 and stores
    // 0.
    const float u = flush(zj - flush(g / d));
    z[j] = u > 0.0f ? u : 0.0f;
  }
  return v;
}

// Cyclic coordinate descent that starts from the values already in w and keeps h = G·w up to date,
// so a visit needs no fresh matrix product. Returns the number of sweeps run; with max_iter <= 0
// that is 0 and w stays as given.
float lasso_row(const float* G, const float* C, float* W, float* H, std::int64_t i, std::int64_t k, float alpha,
                std::int64_t max_iter, float tol, bool positive) {
  float* w = W + i * k;
  float* h = H + i * k;
  const float* c = C + i * k;
  alpha = flush(alpha);
  tol = flush(tol);
  for (std::int64_t g = 0; g < k; ++g) {
    float s = 0.0f;
    for (std::int64_t l = 0; l < k; ++l) s = flush(std::fma(flush(G[g * k + l]), flush(w[l]), s));
    h[g] = s;
  }
  std::int64_t sweeps = 0;
  for (std::int64_t it = 0; it < max_iter; ++it) {
    float dmax = 0.0f, wmax = 0.0f;
    for (std::int64_t j = 0; j < k; ++j) {
      const float d = flush(G[j * k + j]);
      if (d == 0.0f) continue;
      const float w_old = flush(w[j]);
      // Takes the old share of w[j] out of h, so that t below is the correlation with a residual
      // that leaves coordinate j out. The share of w_new goes back in after the update; without
      // both halves h would no longer equal G·w.
      if (w_old != 0.0f)
        for (std::int64_t l = 0; l < k; ++l) h[l] = flush(std::fma(-w_old, flush(G[l * k + j]), h[l]));
      const float t = flush(flush(c[j]) - h[j]);
      float w_new = 0.0f;
      if (positive) {
        const float e = flush(t - alpha);
        if (t > 0.0f && e > 0.0f) w_new = flush(e / d);
      } else {
        // Soft threshold: t = -3, alpha = 1, d = 2 gives s = 2 and w_new = -1, while |t| <= alpha
        // gives exactly 0.
        const float s = flush(std::fabs(t) - alpha);
        if (s > 0.0f) w_new = flush((t > 0.0f ? s : -s) / d);
      }
      w[j] = w_new;
      if (w_new != 0.0f)
        for (std::int64_t l = 0; l < k; ++l) h[l] = flush(std::fma(w_new, flush(G[l * k + j]), h[l]));
      const float delta = std::fabs(flush(w_new - w_old));
      if (delta > dmax) dmax = delta;
      if (std::fabs(w_new) > wmax) wmax = std::fabs(w_new);
    }
    ++sweeps;
    // An all-zero sweep ends here; otherwise the largest change is measured relative to the
    // largest coefficient.
    if (wmax == 0.0f) break;
    if (dmax <= flush(tol * flush(wmax))) break;
  }
  return static_cast<float>(sweeps);
}

// Greedy selection for row i: pick the atom most correlated with the residual, extend the Cholesky
// factor of the chosen Gram block by one row, and refit all chosen coefficients. The row's scratch
// of k·(k + 3) floats holds L, the atom indices stored as floats, the coefficients and the
// right-hand side. Returns the number of atoms chosen.
float omp_row(const float* G, const float* Xy, float* codes, float* scratch, std::int64_t i, std::int64_t k,
              std::int64_t n_nonzero) {
  if (k < 1) return 0.0f;
  float* code = codes + i * k;
  for (std::int64_t j = 0; j < k; ++j) code[j] = 0.0f;
  if (n_nonzero <= 0) return 0.0f;
  const float* xy = Xy + i * k;
  float* L = scratch + i * k * (k + 3);
  float* idx = L + k * k;
  float* gam = idx + k;
  float* y = gam + k;
  const auto atom = [&](std::int64_t j) { return static_cast<std::int64_t>(idx[j]); };
  std::int64_t s = 0;
  for (;;) {
    // Starting below zero lets a correlation of 0 be picked, and the strict comparison keeps the
    // lowest index on ties.
    float best = -1.0f;
    std::int64_t lam = 0;
    for (std::int64_t u = 0; u < k; ++u) {
      float a = flush(xy[u]);
      for (std::int64_t j = 0; j < s; ++j) a = flush(std::fma(-flush(G[u * k + atom(j)]), gam[j], a));
      if (std::fabs(a) > best) {
        lam = u;
        best = std::fabs(a);
      }
    }
    if (flush(best * best) < kEps) break;
    // A second pick of an atom would make the Gram block singular. The test also bounds the loop
    // when n_nonzero > k: once s = k each pick is a repeat, so row s of L is not touched beyond
    // the k rows it has.
    bool repeated = false;
    for (std::int64_t j = 0; j < s; ++j) repeated |= atom(j) == lam;
    if (repeated) break;
    float* Ls = L + s * k;
    float rho = 0.0f;
    // Forward substitution for the new row of L. With G = [[4, 2], [2, 5]] and atom 0 chosen,
    // L[0][0] = 2; adding atom 1 gives Ls[0] = 2 / 2 = 1, delta = 5 - 1 = 4 and Ls[1] = 2.
    for (std::int64_t j = 0; j < s; ++j) {
      float v = flush(G[lam * k + atom(j)]);
      for (std::int64_t l = 0; l < j; ++l) v = flush(std::fma(-Ls[l], L[j * k + l], v));
      const float d = L[j * k + j];
      Ls[j] = d == 0.0f ? 0.0f : flush(v / d);
    }
    for (std::int64_t j = 0; j < s; ++j) rho = flush(std::fma(Ls[j], Ls[j], rho));
    const float delta = flush(flush(G[lam * k + lam]) - rho);
    // delta is the part of the atom's squared norm that the chosen atoms do not explain. The
    // negated test stops on a dependent atom and on NaN, before idx or s changes.
    if (!(delta > kEps)) break;
    Ls[s] = psqrt(delta);
    idx[s] = static_cast<float>(lam);
    for (std::int64_t j = 0; j <= s; ++j) y[j] = xy[atom(j)];
    chol_solve(L, s + 1, k, y, gam);
    ++s;
    if (s == n_nonzero) break;
  }
  for (std::int64_t j = 0; j < s; ++j) code[atom(j)] = gam[j];
  return static_cast<float>(s);
}

// Least-angle regression for row i, without removal: a coefficient may cross zero and its feature
// stays active. state is 0 for a free feature, 1 for an active one and 2 for one rejected as
// dependent. Returns the number of active features.
float lars_row(const float* G, const float* Xy, float* codes, float* scratch, std::int64_t i, std::int64_t k,
               std::int64_t c, std::int64_t max_active) {
  const float* xy = Xy + i * k;
  float* b = codes + i * k;
  float* cov = scratch + i * k * (k + 7);
  float* W = cov + k;
  float* ls = W + k * k;
  float* sgn = ls + k;
  float* state = sgn + k;
  float* act = state + k;
  const std::int64_t cap = 4 * (k + max_active) + 8;
  std::int64_t tries = 0;
  for (std::int64_t j = 0; j < k; ++j) b[j] = state[j] = 0.0f;
  if (cap <= 0) return 0.0f;
  const float cf = flush(static_cast<float>(c));
  const std::int64_t budget = max_active < k ? max_active : k;
  const auto atom = [&](std::int64_t p) { return static_cast<std::int64_t>(act[p]); };
  std::int64_t a = 0;
  for (;;) {
    for (std::int64_t f = 0; f < k; ++f) {
      float t = flush(xy[f]);
      for (std::int64_t l = 0; l < k; ++l) t = flush(t - flush(flush(G[f * k + l]) * flush(b[l])));
      cov[f] = t;
    }
    std::int64_t v = -1;
    float C = 0.0f;
    for (std::int64_t f = 0; f < k; ++f)
      if (state[f] == 0.0f && (v < 0 || std::fabs(cov[f]) > C)) {
        v = f;
        C = std::fabs(cov[f]);
      }
    if (cf == 0.0f) return 0.0f;
    const float alpha = flush(C / cf);
    if (a >= budget || v < 0 || alpha <= kEps) return static_cast<float>(a);
    ++tries;
    // The slot is provisional. On rejection a does not advance, so the next candidate overwrites
    // it.
    act[a] = static_cast<float>(v);
    sgn[a] = 0.0f <= cov[v] ? 1.0f : -1.0f;
    const std::int64_t m = a + 1;
    // The active Gram block is rebuilt and packed with stride m on each pass, because the
    // factorization replaces it in W.
    for (std::int64_t r = 0; r < m; ++r)
      for (std::int64_t q = 0; q < m; ++q) W[r * m + q] = G[atom(r) * k + atom(q)];
    const bool dropped = chol_lower(W, m) != 0.0f || W[a * m + a] < kLarsPivot;
    if (dropped) {
      state[v] = 2.0f;
      if (tries >= cap) return static_cast<float>(a);
      continue;
    }
    state[v] = 1.0f;
    chol_solve(W, m, m, sgn, ls);
    float A;
    if (a == 0 && ls[0] == 0.0f) {
      ls[0] = 1.0f;
      A = 1.0f;
    } else {
      // Scales the solution of G_active·ls = sgn by A = 1 / sqrt(sgn·ls). Moving by gamma then
      // lowers the absolute correlation of each active feature by the same gamma·A.
      float D = 0.0f;
      for (std::int64_t p = 0; p < m; ++p) D = flush(std::fma(ls[p], sgn[p], D));
      const float r = D > 0.0f ? psqrt(D) : 0.0f;
      A = r != 0.0f ? flush(1.0f / r) : 0.0f;
      for (std::int64_t p = 0; p < m; ++p) ls[p] = flush(A * ls[p]);
    }
    // The longest step, at which the active correlations reach 0. The loop shortens it to the
    // first point where a free feature ties with them: C = 4, A = 2, R = 2, e = 0 gives candidates
    // 1 and 3 against C / A = 2, so gamma = 1, where both correlations are 2.
    float gamma = A != 0.0f ? flush(C / A) : 0.0f;
    for (std::int64_t f = 0; f < k; ++f) {
      if (state[f] != 0.0f) continue;
      float e = 0.0f;
      for (std::int64_t p = 0; p < m; ++p) e = flush(std::fma(flush(G[f * k + atom(p)]), ls[p], e));
      const float R = cov[f];
      float den = flush(flush(A - e) + kTiny);
      float g = den == 0.0f ? 0.0f : flush(flush(C - R) / den);
      if (0.0f < g && g < gamma) gamma = g;
      den = flush(flush(A + e) + kTiny);
      g = den == 0.0f ? 0.0f : flush(flush(R + C) / den);
      if (0.0f < g && g < gamma) gamma = g;
    }
    for (std::int64_t p = 0; p < m; ++p) b[atom(p)] = flush(std::fma(gamma, ls[p], flush(b[atom(p)])));
    ++a;
    if (tries >= cap) return static_cast<float>(a);
  }
}

}  // namespace deruzo::x_decomp::cells

namespace deruzo::x_decomp::host {

void HostExec::cd_rows(float* Z, const float* G, const float* C, const std::int32_t* order, float* out,
                       std::int64_t n, std::int64_t k) {
  xd_parallel([&](std::int64_t i) { out[i] = cells::cd_row(Z, G, C, order, i, k); }, n);
}

void HostExec::lasso_rows(const float* G, const float* C, float* W, float* H, float* out, std::int64_t n,
                          std::int64_t k, float alpha, std::int64_t max_iter, float tol, bool positive) {
  xd_parallel([&](std::int64_t i) { out[i] = cells::lasso_row(G, C, W, H, i, k, alpha, max_iter, tol, positive); },
              n);
}

void HostExec::omp_rows(const float* G, const float* Xy, float* codes, float* scratch, float* out, std::int64_t n,
                        std::int64_t k, std::int64_t n_nonzero) {
  xd_parallel([&](std::int64_t i) { out[i] = cells::omp_row(G, Xy, codes, scratch, i, k, n_nonzero); }, n);
}

void HostExec::lars_rows(const float* G, const float* Xy, float* codes, float* out, std::int64_t n, std::int64_t k,
                         std::int64_t c, std::int64_t max_active) {
  // Each row uses its own k·(k + 7) stretch, so rows can run in parallel; the size is at least 1
  // even for an empty problem.
  std::vector<float> scratch(static_cast<std::size_t>(n * k * (k + 7) > 0 ? n * k * (k + 7) : 1), 0.0f);
  xd_parallel([&](std::int64_t i) { out[i] = cells::lars_row(G, Xy, codes, scratch.data(), i, k, c, max_active); },
              n);
}

}  // namespace deruzo::x_decomp::host
