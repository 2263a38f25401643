#pragma once
// Slot access and value rules shared by the interpreter's own op units. The arena is a
// float32 array; integers live in its slots as raw int32 bit patterns, so every integer
// read or write goes through the bits (never a numeric conversion).
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/flush.hpp"
#include "core/item_codes.hpp"

namespace deruzo::x_prep {

using core::code_of;
using core::fcode;
using core::split;
using std::int32_t;
using std::int64_t;

// Offset arithmetic stays in int64: p0 + r·p2 + c overflows int32 for large arenas.
inline int32_t geti(const float* arena, int64_t k) {
  int32_t v;
  std::memcpy(&v, arena + k, 4);
  return v;
}
inline void seti(float* arena, int64_t k, int32_t v) { std::memcpy(arena + k, &v, 4); }
inline std::uint32_t getu(const float* arena, int64_t k) { return static_cast<std::uint32_t>(geti(arena, k)); }
// A raw 32-bit copy: NaN payloads, signed zeros and subnormals arrive unchanged.
inline void copy_bits(float* arena, int64_t dst, int64_t src) { std::memcpy(arena + dst, arena + src, 4); }

// [i·B, min(i·B + B, N)) as int64; empty when B <= 0 or the block starts at or past N.
inline std::pair<int64_t, int64_t> block_of(int64_t i, int64_t N, int64_t B) {
  if (B <= 0) return {0, 0};
  const int64_t b = i * B;
  if (b >= N) return {0, 0};
  return {b, N - b < B ? N : b + B};
}

}  // namespace deruzo::x_prep
