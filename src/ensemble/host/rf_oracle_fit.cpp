// The forest fit driver: checks, warnings, data preparation and the trees.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "checks/fixed_point.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/abs_sum_blocked_host.hpp"
#include "core/parallel.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "ensemble/host_layout.hpp"

namespace deruzo::ensemble::host {

namespace {

constexpr std::int64_t kInt32Max = 2147483647;
// Below 2^19 cells the flush stays on the calling thread.
constexpr std::int64_t kFlushSerialCells = 524288;

std::string str(std::int64_t v) { return std::to_string(v); }

// The first failing rule throws, so the order of the tests decides which message a caller with
// several bad fields sees. is_classifier matters only to the last test, which pairs the criterion
// with the objective.
void check_fields(const RfHostParams& p, bool is_classifier) {
  const std::int64_t c = p.split_criterion;
  if (c == kMae)
    throw Refusal(
        "split_criterion=MAE is not supported by cuML either -- `validity_check` refuses it at decisiontree.cu:28 "
        "and randomforest_common.pyx:147 raises NotImplementedError. There is no upstream MAE path to implement.");
  if (c < 0 || c > 7)
    throw Refusal("split_criterion=" + str(c) +
                  " is not a CRITERION; algo_helper.h:10-18 enumerates 0 (GINI) through 7 (CRITERION_END).");
  if (p.max_depth < 0) throw Refusal("Invalid max depth " + str(p.max_depth));
  if (p.max_leaves != -1 && p.max_leaves < 1) throw Refusal("Invalid max leaves " + str(p.max_leaves));
  // Written as a negated range test because a NaN makes both comparisons false and so is refused
  // too; max_samples below is tested the same way.
  if (!(p.max_features > 0.0f && p.max_features <= 1.0f))
    throw Refusal("max_features value " + fmt_f32(p.max_features) + " outside permitted (0, 1] range");
  if (p.n_bins < 1) throw Refusal("Invalid max_n_bins " + str(p.n_bins));
  if (p.n_bins > 1024) throw Refusal("max_n_bins should not be larger than 1024");
  if (p.min_samples_leaf < 1)
    throw Refusal("Invalid value for min_samples_leaf " + str(p.min_samples_leaf) + ". Should be >= 1.");
  if (p.min_samples_split < 2)
    throw Refusal("Invalid value for min_samples_split: " + str(p.min_samples_split) + ". Should be >= 2.");
  if (p.n_trees < 1) throw Refusal("Invalid n_trees " + str(p.n_trees));
  if (!(p.max_samples > 0.0f && p.max_samples <= 1.0f))
    throw Refusal("max_samples value " + fmt_f32(p.max_samples) + " outside permitted (0, 1] range");
  if (p.n_streams < 1) throw Refusal("Invalid n_streams " + str(p.n_streams));
  if (p.max_batch_size < 1) throw Refusal("rf host: max_batch_size must be >= 1");
  // A criterion can lie in 0 to 7 and still belong to the other objective, such as kGini for a
  // regressor. kCriterionEnd passes for both, since rf_host_fit later turns it into the default of
  // the objective.
  const bool arm = is_classifier ? (c == kGini || c == kEntropy || c == kCriterionEnd)
                                 : (c == kMse || c == kPoisson || c == kGamma || c == kInverseGaussian ||
                                    c == kCriterionEnd);
  if (!arm)
    throw Refusal("rf host: split criterion " + str(c) + " has no arm in the " +
                  (is_classifier ? "classification" : "regression") + " objective (DEVIATION 407)");
}

// A fixed-point scale must be a normal float32 for the scaled sums and their division.
bool scale_in_f32_range(double scale) { return scale >= 1.1754943508222875e-38 && scale <= 3.4028234663852886e38; }

// The ranges handed to the tasks write x in place and must not overlap.
void flush_cells(std::vector<float>& x) {
  const auto n = static_cast<std::int64_t>(x.size());
  auto run = [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) x[i] = flush(x[i]);
  };
  if (n < kFlushSerialCells) run(0, n);
  else core::parallel_ranges(n, run);
}

}  // namespace

