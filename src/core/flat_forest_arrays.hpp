#pragma once
// The five arrays a flat forest travels as, read where the caller holds them: tree_offsets
// (int32, n_trees + 1), then a node each of feature (int32), threshold (float32) and
// left_child (int32), and num_outputs a node of leaf_values (float32). No node count
// travels with them.
#include <cstdint>

namespace deruzo::core {

struct FlatForestArrays {
  const std::int32_t* tree_offsets = nullptr;
  const std::int32_t* feature = nullptr;
  const float* threshold = nullptr;
  const std::int32_t* left_child = nullptr;
  const float* leaf_values = nullptr;
};

}  // namespace deruzo::core
