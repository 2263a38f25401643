// C laid over A or over B. The packed engine reads both operands in full before its first
// store to C, so such a call gives the bits of the call with C apart at every task count:
// on one task, across the task grid, in claimed windows and in the depth split. The
// fast GEMM's small-m path copies A first but reads B in place: C over A is the apart
// product there too, C over B the one-worker bits under the one-worker scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/placement.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "test_support.hpp"

namespace gh = deruzo::gemm::host;
using i64 = std::int64_t;
using test_support::Flavour;
using test_support::flavour_name;
using test_support::for_each_worker_count;
using test_support::make_values;

namespace {

enum class Over { A, B };

// One memory block holding the operand that C lies over and C itself, C starting `offset`
// floats after the operand (negative: the operand starts inside C), guard floats around.
struct Arena {
  std::vector<float> mem;
  i64 operand, c;
  Arena(i64 operand_size, i64 c_size, i64 offset, Flavour f, std::mt19937& rng) {
    constexpr i64 kGuard = 16;
    operand = kGuard + std::max<i64>(0, -offset);
    c = operand + offset;
    const i64 end = std::max(operand + operand_size, c + c_size) + kGuard;
    mem = make_values(static_cast<std::size_t>(end), f, rng);
  }
  std::vector<float> slice(i64 at, i64 n) const { return {mem.begin() + at, mem.begin() + at + n}; }
};

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
  return b;
}

// ---- The engine ------------------------------------------------------------------------

struct EngineCase {
  const char* what;
  i64 m, n, k;
  gh::ChainPolicy policy;
  Over over;
  i64 offset;
};

class GemmOverlapEngine : public ::testing::TestWithParam<EngineCase> {};

TEST_P(GemmOverlapEngine, EqualsTheProductWithCApartAtEveryTaskCount) {
  const EngineCase e = GetParam();
  const i64 a_size = e.m * e.k, b_size = e.k * e.n, c_size = e.m * e.n;
  for (Flavour f : {Flavour::Plain, Flavour::Tiny}) {
    std::mt19937 rng(static_cast<unsigned>(e.m * 31 + e.n * 7 + e.k + e.offset));
    const Arena start(e.over == Over::A ? a_size : b_size, c_size, e.offset, f, rng);
    const std::vector<float> other = make_values(static_cast<std::size_t>(e.over == Over::A ? b_size : a_size), f, rng);
    // Apart: copies of both operands and of C's entry values (its starts when accumulating).
    const std::vector<float> A = e.over == Over::A ? start.slice(start.operand, a_size) : other;
    const std::vector<float> B = e.over == Over::B ? start.slice(start.operand, b_size) : other;
    std::vector<float> want = start.slice(start.c, c_size);
    gh::EngineOptions one;
    gh::engine_gemm(e.policy, e.m, e.n, e.k, {A.data(), e.k, 1}, {B.data(), e.n, 1}, {want.data(), e.n, 1}, one);
    for (i64 tasks : {1, 3, 16}) {
      const std::string at = std::string(e.what) + ", " + flavour_name(f) + ", " + std::to_string(tasks) + " tasks";
      Arena arena = start;
      float* mem = arena.mem.data();
      const float* a = e.over == Over::A ? mem + arena.operand : other.data();
      const float* b = e.over == Over::B ? mem + arena.operand : other.data();
      gh::EngineOptions opt;
      opt.max_tasks = tasks;
      opt.min_task_work = 1;  // every task count the shape allows
      gh::engine_gemm(e.policy, e.m, e.n, e.k, {a, e.k, 1}, {b, e.n, 1}, {mem + arena.c, e.n, 1}, opt);
      EXPECT_EQ(bits_of(arena.slice(arena.c, c_size)), bits_of(want)) << at;
      // Nothing but C is written.
      std::vector<float> rest = arena.mem, rest_start = start.mem;
      std::fill(rest.begin() + arena.c, rest.begin() + arena.c + c_size, 0.0f);
      std::fill(rest_start.begin() + arena.c, rest_start.begin() + arena.c + c_size, 0.0f);
      EXPECT_EQ(bits_of(rest), bits_of(rest_start)) << at << ": outside C";
    }
  }
}

const gh::ChainPolicy kTree8{8, gh::ChainFold::Tree, false};
const gh::ChainPolicy kOracle700{gh::standard_leaf_length(64), gh::ChainFold::Tree, false};
const gh::ChainPolicy kDepthTree{256, gh::ChainFold::Tree, false};
const gh::ChainPolicy kDepthInOrder{256, gh::ChainFold::InOrder, false};
const gh::ChainPolicy kAccumulate{8, gh::ChainFold::InOrder, true};
const gh::ChainPolicy kSubtract{8, gh::ChainFold::Subtract, false};

