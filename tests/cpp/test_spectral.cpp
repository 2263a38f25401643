// The spectral package: graph operations, the k-NN connectivity graph, the Laplacian
// operator and its kernels, the Ritz solve and the restarted Lanczos embedding.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "spectral/host/spectral_oracle.hpp"
#include "spectral/impl/sparse/op/coo_ops.hpp"
#include "test_support.hpp"

using deruzo::spectral::host::CooGraph;
using test_support::bits;
using test_support::refusal_of;
namespace sh = deruzo::spectral::host;
namespace sp = deruzo::spectral::impl::sparse;
namespace op = deruzo::spectral::impl::sparse::op;
namespace gh = deruzo::gemm::host;

namespace {

// Stores the triples as given, with no sort or range check, so a test can hand over repeated or
// out-of-range entries on purpose.
CooGraph graph(std::int64_t n, std::vector<std::int32_t> r, std::vector<std::int32_t> c, std::vector<float> v) {
  return CooGraph{n, std::move(r), std::move(c), std::move(v)};
}

// The undirected path 0 - 1 - ... - (n-1), weight 1, both directions.
CooGraph path(std::int64_t n) {
  CooGraph g;
  g.n = n;
  // Each edge adds its two directions together, which leaves the entries already in
  // row-then-column order: n = 3 gives (0,1), (1,0), (1,2), (2,1). With n of 0 or 1 there is no
  // edge and the arrays stay empty.
  for (std::int32_t i = 0; i + 1 < n; ++i) {
    g.rows.insert(g.rows.end(), {i, i + 1});
    g.cols.insert(g.cols.end(), {i + 1, i});
    g.vals.insert(g.vals.end(), {1.0f, 1.0f});
  }
  return g;
}

// Two Gaussian blobs of `half` rows each in d dimensions, `gap` apart.
std::vector<float> blobs(std::int64_t half, std::int64_t d, float gap, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> z(0.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(2 * half * d));
  // The gap is added to every coordinate of the second half, so the centres lie gap * sqrt(d)
  // apart, about 6.7 for gap 3 in 5 dimensions.
  for (std::int64_t i = 0; i < 2 * half; ++i)
    for (std::int64_t j = 0; j < d; ++j) x[i * d + j] = z(g) + (i >= half ? gap : 0.0f);
  return x;
}

}  // namespace

TEST(SpectralCoo, SortOrdersByRowThenColumnAndKeepsRepeatsInInputOrder) {
  // The pair (0, 1) comes twice, with 30 before 40, and must leave the sort in that order; an
  // unstable sort could swap them.
  const CooGraph s = op::coo_sort(graph(3, {1, 0, 0, 0}, {0, 2, 1, 1}, {10, 20, 30, 40}));
  EXPECT_EQ(s.rows, (std::vector<std::int32_t>{0, 0, 0, 1}));
  EXPECT_EQ(s.cols, (std::vector<std::int32_t>{1, 1, 2, 0}));
  EXPECT_EQ(s.vals, (std::vector<float>{30, 40, 20, 10}));
}

TEST(SpectralCoo, OutOfRangeIndexTakesTheMergePathAndSortsLast) {
  // Row -1 reads as 2^32 - 1, so it orders after every valid row; ties stay in input order.
  const CooGraph s = op::coo_sort(graph(3, {2, -1, 0, 2, -1}, {1, 0, 2, 0, 0}, {1, 2, 3, 4, 5}));
  EXPECT_EQ(s.rows, (std::vector<std::int32_t>{0, 2, 2, -1, -1}));
  EXPECT_EQ(s.cols, (std::vector<std::int32_t>{2, 0, 1, 0, 0}));
  // The values number the entries by input position, so this list is the permutation itself: the
  // two (-1, 0) entries end last, with 2 still ahead of 5.
  EXPECT_EQ(s.vals, (std::vector<float>{3, 4, 1, 2, 5}));
}

