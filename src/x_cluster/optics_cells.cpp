// OPTICS: its cells on the clustering slot store (declared in x_cluster/host/host_ops.hpp),
// beside its driver in x_cluster/optics.cpp.
#include "x_cluster/host/host_ops.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace deruzo::x_cluster::host::host_ops {

// Repeatedly visits the unvisited point of least reachability and relaxes the others from its
// distance row, in O(n²) time. Core distances above max_eps are overwritten with infinity in the
// caller's slot.
void HostOps::optics_order(std::int64_t dist, std::int64_t core, std::int64_t n, float max_eps,
                           std::int64_t order, std::int64_t reach, std::int64_t pred) {
  const float* ds = _fp(dist);
  float* cs = _fp(core);
  std::int32_t* ord = _ip(order);
  float* rs = _fp(reach);
  std::int32_t* ps = _ip(pred);
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<char> done(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    if (cs[i] > max_eps) cs[i] = inf;
    rs[i] = inf;
    ps[i] = -1;
  }
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t v = -1;
    for (std::int64_t j = 0; j < n; ++j) {
      // The strict comparison keeps the lowest index on ties, so when all remaining points are
      // unreached the first of them starts a new stretch.
      if (!done[j] && (v < 0 || rs[v] > rs[j])) v = j;
    }
    done[v] = 1;
    ord[k] = static_cast<std::int32_t>(v);
    if (cs[v] == inf) continue;
    const float* row = ds + v * n;
    for (std::int64_t j = 0; j < n; ++j) {
      if (done[j] || !(max_eps >= row[j])) continue;
      // Reachability cannot drop below the visited point's core distance: 0.3 with core 0.5 gives
      // 0.5. An equal candidate keeps the earlier predecessor.
      const float cand = row[j] > cs[v] ? row[j] : cs[v];
      if (rs[j] > cand) {
        rs[j] = cand;
        ps[j] = static_cast<std::int32_t>(v);
      }
    }
  }
}

}  // namespace deruzo::x_cluster::host::host_ops
