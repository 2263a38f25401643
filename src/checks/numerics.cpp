/*
 * Computes square root, exponential, logarithm, hyperbolic tangent, GELU, sine and cosine, normal
 * distribution and power functions in float32 and then float64, from basic arithmetic, fused
 * multiply-adds and direct edits of exponent bits. A typical call settles its special values
 * first, reduces the argument to a short interval, evaluates a polynomial or rational there and
 * puts the power of two or the sign back. The reduced cores do not filter their input, so callers
 * test before the call or override the result after it. Larger functions are composed from smaller
 * ones: softplus chains the exponential and log1p, the power function chains log and exp, and the
 * normal quantile uses the log and square root. The order and grouping of operations decide the
 * final bits, so an algebraically equal rewrite can change results.
 */
#include "checks/numerics.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <limits>

#include "common/flush.hpp"

namespace deruzo::checks::numerics {

namespace {

constexpr float kTinyF = 1.17549435e-38f;  // 2^-126, the smallest normal float32

// Float32 constants must be these exact bit patterns; the decimals are their nearest.
static_assert(std::bit_cast<std::uint32_t>(1.442695f) == 0x3FB8AA3Bu);
static_assert(std::bit_cast<std::uint32_t>(-0.693359375f) == 0xBF318000u);
static_assert(std::bit_cast<std::uint32_t>(0.00021219444f) == 0x395E8083u);
static_assert(std::bit_cast<std::uint32_t>(0.00019875691f) == 0x39506967u);
static_assert(std::bit_cast<std::uint32_t>(0.0013981999f) == 0x3AB743CEu);
static_assert(std::bit_cast<std::uint32_t>(0.008333452f) == 0x3C088908u);
static_assert(std::bit_cast<std::uint32_t>(0.041665796f) == 0x3D2AA9C1u);
static_assert(std::bit_cast<std::uint32_t>(0.16666666f) == 0x3E2AAAAAu);
static_assert(std::bit_cast<std::uint32_t>(-87.33655f) == 0xC2AEAC50u);
static_assert(std::bit_cast<std::uint32_t>(88.72283f) == 0x42B17217u);
static_assert(std::bit_cast<std::uint32_t>(0.70710677f) == 0x3F3504F3u);
static_assert(std::bit_cast<std::uint32_t>(0.070376836f) == 0x3D9021BBu);
static_assert(std::bit_cast<std::uint32_t>(-0.1151461f) == 0xBDEBD1B8u);
static_assert(std::bit_cast<std::uint32_t>(0.116769984f) == 0x3DEF251Au);
static_assert(std::bit_cast<std::uint32_t>(-0.12420141f) == 0xBDFE5D4Fu);
static_assert(std::bit_cast<std::uint32_t>(0.14249323f) == 0x3E11E9BFu);
static_assert(std::bit_cast<std::uint32_t>(-0.16668057f) == 0xBE2AAE50u);
static_assert(std::bit_cast<std::uint32_t>(0.20000714f) == 0x3E4CCEACu);
static_assert(std::bit_cast<std::uint32_t>(-0.24999994f) == 0xBE7FFFFCu);
static_assert(std::bit_cast<std::uint32_t>(0.3333333f) == 0x3EAAAAAAu);
static_assert(std::bit_cast<std::uint32_t>(44.36142f) == 0x42317218u);
static_assert(std::bit_cast<std::uint32_t>(0.625f) == 0x3F200000u);
static_assert(std::bit_cast<std::uint32_t>(-0.0057049887f) == 0xBBBAF0EAu);
static_assert(std::bit_cast<std::uint32_t>(0.020639088f) == 0x3CA9134Eu);
static_assert(std::bit_cast<std::uint32_t>(-0.053739715f) == 0xBD5C1E2Du);
static_assert(std::bit_cast<std::uint32_t>(0.13331442f) == 0x3E088393u);
static_assert(std::bit_cast<std::uint32_t>(-0.3333328f) == 0xBEAAAA99u);

inline float bits_f(std::uint32_t b) { return std::bit_cast<float>(b); }

// 2^h as a float32 bit pattern; wraps (defined, meaningless) outside the normal range.
inline float pow2f(std::int32_t h) {
  // For h = 3 the biased exponent is 130, and 130 << 23 is 0x41000000, the float 8. The
  // exponential core passes halves of an int32, so h + 127 cannot overflow.
  return bits_f(static_cast<std::uint32_t>(h + 127) << 23);
}

// Truncating conversion as the processor's cvttss2si: NaN and out-of-range give INT32_MIN.
inline std::int32_t trunc_i32(float n) {
  // The lower bound is the float just below -2^31, so -2^31 itself still converts. Writing the
  // test as a negated conjunction sends NaN here too; casting any of these values would be
  // undefined.
  if (!(n > -2147483904.0f && n < 2147483648.0f)) return INT32_MIN;
  return static_cast<std::int32_t>(n);
}

// Horner's rule, one fma per step, from the first (highest) coefficient.
template <std::size_t N>
inline float horner(const float (&c)[N], float t) {
  float p = c[0];
  for (std::size_t i = 1; i < N; ++i) p = std::fma(p, t, c[i]);
  return p;
}

// Tables run from the highest degree down, as horner expects. kTanh and kErf are evaluated in the
// square of the argument; the two erfc tables are evaluated in the square of its reciprocal, with
// kErfcNear for magnitudes below 2 and kErfcFar from 2 up.
constexpr float kTanh[] = {-0.0057049887f, 0.020639088f, -0.053739715f, 0.13331442f,
                           -0.3333328f};
constexpr float kErf[] = {7.8538615e-05f, -0.00080101937f, 0.0051883277f, -0.026853813f,
                          0.112835854f,   -0.37612626f,    1.1283791f};
constexpr float kErfcNear[] = {0.0232682f,   -0.13870394f, 0.36874247f, -0.5824733f, 0.62100047f,
                               -0.49445152f, 0.340488f,    -0.2741127f, 0.56382596f};
constexpr float kErfcFar[] = {-10.477664f, 12.9772f,     -7.4955187f,  2.921019f,
                              -1.0152652f, 0.42184633f, -0.28207675f, 0.5641895f};

// ln u for a positive, normal, finite u: u = m 2^k with m in [sqrt(1/2), sqrt 2).
float log_normal(float u) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(u);
  const std::int32_t e = static_cast<std::int32_t>((b >> 23) & 0xFF);
  // Overwriting the exponent field with 126 leaves the fraction bits as a value in [0.5, 1).
  const float m = bits_f((b & 0x007FFFFFu) | (126u << 23));
  std::int32_t n;
  float f;
  // Doubling a small m and lowering n keeps f = m - 1 within about [-0.293, 0.414] and gives n = 0
  // on both sides of u = 1, so no multiple of ln 2 has to cancel there. For u = 3, m = 0.75, n = 2
  // and f = -0.25; for u = 1, n = 0 and f = 0, so the result is 0.
  if (m < 0.70710677f) {
    n = e - 127;
    f = (m + m) - 1.0f;
  } else {
    n = e - 126;
    f = m - 1.0f;
  }
  const float z = f * f;
  const float nf = static_cast<float>(n);
  // Forms n ln 2 + f - f^2/2 + f^3 P(f), adding the small terms before the large ones. ln 2 is
  // split as 0.693359375 - 0.00021219444; the small part joins the tail early, and the large part
  // comes in last with a single rounding.
  float y = (f * z) * horner(kLogPoly, f);
  y = std::fma(nf, -0.00021219444f, y);
  y = std::fma(z, -0.5f, y);
  const float r = f + y;
  return std::fma(nf, 0.693359375f, r);
}

}  // namespace

