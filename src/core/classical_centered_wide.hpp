#pragma once
// Internal: the 16-lane form of centered_gram_v1_block (classical_centered_wide.cpp), for
// hosts where core::wide_kernels() holds and rows of at least 16 columns.
#include <cstdint>

namespace deruzo::core {

namespace detail {
struct PassTile;
}

// The 16-lane form of detail::pass_tile_rows.
void wide_pass_tile_rows(const float* X, const float* means, const float* y, float y_mean, std::int64_t n_cols,
                         const detail::PassTile& t, std::int64_t r0, std::int64_t r1, float* acc);

void wide_centered_gram_block(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols,
                              std::int64_t i0, std::int64_t ni, std::int64_t j0, std::int64_t nj, float* out,
                              std::int64_t ld);

}  // namespace deruzo::core
