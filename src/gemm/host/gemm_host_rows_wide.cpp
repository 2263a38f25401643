// The 16-lane instantiation of the small-m kernel (gemm_small_m_tile.hpp): 32 columns, two
// vectors, per packed group.
#include <immintrin.h>

#include <algorithm>

#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "gemm/host/gemm_small_m_tile.hpp"

namespace deruzo::gemm::host::ghr_detail {
namespace {

// Runs the shared small-m leaf template at 16 lanes, with a lane type that splits each vector into
// 8-lane halves, so partials keep the m × 8 group layout that small_m_cols folds.
struct SmallLanes16 : core::Lanes16 {
  // Half 0 is lanes 0 to 7; any other h gives lanes 8 to 15.
  static __m256 part8(T v, int h) { return h == 0 ? low8(v) : high8(v); }
};

}  // namespace

void wide_small_m_leaf(const float* Af, i64 lda, const float* B, i64 op, i64 m, i64 n, i64 k, i64 lo,
                       i64 len, bool cut, i64 b0, i64 b1, i64 nl, i64 leaf, float* partials, float* bt) {
  // Two vectors of 16 lanes take 32 columns a step, hence the L * 32 floats small_m_cols reserves
  // for bt when wide.
  small_m_leaf_lanes<SmallLanes16, 2>(Af, lda, B, op, m, n, k, lo, len, cut, b0, b1, nl, leaf, partials, bt);
}

}  // namespace deruzo::gemm::host::ghr_detail

#pragma GCC pop_options