float portable_sqrtf(float v) {
  const float two_m126 = std::bit_cast<float>(0x00800000u);
  const float two_m96 = std::bit_cast<float>(0x0F800000u);
  // This test precedes the sign test so that -0 and negative subnormals give +0 instead of NaN. A
  // NaN fails the comparison and is returned by the next line.
  if (std::fabs(v) < two_m126) return 0.0f;
  if (std::isnan(v)) return v;
  if (v < 0.0f) return std::bit_cast<float>(0x7FC00000u);
  if (std::isinf(v)) return v;
  // Inputs below 2^-96 are multiplied by 2^64 and the root by 2^-32, its matching factor. Without
  // this the residuals c - y^2 below could fall into the subnormal range, lose bits and mislead
  // the choice of candidate.
  const bool scaled = v < two_m96;
  const float c = scaled ? v * std::bit_cast<float>(0x5F800000u) : v;
  // Shifting the bits right halves the exponent, and the constant restores the bias. For c = 4 the
  // first guess is about 1.977, which the three Newton steps pull to 2.
  float y = std::bit_cast<float>((std::bit_cast<std::uint32_t>(c) >> 1) + 0x1FBD1DF5u);
  y = (c / y + y) * 0.5f;
  y = (y + c / y) * 0.5f;
  y = (y + c / y) * 0.5f;
  // Tries the floats one and two steps either side of y and keeps the one with the smallest |c -
  // y^2|; the fma computes each residual with one rounding. Adding to the bits moves to a
  // neighbouring float because y is positive. The strict comparison keeps the earlier candidate on
  // a tie.
  float best = y;
  float err = std::fabs(std::fma(-y, y, c));
  const std::uint32_t yb = std::bit_cast<std::uint32_t>(y);
  for (std::int32_t delta : {-1, 1, -2, 2}) {
    const float cand = std::bit_cast<float>(yb + static_cast<std::uint32_t>(delta));
    const float e = std::fabs(std::fma(-cand, cand, c));
    if (e < err) best = cand;
    err = std::fmin(err, e);
  }
  return scaled ? best * std::bit_cast<float>(0x2F800000u) : best;
}

