#pragma once
// Portable elementary functions: the same bits on every machine, built only from
// correctly rounded float operations and explicit fused multiply-adds (never a library
// call, never a compiler contraction). Pure; safe on any thread. They run under the
// calling thread's control word: the bits stated below are those under round-to-nearest.
// Each "Accuracy:" line is the largest error measured against long double on 4 x 10^8
// sampled inputs of the range named (every float32 of it where it says so), rounded up;
// tests/cpp/test_numerics_accuracy.cpp checks each bound on 10^7 of them.
#include <cstdint>

namespace deruzo::checks::numerics {

// ---- float32 ----------------------------------------------------------------------------

// Float32 square root without the hardware instruction. Zeros and subnormals of either
// sign give +0; a NaN comes back unchanged; other negatives give 0x7FC00000; +inf gives
// +inf. Every positive normal input gives the correctly rounded root.
// Accuracy: 0.50 ulp (correctly rounded) on every positive normal float32.
float portable_sqrtf(float v);

// Polynomial coefficients of the float32 logarithm and exponential cores, highest degree
// first, evaluated by Horner's rule with one fma per step; vector forms of these functions
// elsewhere use the same tables.
inline constexpr float kLogPoly[9] = {0.070376836f, -0.1151461f,  0.116769984f, -0.12420141f, 0.14249323f,
                                      -0.16668057f, 0.20000714f,  -0.24999994f, 0.3333333f};
inline constexpr float kExpPoly[6] = {0.00019875691f, 0.0013981999f, 0.008333452f,
                                      0.041665796f,   0.16666666f,   0.5f};

// The shared float32 exponential core (no special values): n = floor(fma(v, log2 e, 0.5)),
// a two-part reduction by n ln 2, a degree-5 polynomial, then the result scaled by
// 2^(n div 2) * 2^(n - n div 2). Meaningful for v in [-88.72284, 88.72284]; outside it
// the result is defined (never undefined behaviour) but meaningless, and callers
// override it with their own special values.
// Accuracy: that of portable_expf, 1.02 ulp, for v in [-87.33655, 88.72283] with a normal result.
float exp_core(float v);

// e^x: NaN gives x; x > 88.72283 gives +inf; x < -87.33655, or a result below 2^-126,
// gives +0 (never a subnormal).
// Accuracy: 1.02 ulp (every float32: 1.0103 at most) on [-87.33655, 88.72283], normal results.
float portable_expf(float x);

// ln x: NaN gives x; |x| < 2^-126 (zeros, subnormals) gives -inf; other negatives give
// 0x7FC00000; +inf gives +inf.
// Accuracy: 0.83 ulp (every float32: 0.8265 at most) on the positive normals.
float portable_logf(float x);

// ln(1 + x), x flushed first: +inf, +-0 and NaN come back unchanged; x < -1 (-inf too)
// gives 0x7FC00000; x = -1 gives -inf. A series on [-0.29289323, 0.41421357], else the
// logarithm of 1 + x.
// Accuracy: 2.40 ulp (every float32: 2.3931 at most, in the logarithm branch below -0.29289323) for normal x > -1.
float portable_log1pf(float x);

// The softplus ln(1 + e^v): v itself when v > 20 (e^-v is below a hundredth of its ulp
// there) or NaN, else portable_log1pf(portable_expf(v)) flushed; a subnormal v gives ln 2.
// The one form of the Mamba step sizes and the logistic losses (same bits for every float32).
// Accuracy: 2.70 ulp for v >= -87.33655 (normal results), the largest near v = -0.58.
float softplus(float v);

// tanh x, x flushed first: +-0 and NaN come back unchanged; |x| > 44.36142 gives +-1.
// Accuracy: 1.34 ulp (every float32: 1.3303 at most, just above 0.625) for every normal x.
float portable_tanhf(float x);

// 0.5 x (1 + erf(x / sqrt 2)) with flushed intermediates; NaN comes back unchanged.
// Accuracy: 2.01 ulp for x >= 2^-126, 3.92 ulp on [-1, 0); below -1, where 1 + erf cancels,
// 2.71 x 2^-24 absolute (normal results).
float portable_gelu_erf(float x);

// 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))) with flushed intermediates; NaN comes
// back unchanged.
// Accuracy (against the same form with the exact sqrt(2 / pi)): 1.79 ulp for x >= 2^-126,
// 3.99 ulp on [-1, 0); below -1, 1.29 x 2^-24 absolute (normal results).
float portable_gelu_tanh(float x);

// scale * cos(x) when want_cos, else scale * sin(x), for 0 <= x (callers pass angles in
// [0, 2 pi]); octant reduction by pi/4 in three fused steps. cos(0) gives exactly scale,
// sin(+0) the zero with scale's sign. Every finite x >= 0 follows the same steps (huge ones
// lose all accuracy); negative or non-finite x give meaningless but defined values.
// Accuracy (scale 1): 1.56 x 2^-24 absolute for both on [0, 2 pi].
float _cephes_sincosf_core(float x, float scale, bool want_cos);

// The standard normal distribution function Phi(x) = 0.5 (1 + erf(x / sqrt 2)) in float32:
// the single-precision erf polynomial for |x / sqrt 2| <= 1, 1 - erfc beyond. NaN gives
// 0x7FC00000 (any payload), +inf 1, -inf 0; every intermediate is flushed.
// Accuracy: 1.71 x 2^-24 absolute everywhere; 1.76 ulp for x >= 0, 4.51 ulp on [-1, 0); below
// that the relative error grows as Phi falls (1.6 %, 131067 ulp, at x = -4.5) and every
// x <= -5.41998339 (0xC0AD7081) gives 0.
float identical_ndtr(float x);
// erfc x for |x| > 1 (either sign): exp(-x^2) / |x| times a rational correction; 2 or 0
// once -x^2 is below -88.72284; a negative x gives 2 - erfc(|x|) as computed.
// Accuracy: 0.94 ulp for x < -1; for x > 1, 6.03 ulp on (1, 2], 11.41 on [2, 4], 64.8 beyond
// (the rounding of x^2 grows the error about as x^2 / 2 ulp), normal results.
float _cephes_erfcf_ge1(float x);
// The normal quantile: the x with Phi(x) = p (Wichura's seven-digit algorithm). p is
// flushed first; NaN or p outside [0, 1] gives 0x7FC00000, 0 gives -inf, 1 gives +inf.
// Accuracy: 6.53 ulp for every normal p in (0, 1), the largest near p = 1.4e-11.
float identical_ndtri(float p);

// ---- float64 ----------------------------------------------------------------------------
// The operation sequences of sf64_exp, sf64_log and sf64_pow (checks/soft_f64.hpp) on the
// hardware: under round-to-nearest without flush-to-zero or denormals-are-zero they give
// the same bits for every non-NaN input.

// e^x: a NaN comes back unchanged (payload and sign kept); x > 709.782712893384 gives
// +inf; x < -708.3964185322641 gives +0.
// Accuracy: 1.76 ulp on [-708.3964185322641, 709.782712893384].
double portable_exp64(double x);
// 1 + e^u for u <= 0 with one rounding less than portable_exp64(u) + 1.0: the last power-of-
// two scaling of portable_exp64 and the addition of 1 are one fused multiply-add; 1.0 below
// the underflow bound of portable_exp64.
// Accuracy: 1.07 ulp for u <= 0.
double portable_one_plus_exp64(double u);

// ln x: a NaN comes back unchanged; +-0 gives -inf; +inf gives +inf; other negatives give
// the NaN 0x7FF8000000000000.
// Accuracy: 0.88 ulp on every positive finite x, subnormals included.
double portable_log64(double x);

// log2 x with the special values of portable_log64; exact at powers of two (8 gives 3).
// Accuracy: 1.30 ulp on every positive finite x, subnormals included.
double portable_log2_64(double x);

// x^y with the IEEE 754 / C special cases: y = +-0 or x = 1 give 1 (a NaN operand too);
// any other NaN operand, and a negative x with non-integer y, give 0x7FF8000000000000.
// Accuracy (x > 0, y ln x in (-745, 709.78)): 1.99 ulp where |y ln x| <= 1, else
// 2 + 2.01 |y ln x| ulp, the logarithm's error scaled by y.
double portable_pow64(double x, double y);

}  // namespace deruzo::checks::numerics
