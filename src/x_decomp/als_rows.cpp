// The implicit-feedback ALS half-step, direct and by conjugate gradients, and the
// barycentric reconstruction weights of locally linear embedding.
#include <bit>
#include <cmath>
#include <vector>

#include "common/flush.hpp"
#include "x_decomp/cells.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/row_solvers.hpp"

namespace deruzo::x_decomp::cells {

namespace {

// Compared with the squared residual norm, so iteration ends once the norm itself is below about
// 1e-10.
constexpr float kCgStop = std::bit_cast<float>(0x1E3CE508u);  // the float32 nearest 1e-20

// Σ_l a[l]·b[l] as a flushed fused chain (b flushed on load).
float dot(const float* a, const float* b, std::int64_t k) {
  float s = 0.0f;
  for (std::int64_t l = 0; l < k; ++l) s = flush(std::fma(flush(a[l]), flush(b[l]), s));
  return s;
}

// The confidence weight |x| − 1 of an observed entry.
float weight(float x) { return flush(std::fabs(x) + -1.0f); }

}  // namespace

// Solves (G + λI + Σ (|x| - 1)·y·yᵀ)·w = Σ x·y for row u, the right side taking positive entries
// only. G already counts every column once, so an observed entry adds just its excess weight: x =
// 3 adds 2·y·yᵀ to A and 3·y to b, while x = -3 adds the same to A and nothing to b. Returns 1 if
// the factorisation met a bad pivot, else 0.
float als_row(const float* R, const float* Y, const float* G, float* X, float* scratch, std::int64_t u,
              std::int64_t cols, std::int64_t k, float lambda) {
  if (k < 1) return 0.0f;
  // Row u owns its own k·k + k floats, which lets rows run in parallel on one buffer: with k = 3 a
  // slot is 12 floats and row 2 starts at 24.
  float* A = scratch + u * (k * k + k);
  float* b = A + k * k;
  // G is shared by the rows and chol_lower works in place, so each row factors its own copy.
  for (std::int64_t c = 0; c < k * k; ++c) A[c] = G[c];
  lambda = flush(lambda);
  for (std::int64_t i = 0; i < k; ++i) {
    A[i * k + i] = flush(lambda + flush(A[i * k + i]));
    b[i] = 0.0f;
  }
  const float* r = R + u * cols;
  for (std::int64_t i = 0; i < cols; ++i) {
    const float x = flush(r[i]);
    if (x == 0.0f) continue;
    const float* y = Y + i * k;
    if (x > 0.0f)
      for (std::int64_t j = 0; j < k; ++j) b[j] = flush(std::fma(x, flush(y[j]), b[j]));
    const float c = weight(x);
    for (std::int64_t j = 0; j < k; ++j) {
      const float s = flush(c * flush(y[j]));
      float* Aj = A + j * k;
      for (std::int64_t l = 0; l < k; ++l) Aj[l] = flush(std::fma(s, flush(y[l]), flush(Aj[l])));
    }
  }
  float* x = X + u * k;
  // chol_lower carries on past a bad pivot with a substituted diagonal, so its factor must not be
  // used for a solve when the result is nonzero.
  if (chol_lower(A, k) != 0.0f) {
    for (std::int64_t j = 0; j < k; ++j) x[j] = 0.0f;
    return 1.0f;
  }
  chol_solve(A, k, k, b, b);
  for (std::int64_t j = 0; j < k; ++j) x[j] = b[j];
  return 0.0f;
}

// Solves the same system as als_row without forming the matrix: apply multiplies by it on the fly,
// so scratch is 3·k floats per row instead of k·k + k. X is both input and output, its row u being
// the starting guess. Returns the number of steps taken.
float als_cg_row(const float* R, const float* Y, const float* G, float* X, float* scratch, std::int64_t u,
                 std::int64_t cols, std::int64_t k, float lambda, std::int64_t max_steps) {
  if (k < 1) return 0.0f;
  float* x = X + u * k;
  float* r = scratch + 3 * u * k;
  float* p = r + k;
  float* q = p + k;
  const float* row = R + u * cols;
  lambda = flush(lambda);
  // q = (G + λI)·v, then the observed entries' rank-one terms added.
  const auto apply = [&](const float* v, float* out, bool rhs) {
    for (std::int64_t j = 0; j < k; ++j) {
      float s = 0.0f;
      for (std::int64_t l = 0; l < k; ++l) {
        // λ joins the diagonal here, on each product, because G is shared and stays unchanged.
        const float a = l == j ? flush(lambda + flush(G[j * k + j])) : flush(G[j * k + l]);
        s = flush(std::fma(a, flush(v[l]), s));
      }
      // With rhs set, out becomes b - A·v in one pass: the G part is negated here and each
      // observed entry then adds its share of b less its share of A·v. For e = 3 and y·v = 0.5, s
      // = 2·0.5 = 1 and w = 3 - 1 = 2.
      out[j] = rhs ? -s : s;
    }
    for (std::int64_t i = 0; i < cols; ++i) {
      const float e = flush(row[i]);
      if (e == 0.0f) continue;
      const float* y = Y + i * k;
      const float s = flush(weight(e) * dot(y, v, k));
      const float w = rhs ? flush((e > 0.0f ? e : 0.0f) - s) : s;
      for (std::int64_t l = 0; l < k; ++l) out[l] = flush(std::fma(w, flush(y[l]), out[l]));
    }
  };
  apply(x, r, true);  // r = b − A·x
  for (std::int64_t l = 0; l < k; ++l) p[l] = r[l];
  float rho = dot(r, r, k);
  std::int64_t steps = 0;
  // A starting guess that already fits is left untouched and reported as 0 steps. Past this test
  // rho is not zero, so the later division by it is defined.
  if (rho < kCgStop) return 0.0f;
  for (std::int64_t it = 0; it < max_steps; ++it) {
    apply(p, q, false);
    const float pi = dot(p, q, k);
    // Zero curvature gives a zero step instead of a division by zero, leaving x as it was.
    const float alpha = pi == 0.0f ? 0.0f : flush(rho / pi);
    for (std::int64_t l = 0; l < k; ++l) x[l] = flush(std::fma(alpha, p[l], flush(x[l])));
    for (std::int64_t l = 0; l < k; ++l) r[l] = flush(std::fma(-alpha, q[l], r[l]));
    ++steps;
    const float rho2 = dot(r, r, k);
    // The test comes after x and the step count are updated, so the step that converges is
    // counted.
    if (rho2 < kCgStop) break;
    const float beta = flush(rho2 / rho);
    for (std::int64_t l = 0; l < k; ++l) p[l] = flush(std::fma(beta, p[l], r[l]));
    rho = rho2;
  }
  return static_cast<float>(steps);
}

// Finds weights, summing to 1, that rebuild row u of X from its k neighbours in Y. It solves (C +
// δI)·w = 1, where C holds the dot products of the neighbours' offsets from x, then divides w by
// its sum. A bad pivot gives equal weights 1/k and returns 1.
float barycenter_row(const float* X, const float* Y, const float* N, float* W, float* scratch, std::int64_t u,
                     std::int64_t d, std::int64_t k, float reg) {
  if (k < 1) return 0.0f;
  float* Z = scratch + u * k * (d + k);
  float* C = Z + k * d;
  const float* x = X + u * d;
  for (std::int64_t j = 0; j < k; ++j) {
    // Neighbour numbers are stored as floats and truncated; each must be a valid row of Y, as
    // nothing checks it here.
    const auto n = static_cast<std::int64_t>(N[u * k + j]);
    for (std::int64_t i = 0; i < d; ++i) Z[j * d + i] = flush(flush(Y[n * d + i]) - flush(x[i]));
  }
  float tau = 0.0f;
  for (std::int64_t l = 0; l < k; ++l) {
    for (std::int64_t m = 0; m < k; ++m) C[l * k + m] = dot(Z + l * d, Z + m * d, d);
    tau = flush(C[l * k + l] + tau);
  }
  reg = flush(reg);
  // Scaling by the trace makes reg relative to the size of the offsets: reg = 0.001 and a trace of
  // 50 add 0.05. When all neighbours coincide with x the trace is 0, and reg itself is added so
  // the diagonal is not left at zero.
  const float delta = tau > 0.0f ? flush(reg * tau) : reg;
  for (std::int64_t l = 0; l < k; ++l) C[l * k + l] = flush(delta + C[l * k + l]);
  float* w = W + u * k;
  if (chol_lower(C, k) != 0.0f) {
    const float uniform = flush(1.0f / static_cast<float>(k));
    for (std::int64_t j = 0; j < k; ++j) w[j] = uniform;
    return 1.0f;
  }
  for (std::int64_t j = 0; j < k; ++j) w[j] = 1.0f;
  chol_solve(C, k, k, w, w);
  float s = 0.0f;
  for (std::int64_t j = 0; j < k; ++j) s = flush(s + w[j]);
  // Solved values 1 and 3 become 0.25 and 0.75; a zero sum gives zeros instead of a division by
  // zero.
  for (std::int64_t j = 0; j < k; ++j) w[j] = s != 0.0f ? flush(w[j] / s) : 0.0f;
  return 0.0f;
}

}  // namespace deruzo::x_decomp::cells

