#pragma once
// Seeded draws of the feature maps' random parameters: a counter-based SplitMix64 stream
// per parameter kind, so draw i depends only on the seed's low 32 bits, the stream's key
// and i. Serial; nothing here refuses (the entries check the sizes first).
#include <cstdint>

namespace deruzo::x_neighbors::kfeat_rng {

inline constexpr std::uint64_t kKeyCountSketch = 0x4B46454354524E47ull;
inline constexpr std::uint64_t kKeyWeights = 0x4B46454154524E47ull;
inline constexpr std::uint64_t kKeyOffsets = 0x4B46454054524E47ull;

// Draw i of the stream (key, seed32): mix(mix(key ^ seed32) + (i + 1)·γ).
std::uint64_t kfeat_draw(std::uint64_t key, std::uint32_t seed32, std::uint64_t i);
// The odd 24-bit uniform in (0, 1) of a draw: ((z >> 40) | 1) · 2^-24.
float kfeat_uniform(std::uint64_t z);

// buckets[i] = ((z >> 32) · D) >> 32, signs[i] = bit 31 of z ? 1 : -1, for i < N.
void op_kfeat_pcs_draw(std::uint32_t seed32, std::int64_t D, std::int64_t N, std::int32_t* buckets,
                       std::int32_t* signs);
// weights (d × m) = skewed weights of uniform · π/2 draws; offsets (m) = uniform · 2π.
void op_kfeat_schi2_fit(std::uint32_t seed32, std::int64_t d, std::int64_t m, float* weights, float* offsets);

}  // namespace deruzo::x_neighbors::kfeat_rng
