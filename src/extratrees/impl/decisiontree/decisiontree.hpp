#pragma once
// The hyper-parameters of one extra tree and their validity rules.
#include <cstdint>

#include "ensemble/host/rf_oracle.hpp"

namespace deruzo::extratrees::impl::decisiontree {

// Split criterion codes: those of the random forests.
using ensemble::host::kEntropy;
using ensemble::host::kGamma;
using ensemble::host::kInverseGaussian;
using ensemble::host::kMae;
using ensemble::host::kPoisson;

struct DecisionTreeParams {
  std::int32_t max_depth = 0;
  std::int32_t max_leaves = -1;
  float max_features = 1.0f;  // fraction of the columns searched at a node, in (0, 1]
  std::int32_t min_samples_leaf = 1;
  std::int32_t min_samples_split = 2;
  std::int32_t split_criterion = 0;  // GINI
  float min_impurity_decrease = 0.0f;
  std::int32_t max_batch_size = 16384;
  std::int32_t max_leaf_nodes = -1;  // -1: level-wise growth, else best-first with this budget
};

// Refuses, at the first failing rule in this order: max_depth < 0, max_leaves neither -1
// nor positive, max_features outside (0, 1] (NaN too), MAE, min_samples_leaf < 1,
// min_samples_split < 2, a criterion outside 0..7, max_batch_size < 1, max_leaf_nodes
// neither -1 nor >= 2. min_impurity_decrease is not checked.
void validity_check(const DecisionTreeParams& params);

}  // namespace deruzo::extratrees::impl::decisiontree
