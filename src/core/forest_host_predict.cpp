/*
 * Rebuilds flat forest arrays as lists of tree objects and predicts from such lists through
 * ensemble::ForestWalk. The two public families differ in their tree type and in whether input
 * flushing is requested; one pair of templates does the work for both. Spans and nodes are checked
 * while the trees are built, buffer sizes when a prediction starts, while the count and offset-end
 * checks are separate functions that the templates do not call. The block and task sizing at the
 * end also serves the resident forests.
 */
#include "core/forest_host_predict.hpp"

#include <algorithm>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "ensemble/forest_walk.hpp"

namespace deruzo::core {
namespace {

constexpr std::int64_t kMaxCols = std::int64_t{1} << 30;
constexpr std::int64_t kInt32Max = 2147483647;
constexpr std::int64_t kWalkBlock = forest_walk_group();

template <class Tree>
std::vector<Tree> host_trees(const std::int32_t* tree_offsets, const std::int32_t* feature, const float* threshold,
                             const std::int32_t* left_child, const float* leaf_values, std::int64_t n_trees,
                             std::int64_t n_nodes, std::int64_t n_cols, std::int64_t num_outputs) {
  std::vector<Tree> trees;
  // A negative count would turn into a huge size_t and make reserve throw. Clamped to 0, it yields
  // an empty list, which host_predict refuses.
  trees.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n_trees, 0)));
  for (std::int64_t t = 0; t < n_trees; ++t) {
    // Checked before any node is read, so the copy below stays inside arrays of n_nodes entries.
    const auto [start, end] = _tree_span(tree_offsets, t, n_nodes);
    const std::int64_t size = end - start;
    Tree tree{};
    tree.tree_id = static_cast<std::int32_t>(t);
    tree.num_outputs = static_cast<std::int32_t>(num_outputs);
    tree.nodes.reserve(static_cast<std::size_t>(size));
    tree.leaf_values.reserve(static_cast<std::size_t>(size * num_outputs));
    for (std::int64_t i = 0; i < size; ++i) {
      const std::int64_t g = start + i;
      _check_node(feature[g], left_child[g], i, size, n_cols);
      tree.nodes.push_back({feature[g], threshold[g], 0.0f, left_child[g], 0});
      // Copied for inner nodes too, although only leaves yield outputs. That keeps the values of
      // node i at i * num_outputs, so no separate leaf numbering is needed.
      const float* leaf = leaf_values + g * num_outputs;
      tree.leaf_values.insert(tree.leaf_values.end(), leaf, leaf + num_outputs);
    }
    trees.push_back(std::move(tree));
  }
  return trees;
}

template <bool kFlushInput, class Tree>
void host_predict(const std::vector<Tree>& trees, std::span<const float> rows, std::int64_t n_rows,
                  std::int64_t n_cols, std::int64_t n_trees, std::int64_t num_outputs, std::span<float> output,
                  std::int64_t requested) {
  if (n_rows < 1 || n_cols < 1) throw Refusal("forest host: n_rows and n_cols must be positive");
  if (n_trees < 1 || static_cast<std::int64_t>(trees.size()) != n_trees) {
    throw Refusal("forest host: the tree list does not hold n_trees trees");
  }
  // Division avoids an overflowing n_rows * n_cols and relies on the n_cols check above. With 10
  // values and 3 columns the quotient is 3, so 3 rows pass and 4 are refused.
  if (static_cast<std::int64_t>(rows.size()) / n_cols < n_rows) {
    throw Refusal("forest host: rows holds fewer than n_rows * n_cols values");
  }
  if (num_outputs < 1 || static_cast<std::int64_t>(output.size()) / num_outputs < n_rows) {
    throw Refusal("forest host: output holds fewer than n_rows * num_outputs values");
  }
  if constexpr (kFlushInput) {
    for (const Tree& tree : trees) {
      if (tree.nodes.empty()) throw Refusal("Cannot predict w/ empty tree, tree size 0");
    }
  }
  std::vector<ensemble::WalkTreeView> views;
  views.reserve(trees.size());
  for (const Tree& tree : trees) views.push_back({tree.nodes, tree.leaf_values});
  // The same task count goes to the walk's constructor and to predict, so keep the two in step.
  const std::int64_t tasks = forest_row_tasks(n_rows, requested);
  const ensemble::ForestWalk walk(views, n_cols, num_outputs, tasks);
  walk.predict(rows.data(), n_rows, output.data(), tasks, kFlushInput);
}

}  // namespace

