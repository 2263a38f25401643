#pragma once
// The growth state of one tree and the two growth orders (level-wise in queue order, or
// best first under a leaf budget), shared by every way of searching a node's split: the
// order in which nodes are created, numbered and split lives here once.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/split.hpp"
#include "extratrees/impl/decisiontree/decisiontree.hpp"
#include "extratrees/impl/decisiontree/flatnode.hpp"

namespace deruzo::extratrees::grower::node_queue {

using impl::decisiontree::DecisionTreeParams;
using impl::decisiontree::SparseTreeNode;
using impl::decisiontree::TreeMetaDataNode;
using impl::decisiontree::batched_levelalgo::Split;
using impl::decisiontree::batched_levelalgo::kernels::builder_kernels::InstanceRange;
using impl::decisiontree::batched_levelalgo::kernels::builder_kernels::NodeWorkItem;

// A batch below this many rows costs less than starting tasks for it.
inline constexpr std::int64_t kParallelRows = 8192;

// True when a split found for item may be taken: its gain is not below the least decrease and
// both sides keep the least leaf rows.
inline bool split_usable(const DecisionTreeParams& params, const NodeWorkItem& item, const Split& s) {
  return !(params.min_impurity_decrease > s.gain) && s.n_left >= params.min_samples_leaf &&
         item.rows.count - s.n_left >= params.min_samples_leaf;
}

struct FrontierRecord {
  NodeWorkItem item;
  Split split;
  float priority;
  std::int32_t tree_id;
};

// Growth state of one tree: the tree so far, each node's rows, the queue of nodes waiting
// for a split search and (best first) the heap of nodes whose split is known.
struct NodeQueue {
  DecisionTreeParams params;
  TreeMetaDataNode tree;
  std::vector<InstanceRange> node_ranges;
  std::vector<NodeWorkItem> work_items;
  std::size_t head = 0;
  std::vector<FrontierRecord> frontier;
  std::int32_t root_rows = 0;
  std::int32_t order_mode = 0;  // kept in the record's layout, always 0: the frontier has one ordering only

  NodeQueue(const DecisionTreeParams& p, std::int32_t rows, std::int32_t num_outputs, std::int32_t tree_id,
            std::int32_t first_row)
      : params(p), root_rows(rows) {
    tree.tree_id = tree_id;
    tree.depth = 0;
    tree.leaf_count = 1;
    tree.num_outputs = num_outputs;
    tree.nodes.push_back({0, 0.0f, 0.0f, -1, rows});
    node_ranges.push_back({first_row, rows});
    if (p.max_depth > 0 && rows >= p.min_samples_split && (p.max_leaves == -1 || p.max_leaves >= 2))
      work_items.push_back({0, 0, {first_row, rows}});
  }

  bool child_can_grow(std::int32_t depth, std::int32_t rows) const {
    return depth < params.max_depth && rows >= params.min_samples_split &&
           (params.max_leaves == -1 || tree.leaf_count < params.max_leaves);
  }

  bool usable(const NodeWorkItem& item, const Split& s) const { return split_usable(params, item, s); }

  // Turns node item.node_id into a split node and appends its two leaf children.
  void split_node(const NodeWorkItem& item, const Split& s) {
    const auto left = static_cast<std::int32_t>(tree.nodes.size());
    SparseTreeNode& p = tree.nodes[item.node_id];
    p.column = s.column;
    p.threshold = s.threshold;
    p.gain = s.gain;
    p.left_child = left;
    const std::int32_t n_right = item.rows.count - s.n_left;
    tree.nodes.push_back({0, 0.0f, 0.0f, -1, s.n_left});
    tree.nodes.push_back({0, 0.0f, 0.0f, -1, n_right});
    node_ranges.push_back({item.rows.begin, s.n_left});
    node_ranges.push_back({item.rows.begin + s.n_left, n_right});
    tree.leaf_count += 1;
  }

  TreeMetaDataNode get_tree() const { return tree; }

  void _heap_swap(std::size_t i, std::size_t j) { std::swap(frontier[i], frontier[j]); }

  static bool heap_better(const FrontierRecord& a, const FrontierRecord& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.tree_id != b.tree_id) return a.tree_id < b.tree_id;
    return a.item.node_id < b.item.node_id;
  }

  void push(FrontierRecord r) {
    frontier.push_back(r);
    std::size_t s = frontier.size() - 1;
    while (s > 0) {
      const std::size_t parent = (s - 1) / 2;
      if (!heap_better(frontier[s], frontier[parent])) break;
      _heap_swap(s, parent);
      s = parent;
    }
  }

