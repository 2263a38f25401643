/*
 * Fits a forest by letting parallel tasks draw tree positions from one atomic counter. Each
 * position has its own result, failure flag and message, so tasks write without locks, and the
 * calling thread reads them after the tasks have ended. All tasks also refer to one share object
 * with the optional row-major matrix and the counts of waiting and growing trees. Refused input is
 * turned away before any of this is set up.
 */
#include "extratrees/impl/randomforest/host_forest.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/builder.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::extratrees::impl::randomforest::host_forest {

namespace {

using decisiontree::TreeMetaDataNode;
namespace bl = decisiontree::batched_levelalgo;

// A positive request wins; zero or a negative value falls back to the number of worker cores.
std::int64_t requested_workers() {
  const std::int64_t w = core::host_predict_threads_requested();
  return w > 0 ? w : static_cast<std::int64_t>(runtime::worker_core_count());
}

}  // namespace

Forest fit_forest_exact(std::span<const float> x, std::span<const float> labels, std::span<const std::int32_t> labels_q,
                        std::int32_t n_rows, std::int32_t n_cols, std::int32_t num_outputs,
                        const decisiontree::DecisionTreeParams& params, std::int32_t n_trees, std::uint64_t seed,
                        bool is_classification, float inv_label_scale, bool bootstrap, std::int32_t n_sampled_rows,
                        std::int64_t first_tree_id) {
  using std::to_string;
  // The sum is formed in 64 bits, and the bound keeps the narrowing of first_tree_id + pos to 32
  // bits in build lossless.
  if (first_tree_id < 0 || first_tree_id + n_trees >= (std::int64_t{1} << 31))
    throw Refusal("invalid global tree range");
  if (n_rows < 1) throw Refusal("Invalid n_rows " + to_string(n_rows));
  if (n_cols < 1) throw Refusal("Invalid n_cols " + to_string(n_cols));
  if (n_trees < 1) throw Refusal("Invalid n_trees " + to_string(n_trees));
  decisiontree::validity_check(params);
  if (num_outputs < 1) throw Refusal("num_outputs must be >= 1; got " + to_string(num_outputs));
  if (is_classification && num_outputs > 32)
    throw Refusal("the device score kernel is built for at most " + to_string(32) + " classes; got " +
                  to_string(num_outputs) + " (DEVIATION 172: shared sizing is comptime here)");
  if (static_cast<std::int64_t>(labels.size()) != n_rows || static_cast<std::int64_t>(labels_q.size()) != n_rows)
    throw Refusal("fit_forest_exact: labels and labels_q must both be n_rows long");
  const std::int32_t m = resolve_n_sampled_rows(n_rows, bootstrap, n_sampled_rows);
  // Widened before multiplying: 100000 rows by 30000 columns is 3e9 entries, more than a 32-bit
  // product can hold.
  if (static_cast<std::int64_t>(x.size()) < static_cast<std::int64_t>(n_rows) * n_cols)
    DERUZO_ABORT("fit_forest_exact: the feature matrix is shorter than n_rows * n_cols");

  const std::int64_t workers = std::min<std::int64_t>(requested_workers(), 1024);
  // Up to `workers` tasks that take whole trees in turn as they come free; once no tree
  // waits, the trees still growing share the workers out among themselves (the tail of a
  // fit). A tree's draws are keyed by its index alone, so neither choice changes a bit.
  const std::int64_t tasks = n_trees < 2 ? 1 : std::min<std::int64_t>(workers, n_trees);
  // The rows, row-major, once for all trees of the fit.
  const bool row_major = grower::level_grower::takes_columns(n_cols);
  // Must outlive every tree task, since they work through its address. The rows are filled in
  // before the tasks start.
  grower::level_grower::FitShare share;
  if (row_major) share.rows = grower::level_grower::row_matrix(x.data(), n_rows, n_cols, workers);
  share.trees_waiting.store(n_trees, std::memory_order_relaxed);
  std::atomic<std::int64_t> next_tree{0};
  // The counter hands out each position once, so no two tasks touch the same element of these
  // three vectors. The flags are bytes because vector<bool> packs its bits, and writes to
  // neighbouring flags would then race.
  std::vector<std::optional<TreeMetaDataNode>> slots(static_cast<std::size_t>(n_trees));
  std::vector<std::uint8_t> failed(static_cast<std::size_t>(n_trees), 0);
  std::vector<std::string> messages(static_cast<std::size_t>(n_trees));

  // Either fills the slot of pos or records its refusal. A refusal does not stop the other trees,
  // which is why the lowest failed one can be reported whatever the timing.
  auto build = [&](std::int64_t pos) {
    try {
      // m is already resolved and comes back unchanged: it is positive with bootstrap and equal to
      // n_rows without.
      const std::int32_t mk = resolve_n_sampled_rows(n_rows, bootstrap, m);
      const auto tree_id = static_cast<std::int32_t>(first_tree_id + pos);
      std::vector<std::int32_t> rows = ensemble::host::host_sampled_rows(seed, tree_id, bootstrap, n_rows, mk, {});
      bl::Dataset ds{x.data(), labels.data(), n_rows, n_cols, mk, n_cols, rows.data(), num_outputs};
      slots[pos] = bl::builder::train_tree_exact_host(ds, labels_q.data(), params, tree_id, seed, is_classification,
                                                      num_outputs, inv_label_scale, workers,
                                                      row_major ? &share : nullptr);
    } catch (const Refusal& r) {
      failed[pos] = 1;
      messages[pos] = r.what();
    }
  };
  // Each task leaves after drawing one position past the end, so next_tree finishes above n_trees.
  // Since build catches a Refusal, trees_growing is lowered again for a refused tree too.
  auto tree_task = [&](std::int64_t) {
    for (std::int64_t pos = next_tree.fetch_add(1); pos < n_trees; pos = next_tree.fetch_add(1)) {
      share.trees_waiting.fetch_sub(1, std::memory_order_relaxed);
      share.trees_growing.fetch_add(1, std::memory_order_relaxed);
      build(pos);
      share.trees_growing.fetch_sub(1, std::memory_order_relaxed);
    }
  };
  // A single task runs on the calling thread; its trees are still given the full worker count.
  if (tasks == 1) tree_task(0);
  else core::host_parallelize(tree_task, tasks);

  // The lowest failed tree is the first failure of the lowest failed chunk of trees, for
  // any way of cutting the trees into contiguous chunks.
  for (std::int64_t pos = 0; pos < n_trees; ++pos)
    if (failed[pos]) throw Refusal(messages[pos]);
  Forest forest;
  forest.num_outputs = num_outputs;
  forest.n_trees = n_trees;
  forest.trees.reserve(static_cast<std::size_t>(n_trees));
  // Slots are moved out in position order, so trees[k] is tree first_tree_id + k whichever task
  // finished first.
  for (auto& s : slots) {
    if (!s) DERUZO_ABORT("fit_forest_exact: a tree slot is empty after a run without failures");
    forest.trees.push_back(std::move(*s));
  }
  return forest;
}

}  // namespace deruzo::extratrees::impl::randomforest::host_forest
