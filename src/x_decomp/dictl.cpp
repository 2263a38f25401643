/*
 * Fits X ≈ C·D by alternating two steps: sparse_encode finds the code for a fixed dictionary, then
 * update_dict rebuilds the atoms one after another from products of that code. dict_learning_loop
 * does this over all rows and hands the previous code back as the start; minibatch_loop goes batch
 * by batch and keeps decayed averages of the products instead. Both loops pass the replacement
 * counter t from one update to the next, which keeps the random draws of a fit distinct.
 */
#include "x_decomp/dictl.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/refusal.hpp"
#include "x_decomp/host_ew.hpp"

namespace deruzo::x_decomp::dictl {

namespace {

constexpr std::int64_t kInt32Bound = std::int64_t{1} << 31;

float cell(std::int64_t op, float x, float s) { return cells::ew_cell(op, x, 0.0f, 0.0f, s); }

Mat scalar(float v) { return kit::mat_const(v, 1, 1); }

}  // namespace

Mat sparse_encode(const Kit& kit, const Mat& X, const Mat& D, std::int64_t algorithm, double alpha,
                  std::int64_t n_nonzero, const Mat& init, bool use_init, std::int64_t cd_max_iter, bool positive) {
  const std::int64_t n = X.rows, f = X.cols, k = D.rows;
  const Mat S = kit.mm(X, D, false, true);
  if (algorithm == 4) {
    Mat code = kit.ew1(17, S, alpha);
    return positive ? kit.ew1(5, code, 0.0) : code;
  }
  if (algorithm == 2 || algorithm == 3) {
    // A negative n_nonzero takes the budget from the feature count, truncated and capped at k:
    // with k = 20, f = 64 gives 6 and f = 5 gives 1.
    const std::int64_t budget =
        n_nonzero < 0 ? static_cast<std::int64_t>(std::min(static_cast<double>(k), std::max(1.0, f / 10.0)))
                      : n_nonzero;
    Mat code(n, k);
    if (n * k <= 0) return code;
    std::int64_t work = 0;
    // The builtin reports a product that leaves 64 bits, so a wrapped value cannot pass the
    // comparison; n = k = 1000 gives 1.007e9 and goes through.
    if (algorithm == 2 && (__builtin_mul_overflow(n * k, k + 7, &work) || work >= kInt32Bound))
      throw Refusal("x_decomp: lars_rows exceeds the Int32 index bound");
    const Mat G = kit.mm(D, D, false, true);
    std::vector<float> counts(static_cast<std::size_t>(n));
    if (algorithm == 2) {
      kit.ex.lars_rows(G.cells(), S.cells(), code.cells(), counts.data(), n, k, f, budget);
    } else {
      std::vector<float> scratch(static_cast<std::size_t>(n * k * (k + 3)), 0.0f);
      kit.ex.omp_rows(G.cells(), S.cells(), code.cells(), scratch.data(), counts.data(), n, k, budget);
    }
    return code;
  }
  Mat code = algorithm == 1 && use_init ? init : Mat(n, k);
  if (n * k > 0) {
    const Mat G = kit.mm(D, D, false, true);
    std::vector<float> H(static_cast<std::size_t>(n * k), 0.0f), sweeps(static_cast<std::size_t>(n));
    kit.ex.lasso_rows(G.cells(), S.cells(), code.cells(), H.data(), sweeps.data(), n, k, static_cast<float>(alpha),
                      cd_max_iter, 1e-8f, positive);
  }
  return code;
}

DictUpdate update_dict(const Kit& kit, const Mat& D, const Mat& X, const Mat& C, const Mat& A, const Mat& B,
                       bool positive, std::int64_t seed, std::int64_t t) {
  const std::int64_t k = D.rows, f = D.cols, n = X.rows;
  Mat diag(1, k);
  for (std::int64_t j = 0; j < k; ++j) diag.data[j] = A.data[j * k + j];
  const bool all_used = kit.count_gt(diag, 1e-6) == static_cast<double>(k);
  DictUpdate out{t, D, false, Mat()};
  const float inv_f = static_cast<float>(1.0 / static_cast<double>(f));
  for (std::int64_t j = 0; j < k; ++j) {
    const float ajj = A.data[j * k + j];
    Mat v;
    if (all_used || static_cast<double>(ajj) > 1e-6) {
      // The product reads out.dict rather than D, so atom j already sees the new atoms 0 to j - 1
      // of this pass.
      const Mat r = kit.ew2(1, kit::mat_t(Kit::take_col(B, j)), kit.mm(kit::mat_rows(A, j, j + 1), out.dict, false, false));
      v = kit.ew2(0, kit::mat_rows(out.dict, j, j + 1), kit.ew2(3, r, scalar(ajj)));
    } else {
      // Replacement t draws its row from stream 2t + 40 and its noise from 2t + 41, so t = 3 uses
      // 46 and 47; the increment below must follow both draws.
      const double u = Kit::word(kit.rand(1, 1, seed, 2 * out.t + 40, 0));
      const auto i = std::min(static_cast<std::int64_t>(u * static_cast<double>(n)), n - 1);
      const Mat x = kit::mat_rows(X, i, i + 1);
      const float mean = cell(14, static_cast<float>(kit.total(x)), inv_f);
      const float var = cell(14, static_cast<float>(kit.total(kit.ew2(21, x, scalar(mean)))), inv_f);
      const float sd = cell(7, var, 0.0f);
      // A row of equal values has zero deviation and would get no noise at all, so it takes a
      // fixed level.
      const double level = sd == 0.0f ? 0.01 : 0.01 * static_cast<double>(sd);
      v = kit.ew2(0, x, kit.ew1(14, kit.rand(1, f, seed, 2 * out.t + 41, 1), level));
      // C is copied at the first replacement only; later ones clear further columns of the same
      // copy, and the caller's C stays unchanged.
      if (!out.code_changed) {
        out.code = C;
        out.code_changed = true;
      }
      for (std::int64_t row = 0; row < out.code.rows; ++row) out.code.data[row * out.code.cols + j] = 0.0f;
      ++out.t;
    }
    if (positive) v = kit.ew1(5, v, 0.0);
    const float nrm = cell(7, static_cast<float>(kit.total(kit.ew1(8, v, 0.0))), 0.0f);
    v = kit.ew2(3, v, scalar(cell(5, nrm, 1.0f)));
    out.dict = Kit::place_row(std::move(out.dict), v, j);
  }
  return out;
}

double cost(const Kit& kit, const Mat& X, const Mat& C, const Mat& D, double alpha) {
  const double rss = kit.total(kit.ew2(21, X, kit.mm(C, D, false, false)));
  const double l1 = kit.total(kit.ew1(13, C, 0.0));
  return std::fma(l1, alpha, 0.5 * rss);
}

std::int64_t dict_learning_loop(const Kit& kit, const Mat& X, Mat& C, Mat& D, const DlArgs& a,
                                std::vector<double>& costs) {
  std::int64_t t = 0;
  for (std::int64_t i = 0; i < a.max_iter; ++i) {
    C = sparse_encode(kit, X, D, a.algorithm, a.alpha, a.n_nonzero, C, true, a.cd_max_iter, a.positive_code);
    DictUpdate up = update_dict(kit, D, X, C, kit.mm(C, C, true, false), kit.mm(X, C, true, false), a.positive_dict,
                                a.seed, t);
    t = up.t;
    D = std::move(up.dict);
    // The cleared columns must be in place before the cost is computed, so that the cost and the
    // next warm start match the new dictionary.
    if (up.code_changed) C = std::move(up.code);
    costs.push_back(cost(kit, X, C, D, a.alpha));
    const std::size_t h = costs.size();
    // With tol = 1e-8 and a cost of 100, a drop smaller than 1e-6 ends the fit. For tol >= 0 a
    // rising cost ends it too, since the drop is then negative.
    if (h >= 2 && costs[h - 1] * a.tol > costs[h - 2] - costs[h - 1]) return i + 1;
  }
  return std::max<std::int64_t>(a.max_iter, 0);
}

std::int64_t minibatch_loop(const Kit& kit, const Mat& X, Mat& D, const DlArgs& a, std::int64_t batch_size,
                            std::int64_t n_steps) {
  const std::int64_t n = X.rows, k = D.rows, f = D.cols;
  const std::int64_t n_batches = (n + batch_size - 1) / batch_size;
  if (n_steps <= 0) return 0;
  Mat A(k, k), B(f, k);
  double ewa = 0.0, ewa_min = 0.0;
  std::int64_t count = 0, t = 0;
  bool initialised = false;
  for (std::int64_t s = 0; s < n_steps; ++s) {
    const std::int64_t b = n_batches == 0 ? 0 : s % n_batches;
    const std::int64_t r0 = b * batch_size, r1 = std::min(r0 + batch_size, n);
    const Mat Xb = kit::mat_rows(X, r0, r1);
    const std::int64_t W = r1 - r0;
    const Mat code = sparse_encode(kit, Xb, D, a.algorithm, a.alpha, -1, Mat(), false, a.cd_max_iter, a.positive_code);
    const double batch_cost = cost(kit, Xb, code, D, a.alpha);
    // theta grows by W per step, later by 1, and the two forms meet at W² when s = W - 1. With W =
    // 4, beta is 1/5 at s = 0, 13/17 at s = 3 and 14/18 at s = 4, so older batches fade more
    // slowly as the fit goes on.
    const std::int64_t theta = s < W - 1 ? W * (s + 1) : W * W + s + 1 - W;
    const double beta = static_cast<double>(theta + 1 - W) / static_cast<double>(theta + 1);
    const double inv_w = 1.0 / static_cast<double>(W);
    A = kit.ew2(0, kit.ew1(14, A, beta), kit.ew1(14, kit.mm(code, code, true, false), inv_w));
    B = kit.ew2(0, kit.ew1(14, B, beta), kit.ew1(14, kit.mm(Xb, code, true, false), inv_w));
    DictUpdate up = update_dict(kit, D, Xb, code, A, B, a.positive_dict, a.seed, t);
    t = up.t;
    const Mat old = std::exchange(D, std::move(up.dict));
    // Early steps neither test for a stop nor feed the running cost: n = 1000 with W = 10 skips
    // the first 100 steps, n = 50 the first 5.
    if (static_cast<double>(s + 1) <= std::min(static_cast<double>(n) / static_cast<double>(W), 100.0)) continue;
    const double m = batch_cost / static_cast<double>(W);
    if (initialised) {
      const double w = std::min(1.0, static_cast<double>(W) / static_cast<double>(n + 1));
      ewa = std::fma(1.0 - w, ewa, w * m);
    } else {
      ewa = m;
    }
    const double d = std::sqrt(kit.total(kit.ew2(21, D, old))) / static_cast<double>(k);
    if (a.tol > 0.0 && a.tol >= d) return s + 1;
    // An equal average counts as no improvement, and so does a NaN; the first tested step never
    // does, because ewa_min is not set yet.
    const bool worse = initialised && !(ewa_min > ewa);
    count = worse ? count + 1 : 0;
    // A negative limit turns this test off, while 0 stops at the first step that reaches it.
    if (a.max_no_improvement >= 0 && count >= a.max_no_improvement) return s + 1;
    if (!worse) ewa_min = ewa;
    initialised = true;
  }
  return n_steps;
}

}  // namespace deruzo::x_decomp::dictl
