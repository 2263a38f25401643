/*
 * Computes a seeded permutation without storing a table: the constructor fixes the half widths and
 * round keys, operator() runs the rounds, and walk repeats them until the value falls below the
 * bound.
 */
#include "core/shuffle_iterator.hpp"

#include <bit>

#include "core/splitmix64.hpp"

namespace deruzo::core {
namespace {

constexpr std::uint64_t kLehmerModulus = 2147483647u;  // 2^31 - 1

std::uint32_t draw16(std::uint64_t& state) {
  do {
    state = (state * 48271u) % kLehmerModulus;
  } while (state > 0x7FFF0000u);
  // Accepted states run from 1 to 0x7FFF0000, exactly 32767 runs of 65536, so no 16-bit result is
  // favoured.
  return static_cast<std::uint32_t>((state - 1) & 0xFFFFu);
}

}  // namespace

ShuffleIterator::ShuffleIterator(std::uint64_t bound, std::uint64_t seed) : bound_(bound < 2 ? 1 : bound) {
  unsigned w = static_cast<unsigned>(std::bit_width(bound_ - 1));
  if (w < 8) w = 8;
  left_bits_ = w / 2;
  right_bits_ = w - left_bits_;
  mask_left_ = (std::uint64_t{1} << left_bits_) - 1;
  mask_right_ = (std::uint64_t{1} << right_bits_) - 1;
  std::uint64_t state = (splitmix64_next(seed) & 0xFFFFFFFFu) % kLehmerModulus;
  if (state == 0) state = 1;
  for (auto& key : keys_) {
    const std::uint32_t hi = draw16(state);
    key = (hi << 16) | draw16(state);
  }
}

std::uint64_t ShuffleIterator::operator()(std::uint64_t t) const {
  std::uint64_t left = t >> right_bits_, right = t & mask_right_;
  for (const std::uint32_t key : keys_) {
    const std::uint64_t prod = left * 0xD2B74407B1CE6E93ull;
    const std::uint64_t new_left = ((prod >> 32) ^ key ^ right) & mask_left_;
    // The multiplier is odd, so the low product bits still determine left; with right one bit
    // wider, its top bit drops to bit 0 and the round stays invertible.
    const std::uint64_t new_right =
        (((prod << (right_bits_ - left_bits_)) & 0xFFFFFFFFu) | (right >> left_bits_)) & mask_right_;
    left = new_left;
    right = new_right;
  }
  return (left << right_bits_) | right;
}

std::uint64_t ShuffleIterator::walk(std::uint64_t i) const {
  std::uint64_t t = i;
  // For i below bound this ends, since the cycle through i leads back to i.
  do {
    t = (*this)(t);
  } while (t >= bound_);
  return t;
}

}  // namespace deruzo::core
