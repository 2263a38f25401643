/*
 * Grows one extra-trees decision tree and fills in its leaf values. After the shared start checks,
 * a tree goes either to the level grower or, when its columns, classes or label sums do not fit
 * that grower, to the plain builder here. The plain builder drives a node queue with two
 * callbacks: one finds a split for each node of a batch, the other partitions the rows of those
 * nodes. A split search scans each sampled column, draws one keyed threshold, scores it on integer
 * counts or sums and keeps the best candidate. Leaf values come last, since they read the final
 * row ranges.
 */
#include "extratrees/impl/decisiontree/batched_levelalgo/builder.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/fnv1a.hpp"
#include "core/parallel.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "extratrees/grower/node_queue.hpp"
#include "extratrees/grower/split_rules.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels_impl.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::builder {

namespace node_queue = grower::node_queue;
namespace split_rules = grower::split_rules;

namespace {

using core::fnv1a32_word;
using ensemble::host::host_pcg_next;
using ensemble::host::host_pcg_stream;
using node_queue::kParallelRows;
using split_rules::better;
using split_rules::Candidate;

// NaN count and the min and max of the other values of column c over the item's rows, in
// range order (the first number sets both); the values are gathered into `vals` when given.
struct ColumnRange {
  std::int64_t nan = 0;
  // Meaningful only while `seen` is true; an all-NaN or empty range leaves both at 0.
  float mn = 0.0f, mx = 0.0f;
  bool seen = false;
};

ColumnRange scan_column(const Dataset& ds, const NodeWorkItem& item, std::int32_t c, float* vals) {
  // The matrix is column-major. The product is taken in 64 bits because columns times rows can
  // pass the int32 range.
  const float* col = ds.data + static_cast<std::int64_t>(c) * ds.n_rows;
  ColumnRange r;
  for (std::int64_t j = 0; j < item.rows.count; ++j) {
    const float v = col[ds.row_ids[item.rows.begin + j]];
    // NaN values are stored too, so vals[j] stays paired with the j-th row of the range.
    if (vals) vals[j] = v;
    if (std::isnan(v)) {
      ++r.nan;
    } else if (!r.seen) {
      r.mn = r.mx = v;
      r.seen = true;
    } else {
      // The strict comparisons keep the value met first among equals, so with -0 and +0 the row
      // order decides which one stays.
      r.mn = v < r.mn ? v : r.mn;
      r.mx = v > r.mx ? v : r.mx;
    }
  }
  return r;
}

// The best valid candidate of `columns`, taken in list order.
Candidate best_candidate(const Dataset& ds, const std::int32_t* labels_q, const NodeWorkItem& item,
                         std::span<const std::int32_t> columns, std::int64_t n_acc, bool is_classification,
                         std::int32_t criterion, std::int32_t msl, std::uint64_t seed, std::int32_t tree_id,
                         std::uint32_t h_tie) {
  const std::int64_t n = item.rows.count, b = item.rows.begin;
  const auto node = static_cast<std::uint32_t>(item.node_id);
  // Starts out invalid, so the first valid candidate beats it whatever its score.
  Candidate best;

  // The node's labels and one column's values, gathered once so that the counting pass
  // reads them in sequence.
  std::vector<std::int32_t> lab(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) lab[j] = labels_q[ds.row_ids[b + j]];
  std::vector<float> vals(static_cast<std::size_t>(n));
  // Classification keeps one count per class, regression a single label sum in entry 0.
  const std::int64_t width = is_classification ? n_acc : 1;
  std::vector<std::int64_t> total(static_cast<std::size_t>(width), 0), left(static_cast<std::size_t>(width), 0);
  // Totals depend on the node's rows and not on the column, so the first splittable column
  // computes them and later ones reuse them. A node without such a column never pays for them.
  bool totals_known = false;

  for (const std::int32_t c : columns) {
    const ColumnRange range = scan_column(ds, item, c, vals.data());
    // Columns with a NaN are dropped here, so the comparisons with the threshold below see numbers
    // only.
    if (!split_rules::range_splittable(range.nan > 0, range.mn, range.mx)) continue;

    // The key is built from column, tree and node, not from the position in the list. A column
    // therefore gets the same threshold however the list is ordered or cut into chunks.
    const std::uint32_t key = fnv1a32_word(split_rules::threshold_key_prefix(c, tree_id), node);
    // A range of 2 to 6 with a draw of u = 0.25 gives 2 + 0.25 * 4 = 3. A result equal to the
    // maximum falls back to the minimum, so the largest value is not sent left.
    const float thr = split_rules::draw_threshold(seed, key, range.mn, range.mx);

    std::int64_t n_left = 0;
    std::fill(left.begin(), left.end(), 0);
    if (is_classification) {
      if (!totals_known) {
        // The bounds test keeps labels outside [0, n_acc) from writing past the vector; such a row
        // still counts towards n.
        for (std::int64_t j = 0; j < n; ++j)
          if (lab[j] >= 0 && lab[j] < n_acc) ++total[lab[j]];
        totals_known = true;
      }
      for (std::int64_t j = 0; j < n; ++j) {
        // Values equal to the threshold go left, which matters when the threshold is the minimum
        // itself: its rows then still form a left side.
        if (vals[j] <= thr) {
          ++n_left;
          if (lab[j] >= 0 && lab[j] < n_acc) ++left[lab[j]];
        }
      }
    } else {
      if (!totals_known) {
        for (std::int64_t j = 0; j < n; ++j) total[0] += lab[j];
        totals_known = true;
      }
      // Only the left sum is gathered; the score takes the right one as total minus left, which is
      // exact in integers.
      for (std::int64_t j = 0; j < n; ++j) {
        if (vals[j] <= thr) {
          ++n_left;
          left[0] += lab[j];
        }
      }
    }
    Candidate cand;
    cand.column = c;
    cand.threshold = thr;
    // Gains are requested here because the winner's gain goes into the Split. As a Gini example,
    // labels 0, 0, 1, 1 cut in the middle give num = 2*4 + 2*4 = 16 over den = 4, a score of 4.
    // Cutting off only the first row gives 3*1 + 1*5 = 8 over 3, so the middle cut wins.
    split_rules::score_candidate(cand, n, n_left, total.data(), left.data(), n_acc, is_classification, criterion, msl,
                                 true);
    if (!cand.valid) continue;
    // A column listed twice yields an identical candidate, which does not beat the first, so
    // duplicates change nothing.
    if (better(cand, best, h_tie)) best = cand;
  }
  return best;
}

}  // namespace

