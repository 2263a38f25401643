/*
 * Builds a rank table from concatenated token bytes and checks that a merge list agrees with
 * ranking by id. table_from_tokens makes the table; unspell turns spelled text back into bytes,
 * and unspell_error words its failures. split_merge_line cuts a merge into its two parts, and
 * check_merge tests it against the table. check_merge must be called in list order with one shared
 * MergeCheck, whose marks check_loose reads after the last merge.
 */
#include "tokenizer/impl/vocab_build.hpp"

#include <cstdio>

#include "common/refusal.hpp"
#include "tokenizer/impl/byte_unicode.hpp"
#include "tokenizer/impl/unicode_class.hpp"

namespace deruzo::tokenizer::impl::vocab_build {

std::string hex_of(const std::vector<std::uint8_t>& bytes, std::int64_t start, std::int64_t count) {
  std::string out;
  if (count > 0) ranks::append_hex(out, bytes.data() + start, count);
  return out;
}

ranks::RankTable table_from_tokens(const std::vector<std::uint8_t>& bytes, const std::vector<std::int64_t>& lengths) {
  ranks::RankTable t;
  const auto n = static_cast<std::int64_t>(lengths.size());
  t.reserve_slots(n);
  const auto total = static_cast<std::int64_t>(bytes.size());
  std::int64_t p = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t len = lengths[static_cast<std::size_t>(k)];
    if (len <= 0) throw Refusal("ValueError: token " + std::to_string(k) + " is empty");
    // Compares with the bytes left rather than adding len to p, so a huge length cannot overflow
    // the sum.
    if (len > total - p) throw Refusal("ValueError: token " + std::to_string(k) + " runs past the token bytes");
    // Looked up before the token is stored, so a repeat is reported here with both ids and its
    // bytes, ahead of the refusal in _insert.
    const std::int64_t r = t.rank(bytes.data(), p, len);
    if (r >= 0) {
      throw Refusal("ValueError: token " + std::to_string(k) + " repeats token " + std::to_string(r) + " (" +
                    hex_of(bytes, p, len) + ")");
    }
    t._append(bytes.data() + p, len);
    t._insert(k);
    // Tokens lie back to back: lengths 1 and 2 take byte 0 and then bytes 1 to 2.
    p += len;
  }
  int missing = 0, first = -1;
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t one = static_cast<std::uint8_t>(b);
    if (t.rank(&one, 0, 1) < 0) {
      // The count is tested before it is raised, so `first` keeps the lowest missing byte value.
      if (missing++ == 0) first = b;
    }
  }
  if (missing > 0) {
    const std::vector<std::uint8_t> fb{static_cast<std::uint8_t>(first)};
    throw Refusal("ValueError: the vocabulary lacks " + std::to_string(missing) +
                  " of the 256 single-byte tokens (first 0x" + hex_of(fb, 0, 1) + "); byte-level BPE needs every byte");
  }
  return t;
}

// Returns -1 on success, -2 for invalid UTF-8, and otherwise the code point that stands for no
// byte, which is never negative. Bytes are appended as they are found, so after a failure `out`
// still holds those decoded before it.
std::int64_t unspell(const std::uint8_t* text, std::int64_t n, std::vector<std::uint8_t>& out) {
  const auto& table = byte_unicode::codepoint_to_byte();
  for (std::int64_t off = 0; off < n;) {
    const auto [c, len] = unicode_class::decode_at(text, n, off);
    if (c < 0) return -2;
    // The size test must come first, since a decoded code point can be far larger than the table.
    if (c >= static_cast<std::int64_t>(table.size()) || table[static_cast<std::size_t>(c)] < 0) return c;
    out.push_back(static_cast<std::uint8_t>(table[static_cast<std::size_t>(c)]));
    off += len;
  }
  return -1;
}

