#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/flush.hpp"
#include "sequence/moe.hpp"

using deruzo::flush;
using deruzo::sequence::moe::leaf_dot;

namespace {

// The leaf partials folded round by round: adjacent pairs summed, an odd last one carried.
float pairwise_reference(const std::vector<float>& a, const std::vector<float>& b, std::int64_t K,
                         std::int64_t* leaves) {
  const std::int64_t L = K <= 128 ? K : ((K + 127) / 128 <= 1024 ? 128 : (K + 1023) / 1024);
  std::vector<float> parts;
  for (std::int64_t s = 0; s < K; s += L) {
    float acc = 0.0f;
    for (std::int64_t i = s; i < std::min(s + L, K); ++i) acc = flush(std::fma(flush(a[i]), flush(b[i]), acc));
    parts.push_back(acc);
  }
  *leaves = static_cast<std::int64_t>(parts.size());
  while (parts.size() > 1) {
    std::vector<float> next;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(flush(flush(parts[i]) + flush(parts[i + 1])));
    if (parts.size() % 2 == 1) next.push_back(parts.back());
    parts.swap(next);
  }
  return parts.empty() ? 0.0f : parts[0];
}

}  // namespace

TEST(MoeLeafDot, PairwiseFoldOfLeaves) {
  struct Case {
    std::int64_t K, leaves;
  };
  std::mt19937 gen(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (const Case c : {Case{1, 1}, Case{128, 1}, Case{129, 2}, Case{1000, 8}, Case{128 * 1024, 1024},
                       Case{128 * 1024 + 1, 1017}, Case{200000, 1021}}) {
    std::vector<float> a(static_cast<std::size_t>(c.K)), b(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      a[i] = nd(gen) * std::exp2(static_cast<float>(i % 17) - 8.0f);
      b[i] = nd(gen);
    }
    std::int64_t leaves = 0;
    const float want = pairwise_reference(a, b, c.K, &leaves);
    EXPECT_EQ(leaves, c.leaves) << c.K;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(leaf_dot(a.data(), b.data(), c.K)), std::bit_cast<std::uint32_t>(want))
        << c.K;
  }
  EXPECT_EQ(leaf_dot(nullptr, nullptr, 0), 0.0f);
}