float exp_core(float v) {
  const float n = std::floor(std::fma(v, 1.442695f, 0.5f));
  // The first fma subtracts slightly too much, since 0.693359375 exceeds ln 2, and the second
  // gives the excess back. For v = 1, n = 1 and r is about 0.30685; e is then about 1.35914, and
  // doubling it gives 2.71828.
  const float r = std::fma(n, 0.00021219444f, std::fma(n, -0.693359375f, v));
  const float p = horner(kExpPoly, r);
  const float e = std::fma(p, r * r, r) + 1.0f;
  const std::int32_t k = trunc_i32(n);
  const std::int32_t h = k >> 1;
  // Two factors are needed because k reaches 128 near the upper bound and 2^128 is not a finite
  // float32; it is applied as 2^64 twice. The shift rounds down, so k = -3 splits into -2 and -1.
  return (e * pow2f(h)) * pow2f(k - h);
}

float portable_expf(float x) {
  if (std::isnan(x)) return x;
  if (x > 88.72283f) return std::numeric_limits<float>::infinity();
  if (x < -87.33655f) return 0.0f;
  const float y = exp_core(x);
  return y < kTinyF ? 0.0f : y;
}

float portable_logf(float x) {
  if (std::isnan(x)) return x;
  if (std::fabs(x) < kTinyF) return -std::numeric_limits<float>::infinity();
  if (x < 0.0f) return bits_f(0x7FC00000u);
  if (std::isinf(x)) return x;
  // What is left is positive, normal and finite, as log_normal requires: it reads the exponent
  // field without checking it.
  return log_normal(x);
}

float portable_log1pf(float x) {
  x = flush(x);
  if (x == 0.0f || std::isnan(x) || x == std::numeric_limits<float>::infinity()) return x;
  if (x < -1.0f) return bits_f(0x7FC00000u);
  if (x == -1.0f) return -std::numeric_limits<float>::infinity();
  // These bounds are sqrt(1/2) - 1 and sqrt(2) - 1, the interval where log_normal would use n = 0.
  // Taking x itself as f avoids rounding 1 + x, which for x = 1e-10 would give exactly 1 and a
  // logarithm of 0.
  if (x >= -0.29289323f && x <= 0.41421357f) {
    const float z = x * x;
    return (x + std::fma(z, -0.5f, (x * z) * horner(kLogPoly, x))) + 0.0f;
  }
  // 1 + x is a normal positive value for every float32 x > -1.
  return log_normal(1.0f + x);
}

float softplus(float v) {
  if (std::isnan(v) || v > 20.0f) return v;
  // For v = 0 the exponential is 1 and the result is ln 2; for v = -100 it is already 0, and log1p
  // passes that zero through.
  return flush(portable_log1pf(portable_expf(v)));
}

float portable_tanhf(float x) {
  x = flush(x);
  if (x == 0.0f || std::isnan(x)) return x;
  const float a = std::fabs(x);
  if (a > 44.36142f) return x < 0.0f ? -1.0f : 1.0f;
  // Near zero, 1 - 2 / (e^(2a) + 1) would cancel, so an odd polynomial x + x z P(z) is used;
  // working on x directly carries the sign along.
  if (a < 0.625f) {
    const float z = x * x;
    return std::fma(z * horner(kTanh, z), x, x);
  }
  // Evaluates tanh a = 1 - 2 / (e^(2a) + 1) on the magnitude. For a = 1, e is about 7.389, q about
  // 0.2384 and t about 0.7616. Flipping the sign bit at the end makes results for x and -x exact
  // opposites.
  const float c = a + a;
  const float e = exp_core(c);
  float d = e < kTinyF ? 1.0f : e + 1.0f;
  // Among the values that get this far, only a = 44.36142 doubles to more than 88.72283. Its
  // infinite d makes q zero and t exactly 1, in line with the cut-off above.
  if (c > 88.72283f) d = std::numeric_limits<float>::infinity();
  d = flush(d);
  const float q = flush(2.0f / d);
  const float t = 1.0f - q;
  return x < 0.0f ? bits_f(std::bit_cast<std::uint32_t>(t) ^ 0x80000000u) : t;
}

