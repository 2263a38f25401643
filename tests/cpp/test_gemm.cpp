/*
 * Compares host matrix products with a slow oracle cell by cell, after checking the oracle itself
 * against short scalar references. The shared numeric rule cuts the k inner positions into leaves,
 * runs a fused multiply-add chain from +0.0 over each leaf with subnormals flushed to signed zero,
 * and adds the leaf results in a balanced tree. Inputs come from generators with fixed seeds, so
 * the order of draws decides the values a case sees. The products are run over the storage layouts
 * chosen by op, several worker counts, and both the small-m path (up to four rows) and the packed
 * path.
 */
#include <gtest/gtest.h>
#include <immintrin.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "test_support.hpp"

namespace gh = deruzo::gemm::host;
using i64 = std::int64_t;
using test_support::Flavour;
using test_support::flavour_name;
using test_support::for_each_worker_count;
using test_support::balanced_tree;
using test_support::make_values;
using test_support::same;

namespace {

// Comparing bit patterns tells +0.0 from -0.0, which the float == operator treats as equal.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

float plain_flush(float x) {
  // An all-zero exponent field means zero or subnormal, and then only the sign bit is kept: -1e-40
  // becomes -0.0. Normal values, infinities and NaN pass through unchanged.
  return (bits(x) & 0x7f800000u) == 0 ? from_bits(bits(x) & 0x80000000u) : x;
}

// ---- Plain references written here, independent of the unit under test. ----

float plain_a(const std::vector<float>& A, i64 op, i64 i, i64 p, i64 m, i64 k) {
  // Under op 2, A is stored k × m, so the values of one row lie m apart; the other ops read it m ×
  // k. The at() call throws on a bad index instead of reading past the vector.
  return op == 2 ? A.at(static_cast<std::size_t>(p * m + i))
                 : A.at(static_cast<std::size_t>(i * k + p));
}
float plain_b(const std::vector<float>& B, i64 op, i64 p, i64 j, i64 n, i64 k) {
  // Under op 1, B is stored n × k, with the k values of one output column side by side; the other
  // ops read it k × n.
  return op == 1 ? B.at(static_cast<std::size_t>(j * k + p))
                 : B.at(static_cast<std::size_t>(p * n + j));
}

// Computes one output cell straight from the rule, so each step can be checked by eye. With k = 5
// and leaf = 2 the chains cover positions 0-1, 2-3 and 4, and the tree then adds (P0 + P1) + P2.
float plain_element(const std::vector<float>& A, const std::vector<float>& B, i64 op, i64 i, i64 j,
                    i64 m, i64 n, i64 k, i64 leaf) {
  // An empty inner dimension has no leaves, so it is answered here and the tree is never given an
  // empty list.
  if (k <= 0) return 0.0f;
  const i64 L = leaf < 2 ? 1 : leaf;
  std::vector<float> partials;
  for (i64 lo = 0; lo < k; lo += L) {
    float z = 0.0f;
    for (i64 p = lo; p < std::min(lo + L, k); ++p) {
      // Operands are flushed before the multiply and the running sum after it. Flushing only the
      // final sum would let a subnormal intermediate leak into the next step and change the
      // result.
      z = plain_flush(std::fma(plain_flush(plain_a(A, op, i, p, m, k)),
                               plain_flush(plain_b(B, op, p, j, n, k)), z));
    }
    partials.push_back(z);
  }
  return balanced_tree(partials, 0, partials.size());
}

// ---- Inputs. ----

// The oracle's value of the listed elements: the whole product when it is cheap, otherwise
// a sample (corners, the first and last row's ends, random cells) built from the oracle's
// own leaf partial and tree.
struct Reference {
  // Row and column of a checked element; values[t] belongs to cells[t], so both vectors must be
  // filled in the same order.
  std::vector<std::pair<i64, i64>> cells;
  std::vector<float> values;
};

Reference oracle_reference(const std::vector<float>& A, const std::vector<float>& B, i64 op, i64 m,
                           i64 n, i64 k, std::mt19937& rng) {
  Reference ref;
  const i64 L = gh::standard_leaf_length(k);
  // The limit is 2^21 multiply-adds. Taking k as at least 1 keeps a k = 0 product from counting as
  // free whatever its m × n. A product with no rows or no columns counts as 0 and returns here, so
  // the distributions below never get an empty range.
  if (m * n * std::max<i64>(k, 1) <= (i64{1} << 21)) {
    ref.values = gh::gemm_oracle_at_leaf(A, B, op, m, n, k, L);
    for (i64 i = 0; i < m; ++i)
      for (i64 j = 0; j < n; ++j) ref.cells.emplace_back(i, j);
    return ref;
  }
  // Sampling spends about the same 2^21 multiply-adds, but checks at least 24 cells: k = 4096
  // gives 512 samples, while k = 131073 would give 15 and is raised to 24.
  const i64 samples = std::max<i64>(24, (i64{1} << 21) / std::max<i64>(k, 1));
  std::uniform_int_distribution<i64> ri(0, m - 1), rj(0, n - 1);
  // With a single row or column some corners coincide. A repeated cell is only checked twice.
  ref.cells = {{0, 0}, {0, n - 1}, {m - 1, 0}, {m - 1, n - 1}};
  while (static_cast<i64>(ref.cells.size()) < samples) ref.cells.emplace_back(ri(rng), rj(rng));
  const i64 nl = gh::leaf_count(k, L);
  std::vector<float> partials(static_cast<std::size_t>(nl));
  for (auto [i, j] : ref.cells) {
    // Leaf l covers positions l·L up to (l + 1)·L, and the last one is cut at k. For k = 200 and L
    // = 128 the leaves are 0-127 and 128-199.
    for (i64 l = 0; l < nl; ++l) {
      partials[static_cast<std::size_t>(l)] =
          gh::oracle_leaf_partial(A, B, op, i, j, m, n, k, l * L, std::min((l + 1) * L, k));
    }
    ref.values.push_back(nl == 1 ? partials[0] : gh::fold_balanced_tree(partials));
  }
  return ref;
}

// Count of mismatching cells, reporting the first few.
int compare(const Reference& ref, const std::vector<float>& C, i64 n, const std::string& what) {
  // Counts every mismatch, even those it does not print. ADD_FAILURE does not stop the loop, so
  // the caller has to assert that the returned count is zero.
  int bad = 0;
  for (std::size_t t = 0; t < ref.cells.size(); ++t) {
    auto [i, j] = ref.cells[t];
    const float got = C[static_cast<std::size_t>(i * n + j)];
    if (!same(got, ref.values[t])) {
      if (bad < 3) {
        ADD_FAILURE() << what << " cell (" << i << ", " << j << "): got 0x" << std::hex << bits(got)
                      << " want 0x" << bits(ref.values[t]) << std::dec;
      }
      ++bad;
    }
  }
  return bad;
}

std::size_t sz(i64 v) { return static_cast<std::size_t>(v); }

}  // namespace

