/*
 * Turns neighbour lists into predictions, one query row at a time. For classification, the sorted
 * class list from host_unique_labels lets host_monotonic replace labels by positions, the
 * probability kernels sum weights by those positions, and host_class_vote maps the winning
 * position back through the same list. For regression, the averaging kernels read targets
 * directly. Weights from host_distance_weights fit both weighted kernels, which divide by the
 * row's weight sum themselves. The kernels share no state, so callers pass each result on and must
 * keep one class list throughout.
 */
#include "core/knn_host_predict.hpp"

#include <cmath>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {
namespace {

// Index check of every list access: a failure is a broken precondition of the caller.
inline std::size_t at(std::int64_t i, std::size_t size, const char* what) {
  // The sign is tested first, so the cast compares only non-negative values; an empty list rejects
  // every index.
  if (i < 0 || static_cast<std::uint64_t>(i) >= size) {
    DERUZO_ABORT(std::string(what) + ": index " + std::to_string(i) + " outside [0, " + std::to_string(size) + ")");
  }
  return static_cast<std::size_t>(i);
}

// First position whose class is not less than `label`.
std::int64_t lower_bound(std::span<const std::int32_t> classes, std::int64_t len, std::int32_t label) {
  // Invariant: classes before lo are less than the label, classes from hi on are not. With {2, 5,
  // 9} and label 5, hi drops to 1, then lo rises to 1, the result. A label above every class gives
  // len, so callers must test the position before reading it.
  std::int64_t lo = 0;
  std::int64_t hi = len;
  while (lo < hi) {
    // Rounds down, so mid stays below hi and either branch shrinks the range.
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (classes[mid] < label) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::vector<float> zero_table(std::int64_t n_queries, std::int64_t n_classes) {
  // A zero size is valid and gives an empty table; a negative one must stop here, before the cast
  // to an unsigned size.
  if (n_queries < 0 || n_classes < 0) DERUZO_ABORT("probability table: negative size");
  return std::vector<float>(static_cast<std::size_t>(n_queries * n_classes), 0.0f);
}

// a * b for positive int64 values, in decimal, exact even past int64.
std::string product_text(std::int64_t a, std::int64_t b) {
  // The product of two positive int64 values is below 2^126, so it fits.
  unsigned __int128 v = static_cast<unsigned __int128>(a) * static_cast<unsigned __int128>(b);
  std::string s;
  // Digits come out lowest first, hence the insertion at the front: 120 grows as "0", "20", "120".
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

}  // namespace

std::vector<std::int32_t> host_unique_labels(std::span<const std::int32_t> labels, std::int64_t n) {
  std::vector<std::int32_t> classes;
  // The list stays sorted and free of duplicates after every step, which the binary search depends
  // on. Labels 7, 3, 7 give {7}, then {3, 7}, and the last 7 is skipped.
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t label = labels[at(i, labels.size(), "host_unique_labels")];
    const std::int64_t pos = lower_bound(classes, static_cast<std::int64_t>(classes.size()), label);
    if (pos < static_cast<std::int64_t>(classes.size()) && classes[pos] == label) continue;
    classes.insert(classes.begin() + pos, label);
  }
  return classes;
}

std::vector<std::int32_t> host_monotonic(std::span<const std::int32_t> labels, std::int64_t n,
                                         std::span<const std::int32_t> classes) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(n < 0 ? 0 : n), 0);
  const std::int64_t len = static_cast<std::int64_t>(classes.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t label = labels[at(i, labels.size(), "host_monotonic")];
    std::int64_t pos;
    // Only the binary search needs ascending classes; the scan accepts any order.
    if (len > 16) {
      pos = lower_bound(classes, len, label);
    } else {
      pos = 0;
      while (pos < len && classes[pos] != label) ++pos;
    }
    // For an absent label the binary search still returns an insertion point, so the class found
    // there must be compared as well.
    if (pos >= len || classes[pos] != label) DERUZO_ABORT("host_monotonic: a label is not in the class list");
    out[i] = static_cast<std::int32_t>(pos);
  }
  return out;
}

