#pragma once
// A trained vocabulary as text: ranks text (what bpe_load reads) and tokenizer JSON in
// the layout of the Hugging Face tokenizers library's files.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/train/bpe_train.hpp"

namespace deruzo::tokenizer::train::emit {

// "<id>\t<hex>\n" for every token in id order.
std::string render_ranks(const bpe_train::TrainedVocabulary& vocab);
// The 31-line JSON; refuses through json_ascii on `special` (first), then `pattern`.
// Every merge id must lie in [0, n) (callers check).
std::string render_tokenizer_json(const bpe_train::TrainedVocabulary& vocab, const std::string& pattern,
                                  const std::string& special);
// A JSON string of printable ASCII text (backslash and quote escaped); refuses
// "json_ascii: refusing to escape control character <c> in <text>" and "json_ascii: byte
// <c> is not ASCII in <text>".
std::string json_ascii(const std::string& text);
// The JSON string of the byte-level spelling of bytes[start, start+length).
std::string json_token(const std::array<std::int64_t, 256>& table, const std::vector<std::uint8_t>& bytes,
                       std::int64_t start, std::int64_t length);

}  // namespace deruzo::tokenizer::train::emit
