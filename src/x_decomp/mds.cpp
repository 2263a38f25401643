#include "x_decomp/mds.hpp"

#include <cmath>
#include <utility>

namespace deruzo::x_decomp::mds {

namespace {

using kit::Kit;
using kit::Mat;

// Elementwise op codes of the toolkit used here.
constexpr std::int64_t kAdd = 0, kDivOrZero = 3, kSqrtPos = 7, kSquare = 8, kScale = 14, kFma = 15,
                       kSqDiff = 21, kAbove = 35;

std::size_t cells(std::int64_t count) { return static_cast<std::size_t>(count > 1 ? count : 1); }

// The float32 total of every cell: row sums, then the sum of that column, widened.
double total(const Kit<>& kit, const Mat& a) { return Kit<>::word(kit.colsum(kit.rowsum(a))); }

Mat distances(const Kit<>& kit, const Mat& x) { return kit.ew1(kSqrtPos, kit.sqdist(x, x), 0.0); }

}  // namespace

_NmHost::_NmHost(const Mat& d) {
  const std::int64_t n = d.rows;
  pairs = n * (n - 1) / 2;
  vals.assign(cells(pairs), 0.0f);
  for (int i = 0; i < 3; ++i) ints.emplace_back(cells(pairs) + 1, 0);
  const auto [mm, gg] =
      mds_iso::mds_setup_host(d.cells(), vals.data(), ints[0].data(), ints[1].data(), ints[2].data(), n);
  m = mm;
  g = gg;
  for (int i = 0; i < 5; ++i) ints.emplace_back(cells(g), 0);
  for (int i = 0; i < 2; ++i) floats.emplace_back(cells(g), 0.0f);
}

mds_iso::DispLists _NmHost::lists() {
  return {vals.data(),      ints[0].data(), ints[1].data(), ints[2].data(), floats[0].data(), ints[3].data(),
          ints[4].data(),   ints[5].data(), ints[6].data(), ints[7].data(), floats[1].data()};
}

std::tuple<double, Mat, std::int64_t> mds_single(const Kit<>& kit, const Mat& d, Mat x, const MdsArgs& args,
                                                 double /*stress0*/) {
  const std::int64_t n = d.rows;
  _NmHost nm(args.metric ? Mat(1, 1) : d);
  Mat dhat = d;
  Mat dist = distances(kit, x);
  double sigma = 0.0, sigma_prev = 0.0;
  std::int64_t n_iter = 0;
  if (args.max_iter >= 1) {
    const Mat floor_cell = kit::mat_const(1e-5, 1, 1);
    const Mat eye = kit::mat_eye(n);
    const double inv_n = static_cast<float>(1.0 / static_cast<double>(n));
    const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
    const mds_iso::DispLists lists = nm.lists();
    n_iter = args.max_iter;
    for (std::int64_t it = 1; it <= args.max_iter; ++it) {
      if (!args.metric) {
        Mat disp(n, n);
        mds_iso::mds_disp_host(dist.cells(), disp.cells(), lists, n, nm.m, nm.g, it == 1);
        const double s_disp = total(kit, kit.ew1(kSquare, disp, 0.0));
        const double f = static_cast<float>(std::sqrt(pairs / s_disp));
        disp = kit.ew1(kScale, disp, f);
        dhat = kit.ew2(kAdd, disp, kit::mat_t(disp));
      }
      const Mat dsafe = kit.ew3(kAbove, dist, dist, floor_cell, 0.0);
      const Mat ratio = kit.ew2(kDivOrZero, dhat, dsafe);
      // B = diag(row sums of ratio) - ratio, the diagonal formed in one rounding.
      const Mat b = kit.ew3(kFma, eye, kit.rowsum(ratio), kit.ew1(kScale, ratio, -1.0), 0.0);
      x = kit.ew1(kScale, kit.mm(b, x, false, false), inv_n);
      dist = distances(kit, x);
      sigma = 0.5 * total(kit, kit.ew2(kSqDiff, dist, dhat));
      if (it >= 2) {
        const double s = total(kit, kit.ew1(kSquare, dist, 0.0));
        if (args.eps > (sigma_prev - sigma) / (0.5 * s)) {
          n_iter = it;
          break;
        }
      }
      sigma_prev = sigma;
    }
  }
  double stress = sigma;
  if (args.normalized_stress) {
    const double t = total(kit, kit.ew1(kSquare, dist, 0.0));
    stress = t != 0.0 ? std::sqrt(sigma / (0.5 * t)) : 0.0;
  }
  return {stress, std::move(x), n_iter};
}

std::tuple<std::int64_t, Mat, double> mds_fit(const Mat& d, const Mat& x0, std::int64_t n, const MdsArgs& args,
                                              Mat best, double best_stress) {
  std::int64_t best_iter = 0;
  if (n < 1) return {best_iter, std::move(best), best_stress};
  const Kit<> kit;
  const std::int64_t starts = x0.rows / n;
  for (std::int64_t s = 0; s < starts; ++s) {
    auto [stress, x, n_iter] = mds_single(kit, d, kit::mat_rows(x0, s * n, (s + 1) * n), args, 0.0);
    if (s == 0 || stress < best_stress) {
      best = std::move(x);
      best_stress = stress;
      best_iter = n_iter;
    }
  }
  return {best_iter, std::move(best), best_stress};
}

}  // namespace deruzo::x_decomp::mds
