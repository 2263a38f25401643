#pragma once
// OPTICS (entry 6): the reachability ordering and its cut by radius or by the ξ method.
#include <cstdint>
#include <vector>

#include "x_cluster/host/host_ops.hpp"
#include "x_cluster/out.hpp"

namespace deruzo::x_cluster::optics {

// Entry 6: ints = [n, d, min_samples, min_cluster_size, method, predecessor_correction
// (, metric = -1)], floats = [max_eps, xi, eps(, p = 2)]; x = n × d rows, or the n × n
// distances for metric 5. Method 0 extracts ξ clusters (needs 6 ints and 2 floats), any
// other the clusters at radius eps (needs 3 floats). Returns [core distances,
// reachability], [ordering, predecessors, labels, ξ clusters as (start, end) positions].
// Refuses a precomputed distance below 0 or NaN.
out::ClusterOut optics_entry(host::host_ops::HostOps& ops, const std::vector<float>& x,
                             const std::vector<std::int64_t>& ints, const std::vector<double>& floats);

// x <= c * y decided on the exact product of c and flush(y).
bool le_scaled(float x, float c, float y);

}  // namespace deruzo::x_cluster::optics
