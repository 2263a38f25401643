#pragma once
// Sample orders shared by the recurrent and perceptron trainers.
#include <cstdint>

#include "sequence/ops.hpp"

namespace deruzo::sequence::mlp {

// The key of epoch e: output e + 1 of SplitMix64 started at `seed`.
std::uint64_t epoch_key(std::uint64_t seed, std::int64_t e);

// The OP93 record writing the keyed permutation of 0..N−1 into `order` (N float32): i0 N,
// i1 the half-width h (2^(2h) >= N, h >= 1), i2..i5 the key's 16-bit pieces, low first.
ops::Args mlp_perm_args(std::int64_t N, std::uint64_t key, float* order);

}  // namespace deruzo::sequence::mlp
