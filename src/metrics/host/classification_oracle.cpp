/*
 * Computes label, probability, regression and embedding scores on the host. The functions are
 * independent and keep no shared state: each takes whole input arrays and returns its result, and
 * invalid arguments raise a Refusal in all but the pair-counting score and the rank helper.
 * Counting is done in integers and turned into a ratio at the end, while float chains are flushed
 * between steps. Where work is split, tasks write to their own slots, which are joined in index
 * order afterwards, so the result does not depend on the number of tasks.
 */
#include "metrics/host/classification_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <unordered_map>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/block_fold.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"
#include "metrics/host/metrics_oracle.hpp"
#include "metrics/host/row_distances.hpp"

namespace deruzo::metrics::host {

namespace {

using std::to_string;
// Input length from which the confusion matrix and the regression error split their work; shorter
// inputs run as one task on the calling thread.
constexpr std::int64_t kParallelFrom = 32768;

// Both counts are rounded to float before the division, so counts above 2^24 may lose low bits.
// Callers deal with b == 0 first.
float ratio_of_counts(std::int64_t a, std::int64_t b) {
  return flush(static_cast<float>(a) / static_cast<float>(b));
}

}  // namespace

// Code 0 returns the raw counts and leaves values empty; codes 1, 2 and 3 divide by the row,
// column and grand total and leave counts empty. Labels must lie below n_classes, since they index
// the table directly.
ConfusionResult host_confusion_matrix_ptr(const std::int32_t* labels_true, const std::int32_t* labels_pred,
                                          std::int64_t n, std::int64_t n_classes, std::int64_t code) {
  // The unsigned cast turns a negative code into a huge one, so a single comparison rejects both
  // ends.
  if (static_cast<std::uint64_t>(code) > 3) throw Refusal("confusion_matrix: invalid normalization");
  const std::int64_t cells = n_classes * n_classes;
  // The slot after the cells holds the task's number of counted rows, filled only for code 3.
  const std::int64_t width = cells + 1;
  std::int64_t tasks = n < 2 ? 1 : core::host_task_count(n);
  // Each task owns a full table, so the class limit bounds the memory: 1024 classes already take
  // about 4 MiB per task.
  if (!(n_classes <= 1024 && n >= kParallelFrom)) tasks = 1;
  std::vector<std::int32_t> tables(static_cast<std::size_t>(tasks * width), 0);
  auto body = [&](std::int64_t t) {
    const auto [b, e] = core::task_range(t, n, tasks);
    std::int32_t* table = tables.data() + t * width;
    for (std::int64_t i = b; i < e; ++i) {
      const std::int32_t r = labels_true[i], c = labels_pred[i];
      // A negative label on either side drops the row from the cells and from the grand total.
      if (r < 0 || c < 0) continue;
      ++table[r * n_classes + c];
      if (code == 3) ++table[cells];
    }
  };
  if (tasks == 1) body(0);
  else core::host_parallelize(body, tasks);
  // Task 0's table becomes the joined one; the total slot is added along with the cells.
  for (std::int64_t t = 1; t < tasks; ++t)
    for (std::int64_t i = 0; i < width; ++i) tables[i] += tables[t * width + i];

  ConfusionResult out{{}, {}, cells};
  if (code == 0) {
    out.counts.assign(tables.begin(), tables.begin() + cells);
    return out;
  }
  out.values.assign(static_cast<std::size_t>(cells), 0.0f);
  // An empty row, column or table gives 0 instead of the NaN of 0/0.
  auto divide = [&](std::int64_t cell, std::int64_t total) {
    out.values[cell] = total == 0 ? 0.0f : ratio_of_counts(tables[cell], total);
  };
  // Pass r sums row r and column r together, then divides the one that the code asks for. With
  // counts [[3, 1], [0, 4]], pass 0 finds row 4 and column 3: code 1 writes 0.75 and 0.25 across
  // row 0, code 2 writes 1 and 0 down column 0.
  for (std::int64_t r = 0; r < n_classes; ++r) {
    std::int64_t row = 0, col = 0;
    for (std::int64_t c = 0; c < n_classes; ++c) {
      row += tables[r * n_classes + c];
      col += tables[c * n_classes + r];
    }
    for (std::int64_t c = 0; c < n_classes; ++c) {
      if (code == 1) divide(r * n_classes + c, row);
      else if (code == 2) divide(c * n_classes + r, col);
      else divide(r * n_classes + c, tables[cells]);
    }
  }
  return out;
}

// Average 0 gives precision, recall and F-score for each of the first n_labels classes, metric by
// metric; 1 gives them for selected_class, 2 from pooled counts, 3 as the plain mean and 4 as the
// support-weighted mean. Three zero-division flags follow in every case.
std::vector<float> host_precision_recall_fscore(std::span<const std::int32_t> labels_true,
                                                std::span<const std::int32_t> labels_pred, std::int64_t n,
                                                std::int64_t n_classes, std::int64_t average,
                                                std::int64_t selected_class, std::int64_t zero_division,
                                                std::int64_t n_labels) {
  if (static_cast<std::uint64_t>(average) >= 5 || static_cast<std::uint64_t>(zero_division) >= 2)
    throw Refusal("precision_recall_fscore: invalid average/zero_division");
  if ((average == 1 && (selected_class < 0 || selected_class >= n_classes)) || n_labels < 1 || n_labels > n_classes)
    throw Refusal("precision_recall_fscore: invalid selected/positive class");
  if (n < 1 || n > 2147483647 || static_cast<std::int64_t>(labels_true.size()) < n ||
      static_cast<std::int64_t>(labels_pred.size()) < n)
    throw Refusal("classification metrics: invalid n (requires1..Int32.max)");
  if (n_classes < 1 || n_classes > 715827882) throw Refusal("classification metrics: class allocation limit exceeded");

  std::vector<std::int32_t> tp(n_classes, 0), support(n_classes, 0), predicted(n_classes, 0);
  // Labels index the count vectors directly, so they must lie in [0, n_classes).
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t t = labels_true[i], p = labels_pred[i];
    ++support[t];
    ++predicted[p];
    if (t == p) ++tp[t];
  }
  // The totals cover the first n_labels classes only. A row whose true class lies beyond them
  // still counts in predicted for a kept class, and so lowers its precision.
  std::int64_t total_tp = 0, total_sup = 0, total_pred = 0;
  for (std::int64_t k = 0; k < n_labels; ++k) {
    total_tp += tp[k];
    total_sup += support[k];
    total_pred += predicted[k];
  }
  const float zero_value = static_cast<float>(zero_division);
  bool flags[3] = {false, false, false};
  // A zero denominator yields the caller's 0 or 1 and raises that metric's flag, even if only one
  // of the averaged classes met it.
  auto ratio = [&](int metric, std::int64_t a, std::int64_t b) {
    if (b == 0) {
      flags[metric] = true;
      return zero_value;
    }
    return ratio_of_counts(a, b);
  };
  auto class_value = [&](int metric, std::int64_t k) {
    if (metric == 0) return ratio(0, tp[k], predicted[k]);
    if (metric == 1) return ratio(1, tp[k], support[k]);
    // The F-score comes straight from counts, so it needs neither of the other two ratios: tp 3,
    // predicted 4 and support 5 give 6/9. Widening to 64 bits keeps the doubled count and the sum
    // from overflowing.
    return ratio(2, 2 * static_cast<std::int64_t>(tp[k]), static_cast<std::int64_t>(predicted[k]) + support[k]);
  };

