/*
 * Places n points so that their distances approach given dissimilarities, by repeated Guttman
 * transforms from each starting layout. mds_fit cuts the starts out of x0 and keeps the best run
 * of mds_single. There, each iteration takes target distances dhat (d itself, or rescaled
 * disparities from mds_disp_host), builds the transform in Work, moves x and measures the stress.
 * Work's d must be refreshed whenever x moves, since transform, disparities and stress all read
 * it.
 */
#include "x_decomp/mds.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "x_decomp/host_ew.hpp"

namespace deruzo::x_decomp::mds {

namespace {

using kit::Kit;
using kit::Mat;

// Elementwise op codes of the toolkit used here.
constexpr std::int64_t kAdd = 0, kDivOrZero = 3, kSqrtPos = 7, kSquare = 8, kScale = 14, kFma = 15,
                       kSqDiff = 21, kAbove = 35;
constexpr float kZero[1] = {0.0f};

// At least one cell, so that data() has a buffer behind it even for a count of 0.
std::size_t cells(std::int64_t count) { return static_cast<std::size_t>(count > 1 ? count : 1); }

// The n × n work of one start, reused across its iterations: each step is the toolkit's
// elementwise op or sum on these buffers, so the bits are those of fresh matrices.
struct Work {
  explicit Work(std::int64_t n) : n(n), d(cells(n * n)), b(cells(n * n)), t(cells(n * n)), rows(cells(n)) {}

