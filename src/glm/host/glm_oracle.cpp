/*
 * Solves least squares and ridge regression by diagonalising A^T A with a Jacobi eigen-solver. The
 * least-squares path equilibrates the Gram matrix and right-hand side, forms a pseudo-inverse from
 * the eigenpairs it keeps, and applies the same factors again to the solution. The ridge path
 * turns the eigenpairs into singular values and vectors of A and passes them to the filter step.
 * Both throw before using the eigenvectors of a run that did not converge.
 */
#include "glm/host/glm_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/classical_host_predict.hpp"
#include "core/host_tile_fold.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/eigh_scale.hpp"
#include "x_decomp/rr.hpp"

namespace deruzo::glm::host {

namespace {

constexpr std::int64_t kMaxSweeps = 60;
constexpr float kTol = 1e-7f;
constexpr float kTiny = 1e-10f;

float pow2(std::int32_t e) { return std::ldexp(1.0f, e); }

// sqrt(off / (off + diag)) of the rotated matrix, for the non-convergence messages.
std::string off_ratio(std::span<const float> M, std::int64_t d) {
  const x_decomp::OffFold f = x_decomp::rr_off_fold(M, d);
  return fmt_f32(std::sqrt(f.off / (f.off + f.diag)));
}

x_decomp::EighResult eigh(std::vector<float> G, std::int64_t d) {
  std::vector<float> V(static_cast<std::size_t>(d * d), 0.0f);
  return x_decomp::host_eigh_rr(std::move(G), std::move(V), d, kMaxSweeps, kTol);
}

// IEEE total-order key of a float32 with -0 taken as +0: ascending keys are ascending values.
std::uint32_t total_order_key(float v) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  if (b == 0x80000000u) b = 0;
  // Setting the top bit lifts non-negative values above the negative ones, and inverting negatives
  // reverses their magnitude order: -1 gives 0x407FFFFF, 0 gives 0x80000000 and 1 gives
  // 0xBF800000.
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

}  // namespace

float host_ls_scale(float g) {
  if (!(g > 0.0f) || std::isinf(g)) return 1.0f;
  const int e = std::ilogb(g);  // exact, subnormals included
  // Halves the exponent rounding up; integer division truncates toward zero, so each sign needs
  // its own form. g = 8: e = 3, half_up = 2, factor 1/4, s*s*g = 0.5. g = 0.125: e = -3, half_up =
  // -1, factor 2, s*s*g = 0.5.
  const int half_up = e >= 0 ? (e + 1) / 2 : -((-e) / 2);
  return pow2(-half_up);
}

std::vector<float> _diagonal(std::span<const float> M, std::int64_t d) {
  if (static_cast<std::int64_t>(M.size()) < d * d) DERUZO_ABORT("_diagonal: list shorter than d*d");
  std::vector<float> out(static_cast<std::size_t>(d));
  for (std::int64_t i = 0; i < d; ++i) out[i] = M[i * (d + 1)];
  return out;
}

std::vector<float> host_lstsq_eig(std::span<const float> A, std::span<const float> y, std::int64_t n,
                                  std::int64_t d) {
  std::vector<float> G = decomposition::host::host_gemm_tn(A, d, n);
  std::vector<float> b = core::host_xty_tiled(A, y, n, d);
  std::vector<float> s(static_cast<std::size_t>(d));
  for (std::int64_t i = 0; i < d; ++i) s[i] = host_ls_scale(G[i * (d + 1)]);
  // Rows first, then columns, with a flush after each: a power-of-two factor leaves the
  // significand alone, but an intermediate that turns subnormal becomes zero, so merging the
  // passes could change bits.
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = 0; j < d; ++j) G[i * d + j] = flush(G[i * d + j] * s[i]);
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = 0; j < d; ++j) G[i * d + j] = flush(G[i * d + j] * s[j]);
  for (std::int64_t i = 0; i < d; ++i) b[i] = flush(b[i] * s[i]);

  const x_decomp::EighResult r = eigh(std::move(G), d);
  if (!r.ok) {
    throw Refusal("lstsq_eig: the device Jacobi did not converge in 15 sweeps on the " + std::to_string(d) + " x " +
                  std::to_string(d) + " Gram matrix; ||offdiag(A^T A)||_F / ||A^T A||_F is still " +
                  off_ratio(r.a, d) + ". A rank-deficient or badly scaled design produces this.");
  }
  const std::vector<float> lambda = _diagonal(r.a, d);
  float lambda_max = 0.0f;
  for (float l : lambda)
    if (std::fabs(l) > lambda_max) lambda_max = std::fabs(l);  // NaN never compares greater
  const float t = static_cast<float>(static_cast<double>(d) * 0x1p-23 * static_cast<double>(lambda_max));
  std::vector<float> W(static_cast<std::size_t>(d * d), 0.0f);
  // Column j becomes v_j / lambda_j. Columns within the cutoff stay zero, which removes that
  // direction from the solution; a NaN eigenvalue fails both comparisons and is dropped too, and a
  // zero eigenvalue is never divided by.
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = 0; j < d; ++j)
      if (lambda[j] > t || lambda[j] < -t) W[i * d + j] = flush(r.v[i * d + j] / lambda[j]);
  const std::vector<float> P = core::host_gemm_nt(W, r.v, d, d, d);
  const std::vector<float> c = core::host_gemm_nt(P, b, d, 1, d);
  std::vector<float> x(static_cast<std::size_t>(d));
  // The system solved was (s G s) x' = s b, so the unknowns need the factors once more: x = s x'.
  for (std::int64_t i = 0; i < d; ++i) x[i] = flush(c[i] * s[i]);
  return x;
}

