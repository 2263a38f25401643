#include <immintrin.h>

#include <cstdint>

#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "mamba/host/state_product_lanes.hpp"

namespace deruzo::mamba::host::decode_lanes::detail {

void wide_state_product(const float* A, const float* B, float* C, std::int64_t m, std::int64_t n, const Leaves& lv) {
  // Eight rows by two vectors: sixteen chains in flight, the registers to spare.
  state_product_tiles<core::Lanes16, 8, 2>(A, B, C, m, n, lv);
}

void wide_scaled_state_product(const float* A, const float* const* rows, const float* s, float* C, std::int64_t m,
                               std::int64_t n, const Leaves& lv, float* block) {
  scaled_state_product_tiles<core::Lanes16, 8, 2>(A, rows, s, C, m, n, lv, block);
}

void wide_row_state_product(const float* a, const float* B, float* c, std::int64_t n, const Leaves& lv) {
  // One row by four vectors: four chains in flight over the row's positions.
  state_product_tiles<core::Lanes16, 1, 4>(a, B, c, 1, n, lv);
}

}  // namespace deruzo::mamba::host::decode_lanes::detail

#pragma GCC pop_options
