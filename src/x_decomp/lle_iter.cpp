/*
 * Finds the embedding vectors by block inverse iteration from a seeded random start. Each round
 * solves with the two triangular orders of the factor, removes u, re-orthonormalises, and rotates
 * the block by an SVD of M times the iterate. The wanted columns are then compared with those of
 * the round before to decide whether to stop. x and w are the caller's and hold the latest round
 * on return.
 */
#include "x_decomp/lle_iter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "x_decomp/cells.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/qr_sliced_host.hpp"
#include "x_decomp/svd_desc.hpp"

namespace deruzo::x_decomp::lle_iter {

namespace {

using kit::Kit;
using kit::Mat;

constexpr std::int64_t kSub = 1, kMul = 2, kAbs = 13, kInvOrZero = 16, kAddScalar = 22, kAbove = 35, kSquare = 8;
constexpr std::uint32_t kStartStream = 286;

// x (rows × nrhs) solving with the factor: transposed (Bᵀ) or plain (B).
Mat solve(const Mat& lu, const Mat& rows, const Mat& b, bool trans) {
  Mat x(b.rows, b.cols), scratch(b.rows, b.cols);
  cells::trisolve_serial(lu.cells(), rows.cells(), b.cells(), x.cells(), scratch.cells(), b.rows, b.cols, trans);
  return x;
}

}  // namespace

Mat lle_orth(const Kit<>& kit, const Mat& a) {
  if (a.rows < 1 || a.cols < 1) return a;
  // A column with absolute sum 4 is scaled by 0.25. A zero or NaN sum fails the test on the next
  // line and gets factor 1 instead.
  Mat t = kit.ew1(kInvOrZero, kit.colsum(kit.ew1(kAbs, a, 0.0)), 0.0);
  t = kit.ew3(kAbove, t, t, kit::mat_const(1.0, 1, 1), 0.0);
  Mat scaled = kit.ew2(kMul, a, t);
  const std::int64_t r = std::min(a.rows, a.cols);
  std::vector<float> tau(static_cast<std::size_t>(r));
  // Leaves the reflectors in scaled and their factors in tau, and the next call needs both to form
  // Q.
  qr_sliced_host::qs_geqrf_host(scaled.cells(), tau.data(), a.rows, a.cols);
  Mat q(a.rows, a.cols);
  qr_sliced_host::qs_orgqr_host(scaled.cells(), tau.data(), q.cells(), a.rows, a.cols, r, a.cols);
  return q;
}

Mat pad_zero_row(const Mat& a) {
  Mat out(a.rows + 1, a.cols);
  std::copy(a.cells(), a.cells() + std::max<std::int64_t>(a.size(), 0), out.cells());
  return out;
}

Mat take_want(const Mat& a, std::int64_t b, std::int64_t c) {
  Mat out(a.rows, c);
  // With b = 4 and c = 2 the result is columns 3 and 2 of a, so c must not exceed b.
  for (std::int64_t h = 0; h < a.rows; ++h)
    for (std::int64_t j = 0; j < c; ++j) out.data[h * c + j] = a.data[h * a.cols + b - 1 - j];
  return out;
}

std::tuple<std::int64_t, Mat, double> lle_iterate(const Mat& m, const Mat& lu, const Mat& perm, const Mat& iperm,
                                                  const Mat& u, const LleArgs& args, Mat& x, Mat& w, double change) {
  const Kit<> kit;
  const std::int64_t n = args.n, p = args.block, k = args.n_wanted;
  const std::int64_t cap = std::max<std::int64_t>(args.max_iter, 1);
  x = lle_orth(kit, kit.ew1(kAddScalar, kit.rand(n - 1, p, args.seed, kStartStream, 0), -0.5));
  double prev = std::numeric_limits<double>::infinity();
  std::optional<Mat> wp;
  Mat ritz;
  for (std::int64_t t = 0;;) {
    // Since M = BᵀB, applying its inverse means solving with Bᵀ first and with B second. The two
    // solves also need opposite permutations, so neither order can be swapped alone.
    Mat y = solve(lu, iperm, pad_zero_row(x), true);
    // Subtracts u(uᵀy), which removes the u direction as long as u has orthonormal columns.
    y = kit.ew2(kSub, y, kit.mm(u, kit.mm(u, y, true, false), false, false));
    y = lle_orth(kit, y);
    x = lle_orth(kit, kit::mat_rows(solve(lu, perm, y, false), 0, n - 1));
    const Mat tm = kit.mm(m, pad_zero_row(x), false, false);
    std::vector<float> sv(static_cast<std::size_t>(std::max<std::int64_t>(p, 1))),
        v(static_cast<std::size_t>(std::max<std::int64_t>(p * p, 1)));
    // The right singular vectors rotate x so that its columns follow descending Ritz values, which
    // puts the wanted smallest ones last.
    host::HostExec::svd(tm.cells(), n, p, sv.data(), v.data());
    auto [s, vt] = kit::svd_desc(std::span<const float>(sv.data(), p), std::span<const float>(v.data(), p * p), p);
    x = kit.mm(x, vt, false, true);
    ritz = std::move(s);
    w = take_want(x, p, k);
    // The value bound is first tested in the third round, and it needs the largest of the k wanted
    // values to be within value_tol.
    if (t >= 2 && k > 0) {
      const Mat small = take_want(ritz, p, k);
      const float largest = *std::max_element(small.data.begin(), small.data.begin() + k);
      if (args.value_tol >= static_cast<double>(largest)) return {1, std::move(ritz), change};
    }
    if (wp) {
      // What remains of w after projection onto the previous w. Sign flips or rotations within the
      // same span leave it near zero, so they do not count as change.
      const Mat r = kit.ew2(kSub, w, kit.mm(*wp, kit.mm(*wp, w, true, false), false, false));
      const double c = std::sqrt(std::max(0.0, kit.total(kit.ew1(kSquare, r, 0.0))));
      if (args.change_tol >= c) return {0, std::move(ritz), change};
      const double c_prev = prev;
      prev = c;
      // Stops when the change no longer shrinks and is already small: 1e-6 followed by 2e-6 stops
      // under a stall_tol of 1e-5.
      if (c_prev <= c && c <= args.stall_tol) return {0, std::move(ritz), change};
    }
    wp = w;
    if (++t == cap) return {2, std::move(ritz), prev};
  }
}

}  // namespace deruzo::x_decomp::lle_iter
