/*
 * Scores labelings and predictions on the host: accuracy, clustering agreement, mutual information
 * and entropy, r2 and silhouette. The clustering scores share one path, in which host_contingency
 * turns two label arrays into a k*k table, host_row_sums and host_col_sums reduce it, and a closed
 * formula follows in double or, for mutual information, in binary64 bit patterns. The float scores
 * instead flush intermediate values and add through the lane folds, so the order of additions is
 * part of the result. Where work is split into tasks, a task writes only its own slots, and the
 * slots are combined after the tasks finish. Label bounds passed to the table and histogram
 * functions must cover the labels, because the bounds set the table size.
 */
#include "metrics/host/metrics_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/distance.hpp"
#include "core/parallel.hpp"
#include "metrics/host/row_distances.hpp"
#include "metrics/impl/stats/detail/sf_epilogue_core.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::metrics::host {

namespace {

using core::kFoldLanes;
using std::to_string;
namespace sf = impl::stats::detail;

// Below this many samples host_accuracy_score_ptr runs its loop as a single task on the calling
// thread.
constexpr std::int64_t kParallelFrom = 32768;
// Largest k whose k*k cells can be indexed in a signed 32-bit integer: 46340^2 is 2147395600,
// while 46341^2 is 2147488281 and passes 2147483647.
constexpr std::int64_t kMaxTableSpan = 46340;

// Reinterprets the bits and does no numeric conversion; the entropy and mutual information helpers
// deliver their binary64 results as integers.
double as_double(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// C(m, 2) without an oversized intermediate.
std::int64_t pairs(std::int64_t m) { return (m & 1) ? m * ((m - 1) >> 1) : (m >> 1) * (m - 1); }

// A fixed bit pattern, so that a NaN score compares equal bit for bit whichever operation produced
// it.
float quiet_nan() { return std::bit_cast<float>(0x7FC00000u); }

}  // namespace

// Counts matches in integers, so splitting the range cannot change the total. Rounding happens
// only at the end, where total and n are converted to float before the division; above 2^24 those
// conversions may be inexact.
float host_accuracy_score_ptr(const std::int32_t* labels_true, const std::int32_t* labels_pred, std::int64_t n) {
  if (n < 1)
    throw Refusal("accuracy_score: n must be positive, got " + to_string(n) + " (0 / 0 is refused by name)");
  const std::int64_t tasks = n < kParallelFrom ? 1 : core::host_task_count(n);
  // One slot per task: a task counts in a local variable and stores once, so no locking is needed
  // and the sum below runs after the parallel call.
  std::vector<std::int64_t> hits(static_cast<std::size_t>(tasks), 0);
  auto body = [&](std::int64_t t) {
    const auto [b, e] = core::task_range(t, n, tasks);
    std::int64_t h = 0;
    for (std::int64_t i = b; i < e; ++i) h += labels_true[i] == labels_pred[i];
    hits[t] = h;
  };
  if (tasks == 1) body(0);
  else core::host_parallelize(body, tasks);
  std::int64_t total = 0;
  for (std::int64_t h : hits) total += h;
  return static_cast<float>(total) / static_cast<float>(n);
}

// Adds the weights of matching samples and of all samples through the same two-level fold, first
// the lanes within a block, then the block partials, and divides the two. Keeping both sums in the
// same order makes them equal when every label matches.
float host_weighted_accuracy_ptr(const std::int32_t* labels_true, const std::int32_t* labels_pred,
                                 const float* sample_weight, std::int64_t n) {
  if (n < 1) throw Refusal("weighted accuracy_score: n must be positive, got " + to_string(n));
  // Rounds up so a partial last block is kept; its lanes past n are filled with zero below and add
  // nothing to either sum.
  const std::int64_t blocks = (n + kFoldLanes - 1) / kFoldLanes;
  std::vector<float> hit_parts(static_cast<std::size_t>(blocks)), weight_parts(static_cast<std::size_t>(blocks));
  alignas(32) float hit[kFoldLanes];
  alignas(32) float wl[kFoldLanes];
  for (std::int64_t b = 0; b < blocks; ++b) {
    for (std::int64_t j = 0; j < kFoldLanes; ++j) {
      const std::int64_t i = b * kFoldLanes + j;
      if (i < n) {
        const float w = flush(sample_weight[i]);
        wl[j] = w;
        hit[j] = labels_true[i] == labels_pred[i] ? w : 0.0f;
      } else {
        wl[j] = hit[j] = 0.0f;
      }
    }
    hit_parts[b] = core::host_fold_lanes(hit);
    weight_parts[b] = core::host_fold_lanes(wl);
  }
  const float h = flush(host_fold_partials(hit_parts, blocks));
  const float w = host_fold_partials(weight_parts, blocks);
  // Written as a negated comparison so that a NaN total is refused along with zero and negative
  // ones.
  if (!(w > 0.0f)) throw Refusal("weighted accuracy_score: the weights must have positive total");
  return flush(h / w);
}

// Bin j counts the labels equal to lo + j. A k of zero or less gives an empty result when n is 0,
// and any label outside the k bins aborts instead of being dropped.
std::vector<std::int32_t> host_histogram(std::span<const std::int32_t> labels, std::int64_t n, std::int32_t lo,
                                         std::int64_t k) {
  std::vector<std::int32_t> counts(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    // Subtracts in unsigned arithmetic because a signed difference of far-apart labels would
    // overflow, which is undefined. With lo = -1, label 2 lands in bin 3.
    const std::int64_t j = static_cast<std::int32_t>(static_cast<std::uint32_t>(labels[i]) - static_cast<std::uint32_t>(lo));
    if (j < 0 || j >= k) DERUZO_ABORT("host_histogram: bin index out of range");
    ++counts[j];
  }
  return counts;
}

// Width of the inclusive range, so lo = -1 and hi = 3 give 5. The arithmetic wraps at 32 bits: a
// range of 2^31 or more values comes out zero or negative, which callers treat as unusable.
std::int64_t host_class_count(std::int32_t lo, std::int32_t hi) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo) + 1u);
}

