#pragma once
// The trained byte-level BPE vocabulary: tokens 0..255 are the single bytes, merge k made
// token 256 + k from merge_lefts[k] followed by merge_rights[k].
#include <cstdint>
#include <vector>

namespace deruzo::tokenizer::train::bpe_train {

struct TrainedVocabulary {
  std::vector<std::uint8_t> bytes;          // all tokens back to back, in id order
  std::vector<std::int64_t> starts;         // per id, its first byte
  std::vector<std::int64_t> lengths;        // per id, its length
  std::vector<std::int64_t> merge_lefts;    // per merge, in merge order
  std::vector<std::int64_t> merge_rights;
  std::int64_t tied_merges = 0;             // merges chosen while another pair had the same count
  std::int64_t distinct_pieces = 0;         // distinct non-empty pre-token pieces seen
};

}  // namespace deruzo::tokenizer::train::bpe_train
