#pragma once
// Vocabularies the caller brings: token lists into rank tables (token k gets id k), byte
// spellings back into bytes, and the checks that a merge list agrees with merging by rank.
// Every refusal text begins "ValueError: ".
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/impl/ranks.hpp"

namespace deruzo::tokenizer::impl::vocab_build {

// Two lowercase hex digits per byte of bytes[start, start+count); empty for count <= 0.
std::string hex_of(const std::vector<std::uint8_t>& bytes, std::int64_t start, std::int64_t count);

// Token k is the next lengths[k] bytes. Refuses, token by token: "token <k> is empty",
// "token <k> runs past the token bytes", "token <k> repeats token <r> (<hex>)"; then a
// missing single byte ("the vocabulary lacks <K> of the 256 single-byte tokens (first
// 0x<hh>); byte-level BPE needs every byte").
ranks::RankTable table_from_tokens(const std::vector<std::uint8_t>& bytes, const std::vector<std::int64_t>& lengths);

// Appends the bytes that spelled UTF-8 text[0, n) stands for. Returns -1 when all of it
// spells bytes, -2 at an invalid UTF-8 sequence, else the first code point that spells
// no byte (bytes before the stop stay appended).
std::int64_t unspell(const std::uint8_t* text, std::int64_t n, std::vector<std::uint8_t>& out);
// "ValueError: <text> holds <what>, <reason>" for a result of unspell other than -1.
std::string unspell_error(const std::string& text, std::int64_t code);

// Splits a line at its only space into non-empty left and right parts.
bool split_merge_line(const std::uint8_t* line, std::int64_t n, std::vector<std::uint8_t>& left,
                      std::vector<std::uint8_t>& right);

struct MergeCheck {
  std::int64_t last_result = -1;
  std::vector<bool> made;
  std::int64_t count = 0;
  explicit MergeCheck(std::int64_t ids) : made(static_cast<std::size_t>(ids), false) {}
};

// One merge in list order: both parts and their join must be tokens, and the join's id
// must rise above the previous merge's and both parts'.
void check_merge(const ranks::RankTable& table, const std::vector<std::uint8_t>& left,
                 const std::vector<std::uint8_t>& right, const std::string& where, MergeCheck& check);
// Unless allow_loose: every token longer than one byte must have been made by a merge.
void check_loose(const ranks::RankTable& table, const MergeCheck& check, bool allow_loose);

}  // namespace deruzo::tokenizer::impl::vocab_build