// Finds the bounds and the number of distinct labels. With n = 0 the bounds keep their starting
// extremes, lo above hi, and distinct stays 0.
UniqueCount host_count_unique(std::span<const std::int32_t> labels, std::int64_t n) {
  UniqueCount u{0, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
  for (std::int64_t i = 0; i < n; ++i) {
    u.lo = std::min(u.lo, labels[i]);
    u.hi = std::max(u.hi, labels[i]);
  }
  // A range too wide for 32 bits returns with valid bounds but distinct still 0. In the adjusted
  // Rand score, host_contingency then refuses the joint range, which is at least as wide.
  if (host_class_count(u.lo, u.hi) <= 0) return u;
  // The count of occupied bins equals the count of distinct values; sorting a copy gives
  // it without a histogram as wide as the label span.
  std::vector<std::int32_t> sorted(labels.begin(), labels.begin() + n);
  // std::unique removes only adjacent duplicates, so the copy has to be sorted first.
  std::sort(sorted.begin(), sorted.end());
  u.distinct = std::unique(sorted.begin(), sorted.end()) - sorted.begin();
  return u;
}

// Builds a row-major table in which row is the first label minus lo and column the second label
// minus lo. Both labelings share the one range, so callers pass joint bounds, and values that
// occur in neither labeling still take up a row and a column.
std::vector<std::int32_t> host_contingency(std::span<const std::int32_t> labels_a,
                                           std::span<const std::int32_t> labels_b, std::int64_t n,
                                           std::int32_t lo, std::int32_t hi) {
  const std::int64_t k = host_class_count(lo, hi);
  // Must precede the allocation and the conversion of k to unsigned, both of which need a positive
  // k.
  if (k <= 0) throw Refusal("contingency_matrix: maxLabel < minLabel (" + to_string(hi) + " < " + to_string(lo) + ")");
  if (k > kMaxTableSpan)
    throw Refusal("contingency_matrix: label span " + to_string(k) +
                  " exceeds 46340, beyond the 32-bit cell index of the k*k table; refused by name");
  std::vector<std::int32_t> table(static_cast<std::size_t>(k * k), 0);
  const std::uint32_t uk = static_cast<std::uint32_t>(k), ulo = static_cast<std::uint32_t>(lo);
  for (std::int64_t i = 0; i < n; ++i) {
    // Equals (a - lo) * k + (b - lo), computed modulo 2^32 so intermediate steps cannot overflow.
    // With lo = 2, k = 3, a = 3 and b = 4 it is 1 * 3 - 2 + 4 = 5, that is row 1, column 2. The
    // span limit keeps the final index of in-range labels within 32 bits.
    const std::int64_t idx = static_cast<std::int32_t>((static_cast<std::uint32_t>(labels_a[i]) - ulo) * uk - ulo +
                                                       static_cast<std::uint32_t>(labels_b[i]));
    if (idx < 0 || idx >= k * k) DERUZO_ABORT("host_contingency: cell index out of range");
    ++table[idx];
  }
  return table;
}

// Sums are 64-bit although cells are 32-bit, since callers go on to square them or count pairs
// from them.
std::vector<std::int64_t> host_row_sums(std::span<const std::int32_t> table, std::int64_t k) {
  std::vector<std::int64_t> out;
  for (std::int64_t r = 0; r < k; ++r) {
    std::int64_t s = 0;
    for (std::int64_t c = 0; c < k; ++c) s += table[r * k + c];
    out.push_back(s);
  }
  return out;
}

// Walks the table row by row, in memory order, and adds into all column totals along the way.
std::vector<std::int64_t> host_col_sums(std::span<const std::int32_t> table, std::int64_t k) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)), 0);
  for (std::int64_t r = 0; r < k; ++r)
    for (std::int64_t c = 0; c < k; ++c) out[c] += table[r * k + c];
  return out;
}

