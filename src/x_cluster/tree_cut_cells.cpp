// The merge-tree cut: its cells on the clustering slot store (declared in x_cluster/host/host_ops.hpp),
// beside its driver in x_cluster/tree_cut.cpp.
#include "x_cluster/host/host_ops.hpp"

#include <cstdint>

namespace deruzo::x_cluster::host::host_ops {

void HostOps::tree_leaf_label(std::int64_t parent, std::int64_t label, std::int64_t n, std::int64_t out) {
  const std::int32_t* par = _ip(parent);
  const std::int32_t* lab = _ip(label);
  std::int32_t* o = _ip(out);
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t v = i;
    while (lab[v] == 0 && par[v] != v) v = par[v];
    o[i] = lab[v] != 0 ? lab[v] - 1 : -1;
  }
}

}  // namespace deruzo::x_cluster::host::host_ops