TEST(SpectralCoo, EmptyGraphAndRowPointer) {
  const CooGraph s = op::coo_sort(graph(4, {}, {}, {}));
  EXPECT_EQ(s.n, 4);
  EXPECT_TRUE(s.vals.empty());
  // The row pointer has n + 1 entries even without any edge, down to the single 0 for n = 0. An
  // empty row repeats the offset before it, as row 1 does in {0, 2, 2, 3}.
  EXPECT_EQ(op::sorted_coo_to_csr(s), (std::vector<std::int32_t>(5, 0)));
  EXPECT_EQ(op::sorted_coo_to_csr(graph(0, {}, {}, {})), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(op::sorted_coo_to_csr(graph(3, {0, 0, 2}, {1, 2, 2}, {1, 1, 1})),
            (std::vector<std::int32_t>{0, 2, 2, 3}));
}

TEST(SpectralCoo, RemoveZeroDropsBothZerosAndKeepsNaN) {
  const float nan = std::nanf("");
  // The match is by float equality: -0.0f equals 0.0f and goes, while NaN equals nothing and
  // stays.
  const CooGraph s = op::coo_remove_scalar(graph(2, {0, 0, 1, 1}, {0, 1, 0, 1}, {0.0f, -0.0f, nan, 2.0f}), 0.0f);
  EXPECT_EQ(s.rows, (std::vector<std::int32_t>{1, 1}));
  // NaN differs from itself, so comparing the whole value vector would fail even on the right
  // result.
  EXPECT_TRUE(std::isnan(s.vals[0]));
  EXPECT_EQ(s.vals[1], 2.0f);
}

TEST(SpectralCoo, ScreenRefusalsInOrder) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<std::int32_t> r, c;
    std::vector<float> v;
    std::int64_t n, k;
    std::string message;
  };
  // Several cases break two rules at once to fix which one is reported. Values are screened before
  // indices: the infinity at column 10 is named as non-finite, and only with a finite value there
  // does the index message appear. Within a screen the first bad entry wins, and -0.0f does not
  // count as negative, so the second case names entry 1.
  const std::vector<Case> cases = {
      {{0, 0}, {1, 1}, {nan, -1.0f}, 10, 3,
       "spectral: connectivity_graph has a non-finite value at entry 0 -- refused by name"},
      {{0, 9}, {1, 1}, {-0.0f, -1e-30f}, 10, 3,
       "spectral: connectivity_graph has a negative value at entry 1 -- refused by name (sqrt of a negative degree "
       "is NaN in theirs)"},
      {{0, 3}, {1, 10}, {1.0f, INFINITY}, 10, 3,
       "spectral: connectivity_graph has a non-finite value at entry 1 -- refused by name"},
      {{0, 3}, {1, 10}, {1.0f, 1.0f}, 10, 3, "connectivity_graph: entry 1 has (row, col) = (3, 10) outside [0, 10)"},
      {{0}, {1}, {1.0f}, 10, 3, ""},
      {{0}, {1}, {1.0f}, 5, 3, "lanczos: need n_components + 1 < ncv <= n, got ncv=2 n_components=3 n=5"},
      {{0}, {1}, {1.0f}, 10, 10, ""},
      {{0}, {1}, {1.0f}, 10, 0, "lanczos: need 1 <= n_components < n, got 0 for n=10"},
      {{0}, {1}, {1.0f}, 10, INT64_MIN, "lanczos: need 1 <= n_components < n, got -9223372036854775808 for n=10"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of([&] { sp::host_validate_connectivity_coo(c.r, c.c, c.v, c.n, c.k); }), c.message)
        << "n=" << c.n << " k=" << c.k;
}

TEST(SpectralCoo, KrylovSize) {
  struct Case {
    std::int64_t n, k, ncv;
  };
  // The expected sizes all fit min(n - k, max(2k + 1, 20)): 30 and 2 give 20, 100 and 10 give 21,
  // 30 and 12 give 30 - 12 = 18. In the last case 2k + 1 does not fit in int64, yet the answer
  // must still be n - k, so a plain evaluation of the formula would overflow.
  for (const Case& c : std::vector<Case>{{30, 2, 20}, {30, 12, 18}, {100, 10, 21}, {10, 3, 7}, {5, 3, 2},
                                         {INT64_MAX, INT64_MAX / 2 + 1, INT64_MAX / 2}})
    EXPECT_EQ(sp::host_ncv(c.n, c.k), c.ncv) << c.n << " " << c.k;
}

