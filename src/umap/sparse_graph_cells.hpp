#pragma once
// The fuzzy simplicial graph record and the per-row cells of its construction: rho, the
// sigma search and the directed memberships. Every float64 step is software binary64 and
// every float32 result is flushed on the bits, so the graph has the same bits on every host,
// in every floating-point mode and for every worker count.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::umap {

// n points, k neighbours per point (self included); P is the directed membership graph,
// (offsets, columns, weights) its symmetrisation. Both CSRs: offsets of n + 1 values from 0,
// columns strictly increasing within a row, never the row itself, every column < n.
struct SparseFuzzySimplicialGraph {
  std::int64_t n_samples = 0;
  std::int64_t n_neighbors = 0;
  std::vector<float> rhos;
  std::vector<float> sigmas;
  std::vector<std::int64_t> directed_offsets;
  std::vector<std::uint32_t> directed_columns;
  std::vector<float> directed_weights;
  std::vector<std::int64_t> offsets;
  std::vector<std::uint32_t> columns;
  std::vector<float> weights;
};

// Software binary64 helpers on bit patterns.
inline constexpr std::uint64_t kF64One = 0x3FF0000000000000ull;
inline constexpr std::uint64_t kF64Half = 0x3FE0000000000000ull;
inline constexpr std::uint64_t kF64Two = 0x4000000000000000ull;
inline constexpr std::uint64_t kRhoTolerance = 0x3EE4F8B588E368F1ull;  // 1e-5
// a < b as IEEE numbers (false with a NaN; -0 equals +0).
bool sf64_less(std::uint64_t a, std::uint64_t b);
inline bool sf64_isnan(std::uint64_t a) { return (a & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }
inline std::uint64_t sf64_neg(std::uint64_t a) { return a ^ 0x8000000000000000ull; }

// rho of row `row` of the n × k distance list: the local_connectivity-th smallest positive
// distance, interpolated for a fractional part above `tolerance`; 0 for a row with no
// positive distance, the largest one when local_connectivity exceeds their count. Rows
// were checked finite and sorted. Pure.
float ug_row_rho_kern(const float* distances, std::int64_t row, std::int64_t n_neighbors, std::uint64_t tolerance,
                      float local_connectivity);

// sigma of one row by bracketing (doubling from 1) and 64 bisection steps against
// target = log2(k) on the bits; false when the bracket passes `big` or the result is NaN.
bool ug_row_sigma(const float* row_distances, std::int64_t k, float rho, std::uint64_t target, std::uint64_t big,
                  float& sigma);

// Directed membership of a neighbour at distance d of a row with (rho, sigma):
// flush(float32(exp(-(d - rho) / sigma))), 1 when flush(d - rho) <= 0.
float ug_membership(float d, float rho, float sigma);

}  // namespace deruzo::umap
