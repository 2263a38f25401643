#pragma once
// Masks of the first lanes of an 8-lane float vector, for masked loads and stores at the
// ragged ends of rows and panels.
#include <immintrin.h>

#include <cstdint>

namespace deruzo::core {

// All bits set in lanes [0, count), clear in the rest (0 <= count <= 8).
inline __m256i first_lanes8(int count) {
  alignas(32) static constexpr std::int32_t kOn[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kOn + 8 - count));
}

}  // namespace deruzo::core
