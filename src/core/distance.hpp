#pragma once
// Per-pair float32 distances of the neighbour searches and the float32 power they use.
// Every intermediate is rounded to float32, fused multiply-adds stand only where written,
// and subnormals are flushed on the bits, so the same rows give the same distance bits on
// every machine.
#include <immintrin.h>

#include <cstdint>
#include <span>

namespace deruzo::core {

// a^y = exp(y * ln a) with the portable float32 logarithm and exponential (Cephes
// polynomials), for a > 0 and y > 0; callers settle zero and NaN bases themselves.
float pow32(float a, float y);

// pow32 of eight lanes at once (the same bits per lane, for every input).
__m256 pow32x8(__m256 a, __m256 y);
// portable_logf and portable_expf of eight lanes: the same bits as the scalar functions.
__m256 portable_logf8(__m256 a);
__m256 portable_expf8(__m256 t);

// portable_sqrtf of eight lanes at once: the same bits as the scalar function per lane.
__m256 portable_sqrtf8(__m256 v);

// Distance of one query row q and one index row x (d >= 1 values each, read flushed),
// for an effective brute-force code: 0, 1, 2, 3, 6, 7, 8, 9, 10, 14 or 15. `qn` and `xn`
// are the rows' norms for codes 0 and 1 (squared norms) and 2 (cosine norms), ignored
// otherwise; `p` is the Minkowski exponent and `rp` = flush(1 / p) (code 9 only). Any
// other code is an internal error.
float pair_distance(std::int64_t code, const float* q, const float* x, std::int64_t d, float qn,
                    float xn, float p, float rp);

}  // namespace deruzo::core
