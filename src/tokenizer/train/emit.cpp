/*
 * Renders a trained vocabulary as ranks text or as tokenizer JSON, built by appending to one
 * string. Token bytes are spelled through the byte-to-code-point table by json_token, while the
 * caller's pattern and special token go through the stricter json_ascii, which refuses what it
 * cannot write plainly. Tokens appear in id order and merges in the order they were learned.
 */
#include "tokenizer/train/emit.hpp"

#include "common/refusal.hpp"
#include "tokenizer/impl/byte_unicode.hpp"
#include "tokenizer/impl/ranks.hpp"

namespace deruzo::tokenizer::train::emit {

std::string render_ranks(const bpe_train::TrainedVocabulary& vocab) {
  return impl::ranks::ranks_text(vocab.bytes, vocab.starts, vocab.lengths);
}

std::string json_ascii(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative without this cast and would land
    // in the control character branch.
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0x5C) {
      out += "\\\\";
    } else if (c == 0x22) {
      out += "\\\"";
    } else if (c <= 0x1F) {
      throw Refusal("json_ascii: refusing to escape control character " + std::to_string(c) + " in " + text);
    } else if (c >= 0x7F) {
      throw Refusal("json_ascii: byte " + std::to_string(c) + " is not ASCII in " + text);
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

// There is no branch for control characters, so the table must not map a byte to a code point
// below 0x20, which JSON forbids unescaped in a string.
std::string json_token(const std::array<std::int64_t, 256>& table, const std::vector<std::uint8_t>& bytes,
                       std::int64_t start, std::int64_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::int64_t j = start; j < start + length; ++j) {
    const std::int64_t p = table[bytes[static_cast<std::size_t>(j)]];
    if (p == 0x5C) {
      out += "\\\\";
    } else if (p == 0x22) {
      out += "\\\"";
    } else if (p > 0x7E) {
      out += "\\u";
      // Writes four hex digits, highest first, which covers code points up to 0xFFFF: 0x120 comes
      // out as 0120 after the u.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(p >> shift) & 15]);
    } else {
      out.push_back(static_cast<char>(p));
    }
  }
  return out + "\"";
}

std::string render_tokenizer_json(const bpe_train::TrainedVocabulary& vocab, const std::string& pattern,
                                  const std::string& special) {
  const auto& table = impl::byte_unicode::byte_to_codepoint();
  const auto n = static_cast<std::int64_t>(vocab.starts.size());
  const auto m = static_cast<std::int64_t>(vocab.merge_lefts.size());
  // Both strings are escaped before any output is built, and in this order, which decides which
  // refusal is raised when both are bad.
  const std::string q_special = json_ascii(special);
  const std::string q_pattern = json_ascii(pattern);
  auto token = [&](std::int64_t id) {
    return json_token(table, vocab.bytes, vocab.starts[static_cast<std::size_t>(id)],
                      vocab.lengths[static_cast<std::size_t>(id)]);
  };
  std::string out =
      "{\n"
      "\"version\":\"1.0\",\n"
      "\"truncation\":null,\n"
      "\"padding\":null,\n"
      "\"added_tokens\":[\n";
  // The special token takes id n, the first one after the trained tokens, and is not repeated in
  // the vocab object. With 1000 tokens the vocab lists 0 to 999 and the special token gets 1000.
  out += "{\"id\":" + std::to_string(n) + ",\"content\":" + q_special +
         ",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,\"normalized\":false,\"special\":true}\n";
  out +=
      "],\n"
      "\"normalizer\":null,\n"
      "\"pre_tokenizer\":{\"type\":\"Sequence\",\"pretokenizers\":[\n";
  out += "{\"type\":\"Split\",\"pattern\":{\"Regex\":" + q_pattern + "},\"behavior\":\"Isolated\",\"invert\":false},\n";
  out +=
      "{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":true,\"use_regex\":false}\n"
      "]},\n"
      "\"post_processor\":null,\n"
      "\"decoder\":{\"type\":\"ByteLevel\",\"add_prefix_space\":false,\"trim_offsets\":true,\"use_regex\":false},\n"
      "\"model\":{\n"
      "\"type\":\"BPE\",\n"
      "\"dropout\":null,\n"
      "\"unk_token\":null,\n"
      "\"continuing_subword_prefix\":null,\n"
      "\"end_of_word_suffix\":null,\n"
      "\"fuse_unk\":false,\n"
      "\"byte_fallback\":false,\n"
      "\"ignore_merges\":false,\n"
      "\"vocab\":{\n";
  for (std::int64_t i = 0; i < n; ++i) {
    out += token(i) + ":" + std::to_string(i) + (i + 1 < n ? ",\n" : "\n");
  }
  out +=
      "},\n"
      "\"merges\":[\n";
  // Each merge is an array of its two spelled parts. The comma is left off the last one, as JSON
  // allows no trailing comma, and with no merges the array is simply empty.
  for (std::int64_t k = 0; k < m; ++k) {
    out += "[" + token(vocab.merge_lefts[static_cast<std::size_t>(k)]) + "," +
           token(vocab.merge_rights[static_cast<std::size_t>(k)]) + "]" + (k + 1 < m ? ",\n" : "\n");
  }
  out +=
      "]\n"
      "}\n"
      "}\n";
  return out;
}

}  // namespace deruzo::tokenizer::train::emit