float portable_gelu_erf(float x) {
  x = flush(x);
  const float h = flush(x * 0.5f);
  if (std::isnan(x)) return x;
  const float u = flush(x / 1.4142135f);
  const float au = std::fabs(u);
  float w;
  if (au <= 1.0f) {
    const float z = u * u;
    w = u * horner(kErf, z);
  } else {
    float erfc;
    // Beyond |u| = 1 the error function comes from erfc|u| = e^(-u^2) / |u| * P(1/u^2), reflected
    // as 2 - erfc|u| for negative u. For x = 2, s is about -2, e about 0.1353 and erfc about
    // 0.0455, so w is about 0.9545 and the result 1.9545.
    const float s = u * (-u);
    if (s < -88.72284f) {
      erfc = u < 0.0f ? 2.0f : 0.0f;
    } else {
      float e = exp_core(s);
      // exp_core applies no limits of its own, so results that would be subnormal are cleared
      // here.
      if (e < kTinyF || s < -87.33655f) e = 0.0f;
      if (s > 88.72283f) e = std::numeric_limits<float>::infinity();
      float q = 1.0f / au;
      if (q < kTinyF) q = 0.0f;
      const float t = q * q;
      const float P = au < 2.0f ? horner(kErfcNear, t) : horner(kErfcFar, t);
      float y = flush(q * e);
      y = flush(P * y);
      erfc = u < 0.0f ? 2.0f - y : y;
    }
    w = 1.0f - erfc;
  }
  return flush(h * (w + 1.0f));
}

float portable_gelu_tanh(float x) {
  x = flush(x);
  if (std::isnan(x)) return x;
  float s = x * x;
  if (s < kTinyF) s = 0.0f;
  // Builds the cubic argument one rounded and flushed product at a time; fusing or regrouping
  // these steps would change the bits. For x = 1, v is about 0.8336, its tanh about 0.6824 and the
  // result about 0.8412.
  float c = flush(x * s);
  c = flush(c * 0.044715f);
  float v = flush(x + c);
  v = flush(v * 0.7978846f);
  const float h = flush(x * 0.5f);
  const float t = portable_tanhf(v);
  return flush((t + 1.0f) * h);
}

float _cephes_sincosf_core(float x, float scale, bool want_cos) {
  // The factor is 4/pi, so jf counts the eighths of a turn below x.
  const float jf = std::floor(x * 1.2732394933700562f);
  // Guarded conversion, so every finite argument is defined: beyond the int64 range jf is
  // a multiple of 8 (octant 0, even), and y = jf in every case.
  const std::int64_t j = (jf > -9.2e18f && jf < 9.2e18f) ? static_cast<std::int64_t>(jf) : 0;
  float y = jf;
  // Odd octants move up to the next even one, which centres r on zero within about pi/4 either
  // way. y and q have to move together, since y drives the reduction and q the choice of
  // polynomial. For x = 1, jf = 1 becomes y = 2 and r is about -0.5708.
  if ((j & 1) != 0) y = y + 1.0f;
  const std::int64_t q = (j + (j & 1)) & 7;
  // The three constants add up to pi/4, largest first. Subtracting them in turn keeps low bits of
  // r that a single rounded pi/4 would lose.
  float r = std::fma(y, -0.78515625f, x);
  r = std::fma(y, -2.4187564849853516e-4f, r);
  r = std::fma(y, -3.774895063202166e-8f, r);
  std::uint32_t t = std::bit_cast<std::uint32_t>(scale);
  if (q >= 4) t |= 0x80000000u;
  const std::int64_t q2 = q < 4 ? q : q - 4;  // 0 or 2
  if (want_cos && q2 == 2) t ^= 0x80000000u;
  // A quarter turn swaps sine and cosine. For x = 2, q = 2 and r is about 0.4292: the sine uses
  // the cosine polynomial, giving 0.9093, while the cosine uses the sine polynomial with the sign
  // flipped, giving -0.4161.
  const bool sine_poly = want_cos ? q2 == 2 : q2 == 0;
  const float z = r * r;
  float res;
  if (sine_poly) {
    float p = std::fma(-1.9515295571181923e-4f, z, 8.332161232829094e-3f);
    p = std::fma(p, z, -0.16666655242443085f);
    res = std::fma(p, z * r, r);
  } else {
    const float a = std::fma(z, -0.5f, 1.0f);
    float p = std::fma(2.44331567955669e-5f, z, -1.3887316454201937e-3f);
    p = std::fma(p, z, 0.04166664555668831f);
    res = std::fma(p, z * z, a);
  }
  return bits_f(t) * res;
}

// ---- float64 ------------------------------------------------------------------------------

