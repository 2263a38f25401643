/*
 * Sums doubles without rounding error by adding each as a shifted integer into wide limbs, then
 * rounds once. exact_add_f64 leaves signed limbs with pending carries; round_limbs settles carries
 * and sign, then builds the double. Rounding a negative total leaves its magnitude in the limbs,
 * so they must be cleared before further additions.
 */
#include "xtrees/exact_oob_sum.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace deruzo::xtrees::exact_oob_sum {
namespace {

// Bits [lo, lo + 64) of the normalised magnitude.
std::uint64_t window(const std::int64_t* limbs, int n_limbs, int lo) {
  // Three limbs cover 64 bits from any start: lo = 40 reads limbs 1 to 3 and shifts by 8. Limbs
  // past the end count as 0.
  const int k = lo / 32, r = lo % 32;
  unsigned __int128 w = 0;
  for (int i = 2; i >= 0; --i) {
    w <<= 32;
    if (k + i < n_limbs) w |= static_cast<std::uint32_t>(limbs[k + i]);
  }
  return static_cast<std::uint64_t>(w >> r);
}

}  // namespace

void exact_add_f64(std::int64_t* limbs, double x) {
  const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t e = (b >> 52) & 0x7ff;
  const std::uint64_t m = b & ((std::uint64_t{1} << 52) - 1);
  if (e == 0x7ff) return;
  const std::uint64_t s = e != 0 ? (m | (std::uint64_t{1} << 52)) : m;
  if (s == 0) return;
  // The shift in units of 2^-1074. For 1.0, e = 1023 gives p = 1022, and 2^52 shifted by that is
  // 2^1074 units. Subnormals share shift 0 with e = 1.
  const std::uint64_t p = e != 0 ? e - 1 : 0;
  const std::uint64_t k = p / 32, r = p % 32;
  const std::uint64_t t0 = s << r;
  // The guard avoids a shift by 64, which is undefined.
  const std::uint64_t t1 = r != 0 ? s >> (64 - r) : 0;
  const bool neg = (b >> 63) != 0;
  const auto lo = static_cast<std::int64_t>(t0 & 0xffffffffu), hi = static_cast<std::int64_t>(t0 >> 32);
  const auto top = static_cast<std::int64_t>(t1);
  limbs[k] += neg ? -lo : lo;
  limbs[k + 1] += neg ? -hi : hi;
  limbs[k + 2] += neg ? -top : top;
}

double round_limbs(std::int64_t* limbs, int n_limbs, int q, std::int32_t* flags) {
  // The arithmetic shift floors, so a limb of -1 becomes 0xffffffff with carry -1. Afterwards the
  // top limb alone carries the sign.
  for (int k = 0; k + 1 < n_limbs; ++k) {
    const std::int64_t v = limbs[k];
    limbs[k] = v & 0xffffffff;
    limbs[k + 1] += v >> 32;
  }
  const bool negative = limbs[n_limbs - 1] < 0;
  if (negative) {
    std::uint64_t c = 1;
    for (int k = 0; k < n_limbs; ++k) {
      c = (~static_cast<std::uint64_t>(limbs[k]) & 0xffffffffu) + c;
      limbs[k] = static_cast<std::int64_t>(c & 0xffffffffu);
      c >>= 32;
    }
  }
  int top = n_limbs - 1;
  while (top >= 0 && limbs[top] == 0) --top;
  if (top < 0) return 0.0;
  const int P = 32 * top + (31 - std::countl_zero(static_cast<std::uint32_t>(limbs[top])));
  const std::uint64_t sign = negative ? std::uint64_t{1} << 63 : 0;
  // At most 53 significant bits, so the value needs no rounding.
  if (P <= 52) {
    const std::uint64_t n = window(limbs, n_limbs, 0) & ((std::uint64_t{1} << 53) - 1);
    const double v = std::ldexp(static_cast<double>(n), -q);
    return negative ? -v : v;
  }
  std::uint64_t g = window(limbs, n_limbs, P - 52) & ((std::uint64_t{1} << 53) - 1);
  const int rb = P - 53;
  const bool round_bit = ((window(limbs, n_limbs, rb) & 1u) != 0);
  bool sticky = (static_cast<std::uint32_t>(limbs[rb / 32]) & ((std::uint32_t{1} << (rb % 32)) - 1)) != 0;
  for (int k = 0; k < rb / 32 && !sticky; ++k) sticky = limbs[k] != 0;
  std::int64_t E = P - q;
  // Ties go to even: 2^53 + 1 units stays at 2^53, while 2^53 + 3 becomes 2^53 + 4.
  if (round_bit && (sticky || (g & 1) != 0)) ++g;
  // Rounding up a mantissa of all ones carries into bit 53, so it is halved and the exponent
  // raised.
  if (g == (std::uint64_t{1} << 53)) {
    g >>= 1;
    ++E;
  }
  if (E >= 1024) {
    if (flags != nullptr) flags[1] = 1;
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  const std::uint64_t bits = sign | (static_cast<std::uint64_t>(E + 1023) << 52) | (g & ((std::uint64_t{1} << 52) - 1));
  return std::bit_cast<double>(bits);
}

double e64_round(std::int64_t* acc, std::int32_t* flags) { return round_limbs(acc, kF64Limbs, 1074, flags); }

}  // namespace deruzo::xtrees::exact_oob_sum
