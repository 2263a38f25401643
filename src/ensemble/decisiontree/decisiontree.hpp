#pragma once
// Per-tree records of a random forest as the flat-forest prediction walks them.
#include <cstdint>
#include <vector>

namespace deruzo::ensemble::decisiontree {

// One node: a row goes left when its value is at most `threshold`; `left_child` is
// tree-local, -1 marks a leaf, the right child is left_child + 1.
struct SparseTreeNode {
  std::int32_t column;
  float threshold;
  float gain;
  std::int32_t left_child;
  std::int32_t row_count;
};

// One tree: `num_outputs` leaf values for every node (tree-local order, leaf or not) and
// its nodes, the root first.
struct TreeMetaDataNode {
  std::int32_t tree_id;
  std::int32_t depth;
  std::int32_t leaf_count;
  std::vector<float> leaf_values;
  std::vector<SparseTreeNode> nodes;
  std::int32_t num_outputs;
};

}  // namespace deruzo::ensemble::decisiontree
