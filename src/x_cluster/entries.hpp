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
// take ints = [n, k, d(, want_inertia)], x = n × d rows, y = k × d centres. Entry 8 fits a
// Bayesian (or, with ints[12], plain) Gaussian mixture: ints = [n, d, K, stick_breaking,
// max_iter, n_init, init, seed, mean prior given, covariance prior form(, covariance type,
// warm, plain, weights given, means given, precisions form)], floats = [weight
// concentration, mean precision and degrees-of-freedom priors (negative or NaN: default),
// reg_covar, tol(, previous bound)], y = the announced blocks in that order. Entry 9 scores
// rows with a fitted mixture: ints = [n, d, K(, flags)], y = K·d means, K·d·d precision
// factors, K constants.
// K full row-major d × d matrices in the shape of a covariance type, each value rounded to
// float32: 0 (or a list shorter than K·d²) every value, 1 the first matrix, 2 the K
// diagonals, 3 and any other code the first diagonal value of each matrix.
std::vector<float> _by_cov_type(const std::vector<double>& values, std::int64_t K, std::int64_t d,
                                std::int64_t covariance_type);

out::ClusterOut run_entry(host::host_ops::HostOps& ops, std::int64_t entry, const std::vector<float>& x,
                          const std::vector<float>& y, const std::vector<std::int64_t>& ints,
                          const std::vector<double>& floats);

}  // namespace deruzo::x_cluster::entries
