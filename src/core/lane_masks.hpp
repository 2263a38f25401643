#pragma once
// The lane numbers of an 8-lane vector and the masks of its first lanes, for masked loads
// and stores at the ragged ends of rows and panels. The 16-lane forms are Lanes16::index
// and Lanes16::head (core/vec_lanes_wide.hpp).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace deruzo::core {

// Lane i holds i.
inline __m256i lane_index8() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }

// All bits set in lanes [0, count), clear in the rest (any count; <= 0 none, >= 8 all).
inline __m256i first_lanes8(int count) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lane_index8()); }

// The first `count` lanes of v stored at d (0 <= count <= 8), nothing past them: plain
// stores of four, two and one lanes, since a masked store costs many times a plain one on
// some processors.
inline void store_first8(float* d, __m256 v, int count) {
  if (count >= 8) {
    _mm256_storeu_ps(d, v);
    return;
  }
  __m128 part = _mm256_castps256_ps128(v);
  if (count >= 4) {
    _mm_storeu_ps(d, part);
    part = _mm256_extractf128_ps(v, 1);
    d += 4;
    count -= 4;
  }
  if (count >= 2) {
    _mm_storel_pi(reinterpret_cast<__m64*>(d), part);
    part = _mm_movehl_ps(part, part);
    d += 2;
    count -= 2;
  }
  if (count >= 1) _mm_store_ss(d, part);
}
inline void store_first8(std::int32_t* d, __m256i v, int count) {
  store_first8(reinterpret_cast<float*>(d), _mm256_castsi256_ps(v), count);
}

// Bits [0, count) of a 16-lane mask (0 <= count <= 16).
inline __mmask16 first_lanes16(int count) {
  return static_cast<__mmask16>(count >= 16 ? 0xFFFFu : (1u << count) - 1u);
}

// f(0), f(1), ..., f(V - 1) with constant arguments: per-register arrays indexed by q then
// stay in registers across a row loop.
template <std::int64_t V, class F>
[[gnu::always_inline]] inline void each_lane_vec(F&& f) {
  [&]<std::size_t... Q>(std::index_sequence<Q...>) { (f(static_cast<std::int64_t>(Q)), ...); }(std::make_index_sequence<V>{});
}

}  // namespace deruzo::core
