#pragma once
// Binary64 arithmetic in integer code. A value is its 64-bit IEEE 754 bit pattern; every
// operation rounds to nearest with ties to even, keeps subnormals (gradual underflow, no
// flushing) and raises no flags. Every NaN result is the default NaN 0x7FF8000000000000,
// whatever NaN or invalid operation produced it. Nothing here reads the floating-point
// control word, so the bits are the same on every machine and on every thread.
// All functions are pure and never fail.
#include <cstdint>

namespace deruzo::checks::soft_f64 {

inline constexpr std::uint64_t kDefaultNaN = 0x7FF8000000000000ull;

// The binary64 value nearest to (-1)^sign * sig * 2^(exp - 1084): with exp = 1084 it
// converts an unsigned integer. sig is meant to be below 2^63 (a larger one is handled
// by one jammed shift). Overflow gives the signed infinity, tiny values round to a
// subnormal or a signed zero; sig = 0 gives the signed zero.
std::uint64_t _norm_round_pack(bool sign, std::int64_t exp, std::uint64_t sig);

// |a| + |b| carrying `sign`: the sum of two values of the same sign when sign is theirs.
// Two zeros or subnormals sum exactly and keep a's sign bit; two infinities give a.
std::uint64_t _add_mags(std::uint64_t a, std::uint64_t b, bool sign);

// |a| - |b| carrying `sign`, flipped when |b| > |a|: the sum of two values of opposite
// signs when sign is a's. Equal finite magnitudes give +0; inf - inf gives the default NaN.
std::uint64_t _sub_mags(std::uint64_t a, std::uint64_t b, bool sign);

// a + b and a - b, composed from the two magnitude operations with a's sign.
inline std::uint64_t sf64_add(std::uint64_t a, std::uint64_t b) {
  const bool sa = (a >> 63) != 0;
  return ((a ^ b) >> 63) == 0 ? _add_mags(a, b, sa) : _sub_mags(a, b, sa);
}
inline std::uint64_t sf64_sub(std::uint64_t a, std::uint64_t b) {
  const bool sa = (a >> 63) != 0;
  return ((a ^ b) >> 63) == 0 ? _sub_mags(a, b, sa) : _add_mags(a, b, sa);
}

// a * b, a / b and a * b + c with one rounding.
std::uint64_t sf64_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t sf64_div(std::uint64_t a, std::uint64_t b);
std::uint64_t sf64_fma(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// The binary64 value of v; exact for |v| < 2^53 (larger values are rounded to nearest).
std::uint64_t sf64_from_int(std::int64_t v);
// The binary64 value of a float32 (exact; subnormals kept; a NaN gives the default NaN).
std::uint64_t sf64_from_f32(float f);
// The float32 nearest to x, ties to even, subnormal results kept; a NaN gives 0x7FC00000.
float sf64_to_f32(std::uint64_t x);

// e^x, ln x and x^y in the fixed operation sequence of the Cephes exp and log. Not
// correctly rounded; the sequence, and so every bit, is fixed. portable_exp64,
// portable_log64 and portable_pow64 (checks/numerics.hpp) give the same bits on the
// hardware under round-to-nearest without flush-to-zero, except for NaN inputs, and so
// have the accuracy stated there (exp 1.76 ulp, log 0.88 ulp, pow as stated).
// - sf64_exp: NaN -> default NaN; x > 709.782712893384 (+inf too) -> +inf;
//   x < -708.3964185322641 (-inf too) -> +0 (no subnormal results).
// - sf64_log: +-0 -> -inf; +inf -> +inf; negative values and NaN -> default NaN.
// - sf64_pow: the IEEE 754 / C special cases; y = +-0 or x = 1 give 1 even with a NaN
//   operand; exact powers of two with integer y are built directly.
std::uint64_t sf64_exp(std::uint64_t x);
// The Cephes exponential as the SVC probability code takes it: like sf64_exp, except that
// a NaN comes back unchanged and k = floor(x * log2(e) + 0.5) rounds the product and the
// sum separately.
std::uint64_t sp_exp(std::uint64_t x);
std::uint64_t sf64_log(std::uint64_t x);
std::uint64_t sf64_pow(std::uint64_t x, std::uint64_t y);

// The correctly rounded square root (nearest, ties to even) by a digit-by-digit integer
// root. +-0 come back unchanged, +inf gives +inf; -inf, every NaN and every other negative
// value (subnormals included) give the default NaN.
std::uint64_t sf64_sqrt(std::uint64_t a);

}  // namespace deruzo::checks::soft_f64
