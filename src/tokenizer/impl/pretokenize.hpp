#pragma once
// Pre-token pieces: the scanners that cut bytes (not necessarily UTF-8) into the pieces
// that byte-pair merging never crosses. Code 0 is the default scanner; codes 1 and 2 the
// second scanner (numbers in groups of up to three code points, or one each).
#include <cstdint>
#include <vector>

#include "tokenizer/impl/unicode_class.hpp"

namespace deruzo::tokenizer::impl::pretokenize {

using unicode_class::UnicodeClasses;

// Class kinds.
inline constexpr std::int64_t kLetter = 0, kNumber = 1, kOther = 2, kSpace = 3;

bool _in_class(const UnicodeClasses& classes, std::int64_t cp, std::int64_t kind);
// End of the run of code points of `kind` from `start` (stops at an invalid byte or n).
std::int64_t _run_end(const std::uint8_t* bytes, std::int64_t n, std::int64_t start, const UnicodeClasses& classes,
                      std::int64_t kind);

// Piece offsets [0, ..., n], strictly increasing. Refuses "pretokenize: unknown pattern
// code <code>" for a code other than 0, 1, 2 (before scanning).
std::vector<std::int64_t> pretokenize(const std::uint8_t* bytes, std::int64_t n, const UnicodeClasses& classes);
std::vector<std::int64_t> pretokenize_pattern(const std::uint8_t* bytes, std::int64_t n,
                                              const UnicodeClasses& classes, std::int64_t code);

// Calls piece(start, end) for every piece in order, without building the offsets.
template <class Piece>
void for_each_piece(const std::uint8_t* bytes, std::int64_t n, const UnicodeClasses& classes, std::int64_t code,
                    Piece&& piece);

// One piece end at j (the scanners' step), exposed for the piece walker above.
std::int64_t pretoken_end(const std::uint8_t* bytes, std::int64_t n, std::int64_t j, const UnicodeClasses& classes);
std::int64_t pretoken_end_llama(const std::uint8_t* bytes, std::int64_t n, std::int64_t j,
                                const UnicodeClasses& classes, bool single_digits);
void check_pattern_code(std::int64_t code);
void check_end(std::int64_t e, std::int64_t j, std::int64_t n, std::int64_t code);

template <class Piece>
void for_each_piece(const std::uint8_t* bytes, std::int64_t n, const UnicodeClasses& classes, std::int64_t code,
                    Piece&& piece) {
  check_pattern_code(code);
  for (std::int64_t j = 0; j < n;) {
    const std::int64_t e =
        code == 0 ? pretoken_end(bytes, n, j, classes) : pretoken_end_llama(bytes, n, j, classes, code == 2);
    check_end(e, j, n, code);
    piece(j, e);
    j = e;
  }
}

}  // namespace deruzo::tokenizer::impl::pretokenize