Split _exact_node_split(const Dataset& ds, const std::int32_t* labels_q, const NodeWorkItem& item,
                        std::span<const std::int32_t> columns, std::int64_t n_acc, bool is_classification,
                        std::int32_t criterion, std::int32_t msl, std::uint64_t seed, std::int32_t tree_id,
                        std::int64_t column_tasks) {
  // This must precede the clamp below, whose bounds would cross with zero columns. The default
  // Split stands for no split found.
  if (columns.empty() || item.rows.count == 0) return Split{};
  const std::uint32_t h_tie = split_rules::tie_seed(tree_id, item.node_id);
  const auto n_cols = static_cast<std::int64_t>(columns.size());
  // At most one task per column, so every chunk holds at least one.
  const std::int64_t tasks = std::clamp<std::int64_t>(column_tasks, 1, n_cols);
  std::vector<Candidate> bests(static_cast<std::size_t>(tasks));
  // Each task writes only its own slot of `bests` and reads shared data otherwise, so no locking
  // is needed.
  auto run = [&](std::int64_t i) {
    const auto [cb, ce] = core::task_range(i, n_cols, tasks);
    bests[i] = best_candidate(ds, labels_q, item, columns.subspan(cb, ce - cb), n_acc, is_classification, criterion,
                              msl, seed, tree_id, h_tie);
  };
  if (tasks == 1) run(0);
  else core::host_parallelize(run, tasks);
  // `better` orders valid candidates strictly (ties fall to the column hash, then the
  // column), so the best of the chunk bests is the best of the whole list.
  Candidate best = bests[0];
  for (std::int64_t i = 1; i < tasks; ++i)
    if (better(bests[i], best, h_tie)) best = bests[i];
  // Every column was unsplittable or left a side empty or too small, or its score was refused.
  if (!best.valid) return Split{};
  return Split{best.threshold, best.column, best.gain, best.n_left};
}

