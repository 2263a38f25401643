/*
 * Turns the caller's settings and a data shape into a fit plan, or refuses them. Unsupported
 * settings are rejected first, then the feature rule becomes a column count, and the tree
 * parameters built from it get a last validity check. After a fit, the same plan tells whether a
 * tree reached the depth cap.
 */
#include "extratrees/estimator.hpp"

#include <algorithm>
#include <string>

#include "common/refusal.hpp"
#include "common/text.hpp"
#include "extratrees/checks/fixed_point.hpp"

namespace deruzo::extratrees::estimator {

namespace {

// Counts up in integers, so the root is rounded down without floating-point error: 10 gives 3.
std::int64_t isqrt(std::int64_t n) {
  std::int64_t r = 0;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

// The largest r with 2^r <= n: 10 gives 3. An n of 1 gives 0, which the caller raises to 1.
std::int64_t ilog2(std::int64_t n) {
  std::int64_t r = 0;
  while ((std::int64_t{2} << r) <= n) ++r;
  return r;
}

// Needs n >= 1, which resolve checks beforehand; the result then lies in [1, n].
std::int64_t features_per_node(const ExtraTreesConfig& c, std::int64_t n) {
  using std::to_string;
  switch (c.max_features) {
    case -3: return n;
    case -1: return std::max<std::int64_t>(1, isqrt(n));
    case -2: return std::max<std::int64_t>(1, ilog2(n));
    case 0: {
      const double f = c.max_features_fraction;
      if (!(f > 0.0 && f <= 1.0))
        throw Refusal("max_features as a fraction must be in (0, 1]; got " + fmt_f64(f));
      // Truncates, then keeps at least one column: 0.3 of 7 gives 2, and 0.1 of 5 gives 0, raised
      // to 1.
      return std::max<std::int64_t>(1, static_cast<std::int64_t>(f * static_cast<double>(n)));
    }
    default: break;
  }
  if (c.max_features > n)
    throw Refusal("max_features=" + to_string(c.max_features) + " exceeds n_features=" + to_string(n));
  // The named negative specs returned above, so a negative value here has no meaning.
  if (c.max_features < 0) throw Refusal("unknown max_features spec " + to_string(c.max_features));
  return c.max_features;
}

}  // namespace

FitPlan resolve(const ExtraTreesConfig& c, std::int64_t n_rows, std::int64_t n_features) {
  using std::to_string;
  if (c.min_weight_fraction_leaf != 0.0)
    throw Refusal(
        "min_weight_fraction_leaf is not implemented: it is a fraction of the total SAMPLE WEIGHT, and "
        "sample_weight is unimplemented (see NOT_IMPLEMENTED.tsv and DEVIATION 144, whose exact integer "
        "comparison assumes unweighted counts). Only the default 0.0 is accepted.");
  if (c.monotonic_cst)
    throw Refusal(
        "monotonic_cst is not implemented: sklearn enforces it as a fourth rejection branch in the split search "
        "(_splitter.pyx:679-689) and cuML has no counterpart at all. DEVIATION 154.");
  if (c.class_weight)
    throw Refusal(
        "class_weight is not implemented: it becomes a per-sample weight, and sample_weight is unimplemented. "
        "See NOT_IMPLEMENTED.tsv.");
  if (c.oob_score)
    throw Refusal(
        "oob_score=True is not implemented: out-of-bag scoring needs the per-tree bootstrap MASK (cuML "
        "RowSampler::store_bootstrap_mask, randomforest.cuh:170-183), which neither this lane nor ensemble/ "
        "carries. The bootstrap itself IS implemented (DEVIATION 460); only its complement set is not.");
  // A max_samples of 0 means unset. This test precedes the sign test, so a negative count without
  // bootstrap gets this message.
  if (c.max_samples != 0 && !c.bootstrap)
    throw Refusal(
        "max_samples applies only when bootstrap=True; sklearn itself raises for this combination "
        "(_forest.py:411-416).");
  if (c.max_samples < 0)
    throw Refusal("max_samples must resolve to a count >= 1 (sklearn's _get_n_samples_bootstrap); got " +
                  to_string(c.max_samples));
  if (c.warm_start)
    throw Refusal(
        "warm_start=True is not implemented: there is no incremental fit here, and accepting it would silently "
        "refit from scratch.");
  if (c.ccp_alpha != 0.0)
    throw Refusal(
        "ccp_alpha is not implemented: cost-complexity pruning is a post-processing pass over a fitted tree that "
        "neither cuML nor this implementation implements. Only the default 0.0 is accepted.");
  if (c.n_estimators < 1) throw Refusal("n_estimators must be >= 1; got " + to_string(c.n_estimators));
  if (n_features < 1) throw Refusal("n_features must be >= 1; got " + to_string(n_features));
  // k goes into the plan as a count and into the tree parameters as a fraction: 3 of 10 becomes
  // 0.35, and 0.35 * 10 truncates back to 3.
  const std::int64_t k = features_per_node(c, n_features);

  FitPlan plan;
  DecisionTreeParams& p = plan.params;
  if (c.max_depth >= 0) {
    p.max_depth = c.max_depth;
  } else {
    // 1000 rows give 10 + 16 = 26. Raising the row count to at least 2 keeps ceil_log2 from
    // refusing an empty input.
    p.max_depth = static_cast<std::int32_t>(checks::fixed_point::ceil_log2(std::max<std::int64_t>(n_rows, 2)) + 16);
    plan.max_depth_defaulted = true;
  }
  p.max_leaves = c.max_leaves;
  p.min_samples_leaf = c.min_samples_leaf;
  p.min_samples_split = c.min_samples_split;
  p.min_impurity_decrease = c.min_impurity_decrease;
  p.max_leaf_nodes = c.max_leaf_nodes;
  p.split_criterion = c.criterion;
  p.max_batch_size = 16384;
  // The half keeps trunc(n * fraction) == k in the builder for n up to 2^23.
  p.max_features = std::min(1.0f, (static_cast<float>(k) + 0.5f) / static_cast<float>(n_features));
  // Runs once all the fields above are set, so that it judges the final values.
  impl::decisiontree::validity_check(p);
  plan.n_estimators = c.n_estimators;
  plan.max_features_count = k;
  plan.bootstrap = c.bootstrap;
  plan.n_sampled_rows =
      c.bootstrap ? static_cast<std::int32_t>(c.max_samples != 0 ? c.max_samples : n_rows) : 0;
  return plan;
}

bool depth_cap_bound(const Forest& forest, const FitPlan& plan) {
  bool reached = false;
  // A tree that stopped exactly at the cap counts as well, even if it had nothing left to split.
  // An empty forest gives false.
  for (const auto& t : forest.trees) reached = reached || t.depth >= plan.params.max_depth;
  return reached;
}

}  // namespace deruzo::extratrees::estimator