namespace {

inline double bits_d(std::uint64_t b) { return std::bit_cast<double>(b); }
inline std::uint64_t dbits(double d) { return std::bit_cast<std::uint64_t>(d); }

const double XMAX = bits_d(0x40862E42FEFA39EFull);
const double XMIN = bits_d(0xC086232BDD7ABCD2ull);
const double L2E = bits_d(0x3FF71547652B82FEull);
// The high part ends in 38 zero bits, so its product with any exponent n used here is exact; the
// low part supplies the rest of ln 2.
const double LN2HI = bits_d(0x3FE62E4000000000ull);
const double LN2LO = bits_d(0x3EB7F7D1CF79ABCAull);
const double EP0 = bits_d(0x3F2089CDD5E44BE8ull), EP1 = bits_d(0x3F9F06D10CCA2C7Eull);
const double EQ0 = bits_d(0x3EC92EB6BC365FA0ull), EQ1 = bits_d(0x3F64AE39B508B6C0ull),
             EQ2 = bits_d(0x3FCD17099887E074ull);
const double SQH = bits_d(0x3FE6A09E667F3BCDull);
const double LP0 = bits_d(0x3F1AB4C293C31BB0ull), LP1 = bits_d(0x3FDFD6F53F5652F2ull),
             LP2 = bits_d(0x4012D2BAED926911ull), LP3 = bits_d(0x402CFF72C63EEB2Eull),
             LP4 = bits_d(0x4031EFD6924BC84Dull), LP5 = bits_d(0x401ED5637D7EDCF8ull);
const double LQ0 = bits_d(0x40269320AE97EF8Eull), LQ1 = bits_d(0x40469D2C4E19C033ull),
             LQ2 = bits_d(0x4054BF33A326BDBDull), LQ3 = bits_d(0x4051C9E2EB5EAE21ull),
             LQ4 = bits_d(0x4037200A9E1F25B2ull);
const double LR0 = bits_d(0xBFE9443DDC6C0E84ull), LR1 = bits_d(0x403062FC73027B6Bull),
             LR2 = bits_d(0xC050090611222A20ull);
const double LS0 = bits_d(0xC041D60D43EC6D0Aull), LS1 = bits_d(0x40738180112AE40Eull),
             LS2 = bits_d(0xC0880D8919B33F3Bull);
// The logarithms use another split: the high part is 0.693359375, a little above ln 2, so the low
// part is negative.
const double LG2HI = bits_d(0x3FE6300000000000ull);
const double LG2LO = bits_d(0xBF2BD0105C610CA8ull);
// 2^54, which lifts any subnormal into the normal range.
const double SUBSCALE = bits_d(0x4350000000000000ull);
// 2^-512, which undoes the 512 ln 2 that portable_pow64 adds to very negative exponents.
const double SCALEDOWN = bits_d(0x1FF0000000000000ull);
// log2(e) - 1. Leaving out the 1 lets portable_log2_64 add the unscaled terms separately.
constexpr double LOG2EA = 0.4426950408889634;
const double kDefaultNaN64 = bits_d(0x7FF8000000000000ull);

// Valid for e from -1022 to 1023. The exponentials split k in two to stay inside this range.
inline double pow2d(std::int64_t e) { return bits_d(static_cast<std::uint64_t>(e + 1023) << 52); }

// The reduction shared by the logarithms: x = m 2^e, m in [0.5, 1), for finite x > 0.
struct LogReduced {
  double m;
  std::int32_t e;
  bool s;  // m < sqrt(1/2)
};

LogReduced log_reduce(double x) {
  std::int32_t offset = -1022;
  // A zero exponent field marks a subnormal, which has no implicit leading bit. It is scaled by
  // 2^54 and the offset drops by the same 54, from -1022 to -1076. The smallest subnormal,
  // 2^-1074, comes out as m = 0.5, e = -1073.
  if ((dbits(x) >> 52) == 0) {
    x = x * SUBSCALE;
    offset = -1076;
  }
  const std::uint64_t b = dbits(x);
  const std::int32_t e = static_cast<std::int32_t>(b >> 52) + offset;
  const double m = bits_d((b & 0x000FFFFFFFFFFFFFull) | (0x3FEull << 52));
  return {m, e, m < SQH};
}

// The rational tails shared by the logarithms: t z P(t) / Q(t) near 1 (|e| <= 2) and
// t z R(z) / S(z) elsewhere, with z = t^2.
double log_near_tail(double t) {
  const double z = t * t;
  const double P =
      std::fma(std::fma(std::fma(std::fma(std::fma(LP0, t, LP1), t, LP2), t, LP3), t, LP4), t, LP5);
  // The leading coefficient of Q is 1, which is why the chain starts with t + LQ0 and not with a
  // product; S in log_far_tail starts the same way.
  const double Q = std::fma(std::fma(std::fma(std::fma(t + LQ0, t, LQ1), t, LQ2), t, LQ3), t, LQ4);
  return t * ((z * P) / Q);
}

double log_far_tail(double t) {
  const double z = t * t;
  const double R = std::fma(std::fma(LR0, z, LR1), z, LR2);
  const double S = std::fma(std::fma(z + LS0, z, LS1), z, LS2);
  return t * ((z * R) / S);
}

// Special values shared by the logarithms; returns true when `out` holds the result.
bool log_special(double x, double& out) {
  // Ordinary inputs leave here with `out` unwritten, so callers may read it only after a true
  // return. NaN fails both comparisons and goes on to the cases below.
  if (x > 0.0 && x < std::numeric_limits<double>::infinity()) return false;
  if (std::isnan(x)) out = x;
  else if (x == 0.0) out = -std::numeric_limits<double>::infinity();
  else if (x > 0.0) out = x;
  else out = kDefaultNaN64;
  return true;
}

}  // namespace

