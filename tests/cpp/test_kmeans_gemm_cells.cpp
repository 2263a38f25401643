// GEMM cells of the k-means package: leaf structure, flushing and op layouts against the
// leaf partial and the balanced fold.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "cluster/host/host_gemm_cells.hpp"
#include "common/flush.hpp"

namespace km = deruzo::cluster::host;
using deruzo::flush;

namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Normal values with about one in five scaled by 1000, so that the order of additions shows in the
// rounding, and about one in 41 replaced by a subnormal of random sign to exercise flushing.
std::vector<float> random_matrix(std::int64_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(count);
  for (auto& x : v) {
    x = nd(gen) * (gen() % 5 == 0 ? 1e3f : 1.0f);
    if (gen() % 41 == 0) x = std::bit_cast<float>(0x00000777u | (gen() % 2 ? 0x80000000u : 0u));
  }
  return v;
}

// A cell with leaf length L: the chain over each leaf, folded pairwise level by level.
float cell_ref(const std::vector<float>& a, const std::vector<float>& b, std::int64_t i, std::int64_t j,
               std::int64_t m, std::int64_t n, std::int64_t K, std::int64_t leaf, bool a_t, bool b_t) {
  std::vector<float> parts;
  // The last leaf takes what is left: K = 300 with leaf 128 gives lengths 128, 128 and 44.
  for (std::int64_t lo = 0; lo < K; lo += leaf) {
    float z = 0.0f;
    for (std::int64_t p = lo; p < std::min(lo + leaf, K); ++p) {
      // A transposed operand is the same flat buffer read with the other stride: A is then K x m
      // and B is n x K.
      const float av = a_t ? a[p * m + i] : a[i * K + p];
      const float bv = b_t ? b[j * K + p] : b[p * n + j];
      // Inputs and each running value are flushed, and fma rounds only once. A separate multiply
      // and add would give different bits.
      z = flush(std::fma(flush(av), flush(bv), z));
    }
    parts.push_back(z);
  }
  while (parts.size() > 1) {
    std::vector<float> next;
    for (std::size_t q = 0; q + 1 < parts.size(); q += 2) next.push_back(flush(flush(parts[q]) + flush(parts[q + 1])));
    // An odd last part moves up a level without an addition. Three parts fold as (p0 + p1) + p2,
    // and the eight leaves of K = 1000 as 8, 4, 2, 1.
    if (parts.size() % 2) next.push_back(parts.back());
    parts = next;
  }
  return parts.empty() ? 0.0f : flush(parts[0]);
}

}  // namespace

TEST(KMeansGemmCells, OpsMatchTheLeafTree) {
  struct Case {
    std::int64_t m, n, K, leaf;
  } cases[] = {{3, 5, 1, 1}, {4, 9, 128, 128}, {2, 17, 129, 128}, {3, 3, 300, 128}, {5, 2, 1000, 128}};
  for (const Case& c : cases) {
    const auto a = random_matrix(c.m * c.K, static_cast<std::uint32_t>(c.K));
    const auto b = random_matrix(c.K * c.n, static_cast<std::uint32_t>(c.K + 1));
    // Op 1 reads B transposed and op 2 reads A transposed; op 3 is expected to match op 0, with
    // neither transposed.
    for (std::int64_t op : {0, 1, 2, 3}) {
      const auto got = km::host_gemm_oracle(a, b, op, c.m, c.n, c.K);
      ASSERT_EQ(static_cast<std::int64_t>(got.size()), c.m * c.n);
      for (std::int64_t i = 0; i < c.m; ++i)
        for (std::int64_t j = 0; j < c.n; ++j)
          ASSERT_EQ(bits(got[i * c.n + j]), bits(cell_ref(a, b, i, j, c.m, c.n, c.K, c.leaf, op == 2, op == 1)))
              << "op " << op << " K " << c.K << " cell " << i << "," << j;
    }
  }
}

TEST(KMeansGemmCells, LongInnerDimensions) {
  // 131072 forms 1024 leaves of 128; 131073 forms leaves of 129 (1017 leaves).
  for (std::int64_t K : {131072, 131073}) {
    const auto a = random_matrix(K, 5);
    const auto b = random_matrix(K * 2, 6);
    const auto got = km::host_gemm_oracle(a, b, 0, 1, 2, K);
    // With leaves of 128, K = 131073 would need 1025 of them. At 129, the first 1016 leaves cover
    // 131064 terms and the last one holds 9.
    const std::int64_t leaf = K == 131072 ? 128 : 129;
    for (std::int64_t j = 0; j < 2; ++j) EXPECT_EQ(bits(got[j]), bits(cell_ref(a, b, 0, j, 1, 2, K, leaf, false, false)));
  }
}

TEST(KMeansGemmCells, LeafRowEqualsTheLeafPartial) {
  const std::int64_t m = 3, n = 21, K = 300;
  const auto a = random_matrix(m * K, 8);
  const auto b = random_matrix(K * n, 9);
  const std::int64_t leaves = 3;
  for (std::int64_t op : {0, 2}) {
    // The fill value 5.0 makes a cell that _leaf_row fails to write stand out from a real partial.
    std::vector<float> partials(m * leaves * n, 5.0f);
    for (std::int64_t t = 0; t < m * leaves; ++t) km::_leaf_row(a, b, op, m, n, K, t, partials);
    for (std::int64_t t = 0; t < m * leaves; ++t) {
      // Rows are grouped by leaf first, t = l * m + i. For m = 3, t = 7 is row 1 of leaf 2, which
      // covers inner indices 256 to 299.
      const std::int64_t i = t % m, l = t / m;
      for (std::int64_t j = 0; j < n; ++j)
        ASSERT_EQ(bits(partials[t * n + j]),
                  bits(km::oracle_leaf_partial(a, b, op, i, j, m, n, K, l * 128, std::min(l * 128 + 128, K))));
    }
  }
}

TEST(KMeansGemmCells, EdgeShapes) {
  std::vector<float> none;
  EXPECT_TRUE(km::host_gemm_oracle(none, none, 0, 0, 5, 3).empty());
  EXPECT_TRUE(km::host_gemm_oracle(none, none, 0, 4, 0, 3).empty());
  // An inner dimension of zero still yields all m * n cells, each +0, whereas a zero m or n yields
  // no cells.
  const auto zeros = km::host_gemm_oracle(none, none, 0, 2, 3, 0);
  ASSERT_EQ(zeros.size(), 6u);
  for (float v : zeros) EXPECT_EQ(bits(v), 0u);
  // A subnormal input acts as a signed zero; -0 products from +0 give +0.
  std::vector<float> a = {std::bit_cast<float>(0x80000010u)}, b = {1e30f};
  // Unflushed, this product would be about -2.2e-14, so a zero result proves that the input was
  // flushed before multiplying.
  EXPECT_EQ(bits(km::host_gemm_oracle(a, b, 0, 1, 1, 1)[0]), 0u);
  std::vector<float> mz = {-0.0f}, one = {1.0f};
  // The chain starts at +0, and -0 + +0 rounds to +0, so the sign of the product is lost.
  EXPECT_EQ(bits(km::host_gemm_oracle(mz, one, 0, 1, 1, 1)[0]), 0u);
}