void check_forest_counts(const std::string& name, std::int64_t n_cols, std::int64_t n_trees,
                         std::int64_t num_outputs, std::int64_t n_nodes) {
  if (n_cols < 1 || n_cols > kMaxCols) throw Refusal(name + ": n_cols must be in [1, 2^30]");
  if (n_trees < 1 || n_trees > kInt32Max - 1) throw Refusal(name + ": n_trees must be in [1, 2^31 - 2]");
  // The order matters: num_outputs < 1 is tested first, so the division never sees zero. With 3
  // outputs, up to 715827882 nodes are accepted.
  if (num_outputs < 1 || n_nodes < 1 || n_nodes > kInt32Max / num_outputs) {
    throw Refusal(name + ": num_outputs and n_nodes must be positive and n_nodes * num_outputs must fit int32");
  }
  // Each tree needs at least its root, and _tree_span refuses an empty span.
  if (n_nodes < n_trees) throw Refusal(name + ": fewer nodes than trees");
}

void check_forest_rows(const std::string& name, std::int64_t n_rows) {
  if (n_rows < 1 || n_rows > kMaxCols) throw Refusal(name + ": n_rows must be in [1, 2^30]");
}

void check_offset_ends(const std::string& name, const std::int32_t* tree_offsets, std::int64_t n_trees,
                       std::int64_t n_nodes) {
  // Reads entry n_trees, so the array must hold n_trees + 1 offsets and n_trees must already be
  // known to be in range. Together with the strictly increasing spans that _tree_span demands,
  // these ends make the trees cover each node exactly once.
  if (tree_offsets[0] != 0 || tree_offsets[n_trees] != n_nodes) {
    throw Refusal(name + ": tree_offsets must start at 0 and end at n_nodes");
  }
}

std::pair<std::int64_t, std::int64_t> _tree_span(const std::int32_t* tree_offsets, std::int64_t t,
                                                 std::int64_t n_nodes) {
  const std::int64_t start = tree_offsets[t];
  const std::int64_t end = tree_offsets[t + 1];
  // The span is half-open: offsets 0, 3, 4 give tree 0 the nodes [0, 3) and tree 1 the single node
  // [3, 4).
  if (start < 0 || end <= start || end > n_nodes) {
    throw Refusal("forest host: tree_offsets are not a prefix scan inside the node arrays (tree " + std::to_string(t) +
                  " spans [" + std::to_string(start) + ", " + std::to_string(end) + ") of " +
                  std::to_string(n_nodes) + " nodes)");
  }
  return {start, end};
}

void _check_node(std::int32_t feature, std::int32_t left_child, std::int64_t node, std::int64_t tree_size,
                 std::int64_t n_cols) {
  // A leaf returns before its column is looked at, so a leaf may carry any feature value.
  if (left_child == -1) return;
  const std::int64_t l = left_child;
  // Children must lie after their parent, so a walk moves strictly forward and ends without a
  // visited list or step counter. The right child l + 1 must fit as well: in a tree of 5 nodes,
  // node 1 may have left child 2 or 3, but not 4. The resident forest's validation accepts
  // children in any order and detects cycles instead.
  if (!(node < l && l + 1 < tree_size)) {
    throw Refusal("forest host: node " + std::to_string(node) + " has left child " + std::to_string(l) +
                  " in a tree of " + std::to_string(tree_size) + " nodes");
  }
  if (feature < 0 || feature >= n_cols) {
    throw Refusal("forest host: node " + std::to_string(node) + " tests column " + std::to_string(feature) + " of " +
                  std::to_string(n_cols));
  }
}

