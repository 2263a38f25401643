#pragma once
// The extra-trees forest driver: input checks, per-tree rows, trees in parallel tasks.
#include <cstdint>
#include <span>

#include "extratrees/impl/decisiontree/decisiontree.hpp"
#include "extratrees/impl/randomforest/randomforest.hpp"

namespace deruzo::extratrees::impl::randomforest::host_forest {

// Fits trees first_tree_id .. first_tree_id + n_trees - 1 of a forest. x: n_rows x n_cols
// float32, column-major; labels and labels_q (class id or quantised target): n_rows each.
// Every random draw of a tree is keyed by (seed, global tree index), so the forest is the
// same for every worker count and shard fits join into one forest. Refuses, in order: a
// tree range outside [0, 2^31), non-positive counts, invalid tree parameters, num_outputs
// < 1, more than 32 classes, label lists of another length, a bad per-tree row count;
// then the lowest-numbered failed tree task's message.
Forest fit_forest_exact(std::span<const float> x, std::span<const float> labels, std::span<const std::int32_t> labels_q,
                        std::int32_t n_rows, std::int32_t n_cols, std::int32_t num_outputs,
                        const decisiontree::DecisionTreeParams& params, std::int32_t n_trees, std::uint64_t seed,
                        bool is_classification, float inv_label_scale, bool bootstrap, std::int32_t n_sampled_rows,
                        std::int64_t first_tree_id);

}  // namespace deruzo::extratrees::impl::randomforest::host_forest
