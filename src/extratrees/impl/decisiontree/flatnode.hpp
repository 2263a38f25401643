#pragma once
// Tree records of the extra-trees forests: what a fit produces and what prediction walks.
#include <cstdint>
#include <vector>

#include "ensemble/decisiontree/decisiontree.hpp"

namespace deruzo::extratrees::impl::decisiontree {

// One node, five 32-bit fields (column, threshold, gain, left_child, row_count): the node
// record of the random forests, so that both families walk one layout.
using SparseTreeNode = ensemble::decisiontree::SparseTreeNode;

// One fitted tree: `num_outputs` leaf values per node (node i's at i * num_outputs) and
// its nodes, the root first, the two children of a node adjacent.
struct TreeMetaDataNode {
  std::int32_t tree_id;
  std::int32_t depth;
  std::int32_t leaf_count;
  std::int32_t num_outputs;
  std::vector<float> leaf_values;
  std::vector<SparseTreeNode> nodes;
};

}  // namespace deruzo::extratrees::impl::decisiontree
