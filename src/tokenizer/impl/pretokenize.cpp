/*
 * Cuts a byte buffer into consecutive pieces by asking, again and again, where the piece that
 * starts at offset j ends. pretokenize_pattern collects those ends through for_each_piece, which
 * checks the pattern code, calls pretoken_end for code 0 or pretoken_end_llama otherwise, and
 * passes the result through check_end before using it as the next start. Both scanners first try a
 * contraction, then classify the code point at j and sometimes the one after it, and extend the
 * piece with _run_end or a white-space rule. No state is kept between calls, and the class tables
 * are only read.
 */
#include "tokenizer/impl/pretokenize.hpp"

#include <string>

#include "common/refusal.hpp"

namespace deruzo::tokenizer::impl::pretokenize {
namespace {

using unicode_class::decode_at;

// Needs no range table, so the class of a code point below 128 does not depend on the parsed
// table. A negative value would come out as kOther, which is why callers test for cp < 0 first.
std::int64_t ascii_kind(std::int64_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return kLetter;
  if (c >= '0' && c <= '9') return kNumber;
  if ((c >= 9 && c <= 13) || c == 32) return kSpace;
  return kOther;
}

// The kind of a valid code point (letter before number before white space).
std::int64_t kind_of(const UnicodeClasses& classes, std::int64_t cp) {
  if (cp < 128) return ascii_kind(cp);
  if (UnicodeClasses::_in(classes.letter_ranges, cp)) return kLetter;
  if (UnicodeClasses::_in(classes.number_ranges, cp)) return kNumber;
  if (UnicodeClasses::_in(classes.space_ranges, cp)) return kSpace;
  return kOther;
}

// For two spaces, LF, one space and 'x' scanned from 0, the fields are end 4, last_start 3 and
// newline_end 3.
struct SpaceRun {
  std::int64_t end;           // r
  std::int64_t last_start;    // start of the run's last code point
  std::int64_t newline_end;   // end of its last CR or LF, -1 when none
};

SpaceRun space_run(const std::uint8_t* bytes, std::int64_t n, std::int64_t j, const UnicodeClasses& classes) {
  // With no white space at j the run stays empty and end == j; both space rules test for exactly
  // that.
  SpaceRun r{j, j, -1};
  for (std::int64_t p = j; p < n;) {
    const auto [cp, len] = decode_at(bytes, n, p);
    if (cp < 0 || !_in_class(classes, cp, kSpace)) break;
    r.last_start = p;
    p += len;
    // Set after p has moved on, so newline_end is an exclusive end and can be returned directly as
    // a piece end.
    if (cp == 10 || cp == 13) r.newline_end = p;
    r.end = p;
  }
  return r;
}

std::int64_t space_rule_0(const std::uint8_t* bytes, std::int64_t n, std::int64_t j, const UnicodeClasses& classes) {
  const SpaceRun r = space_run(bytes, n, j, classes);
  // An empty run here means an invalid byte at j. It becomes a piece of one byte, so the scan
  // still advances.
  if (r.end == j) return j + 1;
  if (r.end == n) return n;
  // Text follows the run, so its last white-space code point is left for the next piece, where a
  // space can lead a word. Three spaces and 'a' from 0 give 2, and the next piece is " a". A run
  // of one code point is taken whole, since last_start would equal j.
  return r.last_start > j ? r.last_start : r.end;
}

std::int64_t space_rule_llama(const std::uint8_t* bytes, std::int64_t n, std::int64_t j,
                              const UnicodeClasses& classes) {
  const SpaceRun r = space_run(bytes, n, j, classes);
  if (r.end == j) return j + 1;
  // Comes before the end-of-buffer test, so blanks after the last line break form their own piece
  // even at the end: LF and a space from 0 give 1, not 2.
  if (r.newline_end >= 0) return r.newline_end;
  if (r.end == n) return n;
  return r.last_start > j ? r.last_start : r.end;
}

std::int64_t other_run_end(const std::uint8_t* bytes, std::int64_t n, std::int64_t s, const UnicodeClasses& classes) {
  // Callers pass an s that holds a kOther code point, so the run is never empty. Line breaks right
  // behind it are absorbed: "!!" followed by two LFs is one piece of 4 bytes.
  std::int64_t e = _run_end(bytes, n, s, classes, kOther);
  while (e < n && (bytes[e] == 13 || bytes[e] == 10)) ++e;
  return e;
}

// Case folding of the contraction letters: A-Z to a-z, long s to s, anything else to 0.
std::int64_t fold(std::int64_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 'a' && cp <= 'z') return cp;
  // This letter takes two bytes in UTF-8, so the caller adds the decoded length rather than 1.
  if (cp == 0x17F) return 's';
  return 0;
}

}  // namespace

