#pragma once
// The 16-lane (AVX-512) walk of a forest's compact records, for forest_walk.cpp only: the
// rows of a block step through each tree in lock step, and each row adds its leaf vectors
// in tree order, as the 8-lane and the scalar walks do.
#include <cstdint>

namespace deruzo::ensemble::wide_walk {

// A laid-out forest as the lanes read it: 8-byte records (threshold, then the word: left
// child << col_bits | column, or the leaf bit | slot << col_bits), per-tree record and leaf
// starts, and the leaf vectors of k_out values.
struct Records {
  const std::uint64_t* records;
  const std::int64_t* node_start;
  const std::int64_t* leaf_start;
  const float* leaves;
  // Per tree: the leading steps of every walk that stay on its first 32 records.
  const std::int32_t* top_steps;
  std::int64_t n_trees, n_cols, k_out;
  int col_bits;
};

// Walks the first rows of the n_rows at `rows` (n_rows * n_cols below 2^31) in whole spans
// of 16-lane vectors, adding to acc (k_out sums per row); returns how many it walked. Runs
// only where core::wide_kernels() holds.
template <bool kFlush>
std::int64_t walk16(const Records& forest, const float* rows, std::int64_t n_rows, float* acc);

}  // namespace deruzo::ensemble::wide_walk
