#include "checks/soft_f64.hpp"

#include <bit>
#include <cstdint>

namespace deruzo::checks::soft_f64 {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;
using u128 = unsigned __int128;

constexpr u64 kSign = 0x8000000000000000ull;
constexpr u64 kFracMask = 0x000FFFFFFFFFFFFFull;
constexpr u64 kHidden = 0x0010000000000000ull;
constexpr u64 kInf = 0x7FF0000000000000ull;

inline int exp_field(u64 a) { return static_cast<int>((a >> 52) & 0x7FF); }
inline u64 frac_field(u64 a) { return a & kFracMask; }
inline bool sign_bit(u64 a) { return (a >> 63) != 0; }
inline u64 sign_word(bool s) { return s ? kSign : 0; }
inline bool is_nan(u64 a) { return (a & ~kSign) > kInf; }
inline bool is_inf(u64 a) { return (a & ~kSign) == kInf; }
inline bool is_zero(u64 a) { return (a & ~kSign) == 0; }

// Right shift that ORs every dropped 1 into the lowest bit, so rounding still sees
// whether the discarded part was exactly zero.
inline u64 shift_right_jam(u64 v, i64 n) {
  if (n <= 0) return v;
  if (n >= 63) return v != 0 ? 1 : 0;
  return (v >> n) | ((v << (64 - n)) != 0 ? 1 : 0);
}

inline u128 shift_right_jam128(u128 v, i64 n) {
  if (n <= 0) return v;
  if (n >= 127) return v != 0 ? 1 : 0;
  return (v >> n) | ((v << (128 - n)) != 0 ? 1 : 0);
}

// A finite non-zero operand as significand (leading 1 on bit 52) and exponent, subnormals
// normalised: the value is sig * 2^(exp - 1075).
struct Unpacked {
  u64 sig;
  i64 exp;
};

inline Unpacked unpack_finite(u64 a) {
  const int e = exp_field(a);
  const u64 f = frac_field(a);
  if (e != 0) return {f | kHidden, e};
  const int shift = std::countl_zero(f) - 11;
  return {f << shift, 1 - shift};
}

// 128-bit value brought below 2^63 with jamming; returns the number of bits shifted out.
inline u64 narrow_jam(u128 v, i64& shifted) {
  const u64 hi = static_cast<u64>(v >> 64);
  const int lead = hi != 0 ? 127 - std::countl_zero(hi) : 63 - std::countl_zero(static_cast<u64>(v));
  shifted = lead > 62 ? lead - 62 : 0;
  return static_cast<u64>(shift_right_jam128(v, shifted));
}

}  // namespace

u64 _norm_round_pack(bool sign, i64 exp, u64 sig) {
  const u64 s_word = sign_word(sign);
  if (sig == 0) return s_word;
  if (sig >> 63) {  // outside the callers' range: one jammed step down keeps the rounding
    sig = (sig >> 1) | (sig & 1);
    ++exp;
  }
  const int d = std::countl_zero(sig) - 1;
  i64 e = exp - d;
  if (d >= 10 && e >= 0 && e < 2045) {
    // Exact: the leading 1 lands on bit 52 and adds one to the exponent field.
    return s_word + (sig << (d - 10)) + (static_cast<u64>(e) << 52);
  }
  u64 s = sig << d;  // leading 1 on bit 62, ten round bits at the bottom
  if (e > 2045 || (e == 2045 && s + 0x200 >= kSign)) return s_word | kInf;
  if (e < 0) {
    s = shift_right_jam(s, -e);
    e = 0;
  }
  u64 r = (s + 0x200) >> 10;
  if ((s & 0x3FF) == 0x200) r &= ~u64{1};
  if (r == 0) return s_word;
  // A carry out of the fraction raises the exponent by itself.
  return s_word + r + (static_cast<u64>(e) << 52);
}