  // d = √(squared distances of the rows of x), 0 where not positive.
  void distances(const Mat& x) {
    if (x.cols < 1) {
      std::fill(d.begin(), d.end(), 0.0f);
      return;
    }
    host::HostExec::sqdist(x.data, x.data, d, n, n, x.cols, 0, 2.0f);
    // The root of every cell as elementwise op 7 gives it, eight lanes at a time.
    host::xd_parallel(
        [&](std::int64_t i) {
          float* row = d.data() + i * n;
          std::int64_t j = 0;
          for (; j + 8 <= n; j += 8) {
            const __m256 v = flush8(_mm256_loadu_ps(row + j));
            // A lane that is zero, negative or NaN fails the ordered comparison and is masked to
            // 0.
            const __m256 r = _mm256_and_ps(checks::numerics::portable_sqrtf8(v),
                                           _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
            _mm256_storeu_ps(row + j, flush8(r));
          }
          for (; j < n; ++j) row[j] = cells::ew_cell(kSqrtPos, row[j], 0.0f, 0.0f, 0.0f);
        },
        n);
  }
  // The float32 total of op(d, dhat) over every cell, widened.
  double total_of(std::int64_t op, const float* dhat) {
    host::HostExec::ew(op, d.data(), dhat ? dhat : kZero, dhat ? 0 : 3, kZero, 3, t.data(), n * n, n, 0.0f);
    host::HostExec::rowsum(t, rows, n, n);
    float sum = 0.0f;
    host::HostExec::colsum(rows, std::span<float>(&sum, 1), n, 1);
    return static_cast<double>(sum);
  }
  // b = diag(row sums of ratio) - ratio, ratio = dhat / (d where positive, else 1e-5).
  void guttman(const float* dhat) {
    const float floor_cell = static_cast<float>(1e-5);
    using cells::ew_cell;
    host::xd_parallel(
        [&](std::int64_t i) {
          // Coincident points have d = 0 and divide by 1e-5 instead.
          for (std::int64_t j = i * n; j < (i + 1) * n; ++j)
            b[j] = ew_cell(kDivOrZero, dhat[j], ew_cell(kAbove, d[j], d[j], floor_cell, 0.0f), 0.0f, 0.0f);
        },
        n);
    // The rows are summed while b still holds the ratios, which the next pass overwrites. Two
    // points with dhat 3 and d 1.5 have ratio 2, and b becomes (2, -2; -2, 2).
    host::HostExec::rowsum(b, rows, n, n);
    host::xd_parallel(
        [&](std::int64_t i) {
          for (std::int64_t j = 0; j < n; ++j) {
            float& cell = b[i * n + j];
            cell = ew_cell(kFma, i == j ? 1.0f : 0.0f, rows[i], ew_cell(kScale, cell, 0.0f, 0.0f, -1.0f), 0.0f);
          }
        },
        n);
  }

  std::int64_t n;
  std::vector<float> d, b, t, rows;
};

}  // namespace

_NmHost::_NmHost(const Mat& d) {
  const std::int64_t n = d.rows;
  pairs = n * (n - 1) / 2;
  vals.assign(cells(pairs), 0.0f);
  // The third list holds the group starts plus an end mark, and there can be as many groups as
  // pairs, hence the extra cell.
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

std::tuple<double, Mat, std::int64_t> mds_single(const Kit<>& kit, const Mat& d, Mat x, const MdsArgs& args) {
  const std::int64_t n = d.rows;
  // A metric run needs no pair order; a 1 × 1 matrix has no pairs and leaves the lists empty.
  _NmHost nm(args.metric ? Mat(1, 1) : d);
  Mat dhat = d;
  Work work(n);
  work.distances(x);
  double sigma = 0.0, sigma_prev = 0.0;
  std::int64_t n_iter = 0;
  if (args.max_iter >= 1) {
    const double inv_n = static_cast<float>(1.0 / static_cast<double>(n));
    const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
    const mds_iso::DispLists lists = nm.lists();
    n_iter = args.max_iter;
    for (std::int64_t it = 1; it <= args.max_iter; ++it) {
      if (!args.metric) {
        Mat disp(n, n);
        mds_iso::mds_disp_host(work.d.data(), disp.cells(), lists, n, nm.m, nm.g, it == 1);
        const double s_disp = kit.total(kit.ew1(kSquare, disp, 0.0));
        // Only cells above the diagonal are filled, so f brings the sum of their squares to
        // n(n-1)/2 before the transpose is added. Disparities 1, 2, 2 for n = 3 give f = √(3/9).
        const double f = static_cast<float>(std::sqrt(pairs / s_disp));
        disp = kit.ew1(kScale, disp, f);
        dhat = kit.ew2(kAdd, disp, kit::mat_t(disp));
      }
      work.guttman(dhat.cells());
      Mat bx(n, x.cols);
      if (x.cols > 0) host::HostExec::gemm(work.b, x.data, bx.data, n, n, x.cols, false, false);
      // For x = (0, 1.5) and dhat 3, b·x is (-3, 3), and half of it, (-1.5, 1.5), lies exactly 3
      // apart.
      x = kit.ew1(kScale, bx, inv_n);
      work.distances(x);
      // The full matrix holds each pair twice, so half the sum counts it once.
      sigma = 0.5 * work.total_of(kSqDiff, dhat.cells());
      if (it >= 2) {
        const double s = work.total_of(kSquare, nullptr);
        // With eps = 1e-3, a fall of 0.01 against 0.5·s = 100 is 1e-4 and stops the run. A rise
        // makes the quotient negative and stops it too, with x left at the last move.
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
    const double t = work.total_of(kSquare, nullptr);
    // sigma 2 and Σd² 16 give √(2/8) = 0.5; if all points coincide the result is 0, not a division
    // by zero.
    stress = t != 0.0 ? std::sqrt(sigma / (0.5 * t)) : 0.0;
  }
  return {stress, std::move(x), n_iter};
}

std::tuple<std::int64_t, Mat, double> mds_fit(const Mat& d, const Mat& x0, std::int64_t n, const MdsArgs& args,
                                              Mat best, double best_stress) {
  std::int64_t best_iter = 0;
  if (n < 1) return {best_iter, std::move(best), best_stress};
  const Kit<> kit;
  // Rows beyond the last full start are ignored: 7 rows with n = 3 make 2 starts.
  const std::int64_t starts = x0.rows / n;
  for (std::int64_t s = 0; s < starts; ++s) {
    auto [stress, x, n_iter] = mds_single(kit, d, kit::mat_rows(x0, s * n, (s + 1) * n), args);
    if (s == 0 || stress < best_stress) {
      best = std::move(x);
      best_stress = stress;
      best_iter = n_iter;
    }
  }
  return {best_iter, std::move(best), best_stress};
}

}  // namespace deruzo::x_decomp::mds
