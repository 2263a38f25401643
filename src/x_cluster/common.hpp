#pragma once
// Seeding, draws and row helpers shared by the k-means family of the clustering entries.
#include <cstdint>
#include <functional>
#include <vector>

#include "x_cluster/bodies.hpp"
#include "x_cluster/host/host_ops.hpp"

namespace deruzo::x_cluster::common {

using bodies::SplitMix64;
using host::host_ops::HostOps;

// One draw: the first index whose running total is strictly above uniform() * total
// (a NaN comparison counts as above), clipped to the last index. `cumulative` is non-empty.
std::int64_t weighted_draw(const std::vector<double>& cumulative, SplitMix64& g);

// Greedy k-means++ over n rows of d values (n, k, d >= 1; weights empty or n values):
// 1 + (k - 1) * (2 + floor(ln k)) draws; returns k row indices in choice order (rows may
// repeat once every row is at distance 0). Adds its working slots to `ops`.
std::vector<std::int64_t> greedy_kmeans_pp_indices(HostOps& ops, const std::vector<float>& x, std::int64_t n,
                                                   std::int64_t d, std::int64_t k, SplitMix64& g,
                                                   const std::vector<float>& sample_weight);

// The listed rows of a row-major matrix, in list order.
std::vector<float> gather_rows(const std::vector<float>& rows, std::int64_t d, const std::vector<std::int64_t>& idx);

// For each of n rows of d values (row-major) in order: -1 when !eligible(i), else the
// first eligible row j <= i equal to it in every value under float equality (-0 equals +0,
// a row holding a NaN equals no row, itself included, so it is its own first).
std::vector<std::int64_t> first_equal_rows(const float* rows, std::int64_t n, std::int64_t d,
                                           const std::function<bool(std::int64_t)>& eligible);

// Float64 sum of the first n values in index order; 0 for n < 1.
double sum_f64(const float* values, std::int64_t n);

}  // namespace deruzo::x_cluster::common