namespace deruzo::x_decomp::host {

namespace {

// At least one cell is allocated, even for a count of zero.
std::vector<float> zeroed_cells(std::int64_t cells) {
  return std::vector<float>(static_cast<std::size_t>(cells > 0 ? cells : 1), 0.0f);
}

}  // namespace

// One scratch buffer serves all rows, and row u writes only its own slots of X, flags and scratch,
// so the split among workers cannot change the result.
void HostExec::als_rows(const float* R, const float* Y, const float* G, float* X, float* flags, std::int64_t rows,
                        std::int64_t cols, std::int64_t k, float lambda) {
  std::vector<float> scratch = zeroed_cells(rows * (k * k + k));
  xd_parallel([&](std::int64_t u) { flags[u] = cells::als_row(R, Y, G, X, scratch.data(), u, cols, k, lambda); },
              rows);
}

void HostExec::als_cg_rows(const float* R, const float* Y, const float* G, float* X, float* steps,
                           std::int64_t rows, std::int64_t cols, std::int64_t k, float lambda,
                           std::int64_t max_steps) {
  std::vector<float> scratch = zeroed_cells(3 * rows * k);
  xd_parallel(
      [&](std::int64_t u) { steps[u] = cells::als_cg_row(R, Y, G, X, scratch.data(), u, cols, k, lambda, max_steps); },
      rows);
}

void HostExec::barycenter_rows(const float* X, const float* Y, const float* N, float* W, float* flags,
                               std::int64_t rows, std::int64_t d, std::int64_t k, float reg) {
  std::vector<float> scratch = zeroed_cells(rows * k * (d + k));
  xd_parallel([&](std::int64_t u) { flags[u] = cells::barycenter_row(X, Y, N, W, scratch.data(), u, d, k, reg); },
              rows);
}

}  // namespace deruzo::x_decomp::host