std::vector<float> host_class_probs(std::span<const std::uint32_t> neighbours, std::span<const std::int32_t> class_idx,
                                    std::int64_t n_classes, std::int64_t n_queries, std::int64_t k) {
  std::vector<float> table = zero_table(n_queries, n_classes);
  // The rounded 1/k is added neighbour by neighbour and the row is not rescaled, so its sum can
  // miss 1 slightly. With k = 4 and classes 0, 2, 0, 0 the row is 0.75, 0, 0.25.
  const float w = flush(1.0f / static_cast<float>(k));
  for (std::int64_t q = 0; q < n_queries; ++q) {
    for (std::int64_t j = 0; j < k; ++j) {
      const std::uint32_t r = neighbours[at(q * k + j, neighbours.size(), "host_class_probs")];
      const std::int32_t c = class_idx[at(r, class_idx.size(), "host_class_probs")];
      // A class index past the row's end could still land inside the table, in the next query's
      // row, so the column is checked by itself.
      if (c < 0 || c >= n_classes) DERUZO_ABORT("host_class_probs: class index outside the table");
      float& cell = table[q * n_classes + c];
      cell = flush(w + cell);
    }
  }
  return table;
}

std::vector<float> host_weighted_class_probs(std::span<const std::uint32_t> neighbours,
                                             std::span<const std::int32_t> class_idx,
                                             std::span<const float> weights, std::int64_t n_classes,
                                             std::int64_t n_queries, std::int64_t k) {
  std::vector<float> table = zero_table(n_queries, n_classes);
  for (std::int64_t q = 0; q < n_queries; ++q) {
    float* row = table.data() + q * n_classes;
    for (std::int64_t j = 0; j < k; ++j) {
      const std::uint32_t r = neighbours[at(q * k + j, neighbours.size(), "host_weighted_class_probs")];
      const std::int32_t c = class_idx[at(r, class_idx.size(), "host_weighted_class_probs")];
      if (c < 0 || c >= n_classes) DERUZO_ABORT("host_weighted_class_probs: class index outside the table");
      row[c] = flush(flush(weights[at(q * k + j, weights.size(), "host_weighted_class_probs")]) + row[c]);
    }
    // The total is taken only once all neighbours are in, and in class order, since float sums
    // depend on order. Weights 2, 1, 1 for classes 0, 1, 0 give cells 3 and 1, total 4, and
    // probabilities 0.75 and 0.25.
    float total = 0.0f;
    for (std::int64_t c = 0; c < n_classes; ++c) total = flush(total + flush(row[c]));
    for (std::int64_t c = 0; c < n_classes; ++c) row[c] = flush(flush(row[c]) / total);
  }
  return table;
}

void host_class_vote(std::span<const float> probs, std::span<const std::int32_t> classes, std::int64_t n_classes,
                     std::int64_t n_queries, std::span<std::int32_t> out, std::int64_t stride, std::int64_t col) {
  std::vector<std::int64_t> winner(static_cast<std::size_t>(n_queries < 0 ? 0 : n_queries));
  for (std::int64_t q = 0; q < n_queries; ++q) {
    std::int64_t best = -1;
    // Starts below any probability, so a cell of 0 can still win.
    float max = -1.0f;
    for (std::int64_t c = 0; c < n_classes; ++c) {
      const float p = probs[at(q * n_classes + c, probs.size(), "host_class_vote")];
      if (p > max) best = c;
      // fmax returns the operand that is not NaN; a NaN kept in max would make every later
      // comparison false. For NaN, 0.25, 0.25 the winner is position 1.
      max = std::fmax(p, max);
    }
    if (best < 0) {
      throw Refusal("knn_classifier_predict: query row " + std::to_string(q) + " of output column " +
                    std::to_string(col) +
                    " has no class that wins the vote: every class probability is NaN (a neighbour distance "
                    "is NaN, or the inverse-distance weights overflow float32); refusing rather than voting");
    }
    winner[q] = best;
  }
  // Labels are written in a second pass, so a refusal for a late query leaves the output
  // untouched. With stride 2 and col 1, query 3 writes cell 7.
  for (std::int64_t q = 0; q < n_queries; ++q) {
    const std::int32_t label = classes[at(winner[q], classes.size(), "host_class_vote")];
    out[at(col + stride * q, out.size(), "host_class_vote")] = label;
  }
}

