/*
 * Formats numbers for messages. Both floating-point entries share format_shortest, which takes the
 * shortest digits from std::to_chars and lays them out again by decimal exponent, while fmt_i128
 * produces its digits one by one.
 */
#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace deruzo {
namespace {

// Digits and decimal exponent of the shortest round-trip form, laid out like Python's
// repr: positional for exponents -4..15, otherwise d.ddde±XX.
template <class T>
std::string format_shortest(T v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  // The sign is taken off the text, not the value, so negative zero keeps it and reads "-0.0".
  const bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  const std::size_t e_pos = s.find('e');
  std::string mant = s.substr(0, e_pos);
  const int exp10 = std::atoi(s.c_str() + e_pos + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (exp10 >= -4 && exp10 < 16) {
    if (exp10 < 0) {
      // For 0.00125 the digits are "125" and exp10 is -3, so two zeros go in between.
      out = "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
    } else {
      // 1500 has digits "15" and exp10 3, so int_len is 4 and two zeros are added: "1500.0".
      const std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
      if (digits.size() <= int_len) {
        out = digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof(e), "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += e;
  }
  return neg ? "-" + out : out;
}

}  // namespace

std::string fmt_f32(float v) { return format_shortest(v); }
std::string fmt_f64(double v) { return format_shortest(v); }

std::string fmt_i128(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string digits;
  // Each remainder is negated instead of v, because the most negative value has no positive
  // counterpart.
  for (; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -(v % 10) : v % 10)));
  return negative ? "-" + digits : digits;
}

}  // namespace deruzo