// Both limits are inclusive. An empty labels_b means there is only one array to check. The lowest
// offending index is reported, with labels_a tested before labels_b at that index.
void refuse_labels_outside(const char* name, std::span<const std::int32_t> labels_a,
                           std::span<const std::int32_t> labels_b, std::int64_t n, std::int64_t lo,
                           std::int64_t hi) {
  auto bad = [&](std::int64_t v, std::int64_t i) {
    throw Refusal(std::string(name) + ": label " + to_string(v) + " at index " + to_string(i) + " is outside [" +
                  to_string(lo) + ", " + to_string(hi) + "]; refused by name");
  };
  for (std::int64_t i = 0; i < n; ++i) {
    if (labels_a[i] < lo || labels_a[i] > hi) bad(labels_a[i], i);
    if (!labels_b.empty() && (labels_b[i] < lo || labels_b[i] > hi)) bad(labels_b[i], i);
  }
}

// Compares pairs grouped together in both labelings with the number expected by chance. For true
// {0,0,1,1} and predicted {0,0,1,2}, s_ij = 1, s_a = 2, s_b = 1 and t = 6, so e = 1/3, d = 3/2 -
// 1/3 = 7/6 and the score is (2/3) / (7/6), about 0.571.
double _host_adjusted_rand_score(std::span<const std::int32_t> labels_true,
                                 std::span<const std::int32_t> labels_pred, std::int64_t n) {
  if (n < 2) return 1.0;
  const UniqueCount a = host_count_unique(labels_true, n);
  const UniqueCount b = host_count_unique(labels_pred, n);
  const std::int32_t lo = std::min(a.lo, b.lo), hi = std::max(a.hi, b.hi);
  // Two one-cluster labelings, or two made of singletons, agree perfectly but would give d = 0 and
  // score 0 below. Returning here also avoids building a table for singletons spread over a wide
  // label range.
  if (a.distinct == b.distinct && (a.distinct == 1 || a.distinct == n)) return 1.0;
  const std::vector<std::int32_t> table = host_contingency(labels_true, labels_pred, n, lo, hi);
  const std::int64_t k = host_class_count(lo, hi);
  std::int64_t s_ij = 0, s_a = 0, s_b = 0;
  for (std::int32_t c : table) s_ij += pairs(c);
  for (std::int64_t v : host_row_sums(table, k)) s_a += pairs(v);
  for (std::int64_t v : host_col_sums(table, k)) s_b += pairs(v);
  const double sij = static_cast<double>(s_ij), sa = static_cast<double>(s_a), sb = static_cast<double>(s_b);
  // Multiplies in double because n * (n - 1) could exceed 64-bit integers for very large n.
  const double t = (static_cast<double>(n) * static_cast<double>(n - 1)) * 0.5;
  const double e = (sa * sb) / t;
  // The fused operation rounds (sa + sb) / 2 - e once, so replacing it with separate steps could
  // change the last bits.
  const double d = std::fma(sa + sb, 0.5, -e);
  if (d == 0.0) return 0.0;
  return (sij - e) / d;
}