std::vector<float> host_distance_weights(std::span<const float> dist, std::int64_t n_queries, std::int64_t k) {
  // Must come before the product below, because product_text expects positive factors.
  if (n_queries <= 0 || k <= 0) {
    throw Refusal("host_distance_weights: n_queries and k must be positive, got " + std::to_string(n_queries) + ", " +
                  std::to_string(k));
  }
  std::int64_t count = 0;
  // After an overflow count is unusable, so the message recomputes the product in 128 bits. Once
  // this check passes, q * k + j stays inside dist and the loops index it directly.
  if (__builtin_mul_overflow(n_queries, k, &count) || static_cast<std::uint64_t>(count) != dist.size()) {
    throw Refusal("host_distance_weights: dist holds " + std::to_string(dist.size()) + " values, expected " +
                  product_text(n_queries, k));
  }
  std::vector<float> w(static_cast<std::size_t>(count), 0.0f);
  for (std::int64_t q = 0; q < n_queries; ++q) {
    float* row = w.data() + q * k;
    bool any_inf = false;
    for (std::int64_t j = 0; j < k; ++j) {
      // A subnormal distance becomes zero here and counts as an exact match. The smallest
      // magnitude left is 2^-126, whose reciprocal is finite, so an infinite weight below can only
      // come from a zero distance.
      const float d = flush(dist[q * k + j]);
      row[j] = d == 0.0f ? 1.0f / d : flush(1.0f / d);
      any_inf = any_inf || std::isinf(row[j]);
    }
    // Exact matches share the row equally and silence the rest: distances 0, 0, 2 give inf, inf,
    // 0.5, then 1, 1, 0.
    if (any_inf) {
      for (std::int64_t j = 0; j < k; ++j) {
        if (row[j] == INFINITY) {
          row[j] = 1.0f;
        } else if (row[j] == -INFINITY) {
          throw Refusal("host_distance_weights: query row " + std::to_string(q) + " slot " + std::to_string(j) +
                        " has a NEGATIVE distance, which no implemented metric can produce; refusing rather "
                        "than weighting it");
        } else {
          row[j] = 0.0f;
        }
      }
    }
    // This sum only tests the row; the weights are returned unscaled. A distance of 2^127 has a
    // subnormal reciprocal that flushes to 0, and a row made only of such distances is refused. A
    // NaN sum passes the test, and in classification it turns the whole probability row NaN, which
    // host_class_vote refuses.
    float u = 0.0f;
    for (std::int64_t j = 0; j < k; ++j) u = flush(u + flush(row[j]));
    if (u <= 0.0f) {
      throw Refusal("knn weights='distance': every neighbour of query row " + std::to_string(q) +
                    " has 1/d that underflows float32 (the nearest is at distance " + fmt_f32(dist[q * k]) +
                    "), so the row's normalizer is zero on an FTZ column and not on a denormal-honoring one "
                    "(DEVIATION 555)");
    }
  }
  return w;
}

void host_regress_avg(std::span<const std::uint32_t> neighbours, std::span<const float> targets,
                      std::int64_t n_queries, std::int64_t k, std::span<float> out, std::int64_t stride,
                      std::int64_t col) {
  const float kf = static_cast<float>(k);
  for (std::int64_t q = 0; q < n_queries; ++q) {
    float s = 0.0f;
    for (std::int64_t j = 0; j < k; ++j) {
      const std::uint32_t r = neighbours[at(q * k + j, neighbours.size(), "host_regress_avg")];
      // Targets are summed first and divided once; dividing each target by k would round
      // differently.
      s = flush(s + flush(targets[at(r, targets.size(), "host_regress_avg")]));
    }
    out[at(col + stride * q, out.size(), "host_regress_avg")] = flush(s / kf);
  }
}

void host_weighted_regress_avg(std::span<const std::uint32_t> neighbours, std::span<const float> targets,
                               std::span<const float> weights, std::int64_t n_queries, std::int64_t k,
                               std::span<float> out, std::int64_t stride, std::int64_t col) {
  for (std::int64_t q = 0; q < n_queries; ++q) {
    float num = 0.0f;
    float den = 0.0f;
    for (std::int64_t j = 0; j < k; ++j) {
      const std::uint32_t r = neighbours[at(q * k + j, neighbours.size(), "host_weighted_regress_avg")];
      const float t = flush(weights[at(q * k + j, weights.size(), "host_weighted_regress_avg")]);
      const float y = flush(targets[at(r, targets.size(), "host_weighted_regress_avg")]);
      // The product is rounded and flushed before it is added; a fused multiply-add could change
      // the bits.
      num = flush(num + flush(t * y));
      den = flush(den + t);
    }
    // Dividing by the weight sum cancels the scale of the weights: weights 1 and 0.5 with targets
    // 4 and 10 give 9 / 1.5 = 6.
    out[at(col + stride * q, out.size(), "host_weighted_regress_avg")] = flush(num / den);
  }
}

}  // namespace deruzo::core
