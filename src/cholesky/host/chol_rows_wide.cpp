// The 16-lane forms of the Cholesky's panel kernels: chol_rows_tile.hpp over sixteen lanes.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "checks/numerics.hpp"
#include "cholesky/host/chol_blocked.hpp"
#include "common/flush.hpp"
#include "core/mxcsr.hpp"
#include "core/transpose8.hpp"
#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "cholesky/host/chol_rows_tile.hpp"

namespace deruzo::cholesky::host::blocked {

// Callable only on a host with AVX-512, since the pushed target covers this whole body. Groups
// hold 16 rows: 40 rows make three groups, the last with 8 live lanes and zeros in the others.
void trsm_rows_wide(float* w, i64 n, i64 p0, i64 m, i64 r0, i64 r1) {
  lanes::trsm_rows<core::Lanes16>(w, n, p0, m, r0, r1);
}

// Returns 0, or the 1-based column of the first non-positive pivot: p = 64 failing at j = 3 gives
// 68.
i64 diag_panel_wide(float* w, i64 n, i64 p, i64 m) { return lanes::diag_panel<core::Lanes16>(w, n, p, m); }

}  // namespace deruzo::cholesky::host::blocked

#pragma GCC pop_options