namespace {

// Constant over the item: all NaN, or no NaN and max <= min + 1e-7f.
bool column_constant(const Dataset& ds, const NodeWorkItem& item, std::int32_t c) {
  const ColumnRange r = scan_column(ds, item, c, nullptr);
  // A column mixing numbers and NaN is neither constant here nor splittable in the search. It
  // gives no candidate, yet it keeps a node from counting as all constant.
  return split_rules::range_constant(r.seen, r.nan > 0, r.mn, r.mx);
}

}  // namespace

// Stops at the first column that varies. An empty column list counts as all constant.
bool _exact_all_constant_host(const Dataset& ds, const NodeWorkItem& item, std::span<const std::int32_t> columns) {
  for (const std::int32_t c : columns)
    if (!column_constant(ds, item, c)) return false;
  return true;
}

// Lists columns in ascending order, so the same rows give the same list for the keyed pick.
// Columns holding both numbers and NaN are included, although the search cannot split on them.
std::vector<std::int32_t> _exact_rescue_columns_host(const Dataset& ds, const NodeWorkItem& item) {
  std::vector<std::int32_t> out;
  for (std::int32_t c = 0; c < ds.n_cols; ++c)
    if (!column_constant(ds, item, c)) out.push_back(c);
  return out;
}

void set_leaf_predictions_exact_host(const Dataset& ds, const std::int32_t* labels_q, TreeMetaDataNode& tree,
                                     std::span<const InstanceRange> node_ranges, float inv_label_scale,
                                     bool is_classification) {
  // Ranges are looked up by node index, so both vectors must run in parallel.
  if (tree.nodes.size() != node_ranges.size())
    throw Refusal("set_leaf_predictions_exact: " + std::to_string(tree.nodes.size()) + " nodes but " +
                  std::to_string(node_ranges.size()) + " instance ranges");
  const std::int64_t k_out = tree.num_outputs;
  // Every node gets k_out slots, so node v starts at v * k_out; the slots of inner nodes stay 0.
  tree.leaf_values.assign(tree.nodes.size() * static_cast<std::size_t>(k_out), 0.0f);
  std::vector<std::int32_t> count(static_cast<std::size_t>(k_out));
  for (std::size_t v = 0; v < tree.nodes.size(); ++v) {
    if (tree.nodes[v].left_child != -1) continue;
    const InstanceRange r = node_ranges[v];
    float* out = tree.leaf_values.data() + v * static_cast<std::size_t>(k_out);
    if (is_classification) {
      std::fill(count.begin(), count.end(), 0);
      std::int32_t total = 0;
      for (std::int64_t j = 0; j < r.count; ++j) {
        const std::int32_t y = labels_q[ds.row_ids[r.begin + j]];
        if (y >= 0 && y < k_out) ++count[y];
      }
      // The divisor is the number of labels counted, not the row count, so the class shares of a
      // leaf sum to 1 up to rounding.
      for (std::int64_t k = 0; k < k_out; ++k) total += count[k];
      for (std::int64_t k = 0; k < k_out; ++k) out[k] = static_cast<float>(count[k]) / static_cast<float>(total);
    } else {
      std::int64_t sum = 0;
      for (std::int64_t j = 0; j < r.count; ++j) sum += labels_q[ds.row_ids[r.begin + j]];
      const float rows = static_cast<float>(r.count);
      // The sum stays exact in int64 until this float32 division. With a label scale of 131072, a
      // sum of 655360 over 4 rows gives 163840, and the inverse scale brings that back to 1.25.
      out[0] = flush(inv_label_scale * (static_cast<float>(sum) / rows));
      for (std::int64_t k = 1; k < k_out; ++k) out[k] = flush(inv_label_scale * (0.0f / rows));
    }
  }
}

