/*
 * Evaluates a numbered table of elementwise float operations, one cell at a time or over a range
 * of cells, plus the digamma and log-gamma functions some of them need. Each operation is a
 * compile-time case of one template, wrapped so that operands and result are flushed, and
 * instantiated twice: as a single-cell function and as a loop. Two parallel tables hold those
 * instantiations, and the public entries check the operation number before indexing them. Since
 * the loops call the same wrapper as the single-cell path, both follow one definition of every
 * operation.
 */
#include "x_decomp/host_ew.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"

namespace deruzo::x_decomp {
namespace {

namespace nm = checks::numerics;

inline float fl(float v) { return flush(v); }
constexpr float bitsf(std::uint32_t b) { return std::bit_cast<float>(b); }
inline bool is_zero(float v) { return v == 0.0f; }

// e^t clamped to t <= 88 (NaN kept); +0 below -103.
inline float clamped_exp(float t) {
  const float u = t > 88.0f ? 88.0f : t;
  return u < -103.0f ? 0.0f : fl(nm::portable_expf(u));
}

// The shared tail of the digamma and log-gamma series, u = 1/x^2: 1/12 - u (c1 - u c0), flushed stepwise.
inline float series_core(float inv2, float c0, float c1) {
  float t = fl(inv2 * c0);
  t = fl(c1 - t);
  t = fl(inv2 * t);
  return fl(bitsf(0x3DAAAAABu) - t);
}

// Zero, negative and NaN inputs all fail the comparison and give +0, so no NaN comes from a root
// here.
inline float sqrt_pos(float v) { return v > 0.0f ? fl(nm::portable_sqrtf(v)) : 0.0f; }

// Picks a power of two near 1/sqrt(x) from the exponent bits alone: x = 4 has e = 129, so k = -(3
// / 2) = -1 and the result is 0.5; x = 0.25 has e = 125, so k = 1 and the result is 2. Negative,
// zero, subnormal, infinite and NaN inputs give 1.
float rsqrt_pow2(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t e = (b >> 23) & 0xffu;
  if ((b >> 31) != 0 || e == 0 || e == 255) return 1.0f;
  const std::int32_t k = e < 127 ? static_cast<std::int32_t>((127 - e) / 2) : -static_cast<std::int32_t>((e - 126) / 2);
  // k stays within [-64, 63] for e in [1, 254], so the biased exponent is that of a normal number.
  return std::bit_cast<float>(static_cast<std::uint32_t>(k + 127) << 23);
}

// s replaces only a zero z; when s is zero too the result is still zero, which is why callers test
// it again before dividing.
inline float ratio_den(float z, float s) { return is_zero(z) ? s : z; }

// One table row, operands already flushed; the caller flushes the result.
template <int Op>
inline float row(float x, float y, float z, float s) {
  if constexpr (Op == 0) return x + y;
  else if constexpr (Op == 1) return x - y;
  else if constexpr (Op == 2) return x * y;
  else if constexpr (Op == 3) return is_zero(y) ? 0.0f : x / y;
  else if constexpr (Op == 4) return std::fma(y, s, x);
  else if constexpr (Op == 5) return x > s ? x : s;
  else if constexpr (Op == 6) {
    // The sum is flushed before the zero test, so a subnormal denominator counts as zero and gives
    // 0 instead of a huge quotient.
    const float d = fl(z + s);
    return is_zero(d) ? 0.0f : fl(x * y) / d;
  } else if constexpr (Op == 7) return x > 0.0f ? nm::portable_sqrtf(x) : 0.0f;
  else if constexpr (Op == 8) return x * x;
  else if constexpr (Op == 9) {
    const float t = x > 88.0f ? 88.0f : x;
    return t < -103.0f ? 0.0f : nm::portable_expf(t);
  } else if constexpr (Op == 10) {
    // A NaN x fails the comparison and is replaced by the floor s, unlike the exponential above,
    // which keeps it.
    const float t = x > s ? x : s;
    return t > 0.0f ? nm::portable_logf(t) : 0.0f;
  } else if constexpr (Op == 11) return nm::portable_tanhf(x);
  else if constexpr (Op == 12) return 1.0f - fl(x * x);
  else if constexpr (Op == 13) return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) & 0x7fffffffu);
  else if constexpr (Op == 14) return x * s;
  else if constexpr (Op == 15) return std::fma(x, y, z);
  else if constexpr (Op == 16) return is_zero(x) ? 0.0f : 1.0f / x;
  else if constexpr (Op == 17) {
    // Soft threshold: x = -3 with s = 1 gives d = 2 and returns -2. Magnitudes up to s, and NaN,
    // give 0.
    const float d = fl(std::fabs(x) - s);
    return d > 0.0f ? (x > 0.0f ? d : -d) : 0.0f;
  } else if constexpr (Op == 18) return z * fl(x - y);
  else if constexpr (Op == 19) return x < s ? x : s;
  else if constexpr (Op == 20) return y;
  else if constexpr (Op == 21) {
    const float d = fl(x - y);
    return d * d;
  } else if constexpr (Op == 22) return x + s;
  else if constexpr (Op == 23) return x > s ? 1.0f : 0.0f;
  else if constexpr (Op == 24) return cells::digamma(x);
  else if constexpr (Op == 25) return x * clamped_exp(fl(fl(x * x) * -0.5f));
  else if constexpr (Op == 26) {
    const float q = fl(x * x);
    return fl(1.0f - q) * clamped_exp(fl(q * -0.5f));
  } else if constexpr (Op == 27) return x * fl(x * x);
  else if constexpr (Op == 28) return fl(x * x) * 3.0f;
  else if constexpr (Op == 30) return x > y ? x : y;
  else if constexpr (Op == 31) return x < y ? x : y;
  else if constexpr (Op == 33) return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
  else if constexpr (Op == 34) return x <= y ? 1.0f : 0.0f;
  else if constexpr (Op == 35) return x > s ? y : z;
  else if constexpr (Op == 36) {
    const float den = ratio_den(z, s);
    // Multiplying by zero instead of returning it lets an infinite or NaN x show up as NaN.
    return is_zero(den) ? x * 0.0f : x * fl(y / den);
  } else if constexpr (Op == 37) return cells::log_gamma(x);
  else if constexpr (Op == 38) return rsqrt_pow2(x);
  else if constexpr (Op == 39) {
    const float den = ratio_den(z, s);
    const float q = is_zero(den) ? 0.0f : fl(y / den);
    return x * sqrt_pos(q);
  } else if constexpr (Op == 40) {
    // With x = 3, y = 5, z = 2: the root of 4 is 2, then 3 * 2 = 6, then 12. Any y up to 1, or
    // NaN, makes the root zero.
    const float ym1 = fl(y - 1.0f);
    const float t = fl(ym1 > 0.0f ? ym1 : 0.0f);
    return z * fl(x * sqrt_pos(t));
  } else if constexpr (Op == 41) {
    const float d = fl(s + sqrt_pos(y));
    return is_zero(d) ? 0.0f : x / d;
  } else {
    // Numbers 29 and 32 have no case above and end here, so their table slots yield 0.
    return 0.0f;
  }
}

