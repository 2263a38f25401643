#pragma once
// Byte-level BPE training: pieces from the pre-tokenizer become weighted words, and the
// most frequent adjacent pair (ties by pair key, in the chosen direction) merges into a
// new token, step after step, with incremental pair counts and a lazily cleaned heap.
#include <cstdint>
#include <optional>
#include <vector>

#include "tokenizer/impl/unicode_class.hpp"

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

// Pair records keyed by left * vocab_size + right; entries are only appended.
struct PairTable {
  std::vector<std::int64_t> keys, counts, pushed, stamps;
  std::vector<std::vector<std::int64_t>> occurrences;
  std::vector<std::int64_t> slots = std::vector<std::int64_t>(1024, 0);
  std::int64_t mask = 1023;

  std::optional<std::int64_t> find(std::int64_t key) const;
  std::int64_t find_or_add(std::int64_t key);
  void _grow();
};

// Binary max-heap of (count, key, entry): higher count first, then the smaller key (or
// the larger with break_ties_high).
struct PairHeap {
  std::vector<std::int64_t> counts, keys, entries;
  bool break_ties_high = false;

  bool above(std::size_t x, std::size_t y) const {
    if (counts[x] != counts[y]) return counts[x] > counts[y];
    return break_ties_high ? keys[x] > keys[y] : keys[x] < keys[y];
  }
  void push(std::int64_t count, std::int64_t key, std::int64_t entry);
  void pop();
  bool empty() const { return counts.empty(); }
};

// Refuses, before any work: "train_bpe: vocab_size <v> is below the 256 single-byte
// tokens", "train_bpe: vocab_size <v> is above 3037000499; pair keys would overflow
// int64", "train_bpe: min_frequency <f> must be at least 1"; and passes on the
// pre-tokenizer's refusals. The result depends only on the documents and arguments.
TrainedVocabulary train_bpe(const std::vector<std::vector<std::uint8_t>>& documents,
                            const impl::unicode_class::UnicodeClasses& classes, std::int64_t vocab_size,
                            std::int64_t min_frequency, bool break_ties_high);

}  // namespace deruzo::tokenizer::train::bpe_train
