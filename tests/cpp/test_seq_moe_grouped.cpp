// The mixture-of-experts layer groups each expert's (token, slot) pairs into engine products and
// gates the hidden units eight at a time; every output must keep the bits of the item path, the
// three kernels launched item by item.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sequence/exec.hpp"
#include "sequence/moe.hpp"
#include "test_support.hpp"

namespace moe = deruzo::sequence::moe;
using test_support::Flavour;

namespace {

struct Layer {
  std::int64_t T, D, F, E, k;
  bool renormalize;
  std::vector<float> x, router, gu, down;
};

struct Result {
  std::vector<float> y, logits, selected, weights;
};

// OP53, OP54 and OP55 launched over their items.
Result item_path(const Layer& L) {
  deruzo::sequence::exec::HostExec ex;
  const std::int64_t T = L.T, D = L.D, F = L.F, E = L.E, k = L.k;
  Result r{std::vector<float>(T * D), std::vector<float>(T * E), std::vector<float>(T * k),
           std::vector<float>(T * k)};
  std::vector<float> probs(T * E), hidden(T * k * F);
  moe::Args a{};
  void* any = const_cast<float*>(L.x.data());
  a.p0 = a.p1 = a.p2 = a.p3 = a.p4 = a.p5 = a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = any;
  a.p1 = const_cast<float*>(L.router.data());
  a.p2 = r.logits.data();
  a.p3 = r.selected.data();
  a.p4 = r.weights.data();
  a.p5 = probs.data();
  a.i0 = D;
  a.i1 = E;
  a.i2 = k;
  a.i3 = L.renormalize ? 1 : 0;
  ex.launch<53>(a, T);
  a.p1 = const_cast<float*>(L.gu.data());
  a.p2 = r.selected.data();
  a.p3 = hidden.data();
  a.i1 = F;
  a.i3 = 0;
  ex.launch<54>(a, T * k * F);
  a.p0 = hidden.data();
  a.p1 = const_cast<float*>(L.down.data());
  a.p3 = r.weights.data();
  a.p4 = r.y.data();
  ex.launch<55>(a, T * D);
  return r;
}

Result grouped_path(const Layer& L) {
  deruzo::sequence::exec::HostExec ex;
  Result r{std::vector<float>(L.T * L.D, -7.0f), std::vector<float>(L.T * L.E), std::vector<float>(L.T * L.k),
           std::vector<float>(L.T * L.k)};
  moe::moe_forward_core(ex, L.x.data(), r.y.data(), r.logits.data(), r.selected.data(), r.weights.data(), L.T, L.D,
                        L.F, L.E, L.k, L.renormalize, L.router.data(), L.gu.data(), L.down.data());
  return r;
}

struct Case {
  const char* name;
  std::int64_t T, D, F, E, k;
  bool renormalize;
  Flavour fx, fgu, fdown;
  // Expert 0 is chosen by no token and expert 1 by token 0 alone (needs E >= k + 2).
  bool rigged;
  // Tokens 1, 2 and 3 carry a NaN, an infinity and a subnormal.
  bool special_tokens;
};

Layer build(const Case& c) {
  std::mt19937 rng(static_cast<std::uint32_t>(c.T * 31 + c.D * 7 + c.F));
  const std::int64_t T = c.T, D = c.D, F = c.F, E = c.E;
  Layer L{T, D, F, E, c.k, c.renormalize, test_support::make_values(T * D, c.fx, rng),
          test_support::make_values(E * D, Flavour::Plain, rng), test_support::make_values(E * 2 * F * D, c.fgu, rng),
          test_support::make_values(E * D * F, c.fdown, rng)};
  for (float& v : L.router) v *= 0.3f;
  for (std::int64_t e = 0; e < E; ++e) {
    // Gate units 0 and 1 past the exponential's limits on either side, the others gated as usual.
    L.gu[(e * 2 * F) * D] = 1e3f;
    if (F > 1) L.gu[(e * 2 * F + 1) * D] = -1e3f;
  }
  if (c.fgu == Flavour::Tiny) {
    // Subnormal weights among the tiny ones: they enter the chains as signed zeros.
    for (std::size_t i = 3; i < L.gu.size(); i += 7) L.gu[i] = std::bit_cast<float>(static_cast<std::uint32_t>(0x80000000u | (i & 0x7fffffu) | 1u));
  }
  for (std::int64_t t = 0; t < T; ++t) L.x[t * D] = 1.0f;
  if (c.rigged) {
    for (std::int64_t d = 0; d < D; ++d) L.router[d] = L.router[D + d] = 0.0f;
    L.router[0] = -60.0f;
    L.router[D + 1] = 60.0f;
    for (std::int64_t t = 0; t < T; ++t) L.x[t * D + 1] = t == 0 ? 1.0f : -1.0f;
  }
  if (c.special_tokens) {
    L.x[1 * D + 2] = std::numeric_limits<float>::quiet_NaN();
    L.x[2 * D + 2] = std::numeric_limits<float>::infinity();
    L.x[3 * D + 2] = std::bit_cast<float>(0x00000011u);
  }
  return L;
}

std::string mismatch(const std::vector<float>& got, const std::vector<float>& want) {
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!test_support::same(got[i], want[i]))
      return "element " + std::to_string(i) + ": " + std::to_string(got[i]) + " vs " + std::to_string(want[i]);
  return "";
}