template <int Op>
inline float cell(float x, float y, float z, float s) {
  // Flushing the operands first is what lets the table rows compare with exact zero: a subnormal
  // divisor is already zero by then.
  return fl(row<Op>(fl(x), fl(y), fl(z), fl(s)));
}

// One op over a range. With both operands in mode 0 or a constant mode the loop is plain
// and the compiler vectorises the table rows that allow it; broadcast rows and columns
// keep a running column and row.
template <int Op>
void range(const float* a, const float* b, std::int64_t bm, const float* c, std::int64_t cm, float* out,
           std::int64_t start, std::int64_t end, std::int64_t width, float s) {
  const bool plain = (bm != 1 && bm != 2) && (cm != 1 && cm != 2);
  if (plain) {
    // Any mode other than 0, 1 or 2 reads element 0 for every cell.
    const bool bs = bm != 0, cs = cm != 0;
    for (std::int64_t i = start; i < end; ++i) out[i] = cell<Op>(a[i], b[bs ? 0 : i], c[cs ? 0 : i], s);
    return;
  }
  // Indices are absolute, so a chunk may begin mid-row: start = 10 with width = 4 gives column 2
  // of row 2. The width must be non-zero here; after this, the counters replace a division per
  // cell.
  std::int64_t j = start % width, r = start / width;
  auto pick = [&](std::int64_t mode, std::int64_t i) { return mode == 0 ? i : mode == 1 ? j : mode == 2 ? r : 0; };
  for (std::int64_t i = start; i < end; ++i) {
    out[i] = cell<Op>(a[i], b[pick(bm, i)], c[pick(cm, i)], s);
    if (++j == width) {
      j = 0;
      ++r;
    }
  }
}

using RangeFn = void (*)(const float*, const float*, std::int64_t, const float*, std::int64_t, float*, std::int64_t,
                         std::int64_t, std::int64_t, float);
using CellFn = float (*)(float, float, float, float);

template <int... Ops>
constexpr auto make_tables(std::integer_sequence<int, Ops...>) {
  struct Tables {
    RangeFn ranges[sizeof...(Ops)];
    CellFn cells[sizeof...(Ops)];
  };
  // The pack expands in ascending order, so an operation's number is its index in both arrays.
  return Tables{{&range<Ops>...}, {&cell<Ops>...}};
}

// The length 42 must agree with the `op > 41` guards in the two public entries, which are the only
// bounds checks on these arrays.
constexpr auto kTables = make_tables(std::make_integer_sequence<int, 42>{});

}  // namespace

