#pragma once
// Isolation forest: the reproducible fit (counter-based SplitMix64 keys for row and feature
// sampling, one XORWOW stream per tree for split columns and thresholds) and the per-row
// mean path lengths of the scorer.
#include <cstdint>
#include <span>
#include <vector>

#include "isolation_forest/impl/isolation_forest.hpp"
#include "isolation_forest/impl/rng/xorwow.hpp"

namespace deruzo::isolation_forest::checks {

using impl::IF_params;
using impl::rng::curandStateXORWOW;
using impl::rng::XorwowTables;

struct OracleTree {
  std::vector<std::int64_t> sample_rows;
  std::vector<std::int32_t> features;  // ascending; empty when the tree uses every feature
  std::vector<float> sample;           // ψ × m, row-major
  std::vector<std::int32_t> split_feature;  // per node; -1 at a leaf
  std::vector<float> threshold;             // split threshold, or depth + c(size) at a leaf
  std::vector<std::int32_t> left;
  std::vector<std::int32_t> right;
  std::int64_t n_nodes = 0;
  std::int64_t height = 0;
  std::vector<std::int32_t> leaf_depth;  // -1 at an internal node
  std::vector<std::int32_t> leaf_size;   // -1 at an internal node
};

struct OracleForest {
  IF_params params;
  std::int64_t n_features = 0;
  std::int64_t max_features = 0;  // m
  std::int64_t max_samples = 0;   // ψ
  std::int64_t depth_limit = 0;
  std::int64_t node_capacity = 0;
  double c_psi = 0.0;
  std::vector<OracleTree> trees;
};

// SplitMix64 output function.
std::uint64_t mix64(std::uint64_t z);

// Grows params.n_estimators trees on X (n_rows × n_features, row-major, flushed and finite).
// Refuses "oracle_fit: bad shape or n_estimators", "max_samples must be positive, got
// <ψ>", and "Global-memory Isolation Forest node capacity exceeds int range." before any
// tree is grown. Trees are independent (own stream and keys) and may be grown in parallel.
OracleForest oracle_fit(std::span<const float> X, std::int64_t n_rows, std::int64_t n_features,
                        const IF_params& params, const XorwowTables& tables);

// min(k, n) distinct indices of 0..n-1 with the smallest hashed keys, ascending.
std::vector<std::int64_t> _smallest_keys(std::uint64_t key, std::int64_t n, std::int64_t k);

// Average unsuccessful-search path length c(n): float32 (leaves) and float64 (normaliser).
float oracle_c_n(std::int64_t n);
double oracle_c64(std::int64_t n);

// Mean path length of every row of X (n_rows × forest.n_features) over the trees, summed
// in tree order: flush(sum / float32(T)). Rows are split over parallel tasks; the result
// does not depend on the task count.
std::vector<float> mean_path_lengths(const OracleForest& forest, const float* X, std::int64_t n_rows);

}  // namespace deruzo::isolation_forest::checks