namespace {

// The reduction of portable_exp64 for x in [XMIN, XMAX]: e^x = (h * 2^(k >> 1)) * 2^(k - (k >> 1)).
struct Exp64Reduced {
  double h;
  std::int64_t k;
};

Exp64Reduced exp64_reduce(double x) {
  // n is the integer nearest x / ln 2. Its conversion to int64 below is defined only for values in
  // range, so NaN and huge arguments must not reach this function.
  const double n = std::floor(std::fma(x, L2E, 0.5));
  const double r = std::fma(n, -LN2LO, std::fma(n, -LN2HI, x));
  const double z = r * r;
  const double p = r * std::fma(z, std::fma(z, EP0, EP1), 1.0);
  const double q = std::fma(z, std::fma(z, std::fma(z, EQ0, EQ1), EQ2), 2.0);
  // With p odd and q even in r, e^r is (q + p) / (q - p), rewritten as 1 + 2p / (q - p) so that
  // the leading 1 is exact.
  return {std::fma(2.0, p / (q - p), 1.0), static_cast<std::int64_t>(n)};
}

}  // namespace

double portable_exp64(double x) {
  if (std::isnan(x)) return x;
  if (x > XMAX) return std::numeric_limits<double>::infinity();
  if (x < XMIN) return 0.0;
  const Exp64Reduced e = exp64_reduce(x);
  const std::int64_t k2 = e.k >> 1;
  // At the top of the range k is 1024, and 2^1024 is not a finite double; two factors of 2^512
  // reach the same scale.
  return (e.h * pow2d(k2)) * pow2d(e.k - k2);
}

double portable_one_plus_exp64(double u) {
  if (u < XMIN) return 1.0;
  const Exp64Reduced e = exp64_reduce(u);
  const std::int64_t k2 = e.k >> 1;
  // The inner product only shifts the exponent and is exact for u in range, leaving the fma as the
  // one rounding after the reduction. For u = 0, h = 1 and k = 0 give exactly 2.
  return std::fma(pow2d(e.k - k2), e.h * pow2d(k2), 1.0);
}

double portable_log64(double x) {
  double special;
  if (log_special(x, special)) return special;
  const LogReduced red = log_reduce(x);
  const double m = red.m;
  const double E = static_cast<double>(red.e - (red.s ? 1 : 0));
  // This branch covers x in [0.125, 4). Here t is the reduced mantissa minus 1, without a
  // division, so x = 1 gives t = 0, E = 0 and a result of exactly 0.
  if (red.e >= -2 && red.e <= 2) {
    const double t = red.s ? std::fma(2.0, m, -1.0) : m - 1.0;
    const double z = t * t;
    const double y = log_near_tail(t);
    const double w = t + std::fma(z, -0.5, std::fma(E, LG2LO, y));
    return std::fma(E, LG2HI, w);
  }
  // With f the reduced mantissa minus 1, both forms of u / v equal 2f / (2 + f), whose odd series
  // converges quickly. For x = 10, m = 0.625 and E = 3; u = 0.125 over v = 0.5625 gives t of about
  // 0.2222, and the tail raises it to ln 1.25, about 0.2231.
  const double d = m - 0.5;
  const double u = red.s ? d : d - 0.5;
  const double v = red.s ? std::fma(0.5, d, 0.5) : std::fma(0.5, m, 0.5);
  const double t = u / v;
  const double y = log_far_tail(t);
  const double w = std::fma(E, LG2LO, y) + t;
  return std::fma(E, LG2HI, w);
}

double portable_log2_64(double x) {
  double special;
  if (log_special(x, special)) return special;
  const LogReduced red = log_reduce(x);
  const double m = red.m;
  double t;
  double f;
  if (red.e >= -2 && red.e <= 2) {
    t = red.s ? std::fma(m, 2.0, -1.0) : m - 1.0;
    f = std::fma(t * t, -0.5, log_near_tail(t));
  } else {
    const double d = m - 0.5;
    const double u = red.s ? d : d - 0.5;
    const double v = red.s ? std::fma(0.5, d, 0.5) : std::fma(0.5, m, 0.5);
    t = u / v;
    f = log_far_tail(t);
  }
  // Multiplies t + f by log2 e = 1 + LOG2EA, summing the small products before f and t. The
  // integer exponent is added last, so for x = 8, where t and f are 0, the sum is exactly 4 - 1 =
  // 3.
  const double a = f * LOG2EA;
  const double b = std::fma(t, LOG2EA, a);
  const double c = f + b;
  const double d = t + c;
  return d + static_cast<double>(red.e - (red.s ? 1 : 0));
}