std::vector<rf_trees::TreeMetaDataNode> rf_host_trees(const std::int32_t* tree_offsets, const std::int32_t* feature,
                                                      const float* threshold, const std::int32_t* left_child,
                                                      const float* leaf_values, std::int64_t n_trees,
                                                      std::int64_t n_nodes, std::int64_t n_cols,
                                                      std::int64_t num_outputs) {
  return host_trees<rf_trees::TreeMetaDataNode>(tree_offsets, feature, threshold, left_child, leaf_values, n_trees,
                                                n_nodes, n_cols, num_outputs);
}

std::vector<et_trees::TreeMetaDataNode> et_host_trees(const std::int32_t* tree_offsets, const std::int32_t* feature,
                                                      const float* threshold, const std::int32_t* left_child,
                                                      const float* leaf_values, std::int64_t n_trees,
                                                      std::int64_t n_nodes, std::int64_t n_cols,
                                                      std::int64_t num_outputs) {
  return host_trees<et_trees::TreeMetaDataNode>(tree_offsets, feature, threshold, left_child, leaf_values, n_trees,
                                                n_nodes, n_cols, num_outputs);
}

void rf_host_predict(const std::vector<rf_trees::TreeMetaDataNode>& trees, std::span<const float> rows,
                     std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_trees, std::int64_t num_outputs,
                     std::span<float> output, std::int64_t requested_workers) {
  // `true` asks the walk to flush its input and also turns on the empty-tree refusal in
  // host_predict.
  host_predict<true>(trees, rows, n_rows, n_cols, n_trees, num_outputs, output, requested_workers);
}

void et_host_predict(const std::vector<et_trees::TreeMetaDataNode>& trees, std::span<const float> rows,
                     std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_trees, std::int64_t num_outputs,
                     std::span<float> output, std::int64_t requested_workers) {
  // `false` passes the input on without the flush request and skips the empty-tree loop.
  host_predict<false>(trees, rows, n_rows, n_cols, n_trees, num_outputs, output, requested_workers);
}

std::int64_t host_worker_count(std::int64_t requested) {
  // Zero or a negative request means no preference and falls through to the default; a positive
  // one is honoured up to 1024.
  if (requested > 0) return std::min<std::int64_t>(requested, 1024);
  // The requested count of DERUZO_CPU_THREADS, else the physical cores, within [1, 1024].
  return host_task_count(INT64_MAX, 1024);
}

std::int64_t forest_row_block(std::int64_t values_per_row) {
  // Aims at no more than 16384 scratch values per block, rounded down to whole walk groups so that
  // only the last group of a chunk can be partial. With 4 outputs in 32 lanes a row takes 128
  // values, giving 128 rows before rounding. The inner max prevents a division by zero.
  const std::int64_t rows = (std::int64_t{16384} / std::max<std::int64_t>(values_per_row, 1)) / kWalkBlock * kWalkBlock;
  // Very wide rows bring the quotient down to 0, and the lower bound still gives one full walk
  // group, so callers that advance by this value always progress. std::clamp requires kWalkBlock
  // to be at most 256.
  return std::clamp<std::int64_t>(rows, kWalkBlock, 256);
}

std::int64_t forest_row_tasks(std::int64_t n_rows, std::int64_t requested) {
  // One task per started group of 64 rows at most, so small batches do not spread over many
  // workers: 130 rows give 3 tasks even with 8 workers, and 64 rows give 1. The outer max keeps
  // the result at 1 for zero rows, so callers can divide by it.
  const std::int64_t blocks = (n_rows + 63) / 64;
  return std::max<std::int64_t>(1, std::min(blocks, host_worker_count(requested)));
}

}  // namespace deruzo::core