// ================= The oracle =================

TEST(GemmOracle, StandardLeafLength) {
  // The table fixes three ranges. Up to 128 positions form one leaf, then leaves stay at 128 until
  // there are 1024 of them, and beyond that the length grows instead of the count. At k = 131073
  // the length becomes 129, which needs 1017 leaves because 1016 × 129 = 131064 falls short.
  struct Case {
    i64 k, leaf, leaves;
  } cases[] = {{0, 1, 0},
               {1, 1, 1},
               {2, 2, 1},
               {127, 127, 1},
               {128, 128, 1},
               {129, 128, 2},
               {200, 128, 2},
               {4096, 128, 32},
               {131072, 128, 1024},
               {131073, 129, 1017},
               {1024000, 1000, 1024},
               {1024001, 1001, 1023}};
  for (const Case& c : cases) {
    EXPECT_EQ(gh::standard_leaf_length(c.k), c.leaf) << "k=" << c.k;
    EXPECT_EQ(gh::leaf_count(c.k, gh::standard_leaf_length(c.k)), c.leaves) << "k=" << c.k;
  }
  EXPECT_EQ(gh::standard_leaf_length(-5), 1);
}

TEST(GemmOracle, FoldIsTheBalancedTree) {
  // An empty list folds to +0.0.
  EXPECT_EQ(bits(gh::fold_balanced_tree({})), 0u);
  // Shapes named in the contract: 3 -> (P0+P1)+P2; 5 -> ((P0+P1)+(P2+P3))+P4;
  // 7 -> ((P0+P1)+(P2+P3))+((P4+P5)+P6). Values chosen so that other groupings round
  // differently.
  const std::vector<float> p = {1.0f, 1e8f, -1e8f, 3.0f, 0.5f, 1e-8f, 7.0f};
  // Each addition in the expected trees is rounded to float and then flushed, the same as a step
  // of the fold.
  auto f = [](float a, float b) { return plain_flush(a + b); };
  // Floats near 1e8 are 8 apart, so 1 + 1e8 rounds back to 1e8 and this grouping gives 0. Adding
  // 1e8 and -1e8 first would give 1.
  EXPECT_EQ(bits(gh::fold_balanced_tree(std::vector<float>(p.begin(), p.begin() + 3))),
            bits(f(f(p[0], p[1]), p[2])));
  EXPECT_EQ(bits(gh::fold_balanced_tree(std::vector<float>(p.begin(), p.begin() + 5))),
            bits(f(f(f(p[0], p[1]), f(p[2], p[3])), p[4])));
  EXPECT_EQ(bits(gh::fold_balanced_tree(p)),
            bits(f(f(f(p[0], p[1]), f(p[2], p[3])), f(f(p[4], p[5]), p[6]))));
  // Any length, against the recursive form, with sums that land in the subnormal range.
  std::mt19937 rng(7);
  for (int len = 1; len <= 70; ++len) {
    std::vector<float> v = make_values(sz(len), Flavour::Specials, rng);
    // Scaling by 2^-120 leaves values near 1.0 just above the smallest normal, 2^-126. Two inputs
    // that differed by less than 1/64 now have a subnormal difference, so the flush inside the
    // tree is exercised.
    for (float& x : v) x = std::ldexp(x, -120);
    EXPECT_EQ(bits(gh::fold_balanced_tree(v)), bits(balanced_tree(v, 0, v.size()))) << "len=" << len;
  }
}

TEST(GemmOracle, EdgeCases) {
  const std::vector<float> none;
  EXPECT_TRUE(gh::gemm_oracle_at_leaf(none, none, 0, 0, 3, 4, 1).empty());
  EXPECT_TRUE(gh::gemm_oracle_at_leaf(none, none, 0, 3, 0, 4, 1).empty());
  // With k = 0 the result still has m × n = 6 cells, and the empty operands are enough because
  // there is no position to read.
  const std::vector<float> z = gh::gemm_oracle_at_leaf(none, none, 0, 2, 3, 0, 1);
  ASSERT_EQ(z.size(), 6u);
  for (float x : z) EXPECT_EQ(bits(x), 0u);
  struct Case {
    float a, b;
    std::uint32_t want;
  } cases[] = {
      {-0.0f, 1.0f, 0x00000000u},     // the chain starts at +0.0
      {1e-40f, 1e30f, 0x00000000u},   // a subnormal input is a zero
      {-1e-40f, 1e30f, 0x00000000u},  // fma(-0, 1e30, +0) = +0
      {1e-30f, 1e-9f, 0x00000000u},   // a subnormal product is flushed
      {-1e-30f, 1e-9f, 0x80000000u}, {2.0f, 3.0f, bits(6.0f)},
  };
  // A 1 × 1 × 1 product is a single chain step, so the result shows the flush of the operands and
  // of the sum with no tree addition on top. In the -1e-30 × 1e-9 case the product -1e-39 is
  // flushed but keeps its sign.
  for (const Case& c : cases) {
    const std::vector<float> C =
        gh::gemm_oracle_at_leaf(std::vector<float>{c.a}, std::vector<float>{c.b}, 0, 1, 1, 1, 1);
    EXPECT_EQ(bits(C[0]), c.want) << c.a << " * " << c.b;
  }
  // A running sum that passes through a subnormal value continues from a signed zero:
  // 1.5e-38 - 1.4e-38 is subnormal, so the last step sees +0 and gives exactly 1.0.
  const std::vector<float> a = {1.5e-38f, -1.4e-38f, 1.0f}, b = {1.0f, 1.0f, 1.0f};
  EXPECT_EQ(bits(gh::gemm_oracle_at_leaf(a, b, 0, 1, 1, 3, 3)[0]), bits(1.0f));
  // Stopping after position 1 exposes the flushed running sum itself. The two calls after it pass
  // ranges with lo equal to hi and lo above hi, and both count as empty and give +0.0.
  EXPECT_EQ(bits(gh::oracle_leaf_partial(a, b, 0, 0, 0, 1, 1, 3, 0, 2)), 0u);
  EXPECT_EQ(bits(gh::oracle_leaf_partial(a, b, 0, 0, 0, 1, 1, 3, 2, 2)), 0u);
  EXPECT_EQ(bits(gh::oracle_leaf_partial(a, b, 0, 0, 0, 1, 1, 3, 3, 1)), 0u);
}