  std::vector<float> out;
  if (average == 0) {
    out.resize(static_cast<std::size_t>(3 * n_labels));
    for (int metric = 0; metric < 3; ++metric)
      for (std::int64_t k = 0; k < n_labels; ++k) out[metric * n_labels + k] = class_value(metric, k);
  } else if (average == 1) {
    for (int metric = 0; metric < 3; ++metric) out.push_back(class_value(metric, selected_class));
  } else if (average == 2) {
    out.push_back(ratio(0, total_tp, total_pred));
    out.push_back(ratio(1, total_tp, total_sup));
    out.push_back(ratio(2, 2 * total_tp, total_pred + total_sup));
  } else {
    // With no support at all the weighted mean falls back to the plain one, which keeps the
    // divisor nonzero. Values 0.5 and 1.0 with supports 1 and 3 give 0.875 weighted and 0.75
    // plain.
    const bool weighted = average == 4 && total_sup > 0;
    for (int metric = 0; metric < 3; ++metric) {
      float s = 0.0f;
      for (std::int64_t k = 0; k < n_labels; ++k) {
        const float v = class_value(metric, k);
        s = flush(s + (weighted ? flush(v * static_cast<float>(support[k])) : v));
      }
      out.push_back(flush(s / static_cast<float>(weighted ? total_sup : n_labels)));
    }
  }
  for (bool f : flags) out.push_back(f ? 1.0f : 0.0f);
  return out;
}

