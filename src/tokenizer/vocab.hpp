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
};

}  // namespace deruzo::tokenizer::vocab
