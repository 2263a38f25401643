#pragma once
// Growth of one extra tree over a row-major copy of the training data: each node's split is
// searched with one range pass and one count pass over its rows for all sampled columns at
// once, its rows are partitioned in place from the count pass's comparison bits, and the
// nodes of a batch (or the rows of one large node) are spread over worker tasks. The tree
// is the one the plain builder grows, bit for bit, whatever the number of tasks.
#include <atomic>
#include <cstdint>

#include "core/float_buffer.hpp"
#include "extratrees/grower/node_queue.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/dataset.hpp"
#include "extratrees/impl/decisiontree/decisiontree.hpp"

namespace deruzo::extratrees::grower::level_grower {

using impl::decisiontree::DecisionTreeParams;
using impl::decisiontree::batched_levelalgo::Dataset;

// The rows of one fit, row-major, each padded with zeros to `width` (n_cols rounded up to a
// multiple of 16) and 64-byte aligned; built once per fit and shared by its trees.
struct RowMatrix {
  core::FloatBuffer data;
  std::int64_t width = 0;
  std::int32_t n_rows = 0;
  std::int32_t n_cols = 0;
  bool nan_free = false;  // no value is a NaN
};

// What the trees of one fit share: the rows, row-major, and the numbers of trees not yet
// started and growing now. While trees wait, the workers are busy with whole trees and a
// tree keeps its work on its own thread; once none waits, the growing trees share the
// workers out, so the workers that are done help the trees still growing.
struct FitShare {
  RowMatrix rows;
  std::atomic<std::int64_t> trees_waiting{0};
  std::atomic<std::int64_t> trees_growing{0};
};

// True when the grower takes data of n_cols columns (a padded width of at most 64).
bool takes_columns(std::int64_t n_cols);
// True when the grower counts this many classes (at most 32, the forest driver's limit).
bool takes_classes(std::int64_t n_classes);

// The row-major copy of x (n_rows x n_cols, column-major), built in up to `tasks` tasks.
RowMatrix row_matrix(const float* x, std::int32_t n_rows, std::int32_t n_cols, std::int64_t tasks);

// True when every label sum the grower forms for this tree fits its 32-bit accumulators:
// the magnitudes of labels_q over the tree's rows (with repetition) sum below 2^31.
bool sums_fit(const std::int32_t* labels_q, const std::int32_t* row_ids, std::int32_t n_sampled_rows);

// Grows the tree over dataset.row_ids[0, n_sampled_rows) (reordered in place, as the plain
// builder reorders it) from `rows`, which must hold dataset's data row-major, searching k
// sampled columns at a node. The caller has checked the parameters, n_acc ==
// dataset.num_outputs, takes_columns(n_cols) and, for regression, sums_fit. `tasks` > 1
// spreads the work of a tree over that many tasks; with `share`, only while no tree waits,
// and over its share of them among the growing trees. Returns the grown nodes and each
// node's rows; the leaf values are the caller's to set.
node_queue::NodeQueue grow_tree(const RowMatrix& rows, const Dataset& dataset, const std::int32_t* labels_q,
                                const DecisionTreeParams& params, std::int32_t tree_id, std::uint64_t seed,
                                bool is_classification, std::int64_t n_acc, std::int64_t k, std::int64_t tasks,
                                const FitShare* share = nullptr);

}  // namespace deruzo::extratrees::grower::level_grower