// Works on sums of squares: subtracting n turns the sum of c * c into the sum of c * (c - 1),
// twice the number of pairs. For true {0,0,1,1} and predicted {0,0,1,2}, tk = 2, p - n = 4 and q -
// n = 2, giving sqrt(2/2) * sqrt(2/4), about 0.707.
double host_fowlkes_mallows(std::span<const std::int32_t> labels_true, std::span<const std::int32_t> labels_pred,
                            std::int64_t n, std::int32_t lower, std::int32_t upper) {
  const std::vector<std::int32_t> table = host_contingency(labels_true, labels_pred, n, lower, upper);
  const std::int64_t k = host_class_count(lower, upper);
  std::int64_t t = 0, p = 0, q = 0;
  for (std::int64_t c : table) t += c * c;
  for (std::int64_t v : host_row_sums(table, k)) p += v * v;
  for (std::int64_t v : host_col_sums(table, k)) q += v * v;
  const std::int64_t tk = t - n;
  // Leaves before the divisions, whose denominators may also be zero here. When tk is positive
  // both are at least tk, since a squared row or column sum is no smaller than the sum of its
  // squared cells.
  if (tk == 0) return 0.0;
  const double dt = static_cast<double>(tk);
  return std::sqrt(dt / static_cast<double>(q - n)) * std::sqrt(dt / static_cast<double>(p - n));
}

namespace {

// MI of two labelings as a binary64 pattern, from the table over [lower, upper].
std::uint64_t mutual_info_bits(std::span<const std::int32_t> a, std::span<const std::int32_t> b, std::int64_t n,
                               std::int32_t lower, std::int32_t upper) {
  // The marginals come from this same table, so they agree with its cells; the division by n is
  // done once, after the fold.
  const std::vector<std::int32_t> table = host_contingency(a, b, n, lower, upper);
  const std::int64_t k = host_class_count(lower, upper);
  const std::uint64_t s =
      sf::sf_fold_list(sf::mi_sf_parts(table, host_row_sums(table, k), host_col_sums(table, k), k, n));
  return checks::soft_f64::sf64_div(s, checks::soft_f64::sf64_from_int(n));
}

std::uint64_t entropy_bits(std::span<const std::int32_t> labels, std::int64_t n, std::int32_t lower,
                           std::int32_t upper) {
  // The histogram is only as wide as [lower, upper], and a label outside it aborts.
  const std::vector<std::int32_t> hist = host_histogram(labels, n, lower, host_class_count(lower, upper));
  return sf::sf_fold_list(sf::entropy_sf_parts(hist, n));
}

void refuse_nonpositive_mi(std::int64_t n) {
  throw Refusal("mutual_info_score: size must be positive, got " + to_string(n) + " (0 / 0 is refused by name)");
}

}  // namespace

double host_entropy_ptr(const std::int32_t* labels, std::int64_t n, std::int32_t lower, std::int32_t upper) {
  // An empty labeling has entropy 1.0 by convention here, not 0, and returns before the labels are
  // read.
  if (n == 0) return 1.0;
  return as_double(entropy_bits({labels, static_cast<std::size_t>(n)}, n, lower, upper));
}

double host_mutual_info_ptr(const std::int32_t* labels_a, const std::int32_t* labels_b, std::int64_t n,
                            std::int32_t lower, std::int32_t upper) {
  if (n <= 0) refuse_nonpositive_mi(n);
  const std::size_t len = static_cast<std::size_t>(n);
  return as_double(mutual_info_bits({labels_a, len}, {labels_b, len}, n, lower, upper));
}

// Divides the mutual information by the entropy of labels_a, so argument order matters: labels_a
// is the reference, and swapping the arrays gives completeness instead.
double host_homogeneity_score(std::span<const std::int32_t> labels_a, std::span<const std::int32_t> labels_b,
                              std::int64_t n, std::int32_t lower, std::int32_t upper) {
  if (n == 0) return 1.0;
  if (n < 0) refuse_nonpositive_mi(n);
  const double mi = as_double(mutual_info_bits(labels_a, labels_b, n, lower, upper));
  const double h = as_double(entropy_bits(labels_a, n, lower, upper));
  // A reference with a single class has zero entropy and counts as fully homogeneous; returning
  // here avoids dividing by zero.
  if (h == 0.0) return 1.0;
  return mi / h;
}

namespace {

// Steps 5 and 6 of r2: the ratio of the two fold-ordered sums.
float r2_from_sums(float ss_res, float ss_tot) {
  // A target without variation leaves nothing to explain: an exact prediction scores 1, any other
  // 0, and the division is skipped.
  if (ss_tot == 0.0f) return ss_res == 0.0f ? 1.0f : 0.0f;
  const float q = flush(ss_res / ss_tot);
  const float r = flush(1.0f - q);
  return std::isnan(r) ? quiet_nan() : r;
}

}  // namespace

