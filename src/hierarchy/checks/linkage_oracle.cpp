#include "hierarchy/checks/linkage_oracle.hpp"

#include "core/knn_host_search.hpp"

namespace deruzo::hierarchy::checks {

std::vector<float> host_row_norms_pinned(std::span<const float> x, std::int64_t n_rows, std::int64_t n_cols) {
  return core::host_row_norms(x, n_rows, n_cols);
}

}  // namespace deruzo::hierarchy::checks