bool _in_class(const UnicodeClasses& classes, std::int64_t cp, std::int64_t kind) {
  // Looks up one class only, while kind_of ranks the classes; the two agree as long as the three
  // tables do not overlap.
  if (cp < 128) return ascii_kind(cp) == kind;
  switch (kind) {
    case kLetter: return UnicodeClasses::_in(classes.letter_ranges, cp);
    case kNumber: return UnicodeClasses::_in(classes.number_ranges, cp);
    case kSpace: return UnicodeClasses::_in(classes.space_ranges, cp);
    default:
      return !UnicodeClasses::_in(classes.letter_ranges, cp) && !UnicodeClasses::_in(classes.number_ranges, cp) &&
             !UnicodeClasses::_in(classes.space_ranges, cp);
  }
}

std::int64_t _run_end(const std::uint8_t* bytes, std::int64_t n, std::int64_t start, const UnicodeClasses& classes,
                      std::int64_t kind) {
  std::int64_t p = start;
  while (p < n) {
    // ASCII bytes are classified directly, without decoding or a binary search.
    if (bytes[p] < 0x80) {
      if (ascii_kind(bytes[p]) != kind) break;
      ++p;
      continue;
    }
    const auto [cp, len] = decode_at(bytes, n, p);
    if (cp < 0 || !_in_class(classes, cp, kind)) break;
    p += len;
  }
  return p;
}

std::int64_t pretoken_end(const std::uint8_t* bytes, std::int64_t n, std::int64_t j, const UnicodeClasses& classes) {
  // Contractions match lower-case ASCII only, and whatever follows is not looked at: "'dog" is cut
  // after "'d". The caller must keep j below n, because bytes[j] is read without a check further
  // down.
  if (j + 1 < n && bytes[j] == '\'') {
    const std::uint8_t c = bytes[j + 1];
    if (c == 'd' || c == 'm' || c == 's' || c == 't') return j + 2;
    if (j + 2 < n && ((c == 'l' && bytes[j + 2] == 'l') || ((c == 'r' || c == 'v') && bytes[j + 2] == 'e'))) {
      return j + 3;
    }
  }
  // One leading space joins the run behind it, whatever its class: " cat" from 0 sets p to 1 and
  // ends at 4.
  const std::int64_t p = (bytes[j] == ' ' && j + 1 < n) ? j + 1 : j;
  const auto [cp, len] = decode_at(bytes, n, p);
  if (cp < 0) return space_rule_0(bytes, n, j, classes);
  const std::int64_t kind = kind_of(classes, cp);
  // The white-space rule restarts at j, not p, so that the skipped leading space counts as part of
  // the run.
  if (kind == kSpace) return space_rule_0(bytes, n, j, classes);
  return _run_end(bytes, n, p, classes, kind);
}