float host_r2_score(std::span<const float> y_true, std::span<const float> y_pred, std::int64_t n) {
  if (n < 1) throw Refusal("r2_score: n must be positive, got " + to_string(n));
  const float nf = static_cast<float>(n);
  // Multiplies by the flushed reciprocal instead of dividing by n, which can differ in the last
  // bit. For targets {0,0,4,4} and predictions {0,0,4,2} the mean is 2, the sums are 4 and 16, and
  // r2 is 0.75.
  const float mean = flush(host_fold_sum(y_true, n) * flush(1.0f / nf));
  std::vector<float> res(static_cast<std::size_t>(n)), tot(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const float d = flush(y_true[i] - y_pred[i]);
    res[i] = flush(d * d);
    const float e = flush(y_true[i] - mean);
    tot[i] = flush(e * e);
  }
  return r2_from_sums(host_fold_sum(res, n), host_fold_sum(tot, n));
}

float host_weighted_r2(std::span<const float> y_true, std::span<const float> y_pred, std::span<const float> weights,
                       std::int64_t n) {
  if (n < 1) throw Refusal("weighted r2_score: n must be positive, got " + to_string(n));
  std::vector<float> wy(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const float w = flush(weights[i]);
    wy[i] = flush(w * flush(y_true[i]));
    wi[i] = w;
  }
  const float swy = flush(host_fold_sum(wy, n));
  const float sw = host_fold_sum(wi, n);
  if (sw <= 0.0f) throw Refusal("weighted r2_score: the weights must have positive total");
  const float mean = flush(swy / flush(sw));
  // Reuses the two weight buffers for the residual and total terms. Both weight sums have to be
  // taken before this loop overwrites them, which is why the weights are read again from the
  // input.
  std::vector<float>& res = wy;
  std::vector<float>& tot = wi;
  for (std::int64_t i = 0; i < n; ++i) {
    const float w = flush(weights[i]), a = flush(y_true[i]), p = flush(y_pred[i]);
    const float dt = flush(a - mean), dr = flush(a - p);
    res[i] = flush(w * flush(dr * dr));
    tot[i] = flush(w * flush(dt * dt));
  }
  return r2_from_sums(host_fold_sum(res, n), host_fold_sum(tot, n));
}

// Distance between rows i and j of a row-major matrix with d columns. Terms are added strictly in
// column order with a flush after every fused step, so reordering or vectorizing the loop could
// change the result.
float host_l2sqrt_unexpanded(const float* x, std::int64_t i, std::int64_t j, std::int64_t d) {
  float acc = 0.0f;
  for (std::int64_t p = 0; p < d; ++p) {
    const float diff = flush(flush(x[i * d + p]) - flush(x[j * d + p]));
    acc = flush(std::fma(diff, diff, acc));
  }
  return flush(checks::numerics::portable_sqrtf(acc));
}

