#include "cluster/host/kmeans_assign.hpp"

#include <string>

#include "checks/numerics.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "cluster/host/kmeans_panel.hpp"
#include "common/refusal.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"

namespace deruzo::cluster::host {

using checks::numerics::portable_sqrtf;

std::vector<float> host_ftz_transpose(std::span<const float> c, std::int64_t rows, std::int64_t cols) {
  const std::int64_t cells = rows * cols;
  return ftz_transpose_strided(c, rows, cols, rows, sz(std::max<std::int64_t>(cells, 1)));
}

AssignRows host_prepare_rows(std::span<const float> x, std::int64_t n, std::int64_t d) {
  AssignRows out;
  if (n < 1 || d < 1 || !core::wide_kernels()) return out;
  require(static_cast<std::int64_t>(x.size()) >= n * d, "host_prepare_rows: list shorter than n");
  const std::int64_t nb = (n + kWideBlockRows - 1) / kWideBlockRows;
  out.blocks = core::large_zeros(nb * kWideBlockRows * d);
  out.safe.assign(sz(nb), 0);
  core::parallel_ranges(
      nb,
      [&](std::int64_t b0, std::int64_t b1) {
        wide_pack_rows(x.data(), n, d, b0, b1, out.blocks.data(), out.safe.data());
      },
      work_cap(nb, kWideBlockRows * d));
  return out;
}

namespace {

void assign_rows(std::span<const float> x, std::int64_t n, std::span<const float> x_norm, std::span<const float> c,
                 std::int64_t k, std::span<const float> c_norm, std::int64_t d, bool take_sqrt,
                 std::span<std::uint32_t> labels, std::span<float> min_dist, const AssignRows* rows) {
  if (n < 1) return;
  d = std::max<std::int64_t>(d, 0);
  require(static_cast<std::int64_t>(x.size()) >= n * d && static_cast<std::int64_t>(x_norm.size()) >= n &&
              static_cast<std::int64_t>(labels.size()) >= n && static_cast<std::int64_t>(min_dist.size()) >= n,
          "host_assign: list shorter than n");
  const Panel p = make_panel(c, k, d, c_norm);
  if (core::wide_kernels()) {
    const WidePanel wp = p.wide(kTinySquare, kFloatMax, kNoLabel);
    const bool packed = rows != nullptr && !rows->blocks.empty();
    if (packed) {
      require(static_cast<std::int64_t>(rows->safe.size()) * kWideBlockRows >= n &&
                  static_cast<std::int64_t>(rows->blocks.size()) >= static_cast<std::int64_t>(rows->safe.size()) *
                                                                         kWideBlockRows * d,
              "host_assign: prepared rows shorter than n");
    }
    // Whole blocks per task when the rows are packed; any split gives the same bits.
    const std::int64_t unit = packed ? kWideBlockRows : 1;
    const std::int64_t units = (n + unit - 1) / unit;
    core::parallel_ranges(
        units,
        [&](std::int64_t u0, std::int64_t u1) {
          const std::int64_t r0 = u0 * unit, r1 = std::min(n, u1 * unit);
          std::vector<float> xt(packed ? 0 : sz(kWideBlockRows * std::max<std::int64_t>(d, 1)));
          wide_nearest_rows(x.data(), packed ? rows->blocks.data() : nullptr, packed ? rows->safe.data() : nullptr,
                            d, r0, r1, x_norm.data(), wp, xt.data(), labels.data(), min_dist.data());
          if (take_sqrt) {
            for (std::int64_t i = r0; i < r1; ++i) min_dist[sz(i)] = portable_sqrtf(min_dist[sz(i)]);
          }
        },
        work_cap(units, unit * p.kp * (d + 4)));
    return;
  }
  core::parallel_ranges(
      n,
      [&](std::int64_t r0, std::int64_t r1) {
        std::vector<float> xf(sz(4 * std::max<std::int64_t>(d, 1)));
        std::vector<float> cand(sz(std::max<std::int64_t>(p.kp, 8)));
        panel_rows(
            x, d, r0, r1, p.ct.data(), p.kp, p.safe, xf.data(),
            [&](std::int64_t i, std::int64_t col0, const __m256* acc, int nb) {
              candidates_from_dots(acc, nb, col0, x_norm[sz(i)], p, cand.data());
            },
            [&](std::int64_t i) {
              float best;
              labels[sz(i)] = nearest(cand.data(), p.k, p.kp, best);
              min_dist[sz(i)] = take_sqrt ? portable_sqrtf(best) : best;
            });
      },
      work_cap(n, p.kp * (d + 4)));
}

}  // namespace

void host_assign(std::span<const float> x, std::int64_t n, std::span<const float> x_norm,
                 std::span<const float> c, std::int64_t k, std::span<const float> c_norm, std::int64_t d,
                 bool take_sqrt, std::span<std::uint32_t> labels, std::span<float> min_dist) {
  assign_rows(x, n, x_norm, c, k, c_norm, d, take_sqrt, labels, min_dist, nullptr);
}

void host_assign(std::span<const float> x, std::int64_t n, std::span<const float> x_norm,
                 std::span<const float> c, std::int64_t k, std::span<const float> c_norm, std::int64_t d,
                 bool take_sqrt, std::span<std::uint32_t> labels, std::span<float> min_dist, const AssignRows& rows) {
  assign_rows(x, n, x_norm, c, k, c_norm, d, take_sqrt, labels, min_dist, &rows);
}

std::int64_t host_checked_label(std::span<const std::uint32_t> labels, std::int64_t row, std::int64_t k) {
  require(row >= 0 && static_cast<std::size_t>(row) < labels.size(), "host_checked_label: row out of range");
  const std::uint32_t label = labels[sz(row)];
  if (k > 0 && static_cast<std::uint64_t>(label) < static_cast<std::uint64_t>(k)) return label;
  throw Refusal("kmeans host: row " + std::to_string(row) + " has no nearest centroid (label " +
                std::to_string(label) + " of " + std::to_string(k) +
                "); a distance was not finite, so the input or the centroids carry a NaN, an infinity or an "
                "overflowing value");
}

namespace {

void predict_checks(const char* entry, std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t metric) {
  host_kmeans_check_sizes(entry, n, d, k);
  host_validate_params(metric, k, 0.0001, 2.0);
}

}  // namespace

void host_kmeans_predict(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                         std::span<const float> c, std::int64_t n_clusters, std::int64_t metric,
                         std::span<std::uint32_t> labels) {
  predict_checks("kmeans_predict", n_samples, n_features, n_clusters, metric);
  const std::vector<float> xn = host_row_norms(x, n_samples, n_features, false);
  const std::vector<float> cn = host_row_norms(c, n_clusters, n_features, false);
  std::vector<float> dist(sz(n_samples), 0.0f);
  host_assign(x, n_samples, xn, c, n_clusters, cn, n_features, metric != 0, labels, dist);
}

void host_kmeans_transform(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                           std::span<const float> c, std::int64_t n_clusters, std::int64_t metric,
                           std::span<float> out) {
  predict_checks("kmeans_transform", n_samples, n_features, n_clusters, metric);
  const std::int64_t n = n_samples, d = n_features, k = n_clusters;
  require(static_cast<std::int64_t>(out.size()) >= n * k && static_cast<std::int64_t>(x.size()) >= n * d,
          "host_kmeans_transform: list too short");
  const std::vector<float> xn = host_row_norms(x, n, d, false);
  const std::vector<float> cn = host_row_norms(c, k, d, false);
  const Panel p = make_panel(c, k, d, cn);
  const bool root = metric != 0;
  core::parallel_ranges(
      n,
      [&](std::int64_t r0, std::int64_t r1) {
        std::vector<float> xf(sz(4 * d));
        std::vector<float> cand(sz(std::max<std::int64_t>(p.kp, 8)));
        auto emit = [&](std::int64_t i) {
          float* row = out.data() + sz(i * k);
          for (std::int64_t j = 0; j < k; ++j) row[j] = root ? portable_sqrtf(cand[sz(j)]) : cand[sz(j)];
        };
        if (core::wide_kernels()) {
          panel_rows_dots(x, d, r0, r1, p.ct.data(), p.kp, p.safe, xf.data(), [&](std::int64_t i, const float* dots) {
            wide_candidates(dots, xn[sz(i)], p.norm.data(), p.kp, kTinySquare, cand.data());
            emit(i);
          });
          return;
        }
        panel_rows(
            x, d, r0, r1, p.ct.data(), p.kp, p.safe, xf.data(),
            [&](std::int64_t i, std::int64_t col0, const __m256* acc, int nb) {
              candidates_from_dots(acc, nb, col0, xn[sz(i)], p, cand.data());
            },
            emit);
      },
      work_cap(n, p.kp * (d + 4)));
}

}  // namespace deruzo::cluster::host