  FrontierRecord pop() {
    if (frontier.empty()) throw Refusal("bestfirst_pop on an empty frontier");
    if (tree.leaf_count >= params.max_leaf_nodes)
      throw Refusal("bestfirst_pop with the leaf budget spent: " + std::to_string(tree.leaf_count) +
                    " leaves against max_leaf_nodes " + std::to_string(params.max_leaf_nodes));
    FrontierRecord top = frontier[0];
    frontier[0] = frontier.back();
    frontier.pop_back();
    std::size_t s = 0;
    for (;;) {
      const std::size_t l = 2 * s + 1, r = l + 1;
      if (l >= frontier.size()) break;
      std::size_t c = l;
      if (r < frontier.size() && heap_better(frontier[r], frontier[l])) c = r;
      if (!heap_better(frontier[c], frontier[s])) break;
      _heap_swap(s, c);
      s = c;
    }
    return top;
  }
};

// Grows the tree of q to the end. search(batch) returns the splits of a batch of work items
// in batch order; partition(items, splits) reorders the rows of every listed item around its
// split (only usable splits are passed). Level-wise growth (max_leaf_nodes -1) takes batches
// of max_batch_size work items in queue order, partitions every usable item of a batch and
// then splits them in batch order; best-first growth searches the children of the node it
// expands and always expands the best node of the heap.
template <class Search, class Partition>
void grow(NodeQueue& q, Search&& search, Partition&& partition) {
  const DecisionTreeParams& params = q.params;
  if (params.max_leaf_nodes == -1) {
    std::vector<NodeWorkItem> usable_items;
    std::vector<Split> usable_splits;
    while (q.head < q.work_items.size()) {
      const std::size_t cnt =
          std::min<std::size_t>(static_cast<std::size_t>(params.max_batch_size), q.work_items.size() - q.head);
      const std::vector<NodeWorkItem> batch(q.work_items.begin() + static_cast<std::ptrdiff_t>(q.head),
                                            q.work_items.begin() + static_cast<std::ptrdiff_t>(q.head + cnt));
      q.head += cnt;
      const std::vector<Split> splits = search(std::span<const NodeWorkItem>(batch));
      usable_items.clear();
      usable_splits.clear();
      for (std::size_t j = 0; j < cnt; ++j) {
        if (!q.usable(batch[j], splits[j])) continue;
        usable_items.push_back(batch[j]);
        usable_splits.push_back(splits[j]);
      }
      partition(std::span<const NodeWorkItem>(usable_items), std::span<const Split>(usable_splits));
      for (std::size_t j = 0; j < cnt; ++j) {
        if (!q.usable(batch[j], splits[j])) continue;
        if (params.max_leaves != -1 && q.tree.leaf_count >= params.max_leaves) break;
        const NodeWorkItem& item = batch[j];
        q.split_node(item, splits[j]);
        const std::int32_t left = q.tree.nodes[item.node_id].left_child;
        for (int side = 0; side < 2; ++side) {
          const InstanceRange r = q.node_ranges[left + side];
          if (q.child_can_grow(item.depth + 1, r.count)) q.work_items.push_back({left + side, item.depth + 1, r});
        }
        q.tree.depth = std::max(q.tree.depth, item.depth + 1);
      }
    }
    return;
  }
  std::vector<NodeWorkItem> batch(q.work_items.begin(), q.work_items.end());
  for (;;) {
    if (!batch.empty()) {
      const std::vector<Split> splits = search(std::span<const NodeWorkItem>(batch));
      for (std::size_t j = 0; j < batch.size(); ++j) {
        if (!q.usable(batch[j], splits[j])) continue;
        const float count = static_cast<float>(batch[j].rows.count), root = static_cast<float>(q.root_rows);
        const float priority =
            batch[j].rows.count > 0 && q.root_rows > 0 ? flush(splits[j].gain * flush(count / root)) : 0.0f;
        q.push({batch[j], splits[j], priority, q.tree.tree_id});
      }
    }
    if (q.frontier.empty() || q.tree.leaf_count >= params.max_leaf_nodes) break;
    const FrontierRecord rec = q.pop();
    partition(std::span<const NodeWorkItem>(&rec.item, 1), std::span<const Split>(&rec.split, 1));
    q.split_node(rec.item, rec.split);
    q.tree.depth = std::max(q.tree.depth, rec.item.depth + 1);
    batch.clear();
    const std::int32_t left = q.tree.nodes[rec.item.node_id].left_child;
    for (int side = 0; side < 2; ++side) {
      const InstanceRange r = q.node_ranges[left + side];
      if (q.child_can_grow(rec.item.depth + 1, r.count) && q.tree.leaf_count < params.max_leaf_nodes)
        batch.push_back({left + side, rec.item.depth + 1, r});
    }
  }
}

}  // namespace deruzo::extratrees::grower::node_queue