double portable_pow64(double x, double y) {
  if (y == 0.0 || x == 1.0) return 1.0;
  if (std::isnan(x) || std::isnan(y)) return kDefaultNaN64;
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  const double inf = std::numeric_limits<double>::infinity();
  if (ay == inf) {
    if (ax == 1.0) return 1.0;
    // The result is infinite when exactly one of "|x| below 1" and "y positive" holds: 0.5 to -inf
    // gives +inf, while 2 to -inf gives 0.
    return (ax < 1.0) != (y > 0.0) ? inf : 0.0;
  }
  // Integer: |y| >= 2^53, or |y| >= 1 with no fraction bits below the units; odd: an
  // integer below 2^53 whose units bit is set.
  const std::uint64_t yb = dbits(ay);
  const std::int64_t ey = static_cast<std::int64_t>(yb >> 52);
  bool y_int = ey >= 1075;
  bool y_odd = false;
  if (ey >= 1023 && ey < 1075) {
    // `units` is the bit of the significand worth 1. For y = 3 it is 2^51 and sig is 3 * 2^51: no
    // bits lie below it, so y is an integer, and the bit is set, so y is odd.
    const std::uint64_t units = std::uint64_t{1} << (1075 - ey);
    const std::uint64_t sig = (yb & 0x000FFFFFFFFFFFFFull) | (std::uint64_t{1} << 52);
    y_int = (sig & (units - 1)) == 0;
    y_odd = y_int && (sig & units) != 0;
  }
  // signbit also sees -0, so a negative zero raised to an odd negative power gives -inf.
  const bool neg = std::signbit(x) && y_odd;
  const auto with_sign = [neg](double v) { return neg ? -v : v; };
  if (x == 0.0) return with_sign(y > 0.0 ? 0.0 : inf);
  if (ax == inf) return with_sign(y > 0.0 ? inf : 0.0);
  if (y == 1.0) return x;
  // Zero and infinite bases have returned by now, because they have results even for a fractional
  // y: -inf to the power 0.5 gives +inf.
  if (x < 0.0 && !y_int) return kDefaultNaN64;
  if (y == -1.0) return 1.0 / x;
  if (y == 2.0) return x * x;
  const std::uint64_t xb = dbits(ax);
  const std::uint64_t fx = xb & 0x000FFFFFFFFFFFFFull;
  const std::int64_t ex = static_cast<std::int64_t>(xb >> 52);
  // A power-of-two base with an integer exponent is answered exactly, without log and exp. A
  // normal base qualifies with an empty fraction, a subnormal one with a single set bit. For
  // (-2)^3, f = 1 and w = 3, giving 8 and then -8 from with_sign.
  if (y_int && (ex != 0 ? fx == 0 : std::popcount(fx) == 1)) {
    const std::int64_t f = ex != 0 ? ex - 1023 : -1074 + (63 - std::countl_zero(fx));
    const double w = y * static_cast<double>(f);
    // These two limits also keep w small enough for the integer conversion that follows.
    if (w > 1023.0) return with_sign(inf);
    if (w < -1074.0) return with_sign(0.0);
    const std::int64_t k = static_cast<std::int64_t>(w);
    // Powers below 2^-1022 have no exponent field to fill and are single fraction bits: k = -1074
    // sets bit 0.
    if (k < -1022) return with_sign(bits_d(std::uint64_t{1} << (k + 1074)));
    return with_sign(pow2d(k));
  }
  const double t = portable_log64(ax) * y;
  // portable_exp64 returns 0 just below -708, although the true power may still be a subnormal.
  // Adding 512 ln 2 first, about 354.89, keeps the exponential normal: t = -720 becomes about
  // -365.11, and the final product with 2^-512 rounds once into the subnormal range. Below -746
  // even the smallest subnormal is out of reach.
  if (t < -708.0) {
    if (t < -746.0) return with_sign(0.0);
    return with_sign(portable_exp64(std::fma(512.0, LN2LO, std::fma(512.0, LN2HI, t))) * SCALEDOWN);
  }
  return with_sign(portable_exp64(t));
}

namespace {

float f32_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Horner's rule with one fused multiply-add per coefficient, first coefficient highest.
template <std::size_t N>
float fma_chain(const std::uint32_t (&coef)[N], float s) {
  float acc = f32_bits(coef[0]);
  for (std::size_t i = 1; i < N; ++i) acc = std::fma(acc, s, f32_bits(coef[i]));
  return acc;
}

constexpr std::uint32_t kErfP[7] = {0x38A4B519u, 0xBA51FB80u, 0x3BAA02D9u, 0xBCDBFC87u,
                                    0x3DE7167Cu, 0xBEC0939Fu, 0x3F906EBAu};
constexpr std::uint32_t kErfcP[9] = {0x3CBE9CF4u, 0xBE0E0868u, 0x3EBCCBD0u, 0xBF151CF8u, 0x3F1EF9E3u,
                                     0xBEFD28C0u, 0x3EAE5471u, 0xBE8C5880u, 0x3F1056E6u};
constexpr std::uint32_t kErfcR[8] = {0xC127A483u, 0x414FA29Cu, 0xC0EFDB4Au, 0x403AF1FAu,
                                     0xBF81F436u, 0x3ED7FC3Eu, 0xBE906C5Du, 0x3F106EB9u};

}  // namespace

