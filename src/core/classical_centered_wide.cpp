#include "core/classical_centered_wide.hpp"

#include <immintrin.h>

#include <algorithm>

#include "core/flush.hpp"
#include "core/flush_wide.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "core/classical_centered_tile.hpp"

namespace deruzo::core {
namespace {

struct Lanes16 {
  using T = __m512;
  static constexpr int W = 16;
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  static T set1(float a) { return _mm512_set1_ps(a); }
  static T zero() { return _mm512_setzero_ps(); }
  static T flush(T v) { return flush16(v); }
  static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
};

}  // namespace

void wide_centered_gram_block(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols,
                              std::int64_t i0, std::int64_t ni, std::int64_t j0, std::int64_t nj, float* out,
                              std::int64_t ld) {
  detail::centered_block<Lanes16>(X, means, n_rows, n_cols, i0, ni, j0, nj, out, ld);
}

}  // namespace deruzo::core

#pragma GCC pop_options