std::int64_t pretoken_end_llama(const std::uint8_t* bytes, std::int64_t n, std::int64_t j,
                                const UnicodeClasses& classes, bool single_digits) {
  if (j + 1 < n && bytes[j] == '\'') {
    const auto [c1, l1] = decode_at(bytes, n, j + 1);
    const std::int64_t f1 = c1 < 0 ? 0 : fold(c1);
    if (f1 == 'd' || f1 == 'm' || f1 == 's' || f1 == 't') return j + 1 + l1;
    // The second letter may be missing at the end of the buffer, so its offset is checked before
    // decoding. A failed match falls through, and the apostrophe is handled like any other code
    // point.
    if ((f1 == 'l' || f1 == 'r' || f1 == 'v') && j + 1 + l1 < n) {
      const auto [c2, l2] = decode_at(bytes, n, j + 1 + l1);
      const std::int64_t f2 = c2 < 0 ? 0 : fold(c2);
      if ((f1 == 'l' && f2 == 'l') || (f1 != 'l' && f2 == 'e')) return j + 1 + l1 + l2;
    }
  }
  const auto [c, len] = decode_at(bytes, n, j);
  const std::int64_t x = j + len;
  if (c < 0) return space_rule_llama(bytes, n, j, classes);
  const std::int64_t kind = kind_of(classes, c);
  if (kind == kLetter) return _run_end(bytes, n, j, classes, kLetter);
  // Must precede the prefix test below, or a line break directly before a word would be joined to
  // it.
  if (c == 13 || c == 10) return space_rule_llama(bytes, n, j, classes);
  // Any other single code point that is neither letter nor number may lead a word: "(cat" and a
  // tab before "cat" are one piece each.
  if (kind != kNumber && x < n) {
    const auto [c2, l2] = decode_at(bytes, n, x);
    if (c2 >= 0 && kind_of(classes, c2) == kLetter) return _run_end(bytes, n, x, classes, kLetter);
  }
  if (kind == kNumber) {
    if (single_digits) return x;
    std::int64_t e = x;
    // The first number is already taken, so at most two more are added: "12345" gives "123" and
    // then "45". The count is in code points, not bytes.
    for (int taken = 1; taken < 3 && e < n; ++taken) {
      const auto [cn, ln] = decode_at(bytes, n, e);
      if (cn < 0 || kind_of(classes, cn) != kNumber) break;
      e += ln;
    }
    return e;
  }
  if (c >= 128) {
    if (kind == kSpace) return space_rule_llama(bytes, n, j, classes);
    return other_run_end(bytes, n, j, classes);
  }
  // A space also joins a following run of kOther, but not a number: " 12" gives " " and then "12",
  // where pretoken_end keeps it whole.
  if (c == ' ' && j + 1 < n) {
    const auto [cn, ln] = decode_at(bytes, n, j + 1);
    if (cn >= 0 && kind_of(classes, cn) == kOther) return other_run_end(bytes, n, j + 1, classes);
  }
  if (kind == kSpace) return space_rule_llama(bytes, n, j, classes);
  return other_run_end(bytes, n, j, classes);
}

void check_pattern_code(std::int64_t code) {
  if (code < 0 || code > 2) throw Refusal("pretokenize: unknown pattern code " + std::to_string(code));
}

void check_end(std::int64_t e, std::int64_t j, std::int64_t n, std::int64_t code) {
  // An end equal to j would make the loop in for_each_piece run forever, and one past n would
  // break the bounds of the next piece.
  if (e <= j || e > n) {
    throw Refusal(std::string(code == 0 ? "pretoken_end" : "pretoken_end_llama") + " returned " + std::to_string(e) +
                  " at offset " + std::to_string(j) + ": the scan must advance and must stay in bounds");
  }
}

std::vector<std::int64_t> pretokenize(const std::uint8_t* bytes, std::int64_t n, const UnicodeClasses& classes) {
  return pretokenize_pattern(bytes, n, classes, 0);
}

std::vector<std::int64_t> pretokenize_pattern(const std::uint8_t* bytes, std::int64_t n,
                                              const UnicodeClasses& classes, std::int64_t code) {
  // The leading 0 is there even for an empty buffer, so piece i is always [offsets[i], offsets[i +
  // 1]). "a b" with code 0 gives 0, 1, 3.
  std::vector<std::int64_t> offsets{0};
  for_each_piece(bytes, n, classes, code, [&](std::int64_t, std::int64_t e) { offsets.push_back(e); });
  return offsets;
}

}  // namespace deruzo::tokenizer::impl::pretokenize
