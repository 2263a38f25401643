// Tree folds whose chains are one packed segment each (at most 256 positions): the wide
// tile starts each chain from +0.0 and merges its partial into the tree itself. Against the
// element rule at the tile's edges: every row count of a 12-row tile, a lone last group,
// chain counts on both sides of powers of two, chains cut by kread or lying past it, the
// first chain taken from the output, unfused steps, windows crossed and claimed, the caller's modes,
// worker counts and both vector widths.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gemm/host/gemm_engine.hpp"
#include "gemm_element_rule.hpp"
#include "test_support.hpp"

namespace gh = deruzo::gemm::host;
using i64 = std::int64_t;
using test_support::Flavour;
using test_support::flavour_name;
using test_support::for_each_vector_width;
using test_support::for_each_worker_count;
using test_support::make_values;
using test_support::same;

namespace {

struct TreeCase {
  i64 m, n, k, chain;
  bool accumulate;
  gh::ChainStep step;
  i64 kread;
};

constexpr auto kFused = gh::ChainStep::Fused;
constexpr auto kUnfused = gh::ChainStep::Unfused;

const TreeCase kTreeCases[] = {
    {1, 48, 10, 5, false, kFused, -1},       // two chains, one row
    {5, 47, 21, 7, false, kFused, -1},       // three chains; 3 groups, the last one alone
    {6, 17, 56, 7, true, kFused, -1},        // eight chains, the first from the output
    {7, 33, 63, 7, false, kFused, -1},       // nine chains
    {11, 80, 130, 16, false, kFused, -1},    // 5 groups
    {12, 32, 272, 16, true, kFused, 200},    // seventeen chains, cut at a chain's middle
    {7, 40, 63, 7, true, kFused, 60},        // only the last chain cut
    {13, 20, 390, 128, false, kFused, -1},   // the standard leaves, 13 rows: 12 + 1
    {23, 40, 385, 128, true, kUnfused, -1},  // a last chain of one position
    {18, 31, 600, 200, false, kUnfused, 250},
    {24, 64, 768, 256, false, kFused, -1},   // chains of a whole segment
    {19, 50, 1000, 128, false, kFused, 100},  // chains wholly past kread
    {100, 270, 120, 40, true, kFused, -1},   // more than one window each way
    {200, 600, 140, 128, false, kFused, -1},  // claimed windows (3 workers): halved, the last ones partial
    {862, 190, 10, 4, true, kFused, -1},       // claimed windows (3 workers) in two bands, the last one partial
};

std::string case_name(const TreeCase& c) {
  return std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) + " chain " +
         std::to_string(c.chain) + (c.accumulate ? " acc" : "") + (c.step == kUnfused ? " unfused" : "") +
         " kread " + std::to_string(c.kread);
}

// The operand values of a case: one of the shared flavours, or (`zeros`) products that all
// flush to -0.0, so every chain ends as -0.0 and only a cut chain's +0.0 turns the sign.
struct Values {
  std::vector<float> A, B, C0;
};
Values make_case_values(const TreeCase& c, const Flavour* f, std::mt19937& rng) {
  const auto count = [](i64 rows, i64 cols) { return static_cast<std::size_t>(rows * cols); };
  if (f != nullptr)
    return {make_values(count(c.m, c.k), *f, rng), make_values(count(c.k, c.n), *f, rng),
            make_values(count(c.m, c.n), *f, rng)};
  return {std::vector<float>(count(c.m, c.k), -0x1p-70f), std::vector<float>(count(c.k, c.n), 0x1p-70f),
          std::vector<float>(count(c.m, c.n), -0.0f)};
}

constexpr unsigned kModes[] = {0x1f80u /* nearest */, 0x9fc0u /* FTZ, DAZ */, 0x7f80u /* toward zero */};

}  // namespace

TEST(GemmEngineTree, WholeChainTilesKeepTheElementRule) {
  std::mt19937 rng(2027);
  const unsigned saved = _mm_getcsr();
  for (const TreeCase& c : kTreeCases) {
    const gh::ChainPolicy pol{c.chain, gh::ChainFold::Tree, c.accumulate, c.step};
    static constexpr Flavour kFlavours[] = {Flavour::Plain, Flavour::Specials, Flavour::Tiny};
    for (const Flavour* f : {&kFlavours[0], &kFlavours[1], &kFlavours[2], static_cast<const Flavour*>(nullptr)}) {
      const auto [A, B, C0] = make_case_values(c, f, rng);
      const char* values = f != nullptr ? flavour_name(*f) : "negative zeros";
      for (unsigned mode : kModes) {
        _mm_setcsr(mode);
        std::vector<float> want(C0);
        for (i64 i = 0; i < c.m; ++i)
          for (i64 j = 0; j < c.n; ++j)
            want[static_cast<std::size_t>(i * c.n + j)] = test_support::policy_element(
                pol, [&](i64 p) { return A[static_cast<std::size_t>(i * c.k + p)]; },
                [&](i64 p) { return B[static_cast<std::size_t>(p * c.n + j)]; }, C0[static_cast<std::size_t>(i * c.n + j)],
                c.k, c.kread, false);
        _mm_setcsr(saved);
        for_each_vector_width([&](const char* form) {
          for_each_worker_count([&](const std::string& workers) {
            std::vector<float> got(C0);
            gh::EngineOptions opt;
            opt.kread = c.kread;
            opt.max_tasks = gh::engine_default_tasks();
            opt.min_task_work = 1;
            _mm_setcsr(mode);
            gh::engine_gemm(pol, c.m, c.n, c.k, {A.data(), c.k, 1}, {B.data(), c.n, 1}, {got.data(), c.n, 1}, opt);
            const unsigned after = _mm_getcsr();
            _mm_setcsr(saved);
            ASSERT_EQ(after, mode) << case_name(c);
            for (std::size_t t = 0; t < want.size(); ++t)
              ASSERT_TRUE(same(got[t], want[t]))
                  << case_name(c) << " " << values << " mode 0x" << std::hex << mode << std::dec << " "
                  << form << " workers " << workers << " at " << t << ": got " << got[t] << " want " << want[t];
          });
        });
      }
    }
  }
}
