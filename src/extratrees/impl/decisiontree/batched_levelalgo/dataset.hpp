#pragma once
// The training data one tree is grown on: shared by address, never copied per tree.
#include <cstdint>

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo {

struct Dataset {
  const float* data = nullptr;    // n_rows x n_cols, column-major: row r of column c at c*n_rows + r
  const float* labels = nullptr;  // the raw labels; carried, nothing here reads them
  std::int32_t n_rows = 0;
  std::int32_t n_cols = 0;
  std::int32_t n_sampled_rows = 0;  // the root's row count
  std::int32_t n_sampled_cols = 0;  // carried; the builder derives its per-node column count itself
  std::int32_t* row_ids = nullptr;  // the tree's rows; each node owns a range, reordered in place
  std::int32_t num_outputs = 0;

  float value(std::int32_t row, std::int32_t col) const {
    return data[static_cast<std::int64_t>(col) * n_rows + row];
  }
};

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo
