#pragma once
// Byte-level spelling: every byte value as one printable code point (the byte-to-Unicode
// table of GPT-2's byte-level BPE) and back.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace deruzo::tokenizer::impl::byte_unicode {

// Entry b: the code point that spells byte b (188 bytes spell as themselves, the other 68
// take 256, 257, ... in byte order; the largest is 323).
const std::array<std::int64_t, 256>& byte_to_codepoint();
// Entry c (c < 324): the byte that c spells, -1 where c spells none.
const std::array<std::int64_t, 324>& codepoint_to_byte();

// UTF-8 of the spellings of bytes[start, start+count); empty for count <= 0.
std::string spell_bytes(const std::vector<std::uint8_t>& bytes, std::int64_t start, std::int64_t count);
// Appends the UTF-8 of the spelling of one byte.
void append_spelling(std::string& out, std::uint8_t byte);

}  // namespace deruzo::tokenizer::impl::byte_unicode