u64 _add_mags(u64 a, u64 b, bool sign) {
  const int ea = exp_field(a);
  const int eb = exp_field(b);
  if (ea == eb) {
    if (ea == 0) return a + frac_field(b);  // exact; may carry into the smallest normal
    if (ea == 2047) return (frac_field(a) | frac_field(b)) != 0 ? kDefaultNaN : a;
  } else {
    if (ea == 2047) return frac_field(a) != 0 ? kDefaultNaN : (sign_word(sign) | kInf);
    if (eb == 2047) return frac_field(b) != 0 ? kDefaultNaN : (sign_word(sign) | kInf);
  }
  // Significands with hidden bit on bit 61 (9 extra bits); subnormals use exponent 1.
  const i64 xa = ea != 0 ? ea : 1;
  const i64 xb = eb != 0 ? eb : 1;
  u64 sa = (frac_field(a) | (ea != 0 ? kHidden : 0)) << 9;
  u64 sb = (frac_field(b) | (eb != 0 ? kHidden : 0)) << 9;
  i64 big;
  if (xa >= xb) {
    sb = shift_right_jam(sb, xa - xb);
    big = xa;
  } else {
    sa = shift_right_jam(sa, xb - xa);
    big = xb;
  }
  return _norm_round_pack(sign, big, sa + sb);
}

u64 _sub_mags(u64 a, u64 b, bool sign) {
  const int ea = exp_field(a);
  const int eb = exp_field(b);
  if (ea == eb) {
    if (ea == 2047) return kDefaultNaN;
    const u64 fa = frac_field(a);
    const u64 fb = frac_field(b);
    if (fa == fb) return 0;
    // Hidden bits cancel; the difference is exact and needs no rounding.
    const bool flip = fb > fa;
    const u64 diff = flip ? fb - fa : fa - fb;
    const i64 x = ea != 0 ? ea : 1;
    return _norm_round_pack(sign != flip, x + 9, diff);
  }
  if (is_nan(a) || is_nan(b)) return kDefaultNaN;
  if (eb == 2047) return sign_word(!sign) | kInf;
  if (ea == 2047) return a;
  // Significands with hidden bit on bit 62 (10 extra bits); subnormals use exponent 1.
  const i64 xa = ea != 0 ? ea : 1;
  const i64 xb = eb != 0 ? eb : 1;
  u64 sa = (frac_field(a) | (ea != 0 ? kHidden : 0)) << 10;
  u64 sb = (frac_field(b) | (eb != 0 ? kHidden : 0)) << 10;
  // A subnormal and a value of the smallest normal binade share the effective exponent 1.
  if (xa > xb || (xa == xb && sa > sb)) {
    sb = shift_right_jam(sb, xa - xb);
    return _norm_round_pack(sign, xa - 1, sa - sb);
  }
  sa = shift_right_jam(sa, xb - xa);
  return _norm_round_pack(!sign, xb - 1, sb - sa);
}

u64 sf64_mul(u64 a, u64 b) {
  const bool sign = sign_bit(a) != sign_bit(b);
  if (is_nan(a) || is_nan(b)) return kDefaultNaN;
  if (is_inf(a) || is_inf(b)) {
    if (is_zero(a) || is_zero(b)) return kDefaultNaN;
    return sign_word(sign) | kInf;
  }
  if (is_zero(a) || is_zero(b)) return sign_word(sign);
  const Unpacked ua = unpack_finite(a);
  const Unpacked ub = unpack_finite(b);
  // Product of two 53-bit significands: below 2^106, exact in 128 bits.
  const u128 p = static_cast<u128>(ua.sig) * ub.sig;
  const u64 sig = static_cast<u64>(shift_right_jam128(p, 43));
  return _norm_round_pack(sign, ua.exp + ub.exp - 1023, sig);
}

u64 sf64_div(u64 a, u64 b) {
  const bool sign = sign_bit(a) != sign_bit(b);
  if (is_nan(a)) return kDefaultNaN;
  if (is_inf(a)) return (is_inf(b) || is_nan(b)) ? kDefaultNaN : (sign_word(sign) | kInf);
  if (is_nan(b)) return kDefaultNaN;
  if (is_inf(b)) return sign_word(sign);
  if (is_zero(b)) return is_zero(a) ? kDefaultNaN : (sign_word(sign) | kInf);
  if (is_zero(a)) return sign_word(sign);
  const Unpacked ua = unpack_finite(a);
  const Unpacked ub = unpack_finite(b);
  // Restoring long division, 63 quotient bits; the dividend is doubled first when it is
  // the smaller so that the leading quotient bit is always 1.
  u64 rem = ua.sig;
  i64 adjust = 0;
  if (rem < ub.sig) {
    rem <<= 1;
    adjust = 1;
  }
  u64 q = 0;
  for (int i = 0; i < 63; ++i) {
    q <<= 1;
    if (rem >= ub.sig) {
      rem -= ub.sig;
      q |= 1;
    }
    rem <<= 1;
  }
  if (rem != 0) q |= 1;
  return _norm_round_pack(sign, ua.exp - ub.exp + 1022 - adjust, q);
}

