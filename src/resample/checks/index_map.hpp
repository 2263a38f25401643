#pragma once
// Position streams: every draw of the resampling module is a Philox4x32-10 word sequence
// addressed by (stream key, replicate r, position p) alone, so a replicate has the same
// rows in every batch, task split and worker count. The replicate sits in the high 32 bits
// of the subsequence and the position in the low 32, which is why both stay below 2^32.
#include <immintrin.h>

#include <cstdint>
#include <vector>

#include "core/philox.hpp"

namespace deruzo::resample::checks::index_map {

// FNV-1a 64 over the eight little-endian bytes of the seed, then of the tag.
std::uint64_t stream_key(std::uint64_t seed, std::uint64_t tag);

// r · 2^32 + p.
inline std::uint64_t position_subsequence(std::uint32_t r, std::uint32_t p) {
  return (std::uint64_t{r} << 32) | p;
}

// The first output block of position (r, p): counter (0, 0, p, r) under the key's words.
inline core::PhiloxWords position_block(std::uint64_t key, std::uint32_t r, std::uint32_t p) {
  return core::philox4x32_10({0u, 0u, p, r}, static_cast<std::uint32_t>(key),
                             static_cast<std::uint32_t>(key >> 32));
}

// The words of one position in order: out0..out3 of block (0, 0, p, r), then of the
// counter incremented as a 128-bit little-endian integer, and so on.
class PositionStream {
 public:
  PositionStream(std::uint64_t key, std::uint32_t r, std::uint32_t p)
      : ctr_{0u, 0u, p, r}, k0_(static_cast<std::uint32_t>(key)), k1_(static_cast<std::uint32_t>(key >> 32)) {
    block_ = core::philox4x32_10(ctr_, k0_, k1_);
  }
  // A stream whose first block the caller already computed (a vectorised first draw).
  PositionStream(std::uint64_t key, std::uint32_t r, std::uint32_t p, const core::PhiloxWords& first)
      : ctr_{0u, 0u, p, r}, block_(first), k0_(static_cast<std::uint32_t>(key)),
        k1_(static_cast<std::uint32_t>(key >> 32)) {}

  std::uint32_t next_word() {
    const std::uint32_t w = block_[index_++];
    if (index_ == 4) {
      for (auto& c : ctr_)
        if (++c != 0u) break;
      block_ = core::philox4x32_10(ctr_, k0_, k1_);
      index_ = 0;
    }
    return w;
  }

 private:
  core::PhiloxWords ctr_;
  core::PhiloxWords block_{};
  std::uint32_t k0_, k1_;
  int index_ = 0;
};

// Lemire's nearly divisionless bounded integer: an index in [0, n), n >= 1.
inline std::uint32_t bounded_index(PositionStream& s, std::uint32_t n) {
  std::uint64_t m = std::uint64_t{s.next_word()} * n;
  std::uint32_t l = static_cast<std::uint32_t>(m);
  if (l < n) {
    const std::uint32_t t = (0u - n) % n;
    while (l < t) {
      m = std::uint64_t{s.next_word()} * n;
      l = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

// out1 · 2^32 + out0 of the first block of position (r, p).
inline std::uint64_t position_key64(std::uint64_t key, std::uint32_t r, std::uint32_t p) {
  const core::PhiloxWords b = position_block(key, r, p);
  return (std::uint64_t{b[1]} << 32) | b[0];
}

// (w >> 8) · 2^-24: a multiple of 2^-24 in [0, 1 - 2^-24].
inline float uniform24(std::uint32_t w) { return static_cast<float>(w >> 8) * 0x1p-24f; }

// The four output words of the first blocks of positions p0 .. p0+7 of replicate r, one
// vector per word (out0 of position p0 + i in lane i): eight Philox evaluations at once.
void position_blocks8(std::uint64_t key, std::uint32_t r, std::uint32_t p0, __m256i out[4]);

// idx[i] = the bounded index over n (1 <= n < 2^32) of position (r, p0 + i), i < 8: one
// vectorised block evaluation; a lane whose first word may be rejected continues its own
// stream alone.
void bounded_indices8(std::uint64_t key, std::uint32_t r, std::uint32_t n, std::uint32_t p0, std::uint32_t* idx);

// The bootstrap rows of replicate r over n rows: entry j is the bounded index over n of
// position (r mod 2^32, j). Preconditions: 0 <= n < 2^32.
std::vector<std::int64_t> _replicate_rows(std::uint64_t key, std::int64_t r, std::int64_t n);

// The same draws over n for positions 0 .. count-1 written into rows[0 .. count-1], eight
// positions at a time (bounded_indices8).
void replicate_rows_into(std::uint64_t key, std::int64_t r, std::int64_t n, std::int64_t* rows, std::int64_t count);

// The 32-bit guard of a run of n_resamples replicates over n positions. Refuses, in this
// order: n_resamples < 1, n < 1, n_resamples >= 2^32, n >= 2^32 (the module's messages,
// numbers printed exactly). Takes 128-bit values so a caller's sum cannot wrap first.
void validate_positions(__int128 n_resamples, __int128 n);

}  // namespace deruzo::resample::checks::index_map
