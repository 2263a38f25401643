#pragma once
// The fitted extra-trees forest and the per-tree row count rule.
#include <cstdint>
#include <vector>

#include "extratrees/impl/decisiontree/flatnode.hpp"

namespace deruzo::extratrees::impl::randomforest {

// Tree k of the fit at trees[k].
struct Forest {
  std::vector<decisiontree::TreeMetaDataNode> trees;
  std::int32_t num_outputs = 0;
  std::int32_t n_trees = 0;
};

// Rows drawn per tree. With bootstrap: 0 gives n_rows, a positive count stays (repeats
// allowed), a negative one is refused. Without: 0 or n_rows give n_rows (every row once),
// any other count is refused.
std::int32_t resolve_n_sampled_rows(std::int32_t n_rows, bool bootstrap, std::int32_t n_sampled_rows);

}  // namespace deruzo::extratrees::impl::randomforest
