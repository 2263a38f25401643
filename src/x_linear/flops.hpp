/*
 * Supplies the scalar and eight-lane arithmetic in which subnormal inputs and results are flushed,
 * so that code built on it follows one rule throughout.
 */
#pragma once
// Float32 operations under the flushing rule: operands flushed before, result after.
#include <immintrin.h>

#include <cmath>

#include "common/flush.hpp"

namespace deruzo::x_linear::fl {

inline float add(float a, float b) { return flush(flush(a) + flush(b)); }
inline float sub(float a, float b) { return flush(flush(a) - flush(b)); }
inline float mul(float a, float b) { return flush(flush(a) * flush(b)); }
inline float div(float a, float b) { return flush(flush(a) / flush(b)); }
// The product is not rounded before the addition. Error-free products such as two_prod rely on
// this; a separate multiply and add would make their error term zero.
inline float fma(float a, float b, float c) { return flush(std::fma(flush(a), flush(b), flush(c))); }

inline __m256 add8(__m256 a, __m256 b) { return flush8(_mm256_add_ps(flush8(a), flush8(b))); }
inline __m256 sub8(__m256 a, __m256 b) { return flush8(_mm256_sub_ps(flush8(a), flush8(b))); }
inline __m256 mul8(__m256 a, __m256 b) { return flush8(_mm256_mul_ps(flush8(a), flush8(b))); }
inline __m256 div8(__m256 a, __m256 b) { return flush8(_mm256_div_ps(flush8(a), flush8(b))); }
inline __m256 fma8(__m256 a, __m256 b, __m256 c) { return flush8(_mm256_fmadd_ps(flush8(a), flush8(b), flush8(c))); }

}  // namespace deruzo::x_linear::fl