TEST(GemmOracle, LeafTwoOverFivePositions) {
  const std::vector<float> a = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, b = {1e8f, -1e8f, 0.25f, 1.0f, 3.0f};
  auto chain = [&](int lo, int hi) {
    float z = 0.0f;
    for (int p = lo; p < hi; ++p) z = std::fma(a[sz(p)], b[sz(p)], z);
    return z;
  };
  // The cut into leaves is visible in the result. The chains give -1e8, 4.75 and 15, and the tree
  // rounds to -99999992 and then to -99999976. One chain over all five positions would stay at
  // -1e8 until the last step and end at -99999984.
  const float want = (chain(0, 2) + chain(2, 4)) + chain(4, 5);
  EXPECT_EQ(bits(gh::gemm_oracle_at_leaf(a, b, 0, 1, 1, 5, 2)[0]), bits(want));
  EXPECT_EQ(bits(gh::gemm_oracle_at_leaf(a, b, 0, 1, 1, 5, 0)[0]),
            bits(gh::gemm_oracle_at_leaf(a, b, 0, 1, 1, 5, 1)[0]));  // below 2 reads as 1
}

TEST(GemmOracle, MatchesThePlainReference) {
  std::mt19937 rng(11);
  struct Case {
    i64 m, n, k, leaf;
  } cases[] = {{1, 1, 1, 1},     {2, 3, 5, 2},   {3, 2, 7, 3},  {4, 5, 33, 8},
               {3, 3, 129, 128}, {2, 2, 300, 7}, {1, 4, 64, 64}};
  // The shapes include a last leaf of one position (129 at leaf 128), 43 leaves with a short last
  // one (300 at leaf 7) and a single full leaf (64 at leaf 64).
  for (const Case& c : cases) {
    // Op 3 is included because the plain readers treat it like op 0, and the oracle must agree.
    for (i64 op : {0, 1, 2, 3}) {
      for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
        const std::vector<float> A = make_values(sz(c.m * c.k), f, rng),
                                 B = make_values(sz(c.n * c.k), f, rng);
        const std::vector<float> C = gh::gemm_oracle_at_leaf(A, B, op, c.m, c.n, c.k, c.leaf);
        for (i64 i = 0; i < c.m; ++i)
          for (i64 j = 0; j < c.n; ++j)
            ASSERT_TRUE(
                same(C[sz(i * c.n + j)], plain_element(A, B, op, i, j, c.m, c.n, c.k, c.leaf)))
                << "op=" << op << " m=" << c.m << " n=" << c.n << " k=" << c.k << " "
                << flavour_name(f);
      }
    }
  }
}

TEST(GemmOracle, LayoutsAgree) {
  std::mt19937 rng(3);
  // k = 150 gives two leaves, of 128 and 22 positions, so the layouts are compared across a tree
  // addition too. Different m and n keep a swapped index from going unnoticed.
  const i64 m = 3, n = 4, k = 150;
  const std::vector<float> A = make_values(sz(m * k), Flavour::Plain, rng),
                           B = make_values(sz(k * n), Flavour::Plain, rng);
  std::vector<float> At(sz(k * m)), Bt(sz(n * k));
  for (i64 i = 0; i < m; ++i)
    for (i64 p = 0; p < k; ++p) At[sz(p * m + i)] = A[sz(i * k + p)];
  for (i64 p = 0; p < k; ++p)
    for (i64 j = 0; j < n; ++j) Bt[sz(j * k + p)] = B[sz(p * n + j)];
  const i64 L = gh::standard_leaf_length(k);
  const std::vector<float> c0 = gh::gemm_oracle_at_leaf(A, B, 0, m, n, k, L);
  const std::vector<float> c1 = gh::gemm_oracle_at_leaf(A, Bt, 1, m, n, k, L);
  const std::vector<float> c2 = gh::gemm_oracle_at_leaf(At, B, 2, m, n, k, L);
  const std::vector<float> c3 = gh::gemm_oracle_at_leaf(A, B, 3, m, n, k, L);
  // Bits must match exactly here: a layout changes where a value is read from, not the order of
  // the arithmetic.
  for (std::size_t t = 0; t < c0.size(); ++t) {
    EXPECT_EQ(bits(c0[t]), bits(c1[t]));
    EXPECT_EQ(bits(c0[t]), bits(c2[t]));
    EXPECT_EQ(bits(c0[t]), bits(c3[t]));
  }
}