std::string unspell_error(const std::string& text, std::int64_t code) {
  const std::string reason =
      code == 0x2581 ? "a SentencePiece spelling (\xe2\x96\x81), refused by name" : "not a byte-level spelling";
  std::string what;
  // Takes any negative code as invalid UTF-8, so call this only when unspell has failed; its
  // success value -1 would be worded as an error too.
  if (code < 0) {
    what = "an invalid UTF-8 byte";
  } else {
    std::string ch;
    // Encodes the code point back to UTF-8 for the message. For 0x2581 the three-byte branch gives
    // E2 96 81.
    const auto c = static_cast<std::uint32_t>(code);
    if (c < 0x80) {
      ch.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      ch += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      ch += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
             static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      ch += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
             static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    char hex[16];
    // Pads to at least four digits, so 0x20 is shown as U+0020; longer values keep all their
    // digits.
    std::snprintf(hex, sizeof(hex), "%04X", c);
    what = "'" + ch + "' (U+" + hex + ")";
  }
  return "ValueError: " + text + " holds " + what + ", " + reason;
}

bool split_merge_line(const std::uint8_t* line, std::int64_t n, std::vector<std::uint8_t>& left,
                      std::vector<std::uint8_t>& right) {
  std::int64_t space = -1;
  for (std::int64_t i = 0; i < n; ++i) {
    if (line[i] != 0x20) continue;
    // A second space makes the line ambiguous, so it is rejected before either output is touched.
    if (space >= 0) return false;
    space = i;
  }
  // Covers no space (-1), an empty left part (0) and an empty right part. "ab c" has its space at
  // 2 and gives "ab" and "c"; "ab " is rejected because 2 + 1 reaches n = 3.
  if (space <= 0 || space + 1 >= n) return false;
  left.insert(left.end(), line, line + space);
  right.insert(right.end(), line + space + 1, line + n);
  return true;
}

void check_merge(const ranks::RankTable& table, const std::vector<std::uint8_t>& left,
                 const std::vector<std::uint8_t>& right, const std::string& where, MergeCheck& check) {
  const auto nl = static_cast<std::int64_t>(left.size()), nr = static_cast<std::int64_t>(right.size());
  // rank also returns -1 for an empty part, so that case is refused here as well.
  const std::int64_t a = table.rank(left.data(), 0, nl);
  const std::int64_t b = table.rank(right.data(), 0, nr);
  if (a < 0 || b < 0) {
    throw Refusal("ValueError: " + where + " joins " + byte_unicode::spell_bytes(left, 0, nl) + " and " +
                  byte_unicode::spell_bytes(right, 0, nr) + ", not both tokens");
  }
  std::vector<std::uint8_t> joined(left);
  joined.insert(joined.end(), right.begin(), right.end());
  const std::int64_t m = table.rank(joined.data(), 0, static_cast<std::int64_t>(joined.size()));
  if (m < 0) {
    throw Refusal("ValueError: " + where + ": the merge result " +
                  byte_unicode::spell_bytes(joined, 0, static_cast<std::int64_t>(joined.size())) + " is not a token");
  }
  // Results must rise strictly from one merge to the next. After a result of 300, the next must be
  // at least 301, so no id can be made twice. It must also lie above both parts, so a token is
  // built only from lower ids.
  if (!(m > b && m > check.last_result && m > a)) {
    throw Refusal("ValueError: " + where + ": merge result id " + std::to_string(m) +
                  " does not rise above the previous merge (" + std::to_string(check.last_result) +
                  ") and both parts; merging by rank would not follow this merge list");
  }
  // Indexed by id, so `made` must already have an entry for every id of the table.
  check.made[static_cast<std::size_t>(m)] = true;
  ++check.count;
  check.last_result = m;
}

void check_loose(const ranks::RankTable& table, const MergeCheck& check, bool allow_loose) {
  if (allow_loose) return;
  for (std::int64_t id = 0; id < table.size(); ++id) {
    // Tokens of one byte need no merge. Any longer one must have been marked by check_merge, so
    // running this before the last merge would refuse tokens that are still to be made.
    if (!check.made[static_cast<std::size_t>(id)] && table.lengths[static_cast<std::size_t>(id)] != 1) {
      throw Refusal("ValueError: id " + std::to_string(id) + " is neither a single byte nor made by a merge");
    }
  }
}

}  // namespace deruzo::tokenizer::impl::vocab_build
