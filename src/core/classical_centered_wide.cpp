#include "core/classical_centered_wide.hpp"

#include <immintrin.h>

#include <algorithm>

#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "core/classical_centered_tile.hpp"

namespace deruzo::core {

void wide_centered_gram_block(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols,
                              std::int64_t i0, std::int64_t ni, std::int64_t j0, std::int64_t nj, float* out,
                              std::int64_t ld) {
  // Needs n_cols >= 16, as loads are whole vectors. With j0 = 0 and nj = n_cols = 20, the second
  // window starts at column 4, skips 12 lanes and keeps 4.
  detail::centered_block<Lanes16>(X, means, n_rows, n_cols, i0, ni, j0, nj, out, ld);
}

void wide_pass_tile_rows(const float* X, const float* means, const float* y, float y_mean, std::int64_t n_cols,
                         const detail::PassTile& t, std::int64_t r0, std::int64_t r1, float* acc) {
  // acc holds ni * nv * 16 running chains, loaded first and stored last, so consecutive row ranges
  // continue one chain; the caller zeroes it to start a new leaf.
  detail::pass_tile_rows<Lanes16>(X, means, y, y_mean, n_cols, t, r0, r1, acc);
}

}  // namespace deruzo::core

#pragma GCC pop_options
