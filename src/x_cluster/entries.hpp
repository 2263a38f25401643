#pragma once
// The one dispatch of the clustering entries by code.
#include <cstdint>
#include <vector>

#include "x_cluster/host/host_ops.hpp"
#include "x_cluster/out.hpp"

namespace deruzo::x_cluster::entries {

// Runs entry `entry` on `ops` (empty on arrival; the entry creates every slot it uses).
// Codes outside 0..12 are refused ("x_cluster: unknown entry 13"); codes whose entry is not
// in this build are refused ("x_cluster: entry 7 is not built yet"). Before any work the
// entry's contract row is checked: enough `ints`, non-negative sizes, size products in
// int64, n below 2^31, and x and y at least as long as the sizes need. Entries 0
// (nearest-centre labels, squared distances, optional inertia) and 1 (distance matrix)
// take ints = [n, k, d(, want_inertia)], x = n × d rows, y = k × d centres.
out::ClusterOut run_entry(host::host_ops::HostOps& ops, std::int64_t entry, const std::vector<float>& x,
                          const std::vector<float>& y, const std::vector<std::int64_t>& ints,
                          const std::vector<double>& floats);

}  // namespace deruzo::x_cluster::entries
