#pragma once
// A keyed bijection on [0, 2^w) for permutations computed index by index: a 24-round
// unbalanced Feistel network whose round keys come from the minimal standard Lehmer
// generator, seeded by one SplitMix64 step.
#include <array>
#include <cstdint>

namespace deruzo::core {

class ShuffleIterator {
 public:
  // The bijection for `bound` values (w = bit length of bound - 1, at least 8) and `seed`.
  ShuffleIterator(std::uint64_t bound, std::uint64_t seed);
  // F(t) for t in [0, 2^w).
  std::uint64_t operator()(std::uint64_t t) const;
  // The first of F(i), F(F(i)), ... below bound: a permutation of [0, bound).
  std::uint64_t walk(std::uint64_t i) const;

 private:
  std::uint64_t bound_;
  unsigned left_bits_, right_bits_;
  std::uint64_t mask_left_, mask_right_;
  std::array<std::uint32_t, 24> keys_{};
};

}  // namespace deruzo::core
