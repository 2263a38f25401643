#pragma once
// The letter (L), number (N) and white-space (WS) classes of Unicode 16.0.0 as sorted
// inclusive code-point ranges, parsed from a table text held in the module, and the
// UTF-8 decoder the scanners step with.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deruzo::tokenizer::impl::unicode_class {

// The embedded table: "# unicodedata 16.0.0", then "<class>\t<first>\t<last>\n" lines.
extern const char kUnicodeTable[];

struct UnicodeClasses {
  std::vector<std::int64_t> letter_ranges;  // first, last, first, last, ...
  std::vector<std::int64_t> number_ranges;
  std::vector<std::int64_t> space_ranges;
  std::string version_line;

  // True when cp lies in one of the ranges of `list` (binary search).
  static bool _in(const std::vector<std::int64_t>& list, std::int64_t cp) {
    std::int64_t lo = 0, hi = static_cast<std::int64_t>(list.size() / 2) - 1;
    while (lo <= hi) {
      const std::int64_t mid = (lo + hi) / 2;
      if (cp < list[static_cast<std::size_t>(2 * mid)]) {
        hi = mid - 1;
      } else if (cp > list[static_cast<std::size_t>(2 * mid + 1)]) {
        lo = mid + 1;
      } else {
        return true;
      }
    }
    return false;
  }
};

// Parses a class table text (`name` prefixes the per-line messages). Refuses the first bad
// line with its exact message; never returns a partial record.
UnicodeClasses parse_unicode_classes(std::string_view text, const std::string& name);
// A fresh parse of the embedded table.
UnicodeClasses builtin_unicode_classes();

std::int64_t _parse_hex(std::string_view field);

// (cp, length) of the UTF-8 sequence at bytes[offset] of n bytes: cp = -1 and length 1 for
// an invalid or truncated sequence. The caller keeps offset inside [0, n).
inline std::pair<std::int64_t, std::int64_t> decode_at(const std::uint8_t* bytes, std::int64_t n,
                                                       std::int64_t offset) {
  const unsigned b0 = bytes[offset];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::int64_t k) { return (bytes[offset + k] & 0xC0u) == 0x80u; };
  if (b0 >= 0xC2 && b0 <= 0xDF && offset + 1 < n) {
    if (cont(1)) return {static_cast<std::int64_t>((b0 & 0x1Fu) << 6 | (bytes[offset + 1] & 0x3Fu)), 2};
    return {-1, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && offset + 2 < n) {
    const unsigned b1 = bytes[offset + 1];
    const bool ok = b1 >= (b0 == 0xE0 ? 0xA0u : 0x80u) && b1 <= (b0 == 0xED ? 0x9Fu : 0xBFu) && cont(2);
    if (ok) {
      return {static_cast<std::int64_t>((b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (bytes[offset + 2] & 0x3Fu)), 3};
    }
    return {-1, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && offset + 3 < n) {
    const unsigned b1 = bytes[offset + 1];
    const bool ok =
        b1 >= (b0 == 0xF0 ? 0x90u : 0x80u) && b1 <= (b0 == 0xF4 ? 0x8Fu : 0xBFu) && cont(2) && cont(3);
    if (ok) {
      return {static_cast<std::int64_t>((b0 & 0x07u) << 18 | (b1 & 0x3Fu) << 12 | (bytes[offset + 2] & 0x3Fu) << 6 |
                                        (bytes[offset + 3] & 0x3Fu)),
              4};
    }
    return {-1, 1};
  }
  return {-1, 1};
}

// decode_at with the offset checked: refuses "decode_codepoint: offset out of range".
std::pair<std::int64_t, std::int64_t> decode_codepoint(const std::vector<std::uint8_t>& bytes, std::int64_t offset);

}  // namespace deruzo::tokenizer::impl::unicode_class