TEST(GemmOracle, RightZeroPaddedRule) {
  std::mt19937 rng(5);
  const i64 m = 2, n = 3, k = 256;
  std::vector<float> A = make_values(sz(m * k), Flavour::Plain, rng),
                     B = make_values(sz(k * n), Flavour::Plain, rng);
  // real_k = 100: leaf 0 sums positions 0..99 and goes through flush(x + 0.0), leaf 1 is +0.
  for (i64 i = 0; i < m; ++i) {
    for (i64 j = 0; j < n; ++j) {
      float z = 0.0f;
      for (i64 p = 0; p < 100; ++p)
        z = plain_flush(std::fma(A[sz(i * k + p)], B[sz(p * n + j)], z));
      // The inner + 0.0 belongs to the cut leaf and turns a final -0.0 into +0.0. The outer one is
      // the tree adding leaf 1, which is +0.0.
      const float want = plain_flush(plain_flush(z + 0.0f) + 0.0f);
      EXPECT_EQ(bits(gh::gemm_oracle_right_zero_padded(A, B, 0, m, n, k, 100)[sz(i * n + j)]),
                bits(want));
    }
  }
  // With zeros in both operands past real_k it is the plain product.
  for (i64 p = 100; p < k; ++p) {
    for (i64 i = 0; i < m; ++i) A[sz(i * k + p)] = 0.0f;
    for (i64 j = 0; j < n; ++j) B[sz(p * n + j)] = 0.0f;
  }
  // The 28 zero positions left in leaf 0 each add +0.0, which changes nothing except a -0.0 sum.
  // That is why the cut leaf needs its + 0.0 to agree with the full product.
  EXPECT_EQ(gh::gemm_oracle_right_zero_padded(A, B, 0, m, n, k, 100),
            gh::gemm_oracle_at_leaf(A, B, 0, m, n, k, 128));
  for (float x : gh::gemm_oracle_right_zero_padded(A, B, 0, m, n, k, 0)) EXPECT_EQ(bits(x), 0u);
}

TEST(GemmOracleDeathTest, ReadPastTheEndIsAnInternalError) {
  // The threadsafe style starts the test binary afresh for the child process instead of continuing
  // from a plain fork, which matters once other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<float> A(5, 1.0f), B(6, 1.0f);  // m·k = 6 needed
  // The abort line goes to standard output; the child sends it where the check reads.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        gh::gemm_oracle_at_leaf(A, B, 0, 2, 2, 3, 3);
      },
      "ABORT: .*read past the end of A");
  // Column 2 of an n × k operand with k = 3 starts at index 6, one past the six values of B. Row 0
  // of A needs only three of its five values, so B is the operand that fails.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        gh::oracle_leaf_partial(A, B, 1, 0, 2, 2, 2, 3, 0, 3);
      },
      "ABORT: .*read past the end of B");
}

// ================= gemm_host_rows =================

TEST(GemmHostRows, RandomisedSuiteEqualsTheOracle) {
  std::mt19937 rng(2024);
  const i64 ms[] = {1, 2, 3, 4, 5, 8, 33, 257};
  // Panels are 32 columns wide, so these widths sit just below, on and just above one panel, plus
  // a wide case whose last panel holds 8 columns.
  const i64 ns[] = {1, 31, 32, 33, 1000};
  // The depths sit around the 128-position leaf boundary. The last one is the first depth at which
  // the leaf length rises to 129.
  const i64 ks[] = {1, 127, 128, 129, 200, 4096, 131073};
  int case_no = 0;
  for (i64 k : ks) {
    for (i64 m : ms) {
      for (i64 n : ns) {
        // The deepest inner dimension only on a few shapes (both paths, both panel edges):
        // the element-at-a-time oracle would take minutes on the rest.
        if (k == 131073 && !((m == 1 || m == 5 || m == 8) && (n == 1 || n == 33))) continue;
        for (i64 op : {0, 1, 2}) {
          // Every flavour on the shallow products, one per case on the deep ones. Subnormal
          // arithmetic runs through microcode on this hardware, so the tiny flavour only
          // up to 2^23 multiply-adds.
          std::vector<Flavour> flavours = {Flavour::Plain, Flavour::Specials};
          if (m * n * k <= (i64{1} << 23)) flavours.push_back(Flavour::Tiny);
          // case_no goes up by one per run, so successive deep products take turns through the
          // list instead of all using its first flavour.
          if (k >= 4096) flavours = {flavours[sz(case_no) % flavours.size()]};
          for (Flavour f : flavours) {
            ++case_no;
            const std::vector<float> A = make_values(sz(m * k), f, rng),
                                     B = make_values(sz(n * k), f, rng);
            // The reference is built once, outside the worker loop, so all worker counts are held
            // to the same cells and values. Sampling draws from the same generator as the inputs,
            // so changing the sample count also changes the data of later cases.
            const Reference ref = oracle_reference(A, B, op, m, n, k, rng);
            for_each_worker_count([&](const std::string& workers) {
              const std::vector<float> C = gh::gemm_host_rows(A, B, op, m, n, k, false);
              // compare indexes C without a bounds check, so the size has to be settled first. A
              // failed ASSERT here leaves only the lambda, not the whole test.
              ASSERT_EQ(C.size(), sz(m * n));
              const std::string what = "op=" + std::to_string(op) + " m=" + std::to_string(m) +
                                       " n=" + std::to_string(n) + " k=" + std::to_string(k) + " " +
                                       flavour_name(f) + " workers=" + workers;
              ASSERT_EQ(compare(ref, C, n, what), 0) << what;
            });
          }
        }
      }
    }
  }
}

