#pragma once
// Agglomerative clustering: the merge tree over a full distance matrix, with optional
// connectivity (entry 11 builds it, then cuts it in tree_cut).
#include <cstdint>
#include <vector>

#include "x_cluster/host/host_ops.hpp"

namespace deruzo::x_cluster::agglo {

struct MergeRecord {
  // Merge t joined node ids children[2t] < children[2t + 1] into node n + t at distances[t].
  std::vector<std::int32_t> children;
  std::vector<float> distances;
  // Components of the connectivity graph as given (1 without one).
  std::int64_t n_components = 1;
};

// n_merges merges of n samples. x: n × d rows, or the n × n distances when metric is 5
// (only the strict upper triangle is read); metric < 0: Euclidean through squared
// distances (ward keeps them squared), else a pdist metric code with exponent p. linkage
// 0 ward, 1 complete, 3 single, anything else average. edge_count >= 0: y holds that many
// connectivity entries as pairs (edge_format 0: 2 values each), a dense n × n matrix read
// row-major (1: one value each) or rows, columns, weights (2: edge_count values each);
// separate components are joined by their closest pair first. Refuses n < 2, n_merges
// outside [0, n - 1], a precomputed distance that is negative, infinite or NaN, and a
// connectivity entry outside [0, n). Prints one "XCPHASE agglo.loop" timing line when
// DERUZO_XC_PHASES is "1".
MergeRecord agglo_tree(host::host_ops::HostOps& ops, const std::vector<float>& x, std::int64_t n, std::int64_t d,
                       std::int64_t linkage, std::int64_t metric, float p, const std::vector<float>& y,
                       std::int64_t edge_count, std::int64_t n_merges, std::int64_t edge_format);

// Connected components of the n × n 0/1 matrix conn, numbered in order of their lowest row;
// returns the count and writes each row's component to labels.
std::int64_t _components(const std::vector<std::uint8_t>& conn, std::int64_t n, std::vector<std::int64_t>& labels);

}  // namespace deruzo::x_cluster::agglo
