#pragma once
// The vocabulary tokenizer: a rank table, the Unicode classes, a pre-token pattern code
// and added tokens at ids of the caller's choosing.
#include <cstdint>
#include <utility>
#include <vector>

#include "tokenizer/impl/ranks.hpp"
#include "tokenizer/impl/unicode_class.hpp"

namespace deruzo::tokenizer::vocab {

struct VocabTokenizer {
  impl::ranks::RankTable table;
  impl::unicode_class::UnicodeClasses classes;
  std::int64_t pattern = 0;                 // checked only when the pre-tokenizer runs
  // Added tokens in stored order: longer first, then smaller bytes first, then as listed.
  std::vector<std::uint8_t> added_bytes;
  std::vector<std::int64_t> added_offsets;
  std::vector<std::int64_t> added_lengths;
  std::vector<std::int64_t> added_ids;
  // (id, stored position) sorted by id: sparse, since added ids may be far above n_vocab.
  std::vector<std::pair<std::int64_t, std::int64_t>> added_by_id;
  // max(n_vocab, largest added id + 1).
  std::int64_t id_bound = 0;

  // Registers the added tokens: contents back to back in the caller's order, one length
  // and one id each (lengths and ids of equal count, contents holding their sum). Refuses
  // "ValueError: added token <i> is not a non-empty content to a non-negative id",
  // "ValueError: added token <i> has id <id>, above 2147483647" (ids travel as int32) and
  // "ValueError: two added tokens share id <id>".
  void set_specials(const std::vector<std::uint8_t>& contents, const std::vector<std::int64_t>& lengths,
                    const std::vector<std::int64_t>& ids);
  // Longest table or added token, at least 1.
  std::int64_t max_token_bytes() const;
  // Stored position of the added token with this id, -1 when none.
  std::int64_t added_position(std::int64_t id) const;
  // Pieces of text[start, end) under `pattern`, merged by rank, appended to ids.
  void encode_ordinary(const std::uint8_t* text, std::int64_t start, std::int64_t end,
                       std::vector<std::int64_t>& ids) const;
  // With allow, the leftmost occurrences of added contents (longest first at one start,
  // then the first listed) become their ids; the text between is encoded ordinarily.
  std::vector<std::int64_t> encode(const std::uint8_t* text, std::int64_t n, bool allow) const;
};

}  // namespace deruzo::tokenizer::vocab
