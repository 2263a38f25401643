// The 16-lane instantiation of ghr_tile's direct panel kernel (gemm_panel_tile.hpp): up to
// 12 rows × one whole 32-column panel per register tile.
#include <immintrin.h>

#include <algorithm>
#include <utility>

#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "gemm/host/gemm_panel_tile.hpp"

namespace deruzo::gemm::host::ghr_detail {

void wide_panel_rows(const float* Ap, const float* panel, float* C, i64 n, i64 k, i64 r0, i64 r1, i64 col0,
                     i64 cols, i64 leaf, i64 nl, bool strict, unsigned clean_csr, float* parts) {
  panel_rows<core::Lanes16>(Ap, panel, C, n, k, r0, r1, col0, cols, leaf, nl, strict, clean_csr, parts);
}

}  // namespace deruzo::gemm::host::ghr_detail

#pragma GCC pop_options