namespace {

// Everything the split search of one node reads.
struct SearchInputs {
  // The pointers are borrowed: dataset, labels and params must outlive every search that uses this
  // struct.
  const Dataset* ds;
  const std::int32_t* labels_q;
  const DecisionTreeParams* params;
  std::int32_t tree_id;
  std::uint64_t seed;
  bool is_classification;
  std::int64_t n_acc;
};

Split search_one(const SearchInputs& in, const NodeWorkItem& item, std::span<const std::int32_t> cols,
                 std::int64_t column_tasks) {
  const DecisionTreeParams& p = *in.params;
  Split s = _exact_node_split(*in.ds, in.labels_q, item, cols, in.n_acc, in.is_classification, p.split_criterion,
                              p.min_samples_leaf, in.seed, in.tree_id, column_tasks);
  // When all sampled columns are constant the first search found nothing, so replacing its result
  // loses no split. The row test matters because an empty node would report each column as
  // constant.
  if (item.rows.count >= 1 && _exact_all_constant_host(*in.ds, item, cols)) {
    const std::vector<std::int32_t> usable = _exact_rescue_columns_host(*in.ds, item);
    // An empty list means the node varies in no column at all, and it keeps its empty Split.
    if (!usable.empty()) {
      const std::int32_t picked = split_rules::rescue_pick(in.seed, in.tree_id, item.node_id, usable);
      // The ordinary search runs again on the one picked column, so the threshold key, leaf
      // minimum and scoring are unchanged. It can still come back without a split, for instance
      // when that column holds a NaN.
      s = _exact_node_split(*in.ds, in.labels_q, item, std::span<const std::int32_t>(&picked, 1), in.n_acc,
                            in.is_classification, p.split_criterion, p.min_samples_leaf, in.seed, in.tree_id);
    }
  }
  return s;
}

// Splits of a batch, in batch order; the columns of all its nodes are sampled first.
std::vector<Split> search_batch(const SearchInputs& in, std::span<const NodeWorkItem> batch, std::int64_t k,
                                std::int64_t inner_tasks) {
  // One flat table with k columns per node; the columns of node j start at j * k.
  std::vector<std::int32_t> cols(batch.size() * static_cast<std::size_t>(k), 0);
  const std::vector<std::int32_t> ids(batch.size(), in.tree_id);
  kernels::builder_kernels::sample_features_pertree_host(cols, batch, ids, in.seed, in.ds->n_cols, k);
  std::vector<Split> splits(batch.size());
  const auto items = static_cast<std::int64_t>(batch.size());
  std::int64_t rows = 0;
  for (const NodeWorkItem& item : batch) rows += item.rows.count;
  // Batches with few rows stay on one worker.
  const std::int64_t workers = rows < kParallelRows ? 1 : inner_tasks;
  // Nodes are spread over the workers first. With 8 workers, 2 nodes give 2 tasks of 4 column
  // tasks each, while 12 nodes give 8 tasks that search columns serially. The floor of 1 on items
  // below avoids dividing by zero.
  const std::int64_t tasks = std::min(workers, items);
  // Workers left over by a small batch search a node's columns.
  const std::int64_t column_tasks = std::max<std::int64_t>(1, workers / std::max<std::int64_t>(items, 1));
  // Writes only splits[j], so results keep batch order whichever task finishes first.
  auto run = [&](std::int64_t j) {
    splits[j] = search_one(in, batch[j], std::span<const std::int32_t>(cols.data() + j * k, k), column_tasks);
  };
  // Each node's search is pure, so tasks may take any share of the batch.
  if (tasks <= 1) {
    for (std::int64_t j = 0; j < items; ++j) run(j);
  } else {
    core::host_parallelize(
        [&](std::int64_t i) {
          const auto [b, e] = core::task_range(i, items, tasks);
          for (std::int64_t j = b; j < e; ++j) run(j);
        },
        tasks);
  }
  return splits;
}

}  // namespace

