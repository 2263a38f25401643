#include "x_decomp/ica.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/host_ew.hpp"
#include "x_decomp/host_simd.hpp"

namespace deruzo::x_decomp::ica {
namespace {

using host_simd::kBlock;
namespace ge = gemm::host;

// The mean factor 1/n, rounded once to float32.
double mean_factor(const Mat& x) { return static_cast<float>(1.0 / static_cast<double>(x.cols)); }

// 1/norm rounded to float32; 0 for a zero norm.
double unit_factor(double norm) { return norm == 0.0 ? 0.0 : static_cast<double>(static_cast<float>(1.0 / norm)); }

// v − (v Pᵀ) P: v without its projection on the finished rows P.
Mat deflate(const Kit<>& k, const Mat& v, const Mat& p) {
  return k.ew2(1, v, k.mm(k.mm(v, p, false, true), p, false, false));
}

// The order of every product of the toolkit: fused chains of kBlock, added in order.
constexpr ge::ChainPolicy kPolicy{kBlock, ge::ChainFold::InOrder, false};

// Rows of W per work item: two of the engine's 6-row register blocks.
constexpr std::int64_t kRowsPerItem = 12;

}  // namespace

// Columns are taken in kBlock-wide chunks from column 0: a chunk is at once one chain of
// every element of G Xᵀ and one block of the row sums of G', so each chunk's partials are
// those of the plain steps and are folded in the same order afterwards.
IcaStep::IcaStep(const Mat& x, std::int64_t rows)
    : x_(x),
      rows_(rows),
      chunks_((x.cols + kBlock - 1) / kBlock),
      g_(static_cast<std::size_t>(std::max<std::int64_t>(rows * x.cols, 1))),
      part_(static_cast<std::size_t>(std::max<std::int64_t>(chunks_ * rows * x.rows, 1))),
      dpart_(static_cast<std::size_t>(std::max<std::int64_t>(chunks_ * rows, 1))) {}

std::pair<Mat, Mat> IcaStep::operator()(const Mat& w, std::int64_t fun, double alpha) {
  if (w.cols != x_.rows) throw Refusal("x_decomp: gemm inner dimensions differ");
  if (w.rows != rows_) DERUZO_ABORT("x_decomp ica: step rows differ from the scratch");
  const std::int64_t k = x_.rows, n = x_.cols, r = rows_;
  const float a32 = static_cast<float>(alpha);
  const std::int64_t blocks = (r + kRowsPerItem - 1) / kRowsPerItem;
  const float* X = x_.cells();
  float* G = g_.data();
  core::parallel_ranges(chunks_ * blocks, [&](std::int64_t b, std::int64_t e) {
    std::vector<float> t(static_cast<std::size_t>(kBlock));
    for (std::int64_t item = b; item < e; ++item) {
      const std::int64_t q = item / blocks, i0 = (item % blocks) * kRowsPerItem;
      const std::int64_t c0 = q * kBlock, len = std::min(kBlock, n - c0), ri = std::min(kRowsPerItem, r - i0);
      float* wx = G + i0 * n + c0;
      ge::EngineOptions one;
      one.max_tasks = 1;
      ge::engine_gemm(kPolicy, ri, len, k, {w.cells() + i0 * k, k, 1}, {X + c0, n, 1}, {wx, n, 1}, one);
      for (std::int64_t i = 0; i < ri; ++i) {
        float* row = wx + i * n;
        float* d = t.data();
        if (fun == 1) {
          host_ew::ew_range(26, row, row, 3, row, 3, d, 0, len, len, 0.0f);
          host_ew::ew_range(25, row, row, 3, row, 3, row, 0, len, len, 0.0f);
        } else if (fun == 0) {
          host_ew::ew_range(14, row, row, 3, row, 3, row, 0, len, len, a32);
          host_ew::ew_range(11, row, row, 3, row, 3, row, 0, len, len, 0.0f);
          host_ew::ew_range(12, row, row, 3, row, 3, d, 0, len, len, 0.0f);
          host_ew::ew_range(14, d, d, 3, d, 3, d, 0, len, len, a32);
        } else {
          host_ew::ew_range(28, row, row, 3, row, 3, d, 0, len, len, 0.0f);
          host_ew::ew_range(27, row, row, 3, row, 3, row, 0, len, len, 0.0f);
        }
        float s = 0.0f;
        for (std::int64_t j = 0; j < len; ++j) s = flush(s + flush(d[j]));
        dpart_[static_cast<std::size_t>(q * r + i0 + i)] = s;
      }
      // One chain of G Xᵀ: the rows' products over this chunk, flushed.
      ge::engine_gemm(kPolicy, ri, k, len, {wx, n, 1}, {X + c0, 1, n}, {part_.data() + (q * r + i0) * k, k, 1},
                      one);
    }
  });
  // The in-order folds of the chunk partials, as the product and the row sums add them.
  Mat a(r, k), gsum(r, 1);
  for (std::int64_t i = 0; i < r * k; ++i) {
    float c = 0.0f;
    for (std::int64_t q = 0; q < chunks_; ++q) c = flush(flush(c) + part_[static_cast<std::size_t>(q * r * k + i)]);
    a.data[static_cast<std::size_t>(i)] = chunks_ == 1 ? part_[static_cast<std::size_t>(i)] : c;
  }
  for (std::int64_t i = 0; i < r; ++i) {
    float c = 0.0f;
    for (std::int64_t q = 0; q < chunks_; ++q) c = flush(c + dpart_[static_cast<std::size_t>(q * r + i)]);
    gsum.data[static_cast<std::size_t>(i)] = chunks_ == 1 ? dpart_[static_cast<std::size_t>(i)] : c;
  }
  const Kit<> kt;
  const double c = mean_factor(x_);
  return {kt.ew1(14, a, c), kt.ew1(14, gsum, c)};
}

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

namespace {

// The data part of one fixed-point step, (G Xᵀ)·c and gbar, by the plain toolkit steps.
std::pair<Mat, Mat> plain_step(const Kit<>& k, const Mat& x, const Mat& w, std::int64_t fun, double alpha) {
  auto [g, gbar] = ica_g(k, k.mm(w, x, false, false), fun, alpha);
  return {k.ew1(14, k.mm(g, x, false, true), mean_factor(x)), std::move(gbar)};
}

}  // namespace

std::pair<Mat, std::int64_t> ica_par(const Mat& x, Mat w, std::int64_t fun, double alpha, std::int64_t max_iter,
                                     double tol, Path path) {
  const Kit<> k;
  w = sym_decorrelation(k, w);
  // Scratch for every iteration, allocated once. Past kBlock components the chunk partials
  // (k·k per chunk) would outgrow the data itself; the plain steps then run.
  std::optional<IcaStep> fused;
  if (path == Path::Fused && max_iter > 0 && x.rows <= kBlock) fused.emplace(x, w.rows);
  for (std::int64_t it = 1; it <= max_iter; ++it) {
    const auto [a, gbar] = fused ? (*fused)(w, fun, alpha) : plain_step(k, x, w, fun, alpha);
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
                                     std::int64_t max_iter, double tol, Path path) {
  const Kit<> k;
  const std::int64_t n = w0.rows;
  Mat w_out(n, w0.cols);
  std::int64_t most = 0;
  std::optional<IcaStep> fused;
  if (path == Path::Fused && max_iter > 0 && n > 0) fused.emplace(x, 1);
  for (std::int64_t j = 0; j < n; ++j) {
    const Mat p = kit::mat_rows(w_out, 0, j);
    Mat w = kit::mat_rows(w0, j, j + 1);
    if (j > 0) w = deflate(k, w, p);
    w = k.ew1(14, w, unit_factor(ica_norm(k, w)));
    std::int64_t steps = max_iter < 0 ? 0 : max_iter;
    for (std::int64_t i = 0; i < max_iter; ++i) {
      const auto [a, gbar] = fused ? (*fused)(w, fun, alpha) : plain_step(k, x, w, fun, alpha);
      Mat w1 = k.ew2(1, a, k.ew2(2, w, gbar));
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
