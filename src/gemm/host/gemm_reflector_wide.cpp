// The 16-lane instantiation of the reflector products (gemm_reflector_tile.hpp): sixteen
// columns per vector with masked tails.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "core/vec_lanes_wide.hpp"
#include "gemm/host/gemm_reflector.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "gemm/host/gemm_reflector_tile.hpp"

namespace deruzo::gemm::host::reflector_detail {
namespace {

// Supplies the shared reflector row loops with a column block of up to 32 floats held as two
// 16-lane vectors, whose masks are set once from the column count and then applied by each partial
// load and store.
struct ReflectorCols16 : core::Lanes16 {
  __mmask16 mask[2];
  explicit ReflectorCols16(std::int64_t cols) {
    for (int g = 0; g < 2; ++g) {
      // With 20 columns the groups get 16 and 4 lanes; with 10, the clamp turns -6 into 0, so the
      // second mask is empty.
      const std::int64_t left = std::max<std::int64_t>(cols - 16 * g, 0);
      mask[g] = head(static_cast<int>(std::min<std::int64_t>(left, 16)));
    }
  }
  // Lanes outside the mask read as zero and cannot fault, so a short row may end at a page
  // boundary.
  T load(const float* p, int g) const { return _mm512_maskz_loadu_ps(mask[g], p + 16 * g); }
  // Memory past the last column keeps its contents.
  void store(float* p, int g, T v) const { _mm512_mask_storeu_ps(p + 16 * g, mask[g], v); }
  static float first(T v) { return _mm512_cvtss_f32(v); }
  static T load_all(const float* p) { return _mm512_loadu_ps(p); }
  static void store_all(float* p, T v) { _mm512_storeu_ps(p, v); }
};

}  // namespace

// Needs a CPU with AVX-512 F, DQ, BW and VL, since the template is compiled here under that
// target.
void reflector_rows_wide(const ReflectorRows& job, bool exact) { reflector_rows_lanes<ReflectorCols16>(job, exact); }

}  // namespace deruzo::gemm::host::reflector_detail

#pragma GCC pop_options
