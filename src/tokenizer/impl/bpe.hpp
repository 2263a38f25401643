#pragma once
// Rank-ordered byte-pair merging of one pre-token piece: starting from single bytes, the
// adjacent pair whose concatenation is the token of lowest id merges first (the leftmost
// of equal ones), until no adjacent pair is a token.
#include <cstdint>
#include <vector>

#include "tokenizer/impl/ranks.hpp"

namespace deruzo::tokenizer::impl::bpe {

// Appends the ids of bytes[start, end) to `ids`. Refuses a part that is no token (a single
// byte the table lacks): "bpe: piece at offset <b> of length <len> has no rank; the table
// is missing a single-byte token", offsets counted from `bytes`. Safe on one shared table
// from many threads.
void bpe_append(std::vector<std::int64_t>& ids, const ranks::RankTable& table, const std::uint8_t* bytes,
                std::int64_t start, std::int64_t end);

}  // namespace deruzo::tokenizer::impl::bpe