TEST(GemmHostRows, EveryLeafCountFoldsLikeTheTree) {
  // 1 to 40 leaves, the last one full or short: every shape of the pairwise tree that the
  // on-the-fly fold must reproduce, on both paths.
  std::mt19937 rng(37);
  for (i64 leaves = 1; leaves <= 40; ++leaves) {
    // All leaves but the last hold 128 positions, and the last gets 1 + (leaves · 37) mod 128,
    // which is between 1 and 128, so the leaf count is exact. For two leaves, k = 128 + 75 = 203.
    const i64 k = leaves == 1 ? 128 : 128 * (leaves - 1) + 1 + (leaves * 37) % 128;
    for (i64 m : {3, 7}) {
      const i64 n = 20;
      const Flavour f = leaves % 2 ? Flavour::Specials : Flavour::Plain;
      const std::vector<float> A = make_values(sz(m * k), f, rng),
                               B = make_values(sz(n * k), f, rng);
      for (i64 op : {0, 1}) {
        const std::vector<float> want =
            gh::gemm_oracle_at_leaf(A, B, op, m, n, k, gh::standard_leaf_length(k));
        const std::vector<float> got = gh::gemm_host_rows(A, B, op, m, n, k, false);
        for (std::size_t t = 0; t < want.size(); ++t)
          ASSERT_TRUE(same(got[t], want[t]))
              << "leaves=" << leaves << " k=" << k << " m=" << m << " op=" << op << " t=" << t;
      }
    }
  }
}

TEST(GemmHostRows, StrictChangesNoBit) {
  std::mt19937 rng(9);
  // Three rows take the small-m path, while 7 and 20 take the packed one.
  for (i64 m : {3, 7, 20}) {
    for (i64 k : {64, 300}) {
      const i64 n = 40;
      const std::vector<float> A = make_values(sz(m * k), Flavour::Tiny, rng),
                               B = make_values(sz(n * k), Flavour::Tiny, rng);
      for (i64 op : {0, 1, 2}) {
        const std::vector<float> fast = gh::gemm_host_rows(A, B, op, m, n, k, false);
        const std::vector<float> strict = gh::gemm_host_rows(A, B, op, m, n, k, true);
        const std::vector<float> want =
            gh::gemm_oracle_at_leaf(A, B, op, m, n, k, gh::standard_leaf_length(k));
        // Both modes are compared with the oracle rather than only with each other, so an error
        // they share would still show.
        for (std::size_t t = 0; t < want.size(); ++t) {
          ASSERT_TRUE(same(fast[t], want[t]))
              << "op=" << op << " m=" << m << " k=" << k << " t=" << t;
          ASSERT_TRUE(same(strict[t], want[t]))
              << "op=" << op << " m=" << m << " k=" << k << " t=" << t;
        }
      }
    }
  }
  // Two products 1e-30 × 1e-9 in one leaf: the oracle's +0.0, not 2e-39.
  for (i64 m : {1, 5}) {
    std::vector<float> A(sz(m * 2), 1e-30f), B(2 * 3, 1e-9f);
    for (bool strict : {false, true}) {
      for (float x : gh::gemm_host_rows(A, B, 0, m, 3, 2, strict))
        EXPECT_EQ(bits(x), 0u) << "m=" << m;
    }
  }
}

TEST(GemmHostRows, FollowsTheCallersFloatingPointMode) {
  // Flush-to-zero with denormals-are-zero, and rounding toward zero: the products still
  // equal the oracle computed under the same mode, and the caller's MXCSR (its status
  // flags included) is the same afterwards.
  std::mt19937 rng(13);
  // The caller's control and status register is kept so that each case can put it back before the
  // checks run.
  const unsigned saved = _mm_getcsr();
  for (i64 m : {3, 37}) {
    const i64 n = 300, k = 300;
    const std::vector<float> A = make_values(sz(m * k), Flavour::Tiny, rng),
                             B = make_values(sz(n * k), Flavour::Tiny, rng);
    for (unsigned mode :
         {0x9fc2u /* FTZ, DAZ, DE flag raised */, 0x7f82u /* toward zero, DE flag */, 0x1f80u}) {
      for (i64 op : {0, 1, 2}) {
        _mm_setcsr(mode);
        const std::vector<float> want =
            gh::gemm_oracle_at_leaf(A, B, op, m, n, k, gh::standard_leaf_length(k));
        // The mode is loaded again because the oracle's own arithmetic may have raised status
        // flags. Without this, the flags seen after the product could come from the oracle.
        _mm_setcsr(mode);
        const std::vector<float> got = gh::gemm_host_rows(A, B, op, m, n, k, false);
        // Read straight after the call, before other floating-point work can raise a flag, since
        // the comparison covers the status bits as well as the mode.
        const unsigned after = _mm_getcsr();
        // Restored before the assertions: a failed ASSERT leaves the test at once and would
        // otherwise carry the changed mode into the tests that follow.
        _mm_setcsr(saved);
        EXPECT_EQ(after, mode) << std::hex << "mode 0x" << mode;
        for (std::size_t t = 0; t < want.size(); ++t)
          ASSERT_TRUE(same(got[t], want[t])) << std::hex << "mode 0x" << mode << std::dec
                                             << " m=" << m << " op=" << op << " t=" << t;
      }
    }
  }
}

