#pragma once
// Per-row auxiliary outputs of a flat forest: the leaf reached in every tree, the staged
// means over the first 1, 2, ... trees, and the mean over all trees.
#include <cstdint>

#include "core/flat_forest_arrays.hpp"

namespace deruzo::core {

// x: n_rows x n_features float32; leaves (int32, n_rows x n_trees), staged (float32,
// n_rows x n_trees x num_outputs) and predictions (float32, n_rows x num_outputs) are each
// written only when not null. Rows run in order; per row the leaves, then the staged
// means, then the prediction. Means are float32 with subnormals flushed on the bits; a row
// goes left when key(x) <= key(threshold) (the resident groves' order key; `flush_input`
// reads a subnormal x as 0). Refuses "forest auxiliary outputs require valid finite trees
// and input" for a malformed walk, a non-finite input of a row whose output is computed or
// a non-finite running mean; outputs written before the refusal stay written.
void forest_auxiliary_host(const FlatForestArrays& model, const float* x, std::int32_t* leaves, float* staged,
                           float* predictions, std::int64_t n_rows, std::int64_t n_features, std::int64_t n_trees,
                           std::int64_t num_outputs, bool flush_input);

}  // namespace deruzo::core
