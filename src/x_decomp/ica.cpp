#include "x_decomp/ica.hpp"

#include <algorithm>
#include <cmath>

namespace deruzo::x_decomp::ica {
namespace {

// The mean factor 1/n, rounded once to float32.
double mean_factor(const Mat& x) { return static_cast<float>(1.0 / static_cast<double>(x.cols)); }

// 1/norm rounded to float32; 0 for a zero norm.
double unit_factor(double norm) { return norm == 0.0 ? 0.0 : static_cast<double>(static_cast<float>(1.0 / norm)); }

// v − (v Pᵀ) P: v without its projection on the finished rows P.
Mat deflate(const Kit<>& k, const Mat& v, const Mat& p) {
  return k.ew2(1, v, k.mm(k.mm(v, p, false, true), p, false, false));
}

}  // namespace

double ica_norm(const Kit<>& k, const Mat& a) {
  return Kit<>::word(k.ew1(7, k.colsum(k.rowsum(k.ew1(8, a, 0.0))), 0.0));
}

Mat sym_decorrelation(const Kit<>& k, const Mat& w) {
  const std::int64_t n = w.rows;
  const Mat s = k.mm(w, w, false, true);
  Mat lam(1, n), e(n, n);
  k.ex.eigh(s.cells(), lam.cells(), e.cells(), n, 0);
  const double top = static_cast<double>(lam.data[static_cast<std::size_t>(n - 1)]) * 0x1p-23;
  // A NaN largest eigenvalue falls to the lower bound.
  const double floor = static_cast<float>(top > 0x1p-126 ? top : 0x1p-126);
  const Mat inv = k.ew1(16, k.ew1(7, k.ew1(5, lam, floor), 0.0), 0.0);
  return k.mm(k.mm(k.ew2(2, e, inv), e, false, true), w, false, false);
}

std::pair<Mat, Mat> ica_g(const Kit<>& k, const Mat& wx, std::int64_t fun, double alpha) {
  Mat g, dg;
  if (fun == 1) {
    g = k.ew1(25, wx, 0.0);
    dg = k.ew1(26, wx, 0.0);
  } else if (fun == 0) {
    const double a = static_cast<float>(alpha);
    g = k.ew1(11, k.ew1(14, wx, a), 0.0);
    dg = k.ew1(14, k.ew1(12, g, 0.0), a);
  } else {
    g = k.ew1(27, wx, 0.0);
    dg = k.ew1(28, wx, 0.0);
  }
  Mat gbar = k.ew1(14, k.rowsum(dg), mean_factor(wx));
  return {std::move(g), std::move(gbar)};
}

std::pair<Mat, std::int64_t> ica_par(const Mat& x, Mat w, std::int64_t fun, double alpha, std::int64_t max_iter,
                                     double tol) {
  const Kit<> k;
  const double c = mean_factor(x);
  w = sym_decorrelation(k, w);
  for (std::int64_t it = 1; it <= max_iter; ++it) {
    const auto [g, gbar] = ica_g(k, k.mm(w, x, false, false), fun, alpha);
    const Mat a = k.ew1(14, k.mm(g, x, false, true), c);
    const Mat w1 = sym_decorrelation(k, k.ew2(1, a, k.ew2(2, w, gbar)));
    const Mat e = k.ew1(22, k.ew1(13, k.rowsum(k.ew2(2, w1, w)), 0.0), -1.0);
    float lim = std::fabs(e.data[0]);
    for (std::int64_t i = 1; i < e.size() && !std::isnan(lim); ++i) {
      const float v = std::fabs(e.data[static_cast<std::size_t>(i)]);
      if (std::isnan(v) || v > lim) lim = v;
    }
    w = w1;
    if (static_cast<double>(lim) < tol) return {std::move(w), it};
  }
  return {std::move(w), max_iter < 0 ? 0 : max_iter};
}

std::pair<Mat, std::int64_t> ica_def(const Mat& x, const Mat& w0, std::int64_t fun, double alpha,
                                     std::int64_t max_iter, double tol) {
  const Kit<> k;
  const double c = mean_factor(x);
  const std::int64_t n = w0.rows;
  Mat w_out(n, w0.cols);
  std::int64_t most = 0;
  for (std::int64_t j = 0; j < n; ++j) {
    const Mat p = kit::mat_rows(w_out, 0, j);
    Mat w = kit::mat_rows(w0, j, j + 1);
    if (j > 0) w = deflate(k, w, p);
    w = k.ew1(14, w, unit_factor(ica_norm(k, w)));
    std::int64_t steps = max_iter < 0 ? 0 : max_iter;
    for (std::int64_t i = 0; i < max_iter; ++i) {
      const auto [g, gbar] = ica_g(k, k.mm(w, x, false, false), fun, alpha);
      Mat w1 = k.ew2(1, k.ew1(14, k.mm(g, x, false, true), c), k.ew2(2, w, gbar));
      if (j > 0) w1 = deflate(k, w1, p);
      w1 = k.ew1(14, w1, unit_factor(ica_norm(k, w1)));
      const double s = k.total(k.ew2(2, w1, w));
      const double lim = std::fabs(std::fabs(s) - 1.0);
      w = std::move(w1);
      if (lim < tol) {
        steps = i + 1;
        break;
      }
    }
    w_out = Kit<>::place_row(std::move(w_out), w, j);
    most = std::max(most, steps);
  }
  return {std::move(w_out), most};
}

}  // namespace deruzo::x_decomp::ica
