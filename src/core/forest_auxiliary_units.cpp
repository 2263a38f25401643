/*
 * Walks input rows through a flat forest, checking each step as it is taken, and turns the leaves
 * reached into leaf indices, staged means or final predictions. Both kinds of mean come from the
 * same running pass, so a prediction equals the last staged mean bit for bit. Each requested
 * output makes its own input check and its own walks, and one accumulator serves all rows because
 * each pass clears it first.
 */
#include "core/forest_auxiliary_units.hpp"

#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/forest_host_groves.hpp"

namespace deruzo::core {
namespace {

[[noreturn]] void fail() { throw Refusal("forest auxiliary outputs require valid finite trees and input"); }

// The tree-local leaf that `row` reaches in tree t; every step is checked.
std::int64_t walk(const FlatForestArrays& m, const float* row, std::int64_t n_features, std::int64_t t, bool flush) {
  const std::int64_t start = m.tree_offsets[t];
  const std::int64_t size = std::int64_t{m.tree_offsets[t + 1]} - start;
  if (size <= 0) fail();
  std::int64_t node = 0;
  for (std::int64_t steps = 0;; ++steps) {
    const std::int64_t l = m.left_child[start + node];
    if (l == -1) return node;
    const std::int64_t f = m.feature[start + node];
    // This must come before row[f] and the next node are read. Child 0 would lead back to the
    // root, and the right child l + 1 needs room too: in a tree of 5 nodes, l may be 1 to 3.
    if (l <= 0 || f < 0 || f >= n_features || l >= size - 1) fail();
    const std::int32_t tk = forest_order_key<false>(m.threshold[start + node]);
    const std::int32_t xk = flush ? forest_order_key<true>(row[f]) : forest_order_key<false>(row[f]);
    // A path without repeats leaves fewer than `size` inner nodes, so still standing on one after
    // `size` steps means the path loops. Without this stop a cyclic tree would never return.
    if (steps == size) fail();
    node = tk < xk ? l + 1 : l;
  }
}

void check_row(const float* row, std::int64_t n_features) {
  // Covers columns that no tree tests as well, so one NaN anywhere in the row refuses it.
  for (std::int64_t j = 0; j < n_features; ++j) {
    if (nonfinite(row[j])) fail();
  }
}

// The running means over trees 0, 1, ... in order: emit(t, d, mean) for every tree and
// output, each mean checked finite. A prefix's mean is the same whether it is reached by
// this running pass or recomputed from tree 0, so staged values equal predictions with
// that many trees.
template <class Emit>
void running_means(const FlatForestArrays& m, const float* row, std::int64_t n_features, std::int64_t n_trees,
                   std::int64_t no, bool flush_input, std::vector<float>& acc, Emit emit) {
  std::fill(acc.begin(), acc.end(), 0.0f);
  for (std::int64_t t = 0; t < n_trees; ++t) {
    const auto s = static_cast<float>(t + 1);
    const std::int64_t g = m.tree_offsets[t] + walk(m, row, n_features, t, flush_input);
    for (std::int64_t d = 0; d < no; ++d) {
      acc[d] = flush(flush(m.leaf_values[g * no + d]) + flush(acc[d]));
      const float mean = flush(acc[d] / s);
      if (nonfinite(mean)) fail();
      emit(t, d, mean);
    }
  }
}

}  // namespace

void forest_auxiliary_host(const FlatForestArrays& model, const float* x, std::int32_t* leaves, float* staged,
                           float* predictions, std::int64_t n_rows, std::int64_t n_features, std::int64_t n_trees,
                           std::int64_t num_outputs, bool flush_input) {
  if (leaves == nullptr && staged == nullptr && predictions == nullptr) return;
  std::vector<float> acc(static_cast<std::size_t>(num_outputs));
  for (std::int64_t r = 0; r < n_rows; ++r) {
    const float* row = x + r * n_features;
    if (leaves != nullptr) {
      check_row(row, n_features);
      for (std::int64_t t = 0; t < n_trees; ++t) {
        leaves[r * n_trees + t] = static_cast<std::int32_t>(walk(model, row, n_features, t, flush_input));
      }
    }
    if (staged != nullptr) {
      check_row(row, n_features);
      running_means(model, row, n_features, n_trees, num_outputs, flush_input, acc,
                    [&](std::int64_t t, std::int64_t d, float mean) {
                      staged[(r * n_trees + t) * num_outputs + d] = mean;
                    });
    }
    if (predictions != nullptr) {
      check_row(row, n_features);
      running_means(model, row, n_features, n_trees, num_outputs, flush_input, acc,
                    [&](std::int64_t t, std::int64_t d, float mean) {
                      // Means of shorter prefixes are dropped here but were already checked, so a
                      // non-finite mean after an early tree refuses the call even when only
                      // predictions are wanted.
                      if (t == n_trees - 1) predictions[r * num_outputs + d] = mean;
                    });
    }
  }
}

}  // namespace deruzo::core
