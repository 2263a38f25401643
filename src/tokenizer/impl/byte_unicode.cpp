/*
 * Builds the byte-spelling table and its inverse at compile time and writes spellings as UTF-8.
 * The inverse is derived from the forward table, so the two cannot disagree.
 */
#include "tokenizer/impl/byte_unicode.hpp"

namespace deruzo::tokenizer::impl::byte_unicode {
namespace {

// The gaps are 0..32, 127..160 and 173, which makes 68 bytes.
constexpr bool spells_itself(int b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255); }

constexpr std::array<std::int64_t, 256> make_byte_table() {
  std::array<std::int64_t, 256> t{};
  std::int64_t next = 256;
  for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = spells_itself(b) ? b : next++;
  return t;
}

constexpr std::array<std::int64_t, 324> make_codepoint_table() {
  std::array<std::int64_t, 324> t{};
  // Unused entries need -1 because 0 is a real byte value.
  for (auto& v : t) v = -1;
  const auto bytes = make_byte_table();
  for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(bytes[static_cast<std::size_t>(b)])] = b;
  return t;
}

constexpr auto kByteTable = make_byte_table();
constexpr auto kCodepointTable = make_codepoint_table();
// Space is the 33rd remapped byte, so it gets 256 + 32 = 0x120; 0xAD is the last and gets 323,
// which sets the inverse table's size of 324.
static_assert(kByteTable[0xAD] == 323 && kByteTable[0x20] == 0x120);

}  // namespace

const std::array<std::int64_t, 256>& byte_to_codepoint() { return kByteTable; }
const std::array<std::int64_t, 324>& codepoint_to_byte() { return kCodepointTable; }

void append_spelling(std::string& out, std::uint8_t byte) {
  const std::int64_t c = kByteTable[byte];
  if (c <= 0x7F) {
    out.push_back(static_cast<char>(c));
  } else {
    // Two bytes suffice since no code point exceeds 323. Space, 0x120, becomes C4 A0.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string spell_bytes(const std::vector<std::uint8_t>& bytes, std::int64_t start, std::int64_t count) {
  std::string out;
  // The caller must keep start + i within the vector; no bounds are checked.
  for (std::int64_t i = 0; i < count; ++i) append_spelling(out, bytes[static_cast<std::size_t>(start + i)]);
  return out;
}

}  // namespace deruzo::tokenizer::impl::byte_unicode