const Case kCases[] = {
    {"tile and leaf edges, an expert with no token and one with one", 37, 129, 131, 5, 2, true, Flavour::Plain,
     Flavour::Plain, Flavour::Plain, true, false},
    {"one token, three slots", 1, 17, 9, 4, 3, false, Flavour::Plain, Flavour::Plain, Flavour::Plain, false, false},
    {"every expert chosen", 20, 64, 48, 3, 3, false, Flavour::Plain, Flavour::Plain, Flavour::Plain, false, false},
    {"specials in tokens and weights", 45, 40, 29, 6, 2, true, Flavour::Plain, Flavour::Specials, Flavour::Specials,
     false, true},
    {"special weights, an expert with no token and one with one", 23, 200, 70, 7, 3, false, Flavour::Plain,
     Flavour::Specials, Flavour::Specials, true, false},
    {"specials scattered through the tokens", 29, 72, 33, 4, 2, true, Flavour::Specials, Flavour::Specials,
     Flavour::Plain, false, false},
    {"subnormal tokens and weights", 33, 150, 20, 4, 2, true, Flavour::Tiny, Flavour::Tiny, Flavour::Tiny, false, true},
    {"tiny tokens, plain gate, tiny down", 41, 136, 24, 5, 2, false, Flavour::Tiny, Flavour::Plain, Flavour::Tiny,
     false, false},
    {"ten experts: routing lanes of eight experts and a tail of two", 27, 53, 40, 10, 2, true, Flavour::Specials,
     Flavour::Plain, Flavour::Plain, false, false},
    // T·D past 2^24 / 3: the slots run in groups of two and then one, the later group
    // accumulating onto the outputs of the earlier.
    {"slot groups", 1500, 4000, 5, 3, 3, true, Flavour::Plain, Flavour::Plain, Flavour::Plain, false, false},
    // An expert's pairs past what one packing of the tokens (D wide) or of the hidden values
    // (F wide) holds: its products run over several chunks of pairs.
    {"token chunks", 2200, 4100, 6, 2, 1, false, Flavour::Plain, Flavour::Plain, Flavour::Plain, false, false},
    {"hidden chunks", 2200, 8, 4100, 2, 1, false, Flavour::Plain, Flavour::Plain, Flavour::Plain, false, false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MoeGrouped : public ::testing::TestWithParam<Case> {};

TEST_P(MoeGrouped, KeepsTheItemPathBits) {
  const Layer L = build(GetParam());
  const Result want = item_path(L);
  if (GetParam().rigged) {
    std::vector<std::int64_t> uses(static_cast<std::size_t>(L.E));
    for (const float s : want.selected) ++uses[static_cast<std::size_t>(s)];
    ASSERT_EQ(uses[0], 0);
    ASSERT_EQ(uses[1], 1);
  }
  test_support::for_each_vector_width([&](const char* width) {
    test_support::for_each_worker_count([&](const std::string& workers) {
      const Result got = grouped_path(L);
      const std::string at = std::string(width) + ", workers " + workers;
      EXPECT_EQ(mismatch(got.y, want.y), "") << at;
      EXPECT_EQ(mismatch(got.logits, want.logits), "") << at;
      EXPECT_EQ(mismatch(got.selected, want.selected), "") << at;
      EXPECT_EQ(mismatch(got.weights, want.weights), "") << at;
    });
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, MoeGrouped, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

// One token through one expert with every (gate, up) pair of special values: nine units (a
// full 8-lane block and a tail) or seventeen (a full 16-lane block and a tail) carry the
// same pair, and the down projection sums them.
TEST(MoeGrouped, GateOfSpecialPairs) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {0.0f,   -0.0f, 1.0f, -1.0f, 87.5f, -88.9f, std::bit_cast<float>(0x00000101u), 3.5f,
                          -20.0f, inf,   -inf, nan,   1e30f, -1e30f, 0.25f, 1.2e-38f};
  for (const std::int64_t F : {9, 17}) {
    for (const float g : values)
      for (const float u : values) {
        Layer L{1, 1, F, 1, 1, false, {1.0f}, {0.0f}, std::vector<float>(2 * F, g), std::vector<float>(F, 1.0f)};
        std::fill(L.gu.begin() + F, L.gu.end(), u);
        const Result want = item_path(L);
        test_support::for_each_vector_width([&](const char* width) {
          EXPECT_EQ(mismatch(grouped_path(L).y, want.y), "") << width << " F " << F << " g " << g << " u " << u;
        });
      }
  }
}

}  // namespace