u64 sf64_fma(u64 a, u64 b, u64 c) {
  if (is_nan(a) || is_nan(b) || is_nan(c)) return kDefaultNaN;
  const bool psign = sign_bit(a) != sign_bit(b);
  if (is_inf(a) || is_inf(b)) {
    if (is_zero(a) || is_zero(b)) return kDefaultNaN;
    if (is_inf(c) && sign_bit(c) != psign) return kDefaultNaN;
    return sign_word(psign) | kInf;
  }
  if (is_inf(c)) return c;
  if (is_zero(a) || is_zero(b)) return sf64_add(sign_word(psign), c);
  const Unpacked ua = unpack_finite(a);
  const Unpacked ub = unpack_finite(b);
  // Exact product with its leading 1 on bit 124 or 125; value = p * 2^pe.
  u128 p = (static_cast<u128>(ua.sig) * ub.sig) << 20;
  i64 pe = ua.exp + ub.exp - 2150 - 20;
  bool sign = psign;
  u128 sum;
  i64 se;
  if (is_zero(c)) {
    sum = p;
    se = pe;
  } else {
    const Unpacked uc = unpack_finite(c);
    u128 cs = static_cast<u128>(uc.sig) << 72;  // leading 1 on bit 124
    i64 ce = uc.exp - 1075 - 72;
    if (pe >= ce) {
      cs = shift_right_jam128(cs, pe - ce);
      se = pe;
    } else {
      p = shift_right_jam128(p, ce - pe);
      se = ce;
    }
    if (sign_bit(c) == psign) {
      sum = p + cs;
    } else if (p >= cs) {
      sum = p - cs;
    } else {
      sum = cs - p;
      sign = sign_bit(c);
    }
    if (sum == 0) return 0;  // an exact zero sum is +0
  }
  i64 shifted = 0;
  const u64 sig = narrow_jam(sum, shifted);
  return _norm_round_pack(sign, se + shifted + 1084, sig);
}

u64 sf64_from_int(i64 v) {
  if (v == 0) return 0;
  const bool sign = v < 0;
  const u64 mag = sign ? u64{0} - static_cast<u64>(v) : static_cast<u64>(v);
  return _norm_round_pack(sign, 1084, mag);
}

u64 sf64_from_f32(float f) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(f);
  const u64 s_word = static_cast<u64>(b >> 31) << 63;
  const std::uint32_t e = (b >> 23) & 0xFF;
  const u64 frac = b & 0x7FFFFFu;
  if (e == 0xFF) return frac != 0 ? kDefaultNaN : (s_word | kInf);
  if (e == 0) {
    if (frac == 0) return s_word;
    // frac * 2^-149 with its leading 1 on bit `lead`.
    const int lead = 63 - std::countl_zero(frac);
    const u64 field = static_cast<u64>(lead + 874);
    return s_word | (field << 52) | ((frac << (52 - lead)) & kFracMask);
  }
  return s_word | (static_cast<u64>(e + 896) << 52) | (frac << 29);
}

