#pragma once
// Per-pair float32 distances of the neighbour searches and the float32 power they use, with
// the eight-lane forms that their tiles run (the lane forms of the portable functions are in
// checks/numerics_lanes.hpp). Every intermediate is rounded to float32, fused multiply-adds
// stand only where written, and subnormals are flushed on the bits, so the same rows give
// the same distance bits on every machine.
#include <immintrin.h>

#include <cstdint>

namespace deruzo::core {

// a^y = exp(y * ln a) with the portable float32 logarithm and exponential (Cephes
// polynomials), for a > 0 and y > 0; callers settle zero and NaN bases themselves.
float pow32(float a, float y);

// pow32 of eight lanes at once (the same bits per lane, for every input).
__m256 pow32x8(__m256 a, __m256 y);

// The Minkowski root of eight power sums: 1 everywhere when rp is 0; +0 for a zero sum; the
// positive quiet NaN for a negative or NaN sum; else flush(pow32(sum, rp)).
__m256 minkowski_root8(__m256 sum, float rp);

// The Minkowski term of eight flushed differences w: 1 when p = 0; else pow32(|w|, p), with
// 0 (p > 0) or +inf (p < 0) where w = 0 and w itself where w is NaN; then flushed.
__m256 minkowski_term8(__m256 w, float p);

// Distance of one query row q and one index row x (d >= 1 values each, read flushed) for
// the brute-force codes that have no tile kind: 8 (Canberra), 10 (correlation),
// 14 (Bray-Curtis) or 15 (Jensen-Shannon). Any other code is an internal error.
float pair_distance(std::int64_t code, const float* q, const float* x, std::int64_t d);

}  // namespace deruzo::core
