#pragma once
// Seeded row and feature draws. Every draw steps SplitMix64 (core/splitmix64.hpp), so a
// given seed yields the same rows on every machine. Buffers are caller memory.
#include <cstdint>

namespace deruzo::bindings::hotpath_helpers {

// The generator state of two seed words: lo OR (hi << 32), both as 64-bit words.
inline std::uint64_t seed_from_words(std::int64_t lo, std::int64_t hi) {
  return static_cast<std::uint64_t>(lo) | (static_cast<std::uint64_t>(hi) << 32);
}

// float64 in [0, 1) from the top 53 bits of a generator output (exact).
inline double uniform53(std::uint64_t z) { return static_cast<double>(z >> 11) * 0x1p-53; }

// k distinct rows of 0..n-1 by a partial Fisher-Yates shuffle (k outputs), written to
// out (k int32) in ascending order. 0 <= k <= n.
void draw_rows_without_replacement_i32(std::int64_t n, std::int64_t k, std::uint64_t seed, std::int32_t* out);

// k rows of 0..n-1 with replacement, row i with probability weights[i] / total (float64
// cumulative sums, inverse transform by bisection); out gets k int32 in draw order. n >= 1.
// Weights are not validated: all zero (or a target at the total) gives row n - 1.
void weighted_draw_rows_i32(const float* weights, std::int64_t n, std::int64_t k, std::uint64_t seed,
                            std::int32_t* out);

// k distinct features picked one by one with probability proportional to column `feature`
// of weights (n_features x n_features float32, row-major), positive not-yet-taken weights
// only. On success writes the picks ascending to out (k int32), stores the state advanced
// by k steps and returns k. Refuses "weighted_pick_i32: no feature left to draw" when a pick
// finds no candidate, leaving out and state unchanged.
std::int64_t weighted_pick_i32(const float* weights, std::int64_t n_features, std::int64_t feature, std::int64_t k,
                               std::uint64_t* state, std::int32_t* out);

}  // namespace deruzo::bindings::hotpath_helpers