namespace {

// The checks every growth starts with, in order; returns the per-node column count k.
std::int64_t start_checks(const Dataset& ds, const DecisionTreeParams& params, std::int64_t n_acc) {
  // Parameters are validated first, since the checks below and the column count rely on them.
  validity_check(params);
  // A max_leaf_nodes of -1 means no leaf limit; any other value selects best-first growth.
  const bool best_first = params.max_leaf_nodes != -1;
  if (ds.num_outputs != n_acc)
    throw Refusal(std::string(best_first ? "train_tree_exact_bestfirst" : "train_tree_exact") +
                  ": dataset.num_outputs is " + std::to_string(ds.num_outputs) + " but n_acc is " +
                  std::to_string(n_acc));
  if (best_first && params.max_batch_size < 2)
    throw Refusal(
        "max_leaf_nodes needs max_batch_size >= 2: a best-first cycle searches both children of the node it "
        "expands, and a batch of one cannot hold them (DEVIATION 469). Got max_batch_size " +
        std::to_string(params.max_batch_size));
  // The product is taken in float32 and truncated: 10 columns at 0.25 give 2, and at 0.05 give 0,
  // which is raised to 1 so that a node has a column to search.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<float>(ds.n_cols) * params.max_features));
}

// The grown tree with the leaf values of every leaf over its rows.
TreeMetaDataNode with_leaves(const Dataset& ds, const std::int32_t* labels_q, NodeQueue&& q,
                             float inv_label_scale, bool is_classification) {
  // Only the tree member is moved out, so q.node_ranges is still intact for the next call.
  TreeMetaDataNode tree = std::move(q.tree);
  set_leaf_predictions_exact_host(ds, labels_q, tree, q.node_ranges, inv_label_scale, is_classification);
  return tree;
}

}  // namespace

TreeMetaDataNode train_tree_exact_reference(const Dataset& ds, const std::int32_t* labels_q,
                                            const DecisionTreeParams& params, std::int32_t tree_id,
                                            std::uint64_t seed, bool is_classification, std::int64_t n_acc,
                                            float inv_label_scale, std::int64_t inner_tasks) {
  const std::int64_t k = start_checks(ds, params, n_acc);
  NodeQueue q(params, ds.n_sampled_rows, static_cast<std::int32_t>(n_acc), tree_id, 0);
  // Holds addresses of the caller's dataset and params; it is used only by the callbacks below,
  // within this call.
  const SearchInputs in{&ds, labels_q, &params, tree_id, seed, is_classification, n_acc};
  node_queue::grow(
      q, [&](std::span<const NodeWorkItem> batch) { return search_batch(in, batch, k, inner_tasks); },
      [&](std::span<const NodeWorkItem> items, std::span<const Split> splits) {
        // splits[j] belongs to items[j], so the two spans must keep the same order.
        for (std::size_t j = 0; j < items.size(); ++j)
          kernels::builder_kernels_impl::partition_samples(ds, splits[j], items[j], 128);
      });
  // Runs after growth has finished, because leaf ranges index row_ids as the partitioning left it.
  return with_leaves(ds, labels_q, std::move(q), inv_label_scale, is_classification);
}

TreeMetaDataNode train_tree_exact_host(const Dataset& ds, const std::int32_t* labels_q,
                                       const DecisionTreeParams& params, std::int32_t tree_id, std::uint64_t seed,
                                       bool is_classification, std::int64_t n_acc, float inv_label_scale,
                                       std::int64_t inner_tasks, const level_grower::FitShare* share) {
  const std::int64_t k = start_checks(ds, params, n_acc);
  // Any one failed condition sends the whole tree to the plain builder. Class counts are limited
  // for classification only, and label sums over the sampled rows are checked for regression only.
  // The plain builder derives k again by itself.
  if (!level_grower::takes_columns(ds.n_cols) || (is_classification && !level_grower::takes_classes(n_acc)) ||
      (!is_classification && !level_grower::sums_fit(labels_q, ds.row_ids, ds.n_sampled_rows)))
    return train_tree_exact_reference(ds, labels_q, params, tree_id, seed, is_classification, n_acc, inv_label_scale,
                                      inner_tasks);
  // A caller that passes a share supplies the row matrix, which spares building one for this tree.
  if (share != nullptr)
    return with_leaves(ds, labels_q,
                       level_grower::grow_tree(share->rows, ds, labels_q, params, tree_id, seed, is_classification,
                                               n_acc, k, inner_tasks, share),
                       inv_label_scale, is_classification);
  // Built for this tree alone and kept as a local, so it outlives the grow_tree call that reads
  // it.
  const level_grower::RowMatrix own = level_grower::row_matrix(ds.data, ds.n_rows, ds.n_cols, inner_tasks);
  return with_leaves(ds, labels_q,
                     level_grower::grow_tree(own, ds, labels_q, params, tree_id, seed, is_classification, n_acc, k,
                                             inner_tasks),
                     inv_label_scale, is_classification);
}

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::builder
