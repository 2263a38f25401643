#pragma once
// Scans of the chunked category index: per-category chunk starts and per-column bucket
// starts. Counters are int32 bit patterns whose sums wrap modulo 2^32.
#include "x_prep/common.hpp"

namespace deruzo::x_prep::target {

// Op 116, item = (column q, category c) = split(i, K = p0): the H = p1 chunk counters at
// p2 + (q·H + k)·K + c become their exclusive prefix sums; the total goes to p3 + i.
inline void te_chunk_scan_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t K = p[0], H = p[1];
  const auto [q, c] = split(i, K);
  std::uint32_t r = 0;
  for (int64_t k = 0; k < H; ++k) {
    const int64_t slot = int64_t{p[2]} + (q * H + k) * K + c;
    const std::uint32_t v = getu(a, slot);
    seti(a, slot, static_cast<int32_t>(r));
    r += v;
  }
  seti(a, int64_t{p[3]} + i, static_cast<int32_t>(r));
}

// Op 117, item = column i: the K + 1 bucket starts at p1 + i·(K + 1) from the K totals at
// p2 + i·K (K = p0).
inline void te_starts_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t K = p[0];
  std::uint32_t r = 0;
  const int64_t out = int64_t{p[1]} + i * (K + 1);
  for (int64_t k = 0; k < K; ++k) {
    seti(a, out + k, static_cast<int32_t>(r));
    r += getu(a, int64_t{p[2]} + i * K + k);
  }
  seti(a, out + K, static_cast<int32_t>(r));
}

}  // namespace deruzo::x_prep::target
