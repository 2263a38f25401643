#pragma once
// Exact growth of one extremely randomized tree: hashed random thresholds, exactly
// compared split scores, level-wise or best-first growth, leaf fractions or means.
#include <cstdint>
#include <span>
#include <vector>

#include "extratrees/grower/level_grower.hpp"
#include "extratrees/grower/node_queue.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/dataset.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/split.hpp"
#include "extratrees/impl/decisiontree/decisiontree.hpp"
#include "extratrees/impl/decisiontree/flatnode.hpp"

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::builder {

namespace level_grower = grower::level_grower;

// The growth state of one tree under the builder's name for it; the grower owns the type.
using NodeQueue = grower::node_queue::NodeQueue;

using kernels::builder_kernels::InstanceRange;
using kernels::builder_kernels::NodeWorkItem;

// The best split of `item` over `columns` (in list order): one threshold per column drawn
// from (seed, tree_id, node, column) between the node's min and max, scored exactly (Gini
// and squared error as integer fractions; entropy, Poisson, gamma and inverse Gaussian by
// their fixed float32 steps), ties broken by a keyed column hash. labels_q: class id or
// quantised target per row id. Column -1 when no candidate is valid. Reads only.
// `column_tasks` > 1 searches the columns in that many tasks; the split is the same.
Split _exact_node_split(const Dataset& dataset, const std::int32_t* labels_q, const NodeWorkItem& item,
                        std::span<const std::int32_t> columns, std::int64_t n_acc, bool is_classification,
                        std::int32_t split_criterion, std::int32_t min_samples_leaf, std::uint64_t seed,
                        std::int32_t tree_id, std::int64_t column_tasks = 1);

// True when every listed column is constant over the item's rows (all NaN, or no NaN and
// max <= min + 1e-7f); true for a node without rows.
bool _exact_all_constant_host(const Dataset& dataset, const NodeWorkItem& item, std::span<const std::int32_t> columns);
// The columns 0 .. n_cols - 1 that are not constant over the item's rows, ascending.
std::vector<std::int32_t> _exact_rescue_columns_host(const Dataset& dataset, const NodeWorkItem& item);

// Leaf values of every leaf over its range: class fractions, or the mean quantised target
// times inv_label_scale (sums in 64 bits, so repeated bootstrap rows cannot wrap them).
void set_leaf_predictions_exact_host(const Dataset& dataset, const std::int32_t* labels_q, TreeMetaDataNode& tree,
                                     std::span<const InstanceRange> node_ranges, float inv_label_scale,
                                     bool is_classification);

// Grows one tree over dataset.row_ids[0, n_sampled_rows) (reordered in place). n_acc must
// equal dataset.num_outputs. Refuses as validity_check and the column sampler do, and a
// best-first growth with max_batch_size < 2. `inner_tasks` > 1 spreads the work of the
// tree over that many tasks; the tree is the same for every value. Data of at most 64
// columns grows on the level grower, from `share` (what the trees of a fit share) or from a
// row-major copy made here; wider data, more than 32 classes, and regression labels whose
// sums could leave 32 bits grow on the plain builder below. Both give the same tree.
TreeMetaDataNode train_tree_exact_host(const Dataset& dataset, const std::int32_t* labels_q,
                                       const DecisionTreeParams& params, std::int32_t tree_id, std::uint64_t seed,
                                       bool is_classification, std::int64_t n_acc, float inv_label_scale,
                                       std::int64_t inner_tasks = 1, const level_grower::FitShare* share = nullptr);

// The plain builder: every node's split by _exact_node_split over the column-major data,
// partitioned by partition_samples. The reference the level grower is tested against.
TreeMetaDataNode train_tree_exact_reference(const Dataset& dataset, const std::int32_t* labels_q,
                                            const DecisionTreeParams& params, std::int32_t tree_id,
                                            std::uint64_t seed, bool is_classification, std::int64_t n_acc,
                                            float inv_label_scale, std::int64_t inner_tasks = 1);

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::builder