INSTANTIATE_TEST_SUITE_P(
    Placements, GemmOverlapEngine,
    ::testing::Values(
        // The task grid (few windows): C over A at its start, at an odd offset, A inside C.
        EngineCase{"grid, C over A", 40, 24, 24, kTree8, Over::A, 0},
        EngineCase{"grid, C 37 into A", 40, 24, 24, kTree8, Over::A, 37},
        EngineCase{"grid, A 29 into C", 40, 24, 24, kTree8, Over::A, -29},
        EngineCase{"grid, C over B", 40, 24, 24, kTree8, Over::B, 0},
        EngineCase{"grid, C 13 into B", 40, 24, 24, kTree8, Over::B, 13},
        // Claimed windows: the packing stage in pieces, then the windows.
        EngineCase{"windows, C 1021 into A", 700, 600, 64, kOracle700, Over::A, 1021},
        EngineCase{"windows, B 5 into C", 700, 600, 64, kOracle700, Over::B, -5},
        // The depth split: parts of chains into partials, folded into C afterwards.
        EngineCase{"depth split, tree, C over A", 6, 16, 4096, kDepthTree, Over::A, 0},
        EngineCase{"depth split, in order, C 3 into B", 6, 16, 4096, kDepthInOrder, Over::B, 3},
        // C's entry values as the starts.
        EngineCase{"accumulate, C 5 into A", 40, 24, 24, kAccumulate, Over::A, 5},
        EngineCase{"subtract, C 7 into B", 40, 24, 24, kSubtract, Over::B, 7},
        // Few columns, many rows: the engine computes the transposed product.
        EngineCase{"transposed, C over A", 200, 6, 24, kTree8, Over::A, 0}),
    [](const ::testing::TestParamInfo<EngineCase>& i) { return "case" + std::to_string(i.index); });

// ---- The fast GEMM (gemm_host_rows_into), by worker count -------------------------------

struct RowsCase {
  const char* what;
  i64 m, n, k, op;
  Over over;
  i64 offset;
};

class GemmOverlapRows : public ::testing::TestWithParam<RowsCase> {};

// Both paths copy A first; the packed engine (m >= 5) copies B first too.
TEST_P(GemmOverlapRows, EqualsTheProductWithCApartAtEveryWorkerCount) {
  const RowsCase r = GetParam();
  ASSERT_TRUE(r.over == Over::A || gh::ghr_reads_first(r.m)) << "the small-m path reads B in place";
  const i64 a_size = r.m * r.k, b_size = r.k * r.n, c_size = r.m * r.n;
  std::mt19937 rng(static_cast<unsigned>(r.m * 13 + r.n + r.k * 3 + r.op));
  const Arena start(r.over == Over::A ? a_size : b_size, c_size, r.offset, Flavour::Tiny, rng);
  const std::vector<float> other =
      make_values(static_cast<std::size_t>(r.over == Over::A ? b_size : a_size), Flavour::Tiny, rng);
  const std::vector<float> A = r.over == Over::A ? start.slice(start.operand, a_size) : other;
  const std::vector<float> B = r.over == Over::B ? start.slice(start.operand, b_size) : other;
  std::vector<float> want(static_cast<std::size_t>(c_size));
  gh::gemm_host_rows_into(A.data(), B.data(), want.data(), r.op, r.m, r.n, r.k, false, -1);
  for_each_worker_count([&](const std::string& workers) {
    Arena arena = start;
    float* mem = arena.mem.data();
    gh::gemm_host_rows_into(r.over == Over::A ? mem + arena.operand : other.data(),
                            r.over == Over::B ? mem + arena.operand : other.data(), mem + arena.c, r.op, r.m, r.n,
                            r.k, false, -1);
    EXPECT_EQ(bits_of(arena.slice(arena.c, c_size)), bits_of(want)) << r.what << ", workers " << workers;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Placements, GemmOverlapRows,
    ::testing::Values(
        // The packed engine, large enough to split over three workers.
        RowsCase{"engine, op 0, C over A", 160, 160, 160, 0, Over::A, 0},
        RowsCase{"engine, op 0, C 17 into A", 160, 160, 160, 0, Over::A, 17},
        RowsCase{"engine, op 1, C over B", 160, 160, 160, 1, Over::B, 0},
        RowsCase{"engine, op 2, B 9 into C", 160, 160, 160, 2, Over::B, -9},
        RowsCase{"engine, op 2, C 1021 into A", 160, 160, 160, 2, Over::A, 1021},
        // The small-m path, its columns split over three workers: A is copied first.
        RowsCase{"small m, op 0, C over A", 4, 4096, 256, 0, Over::A, 0},
        RowsCase{"small m, op 1, A 3 into C", 4, 4096, 256, 1, Over::A, -3}),
    [](const ::testing::TestParamInfo<RowsCase>& i) { return "case" + std::to_string(i.index); });

// The small-m path with C over B, which it reads in place as it stores C: under the
// one-worker scope every worker count gives the bits of one worker.
TEST(GemmOverlapRowsSmallM, COverBUnderTheScopeGivesTheOneWorkerBits) {
  const i64 m = 4, n = 4096, k = 256;
  for (const i64 op : {0, 1}) {
    for (const i64 offset : {i64{0}, i64{1021}, i64{-7}}) {
      std::mt19937 rng(static_cast<unsigned>(op * 5 + offset + 100));
      const Arena start(k * n, m * n, offset, Flavour::Plain, rng);
      const std::vector<float> A = make_values(static_cast<std::size_t>(m * k), Flavour::Plain, rng);
      std::vector<std::uint32_t> first;
      for_each_worker_count([&](const std::string& workers) {
        Arena arena = start;
        float* mem = arena.mem.data();
        {
          const deruzo::core::PlacedScope scope(true);
          gh::gemm_host_rows_into(A.data(), mem + arena.operand, mem + arena.c, op, m, n, k, false, -1);
        }
        const std::vector<std::uint32_t> got = bits_of(arena.mem);
        if (first.empty())
          first = got;
        else
          EXPECT_EQ(got, first) << "op " << op << ", C " << offset << " into B, workers " << workers;
      });
    }
  }
}

}  // namespace