float sf64_to_f32(u64 x) {
  const std::uint32_t s_word = static_cast<std::uint32_t>(x >> 63) << 31;
  const int e = exp_field(x);
  const u64 f = frac_field(x);
  if (e == 2047) return std::bit_cast<float>(f != 0 ? 0x7FC00000u : (s_word | 0x7F800000u));
  if (e == 0 && f == 0) return std::bit_cast<float>(s_word);
  if (e > 1150) return std::bit_cast<float>(s_word | 0x7F800000u);
  // Float32 exponent field fe; at or below 0 the result is subnormal and more bits go.
  const int fe = e - 896;
  const u64 sig = f | (e != 0 ? kHidden : 0);
  const i64 shift = fe >= 1 ? 29 : 29 + (1 - fe);
  u64 q = 0;
  if (shift < 64) {
    q = sig >> shift;
    const u64 rest = sig & ((u64{1} << shift) - 1);
    const u64 half = u64{1} << (shift - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
  }
  // A carry into bit 23 (or 24) raises the exponent, up to infinity.
  const std::uint32_t base = fe >= 1 ? static_cast<std::uint32_t>(fe - 1) << 23 : 0;
  return std::bit_cast<float>(s_word | (base + static_cast<std::uint32_t>(q)));
}

// ---------------------------------------------------------------------------------------
// Elementary functions.

namespace {

constexpr u64 kOne = 0x3FF0000000000000ull;
constexpr u64 kTwo = 0x4000000000000000ull;
constexpr u64 kHalf = 0x3FE0000000000000ull;
constexpr u64 kMinusOne = 0xBFF0000000000000ull;
constexpr u64 kMinusHalf = 0xBFE0000000000000ull;

constexpr u64 XMAX = 0x40862E42FEFA39EFull;
constexpr u64 XMIN = 0xC086232BDD7ABCD2ull;
constexpr u64 L2E = 0x3FF71547652B82FEull;
constexpr u64 LN2HI = 0x3FE62E4000000000ull;
constexpr u64 LN2LO = 0x3EB7F7D1CF79ABCAull;
constexpr u64 EP0 = 0x3F2089CDD5E44BE8ull, EP1 = 0x3F9F06D10CCA2C7Eull;
constexpr u64 EQ0 = 0x3EC92EB6BC365FA0ull, EQ1 = 0x3F64AE39B508B6C0ull,
              EQ2 = 0x3FCD17099887E074ull;
constexpr u64 SQH = 0x3FE6A09E667F3BCDull;
constexpr u64 LP0 = 0x3F1AB4C293C31BB0ull, LP1 = 0x3FDFD6F53F5652F2ull,
              LP2 = 0x4012D2BAED926911ull, LP3 = 0x402CFF72C63EEB2Eull,
              LP4 = 0x4031EFD6924BC84Dull, LP5 = 0x401ED5637D7EDCF8ull;
constexpr u64 LQ0 = 0x40269320AE97EF8Eull, LQ1 = 0x40469D2C4E19C033ull,
              LQ2 = 0x4054BF33A326BDBDull, LQ3 = 0x4051C9E2EB5EAE21ull,
              LQ4 = 0x4037200A9E1F25B2ull;
constexpr u64 LR0 = 0xBFE9443DDC6C0E84ull, LR1 = 0x403062FC73027B6Bull,
              LR2 = 0xC050090611222A20ull;
constexpr u64 LS0 = 0xC041D60D43EC6D0Aull, LS1 = 0x40738180112AE40Eull,
              LS2 = 0xC0880D8919B33F3Bull;
constexpr u64 LG2HI = 0x3FE6300000000000ull;
constexpr u64 LG2LO = 0xBF2BD0105C610CA8ull;
constexpr u64 SUBSCALE = 0x4350000000000000ull;
constexpr u64 SCALEDOWN = 0x1FF0000000000000ull;

inline u64 add(u64 a, u64 b) { return sf64_add(a, b); }
inline u64 sub(u64 a, u64 b) { return sf64_sub(a, b); }
inline u64 mul(u64 a, u64 b) { return sf64_mul(a, b); }
inline u64 dvd(u64 a, u64 b) { return sf64_div(a, b); }
inline u64 fma(u64 a, u64 b, u64 c) { return sf64_fma(a, b, c); }
inline u64 neg(u64 a) { return a ^ kSign; }

// Ordering key of a non-NaN value as a signed-magnitude number (+0 and -0 equal).
inline i64 order_key(u64 a) {
  const i64 mag = static_cast<i64>(a & ~kSign);
  return sign_bit(a) ? -mag : mag;
}
inline bool less(u64 a, u64 b) { return order_key(a) < order_key(b); }

// 2^e as a normal binary64, built on the bits.
inline u64 pow2(i64 e) { return static_cast<u64>(e + 1023) << 52; }

// Exact floor on the bit pattern.
u64 floor_bits(u64 v) {
  const int e = exp_field(v);
  if (e < 1023) {
    if (is_zero(v)) return v;
    return sign_bit(v) ? kMinusOne : 0;
  }
  if (e >= 1075) return v;
  const u64 below = (u64{1} << (1075 - e)) - 1;  // fraction bits under the units
  if (sign_bit(v)) v += below;
  return v & ~below;
}

// Truncation of an integral (or |v| < 1) value to an integer.
i64 to_int(u64 v) {
  const int e = exp_field(v);
  if (e < 1023) return 0;
  const u64 sig = frac_field(v) | kHidden;
  const u64 mag = e >= 1075 ? sig << (e - 1075) : sig >> (1075 - e);
  return sign_bit(v) ? -static_cast<i64>(mag) : static_cast<i64>(mag);
}

// e^x from its reduction multiple n = floor(x log2 e + 1/2), x inside the range limits.
u64 exp_reduced(u64 x, u64 n) {
  const u64 r = fma(n, neg(LN2LO), fma(n, neg(LN2HI), x));
  const u64 z = mul(r, r);
  const u64 p = mul(fma(fma(EP0, z, EP1), z, kOne), r);
  const u64 q = fma(fma(fma(EQ0, z, EQ1), z, EQ2), z, kTwo);
  const u64 h = fma(kTwo, dvd(p, sub(q, p)), kOne);
  const i64 k = to_int(n);
  const i64 k2 = k >> 1;
  // Two normal factors for every k that passes the range checks above.
  return mul(mul(h, pow2(k2)), pow2(k - k2));
}

}  // namespace

u64 sf64_exp(u64 x) {
  if (is_nan(x)) return kDefaultNaN;
  if (static_cast<i64>(x) > static_cast<i64>(XMAX)) return kInf;
  if (x > XMIN) return 0;
  return exp_reduced(x, floor_bits(fma(x, L2E, kHalf)));
}

u64 sp_exp(u64 x) {
  if (is_nan(x)) return x;
  if (static_cast<i64>(x) > static_cast<i64>(XMAX)) return kInf;
  if (x > XMIN) return 0;
  return exp_reduced(x, floor_bits(add(mul(x, L2E), kHalf)));
}

u64 sf64_log(u64 x) {
  if (x - 1 > 0x7FEFFFFFFFFFFFFEull) {
    if (is_zero(x)) return 0xFFF0000000000000ull;
    if (x == kInf) return kInf;
    return kDefaultNaN;
  }
  i64 offset = -1022;
  if (exp_field(x) == 0) {
    x = mul(x, SUBSCALE);
    offset = -1076;
  }
  const i64 e = exp_field(x) + offset;
  const u64 m = frac_field(x) | (u64{0x3FE} << 52);
  const bool s = m < SQH;
  const u64 E = sf64_from_int(e - (s ? 1 : 0));
  if (e >= -2 && e <= 2) {
    const u64 t = s ? fma(kTwo, m, kMinusOne) : sub(m, kOne);
    const u64 z = mul(t, t);
    const u64 P = fma(fma(fma(fma(fma(LP0, t, LP1), t, LP2), t, LP3), t, LP4), t, LP5);
    const u64 Q = fma(fma(fma(fma(add(t, LQ0), t, LQ1), t, LQ2), t, LQ3), t, LQ4);
    const u64 y = mul(t, dvd(mul(z, P), Q));
    const u64 w = add(t, fma(z, kMinusHalf, fma(E, LG2LO, y)));
    return fma(E, LG2HI, w);
  }
  const u64 d = sub(m, kHalf);
  const u64 u = s ? d : sub(d, kHalf);
  const u64 v = s ? fma(kHalf, d, kHalf) : fma(kHalf, m, kHalf);
  const u64 t = dvd(u, v);
  const u64 z = mul(t, t);
  const u64 R = fma(fma(LR0, z, LR1), z, LR2);
  const u64 S = fma(fma(add(z, LS0), z, LS1), z, LS2);
  const u64 y = mul(t, dvd(mul(z, R), S));
  const u64 w = add(fma(E, LG2LO, y), t);
  return fma(E, LG2HI, w);
}

u64 sf64_pow(u64 x, u64 y) {
  if (is_zero(y) || x == kOne) return kOne;
  if (is_nan(x) || is_nan(y)) return kDefaultNaN;
  const u64 ax = x & ~kSign;
  const u64 ay = y & ~kSign;
  const int ey = exp_field(y);
  bool y_int = false;
  bool y_odd = false;
  if (ey >= 1075) {  // |y| >= 2^53: every such value is an even integer
    y_int = true;
  } else if (ey >= 1023) {
    const u64 units = u64{1} << (1075 - ey);
    y_int = (frac_field(y) & (units - 1)) == 0;
    y_odd = y_int && ((frac_field(y) | kHidden) & units) != 0;
  }
  const bool rsign = sign_bit(x) && y_odd;
  const u64 r_word = sign_word(rsign);
  if (ay == kInf) {
    if (ax == kOne) return kOne;
    return (sign_bit(y) != (ax < kOne)) ? 0 : kInf;
  }
  if (ax == 0) return sign_bit(y) ? (r_word | kInf) : r_word;
  if (ax == kInf) return sign_bit(y) ? r_word : (r_word | kInf);
  if (sign_bit(x) && !y_int) return kDefaultNaN;
  if (y == kTwo) return mul(x, x);
  if (y == kOne) return x;
  if (y == kMinusOne) return dvd(kOne, x);
  const int ex = exp_field(x);
  const u64 fx = frac_field(x);
  const bool pow_of_two = ex != 0 ? fx == 0 : std::popcount(fx) == 1;
  if (pow_of_two && y_int) {
    const i64 f = ex != 0 ? ex - 1023 : -1074 + (63 - std::countl_zero(fx));
    const u64 w = mul(y, sf64_from_int(f));
    if (less(sf64_from_int(1023), w)) return r_word | kInf;
    if (less(w, sf64_from_int(-1074))) return r_word;
    const i64 k = to_int(w);
    if (k < -1022) return r_word | (u64{1} << (k + 1074));
    return r_word | pow2(k);
  }
  const u64 t = mul(y, sf64_log(ax));
  if (less(t, sf64_from_int(-708))) {
    if (less(t, sf64_from_int(-746))) return r_word;
    const u64 c512 = sf64_from_int(512);
    const u64 raised = fma(c512, LN2LO, fma(c512, LN2HI, t));
    return r_word | mul(sf64_exp(raised), SCALEDOWN);
  }
  return r_word | sf64_exp(t);
}

std::uint64_t sf64_sqrt(std::uint64_t a) {
  const std::uint64_t e = (a >> 52) & 0x7FF, m = a & 0xFFFFFFFFFFFFFull;
  if (e == 0x7FF) return a == 0x7FF0000000000000ull ? a : kDefaultNaN;
  if ((a << 1) == 0) return a;
  if ((a >> 63) != 0) return kDefaultNaN;
  std::uint64_t s;
  std::int64_t X;
  if (e > 0) {
    s = m | (std::uint64_t{1} << 52);
    X = static_cast<std::int64_t>(e) - 1023;
  } else {
    const int h = std::countl_zero(m) - 11;
    s = m << h;
    X = 1 - h - 1023;
  }
  if ((X & 1) != 0) {
    s <<= 1;
    X -= 1;
  }
  // Two bits per step: 27 steps over s (bits 53..0), then 28 over zero bits.
  std::uint64_t r = 0, q = 0;
  for (int step = 0; step < 55; ++step) {
    const int sh = 52 - 2 * step;
    const std::uint64_t two = sh >= 0 ? (s >> sh) & 3 : 0;
    r = (r << 2) | two;
    if (r > 4 * q) {
      r -= 4 * q + 1;
      q = 2 * q + 1;
    } else {
      q = 2 * q;
    }
  }
  std::uint64_t u = (q + 2) >> 2;
  if ((q & 3) == 2 && r == 0) u &= ~std::uint64_t{1};
  return u + (static_cast<std::uint64_t>(X / 2 + 1022) << 52);
}

}  // namespace deruzo::checks::soft_f64
