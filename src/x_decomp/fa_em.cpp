/*
 * Runs the factor-analysis iteration, each pass turning the current psi into w, a log-likelihood
 * and then the next psi. Both decompositions hand over the same pair, s2 and vt, with row i of vt
 * belonging to cell i of s2. The first K cells feed w, and the cells after them enter the
 * likelihood as one sum. Matrix work goes through the kit, while dsum adds in float64.
 */
#include "x_decomp/fa_em.hpp"

#include <cmath>
#include <limits>

#include "x_decomp/svd_desc.hpp"

namespace deruzo::x_decomp::fa_em {
namespace {

using kit::Mat;
constexpr double kTiny = 0x1p-126;

}  // namespace

double dsum(const Mat& m, std::int64_t lo, std::int64_t hi) {
  double s = 0.0;
  for (std::int64_t i = lo; i < hi; ++i) s += static_cast<double>(m.data[static_cast<std::size_t>(i)]);
  return s;
}

Mat rev_cols(const Mat& m) {
  Mat out(m.rows, m.cols);
  for (std::int64_t i = 0; i < m.rows; ++i)
    for (std::int64_t c = 0; c < m.cols; ++c) out.data[i * m.cols + c] = m.data[i * m.cols + (m.cols - 1 - c)];
  return out;
}

Mat fa_mask(std::int64_t k, std::int64_t n, bool below) {
  Mat out(1, n);
  for (std::int64_t i = 0; i < n; ++i) out.data[i] = ((i < k) == below) ? 1.0f : 0.0f;
  return out;
}

std::int64_t fa_em(const Mat& x, Mat& psi, Mat& w, std::vector<double>& loglike, const FaArgs& a) {
  if (a.max_iter < 1) return 0;
  const kit::Kit<> k;
  const std::int64_t p = a.n_features, K = a.n_components;
  const double r = static_cast<float>(1.0 / std::sqrt(static_cast<double>(a.n_samples)));
  const double h = -0.5 * static_cast<double>(a.n_samples);
  // Minus infinity makes the first gain infinite for a finite ll, so a finite tol cannot stop the
  // loop at t = 1.
  double old = -std::numeric_limits<double>::infinity();
  // The masks are complementary: K = 2 and p = 5 give 1 1 0 0 0 and 0 0 1 1 1.
  const Mat keep_low = fa_mask(K, p, true), keep_high = fa_mask(K, p, false);
  for (std::int64_t t = 1; t <= a.max_iter; ++t) {
    const Mat sp = k.ew1(22, k.ew1(7, psi, 0.0), 1e-12);
    const Mat M = k.ew1(14, k.ew2(3, x, sp), r);
    Mat s2, vt;
    if (a.n_samples < p) {
      const Mat G = k.mm(M, M, true, false);
      Mat evals(1, p), evecs(p, p);
      k.ex.eigh(G.cells(), evals.cells(), evecs.cells(), p, 0);
      // Values and vectors are reversed together so that they stay paired; the transpose then puts
      // the vectors in rows, the layout that vtK slices.
      s2 = k.ew1(5, rev_cols(evals), 0.0);
      vt = kit::mat_t(rev_cols(evecs));
    } else {
      std::vector<float> sv(static_cast<std::size_t>(p)), V(static_cast<std::size_t>(p * p));
      k.ex.svd(M.cells(), M.rows, p, sv.data(), V.data());
      auto [s, v] = kit::svd_desc(sv, V, p);
      s2 = k.ew1(8, s, 0.0);
      vt = std::move(v);
    }
    const Mat vtK = kit::mat_rows(vt, 0, K);
    const Mat s2K = kit::mat_from(s2.cells(), K, 1);
    const double unexp = K < p ? dsum(s2, K, p) : 0.0;
    const Mat f = k.ew1(7, k.ew1(5, k.ew1(22, s2K, -1.0), 0.0), 0.0);
    w = k.ew2(2, k.ew2(2, vtK, f), sp);
    const double ls = dsum(k.ew1(10, s2K, kTiny), 0, K);
    const double lp = dsum(k.ew1(10, psi, kTiny), 0, p);
    const double ll = ((unexp + (ls + a.llconst)) + lp) * h;
    loglike.push_back(ll);
    // Leaves before psi is updated, so w and psi belong to the same pass; running out of passes
    // returns psi one update further on. With tol >= 0 a falling likelihood also stops the loop.
    if (a.tol > ll - old) return t;
    old = ll;
    const Mat c = k.ew2(0, k.ew2(2, k.ew1(19, s2, 1.0), keep_low), k.ew2(2, s2, keep_high));
    const Mat q = k.mm(c, k.ew1(8, vt, 0.0), false, false);
    psi = k.ew1(5, k.ew2(2, k.ew1(8, sp, 0.0), q), 1e-12);
  }
  return a.max_iter;
}

}  // namespace deruzo::x_decomp::fa_em
