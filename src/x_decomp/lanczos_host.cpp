/*
 * Extends an orthonormal basis row by row: each step multiplies the matrix by the newest row,
 * removes the part lying in the basis so far, and stores the normalised rest as the next row.
 * Steps must run in ascending order, because step j reads rows 0 to j. A later call can resume at
 * k0 from the q and t that an earlier one filled.
 */
#include "x_decomp/lanczos_host.hpp"

#include <bit>
#include <cmath>
#include <span>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/host_simd.hpp"

namespace deruzo::x_decomp::lanczos_host {

namespace {

// out[i] = row i of m (rows × n) dotted with x, by blocks of 256 rows in parallel.
void rowdots(const float* m, const float* x, float* out, std::int64_t rows, std::int64_t n) {
  const std::int64_t items = (rows + host_simd::kRowdotRows - 1) / host_simd::kRowdotRows;
  host::xd_parallel([&](std::int64_t t) { host_simd::rowdot_task(t, m, x, out, rows, n); }, items);
}

}  // namespace

void lanczos_host(const float* a, float* q, float* t, std::int64_t n, std::int64_t k0, std::int64_t k1,
                  std::int64_t kmax) {
  // One allocation holds w (n), y (n), rho (1) and h, which needs up to kmax coefficients.
  std::vector<float> scratch(static_cast<std::size_t>(kmax + 3 * n + 1), 0.0f);
  float* w = scratch.data();
  float* y = w + n;
  float* rho = y + n;
  float* h = rho + 1;
  const float tiny = std::bit_cast<float>(0x0DA24260u);
  for (std::int64_t j = k0; j < k1; ++j) {
    rowdots(a, q + j * n, w, n, n);
    // The second pass removes what rounding left along the basis after the first. Both passes
    // contribute to the coefficient on row j, so α is their sum.
    for (int pass = 0; pass < 2; ++pass) {
      rowdots(q, w, h, j + 1, n);
      host::HostExec::gemm(std::span<const float>(q, static_cast<std::size_t>((j + 1) * n)),
                           std::span<const float>(h, static_cast<std::size_t>(j + 1)),
                           std::span<float>(y, static_cast<std::size_t>(n)), n, j + 1, 1, true, false);
      for (std::int64_t i = 0; i < n; ++i) w[i] = flush(flush(w[i]) - flush(y[i]));
      t[j] = pass == 0 ? flush(h[j]) : flush(flush(t[j]) + flush(h[j]));
    }
    host_simd::rowdot_task(0, w, w, rho, 1, n);
    const float r2 = flush(*rho);
    // A NaN r2 fails the comparison and gives β = 0.
    const float beta = r2 > 0.0f ? flush(checks::numerics::portable_sqrtf(r2)) : 0.0f;
    t[kmax + j] = beta;
    const float al = flush(t[j]);
    const float mag = std::isnan(al) ? 1.0f : std::fmax(std::fabs(al), 1.0f);
    const float tol = flush(mag * tiny);
    // With α = -4 the threshold is 4e-30; a β at or below it gives the factor 0 instead of a huge
    // reciprocal.
    const float inv = (beta > tol && beta != 0.0f) ? flush(1.0f / beta) : 0.0f;
    float* next = q + (j + 1) * n;
    for (std::int64_t i = 0; i < n; ++i) next[i] = flush(inv * flush(w[i]));
  }
}

}  // namespace deruzo::x_decomp::lanczos_host