TEST(GemmHostRows, SubnormalIntermediateIsFlushedBeforeTheNextStep) {
  // Position 0 leaves -1e-39 (subnormal); the oracle goes on from -0.0, so position 1 gives
  // exactly the smallest normal value, where an unflushed sum would give 1.2754944e-38.
  // Rows alternate between that chain and an ordinary one, so clean and recomputed leaves
  // share one call.
  for (i64 m : {1, 4, 5, 13}) {
    for (i64 k : {2, 130, 300}) {
      const i64 n = 40;
      std::vector<float> A(sz(m * k), 0.0f), B(sz(k * n), 0.0f);
      for (i64 j = 0; j < n; ++j) {
        B[sz(0 * n + j)] = 1e-9f;
        B[sz(1 * n + j)] = 1.0f;
        // For k = 2 the last position is position 1, so this overwrites the 1.0 just set and the
        // odd columns get 0 there. For deeper k the matching value of A is 0, so the line has no
        // effect on the sums.
        B[sz((k - 1) * n + j)] = j % 2 == 0 ? 1.0f : 0.0f;
      }
      for (i64 i = 0; i < m; ++i) {
        // Even rows start with -1e-30 × 1e-9, which is subnormal. Odd rows start with 3e-9 and
        // never need a flush.
        A[sz(i * k + 0)] = i % 2 == 0 ? -1e-30f : 3.0f;
        A[sz(i * k + 1)] = std::numeric_limits<float>::min();
      }
      const std::vector<float> want =
          gh::gemm_oracle_at_leaf(A, B, 0, m, n, k, gh::standard_leaf_length(k));
      // Column 0 keeps its 1.0 at every k, so this checks that the oracle itself gives the
      // intended value before it is used as the reference.
      EXPECT_EQ(bits(want[0]), bits(std::numeric_limits<float>::min()));
      for (bool strict : {false, true}) {
        const std::vector<float> got = gh::gemm_host_rows(A, B, 0, m, n, k, strict);
        for (std::size_t t = 0; t < want.size(); ++t)
          ASSERT_EQ(bits(got[t]), bits(want[t]))
              << "m=" << m << " k=" << k << " t=" << t << " strict=" << strict;
      }
    }
  }
}

TEST(GemmHostRows, SmallAndPackedPathsAgree) {
  // The first four rows of a five-row product (packed path) equal the four-row product
  // (small-m path); n = 33 leaves one real column in the second panel.
  std::mt19937 rng(17);
  for (i64 k : {5, 200}) {
    const i64 n = 33;
    const std::vector<float> A = make_values(sz(5 * k), Flavour::Specials, rng),
                             B = make_values(sz(n * k), Flavour::Specials, rng);
    for (i64 op : {0, 1}) {
      const std::vector<float> five = gh::gemm_host_rows(A, B, op, 5, n, k, false);
      // Ops 0 and 1 store A row by row, so its first 4·k values are exactly the first four rows.
      // Under op 2 the same slice would hold the leading positions of all five rows.
      const std::vector<float> four = gh::gemm_host_rows(
          std::vector<float>(A.begin(), A.begin() + 4 * k), B, op, 4, n, k, false);
      for (std::size_t t = 0; t < four.size(); ++t)
        ASSERT_TRUE(same(five[t], four[t])) << "op=" << op << " k=" << k;
    }
  }
}

TEST(GemmHostRows, SmallMReadsRowMajorBInPlace) {
  // The small-m path reads B stored n × k without packing it, 8 rows by 8 positions at a
  // time: every remainder of rows (n mod 8) and of positions (leaf length mod 8), leaves cut
  // by real_k, and NaN, infinity and subnormal operands against the element rule.
  struct Shape {
    // A real_k of -1 asks for the full product; any other value here cuts the inner dimension.
    i64 m, n, k, real_k;
  };
  // With real_k = 131 the second leaf keeps three positions and the third none. With real_k = 7
  // the first leaf is cut to seven, and with real_k = 0 nothing is summed.
  const Shape shapes[] = {{1, 7, 7, -1},   {1, 9, 8, -1},     {2, 16, 13, -1},   {3, 17, 135, -1},
                          {4, 23, 300, -1}, {1, 2049, 1000, -1}, {1, 40, 300, 131}, {4, 15, 130, 7},
                          {2, 8, 256, 0}};
  std::mt19937 rng(61);
  for (const Shape& s : shapes) {
    for (int flavour = 0; flavour < 4; ++flavour) {
      // Values 0 to 2 are cast straight to a Flavour. The fourth pass starts from Plain and is
      // rescaled below.
      const Flavour f = flavour == 3 ? Flavour::Plain : static_cast<Flavour>(flavour);
      std::vector<float> A = make_values(sz(s.m * s.k), f, rng), B = make_values(sz(s.n * s.k), f, rng);
      if (flavour == 3) {
        // Huge A against subnormal B: an operand of B left unflushed would show at once.
        for (float& a : A) a = std::ldexp(a, 126);
        // The mask clears the exponent and keeps the sign and fraction, and the final | 1 stops
        // the fraction from being zero, so each value is subnormal and never a plain zero.
        for (float& b : B) b = std::bit_cast<float>((static_cast<std::uint32_t>(rng()) & 0x807fffffu) | 1u);
      }
      std::vector<float> want;
      if (s.real_k < 0) {
        want = gh::gemm_oracle_at_leaf(A, B, 1, s.m, s.n, s.k, gh::standard_leaf_length(s.k));
      } else {
        // The expected values are taken before the NaNs go into B, so a NaN in the result can be
        // blamed on the call under test.
        want = gh::gemm_oracle_right_zero_padded(A, B, 1, s.m, s.n, s.k, s.real_k);
        // Positions past real_k are never read.
        for (i64 p = s.real_k; p < s.k; ++p)
          for (i64 j = 0; j < s.n; ++j) B[sz(j * s.k + p)] = std::numeric_limits<float>::quiet_NaN();
      }
      for_each_worker_count([&](const std::string& workers) {
        // The output starts from a fixed value, so a cell that is never written shows up as a
        // mismatch.
        std::vector<float> C(sz(s.m * s.n), -7.0f);
        gh::gemm_host_rows_into(A.data(), B.data(), C.data(), 1, s.m, s.n, s.k, false, s.real_k);
        for (std::size_t t = 0; t < want.size(); ++t)
          ASSERT_TRUE(same(C[t], want[t])) << "m=" << s.m << " n=" << s.n << " k=" << s.k << " real_k=" << s.real_k
                                           << " flavour=" << flavour << " workers=" << workers << " t=" << t;
      });
    }
  }
}

