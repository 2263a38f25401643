/*
 * Does exact integer and fraction arithmetic for computations that must round only once, at the
 * end. A Nat holds its value as 32-bit limbs, lowest first, with no zero limb on top, so zero is
 * the empty vector; size comparison and bit lengths rely on that form. A Rat puts a sign over two
 * Nats and is never reduced to lowest terms, so numerators and denominators grow with each
 * operation. Values enter from integers or doubles, pass through the r-functions, and nat_f32
 * rounds a quotient to a float.
 */
#include "sequence/bigrat.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/refusal.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::sequence {
namespace {

// Restores the no-zero-top-limb form after operations whose result can be shorter than its buffer.
void trim_top(std::vector<std::uint32_t>& v) {
  while (!v.empty() && v.back() == 0) v.pop_back();
}

// Magnitude of a signed 64-bit value (2^63 for the most negative one).
std::uint64_t magnitude(std::int64_t v) {
  // Negates in unsigned arithmetic, because -v would overflow for the most negative value.
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

const Nat& one() {
  static const Nat n = nat_of_u64(1);
  return n;
}

}  // namespace

// A low limb of zero is still stored when the high one is set: 2^32 becomes {0, 1}.
Nat nat_of_u64(std::uint64_t v) {
  Nat r;
  if (v != 0) r.limbs.push_back(static_cast<std::uint32_t>(v));
  if ((v >> 32) != 0) r.limbs.push_back(static_cast<std::uint32_t>(v >> 32));
  return r;
}

// True when a is zero, despite how the name may read.
bool nzero(const Nat& a) { return a.limbs.empty(); }

// Position of the highest set bit plus one, 0 for zero: {0, 1} gives 64 - 31 = 33.
std::int64_t bitlen(const Nat& a) {
  if (a.limbs.empty()) return 0;
  return 32 * static_cast<std::int64_t>(a.limbs.size()) - std::countl_zero(a.limbs.back());
}

// More limbs means a larger value only because both operands are trimmed.
int ncmp(const Nat& a, const Nat& b) {
  if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
  for (std::size_t i = a.limbs.size(); i-- > 0;) {
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
  }
  return 0;
}

Nat nadd(const Nat& a, const Nat& b) {
  const std::size_t n = std::max(a.limbs.size(), b.limbs.size());
  Nat r;
  r.limbs.resize(n);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = std::uint64_t{i < a.limbs.size() ? a.limbs[i] : 0u} +
                            (i < b.limbs.size() ? b.limbs[i] : 0u) + carry;
    r.limbs[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  // No trim is needed: with trimmed operands the top limb is nonzero unless it wrapped, and then
  // this carry goes above it.
  if (carry != 0) r.limbs.push_back(static_cast<std::uint32_t>(carry));
  return r;
}

Nat nsub(const Nat& a, const Nat& b) {
  if (ncmp(a, b) < 0) DERUZO_ABORT("nsub: the subtrahend exceeds the minuend");
  Nat r;
  r.limbs.resize(a.limbs.size());
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.limbs.size(); ++i) {
    // t lies in [-2^32, 2^32 - 1], so its low 32 bits are the right limb and its sign is the next
    // borrow.
    const std::int64_t t = std::int64_t{a.limbs[i]} - (i < b.limbs.size() ? std::int64_t{b.limbs[i]} : 0) - borrow;
    r.limbs[i] = static_cast<std::uint32_t>(t);
    borrow = t < 0 ? 1 : 0;
  }
  trim_top(r.limbs);
  return r;
}

Nat nmul(const Nat& a, const Nat& b) {
  Nat r;
  if (a.limbs.empty() || b.limbs.empty()) return r;
  const std::size_t la = a.limbs.size(), lb = b.limbs.size();
  r.limbs.assign(la + lb, 0u);
  std::uint32_t* out = r.limbs.data();
  const std::uint32_t* bp = b.limbs.data();
  for (std::size_t i = 0; i < la; ++i) {
    const std::uint64_t ai = a.limbs[i];
    if (ai == 0) continue;
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < lb; ++j) {
      // Cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
      const std::uint64_t t = ai * bp[j] + out[i + j] + carry;
      out[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    for (std::size_t k = i + lb; carry != 0; ++k) {
      const std::uint64_t t = std::uint64_t{out[k]} + carry;
      out[k] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  trim_top(r.limbs);
  return r;
}

Nat nshl(const Nat& a, std::int64_t k) {
  if (k < 0) DERUZO_ABORT("nshl: negative shift count");
  if (a.limbs.empty() || k == 0) return a;
  const std::size_t q = static_cast<std::size_t>(k / 32);
  const unsigned r = static_cast<unsigned>(k % 32);
  Nat out;
  out.limbs.assign(q, 0u);
  out.limbs.reserve(q + a.limbs.size() + 1);
  // Whole-limb shifts are copied apart, since the loop below would shift a 32-bit limb by 32,
  // which is undefined.
  if (r == 0) {
    out.limbs.insert(out.limbs.end(), a.limbs.begin(), a.limbs.end());
    return out;
  }
  std::uint32_t carry = 0;
  for (const std::uint32_t limb : a.limbs) {
    out.limbs.push_back((limb << r) | carry);
    carry = limb >> (32 - r);
  }
  if (carry != 0) out.limbs.push_back(carry);
  return out;
}

// Rounds down, dropping the low k bits; low_bits_set tells whether any of them were nonzero.
Nat nshr(const Nat& a, std::int64_t k) {
  if (k < 0) DERUZO_ABORT("nshr: negative shift count");
  Nat out;
  const std::int64_t len = static_cast<std::int64_t>(a.limbs.size());
  const std::int64_t q = k / 32;
  if (q >= len) return out;
  const unsigned r = static_cast<unsigned>(k % 32);
  out.limbs.resize(static_cast<std::size_t>(len - q));
  for (std::int64_t i = q; i < len; ++i) {
    std::uint32_t v = a.limbs[static_cast<std::size_t>(i)] >> r;
    if (r != 0 && i + 1 < len) v |= a.limbs[static_cast<std::size_t>(i + 1)] << (32 - r);
    out.limbs[static_cast<std::size_t>(i - q)] = v;
  }
  trim_top(out.limbs);
  return out;
}

bool low_bits_set(const Nat& a, std::int64_t k) {
  if (k <= 0) return false;
  const std::size_t q = static_cast<std::size_t>(k / 32);
  const unsigned r = static_cast<unsigned>(k % 32);
  for (std::size_t i = 0; i < q && i < a.limbs.size(); ++i) {
    if (a.limbs[i] != 0) return true;
  }
  if (r != 0 && q < a.limbs.size()) return (a.limbs[q] & ((std::uint32_t{1} << r) - 1)) != 0;
  return false;
}

Rat Rat::of(std::int64_t n) {
  Rat r;
  r.neg = n < 0;
  r.num = nat_of_u64(magnitude(n));
  r.den = one();
  return r;
}

// Requires b > 0, as the sign is taken from a alone.
Rat Rat::frac(std::int64_t a, std::int64_t b) {
  Rat r;
  r.neg = a < 0;
  r.num = nat_of_u64(magnitude(a));
  r.den = nat_of_u64(static_cast<std::uint64_t>(b));
  return r;
}

// Exact for finite x, with either zero giving +0. 0.5 has biased exponent 1022, so e = -53 and the
// result is 2^52 / 2^53, left unreduced.
Rat rat_of_f64(double x) {
  Rat r;
  if (x == 0.0) {
    r.den = one();
    return r;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  r.neg = (bits >> 63) != 0;
  const std::int64_t biased = static_cast<std::int64_t>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t significand = biased != 0 ? fraction | (std::uint64_t{1} << 52) : fraction;
  // 1075 is the bias 1023 plus the 52 fraction bits, making the significand an integer; subnormals
  // share the exponent of the smallest normals.
  const std::int64_t e = biased != 0 ? biased - 1075 : -1074;
  if (e >= 0) {
    r.num = nshl(nat_of_u64(significand), e);
    r.den = one();
  } else {
    r.num = nat_of_u64(significand);
    r.den = nshl(one(), -e);
  }
  return r;
}

bool rzero(const Rat& a) { return a.num.limbs.empty(); }
bool rnegative(const Rat& a) { return a.neg && !a.num.limbs.empty(); }

namespace {

// Shared by radd and rsub: b_negative is the effective sign of the second term.
Rat add_signed(const Rat& a, const Rat& b, bool b_negative) {
  Nat p = nmul(a.num, b.den);
  Nat q = nmul(b.num, a.den);
  // A zero term counts as non-negative whatever its flag, so rsub may pass a flipped sign for a
  // zero b.
  const bool sa = a.neg && !nzero(p);
  const bool sb = b_negative && !nzero(q);
  Rat r;
  r.den = nmul(a.den, b.den);
  if (sa == sb) {
    r.num = nadd(p, q);
    r.neg = sa && !nzero(r.num);
    return r;
  }
  // Opposite signs subtract the smaller magnitude from the larger, which keeps nsub's
  // precondition; equal magnitudes leave the numerator empty, that is zero.
  const int c = ncmp(p, q);
  if (c > 0) {
    r.num = nsub(p, q);
    r.neg = sa;
  } else if (c < 0) {
    r.num = nsub(q, p);
    r.neg = sb;
  }
  return r;
}

}  // namespace

Rat radd(const Rat& a, const Rat& b) { return add_signed(a, b, b.neg); }
Rat rsub(const Rat& a, const Rat& b) { return add_signed(a, b, !b.neg); }

Rat rmul(const Rat& a, const Rat& b) {
  Rat r;
  r.num = nmul(a.num, b.num);
  r.den = nmul(a.den, b.den);
  r.neg = (a.neg != b.neg) && !nzero(r.num);
  return r;
}

Rat rdiv(const Rat& a, const Rat& b) {
  if (nzero(b.num)) throw Refusal("bigrat: division by zero");
  Rat r;
  r.num = nmul(a.num, b.den);
  r.den = nmul(a.den, b.num);
  r.neg = (a.neg != b.neg) && !nzero(r.num);
  return r;
}

Rat rneg(const Rat& a) {
  Rat r = a;
  r.neg = !a.neg && !nzero(a.num);
  return r;
}

// Cross-multiplies, which keeps the order because denominators are positive; for two negatives the
// larger magnitude is the smaller value.
int rcmp(const Rat& a, const Rat& b) {
  const Nat p = nmul(a.num, b.den);
  const Nat q = nmul(b.num, a.den);
  const int sa = nzero(p) ? 0 : (a.neg ? -1 : 1);
  const int sb = nzero(q) ? 0 : (b.neg ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const int c = ncmp(p, q);
  return sa < 0 ? -c : c;
}

// Rounds num / den to the nearest float, ties to even. For 1/3, n = -25 and N / D = 2^25 / 3, so q
// = 11184810 with remainder 2; twice that exceeds 3, q becomes 11184811 and E = -2.
F32Round nat_f32(const Nat& num, const Nat& den, bool negative) {
  if (nzero(num)) return {false, 0.0f};
  if (nzero(den)) DERUZO_ABORT("nat_f32: zero denominator");
  // The bit lengths put the scaled quotient between 2^23 and 2^25, so at most one doubling of D
  // follows.
  std::int64_t n = bitlen(num) - bitlen(den) - 24;
  Nat N = n >= 0 ? num : nshl(num, -n);
  Nat D = n >= 0 ? nshl(den, n) : den;
  // Bring the quotient into [2^23, 2^24).
  while (ncmp(N, nshl(D, 24)) >= 0) {
    D = nshl(D, 1);
    ++n;
  }
  while (ncmp(N, nshl(D, 23)) < 0) {
    N = nshl(N, 1);
    --n;
  }
  std::uint32_t q = 0;
  // Binary long division: N < D * 2^24 at the start, so 24 bits hold the quotient and N ends as
  // the remainder, below D.
  for (int k = 23; k >= 0; --k) {
    const Nat step = nshl(D, k);
    if (ncmp(N, step) >= 0) {
      N = nsub(N, step);
      q |= std::uint32_t{1} << k;
    }
  }
  const int half = ncmp(nshl(N, 1), D);
  if (half > 0 || (half == 0 && (q & 1u) != 0)) ++q;
  std::int64_t carry = 0;
  // Rounding up from 2^24 - 1 needs a 25th bit, so the significand is halved and the exponent
  // raised.
  if (q == (std::uint32_t{1} << 24)) {
    carry = 1;
    q = std::uint32_t{1} << 23;
  }
  const std::int64_t E = n + 23 + carry;
  // The range is tested after rounding, so a carry can still overflow or lift a value to 2^-126.
  // Overflow sets the first field; results below the normal range become +0, not subnormals.
  if (E > 127) return {true, 0.0f};
  if (E < -126) return {false, 0.0f};
  const std::uint32_t bits = (negative ? 0x80000000u : 0u) | (static_cast<std::uint32_t>(E + 127) << 23) |
                             (q & 0x7fffffu);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return {false, v};
}

}  // namespace deruzo::sequence
