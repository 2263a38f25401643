// ghr_tile's direct form: the caller's flushed rows and 32-column panels are read where
// they lie, so nothing is repacked per panel (the engine's packing of both operands cost
// more than the products for the narrow panels this entry serves). Every element is the
// engine's: a flushed fma chain per standard leaf from +0, the leaf partials folded by the
// pairwise tree. The body is gemm_panel_tile.hpp's, here over eight lanes.
#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "gemm/host/gemm_panel_tile.hpp"

namespace deruzo::gemm::host::ghr_detail {

void panel_tile(const float* Ap, const float* Bp, float* C, i64 n, i64 k, i64 r0, i64 r1, i64 q0, i64 q1,
                bool strict) {
  const core::FloatModeScope scope;
  const unsigned clean = scope.clean();
  // With the denormal exception unmasked an unflushed pass could trap: flush every step.
  strict = strict || !scope.unflushed_allowed();
  const i64 leaf = standard_leaf_length(k);
  const i64 nl = leaf_count(k, leaf);
  const bool wide = core::wide_kernels();
  std::vector<float> parts(static_cast<std::size_t>(nl * (wide ? panel_tile_rows(16) * 32 : panel_tile_rows(8) * 16)));
  for (i64 q = q0; q < q1 && q * kPanel < n; ++q) {
    const i64 col0 = q * kPanel;
    const i64 cols = std::min(kPanel, n - col0);
    const float* panel = Bp + q * k * kPanel;
    if (wide) {
      wide_panel_rows(Ap, panel, C, n, k, r0, r1, col0, cols, leaf, nl, strict, clean, parts.data());
    } else {
      panel_rows<core::Lanes8>(Ap, panel, C, n, k, r0, r1, col0, cols, leaf, nl, strict, clean, parts.data());
    }
  }
}

}  // namespace deruzo::gemm::host::ghr_detail