TEST(GemmHostRows, RefusalsAndEmptyShapes) {
  const std::vector<float> A(64, 1.0f), B(64, 2.0f);
  std::vector<float> C(16, 42.0f);
  struct Case {
    i64 op, m, n, k;
    const char* message;
  } cases[] = {
      {3, 2, 2, 2, "gemm_host_rows: unknown op 3"},
      {-1, 2, 2, 2, "gemm_host_rows: unknown op -1"},
      {-1, -1, 2, 2, "gemm_host_rows: unknown op -1"},
      {0, -1, 2, 2, "gemm_host_rows: negative extent"},
      {1, 2, -1, 2, "gemm_host_rows: negative extent"},
      {2, 2, 2, -1, "gemm_host_rows: negative extent"},
  };
  // The order of the checks matters to the messages: with both a bad op and a negative m, the op
  // is reported. The output must still hold its fill value after a refusal, so arguments are
  // checked before anything is written.
  for (const Case& c : cases) {
    // An unset optional means that no exception was thrown, which keeps that case apart from a
    // refusal with the wrong text.
    std::optional<std::string> message;
    try {
      gh::gemm_host_rows_into(A.data(), B.data(), C.data(), c.op, c.m, c.n, c.k, false, -1);
    } catch (const deruzo::Refusal& e) {
      message = e.what();
    }
    EXPECT_EQ(message.value_or("(no refusal)"), c.message);
    for (float x : C) EXPECT_EQ(x, 42.0f) << "written despite the refusal";
  }
  gh::gemm_host_rows_into(A.data(), B.data(), C.data(), 0, 0, 4, 4, false, -1);
  gh::gemm_host_rows_into(A.data(), B.data(), C.data(), 1, 4, 0, 4, false, -1);
  for (float x : C) EXPECT_EQ(x, 42.0f) << "an empty product wrote";
  // k = 0 differs from an empty shape: the m × 2 cells exist and must be overwritten with +0.0, on
  // the small path (2 rows) and the packed one (6 rows).
  for (i64 m : {2, 6}) {
    std::vector<float> out(sz(m * 2), 42.0f);
    gh::gemm_host_rows_into(A.data(), B.data(), out.data(), 0, m, 2, 0, false, -1);
    for (float x : out) EXPECT_EQ(bits(x), 0u) << "k = 0 gives +0.0";
  }
}

TEST(GemmHostRows, ListEntryFallsBackToTheOracle) {
  std::mt19937 rng(21);
  const std::vector<float> A = make_values(12, Flavour::Plain, rng),
                           B = make_values(12, Flavour::Plain, rng);
  // op 3 reads like op 0.
  const std::vector<float> c3 = gh::gemm_host_rows(A, B, 3, 3, 4, 3, false);
  const std::vector<float> c0 = gh::gemm_host_rows(A, B, 0, 3, 4, 3, false);
  ASSERT_EQ(c3.size(), 12u);
  for (std::size_t t = 0; t < c0.size(); ++t) EXPECT_EQ(bits(c3[t]), bits(c0[t]));
  // The form that returns a vector does not refuse a negative extent as the pointer form does. A
  // negative m leaves no cells, while a negative k acts like k = 0 and gives 2 × 2 zeros.
  EXPECT_TRUE(gh::gemm_host_rows(A, B, 0, -1, 2, 2, false).empty());
  const std::vector<float> z = gh::gemm_host_rows(A, B, 0, 2, 2, -1, false);
  ASSERT_EQ(z.size(), 4u);
  for (float x : z) EXPECT_EQ(bits(x), 0u);
}

TEST(GemmHostRows, RightZeroPadded) {
  std::mt19937 rng(23);
  const std::vector<float> A(16, 1.0f), B(16, 1.0f);
  // The two values lie just outside the valid range for k = 4. The message carries the oracle's
  // name although the host function is called.
  for (i64 real_k : {-1, 5}) {
    try {
      gh::gemm_host_rows_right_zero_padded(A, B, 0, 2, 2, 4, real_k, false);
      ADD_FAILURE() << "real_k=" << real_k << " accepted";
    } catch (const deruzo::Refusal& e) {
      EXPECT_STREQ(e.what(), "gemm_oracle_right_zero_padded: real_k must be in [0, k]");
    }
  }
  // Positions at or past real_k are never read (NaN there would show), both paths and
  // several leaf cuts; real_k = k is the plain product, real_k = 0 gives +0.0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (i64 m : {3, 9, 64}) {
    for (i64 k : {100, 256, 4096}) {
      const i64 n = 45;
      for (i64 op : {0, 1, 2}) {
        // The cuts fall at the start, inside the first leaf, a few positions into a later leaf and
        // at the end: for k = 256, k / 2 + 3 = 131 leaves three positions in the second leaf.
        for (i64 real_k : {i64{0}, i64{1}, i64{100}, k / 2 + 3, k}) {
          if (real_k > k) continue;
          const Flavour f = real_k % 2 == 0 ? Flavour::Tiny : Flavour::Specials;
          std::vector<float> A = make_values(sz(m * k), f, rng);
          std::vector<float> B = make_values(sz(n * k), f, rng);
          // Computed while the operands are still intact; the loop below overwrites the tail of
          // both.
          const std::vector<float> want =
              gh::gemm_oracle_right_zero_padded(A, B, op, m, n, k, real_k);
          for (i64 p = real_k; p < k; ++p) {
            // The index follows the layout of the op, so the NaNs land on the same inner positions
            // however the operand is stored.
            for (i64 i = 0; i < m; ++i) A[sz(op == 2 ? p * m + i : i * k + p)] = nan;
            for (i64 j = 0; j < n; ++j) B[sz(op == 1 ? j * k + p : p * n + j)] = nan;
          }
          for_each_worker_count([&](const std::string& workers) {
            const std::vector<float> got =
                gh::gemm_host_rows_right_zero_padded(A, B, op, m, n, k, real_k, false);
            for (std::size_t t = 0; t < want.size(); ++t)
              ASSERT_TRUE(same(got[t], want[t]))
                  << "op=" << op << " m=" << m << " k=" << k << " real_k=" << real_k
                  << " workers=" << workers << " t=" << t;
          });
        }
      }
    }
  }
  // A single leaf cut short whose chain ends at -0.0 gives +0.0.
  for (i64 m : {2, 7}) {
    const i64 n = 3, k = 100;
    std::vector<float> A(sz(m * k), nan), B(sz(k * n), nan);
    // The one position that counts gives -1e-39, flushed to -0.0, and the + 0.0 of a cut leaf
    // makes it +0.0. The other positions are NaN, so reading one would also show.
    for (i64 i = 0; i < m; ++i) A[sz(i * k)] = -1e-30f;
    for (i64 j = 0; j < n; ++j) B[sz(j)] = 1e-9f;
    for (float x : gh::gemm_host_rows_right_zero_padded(A, B, 0, m, n, k, 1, false))
      EXPECT_EQ(bits(x), 0u);
  }
  // With zeros past real_k it equals the full product.
  const i64 m = 6, n = 5, k = 256, real_k = 100;
  std::vector<float> Az = make_values(sz(m * k), Flavour::Plain, rng),
                     Bz = make_values(sz(k * n), Flavour::Plain, rng);
  for (i64 p = real_k; p < k; ++p) {
    for (i64 i = 0; i < m; ++i) Az[sz(i * k + p)] = 0.0f;
    for (i64 j = 0; j < n; ++j) Bz[sz(p * n + j)] = 0.0f;
  }
  const std::vector<float> padded =
      gh::gemm_host_rows_right_zero_padded(Az, Bz, 0, m, n, k, real_k, false);
  const std::vector<float> full = gh::gemm_host_rows(Az, Bz, 0, m, n, k, false);
  for (std::size_t t = 0; t < full.size(); ++t) EXPECT_EQ(bits(padded[t]), bits(full[t]));
  // Short lists: the oracle with the same rule.
  const std::vector<float> short_b(Bz.begin(), Bz.begin() + 10);
  // With n = 0 there is no column to compute, so the result is empty and ten values of B are
  // enough.
  EXPECT_TRUE(gh::gemm_host_rows_right_zero_padded(Az, short_b, 0, m, 0, k, real_k, false).empty());
}

