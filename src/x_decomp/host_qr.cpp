// The R factor by row slices and the two-pass column orthonormalisation.
#include "x_decomp/host_qr.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "decomposition/host/pca_full_oracle.hpp"
#include "x_decomp/cells.hpp"
#include "x_decomp/host.hpp"

namespace deruzo::x_decomp::host_qr {

// The PCA route's slice QR is this very computation (32-lane norms and dots, the same
// reflector and flushes): one function serves both.
void qr_slice(std::span<float> a, std::span<float> work, std::int64_t m, std::int64_t n, std::int64_t slices,
              std::int64_t j, std::int64_t tasks) {
  decomposition::host::host_qr_panel_slice(a, work, m, n, slices, j, tasks);
}

}  // namespace deruzo::x_decomp::host_qr

namespace deruzo::x_decomp::host {

namespace {

// The upper bound keeps n * n within a signed 32-bit integer: 46340 squared is 2147395600, while
// 46341 squared exceeds 2147483647.
void check_qr_shape(std::int64_t m, std::int64_t n) {
  if (n < 1 || n > 46340)
    throw Refusal("qr: n_cols must be in [1, 46340] so n_cols * n_cols cells stay addressable, got " +
                  std::to_string(n));
  if (m < 1) throw Refusal("qr: n_rows must be at least 1, got " + std::to_string(m));
  if (m < n)
    throw Refusal("qr: needs at least as many rows as columns, got " + std::to_string(m) + " x " + std::to_string(n) +
                  ". The route for a wide matrix is an LQ factorization of the transpose, which this tree does not "
                  "carry (DEVIATION 593, decomposition/impl/linalg/detail/svd_full). REFUSED BY NAME rather than "
                  "transposed silently, because the singular values of the transpose are the same and the VECTORS "
                  "are not");
}

}  // namespace

// The matrix is supplied through a callback that makes a copy, since the factorisation overwrites
// its buffer and the caller's a is const.
std::vector<float> HostExec::_qr_r(const float* a, std::int64_t m, std::int64_t n) {
  check_qr_shape(m, n);
  return _qr_r_filled(m, n, [&] { return core::large_copy(a, m * n); });
}

// Looks for NaN on the diagonal of R only, and answers false whenever a request for two tasks
// would yield just one.
bool HostExec::_qr_r_again(const std::vector<float>& R, std::int64_t n) {
  bool nan = false;
  for (std::int64_t k = 0; k < n; ++k) nan |= std::isnan(R[k * n + k]);
  return nan && core::host_task_count(2) > 1;
}

// Overwrites A. Tall input is cut into E row slices whose n × n factors are stacked in S, and
// factoring that stack gives the final R.
std::vector<float> HostExec::_qr_r_over(std::vector<float>& A, std::int64_t m, std::int64_t n, bool stacked_alone) {
  check_qr_shape(m, n);
  std::vector<float> R(static_cast<std::size_t>(n * n), 0.0f);
  // Halves E until each slice has at least about 4 * n rows. For m = 10000 and n = 50, 64 slices
  // would need 12800 rows, so E becomes 32 and the stack is 1600 × 50. Below 8 * n rows E reaches
  // 1 and A is factored whole. E depends on the shape alone, so the worker count does not change
  // how rows are split.
  std::int64_t E = 64;
  while (E >= 2 && m < 4 * n * E) E /= 2;
  if (E == 1) {
    const core::PlacedScope one_worker(stacked_alone);
    decomposition::host::host_qr_whole_slice(A, R, m, n);
    return R;
  }
  std::vector<float> S = core::large_zeros(E * n * n);
  // The slices claimed one at a time: a worker whose core is shared takes fewer of them.
  core::parallel_claimed(E, core::host_task_count(E),
                         [&](std::int64_t, std::int64_t s) { host_qr::qr_slice(A, S, m, n, E, s); });
  const core::PlacedScope one_worker(stacked_alone);
  decomposition::host::host_qr_whole_slice(S, R, E * n, n);
  return R;
}

// Replaces x in place by its orthonormalised columns. The second pass factors the result of the
// first, to remove the loss of orthogonality that rounding leaves when columns are nearly
// dependent.
void HostExec::_orth_passes(float* x, std::int64_t m, std::int64_t n, float* d, bool want_d) {
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<float> R = _qr_r(x, m, n);
    // Runs before d and x are touched in this pass, because the row solves below rely on the
    // diagonal of R.
    cells::orth_rank_guard(R.data(), n);
    // d is multiplied, not assigned, so it must hold starting values on entry. Starting from 1,
    // diagonals of 6 and then 1 leave 6.
    if (want_d)
      for (std::int64_t k = 0; k < n; ++k) d[k] = flush(flush(R[k * n + k]) * flush(d[k]));
    // Each row is solved against the same R independently of the others, so ranges can run in
    // parallel with x as both input and output.
    core::parallel_ranges(m, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) cells::trsm_row(x, R.data(), x, i, n);
    });
  }
}

}  // namespace deruzo::x_decomp::host
