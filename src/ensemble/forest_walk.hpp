#pragma once
// A checked forest laid out for the walk of many rows: compact records of the inner nodes
// only (8 bytes, where a tree's breadth-first order exists and its inner count fits one word
// beside the column), else 16-byte records of every node, each tree's nodes breadth first,
// leaf vectors of the leaves only, and a walk that takes a block of rows
// (sized to the core's cache) through one tree after the other, trees that outgrow that
// cache in groups that every block takes in turn, the compact records in lanes of 8 or 16
// rows stepped together. Every row sums its trees' leaf vectors in tree order, so the result
// does not depend on the layout, the lanes, the block size, the groups or the number of tasks.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/kept_floats.hpp"
#include "ensemble/decisiontree/decisiontree.hpp"
#include "ensemble/forest_walk_lanes.hpp"

namespace deruzo::ensemble {

// One tree as the walk takes it: its nodes (children after their parents, right child at
// left_child + 1, columns in [0, n_cols)) and `num_outputs` leaf values per node.
struct WalkTreeView {
  std::span<const ensemble::decisiontree::SparseTreeNode> nodes;
  std::span<const float> leaf_values;
};

class ForestWalk {
 public:
  // Lays the trees out (in up to `tasks` tasks). The trees must hold valid nodes, as the
  // flat-forest checks guarantee.
  ForestWalk(std::span<const WalkTreeView> trees, std::int64_t n_cols, std::int64_t num_outputs, std::int64_t tasks);

  // Lays out a flat forest straight from the caller's five arrays (read in place), checking
  // every tree span and node as the per-tree records of the flat walk do (_tree_span, then
  // _check_node for each node in order): the trees are checked in parallel and the refusal
  // is that of the lowest tree that fails, the one a tree-by-tree check meets first.
  static ForestWalk from_flat(const std::int32_t* tree_offsets, const std::int32_t* feature, const float* threshold,
                              const std::int32_t* left_child, const float* leaf_values, std::int64_t n_trees,
                              std::int64_t n_nodes, std::int64_t n_cols, std::int64_t num_outputs, std::int64_t tasks);

  // output[r * num_outputs + k] = (sum over trees, in order, of the reached leaf's value k,
  // float32 additions from +0) / float32(n_trees) for rows r in [0, n_rows) (row-major,
  // n_cols values each). A row goes to the left child when threshold >= x (ties left, NaN
  // right); with flush_input a subnormal x reads as the zero of its sign. Rows run in blocks
  // over up to `tasks` tasks under the caller's floating-point mode.
  void predict(const float* rows, std::int64_t n_rows, float* output, std::int64_t tasks, bool flush_input) const;

  bool compact() const { return compact_; }

 private:
  using Node8 = lane_walk::Record;
  struct Node16 {
    float threshold;
    std::int32_t column;
    std::int32_t left;  // -1: a leaf
    std::int32_t slot;  // the leaf's slot
  };

  ForestWalk(std::int64_t n_cols, std::int64_t num_outputs, std::int64_t n_trees);
  // The records of every tree from source(t) (a tree's node count and its node i's column,
  // threshold, left child and leaf values), given each tree's node and leaf counts; the
  // trees are laid out in parallel into lists on huge pages.
  template <class Source>
  void lay_out(const Source& source, const std::vector<std::int64_t>& sizes,
               const std::vector<std::int64_t>& leaf_counts, std::int64_t tasks);
  // lay_out in one record form; the compact one returns false (and is to be laid out again
  // in the other) where a tree reaches a node twice.
  template <bool kCompact, class Source>
  bool lay_out_as(const Source& source, const std::vector<std::int64_t>& sizes,
                  const std::vector<std::int64_t>& leaf_counts, std::int64_t tasks);

  // order[p] = the node at place p, place[i] = the place of node i: breadth first, with the
  // nodes no walk reaches after the others, and before[p] = the inner nodes before place p
  // (p up to the reached count); returns how many are reached, or -1 (and the nodes' own
  // order) where a node is reached twice.
  // How many nodes a walk reaches where every node already stands at its breadth-first
  // place (the order the fitted forests come in), else -1.
  template <class Tree>
  static std::int32_t reached_as_given(const Tree& tree, std::int64_t size);
  template <class Tree>
  static std::int32_t breadth_first(const Tree& tree, std::int64_t size, std::vector<std::int32_t>& order,
                                    std::vector<std::int32_t>& place, std::vector<std::int32_t>& before);
  // The compact records' walk in lanes: sixteen that each take the block's next row as
  // theirs ends (AVX-512, where wide_kernels() holds), or spans of eight-lane vectors (AVX2);
  // the rows they leave by walk_block; the same sums as walk_block.
  // Both walk trees [t0, t1) only.
  template <bool kFlush>
  void walk_lanes(const float* rows, std::int64_t r0, std::int64_t r1, std::int64_t t0, std::int64_t t1,
                  float* acc) const;
  template <bool kFlush, class Node>
  void walk_block(const Node* nodes, const float* rows, std::int64_t r0, std::int64_t r1, std::int64_t t0,
                  std::int64_t t1, float* acc) const;
  // Rows [r0, r1) through trees [t0, t1), adding to acc (k_out sums per row from row r0).
  void walk_trees(const float* rows, std::int64_t r0, std::int64_t r1, std::int64_t t0, std::int64_t t1,
                  float* acc, bool flush_input) const;

  std::int64_t n_cols_, num_outputs_, n_trees_;
  int col_bits_ = 0;
  bool compact_ = false;
  // The records (nodes8_ or nodes16_) and the leaf vectors, num_outputs each, in one block
  // that the thread keeps from call to call: a forest laid out afresh into new memory took
  // its page faults every call, and after another process's work had left memory in pieces
  // (a peer's predictions) the faults waited for the system to gather huge pages. Every
  // record and leaf value a walk reads is written by the layout, so the block starts unset.
  // So a walk is used and destroyed on the thread that laid it out.
  std::unique_ptr<core::KeptFloats> store_;
  Node8* nodes8_ = nullptr;
  Node16* nodes16_ = nullptr;
  float* leaves_ = nullptr;
  std::vector<std::int64_t> node_start_;  // n_trees + 1
  std::vector<std::int64_t> leaf_start_;  // n_trees + 1, in leaves
  // Compact records only: per tree, 1 where its root is its leaf (it has no records).
  std::vector<std::uint8_t> root_leaf_;
};

}  // namespace deruzo::ensemble