// Scores row t as (b - a) / max(a, b), where a is its mean distance to the rest of its own cluster
// and b the smallest mean distance to another cluster. Per-row values go to scores and their mean
// is returned. chunk is validated but does not affect the calculation.
float host_silhouette(std::span<const float> x, std::span<const std::int32_t> labels, std::int64_t n_rows,
                      std::int64_t n_cols, std::int64_t n_labels, std::int64_t chunk, std::int64_t metric,
                      std::vector<float>& scores) {
  if (!(n_labels >= 2 && n_labels <= n_rows - 1))
    throw Refusal("silhouette_score: silhouette Score not defined for the given number of labels (n_labels=" +
                  to_string(n_labels) + ", n_rows=" + to_string(n_rows) + ")");
  if (n_cols <= 0) throw Refusal("silhouette_score: n_cols must be positive");
  if (metric != 5)
    throw Refusal("silhouette_score: metric " + to_string(metric) +
                  " is refused; only DistanceType::L2SqrtUnexpanded (5, cuML 'euclidean'/'l2') is implemented "
                  "(NOT_IMPLEMENTED.tsv)");
  if (chunk <= 0)
    throw Refusal("silhouette_score: chunk (cuML chunksize) must be >= 1, got " + to_string(chunk));
  // Has to come before the histogram and the row loop, where labels are used as indices into
  // counts and den.
  refuse_labels_outside("silhouette", labels, {}, n_rows, 0, n_labels - 1);

  const std::vector<std::int32_t> counts = host_histogram(labels, n_rows, 0, n_labels);
  scores.assign(static_cast<std::size_t>(n_rows), 0.0f);
  const RowDistances dist(x, n_rows, n_cols);
  const std::int64_t tasks = n_rows < 2 ? 1 : core::host_task_count(n_rows);
  // Rounds up so the tasks cover every row. With 5 rows and 4 tasks the chunk is 2: the tasks take
  // 2, 2 and 1 rows, and the last starts past the end and does nothing.
  const std::int64_t row_chunk = (n_rows + tasks - 1) / tasks;
  constexpr float kMax = std::numeric_limits<float>::max();

  // Labels padded to whole blocks with -1, which matches no cluster.
  const std::int64_t padded = (n_rows + kFoldLanes - 1) / kFoldLanes * kFoldLanes;
  std::vector<std::int32_t> lab(static_cast<std::size_t>(padded), -1);
  std::copy(labels.begin(), labels.begin() + n_rows, lab.begin());

  // Scratch buffers are local to the task, and scores is written only at the task's own rows.
  auto rows = [&](std::int64_t task) {
    std::vector<float> m(static_cast<std::size_t>(padded), 0.0f);
    std::vector<float> b_list(static_cast<std::size_t>(n_labels)), den(static_cast<std::size_t>(n_labels));
    alignas(32) float lanes[kFoldLanes];
    const std::int64_t end = std::min((task + 1) * row_chunk, n_rows);
    for (std::int64_t t = task * row_chunk; t < end; ++t) {
      const std::int32_t own = labels[t];
      const std::int32_t e = counts[own];
      // A row alone in its cluster starts from 0, which leaves a and b both 0 and yields score 0.
      // Otherwise the own cluster and empty clusters start at the largest float, so they cannot
      // win the minimum.
      const float f = e == 1 ? 0.0f : kMax;
      for (std::int64_t c = 0; c < n_labels; ++c) {
        b_list[c] = (c == own || counts[c] == 0) ? f : 0.0f;
        // The row itself is left out of its own cluster's mean, so a cluster of 3 divides by 2. A
        // zero divisor is never used: singletons skip the distance step, and no row carries an
        // empty cluster's label.
        den[c] = static_cast<float>(c == own ? counts[c] - 1 : counts[c]);
      }
      float a = 0.0f;
      if (e != 1) {
        // Row j's term in its own cluster's sum: flush(distance / den); every other
        // cluster sees +0 in that lane.
        dist.row_to_all(t, m.data());
        for (std::int64_t j = 0; j < n_rows; ++j) m[j] = j == t ? 0.0f : flush(m[j] / den[lab[j]]);
        for (std::int64_t c = 0; c < n_labels; ++c) {
          const __m256i want = _mm256_set1_epi32(static_cast<std::int32_t>(c));
          float s = 0.0f;
          // Goes through whole blocks for every cluster, with non-members masked to zero, so a
          // distance keeps its lane and block whichever cluster is being summed.
          for (std::int64_t base = 0; base < n_rows; base += kFoldLanes) {
            for (std::int64_t j = 0; j < kFoldLanes; j += 8) {
              const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lab.data() + base + j));
              const __m256 hit = _mm256_castsi256_ps(_mm256_cmpeq_epi32(l, want));
              // The comparison gives all-one or all-zero lanes, so the AND keeps a term or turns
              // it into +0. The aligned store relies on lanes being aligned to 32 bytes.
              _mm256_store_ps(lanes + j, _mm256_and_ps(hit, _mm256_loadu_ps(m.data() + base + j)));
            }
            s = flush(s + core::host_fold_lanes(lanes));
          }
          s = flush(s);
          if (c == own) a = flush(s + a);
          else b_list[c] = flush(s + b_list[c]);
        }
      }
      float b = kMax;
      for (std::int64_t c = 0; c < n_labels; ++c)
        if (b_list[c] < b) b = b_list[c];
      float v = 0.0f;
      // Equal means give 0 and skip the division, which would be 0 / 0 when both are zero. For a =
      // 1 and b = 4 the score is 3/4; with the values exchanged it is -3/4.
      if (!(a == b || (a == 0.0f && b == 0.0f))) {
        v = flush(flush(b - a) / (a > b ? a : b));
        if (std::isnan(v)) v = 0.0f;
      }
      scores[t] = v;
    }
  };
  if (tasks == 1) rows(0);
  else core::host_parallelize(rows, tasks);
  // Averages in fold order over the finished array, so how rows were divided among tasks does not
  // affect the rounding.
  return flush(host_fold_sum(scores, n_rows) / static_cast<float>(n_rows));
}

}  // namespace deruzo::metrics::host