float _cephes_erfcf_ge1(float x) {
  const float w = x * (-x);
  if (w < f32_bits(0xC2B17218u)) return x < 0.0f ? 2.0f : 0.0f;
  // portable_expf already gives 0 for w below -87.33655, so from there to the cut-off above the
  // result is likewise 0 or 2.
  const float e = portable_expf(w);
  const float q = flush(1.0f / std::fabs(x));
  const float s = q * q;
  const float poly = std::fabs(x) < 2.0f ? fma_chain(kErfcP, s) : fma_chain(kErfcR, s);
  const float c = flush(poly * flush(q * e));
  return x < 0.0f ? 2.0f - c : c;
}

float identical_ndtr(float x) {
  if (std::isnan(x)) return f32_bits(0x7FC00000u);
  if (x == std::numeric_limits<float>::infinity()) return 1.0f;
  if (x == -std::numeric_limits<float>::infinity()) return 0.0f;
  // Multiplies by sqrt(1/2) to turn the normal argument into the one erf takes. For x = 2, z is
  // about 1.414 and erfc about 0.0455, so erf is about 0.9545 and the result about 0.9772.
  const float z = flush(flush(x) * f32_bits(0x3F3504F3u));
  float erf;
  if (std::fabs(z) <= 1.0f) {
    erf = flush(z * fma_chain(kErfP, z * z));
  } else {
    erf = flush(1.0f - _cephes_erfcf_ge1(z));
  }
  return flush(flush(erf + 1.0f) * 0.5f);
}

float identical_ndtri(float p) {
  const float pf = flush(p);
  const float om = flush(1.0f - pf);
  const float q = flush(pf - 0.5f);
  if (std::isnan(pf) || pf < 0.0f || pf > 1.0f) return f32_bits(0x7FC00000u);
  if (pf == 0.0f) return -std::numeric_limits<float>::infinity();
  if (pf == 1.0f) return std::numeric_limits<float>::infinity();
  auto F = [](std::uint32_t b) { return f32_bits(b); };
  // The bound is 0.425, so this central branch serves p from about 0.075 to 0.925. The polynomials
  // run in r = 0.425^2 - q^2, and the factor q gives the sign and an exact 0 at p = 0.5.
  if (std::fabs(q) <= F(0x3ED9999Au)) {
    const float r = flush(F(0x3E38F5C3u) - flush(q * q));
    float den = flush(F(0x42866008u) * r);
    den = flush(flush(den + F(0x429D83F9u)) * r);
    den = flush(flush(den + F(0x418F294Fu)) * r);
    den = flush(den + 1.0f);
    float num = flush(F(0x426C7000u) * r);
    num = flush(flush(num + F(0x431F4A88u)) * r);
    num = flush(flush(num + F(0x4249BCB2u)) * r);
    num = flush(q * flush(num + F(0x4058C6C8u)));
    return flush(num / den);
  }
  // Works on the smaller tail, p or 1 - p, and restores the sign at the end. For p = 0.01, v is
  // about 4.605, r about 2.146 and the result about -2.326.
  const float rr = flush(q < 0.0f ? pf : om);
  const float v = flush(-flush(portable_logf(rr)));
  const float r = flush(portable_sqrtf(v));
  // r = 5 corresponds to a tail of e^-25, about 1.4e-11. For p below 1, 1 - p is at least 2^-24,
  // which keeps r under 4.1, so the second coefficient set serves only very small p.
  const bool near = r <= 5.0f;
  const float c3 = near ? F(0x3E2E52EDu) : F(0x3C8E06C1u);
  const float c2 = near ? F(0x3FA742E1u) : F(0x3EDB7C55u);
  const float c1 = near ? F(0x40306FAAu) : F(0x404532D0u);
  const float c0 = near ? F(0x3FB63331u) : F(0x40D50D8Fu);
  const float d2 = near ? F(0x3DF6315Cu) : F(0x3C48D6A1u);
  const float d1 = near ? F(0x3F3CAC24u) : F(0x3E77C954u);
  // Each coefficient set is centred on its own offset, 1.6 for the near one and 5 for the far one,
  // so the offset must switch together with the coefficients.
  const float t = flush(r + (near ? F(0xBFCCCCCDu) : -5.0f));
  float num = flush(c3 * t);
  num = flush(flush(num + c2) * t);
  num = flush(flush(num + c1) * t);
  num = flush(num + c0);
  float den = flush(d2 * t);
  den = flush(flush(den + d1) * t);
  den = flush(den + 1.0f);
  const float val = flush(num / den);
  return q < 0.0f ? -val : val;
}

}  // namespace deruzo::checks::numerics
