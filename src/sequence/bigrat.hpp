#pragma once
// Exact arithmetic for the learning-rate tables: natural numbers of any size, signed
// fractions that are never reduced, the exact value of a float64 and the single rounding
// of a quotient to float32. Pure values and free functions; no state, any thread.
#include <cstdint>
#include <vector>

namespace deruzo::sequence {

// Unsigned integer of any size: 32-bit limbs, least significant first. Zero is the empty
// list; every function returns the normal form (no zero limb at the top) when its inputs
// are in normal form. Inputs are never changed.
struct Nat {
  std::vector<std::uint32_t> limbs;
};

Nat nat_of_u64(std::uint64_t v);
bool nzero(const Nat& a);
// Number of significant bits (0 for zero).
std::int64_t bitlen(const Nat& a);
// -1, 0 or +1: the sign of a - b.
int ncmp(const Nat& a, const Nat& b);

Nat nadd(const Nat& a, const Nat& b);
// a - b; requires a >= b.
Nat nsub(const Nat& a, const Nat& b);
Nat nmul(const Nat& a, const Nat& b);
// a * 2^k and floor(a / 2^k), k >= 0.
Nat nshl(const Nat& a, std::int64_t k);
Nat nshr(const Nat& a, std::int64_t k);
// True when a bit below position k is set (a is not a multiple of 2^k).
bool low_bits_set(const Nat& a, std::int64_t k);

// Signed fraction num/den, never reduced. Zero is never negative: every operation returns
// neg false for a zero numerator, and reads neg only together with a nonzero numerator.
struct Rat {
  bool neg = false;
  Nat num;
  Nat den;

  // n/1 (the most negative int64 gives the magnitude 2^63).
  static Rat of(std::int64_t n);
  // a/b unreduced, b read as an unsigned 64-bit value (b = 0 gives a zero denominator).
  static Rat frac(std::int64_t a, std::int64_t b);
};

// The exact value of x (infinity and NaN convert as numbers of magnitude 2^1024 and more).
Rat rat_of_f64(double x);
Rat radd(const Rat& a, const Rat& b);
Rat rsub(const Rat& a, const Rat& b);
Rat rmul(const Rat& a, const Rat& b);
// a / b; throws deruzo::Refusal "bigrat: division by zero" when b is zero (either sign).
Rat rdiv(const Rat& a, const Rat& b);
Rat rneg(const Rat& a);
// -1, 0 or +1: the sign of a - b.
int rcmp(const Rat& a, const Rat& b);
bool rzero(const Rat& a);
bool rnegative(const Rat& a);

struct F32Round {
  bool overflow = false;
  float value = 0.0f;
};

// num/den rounded once to float32 (nearest, ties to even) with the sign of `negative`.
// A rounded magnitude of 2^128 or more gives {true, +0.0}; one below 2^-126 gives
// {false, +0.0} (no subnormals, sign dropped); a zero numerator gives +0.0. The
// denominator must be nonzero (a zero one with a nonzero numerator ends the process).
F32Round nat_f32(const Nat& num, const Nat& den, bool negative);
inline F32Round rat_f32(const Rat& r) { return nat_f32(r.num, r.den, r.neg); }

}  // namespace deruzo::sequence
