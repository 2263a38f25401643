#pragma once
// The compact node record of a laid-out forest and the view of the whole forest that its lane
// walks read (forest_walk_tile.hpp: the walk written once over a walk-lane type; eight lanes in
// forest_walk.cpp, sixteen in forest_walk_wide.cpp). For forest_walk.cpp only.
#include <cstdint>

namespace deruzo::ensemble::lane_walk {

// One node in 8 bytes: its threshold, then one word. An inner node's word is its left child
// << col_bits | its column (the right child is left + 1); a leaf's is kLeafBit | its leaf
// slot << col_bits. A leaf's column bits stay 0, so a lane that has reached its leaf may
// still read column 0 of its own row in bounds.
struct Record {
  float threshold;
  std::uint32_t word;
};
static_assert(sizeof(Record) == 8, "a record is one 64-bit gather");

// The top bit, so the lanes find their leaves by the sign bit of the word.
inline constexpr std::uint32_t kLeafBit = 0x80000000u;

inline constexpr Record inner_record(float threshold, std::uint32_t left, std::uint32_t column, int col_bits) {
  return {threshold, (left << col_bits) | column};
}
inline constexpr Record leaf_record(std::uint32_t slot, int col_bits) { return {0.0f, kLeafBit | (slot << col_bits)}; }
inline constexpr bool is_leaf(std::uint32_t word) { return (word & kLeafBit) != 0; }
inline constexpr std::uint32_t left_of(std::uint32_t word, int col_bits) { return word >> col_bits; }
inline constexpr std::uint32_t slot_of(std::uint32_t word, int col_bits) { return (word & ~kLeafBit) >> col_bits; }

// The leading records of a tree that the 16-lane walk holds in registers.
inline constexpr std::int64_t kTopRecords = 32;

// A laid-out forest as the lanes read it: the records, per-tree record and leaf starts
// (n_trees + 1 each), the leaf vectors of k_out values, and per tree the leading steps of
// every walk that stay on its first kTopRecords records.
struct Records {
  const Record* records;
  const std::int64_t* node_start;
  const std::int64_t* leaf_start;
  const float* leaves;
  const std::int32_t* top_steps;
  std::int64_t n_trees, n_cols, k_out;
  int col_bits;
};

// The 16-lane walk (forest_walk_wide.cpp): walk_spans over sixteen lanes, for hosts where
// core::wide_kernels() holds.
template <bool kFlush>
std::int64_t walk16(const Records& forest, const float* rows, std::int64_t n_rows, float* acc);

}  // namespace deruzo::ensemble::lane_walk
