#pragma once
// Impurity-based feature importance of a fitted forest.
#include <cstdint>

#include "ensemble/host/rf_oracle.hpp"

namespace deruzo::ensemble::host {

// out: n_features float32. Per tree (root count > 0), each feature's share of the tree's
// sum of gain * count over its internal nodes (positive products only; a tree with an
// infinite product counts infinite splits instead); the shares summed over trees and
// divided by their total, all in software binary64, then rounded to float32. All zeros
// when nothing was split. The forest must carry node_gain and node_count. Refuses
// n_features < 1 and a null output before any write.
void rf_host_importance(const RfHostForest& forest, std::int64_t n_features, float* out);

}  // namespace deruzo::ensemble::host
