/*
 * Turns text into token ids by cutting it at added tokens and passing the stretches between them
 * through the pre-tokenizer and the rank merge. set_specials prepares the sorted added-token
 * arrays that encode and added_position rely on, and it reads the rank table's size, so the table
 * must be in place first.
 */
#include "tokenizer/vocab.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>

#include "common/refusal.hpp"
#include "tokenizer/impl/bpe.hpp"
#include "tokenizer/impl/pretokenize.hpp"

namespace deruzo::tokenizer::vocab {

void VocabTokenizer::set_specials(const std::vector<std::uint8_t>& contents, const std::vector<std::int64_t>& lengths,
                                  const std::vector<std::int64_t>& ids) {
  const std::size_t n = lengths.size();
  std::vector<std::int64_t> starts(n);
  std::int64_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (lengths[i] < 1 || ids[i] < 0) {
      throw Refusal("ValueError: added token " + std::to_string(i) +
                    " is not a non-empty content to a non-negative id");
    }
    if (ids[i] > std::numeric_limits<std::int32_t>::max()) {
      throw Refusal("ValueError: added token " + std::to_string(i) + " has id " + std::to_string(ids[i]) +
                    ", above 2147483647");
    }
    starts[i] = at;
    at += lengths[i];
  }
  // Stored order: longer first, then smaller content; a stable sort keeps equal contents
  // in the caller's order, as insertion sort does.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (lengths[x] != lengths[y]) return lengths[x] > lengths[y];
    // Comparing lengths[x] bytes is valid for both sides because the lengths are equal here.
    return std::memcmp(contents.data() + starts[x], contents.data() + starts[y],
                       static_cast<std::size_t>(lengths[x])) < 0;
  });
  added_bytes.clear();
  added_offsets.clear();
  added_lengths.clear();
  added_ids.clear();
  added_by_id.clear();
  id_bound = table.size();
  std::unordered_set<std::int64_t> seen;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    // Only ids must be unique. Equal contents under different ids are accepted, and encode then
    // uses the one listed first.
    if (!seen.insert(ids[i]).second) throw Refusal("ValueError: two added tokens share id " + std::to_string(ids[i]));
    added_offsets.push_back(static_cast<std::int64_t>(added_bytes.size()));
    added_lengths.push_back(lengths[i]);
    added_ids.push_back(ids[i]);
    added_bytes.insert(added_bytes.end(), contents.begin() + starts[i], contents.begin() + starts[i] + lengths[i]);
    added_by_id.emplace_back(ids[i], static_cast<std::int64_t>(k));
    id_bound = std::max(id_bound, ids[i] + 1);
  }
  std::sort(added_by_id.begin(), added_by_id.end());
}

std::int64_t VocabTokenizer::max_token_bytes() const {
  std::int64_t m = 1;
  for (const std::int64_t len : table.lengths) m = std::max(m, len);
  for (const std::int64_t len : added_lengths) m = std::max(m, len);
  return m;
}

std::int64_t VocabTokenizer::added_position(std::int64_t id) const {
  // Stored positions start at 0, so (id, -1) sorts just before the pair with this id, and the
  // lower bound lands on that pair if it exists.
  const auto it = std::lower_bound(added_by_id.begin(), added_by_id.end(), std::pair{id, std::int64_t{-1}});
  return it != added_by_id.end() && it->first == id ? it->second : -1;
}

void VocabTokenizer::encode_ordinary(const std::uint8_t* text, std::int64_t start, std::int64_t end,
                                     std::vector<std::int64_t>& ids) const {
  if (start >= end) return;
  const std::uint8_t* slice = text + start;
  // Piece offsets are relative to the slice, so the merge must be given `slice` and not `text`.
  impl::pretokenize::for_each_piece(slice, end - start, classes, pattern, [&](std::int64_t s, std::int64_t e) {
    impl::bpe::bpe_append(ids, table, slice, s, e);
  });
}

std::vector<std::int64_t> VocabTokenizer::encode(const std::uint8_t* text, std::int64_t n, bool allow) const {
  std::vector<std::int64_t> ids;
  if (!allow || added_ids.empty()) {
    encode_ordinary(text, 0, n, ids);
    return ids;
  }
  if (n == 0) return ids;
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  // Each token's first occurrence at or after the last search start; searched again only
  // once the position has passed it, which gives the same leftmost matches as searching
  // every token again after each match.
  const std::size_t count = added_ids.size();
  // -1 lies before every position, so each token is searched for in the first round.
  std::vector<std::int64_t> next(count, -1);
  auto find_from = [&](std::size_t k, std::int64_t pos) -> std::int64_t {
    const std::int64_t len = added_lengths[k];
    if (len > n - pos) return kNone;
    const void* hit = memmem(text + pos, static_cast<std::size_t>(n - pos), added_bytes.data() + added_offsets[k],
                             static_cast<std::size_t>(len));
    return hit ? static_cast<const std::uint8_t*>(hit) - text : kNone;
  };
  std::int64_t pos = 0;
  while (pos < n) {
    std::size_t best = count;
    for (std::size_t k = 0; k < count; ++k) {
      // A hit before pos overlaps the match just taken and is searched again. After a match at 10
      // of length 4, a hit at 12 is looked up again from 14, while one at 20 stays. kNone is
      // final, because the remaining text only shrinks.
      if (next[k] != kNone && next[k] < pos) next[k] = find_from(k, pos);
      // The strict comparison keeps the earlier stored token when two start at the same place, and
      // longer ones are stored first: with "<a>" and "<a>b" both at 5, "<a>b" wins.
      if (next[k] != kNone && (best == count || next[k] < next[best])) best = k;
    }
    if (best == count) {
      encode_ordinary(text, pos, n, ids);
      return ids;
    }
    encode_ordinary(text, pos, next[best], ids);
    ids.push_back(added_ids[best]);
    // Added lengths are at least 1, so pos moves forward each round and the loop ends.
    pos = next[best] + added_lengths[best];
  }
  return ids;
}

}  // namespace deruzo::tokenizer::vocab