std::vector<float> host_ridge_fit(std::span<const float> A, std::span<const float> y, std::int64_t n,
                                  std::int64_t d, float alpha) {
  if (n < 2) throw Refusal("ridgeFit: number of rows cannot be less than two");
  if (alpha < 0.0f) throw Refusal("ridgeFit: alpha must be non-negative");
  if (d == 1) {
    throw Refusal(
        "ridgeFit: n_cols == 1 selects ridgeSVD (ridge.cuh:210), which is NOT IMPLEMENTED (raft svdQR is cuSOLVER "
        "gesvd, no equivalent). cuML's Python layer forces the same switch (ridge.pyx:355). See "
        "glm/NOT_IMPLEMENTED.tsv");
  }
  std::vector<float> G = decomposition::host::host_gemm_tn(A, d, n);
  const x_decomp::EsScale factors = x_decomp::host_es_scale(G, d * d);
  const x_decomp::EighResult r = eigh(std::move(G), d);
  std::vector<float> lambda = _diagonal(r.a, d);
  // Brings the eigenvalues back to the scale of A^T A before their roots are taken; the
  // eigenvectors need no correction, since one common factor leaves them unchanged.
  x_decomp::host_es_unscale(lambda, factors);
  if (!r.ok) {
    throw Refusal("svdEig: the device Jacobi did not converge in 15 sweeps on the " + std::to_string(d) + " x " +
                  std::to_string(d) + " Gram matrix; ||offdiag||_F / ||.||_F is still " + off_ratio(r.a, d) +
                  ". eigDC aborts here too (raft eig.cuh:149).");
  }
  std::vector<std::int64_t> order(static_cast<std::size_t>(d));
  std::iota(order.begin(), order.end(), std::int64_t{0});
  // Integer keys keep the comparison a strict ordering even with NaN eigenvalues, which comparing
  // floats would not; equal eigenvalues keep their solver order.
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return total_order_key(lambda[a]) > total_order_key(lambda[b]);
  });
  // Vs^T: row k is the eigenvector of the k-th largest eigenvalue.
  std::vector<float> Vs(static_cast<std::size_t>(d * d)), VsT(static_cast<std::size_t>(d * d));
  for (std::int64_t row = 0; row < d; ++row)
    for (std::int64_t k = 0; k < d; ++k) {
      Vs[row * d + k] = r.v[row * d + order[k]];
      VsT[k * d + row] = Vs[row * d + k];
    }
  std::vector<float> S(static_cast<std::size_t>(d));
  for (std::int64_t k = 0; k < d; ++k) {
    const float l = lambda[order[k]];
    S[k] = l < 0.0f ? 0.0f : flush(checks::numerics::portable_sqrtf(flush(l)));
  }
  std::vector<float> U = core::host_gemm_nt(A, VsT, n, d, d);
  for (std::int64_t k = 0; k < d; ++k) {
    // Columns left undivided carry no weight later: the filter step sets such S[k] to zero, and
    // its factor is then zero for any alpha that is not NaN.
    if (std::fabs(S[k]) < kTiny) continue;
    for (std::int64_t i = 0; i < n; ++i) U[i * d + k] = flush(U[i * d + k] / S[k]);
  }
  return host_ridge_solve(std::move(S), std::move(Vs), U, n, d, y, alpha).w;
}

RidgeSolve host_ridge_solve(std::vector<float> S, std::vector<float> V, std::span<const float> U, std::int64_t n,
                            std::int64_t d, std::span<const float> y, float alpha) {
  if (static_cast<std::int64_t>(S.size()) < d || static_cast<std::int64_t>(V.size()) < d * d)
    DERUZO_ABORT("host_ridge_solve: list shorter than its shape");
  for (std::int64_t k = 0; k < d; ++k) {
    if (std::fabs(S[k]) <= kTiny) S[k] = 0.0f;
    // S = 2 with alpha = 1 gives q = 5 and factor 0.4. With alpha = 0 the factor is 1/S, yet S =
    // 1e-6, which passed the cutoff above, is still dropped because q = 1e-12.
    float q = flush(flush(S[k]) * S[k]);
    q = flush(alpha + q);
    S[k] = std::fabs(q) < kTiny ? 0.0f : flush(S[k] / q);
  }
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t k = 0; k < d; ++k) V[i * d + k] = flush(V[i * d + k] * S[k]);
  const std::vector<float> u = core::host_xty_tiled(U, y, n, d);
  std::vector<float> w = core::host_gemm_nt(V, u, d, 1, d);
  return RidgeSolve{std::move(S), std::move(V), std::move(w)};
}

}  // namespace deruzo::glm::host