float host_log_loss(std::span<const std::int32_t> labels, std::span<const float> probabilities, std::int64_t n,
                    std::int64_t n_classes, std::int64_t normalize) {
  // Dividing the limit by n bounds n * n_classes without forming a product that could overflow.
  if (n < 1 || n > 2147483647 || n_classes < 2 || n_classes > 2147483647 / n)
    throw Refusal("log_loss: invalid input dimensions");
  if (static_cast<std::uint64_t>(normalize) > 1 || static_cast<std::int64_t>(labels.size()) < n ||
      static_cast<std::int64_t>(probabilities.size()) < n * n_classes)
    throw Refusal("log_loss: invalid input length or normalization");
  // The clamp bounds are 2^-23 and 1 - 2^-23, which keep the logarithm finite and nonzero.
  constexpr float eps = 1.1920929e-7f;
  constexpr float one_minus = 0.99999988f;
  std::vector<float> terms(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    float p = probabilities[i * n_classes + labels[i]];
    // The negated test also sends a NaN probability to eps.
    if (!(p > eps)) p = eps;
    else if (p >= one_minus) p = one_minus;
    // Flipping the sign bit negates the logarithm, so the terms are positive.
    terms[i] = flush(std::bit_cast<float>(std::bit_cast<std::uint32_t>(checks::numerics::portable_logf(p)) ^ 0x80000000u));
  }
  const float s = flush(core::host_fold_sum(terms, n));
  return normalize == 1 ? flush(s / static_cast<float>(n)) : s;
}

float host_kl_divergence(std::span<const float> p_list, std::span<const float> q_list, std::int64_t n) {
  if (n < 1) throw Refusal("kl_divergence: size must be positive, got " + to_string(n));
  using checks::numerics::portable_logf;
  std::vector<float> terms(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const float p = flush(p_list[i]);
    // Testing after the flush makes a subnormal p count as zero; such a term is 0 whatever q
    // holds.
    if (p == 0.0f) {
      terms[i] = 0.0f;
      continue;
    }
    const float q = flush(q_list[i]);
    const float d = flush(flush(portable_logf(p)) - flush(portable_logf(q)));
    terms[i] = flush(p * d);
  }
  const float s = core::host_fold_sum(terms, n);
  // Any NaN is replaced by one fixed bit pattern, so the result's bits do not depend on where it
  // arose.
  return std::isnan(s) ? std::bit_cast<float>(0x7fc00000u) : s;
}

float host_regression_error_ptr(const float* y_true, const float* y_pred, std::int64_t n, bool absolute, bool root) {
  if (n < 1 || n > 2147483647) throw Refusal("regression_error: invalid input length");
  const float nf = static_cast<float>(n);
  // Rounded up, so a last partial chunk is kept; its missing lanes are filled with zeros below.
  const std::int64_t chunks = (n + core::kFoldLanes - 1) / core::kFoldLanes;
  std::vector<float> pp(static_cast<std::size_t>(chunks), 0.0f);
  const std::int64_t tasks = (chunks < 2 || n < kParallelFrom) ? 1 : core::host_task_count(chunks);
  const std::int64_t per = (chunks + tasks - 1) / tasks;
  auto chunk_task = [&](std::int64_t task) {
    alignas(32) float lanes[core::kFoldLanes];
    // Rounding per up can leave late tasks with nothing: 9 chunks over 8 tasks give 2 each, so
    // tasks 5 to 7 start past the end and do no work.
    for (std::int64_t b = task * per; b < std::min(task * per + per, chunks); ++b) {
      for (std::int64_t j = 0; j < core::kFoldLanes; ++j) {
        const std::int64_t i = b * core::kFoldLanes + j;
        if (i >= n) {
          lanes[j] = 0.0f;
          continue;
        }
        const float d = flush(flush(y_true[i]) - flush(y_pred[i]));
        lanes[j] = absolute ? std::fabs(d) : flush(d * d);
      }
      // Partials are stored by chunk index, so the final fold sees the same sequence however the
      // chunks were shared out.
      pp[b] = core::host_fold_lanes(lanes);
    }
  };
  if (tasks == 1) chunk_task(0);
  else core::host_parallelize(chunk_task, tasks);
  const float sum = flush(core::host_fold_partials(pp, chunks));
  float mean = flush(sum / nf);
  if (root) mean = checks::numerics::portable_sqrtf(mean);
  return flush(mean);
}

// Share of point pairs that both labelings treat alike, together or apart. True 0,0,1,1 against
// predicted 0,0,1,2 has 6 pairs, of which 2, 1 and 1 are joined in the first, the second and both:
// (6 - 3 + 2) / 6 = 5/6. Below two points there are no pairs, hence the early 1.
double host_rand_score(std::span<const std::int32_t> labels_true, std::span<const std::int32_t> labels_pred,
                       std::int64_t n) {
  if (n < 2) return 1.0;
  std::unordered_map<std::int32_t, std::int64_t> first, second;
  std::unordered_map<std::uint64_t, std::int64_t> joint;
  for (std::int64_t i = 0; i < n; ++i) {
    ++first[labels_true[i]];
    ++second[labels_pred[i]];
    // Going through uint32 stops a negative label from sign-extending over the other half of the
    // key.
    ++joint[(static_cast<std::uint64_t>(static_cast<std::uint32_t>(labels_true[i])) << 32) |
            static_cast<std::uint32_t>(labels_pred[i])];
  }
  auto pair_sum = [](const auto& map) {
    std::int64_t s = 0;
    for (const auto& [key, c] : map) s += c * (c - 1) / 2;
    return s;
  };
  const std::int64_t s_a = pair_sum(first), s_b = pair_sum(second), s_ab = pair_sum(joint);
  const std::int64_t t = n * (n - 1) / 2;
  return static_cast<double>(t - (s_a + s_b) + 2 * s_ab) / static_cast<double>(t);
}

