/*
 * Turns a seed into the parameters of the feature maps: buckets and signs for the count sketch,
 * weights and offsets for the skewed map. Every value comes from hashing a key, the seed and an
 * index, with no state between draws.
 */
#include "x_neighbors/kfeat_rng.hpp"

#include <bit>
#include <vector>

#include "common/flush.hpp"
#include "core/splitmix64.hpp"
#include "x_neighbors/kapprox_host.hpp"

namespace deruzo::x_neighbors::kfeat_rng {

namespace {
const float kHalfPi = std::bit_cast<float>(0x3FC90FDBu);
const float kTwoPi = std::bit_cast<float>(0x40C90FDBu);
}  // namespace

std::uint64_t kfeat_draw(std::uint64_t key, std::uint32_t seed32, std::uint64_t i) {
  const std::uint64_t base = core::splitmix64_mix(key ^ std::uint64_t{seed32});
  return core::splitmix64_mix(base + (i + 1) * core::kSplitMix64Gamma);
}

float kfeat_uniform(std::uint64_t z) {
  // The forced low bit keeps the result above 0: z = 0 gives 2^-24, and the largest value is 1 -
  // 2^-24.
  return static_cast<float>((z >> 40) | 1u) * 0x1p-24f;
}

void op_kfeat_pcs_draw(std::uint32_t seed32, std::int64_t D, std::int64_t N, std::int32_t* buckets,
                       std::int32_t* signs) {
  for (std::int64_t i = 0; i < N; ++i) {
    const std::uint64_t z = kfeat_draw(kKeyCountSketch, seed32, static_cast<std::uint64_t>(i));
    // Scales the top 32 bits to [0, D) without a division: a top half of 2^31 with D = 10 gives
    // bucket 5. The sign uses bit 31, which the bucket ignores.
    buckets[i] = static_cast<std::int32_t>(((z >> 32) * static_cast<std::uint64_t>(D)) >> 32);
    signs[i] = (z >> 31) & 1u ? 1 : -1;
  }
}

void op_kfeat_schi2_fit(std::uint32_t seed32, std::int64_t d, std::int64_t m, float* weights, float* offsets) {
  const std::int64_t count = d * m;
  std::vector<float> scaled(static_cast<std::size_t>(count), 0.0f);
  for (std::int64_t a = 0; a < count; ++a)
    scaled[a] = flush(kfeat_uniform(kfeat_draw(kKeyWeights, seed32, static_cast<std::uint64_t>(a))) * kHalfPi);
  for (std::int64_t j = 0; j < m; ++j)
    offsets[j] = flush(kfeat_uniform(kfeat_draw(kKeyOffsets, seed32, static_cast<std::uint64_t>(j))) * kTwoPi);
  for (std::int64_t a = 0; a < count; ++a) kapprox_host::skew_weights_item(a, scaled.data(), weights);
}

}  // namespace deruzo::x_neighbors::kfeat_rng
