#pragma once
// The compact node record of a laid-out forest and the view of the whole forest that its lane
// walks read (forest_walk_tile.hpp: the eight-lane walk of forest_walk.cpp and the constants
// both walks share; forest_walk_wide.cpp: the sixteen-lane walk). For forest_walk.cpp only.
#include <cstdint>

namespace deruzo::ensemble::lane_walk {

// Only inner nodes have records, numbered in breadth-first order; a leaf is known by its
// parent, so the walk's working set is the inner half of a tree. Breadth first with
// siblings side by side, inner node k has its children at positions 2k + 1 and 2k + 2 of
// the tree's order; a child's inner index (an inner child) or leaf slot (a leaf, leaves
// numbered in the same order) follows from k, the side and the count of inner nodes before
// the left child.
//
// One inner node in 8 bytes: its threshold, then one word: that count << (col_bits + 2) |
// right child is a leaf << (col_bits + 1) | left child is a leaf << col_bits | its column.
struct Record {
  float threshold;
  std::uint32_t word;
};
static_assert(sizeof(Record) == 8, "a record is one 64-bit gather");

inline constexpr Record inner_record(float threshold, std::uint32_t inner_before, bool left_leaf, bool right_leaf,
                                     std::uint32_t column, int col_bits) {
  return {threshold, (inner_before << (col_bits + 2)) | (std::uint32_t{right_leaf} << (col_bits + 1)) |
                         (std::uint32_t{left_leaf} << col_bits) | column};
}

// The step from inner node k with the record's word: to the right child or the left one.
// Returns true at a leaf, with its slot in `to`, else the child's inner index.
inline constexpr bool step(std::uint32_t k, std::uint32_t word, bool right, int col_bits, std::uint32_t& to) {
  const bool left_leaf = (word >> col_bits) & 1u, right_leaf = (word >> (col_bits + 1)) & 1u;
  const std::uint32_t child = (word >> (col_bits + 2)) + std::uint32_t{right && !left_leaf};
  const bool leaf = right ? right_leaf : left_leaf;
  to = leaf ? 2 * k + 1 + std::uint32_t{right} - child : child;
  return leaf;
}

// The walk of a tree whose root is its leaf: acc[r · k_out + k] += leaves[k] for r < n_rows.
inline void add_root_leaf(float* acc, std::int64_t n_rows, const float* leaves, std::int64_t k_out) {
  for (std::int64_t r = 0; r < n_rows; ++r)
    for (std::int64_t k = 0; k < k_out; ++k) acc[r * k_out + k] = acc[r * k_out + k] + leaves[k];
}

// The leading records of a tree that the 16-lane walk holds in registers.
inline constexpr std::int64_t kTopRecords = 32;

// A laid-out forest as the lanes read it: the records, per-tree record and leaf starts
// (n_trees + 1 each), the leaf vectors of k_out values, and per tree 1 where its root is its
// leaf (the tree has no records to walk).
struct Records {
  const Record* records;
  const std::int64_t* node_start;
  const std::int64_t* leaf_start;
  const float* leaves;
  const std::uint8_t* root_leaf;
  std::int64_t n_trees, n_cols, k_out;
  int col_bits;
};

// The 16-lane walk (forest_walk_wide.cpp), for hosts where core::wide_kernels() holds: the
// sums of walk_spans for every row it walks (all of them, or none when they are fewer than
// a span's lanes); returns how many.
template <bool kFlush>
std::int64_t walk16(const Records& forest, const float* rows, std::int64_t n_rows, float* acc);

}  // namespace deruzo::ensemble::lane_walk