TEST(GemmHostRows, TileWritesOnlyItsRowsAndPanels) {
  // Rows [r0, r1) and panels [q0, q1) of a 70-column product: everything else untouched.
  std::mt19937 rng(29);
  const i64 m = 20, n = 70, k = 300, nb = 3;
  const std::vector<float> A = make_values(sz(m * k), Flavour::Specials, rng),
                           B = make_values(sz(k * n), Flavour::Specials, rng);
  // 70 columns need three panels of 32, so the packed B has room for 96 columns, of which the last
  // 26 are padding.
  std::vector<float> Ap(sz(m * k)), Bp(sz(nb * 32 * k));
  // ghr_tile reads only the packed copies, so both operands must be packed before the first tile
  // runs.
  gh::ghr_pack_a(A.data(), Ap.data(), 0, m, k, k, 0, m);
  gh::ghr_pack_b(B.data(), Bp.data(), 0, n, k, k, 0, nb);
  const std::vector<float> want =
      gh::gemm_oracle_at_leaf(A, B, 0, m, n, k, gh::standard_leaf_length(k));
  struct Case {
    i64 r0, r1, q0, q1;
  } cases[] = {{0, 20, 0, 3}, {3, 11, 1, 3}, {7, 8, 2, 3}, {0, 5, 0, 1}, {5, 5, 0, 3}};
  for (const Case& c : cases) {
    std::vector<float> C(sz(m * n), 42.0f);
    // Panels 1 to 2 stand for columns 32 to 69, and the range 5 to 5 has no rows and must write
    // nothing. Filling C with 42.0 for each case makes a stray write visible.
    gh::ghr_tile(Ap.data(), Bp.data(), C.data(), n, k, c.r0, c.r1, c.q0, c.q1, false, -1);
    for (i64 i = 0; i < m; ++i) {
      for (i64 j = 0; j < n; ++j) {
        // 32 · q1 can lie past the last column (96 against 70), but j stops at n, so padding
        // columns are never expected in C.
        const bool inside = i >= c.r0 && i < c.r1 && j >= 32 * c.q0 && j < 32 * c.q1;
        const float got = C[sz(i * n + j)];
        if (inside)
          ASSERT_TRUE(same(got, want[sz(i * n + j)])) << i << "," << j;
        else
          ASSERT_EQ(got, 42.0f) << "wrote outside: " << i << "," << j;
      }
    }
  }
  // The packed panel layout: value (q, p, c) at (q·k + p)·32 + c, zero past n.
  EXPECT_EQ(bits(Bp[sz((2 * k + 7) * 32 + 5)]), bits(plain_flush(B[sz(7 * n + 69)])));
  // Panel 2 starts at column 64, so lane 5 is column 69, the last real one, and lane 6 would be
  // column 70, which must be zero.
  EXPECT_EQ(bits(Bp[sz((2 * k + 7) * 32 + 6)]), 0u);
}

TEST(GemmHostRows, FoldInPlaceIsTheTreeLaneByLane) {
  std::mt19937 rng(31);
  for (i64 count : {1, 2, 3, 5, 7, 32, 33}) {
    const i64 len = 12;
    std::vector<float> buf = make_values(sz(count * len), Flavour::Plain, rng);
    std::vector<float> want(sz(len));
    // The buffer holds count rows of len values, and lane c is column c of it. Each lane is folded
    // on its own.
    for (i64 c = 0; c < len; ++c) {
      std::vector<float> lane;
      for (i64 t = 0; t < count; ++t) lane.push_back(buf[sz(t * len + c)]);
      // The expected folds are taken first because the call below overwrites the buffer.
      want[sz(c)] = gh::fold_balanced_tree(lane);
    }
    // The sums end up in the first len values of the buffer; the check looks at nothing beyond
    // them.
    gh::ghr_fold_in_place(buf.data(), count, len);
    for (i64 c = 0; c < len; ++c)
      EXPECT_EQ(bits(buf[sz(c)]), bits(want[sz(c)])) << "count=" << count;
  }
}
