/*
 * Extracts components one by one, each from what the earlier ones left of X and Y. A pass clears
 * negligible Y columns, finds a weight pair by SVD or by alternating regressions, fixes its sign,
 * then derives scores and loadings and subtracts their products from the local x and y. Scores and
 * loadings must be taken before the deflation of the matrix they come from, since the next pass
 * sees only the residuals.
 */
#include "x_decomp/pls.hpp"

#include <algorithm>

namespace deruzo::x_decomp::pls {
namespace {

constexpr double kEps = 0x1p-23;

// uᵀv of two columns as a 1 × 1 Mat.
Mat dot(const Kit<>& k, const Mat& u, const Mat& v) { return k.mm(u, v, true, false); }

// v / (sqrt(v·v) + eps).
Mat unit(const Kit<>& k, const Mat& v) { return k.ew2(3, v, k.ew1(22, k.ew1(7, dot(k, v, v), 0.0), kEps)); }

// (Aᵀ s) / (s·s): the regression of A's columns on the score s.
Mat regress(const Kit<>& k, const Mat& a, const Mat& s) { return k.ew2(3, k.mm(a, s, true, false), dot(k, s, s)); }

// A − s ldᵀ.
Mat deflate(const Kit<>& k, const Mat& a, const Mat& s, const Mat& ld) {
  return k.ew2(1, a, k.mm(s, ld, false, true));
}

}  // namespace

Thin thin_svd(const Kit<>& k, const Mat& a, std::int64_t kk, bool u_based) {
  Thin t;
  if (a.rows >= a.cols) {
    auto [s, w] = k.svd(a);
    t.s = Kit<>::cols(s, 0, kk);
    t.vt = kit::mat_rows(w, 0, kk);
    t.u = k.ew2(3, k.mm(a, t.vt, false, true), t.s);
  } else {
    // A wide matrix is decomposed as its transpose, whose right vectors are the left vectors of a.
    // The other factor then follows from a product with a, divided by the singular values.
    auto [s, w] = k.svd(kit::mat_t(a));
    t.s = Kit<>::cols(s, 0, kk);
    t.u = kit::mat_t(kit::mat_rows(w, 0, kk));
    t.vt = k.ew2(3, k.mm(t.u, a, true, false), kit::mat_t(t.s));
  }
  // Both factors take the same signs, so a flip cancels in U·S·Vt.
  if (u_based) {
    const Mat g = k.absmax_signs(t.u, true);
    t.u = k.ew2(2, t.u, g);
    t.vt = k.ew2(2, t.vt, kit::mat_t(g));
  } else {
    const Mat g = k.absmax_signs(t.vt, false);
    t.u = k.ew2(2, t.u, kit::mat_t(g));
    t.vt = k.ew2(2, t.vt, g);
  }
  return t;
}

Mat pinv(const Kit<>& k, const Mat& a) {
  const Thin t = thin_svd(k, a, std::min(a.rows, a.cols), true);
  // The cutoff is rounded to float32. For a 100 × 20 matrix with s1 = 2 it is 200·2^-23, about
  // 2.4e-5.
  const double cut = static_cast<float>(Kit<>::word(t.s) * static_cast<double>(std::max(a.rows, a.cols)) * kEps);
  const Mat kept = k.ew3(35, t.s, t.s, Mat(1, 1), cut);
  return k.mm(t.vt, k.ew2(2, t.u, k.ew1(16, kept, 0.0)), true, true);
}

PlsResult pls_components(const Kit<>& k, Mat x, Mat y, const PlsArgs& a) {
  PlsResult res;
  const std::int64_t q = y.cols;
  // This is -10·eps, negative because the cells' magnitudes are negated before the comparison.
  const Mat prune_at = kit::mat_const(-1.1920928955078125e-06, 1, 1);
  for (std::int64_t c = 0; c < a.n_components; ++c) {
    // Columns of Y with no cell of magnitude 10·eps or more are set to zero.
    const Mat kept = k.colsum(k.ew2(34, k.ew1(14, k.ew1(13, y, 0.0), -1.0), prune_at));
    if (k.count_gt(kept, 0.0) < static_cast<double>(q)) y = k.ew2(2, y, k.ew1(23, kept, 0.0));
    Mat xw, yw;
    if (a.use_svd) {
      const Thin t = thin_svd(k, k.mm(x, y, true, false), 1, true);
      xw = Kit<>::take_col(t.u, 0);
      yw = kit::mat_t(kit::mat_rows(t.vt, 0, 1));
    } else {
      const Mat counts = k.colsum(k.ew1(23, k.ew1(13, y, 0.0), kEps));
      if (k.count_gt(counts, 0.0) <= 0.0) break;  // the Y residual is constant
      // Live columns become 0 and the others 1, so the first index in ascending order is a live
      // column: counts 0, 3, 5 give 1, 0, 0.
      const Mat not_live = k.ew1(22, k.ew1(14, k.ew1(23, counts, 0.0), -1.0), 1.0);
      Mat ys = Kit<>::take_col(y, Kit<>::order_small(not_live)[0]);
      Mat xp, yp;
      if (a.mode_b) {
        xp = pinv(k, x);
        yp = pinv(k, y);
      }
      xw = Mat(0, 0);
      yw = Mat(0, 0);
      Mat xw_old;
      // A loop that runs out of passes reports max_iter.
      std::int64_t iters = a.max_iter < 0 ? 0 : a.max_iter;
      for (std::int64_t i = 0; i < a.max_iter; ++i) {
        xw = a.mode_b ? k.mm(xp, ys, false, false) : regress(k, x, ys);
        xw = unit(k, xw);
        const Mat xs = k.mm(x, xw, false, false);
        yw = a.mode_b ? k.mm(yp, xs, false, false) : regress(k, y, xs);
        if (a.norm_y_weights) yw = unit(k, yw);
        ys = k.ew2(3, k.mm(y, yw, false, false), k.ew1(22, dot(k, yw, yw), kEps));
        // With one Y column the new ys is only a multiple of the old, so another pass would find
        // the same direction.
        if (q == 1) {
          iters = i + 1;
          break;
        }
        // The first pass has no predecessor. Entries of a unit vector less 100 square to about
        // 9,801 or more, so an ordinary tolerance cannot stop it there.
        const Mat d = i == 0 ? k.ew1(22, xw, -100.0) : k.ew2(1, xw, xw_old);
        // tol bounds the squared change: 1e-6 means a step shorter than 1e-3.
        if (Kit<>::word(dot(k, d, d)) < a.tol) {
          iters = i + 1;
          break;
        }
        xw_old = xw;
      }
      res.iterations.push_back(iters);
    }
    const Mat sign = k.absmax_signs(xw, true);
    xw = k.ew2(2, xw, sign);
    yw = k.ew2(2, yw, sign);
    Mat xsc = k.mm(x, xw, false, false);
    const Mat yss = a.norm_y_weights ? kit::mat_const(1.0, 1, 1) : dot(k, yw, yw);
    Mat ysc = k.ew2(3, k.mm(y, yw, false, false), yss);
    Mat xld = regress(k, x, xsc);
    x = deflate(k, x, xsc, xld);
    // This refers to one of the scores, so they may be moved into the result only after Y is
    // deflated.
    const Mat& by = a.canonical ? ysc : xsc;
    Mat yld = regress(k, y, by);
    y = deflate(k, y, by, yld);
    for (Mat* v : {&xw, &yw, &xsc, &ysc, &xld, &yld}) res.vectors.push_back(std::move(*v));
    res.fitted = c + 1;
  }
  return res;
}

}  // namespace deruzo::x_decomp::pls
