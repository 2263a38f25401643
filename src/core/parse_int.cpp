/*
 * Trims the text from both ends, takes one optional sign, then checks and accumulates the
 * remaining bytes in a single pass.
 */
#include "core/parse_int.hpp"

#include <limits>

namespace deruzo::core {
namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 28 && c <= 30); }

}  // namespace

IntParse parse_int64(std::string_view text, std::int64_t& value) {
  std::size_t i = 0, n = text.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n && is_space(at(i))) ++i;
  while (n > i && is_space(at(n - 1))) --n;
  bool negative = false;
  if (i < n && (at(i) == '+' || at(i) == '-')) {
    negative = at(i) == '-';
    ++i;
  }
  // Accumulated as a negative number so that the most negative value still fits.
  std::int64_t acc = 0;
  bool overflow = false, last_was_digit = false;
  int digits = 0;
  for (; i < n; ++i) {
    const unsigned char c = at(i);
    if (c >= '0' && c <= '9') {
      const int d = c - '0';
      // The division truncates toward zero: with acc at -922337203685477580 a digit 8 still fits,
      // while a 9 overflows.
      if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) overflow = true;
      // The scan goes on after an overflow, so a bad character further along still gives
      // not_integer.
      if (!overflow) acc = acc * 10 - d;
      ++digits;
      last_was_digit = true;
    } else if (c == '_' && last_was_digit) {
      last_was_digit = false;
    } else {
      return IntParse::not_integer;
    }
  }
  // Catches empty text, a lone sign and a trailing '_', as in 12_.
  if (digits == 0 || !last_was_digit) return IntParse::not_integer;
  if (overflow) return IntParse::too_large;
  if (!negative) {
    // Reached by 9223372036854775808 without a minus, whose negation below would overflow.
    if (acc == std::numeric_limits<std::int64_t>::min()) return IntParse::too_large;
    acc = -acc;
  }
  value = acc;
  return IntParse::ok;
}

}  // namespace deruzo::core
