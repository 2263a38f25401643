/*
 * Turns float rows into normalized rows, softmax rows, logarithms, square roots or threshold
 * flags, working mostly on binary64 bit patterns held in 64-bit integers. py2dizu_rows picks the
 * routine by mode. In the row routines wide lifts each float32 to such a pattern, the sf64 calls,
 * less and compensated_sum do the work, and narrow rounds once per output.
 */
#include "core/py2dizu_rows.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

namespace {

namespace sf = checks::soft_f64;
using u64 = std::uint64_t;

constexpr u64 kOne = 0x3FF0000000000000ull;
constexpr u64 kZero = 0;

bool is_nan(u64 v) { return (v & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }
bool is_zero(u64 v) { return (v & 0x7FFFFFFFFFFFFFFFull) == 0; }
bool is_inf(u64 v) { return (v & 0x7FFFFFFFFFFFFFFFull) == 0x7FF0000000000000ull; }
u64 mag(u64 v) { return v & 0x7FFFFFFFFFFFFFFFull; }
u64 neg(u64 v) { return v ^ 0x8000000000000000ull; }
// The IEEE comparison a < b on binary64 patterns, in integer code (so no denormals-are-zero
// mode can touch it): false with a NaN, and -0 equals +0.
bool less(u64 a, u64 b) {
  if (is_nan(a) || is_nan(b) || (is_zero(a) && is_zero(b))) return false;
  // Negative patterns are inverted and the others get the top bit, so unsigned order matches
  // numeric order: -2 maps to 0x3FFF..., -1 to 0x400F..., 1 to 0xBFF0....
  auto key = [](u64 v) { return (v >> 63) != 0 ? ~v : v | 0x8000000000000000ull; };
  return key(a) < key(b);
}

u64 wide(float x) { return sf::sf64_from_f32(x); }
float narrow(u64 v) { return sf::sf64_to_f32(v); }

// Compensated sum of term(0 .. k-1) in index order.
template <class Term>
u64 compensated_sum(std::int64_t k, Term term) {
  // Needs k >= 1, since term(0) is read unconditionally. Starting from +0 turns a leading -0 into
  // +0.
  u64 s = sf::sf64_add(kZero, term(0));
  u64 c = kZero;
  for (std::int64_t j = 1; j < k; ++j) {
    const u64 v = term(j);
    const u64 t = sf::sf64_add(s, v);
    // The rounding error of each addition is recovered from the operand of larger magnitude and
    // gathered in c. For 2^53, 1, -2^53 the 1 is lost from s but kept in c, so the result is 1,
    // not 0.
    if (!is_nan(s) && !is_nan(v) && !less(mag(s), mag(v))) {
      c = sf::sf64_add(c, sf::sf64_add(sf::sf64_sub(s, t), v));
    } else {
      c = sf::sf64_add(c, sf::sf64_add(sf::sf64_sub(v, t), s));
    }
    s = t;
  }
  // Once s has overflowed, c is no longer finite, and adding it could turn an infinite sum into
  // NaN.
  if (!is_zero(c) && !is_inf(c) && !is_nan(c)) s = sf::sf64_add(s, c);
  return s;
}

void row_normalize(const float* in, float* out, std::int64_t n, std::int64_t k) {
  if (k == 1) {
    for (std::int64_t i = 0; i < n; ++i) {
      out[2 * i] = narrow(sf::sf64_sub(kOne, wide(in[i])));
      std::memcpy(out + 2 * i + 1, in + i, sizeof(float));  // bit for bit, NaN payloads too
    }
    return;
  }
  const u64 uniform = sf::sf64_div(kOne, sf::sf64_from_int(k));
  for (std::int64_t i = 0; i < n; ++i) {
    const float* x = in + i * k;
    const u64 s = compensated_sum(k, [&](std::int64_t j) { return wide(x[j]); });
    // A zero, negative or NaN sum cannot scale the row, so each entry becomes 1/k, such as 0.25
    // for k = 4.
    const bool positive = !is_nan(s) && less(kZero, s);
    for (std::int64_t j = 0; j < k; ++j)
      out[i * k + j] = narrow(positive ? sf::sf64_div(wide(x[j]), s) : uniform);
  }
}

void softmax(const float* in, float* out, std::int64_t n, std::int64_t k) {
  if (k == 1) {
    for (std::int64_t i = 0; i < n; ++i) {
      const u64 z = wide(in[i]);
      u64 p;
      // Both branches give exp a non-positive argument, so it cannot overflow: z = 1000 yields p =
      // 1 and z = -1000 yields p = 0. NaN takes the second branch and propagates.
      if (!is_nan(z) && ((z >> 63) == 0 || is_zero(z))) {
        p = sf::sf64_div(kOne, sf::sf64_add(kOne, sf::sf64_exp(neg(z))));
      } else {
        const u64 e = sf::sf64_exp(z);
        p = sf::sf64_div(e, sf::sf64_add(kOne, e));
      }
      out[2 * i] = narrow(sf::sf64_sub(kOne, p));
      out[2 * i + 1] = narrow(p);
    }
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const float* x = in + i * k;
    u64 m = wide(x[0]);
    for (std::int64_t j = 1; j < k; ++j)
      if (less(m, wide(x[j]))) m = wide(x[j]);
    // Subtracting the row maximum makes the largest term exp(0) = 1, so scores 1000, 1000 give 0.5
    // each. Terms are computed again for the division because no buffer holds them.
    auto term = [&](std::int64_t j) { return sf::sf64_exp(sf::sf64_sub(wide(x[j]), m)); };
    const u64 sum = compensated_sum(k, term);
    for (std::int64_t j = 0; j < k; ++j) out[i * k + j] = narrow(sf::sf64_div(term(j), sum));
  }
}

}  // namespace

void py2dizu_rows(std::int64_t mode, const void* in, void* out, std::int64_t n, std::int64_t k, const float* pred,
                  double thr) {
  switch (mode) {
    case kLogF64: {
      const auto* x = static_cast<const u64*>(in);
      auto* y = static_cast<u64*>(out);
      for (std::int64_t i = 0; i < n; ++i) y[i] = sf::sf64_log(x[i]);
      return;
    }
    case kRowNormalize:
      return row_normalize(static_cast<const float*>(in), static_cast<float*>(out), n, k);
    case kSoftmax:
      return softmax(static_cast<const float*>(in), static_cast<float*>(out), n, k);
    case kHuberOut: {
      const auto* t = static_cast<const float*>(in);
      auto* mask = static_cast<std::uint8_t*>(out);
      const u64 th = std::bit_cast<u64>(thr);
      for (std::int64_t i = 0; i < n; ++i) {
        const u64 d = sf::sf64_sub(wide(t[i]), wide(pred[i]));
        // The comparison is strict: a difference equal to thr gives 0, and so does a NaN.
        mask[i] = less(th, mag(d)) ? 1 : 0;
      }
      return;
    }
    case kSqrtF32: {
      const auto* x = static_cast<const float*>(in);
      auto* y = static_cast<float*>(out);
      for (std::int64_t i = 0; i < n; ++i) y[i] = checks::numerics::portable_sqrtf(x[i]);
      return;
    }
    default:
      DERUZO_ABORT("py2dizu_rows: mode not checked");
  }
}

}  // namespace deruzo::core