TEST(SpectralKnnGraph, SmallCases) {
  // One neighbour: every row finds itself.
  CooGraph g = sh::host_create_connectivity_graph(std::vector<float>{0, 0, 5, 5, 9, 1}, 3, 2, 1);
  EXPECT_EQ(g.rows, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(g.cols, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(g.vals, (std::vector<float>{1, 1, 1}));
  // Points 0, 1, 3 with two neighbours: 2 -> 1 is one-way.
  g = sh::host_create_connectivity_graph(std::vector<float>{0, 1, 3}, 3, 1, 2);
  // The neighbour lists are {0, 1}, {1, 0} and {2, 1}. Pairs found from both sides weigh 1, as
  // does each point with itself; 2 lists 1 but 1 does not list 2, so that edge is stored in both
  // directions with weight 0.5.
  EXPECT_EQ(g.rows, (std::vector<std::int32_t>{0, 0, 1, 1, 1, 2, 2}));
  EXPECT_EQ(g.cols, (std::vector<std::int32_t>{0, 1, 0, 1, 2, 1, 2}));
  EXPECT_EQ(g.vals, (std::vector<float>{1, 1, 1, 1, 0.5f, 0.5f, 1}));
  // All rows as neighbours: every pair mutual.
  g = sh::host_create_connectivity_graph(std::vector<float>{0, 1, 3, 7}, 4, 1, 4);
  EXPECT_EQ(g.vals, std::vector<float>(16, 1.0f));
}

TEST(SpectralKnnGraph, Refusals) {
  const std::vector<float> x = {0, 1, 2, 3, 4, 5};
  std::vector<float> inf = x;
  // Two bad values in a row: the refusal must name index 4, the first of them.
  inf[4] = INFINITY;
  inf[5] = std::nanf("");
  struct Case {
    std::vector<float> x;
    std::int64_t n, d, k;
    std::string message;
  };
  const std::vector<Case> cases = {
      {x, 0, 2, 1, "spectral: dataset must be n_samples x n_features with both positive"},
      {x, 2, 2, 1, "spectral: dataset length does not match n_samples x n_features"},
      {x, 3, 2, 4, "spectral: n_neighbors=4 must satisfy 1 <= n_neighbors <= n_samples (3)"},
      {x, 3, 2, 0, "spectral: n_neighbors=0 must satisfy 1 <= n_neighbors <= n_samples (3)"},
      {inf, 3, 2, 2, "spectral: dataset has a non-finite value at index 4 -- refused by name (a NaN may not reach a card)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of([&] { sh::host_create_connectivity_graph(c.x, c.n, c.d, c.k); }), c.message);
  // 4294967296 is 2^32, which narrows to 0 in an int32, so the count has to be judged at 64 bits
  // before any narrowing.
  EXPECT_EQ(refusal_of([] { sh::host_refuse_past_int32(4294967296); }),
            "spectral embedding: the graph would hold 4294967296 entries, past the int32 range; refused by name");
  EXPECT_EQ(refusal_of([] { sh::host_refuse_past_int32(2147483647); }), "");
}

TEST(SpectralLaplacian, CompletionDegreesAndNormalisation) {
  // 0 - 1 (weight 2), 1 - 2 (weight 3), node 3 isolated, self loop of 4 at node 2.
  const CooGraph g = graph(4, {1, 0, 2, 1, 2}, {0, 1, 1, 2, 2}, {2, 2, 3, 3, 4});
  const sh::HostLaplacian plain = sh::host_laplacian(g, false);
  // Only node 2 comes with a diagonal entry. The other three are added, which takes the 5 input
  // entries to 8 and gives the isolated node 3 a row of its own.
  EXPECT_EQ(plain.row_ptr, (std::vector<std::int32_t>{0, 2, 5, 7, 8}));
  EXPECT_EQ(plain.cols, (std::vector<std::int32_t>{0, 1, 0, 1, 2, 1, 2, 3}));
  // M = -L: diagonal -(degree - self loop), off-diagonal +weight; the isolated node -0.
  EXPECT_EQ(plain.vals, (std::vector<float>{-2, 2, 2, -5, 3, 3, -3, -0.0f}));
  // -0.0f compares equal to 0.0f, so the vector comparison above cannot see the sign; the bits
  // can.
  EXPECT_EQ(bits(plain.vals[7]), 0x80000000u);
  EXPECT_TRUE(plain.degree_sqrt.empty());

  const sh::HostLaplacian norm = sh::host_laplacian(g, true);
  const float s0 = std::sqrt(2.0f), s1 = std::sqrt(5.0f), s2 = std::sqrt(3.0f);
  // The roots are of degrees without the self loop, so node 2 has sqrt(3), not sqrt(7). The
  // isolated node gets 1 instead of 0, which keeps a division by its root finite.
  EXPECT_EQ(norm.degree_sqrt, (std::vector<float>{s0, s1, s2, 1.0f}));
  // The order of operations is part of the expected result: the row's reciprocal root is applied
  // first, then the column's, each product rounded. Mirrored entries such as (0, 1) and (1, 0)
  // therefore take a and b swapped, and may differ in the last bit.
  const auto off = [](float w, float a, float b) { return -((1.0f / b) * ((1.0f / a) * -w)); };
  EXPECT_EQ(norm.vals, (std::vector<float>{-1.0f, off(2, s0, s1), off(2, s1, s0), -1.0f, off(3, s1, s2),
                                           off(3, s2, s1), -1.0f, -1.0f}));
}

TEST(SpectralLaplacian, RepeatedPairRefusedAfterCompletionAndSort) {
  // The repeats of (0, 1) stand apart in the input and carry different weights, 1 and 5; neither
  // hides them. The second call repeats a self loop and runs without normalisation, so the refusal
  // does not depend on that flag.
  EXPECT_EQ(refusal_of([] { sh::host_laplacian(graph(2, {0, 1, 0}, {1, 0, 1}, {1, 1, 5}), true); }),
            "connectivity_graph: repeated (row, col) pair (0, 1) -- refused by name (DEVIATION 775)");
  EXPECT_EQ(refusal_of([] { sh::host_laplacian(graph(3, {2, 0, 2}, {2, 1, 2}, {1, 1, 1}), false); }),
            "connectivity_graph: repeated (row, col) pair (2, 2) -- refused by name (DEVIATION 775)");
}

TEST(SpectralKernels, SpmvFoldsEachRowOver32Lanes) {
  // One row of 40 entries: lane l holds positions l and l + 32.
  CooGraph g;
  g.n = 40;
  for (std::int32_t j = 0; j < 40; ++j) {
    g.rows.push_back(0);
    g.cols.push_back(j);
    // The zeros are placeholders: the Laplacian is built only for its row layout, and its values
    // are overwritten with random ones below.
    g.vals.push_back(0.0f);
  }
  sh::HostLaplacian L = sh::host_laplacian(g, false);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  for (float& v : L.vals) v = u(rng);
  std::vector<float> x(40);
  for (float& v : x) v = u(rng);
  float lane[32] = {};
  for (int p = L.row_ptr[0]; p < L.row_ptr[1]; ++p)
    lane[(p - L.row_ptr[0]) % 32] = test_support::fl(std::fma(L.vals[p], x[L.cols[p]], lane[(p - L.row_ptr[0]) % 32]));
  // Folds the upper half onto the lower, 16 lanes, then 8, 4, 2 and 1, until the sum is in lane 0.
  // Float addition is not associative, so a left-to-right sum of the lanes could give other bits.
  for (int s = 16; s >= 1; s /= 2)
    for (int i = 0; i < s; ++i) lane[i] = test_support::fl(lane[i] + lane[i + s]);
  EXPECT_EQ(bits(sh::host_spmv(L, x)[0]), bits(lane[0]));
  // A default Laplacian has no rows, so the product is empty although x has 40 elements.
  EXPECT_TRUE(sh::host_spmv(sh::HostLaplacian{}, x).empty());
}

TEST(SpectralKernels, DotBlocksAreTheGemmLeaves) {
  std::mt19937 rng(7);
  // The lengths straddle the changes of block layout: 128 is the last single block, and 131072 is
  // the last length cut into blocks of 128.
  for (const std::int64_t n : {1, 5, 128, 129, 131072, 128 * 1024 + 1}) {
    std::vector<float> x = test_support::make_values(n, test_support::Flavour::Tiny, rng);
    std::vector<float> y = test_support::make_values(n, test_support::Flavour::Plain, rng);
    const float d = sh::host_dot(x, y, n);
    EXPECT_EQ(bits(d), bits(gh::gemm_oracle_cell(x, y, 1, 0, 0, 1, 1, n, gh::standard_leaf_length(n)))) << n;
    // The block length written out: 128 + 1 is two blocks, 128·1024 + 1 is 1016 blocks of 129.
    const std::int64_t b = n <= 128 ? n : (n <= 131072 ? 128 : 129);
    // One partial sum per block, the last possibly short: 131073 = 1016 * 129 + 9, so its final
    // block has 9 terms. Each chain starts at zero, and the balanced fold then joins the blocks.
    std::vector<float> part;
    for (std::int64_t j0 = 0; j0 < n; j0 += b) {
      float acc = 0.0f;
      for (std::int64_t j = j0; j < std::min(j0 + b, n); ++j)
        acc = test_support::fl(std::fma(test_support::fl(x[j]), test_support::fl(y[j]), acc));
      part.push_back(acc);
    }
    EXPECT_EQ(bits(d), bits(gh::fold_balanced_tree(part))) << n;
  }
  // An empty dot product is +0, checked by its bits.
  EXPECT_EQ(bits(sh::host_dot({}, {}, 0)), 0u);
  // A subnormal element reads as zero of its sign.
  const std::vector<float> tiny = {1e-40f, 1.0f}, big = {1e30f, 2.0f};
  EXPECT_EQ(sh::host_dot(tiny, big, 2), 2.0f);
}

TEST(SpectralKernels, BasisProductsOnTheGemmEqualDotsOfCopiedRowsAndColumns) {
  // The Lanczos products (c = V·u, u - Vᵀ·c, x = sᵀ·V) on gemm_host_rows against the plain
  // host_dot over copied rows and columns, for every worker count.
  for (const std::int64_t n : {7, 129, 70000}) {
    const std::int64_t rows = 13, k = 4;
    const std::vector<float> V = test_support::random_values(rows * n, 11);
    const std::vector<float> u = test_support::random_values(n, 12);
    const std::vector<float> s = test_support::random_values(rows * k, 13);
    std::vector<float> c(rows), q(n), x(k * n);
    // The reference has to be built in this order, since q below is made from c.
    for (std::int64_t r = 0; r < rows; ++r) c[r] = sh::host_dot(sh::_row(V, r, n), u, n);
    for (std::int64_t j = 0; j < n; ++j) {
      // Columns of V are strided in memory, so they are copied out before the dot product.
      std::vector<float> col(rows);
      for (std::int64_t r = 0; r < rows; ++r) col[r] = V[r * n + j];
      q[j] = sh::host_dot(col, c, rows);
      for (std::int64_t a = 0; a < k; ++a) {
        std::vector<float> scol(rows);
        for (std::int64_t r = 0; r < rows; ++r) scol[r] = s[r * k + a];
        // x holds one Ritz vector after another, n values each, while s keeps the k coefficients
        // of a basis row side by side.
        x[a * n + j] = sh::host_dot(scol, col, rows);
      }
    }
    test_support::for_each_worker_count([&](const std::string& w) {
      // Op 1 multiplies by the transposed second operand and gives u against each row of V; op 0
      // in the next call gives c times V, one value per column. That second result is only the
      // product, not yet subtracted from u.
      const std::vector<float> gc = gh::gemm_host_rows(u, V, 1, 1, rows, n, false);
      const std::vector<float> gq = gh::gemm_host_rows(c, V, 0, 1, n, rows, false);
      const std::vector<float> gx = sh::_host_ritz_vectors(s, V, k, n, rows);
      for (std::int64_t r = 0; r < rows; ++r) ASSERT_EQ(bits(gc[r]), bits(c[r])) << n << " " << w;
      for (std::int64_t j = 0; j < n; ++j) ASSERT_EQ(bits(gq[j]), bits(q[j])) << n << " " << w;
      for (std::int64_t j = 0; j < k * n; ++j) ASSERT_EQ(bits(gx[j]), bits(x[j])) << n << " " << w;
    });
  }
}

TEST(SpectralRitz, LargeMatrixIsScaledByPowersOfTwoAndUnscaled) {
  // T with largest magnitude 2^40 is solved as T · 2^-41: the same vectors, values times 2^41.
  const std::int64_t ncv = 12, k = 3;
  std::vector<float> a = test_support::random_values(ncv, 5, -0.45f, 0.45f), b = test_support::random_values(ncv, 6, -0.3f, 0.3f);
  // Pins the largest magnitude at 0.5, above the random ranges of 0.45 and 0.3, so the scaled copy
  // peaks at exactly 0.5 * 2^41 = 2^40.
  a[3] = 0.5f;
  std::vector<float> A = a, B = b;
  for (float& v : A) v *= 0x1p41f;
  for (float& v : B) v *= 0x1p41f;
  for (const std::int64_t which : {0, 2}) {
    const sh::RitzSolve small = sh::_host_solve_ritz(a, b, {}, false, k, which, ncv);
    const sh::RitzSolve large = sh::_host_solve_ritz(A, B, {}, false, k, which, ncv);
    // Multiplying by a power of two changes only exponents, so the vectors and sweep counts can be
    // asked to match exactly, not just closely.
    EXPECT_EQ(large.s, small.s);
    EXPECT_EQ(large.sweeps, small.sweeps);
    for (std::int64_t j = 0; j < k; ++j) EXPECT_EQ(large.w[j], small.w[j] * 0x1p41f);
  }
}

TEST(SpectralRitz, SelectionTiesArrowAndWhich) {
  const std::int64_t ncv = 20, k = 3;
  // With beta all zero the matrix is diagonal: its eigenvalues are the alphas and its eigenvectors
  // unit vectors, so each selected pair can be traced to a position.
  std::vector<float> alpha(ncv), beta(ncv, 0.0f);
  for (std::int64_t i = 0; i < ncv; ++i) alpha[i] = static_cast<float>(i) - 5.0f;
  alpha[4] = alpha[9] = 30.0f;
  // The two equal largest values: diagonal position 9's pair comes first.
  sh::RitzSolve top = sh::_host_solve_ritz(alpha, beta, {}, false, k, 0, ncv);
  // Which 0 takes the largest values, listed in ascending order: 14 from position 19, then the two
  // 30s. Row r, column j of s is s[r * k + j], so the checks below place the ones at rows 19, 9
  // and 4 for columns 0, 1 and 2.
  EXPECT_EQ(top.w, (std::vector<float>{14.0f, 30.0f, 30.0f}));
  EXPECT_EQ(top.s[9 * k + 1], 1.0f);
  EXPECT_EQ(top.s[4 * k + 2], 1.0f);
  EXPECT_EQ(top.s[19 * k + 0], 1.0f);
  // Which 2 takes the smallest values, again ascending; they sit at positions 0, 1 and 2.
  const sh::RitzSolve low = sh::_host_solve_ritz(alpha, beta, {}, false, k, 2, ncv);
  EXPECT_EQ(low.w, (std::vector<float>{-5.0f, -4.0f, -3.0f}));
  EXPECT_EQ(refusal_of([&] { sh::_host_solve_ritz(alpha, beta, {}, false, k, 1, ncv); }),
            "oracle: which not implemented");
  // The arrow couples row and column k to the first k: a dense leading block changes the
  // values; its entries at (k, j) are those of beta_k.
  const std::vector<float> bk = {0.5f, -0.25f, 0.125f};
  const sh::RitzSolve arrow = sh::_host_solve_ritz(alpha, beta, bk, true, k, 2, ncv);
  EXPECT_NE(arrow.w, low.w);
  // With a zero last argument the coupling vector is all zeros and the residual is +0, so the bits
  // are compared.
  const sh::Residual none = sh::_host_residual(top.s, k, ncv, 0.0f);
  EXPECT_EQ(none.beta_k, std::vector<float>(k, 0.0f));
  EXPECT_EQ(bits(none.res), 0u);
}

TEST(SpectralLanczos, StartVectorAndHistories) {
  const CooGraph g = path(30);
  // A first residual not above tol ends at once.
  const sh::OracleResult once = sh::oracle_embedding(g, 2, true, false, 1e30f, 0);
  EXPECT_EQ(once.restarts, 0);
  EXPECT_EQ(once.alpha_history.size(), 20u);
  EXPECT_EQ(once.beta_history.size(), 20u);
  EXPECT_EQ(once.residual_history.size(), 1u);
  EXPECT_TRUE(once.converged);
  // These literals pin the generator for seed 0; a change in it would alter every later result of
  // the run.
  EXPECT_EQ(once.start_vector[0], 0.33816659f);
  EXPECT_EQ(once.start_vector[1], 0.85867643f);
  EXPECT_EQ(once.start_vector[2], 0.11845958f);
  // Each entry is a multiple of 2^-24: scaling by 2^24, rounding and scaling back must return it
  // unchanged.
  for (const float v : once.start_vector) EXPECT_EQ(v, std::ldexp(std::round(std::ldexp(v, 24)), -24));
  EXPECT_EQ(sh::oracle_embedding(g, 2, true, false, 1e30f, 1).start_vector[0], 0.56656152f);

  const std::int64_t k = 3, ncv = 20;
  const sh::OracleResult r = sh::oracle_embedding(g, k, false, false, 1e-5f, 0);
  // Without a restart the size checks below would say nothing about what a restart adds.
  EXPECT_GT(r.restarts, 0);
  const auto per = static_cast<std::size_t>(r.restarts);
  // The first pass records ncv coefficients. A restart keeps k directions and computes only the
  // other ncv - k = 17, so two restarts would give 20 + 34 = 54 entries.
  EXPECT_EQ(r.alpha_history.size(), ncv + per * (ncv - k));
  EXPECT_EQ(r.beta_history.size(), ncv + per * (ncv - k));
  // Residuals, sweep counts and Ritz values are recorded once per Ritz solve: the first one and
  // one for each restart.
  EXPECT_EQ(r.residual_history.size(), 1 + per);
  EXPECT_EQ(r.sweep_history.size(), 1 + per);
  EXPECT_EQ(r.ritz_value_history.size(), k * (1 + per));
  EXPECT_TRUE(r.converged);
  // The path's Laplacian eigenvalues 2 - 2cos(pi j / 30), negated, the largest last.
  for (std::int64_t j = 0; j < k; ++j)
    EXPECT_NEAR(r.eigenvalues[k - 1 - j], -(2.0 - 2.0 * std::cos(std::numbers::pi * j / 30.0)), 2e-5) << j;
}

TEST(SpectralLanczos, EmbeddingLayoutAndRefusals) {
  const CooGraph g = path(30);
  const sh::OracleResult full = sh::oracle_embedding(g, 2, true, false, 1e-5f, 4);
  const sh::OracleResult drop = sh::oracle_embedding(g, 2, true, true, 1e-5f, 4);
  ASSERT_EQ(full.embedding_cols, 2);
  ASSERT_EQ(drop.embedding_cols, 1);
  // Ritz vectors are stored one after another, 30 values each, while the embedding is stored by
  // row and in reverse order: the last vector becomes column 0. Dropping a column removes that
  // one, so the remaining column must match the first Ritz vector of the full run, which used the
  // same seed.
  for (std::int64_t i = 0; i < 30; ++i) {
    const float x1 = test_support::fl(full.ritz_vectors[30 + i] / full.degree_sqrt[i]);
    const float x0 = test_support::fl(full.ritz_vectors[i] / full.degree_sqrt[i]);
    EXPECT_EQ(bits(full.embedding[i * 2]), bits(x1));
    EXPECT_EQ(bits(full.embedding[i * 2 + 1]), bits(x0));
    EXPECT_EQ(bits(drop.embedding[i]), bits(x0));
  }
  // Here n - k is 0, which leaves no room for a Krylov basis, so the refusal speaks of ncv and not
  // of the component count.
  EXPECT_EQ(refusal_of([] { sh::oracle_embedding(path(10), 10, true, false, 1e-5f, 0); }),
            "Please set `ncv` to a value in (0, n_samples)");
  EXPECT_EQ(refusal_of([] { sh::oracle_embedding(graph(30, {0, 0}, {1, 1}, {1, 2}), 2, true, false, 1e-5f, 0); }),
            "connectivity_graph: repeated (row, col) pair (0, 1) -- refused by name (DEVIATION 775)");
}

TEST(SpectralLanczos, SameBitsForEveryWorkerCount) {
  const std::int64_t half = 3000, d = 5;
  const std::vector<float> x = blobs(half, d, 3.0f, 21);
  std::vector<float> first;
  test_support::for_each_worker_count([&](const std::string& w) {
    std::vector<float> e;
    ASSERT_EQ(sh::host_spectral_embedding_dataset(x, 2 * half, d, 4, 12, true, false, 9, e, 1e-4f), 4);
    // The first worker count supplies the reference and the later ones are held to it bit for bit,
    // so any dependence of a sum on how work is split would show.
    if (first.empty()) first = e;
    ASSERT_EQ(e.size(), first.size());
    for (std::size_t i = 0; i < e.size(); ++i) ASSERT_EQ(bits(e[i]), bits(first[i])) << w << " at " << i;
  });
}
