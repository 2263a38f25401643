#include "gemm/host/gemm_reflector.hpp"

#include <immintrin.h>

#include <algorithm>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "runtime/runtime.hpp"

// Last: the body over the lane type below.
#include "gemm/host/gemm_reflector_tile.hpp"

namespace deruzo::gemm::host {

namespace {

// Groups of eight columns (the column-lane type of gemm_reflector_tile.hpp): plain loads and
// stores for the full ones; the last, partial one loads masked and stores its live lanes one
// by one (a masked store is slower than that on the processors we run on).
struct ReflectorCols8 : core::Lanes8 {
  std::int64_t full;
  int live;
  __m256i tail;
  explicit ReflectorCols8(std::int64_t cols)
      : full(cols / 8), live(static_cast<int>(cols % 8)),
        tail(head(live)) {}
  T load(const float* p, int g) const {
    return g < full ? _mm256_loadu_ps(p + 8 * g) : _mm256_maskload_ps(p + 8 * g, tail);
  }
  void store(float* p, int g, T v) const {
    if (g < full) {
      _mm256_storeu_ps(p + 8 * g, v);
      return;
    }
    alignas(32) float s[8];
    _mm256_store_ps(s, v);
    for (int l = 0; l < live; ++l) p[8 * g + l] = s[l];
  }
  static float first(T v) { return _mm256_cvtss_f32(v); }
  static T load_all(const float* p) { return _mm256_loadu_ps(p); }
  static void store_all(float* p, T v) { _mm256_storeu_ps(p, v); }
};

}  // namespace

void reflector_rows(const ReflectorRows& job) {
  if (job.cols > kReflectorCols) DERUZO_ABORT("reflector_rows: more columns than one call takes");
  if (job.rows <= 0 || job.cols <= 0) return;
  const bool wide = core::wide_kernels();
  auto run = [&](const ReflectorRows& j, bool exact) {
    if (wide) return reflector_detail::reflector_rows_wide(j, exact);
    reflector_detail::reflector_rows_lanes<ReflectorCols8>(j, exact);
  };
  // The chains' values are flushed only on the way out: their other inputs are flushed, so
  // a subnormal running value is the one way the denormal flag can rise, and only then do
  // the chains run again with every step flushed, from the rows as the update left them.
  // (Under DAZ the hardware reads such a value as the zero of its sign, which is what the
  // flush gives; with the denormal exception unmasked every step is flushed at once.)
  const core::FloatModeScope scope;
  if (job.v == nullptr || !scope.unflushed_allowed()) {
    run(job, true);
    return;
  }
  core::write_csr(scope.clean());
  core::unflushed_else_flushed(scope.clean(), true, [&] { run(job, false); }, [&] {
    ReflectorRows again = job;
    again.negu = nullptr;
    again.w = nullptr;
    again.tap = nullptr;
    run(again, true);
  });
}

}  // namespace deruzo::gemm::host
