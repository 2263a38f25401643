/*
 * Labels rows with their nearest centroid from dot products and squared norms, and can add up
 * per-cluster sums in the same pass. The centroids are laid out once as a panel, which the
 * parallel tasks share read-only while each writes just its own rows of the outputs. Hosts with
 * wide kernels take block kernels, optionally over rows packed beforehand by host_prepare_rows;
 * other hosts go row by row through candidate lists. Prediction computes the norms and then runs
 * the assignment, while the transform writes out the candidates themselves.
 */
#include "cluster/host/kmeans_assign.hpp"

#include <string>

#include "checks/numerics.hpp"
#include "cluster/host/kmeans_centroid_sums.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "cluster/host/kmeans_panel.hpp"
#include "common/refusal.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"

namespace deruzo::cluster::host {

using checks::numerics::portable_sqrtf;

// The stride passed equals rows, so the transposed values lie without padding, and the requested
// size is at least 1 even for an empty matrix.
std::vector<float> host_ftz_transpose(std::span<const float> c, std::int64_t rows, std::int64_t cols) {
  const std::int64_t cells = rows * cols;
  return ftz_transpose_strided(c, rows, cols, rows, sz(std::max<std::int64_t>(cells, 1)));
}

// Packs x into blocks once, so that repeated assignments against changing centroids need not pack
// it again. The returned object owns the packed copy and one safe and one exact flag per block.
AssignRows host_prepare_rows(std::span<const float> x, std::int64_t n, std::int64_t d, std::span<float> norms) {
  AssignRows out;
  // On this early return norms stays unwritten, so a caller that relies on it must get its norms
  // elsewhere. The empty result is still valid input to the assignment, which then reads x
  // directly.
  if (n < 1 || d < 1 || !core::wide_kernels()) return out;
  require(static_cast<std::int64_t>(x.size()) >= n * d && (norms.empty() || static_cast<std::int64_t>(norms.size()) >= n),
          "host_prepare_rows: list shorter than n");
  // Rounded up to whole blocks, so the storage covers a full last block even when n ends inside
  // it.
  const std::int64_t nb = (n + kWideBlockRows - 1) / kWideBlockRows;
  out.floats = nb * kWideBlockRows * d;
  out.store = std::make_unique<core::KeptFloats>(core::KeptSlot::Call, out.floats);
  out.safe.assign(sz(nb), 0);
  out.exact.assign(sz(nb), 0);
  core::parallel_ranges(
      nb,
      [&](std::int64_t b0, std::int64_t b1) {
        // Tasks split on block boundaries, so no two of them write the same block, flag or norm.
        wide_pack_rows(x.data(), n, d, b0, b1, out.store->data(), out.safe.data(), out.exact.data(),
                       norms.empty() ? nullptr : norms.data());
      },
      work_cap(nb, kWideBlockRows * d));
  return out;
}

namespace {

// The sums that an assignment also folds in (host_assign_sums).
struct SumsRequest {
  std::span<const float> weights;
  float s_f;
  float s_w;
  SumParts& parts;
};

// Shared core of the assignment entries. rows may be null or empty, meaning x is read unpacked;
// sums may be null, and is looked at only on the wide path, so callers must not pass it on other
// hosts.
void assign_rows(std::span<const float> x, std::int64_t n, std::span<const float> x_norm, std::span<const float> c,
                 std::int64_t k, std::span<const float> c_norm, std::int64_t d, bool take_sqrt,
                 std::span<std::uint32_t> labels, std::span<float> min_dist, const AssignRows* rows,
                 const SumsRequest* sums = nullptr) {
  if (n < 1) return;
  // A negative d becomes 0, which keeps n * d from going negative and passing the size check for
  // the wrong reason.
  d = std::max<std::int64_t>(d, 0);
  require(static_cast<std::int64_t>(x.size()) >= n * d && static_cast<std::int64_t>(x_norm.size()) >= n &&
              static_cast<std::int64_t>(labels.size()) >= n && static_cast<std::int64_t>(min_dist.size()) >= n,
          "host_assign: list shorter than n");
  const Panel p = make_panel(c, k, d, c_norm);
  if (core::wide_kernels()) {
    const WidePanel wp = p.wide(kTinySquare, kFloatMax, kNoLabel);
    const bool packed = rows != nullptr && !rows->empty();
    if (packed) {
      // Only sizes are compared here. That the packed rows were made from this same x and d is up
      // to the caller.
      require(static_cast<std::int64_t>(rows->safe.size()) * kWideBlockRows >= n &&
                  rows->floats >= static_cast<std::int64_t>(rows->safe.size()) *
                                                                         kWideBlockRows * d,
              "host_assign: prepared rows shorter than n");
    }
    // Whole blocks per task when the rows are packed; any split gives the same bits.
    const std::int64_t unit = packed ? kWideBlockRows : 1;
    const std::int64_t units = (n + unit - 1) / unit;
    // The cost estimate per unit grows with both the panel width and d, so small inputs get few
    // tasks.
    const std::int64_t tasks = core::host_task_count(units, work_cap(units, unit * p.kp * (d + 4)));
    if (sums != nullptr) {
      require(static_cast<std::int64_t>(sums->weights.size()) >= n &&
                  (!packed || static_cast<std::int64_t>(rows->exact.size()) == static_cast<std::int64_t>(rows->safe.size())),
              "host_assign_sums: weights or flags shorter than n");
      // Must come before any buffer is asked for, and with the same task count as the loop below,
      // because each task index selects its own buffer.
      sums->parts.shape(tasks, k, d);
    }
    auto run = [&](std::int64_t u0, std::int64_t u1, WideSums* ws) {
      // The last unit may reach past the end, so its row range is clipped to n.
      const std::int64_t r0 = u0 * unit, r1 = std::min(n, u1 * unit);
      // Scratch for one block, allocated only when the rows do not come packed.
      std::vector<float> xt(packed ? 0 : sz(kWideBlockRows * std::max<std::int64_t>(d, 1)));
      wide_nearest_rows(x.data(), packed ? rows->blocks() : nullptr, packed ? rows->safe.data() : nullptr, d,
                        r0, r1, x_norm.data(), wp, xt.data(), labels.data(), min_dist.data(), ws);
      // The root is taken after the labels are chosen on squared distances, so take_sqrt cannot
      // change a label.
      if (take_sqrt) {
        for (std::int64_t i = r0; i < r1; ++i) min_dist[sz(i)] = portable_sqrtf(min_dist[sz(i)]);
      }
    };
    // Runs of units claimed as tasks come free (about eight per task), so a task slowed down
    // by a busy core holds up less of the pass; which task takes a run changes no bit.
    const std::int64_t per = std::max<std::int64_t>(1, (units + tasks * 8 - 1) / (tasks * 8));
    // With 1000 units and 8 tasks, per is 16 and there are 63 items; the last covers units 992 to
    // 999.
    const std::int64_t items = (units + per - 1) / per;
    if (sums == nullptr) {
      core::parallel_claimed(items, tasks, [&](std::int64_t, std::int64_t i) {
        run(i * per, std::min(units, (i + 1) * per), nullptr);
      });
      return;
    }
    // Each task zeroes its buffer before its first run; a task that takes no run is zeroed
    // after. Integer sums make the grouping of runs into tasks change nothing.
    SumParts& parts = sums->parts;
    // Bytes rather than vector<bool>, whose packed bits would make neighbouring tasks write to the
    // same word at once.
    std::vector<std::uint8_t> started(sz(parts.tasks), 0);
    // n is no valid row index, so it stands for "no bad row" and loses every minimum taken later.
    std::fill(parts.first_bad.begin(), parts.first_bad.end(), n);
    core::parallel_claimed(items, tasks, [&](std::int64_t task, std::int64_t i) {
      std::int32_t* f = parts.buffer(task);
      if (started[sz(task)] == 0) {
        std::fill(f, f + parts.width, 0);
        started[sz(task)] = 1;
      }
      // Each run starts its own record at n but adds into the task's common buffer f, so sums
      // build up across runs while first_bad is merged separately.
      WideSums ws{x.data(), packed ? rows->exact.data() : nullptr, sums->weights.data(), sums->s_f, sums->s_w, f, n};
      run(i * per, std::min(units, (i + 1) * per), &ws);
      // A task may claim several runs, so the minimum keeps the lowest row found in any of them.
      parts.first_bad[sz(task)] = std::min(parts.first_bad[sz(task)], ws.first_bad);
    });
    // The buffers may hold old values, and a later merge over all tasks must read zeros from a
    // task that claimed nothing.
    for (std::int64_t t = 0; t < parts.tasks; ++t) {
      if (started[sz(t)] == 0) std::fill(parts.buffer(t), parts.buffer(t) + parts.width, 0);
    }
    return;
  }
  core::parallel_ranges(
      n,
      [&](std::int64_t r0, std::int64_t r1) {
        std::vector<float> xf(sz(4 * std::max<std::int64_t>(d, 1)));
        // Holds the candidates of one row at a time, private to this range. The first callback
        // must have filled all columns of a row before the second reads them, and the next row
        // then overwrites them.
        std::vector<float> cand(sz(std::max<std::int64_t>(p.kp, 8)));
        panel_rows(
            x, d, r0, r1, p.ct.data(), p.kp, p.safe, xf.data(),
            [&](std::int64_t i, std::int64_t col0, const __m256* acc, int nb) {
              candidates_from_dots(acc, nb, col0, x_norm[sz(i)], p, cand.data());
            },
            [&](std::int64_t i) {
              float best;
              // nearest returns the label and sets best, still a squared distance, through its
              // reference argument.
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

// rows must have been prepared from the same x, n and d. An empty one is accepted and gives the
// unpacked path.
void host_assign(std::span<const float> x, std::int64_t n, std::span<const float> x_norm,
                 std::span<const float> c, std::int64_t k, std::span<const float> c_norm, std::int64_t d,
                 bool take_sqrt, std::span<std::uint32_t> labels, std::span<float> min_dist, const AssignRows& rows) {
  assign_rows(x, n, x_norm, c, k, c_norm, d, take_sqrt, labels, min_dist, &rows);
}

// Both routes fill labels, min_dist and parts. The wide one does so in a single pass over the
// rows, the other in two.
void host_assign_sums(std::span<const float> x, std::int64_t n, std::span<const float> x_norm,
                      std::span<const float> c, std::int64_t k, std::span<const float> c_norm, std::int64_t d,
                      bool take_sqrt, std::span<std::uint32_t> labels, std::span<float> min_dist,
                      const AssignRows& rows, std::span<const float> weights, float s_f, float s_w, SumParts& parts) {
  // Sizes are tested here because assign_rows returns at n < 1 before shaping parts; such calls go
  // to host_accumulate_parts instead.
  if (n >= 1 && d >= 1 && k >= 1 && core::wide_kernels()) {
    const SumsRequest sums{weights, s_f, s_w, parts};
    assign_rows(x, n, x_norm, c, k, c_norm, d, take_sqrt, labels, min_dist, &rows, &sums);
    return;
  }
  // Has to finish first, since the accumulation reads the labels it writes.
  assign_rows(x, n, x_norm, c, k, c_norm, d, take_sqrt, labels, min_dist, &rows);
  host_accumulate_parts(x, n, d, labels, weights, k, s_f, s_w, parts);
}

// Turns the label of a row without a nearest centroid into a refusal that names the row. Call it
// before using a label as a cluster index.
std::int64_t host_checked_label(std::span<const std::uint32_t> labels, std::int64_t row, std::int64_t k) {
  require(row >= 0 && static_cast<std::size_t>(row) < labels.size(), "host_checked_label: row out of range");
  const std::uint32_t label = labels[sz(row)];
  // k > 0 is tested before the cast, as a negative k would wrap to a huge unsigned value and let
  // every label through.
  if (k > 0 && static_cast<std::uint64_t>(label) < static_cast<std::uint64_t>(k)) return label;
  throw Refusal("kmeans host: row " + std::to_string(row) + " has no nearest centroid (label " +
                std::to_string(label) + " of " + std::to_string(k) +
                "); a distance was not finite, so the input or the centroids carry a NaN, an infinity or an "
                "overflowing value");
}

namespace {

// Prediction has only a metric and a cluster count to validate, so the other two arguments are
// constants.
void predict_checks(const char* entry, std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t metric) {
  host_kmeans_check_sizes(entry, n, d, k);
  host_validate_params(metric, k, 0.0001, 2.0);
}

}  // namespace

// Any non-zero metric asks for rooted distances. Labels are stored as the assignment leaves them,
// without a call to host_checked_label.
void host_kmeans_predict(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                         std::span<const float> c, std::int64_t n_clusters, std::int64_t metric,
                         std::span<std::uint32_t> labels) {
  predict_checks("kmeans_predict", n_samples, n_features, n_clusters, metric);
  const std::vector<float> xn = host_row_norms(x, n_samples, n_features, false);
  const std::vector<float> cn = host_row_norms(c, n_clusters, n_features, false);
  // The assignment requires a distance list of n values; it is dropped on return.
  std::vector<float> dist(sz(n_samples), 0.0f);
  host_assign(x, n_samples, xn, c, n_clusters, cn, n_features, metric != 0, labels, dist);
}

// Writes the distance of row i to centroid j at out[i * k + j], rooted for a non-zero metric. With
// k = 3, row 2 fills out[6] to out[8].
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
          // cand can be longer than k, and only its first k entries go out, so a row never spills
          // into the next one.
          for (std::int64_t j = 0; j < k; ++j) row[j] = root ? portable_sqrtf(cand[sz(j)]) : cand[sz(j)];
        };
        // Here one callback receives all dot products of a row, so it can build the candidates and
        // emit them at once.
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
              // Dot products arrive in column groups starting at col0, so emit is passed
              // separately, to run once the row is complete.
              candidates_from_dots(acc, nb, col0, xn[sz(i)], p, cand.data());
            },
            emit);
      },
      work_cap(n, p.kp * (d + 4)));
}

}  // namespace deruzo::cluster::host
