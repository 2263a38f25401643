#pragma once
// Flat-kernel mean shift (entry 5).
#include <cstdint>
#include <vector>

#include "x_cluster/host/host_ops.hpp"
#include "x_cluster/out.hpp"

namespace deruzo::x_cluster::meanshift {

// Entry 5: ints = [n, d, m, label_all, max_iter(, bin_seeding = 0, min_bin_freq = 1)],
// floats = [bandwidth] (at most 2^-150: estimated from the data), x = n × d rows, y = m × d
// seeds when m > 0 (else bins of the bandwidth's size when bin_seeding, else every row).
// Returns [kept centres A × d], [labels: nearest kept centre, or -1 beyond the bandwidth
// unless label_all], [bandwidth, largest iteration count, A]. Refuses a bandwidth that is
// not positive (NaN, or an estimate of 0) and a run where no seed reaches any row.
out::ClusterOut meanshift_entry(host::host_ops::HostOps& ops, const std::vector<float>& x,
                                const std::vector<float>& y, const std::vector<std::int64_t>& ints,
                                const std::vector<double>& floats);

// The nearest float32 integer to q, ties to even; NaN and infinities come back unchanged.
float round_half_even(float q);

}  // namespace deruzo::x_cluster::meanshift