// Sums how far ranks exceed k; ranks within k cost nothing. For k = 2, ranks 1, 2 and 5 give 3.
std::int64_t trust_penalty(std::span<const std::int64_t> ranks, std::int64_t k) {
  std::int64_t s = 0;
  for (std::int64_t c : ranks) s += std::max<std::int64_t>(0, c - k);
  return s;
}

double host_trustworthiness(std::span<const float> x, std::span<const float> x_embedded, std::int64_t n,
                            std::int64_t n_features, std::int64_t n_components, std::int64_t n_neighbors,
                            std::int64_t batch_size) {
  if (batch_size < 1) throw Refusal("trustworthiness: batchSize must be >= 1");
  if (n_neighbors < 1) throw Refusal("trustworthiness: n_neighbors must be >= 1");
  // 2 * n_neighbors < n, written so that no product can overflow (n >= 1 here).
  if (n_neighbors > (n - 1) / 2)
    throw Refusal("trustworthiness: n_neighbors (" + to_string(n_neighbors) +
                  ") must be >= 1 and < n_samples / 2; n_samples is " + to_string(n) +
                  " (cuML trustworthiness.pyx:114)");
  // The embedding is searched against itself, so a point can appear in its own list; the extra
  // place leaves room for n_neighbors others.
  const std::int64_t kk = n_neighbors + 1;
  if (kk > 256)
    throw Refusal("trustworthiness: n_neighbors + 1 = " + to_string(kk) +
                  " exceeds TRUST_MAX_K = 256 (refused by name)");
  std::vector<float> nd(static_cast<std::size_t>(kk * n));
  std::vector<std::uint32_t> ni(static_cast<std::size_t>(kk * n));
  core::host_knn_search(x_embedded, n, x_embedded, n, n_components, kk, -1, true, nd, ni, 2.0f);

  // Each point's penalty is an exact integer; per-task 64-bit sums joined in task order.
  const RowDistances dist(x, n, n_features);
  const std::int64_t tasks = core::host_task_count(n);
  std::vector<std::int64_t> sums(static_cast<std::size_t>(tasks), 0);
  auto body = [&](std::int64_t task) {
    const auto [b, e] = core::task_range(task, n, tasks);
    std::vector<float> d(static_cast<std::size_t>(n)), h(static_cast<std::size_t>(kk));
    std::vector<std::int64_t> v(static_cast<std::size_t>(kk)), c(static_cast<std::size_t>(kk));
    std::int64_t s = 0;
    for (std::int64_t i = b; i < e; ++i) {
      for (std::int64_t r = 0; r < kk; ++r) {
        v[r] = ni[i * kk + r];
        // This is the neighbour's distance in the original space. The equality test below compares
        // it with row_to_all's values, so both must compute distances identically.
        h[r] = host_l2sqrt_unexpanded(x.data(), i, v[r], n_features);
        c[r] = 0;
      }
      dist.row_to_all(i, d.data());
      for (std::int64_t u = 0; u < n; ++u) {
        const float du = d[u];
        // Counts the points ahead of neighbour v[r] in (distance, index) order, the point itself
        // included. From point 0 with distances 0, 1, 1, 2, neighbour 2 gets rank 2, as point 0 is
        // nearer and point 1 wins the tie.
        for (std::int64_t r = 0; r < kk; ++r) c[r] += (du < h[r]) || (du == h[r] && u < v[r]);
      }
      s += trust_penalty(c, n_neighbors);
    }
    sums[task] = s;
  };
  if (tasks == 1) body(0);
  else core::host_parallelize(body, tasks);
  std::int64_t total = 0;
  for (std::int64_t s : sums) total += s;

  // Evaluates 1 - 2 * total / (n * k * (2n - 3k - 1)); the earlier limit on n_neighbors keeps the
  // last factor positive. For n = 10, k = 2 and total 13 the divisor is 260 and the score 0.9.
  const double k = static_cast<double>(n_neighbors), nn = static_cast<double>(n);
  double t = std::fma(k, -3.0, 2.0 * nn);
  t = t + (-1.0);
  const double q = -2.0 / ((k * nn) * t);
  return std::fma(q, static_cast<double>(total), 1.0);
}

}  // namespace deruzo::metrics::host
