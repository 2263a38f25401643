/*
 * Turns bytes into token ids and back. Encoding optionally cuts the input at the special text,
 * splits each stretch into pieces and merges each piece by rank; decoding looks up the bytes of
 * each id. The append forms do the work on a caller's list, and the others wrap them with a fresh
 * one. The special's id is the table size, one past the last ordinary id.
 */
#include "tokenizer/encoding.hpp"

#include <cstring>
#include <string>

#include "common/refusal.hpp"
#include "tokenizer/impl/bpe.hpp"
#include "tokenizer/impl/pretokenize.hpp"

namespace deruzo::tokenizer::encoding {

std::vector<std::uint8_t> string_bytes(std::string_view s) { return {s.begin(), s.end()}; }

void BpeTokenizer::append_ordinary(std::vector<std::int64_t>& ids, const std::uint8_t* bytes, std::int64_t n) const {
  impl::pretokenize::for_each_piece(bytes, n, classes, 0, [&](std::int64_t s, std::int64_t e) {
    // s and e are offsets into this call's bytes, so a refusal counts from there. Ids appended
    // before a refusal stay in the list.
    impl::bpe::bpe_append(ids, table, bytes, s, e);
  });
}

std::vector<std::int64_t> BpeTokenizer::encode_ordinary_bytes(const std::uint8_t* bytes, std::int64_t n) const {
  std::vector<std::int64_t> ids;
  append_ordinary(ids, bytes, n);
  return ids;
}

std::vector<std::int64_t> BpeTokenizer::encode_bytes(const std::uint8_t* bytes, std::int64_t n,
                                                     bool allow_special) const {
  std::vector<std::int64_t> ids;
  append_encoded(ids, bytes, n, allow_special);
  return ids;
}

void BpeTokenizer::append_encoded(std::vector<std::int64_t>& ids, const std::uint8_t* bytes, std::int64_t n,
                                  bool allow_special) const {
  const auto L = static_cast<std::int64_t>(special.size());
  std::int64_t s = 0;
  if (allow_special && L > 0) {
    // Input shorter than the special makes n - L negative, so the search is skipped.
    while (s <= n - L) {
      const void* hit = memmem(bytes + s, static_cast<std::size_t>(n - s), special.data(), special.size());
      if (hit == nullptr) break;
      const std::int64_t p = static_cast<const std::uint8_t*>(hit) - bytes;
      append_ordinary(ids, bytes + s, p - s);
      ids.push_back(special_id());
      // Resuming after the whole match keeps matches from overlapping. For "a<|endoftext|>b" the
      // hit is at 1, s becomes 14 and the tail is the single byte "b".
      s = p + L;
    }
  }
  // Encodes what follows the last special, or the entire input when none was found or specials are
  // off.
  append_ordinary(ids, bytes + s, n - s);
}

void BpeTokenizer::append_decoded(std::vector<std::uint8_t>& out, const std::int64_t* ids, std::int64_t count) const {
  const std::int64_t n = special_id();
  // All ids are checked before any byte is written, so a refused list leaves out unchanged.
  for (std::int64_t t = 0; t < count; ++t) {
    if (ids[t] < 0 || ids[t] > n) {
      throw Refusal("decode: id " + std::to_string(ids[t]) + " at position " + std::to_string(t) + " is outside [0, " +
                    std::to_string(n + 1) + ")");
    }
  }
  for (std::int64_t t = 0; t < count; ++t) {
    if (ids[t] == n) {
      out.insert(out.end(), special.begin(), special.end());
    } else {
      table.append_token_bytes(out, ids[t]);
    }
  }
}

std::vector<std::uint8_t> BpeTokenizer::decode_bytes(const std::int64_t* ids, std::int64_t count) const {
  std::vector<std::uint8_t> out;
  append_decoded(out, ids, count);
  return out;
}

}  // namespace deruzo::tokenizer::encoding
