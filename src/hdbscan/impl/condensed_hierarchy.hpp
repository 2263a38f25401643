#pragma once
// The condensed tree of an HDBSCAN fit, in the layout the fit writes to its caller and the
// prediction entries read back: points 0 .. n_leaves-1, cluster nodes from n_leaves (the
// root) upward; edges sorted by (parent, child).
#include <cstdint>
#include <vector>

namespace deruzo::hdbscan::impl::condensed_hierarchy {

struct CondensedHierarchy {
  std::int64_t n_leaves = 0;
  std::int64_t n_edges = 0;
  std::int64_t n_clusters = 0;
  std::vector<std::int32_t> parents;
  std::vector<std::int32_t> children;
  std::vector<float> lambdas;
  std::vector<std::int32_t> sizes;
};

}  // namespace deruzo::hdbscan::impl::condensed_hierarchy
