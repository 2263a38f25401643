#pragma once
// Extra-trees estimator settings, their resolution into a fit plan for one data shape,
// and the fit result handed back to the module entry.
#include <cstdint>

#include "extratrees/impl/decisiontree/decisiontree.hpp"
#include "extratrees/impl/randomforest/randomforest.hpp"

namespace deruzo::extratrees::estimator {

using impl::decisiontree::DecisionTreeParams;
using impl::randomforest::Forest;

// The caller's settings (scikit-learn names). Unimplemented settings are carried so that
// `resolve` can refuse them by name instead of ignoring them.
struct ExtraTreesConfig {
  std::int32_t n_estimators = 100;
  std::int32_t criterion = 0;
  std::int32_t max_depth = -1;
  std::int32_t min_samples_split = 2;
  std::int32_t min_samples_leaf = 1;
  double min_weight_fraction_leaf = 0.0;
  std::int64_t max_features = -1;  // -1 sqrt, -2 log2, -3 all, 0 the fraction, > 0 a count
  double max_features_fraction = 0.0;
  std::int32_t max_leaf_nodes = -1;
  std::int32_t max_leaves = -1;
  float min_impurity_decrease = 0.0f;
  bool bootstrap = false;
  bool oob_score = false;
  std::int64_t seed = 0;
  bool warm_start = false;
  double ccp_alpha = 0.0;
  bool class_weight = false;
  bool monotonic_cst = false;
  std::int64_t max_samples = 0;
};

// The starting records of the two estimators.
inline ExtraTreesConfig classifier_start() { return ExtraTreesConfig{}; }
inline ExtraTreesConfig regressor_start() {
  ExtraTreesConfig c;
  c.criterion = 2;
  c.max_features = -3;
  return c;
}

struct FitPlan {
  DecisionTreeParams params;
  std::int32_t n_estimators = 0;
  std::int64_t max_features_count = 0;  // k: columns searched per node, in [1, n_features]
  bool max_depth_defaulted = false;     // a negative max_depth became ceil_log2(rows) + 16
  bool bootstrap = false;
  std::int32_t n_sampled_rows = 0;      // 0 without bootstrap: every row once
};

// The plan for n_rows x n_features, or the refusal of the earliest failing rule (the
// unimplemented settings first, then counts, the feature rule, the tree parameters).
FitPlan resolve(const ExtraTreesConfig& config, std::int64_t n_rows, std::int64_t n_features);

struct FitResult {
  Forest forest;
  FitPlan plan;
  bool depth_cap_reached = false;
};

// True when some tree's depth is at least the plan's max_depth.
bool depth_cap_bound(const Forest& forest, const FitPlan& plan);

}  // namespace deruzo::extratrees::estimator
