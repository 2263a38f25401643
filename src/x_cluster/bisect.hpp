#pragma once
// Bisecting k-means (entry 3) and prediction over its split tree (entry 4).
#include <cstdint>
#include <vector>

#include "x_cluster/host/host_ops.hpp"
#include "x_cluster/out.hpp"

namespace deruzo::x_cluster::bisect {

// Split tree: node i has d centre values at i * d, children left/right (-1 for a leaf),
// its cluster number once the fit ends (-1 otherwise), its score and its member rows.
struct BisectTree {
  std::vector<float> centres;
  std::vector<std::int64_t> left, right, leaf_label;
  std::vector<double> score;
  std::vector<std::vector<std::int64_t>> members;

  std::int64_t add(const std::vector<float>& centre, double node_score, std::vector<std::int64_t> rows);
  // Leaves in depth-first order, first child before second.
  std::vector<std::int64_t> leaves() const;
};

struct BisectResult {
  double inertia;
  BisectTree tree;
  std::vector<std::int32_t> labels;
  std::vector<float> centres;
};

// Fits k leaf clusters to n rows of d values (weights: empty or n values). Refuses
// k outside [1, n], n_init < 1 when a split is needed, a chosen leaf of fewer than 2 rows,
// and whatever the shared 2-means fit refuses.
BisectResult bisect_fit(host::host_ops::HostOps& ops, const std::vector<float>& x, std::int64_t n, std::int64_t d,
                        std::int64_t k, std::int64_t n_init, std::int64_t init, std::int64_t max_iter, double tol,
                        std::uint64_t seed, bool split_by_size, const std::vector<float>& weights);

// Entry 3: ints = [n, d, k, n_init, init, max_iter, seed, split_by_size], floats = [tol],
// y = weights (empty or n). Returns [centres, node centres], [labels, tree], [inertia].
out::ClusterOut bisect_entry(host::host_ops::HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                             const std::vector<std::int64_t>& ints, const std::vector<double>& floats);

// Entry 4: ints = [n, d, tree...], x = n × d rows, y = node centres. Refuses a tree whose
// split nodes name children that are not later nodes of the tree.
out::ClusterOut tree_predict_entry(host::host_ops::HostOps& ops, const std::vector<float>& x,
                                   const std::vector<float>& y, const std::vector<std::int64_t>& ints);

}  // namespace deruzo::x_cluster::bisect
