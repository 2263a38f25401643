/*
 * Turns a text of class ranges into three flat lists of code-point bounds, and adds a
 * bounds-checked entry to the UTF-8 decoder. parse_unicode_classes splits each line into fields,
 * reads the bounds with _parse_hex, picks the list by class and stores the pair through
 * _append_range. That helper keeps each list sorted, which the binary search in
 * UnicodeClasses::_in relies on. The embedded table goes through the same parser and the same
 * checks.
 */
#include "tokenizer/impl/unicode_class.hpp"

#include <cstring>

#include "common/refusal.hpp"

namespace deruzo::tokenizer::impl::unicode_class {
namespace {

void _append_range(std::vector<std::int64_t>& list, std::int64_t first, std::int64_t last, const std::string& name,
                   std::int64_t line) {
  // list.back() is the last bound of the previous range, so one comparison covers both order and
  // overlap. After 41 to 5A, a range starting at 5A is refused and one starting at 5B is accepted.
  if (!list.empty() && first <= list.back()) {
    throw Refusal(name + ":" + std::to_string(line) + ": ranges must be ascending and disjoint within a class");
  }
  list.push_back(first);
  list.push_back(last);
}

}  // namespace

std::int64_t _parse_hex(std::string_view field) {
  if (field.empty()) throw Refusal("unicode_categories.tsv: empty hex field");
  std::uint64_t v = 0;
  for (const char ch : field) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      throw Refusal("unicode_categories.tsv: bad hex digit: " + std::to_string(c));
    }
    // Each digit shifts the value by four bits: "1F" goes from 1 to 1 * 16 + 15 = 31.
    v = v * 16 + d;
  }
  return static_cast<std::int64_t>(v);
}

UnicodeClasses parse_unicode_classes(std::string_view text, const std::string& name) {
  UnicodeClasses c;
  std::int64_t number = 0;
  for (std::size_t b = 0; b <= text.size();) {
    std::size_t e = text.find('\n', b);
    if (e == std::string_view::npos) e = text.size();
    const std::string_view line = text.substr(b, e - b);
    b = e + 1;
    // Counted before blank and comment lines are skipped, so messages give the true line number in
    // the text.
    ++number;
    if (line.empty()) continue;
    if (line[0] == '#') {
      // Only the first comment that contains the word is kept.
      if (c.version_line.empty() && line.find("unicodedata") != std::string_view::npos) c.version_line = line;
      continue;
    }
    std::vector<std::string_view> fields;
    // Empty fields are kept, so a line with two tabs always yields three fields and a trailing tab
    // adds one more.
    for (std::size_t f = 0;;) {
      const std::size_t t = line.find('\t', f);
      fields.push_back(line.substr(f, t == std::string_view::npos ? std::string_view::npos : t - f));
      if (t == std::string_view::npos) break;
      f = t + 1;
    }
    const std::string prefix = name + ":" + std::to_string(number);
    if (fields.size() != 3) {
      throw Refusal(prefix + ": expected 'class<TAB>first_hex<TAB>last_hex', got " + std::to_string(fields.size()) +
                    " fields");
    }
    const std::int64_t first = _parse_hex(fields[1]);
    const std::int64_t last = _parse_hex(fields[2]);
    // Since first <= last, the upper limit on last holds for both.
    if (last < first || last >= 0x110000) throw Refusal(prefix + ": range is not a codepoint range");
    std::vector<std::int64_t>* list = nullptr;
    if (fields[0] == "L") {
      list = &c.letter_ranges;
    } else if (fields[0] == "N") {
      list = &c.number_ranges;
    } else if (fields[0] == "WS") {
      list = &c.space_ranges;
    } else {
      throw Refusal(prefix + ": class '" + std::string(fields[0]) + "' is not one of L, N, WS");
    }
    _append_range(*list, first, last, name, number);
  }
  // Every class needs at least one range, so a truncated table that lost a whole class is refused.
  if (c.letter_ranges.empty() || c.number_ranges.empty() || c.space_ranges.empty()) {
    throw Refusal(name + ": one of the three classes is empty");
  }
  return c;
}

UnicodeClasses builtin_unicode_classes() {
  // The array is declared without a size, so the length is found from its terminating NUL. Each
  // call parses again; keep the result instead of calling this in a loop.
  return parse_unicode_classes(std::string_view(kUnicodeTable, std::strlen(kUnicodeTable)), "unicode_table_generated");
}

std::pair<std::int64_t, std::int64_t> decode_codepoint(const std::vector<std::uint8_t>& bytes, std::int64_t offset) {
  // decode_at reads bytes[offset] unchecked. With an empty vector every offset is refused.
  if (offset < 0 || offset >= static_cast<std::int64_t>(bytes.size())) {
    throw Refusal("decode_codepoint: offset out of range");
  }
  return decode_at(bytes.data(), static_cast<std::int64_t>(bytes.size()), offset);
}

}  // namespace deruzo::tokenizer::impl::unicode_class
