#pragma once
// Affinity propagation (entry 7).
#include <cstdint>
#include <vector>

#include "x_cluster/host/host_ops.hpp"
#include "x_cluster/out.hpp"

namespace deruzo::x_cluster::affinity {

// Entry 7: ints = [n, d, similarity mode, preference mode, max_iter, window, seed],
// floats = [damping, preference]. Similarity mode 0: x = n × d rows and S = -(squared
// distance); else x = the n × n similarities. Preference mode 0: the median of S; 2: y
// holds n preferences; else floats[1]. Returns [S as built, the diagonals of A then R,
// the exemplars' rows (mode 0)], [exemplar indices, labels (-1 without exemplars)],
// [iterations]. Never refuses once the entry's contract holds.
out::ClusterOut affinity_entry(host::host_ops::HostOps& ops, const std::vector<float>& x,
                               const std::vector<float>& y, const std::vector<std::int64_t>& ints,
                               const std::vector<double>& floats);

// The standard normal draw for matrix position k of the stream seeded with `seed`
// (Box-Muller from draws 2k + 1 and 2k + 2).
float ap_noise(std::uint64_t seed, std::uint64_t k);

}  // namespace deruzo::x_cluster::affinity
