#pragma once
// The fast form of the brute-force k-NN search: register tiles of query rows against blocks
// of 16 packed reference rows, each tile's distances offered to its rows' lists as soon as
// they are formed, so no row of distances is ever stored.
#include <cstdint>

namespace deruzo::x_neighbors::knn_tiles {

// Query rows that a task of the parallel search claims at a time: the rows are claimed as
// tasks come free, so a slow worker holds up no more than one claim.
inline constexpr std::int64_t kClaimRows = 192;

// Rows [b, e) of dist / idx (· × k, k >= 1): the lists of items::knn_sq_item for the query
// rows of Q (· × d) against the m reference rows packed by x_decomp::host_simd::sqdist_prepare,
// bit for bit (each distance by the same per-pair chain, candidates offered in ascending
// index, row i skipped when exclude). The output rows are written while the search runs:
// they must be apart from Q, from the packed rows and from each other.
void knn_sq_rows(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m, std::int64_t d,
                 std::int64_t k, bool exclude, std::int64_t b, std::int64_t e);

// Internal: knn_sq_rows's 16-lane form (knn_tiles_wide.cpp), the same bits, for hosts where
// core::wide_kernels() holds.
void knn_sq_rows_wide(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m,
                      std::int64_t d, std::int64_t k, bool exclude, std::int64_t b, std::int64_t e);

}  // namespace deruzo::x_neighbors::knn_tiles
