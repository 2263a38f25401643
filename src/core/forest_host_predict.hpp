#pragma once
// Flat forests: the entry checks on their counts, the per-tree and per-node checks of the
// flat-forest walk, the per-tree records and the row-parallel prediction of random-forest
// and extra-trees ensembles, and the worker count of every forest prediction.
//
// A flat forest is five caller arrays: tree_offsets (int32, n_trees + 1), feature (int32,
// n_nodes), threshold (float32, n_nodes), left_child (int32, n_nodes, tree-local, -1 for a
// leaf, the right child at left_child + 1) and leaf_values (float32, n_nodes x num_outputs).
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ensemble/decisiontree/decisiontree.hpp"
#include "extratrees/impl/decisiontree/flatnode.hpp"

namespace deruzo::core {

namespace rf_trees = ensemble::decisiontree;
namespace et_trees = extratrees::impl::decisiontree;

// Entry checks on the counts, each refusal `name` + the rule, in this order: n_cols in
// [1, 2^30]; n_trees in [1, 2^31 - 2]; num_outputs >= 1, n_nodes >= 1 and
// n_nodes * num_outputs within int32; n_nodes >= n_trees.
void check_forest_counts(const std::string& name, std::int64_t n_cols, std::int64_t n_trees,
                         std::int64_t num_outputs, std::int64_t n_nodes);
// `name` + ": n_rows must be in [1, 2^30]" unless 1 <= n_rows <= 2^30.
void check_forest_rows(const std::string& name, std::int64_t n_rows);
// Reads tree_offsets[0] and tree_offsets[n_trees] in place: `name` + ": tree_offsets must
// start at 0 and end at n_nodes" unless they are 0 and n_nodes.
void check_offset_ends(const std::string& name, const std::int32_t* tree_offsets, std::int64_t n_trees,
                       std::int64_t n_nodes);

// The node range [start, end) of tree t; refuses a span that is empty, negative or past
// n_nodes with the "forest host: tree_offsets are not a prefix scan ..." message.
std::pair<std::int64_t, std::int64_t> _tree_span(const std::int32_t* tree_offsets, std::int64_t t,
                                                 std::int64_t n_nodes);
// One node of the flat walk: a leaf (left_child -1) passes; otherwise its children must lie
// after it inside the tree and its column in [0, n_cols).
void _check_node(std::int32_t feature, std::int32_t left_child, std::int64_t node, std::int64_t tree_size,
                 std::int64_t n_cols);

// One record per tree, built from the caller's arrays read in place, checking every span
// and node on the way (the first refusal frees what was built). Both families give the
// same nodes and leaf vectors in their own record type.
std::vector<rf_trees::TreeMetaDataNode> rf_host_trees(const std::int32_t* tree_offsets, const std::int32_t* feature,
                                                      const float* threshold, const std::int32_t* left_child,
                                                      const float* leaf_values, std::int64_t n_trees,
                                                      std::int64_t n_nodes, std::int64_t n_cols,
                                                      std::int64_t num_outputs);
std::vector<et_trees::TreeMetaDataNode> et_host_trees(const std::int32_t* tree_offsets, const std::int32_t* feature,
                                                      const float* threshold, const std::int32_t* left_child,
                                                      const float* leaf_values, std::int64_t n_trees,
                                                      std::int64_t n_nodes, std::int64_t n_cols,
                                                      std::int64_t num_outputs);

// output[r, k] = (sum over trees in index order of the row's leaf value k, float32
// additions from +0) / float32(n_trees), for rows (n_rows x n_cols, row-major) into output
// (n_rows x num_outputs). A row goes left when threshold >= x (ties left, NaN right); the
// random forest reads a subnormal x as the zero of its sign, extra trees compare it as
// read. Rows run in min(ceil(n_rows / 64), workers) tasks under the caller's floating-point
// mode; the bits do not depend on the task count. Every check comes before any write.
void rf_host_predict(const std::vector<rf_trees::TreeMetaDataNode>& trees, std::span<const float> rows,
                     std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_trees, std::int64_t num_outputs,
                     std::span<float> output, std::int64_t requested_workers);
void et_host_predict(const std::vector<et_trees::TreeMetaDataNode>& trees, std::span<const float> rows,
                     std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_trees, std::int64_t num_outputs,
                     std::span<float> output, std::int64_t requested_workers);

// Workers of a forest prediction: `requested` when positive, else DERUZO_CPU_THREADS when
// it reads as a positive integer, else the physical core count; clamped to [1, 1024].
std::int64_t host_worker_count(std::int64_t requested);

// Rows walked through one tree before the next tree, for rows carrying `values_per_row`
// partial sums: a multiple of forest_walk_group() in [8, 256], keeping the sums near 64 KiB.
std::int64_t forest_row_block(std::int64_t values_per_row);
// Rows stepped in lock step through one tree, so that their node loads overlap.
inline constexpr std::int64_t forest_walk_group() { return 8; }

// Tasks of a row-parallel forest prediction: min(ceil(n_rows / 64), workers), at least 1.
std::int64_t forest_row_tasks(std::int64_t n_rows, std::int64_t requested);

}  // namespace deruzo::core