float cells::ew_cell(std::int64_t op, float x, float y, float z, float s) {
  if (op < 0 || op > 41) return 0.0f;
  return kTables.cells[op](x, y, z, s);
}

float cells::digamma(float x) {
  x = fl(x);
  if (!(x > 0.0f)) return 0.0f;
  float acc = 0.0f;
  // Applies digamma(x) = digamma(x + 1) - 1/x until the asymptotic series is used at x >= 6: from
  // 4.5 it subtracts 1/4.5 and 1/5.5, then evaluates at 6.5. A tiny x takes six steps.
  while (x < 6.0f) {
    acc = fl(acc - fl(1.0f / x));
    x = fl(x + 1.0f);
  }
  const float inv = fl(1.0f / x);
  const float inv2 = fl(inv * inv);
  const float poly = fl(inv2 * series_core(inv2, bitsf(0x3B820821u), bitsf(0x3C088889u)));
  const float L = fl(nm::portable_logf(x));
  float r = fl(acc + L);
  r = fl(r - fl(inv * 0.5f));
  return fl(r - poly);
}

// Follows the scalar digamma's operations in the same order, flushing after each; a change to one
// has to be mirrored in the other.
__m256 cells::digamma8(__m256 x) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), six = _mm256_set1_ps(6.0f);
  x = flush8(x);
  const __m256 pos = _mm256_cmp_ps(x, zero, _CMP_GT_OQ);
  // Lanes that are not above zero (NaN included) give +0; they skip the recurrence.
  __m256 y = _mm256_blendv_ps(six, x, pos), acc = zero;
  // Runs until the slowest lane reaches 6. Lanes already there keep their values through the
  // blends.
  for (__m256 m = _mm256_cmp_ps(y, six, _CMP_LT_OQ); _mm256_movemask_ps(m) != 0;
       m = _mm256_cmp_ps(y, six, _CMP_LT_OQ)) {
    // The accumulator must be updated before y, as it needs the reciprocal of the value not yet
    // advanced.
    acc = _mm256_blendv_ps(acc, flush8(_mm256_sub_ps(acc, flush8(_mm256_div_ps(one, y)))), m);
    y = _mm256_blendv_ps(y, flush8(_mm256_add_ps(y, one)), m);
  }
  const __m256 inv = flush8(_mm256_div_ps(one, y));
  const __m256 inv2 = flush8(_mm256_mul_ps(inv, inv));
  __m256 t = flush8(_mm256_mul_ps(inv2, _mm256_set1_ps(bitsf(0x3B820821u))));
  t = flush8(_mm256_sub_ps(_mm256_set1_ps(bitsf(0x3C088889u)), t));
  t = flush8(_mm256_mul_ps(inv2, t));
  t = flush8(_mm256_sub_ps(_mm256_set1_ps(bitsf(0x3DAAAAABu)), t));
  const __m256 poly = flush8(_mm256_mul_ps(inv2, t));
  const __m256 L = flush8(checks::numerics::portable_logf8(y));
  __m256 r = flush8(_mm256_add_ps(acc, L));
  r = flush8(_mm256_sub_ps(r, flush8(_mm256_mul_ps(inv, _mm256_set1_ps(0.5f)))));
  r = flush8(_mm256_sub_ps(r, poly));
  return _mm256_and_ps(r, pos);
}

float cells::log_gamma(float x) {
  x = fl(x);
  if (!(x > 0.0f)) return 0.0f;
  float acc = 0.0f;
  // Shifts the argument up as digamma does, here summing the logarithms: x = 4.5 collects log 4.5
  // and log 5.5, and the sum is subtracted from the series value at 6.5.
  while (x < 6.0f) {
    acc = fl(fl(nm::portable_logf(x)) + acc);
    x = fl(1.0f + x);
  }
  const float inv = fl(1.0f / x);
  const float inv2 = fl(inv * inv);
  const float series = fl(inv * series_core(inv2, bitsf(0x3A500D01u), bitsf(0x3B360B61u)));
  const float L = fl(nm::portable_logf(x));
  // Stirling's form, (x - 0.5) log x - x plus a constant and the series, is added up in this fixed
  // order because each step rounds and flushes.
  float u = fl(fl(x - 0.5f) * L);
  u = fl(u - x);
  u = fl(u + bitsf(0x3F6B3F8Eu));
  u = fl(series + u);
  return fl(u - acc);
}

void host_ew::ew_range(std::int64_t op, const float* a, const float* b, std::int64_t b_mode, const float* c,
                       std::int64_t c_mode, float* out, std::int64_t start, std::int64_t end, std::int64_t width,
                       float s) {
  if (end <= start) return;
  if (op < 0 || op > 41) {
    for (std::int64_t i = start; i < end; ++i) out[i] = 0.0f;
    return;
  }
  // The operation is chosen once per range, leaving no dispatch inside the loop.
  kTables.ranges[op](a, b, b_mode, c, c_mode, out, start, end, width, s);
}

}  // namespace deruzo::x_decomp
