#pragma once
// The loaded byte-level BPE tokenizer: a rank table of n tokens, the Unicode classes and
// the end-of-text special "<|endoftext|>", whose id is n. Immutable once built; any
// number of threads encode with one tokenizer at a time.
#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer/impl/ranks.hpp"
#include "tokenizer/impl/unicode_class.hpp"

namespace deruzo::tokenizer::encoding {

inline constexpr std::string_view kEndOfText = "<|endoftext|>";

std::vector<std::uint8_t> string_bytes(std::string_view s);

struct BpeTokenizer {
  impl::ranks::RankTable table;
  impl::unicode_class::UnicodeClasses classes;
  std::vector<std::uint8_t> special;

  std::int64_t special_id() const { return table.size(); }

  // Pattern-0 pieces merged by rank; the special gets no treatment. Refusals: the merge's
  // missing-byte message (offsets from the start of `bytes`).
  std::vector<std::int64_t> encode_ordinary_bytes(const std::uint8_t* bytes, std::int64_t n) const;
  // With allow_special, every non-overlapping occurrence of the special (left to right)
  // becomes id n and the stretches between are encoded on their own (their offsets in
  // messages counted from the stretch).
  std::vector<std::int64_t> encode_bytes(const std::uint8_t* bytes, std::int64_t n, bool allow_special) const;
  // The same ids appended to `ids` (for callers that reuse one list).
  void append_ordinary(std::vector<std::int64_t>& ids, const std::uint8_t* bytes, std::int64_t n) const;
  void append_encoded(std::vector<std::int64_t>& ids, const std::uint8_t* bytes, std::int64_t n,
                      bool allow_special) const;
  // Refuses "decode: id <id> at position <t> is outside [0, <n+1>)".
  std::vector<std::uint8_t> decode_bytes(const std::int64_t* ids, std::int64_t count) const;
  // The same check and bytes, appended to `out`.
  void append_decoded(std::vector<std::uint8_t>& out, const std::int64_t* ids, std::int64_t count) const;
};

}  // namespace deruzo::tokenizer::encoding