// Rounds the float32 product to the nearest count, halves up: 10 rows at 0.25 give 2.5, k is 2,
// the remainder 0.5 reaches the limit and the result is 3. One row at 0.25 gives 0, which
// rf_host_fit refuses.
std::int64_t rf_sample_count(std::int64_t n_rows, float max_samples) {
  const float p = static_cast<float>(n_rows) * max_samples;
  const auto k = static_cast<std::int64_t>(p);
  return p - static_cast<float>(k) >= 0.5f ? k + 1 : k;
}

// Runs in a fixed order: every shape and field check comes before the first warning, the warnings
// adjust p before anything is derived from it, and the prepared data is complete before the first
// tree starts. The trees are grown independently into their own slots and then joined in tree
// order, so the layout of the forest does not depend on which task finishes first.
RfHostForest rf_host_fit(std::vector<float> x, std::span<const std::int32_t> codes, std::span<const float> targets,
                         std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_classes, bool is_classifier,
                         RfHostParams params, float target_scale, std::int64_t tree_offset,
                         std::span<const float> weights, bool want_importance) {
  // params was passed by value, so the changes to n_bins and max_samples below stay inside this
  // call.
  RfHostParams& p = params;
  // Compared without forming tree_offset + n_trees, which overflows for an offset near 2^63.
  if (tree_offset < 0 || tree_offset > kInt32Max - std::int64_t{p.n_trees}) throw Refusal("invalid global tree range");
  if (n_rows < 1) throw Refusal("Invalid n_rows " + str(n_rows));
  if (n_cols < 1) throw Refusal("Invalid n_cols " + str(n_cols));
  // The int32 bounds matter beyond the size test, because row numbers are later stored as int32.
  if (n_rows > kInt32Max || n_cols > kInt32Max || static_cast<__int128>(n_rows) * n_cols != static_cast<__int128>(x.size()))
    throw Refusal("rf host: x must hold n_rows * n_cols values");
  if (is_classifier) {
    if (static_cast<std::int64_t>(codes.size()) != n_rows) throw Refusal("rf host: y must hold n_rows class codes");
    // With at least one row, passing this loop also proves that n_classes is at least 1 for a
    // classifier.
    for (std::int32_t c : codes)
      if (c < 0 || c >= n_classes) throw Refusal("rf host: class codes must lie in [0, n_classes)");
  } else if (static_cast<std::int64_t>(targets.size()) != n_rows) {
    throw Refusal("rf host: y must hold n_rows targets");
  }
  // The field checks come ahead of the NaN scan, so a bad setting is refused without walking the
  // whole matrix.
  check_fields(p, is_classifier);
  if (has_nan_f32_threaded(x.data(), static_cast<std::int64_t>(x.size())))
    throw Refusal(
        "X contains NaN; the forest has no missing-value arm (a NaN bins left but partitions right, and the fit "
        "would not terminate)");
  const bool weighted = !weights.empty();
  // A weighted regressor gets past this line only with bootstrap, where the weights go into qcdf.
  // The weighted path without bootstrap further down therefore sees classifiers only.
  if (!is_classifier && weighted && !p.bootstrap) throw Refusal("rf host: row weights reach the classifier only");
  // A NaN or infinite target, or a scale outside float32, cannot enter the fixed-point sums.
  if (!is_classifier) {
    for (float t : targets)
      if (!std::isfinite(t)) throw Refusal("rf host: regression targets must be finite");
    if (!scale_in_f32_range(target_scale)) throw Refusal("regression targets exceed Float32 fixed-point scale range");
  }

  // Only this local holds the resolved criterion; p.split_criterion may still be kCriterionEnd, so
  // the split code has to read the criterion field rather than the one in params.
  const std::int64_t criterion =
      p.split_criterion == kCriterionEnd ? (is_classifier ? kGini : kMse) : p.split_criterion;
  // The limit is n_rows and not the sampled count: 128 bins on 100 rows become 100 even when
  // max_samples is 0.5. It has to be applied before the quantiles are computed, as they take
  // p.n_bins.
  if (p.n_bins > n_rows) {
    std::fputs(
        "WARN: The number of bins, `n_bins` is greater than the number of samples used for training. Changing "
        "`n_bins` to number of training samples.\n",
        stdout);
    std::fflush(stdout);
    p.n_bins = n_rows;
  }
  // Resetting the value keeps the params that the trees see in line with the full row count used
  // here.
  if (!p.bootstrap && p.max_samples != 1.0f) {
    std::fputs(
        "WARN: If bootstrap sampling is disabled, max_samples value is ignored and whole dataset is used for "
        "building each tree\n",
        stdout);
    std::fflush(stdout);
    p.max_samples = 1.0f;
  }
  const std::int64_t n_sampled = p.bootstrap ? rf_sample_count(n_rows, p.max_samples) : n_rows;
  // Only bootstrap can get here with 0, since n_rows was checked to be at least 1.
  if (n_sampled < 1)
    throw Refusal("max_samples " + fmt_f32(p.max_samples) + " x n_rows " + str(n_rows) + " rounds to " +
                  str(n_sampled) + " sampled rows; a tree needs at least one");

  // x is this call's own vector, so it can be changed in place. The flush must precede the
  // quantiles so that the bin edges and the trees are formed from the same values.
  flush_cells(x);
  const RfHostQuantiles quantiles = host_compute_quantiles(x, n_rows, n_cols, p.n_bins, p.seed);

  std::vector<std::uint64_t> qcdf;
  std::vector<std::int32_t> weighted_rows;
  float weight_scale = 0.0f;
  if (weighted) {
    host_weight_cdf(weights, n_rows);
    if (p.bootstrap) qcdf = host_weight_qcdf(weights, n_rows);
  }
  if (weighted && !p.bootstrap) {
    // The scale is chosen from the sum of absolute weights and range-checked as a double, before
    // the narrowing to float could turn it into infinity or lose its precision.
    const double s = core::host_abs_sum_blocked(weights.data(), n_rows);
    const double scale = checks::fixed_point::choose_scale(s, n_rows);
    if (!scale_in_f32_range(scale)) throw Refusal("class weights exceed Float32 fixed-point scale range");
    weight_scale = static_cast<float>(scale);
    // Lists the rows of non-zero weight in ascending order: weights 0, 2, 0, 1 give rows 1 and 3.
    // Without bootstrap n_sampled equals n_rows, so the size bound cuts nothing off.
    for (std::int64_t r = 0; r < n_rows && static_cast<std::int64_t>(weighted_rows.size()) < n_sampled; ++r)
      if (weights[r] != 0.0f) weighted_rows.push_back(static_cast<std::int32_t>(r));
  }

  // The product is truncated and then raised to at least one column: 10 columns at 0.25 give 2,
  // while 3 columns at 0.25 give 0 and become 1.
  std::int64_t n_sampled_cols = static_cast<std::int64_t>(static_cast<float>(n_cols) * p.max_features);
  if (n_sampled_cols <= 0) n_sampled_cols = 1;
  // The float32 product can exceed n_cols: 16777219 columns convert to 16777220, so max_features
  // of 1 would ask for one column too many.
  if (n_sampled_cols > n_cols) throw Refusal("n_sampled_cols must be in [1, n_cols]; got " + str(n_sampled_cols));
  // Division rounded up, so that the rounds together cover every column: 10 columns taken 3 at a
  // time need 12 / 3 = 4 rounds.
  const std::int64_t col_rounds = (n_cols + n_sampled_cols - 1) / n_sampled_cols;

  RfTreeInputs in;
  // The inputs keep the addresses of the local quantiles and p, so both must stay in place and
  // unchanged until the last tree is done.
  in.split.quantiles = &quantiles;
  in.split.codes = codes;
  in.split.targets = targets;
  in.split.weights = weights;
  in.split.is_classifier = is_classifier;
  in.split.n_outputs = is_classifier ? n_classes : 1;
  in.split.n_rows = n_rows;
  in.split.n_cols = n_cols;
  in.split.params = &p;
  in.split.criterion = criterion;
  in.split.target_scale = target_scale;
  in.split.weight_scale = weight_scale;
  in.x = x;
  in.weighted_rows = weighted_rows;
  // weighted_rows is also empty when it was never built, so a separate flag says when the list
  // applies.
  in.use_weighted_rows = weighted && !p.bootstrap;
  in.n_classes = n_classes;
  in.tree_offset = tree_offset;
  in.n_sampled = n_sampled;
  in.n_sampled_cols = n_sampled_cols;
  in.col_rounds = col_rounds;
  in.qcdf = qcdf;
  in.want_importance = want_importance;

  const std::int64_t n_trees = p.n_trees;
  std::vector<_RfHostTree> trees(static_cast<std::size_t>(n_trees));
  const std::int64_t tasks = n_trees < 2 ? 1 : core::host_task_count(n_trees);
  if (tasks == 1) {
    for (std::int64_t t = 0; t < n_trees; ++t) trees[t] = _rf_host_tree(t, in);
  } else {
    // A failing tree stops its task; the lowest failing task holds the lowest failing tree.
    // Its exception (a refusal, an allocation failure) is raised again on this thread, as
    // the serial loop would raise it: none may leave a worker.
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(tasks));
    // Each task writes only trees[lo, hi) and its own failures slot, so no lock is needed.
    core::host_parallelize(
        [&](std::int64_t i) {
          auto [lo, hi] = core::task_range(i, n_trees, tasks);
          try {
            for (std::int64_t t = lo; t < hi; ++t) trees[t] = _rf_host_tree(t, in);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        },
        tasks);
    for (const std::exception_ptr& f : failures)
      if (f) std::rethrow_exception(f);
  }

  // The nodes are counted before any copying, because the total must be known to fit int32 before
  // offsets are narrowed, and it also sizes the reserves.
  std::int64_t total = 0;
  for (const _RfHostTree& t : trees) total += static_cast<std::int64_t>(t.feature.size());
  if (total > kInt32Max) throw Refusal("rf host: the forest holds more nodes than int32 offsets can index");

  RfHostForest forest;
  forest.n_trees = n_trees;
  forest.num_outputs = n_classes;
  forest.tree_offsets.reserve(static_cast<std::size_t>(n_trees + 1));
  // The leading 0 gives n_trees + 1 offsets, tree t owning nodes [offsets[t], offsets[t + 1]).
  // Trees of 3 and 5 nodes give 0, 3, 8.
  forest.tree_offsets.push_back(0);
  forest.feature.reserve(static_cast<std::size_t>(total));
  forest.threshold.reserve(static_cast<std::size_t>(total));
  forest.left_child.reserve(static_cast<std::size_t>(total));
  forest.leaf_values.reserve(static_cast<std::size_t>(total * n_classes));
  for (_RfHostTree& t : trees) {
    forest.feature.insert(forest.feature.end(), t.feature.begin(), t.feature.end());
    forest.threshold.insert(forest.threshold.end(), t.threshold.begin(), t.threshold.end());
    // Child indices are copied without adding the tree's offset, so they keep the numbering of
    // their own tree.
    forest.left_child.insert(forest.left_child.end(), t.left_child.begin(), t.left_child.end());
    if (want_importance) {
      forest.node_gain.insert(forest.node_gain.end(), t.node_gain.begin(), t.node_gain.end());
      forest.node_count.insert(forest.node_count.end(), t.node_count.begin(), t.node_count.end());
    }
    forest.leaf_values.insert(forest.leaf_values.end(), t.leaf_values.begin(), t.leaf_values.end());
    // Must follow the insert into feature, whose new size is the end of this tree.
    forest.tree_offsets.push_back(static_cast<std::int32_t>(forest.feature.size()));
    // Drops the tree's arrays once they are copied, so the forest and all the trees are not held
    // in full together.
    t = _RfHostTree{};
  }
  return forest;
}

}  // namespace deruzo::ensemble::host
