// Kernel cells of the support vector machines: the eight-lane form against the scalar
// cell, the leaf fold, the fixed-order tree sum, the finiteness scan and the settings
// that the Python entries cannot reach.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "svm/host/finite_scan.hpp"
#include "svm/host/smo_oracle.hpp"
#include "svm/impl/svm_parameter.hpp"
#include "test_support.hpp"

namespace {

using deruzo::svm::host::_kernel_cell;
using deruzo::svm::host::_kernel_cells_v;
using deruzo::svm::host::_tree_sum;
using deruzo::svm::impl::KernelParams;
using test_support::bits;
using test_support::fl;

// Rows with subnormals of both signs sprinkled in, scaled so every kernel stays in range.
std::vector<float> rows(std::int64_t count, std::uint32_t seed, float scale) {
  // Each value is at most scale in magnitude, so a caller that passes 1 / sqrt(d) bounds any dot
  // product of two rows of d features by about 1.
  std::vector<float> v = test_support::random_values(count, seed, -scale, scale);
  // i runs 0, 5, 10, so the signs go +, -, +. Index 0 is always overwritten, which makes a row of
  // one feature a lone 1e-40, below the smallest normal float of about 1.18e-38.
  for (std::int64_t i = 0; i < count; i += 5) v[i] = (i % 2 ? -1.0f : 1.0f) * 1e-40f;
  return v;
}

class CellLanes : public ::testing::TestWithParam<std::int64_t> {};

// Computes eight cells at once and then each one alone, for the same row of A against rows 0 to 7
// of B. The comparison is on bits, so a different rounding or a different sign of zero in one lane
// is enough to fail.
TEST_P(CellLanes, EveryLaneEqualsTheScalarCell) {
  const std::int64_t d = GetParam();
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const std::vector<float> A = rows(d, 1, scale);
  const std::vector<float> B = rows(8 * d, 2, scale);
  std::vector<float> norms_a{deruzo::svm::host::row_norm(A.data(), d)};
  std::vector<float> norms_b(8), bt(static_cast<std::size_t>(8 * d));
  for (int l = 0; l < 8; ++l) {
    norms_b[l] = deruzo::svm::host::row_norm(B.data() + l * d, d);
    // Feature k of all eight rows lies side by side, the layout that the stride of 8 below
    // describes: for k = 2 and l = 3, bt[19] comes from B[3 * d + 2]. Only this packed copy goes
    // through fl here; the scalar cell is given B as it stands.
    for (std::int64_t k = 0; k < d; ++k) bt[k * 8 + l] = fl(B[l * d + k]);
  }
  const KernelParams kinds[] = {{0, 3, 1.0, 0.0}, {1, 3, 0.7, 0.25}, {2, 3, 0.3, 0.0}, {3, 3, 0.9, -0.1}};
  for (const KernelParams& kp : kinds) {
    // _mm256_store_ps needs a 32-byte aligned address and may fault without the alignas.
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _kernel_cells_v(kp, A.data(), norms_a[0], bt.data(), 8, norms_b.data(), d));
    for (int l = 0; l < 8; ++l) {
      const float one = _kernel_cell(kp, A, norms_a, 0, B, norms_b, l, d);
      EXPECT_EQ(bits(lanes[l]), bits(one)) << "kernel " << kp.kernel << " lane " << l;
      // Keeps the bit comparison meaningful: two lanes that both overflowed to infinity would
      // agree without showing that the sums match.
      EXPECT_TRUE(std::isfinite(one));
    }
  }
}

// The counts sit on both sides of the leaf limits: 128 fills one leaf, 129 starts a second, 131072
// is 1024 leaves of 128, and 131073 is where the leaf itself grows.
INSTANTIATE_TEST_SUITE_P(LeafCounts, CellLanes, ::testing::Values(1, 128, 129, 131072, 131073));

TEST(SvmCells, LeafLengthAndFoldOrder) {
  EXPECT_EQ(deruzo::svm::host::leaf_length(128), 128);
  EXPECT_EQ(deruzo::svm::host::leaf_length(129), 128);
  EXPECT_EQ(deruzo::svm::host::leaf_length(131072), 128);
  // One value past 1024 * 128 lengthens the leaf instead of adding a 1025th: with 129 values per
  // leaf, 131073 features need 1017 leaves.
  EXPECT_EQ(deruzo::svm::host::leaf_length(131073), 129);
  // 257 features: leaves of 128, 128, 1 fold as ((p0 + p1) + p2).
  std::vector<float> a(257, 1.0f), b(257, 1.0f);
  b[256] = 1e-8f;
  // Floats near 1e8 are 8 apart, so adding 1 is lost but adding a finished leaf of 128 is not. The
  // fold gives 100000128, where one running sum over all 257 products would stay at 1e8.
  b[0] = 1e8f;
  const KernelParams lin{0, 3, 1.0, 0.0};
  float p0 = 0.0f;  // sequential: each +1 after 1e8 rounds away
  for (int k = 0; k < 128; ++k) p0 = fl(std::fma(a[k], b[k], p0));
  const float p1 = 128.0f, p2 = 1e-8f;
  EXPECT_EQ(p0, 1e8f);
  // The linear kernel gets empty norm vectors, so it must not read a norm.
  EXPECT_EQ(bits(_kernel_cell(lin, a, {}, 0, b, {}, 0, 257)), bits(fl(fl(p0 + p1) + p2)));
}

TEST(SvmCells, EdgeValues) {
  const std::vector<float> none;
  const std::vector<float> zero_norm{0.0f};
  // d = 0: RBF gives exp(-gamma * (0 + 0)) = 1; POLYNOMIAL with degree 0 gives 1 even for NaN.
  EXPECT_EQ(_kernel_cell({2, 3, 0.5, 0.0}, none, zero_norm, 0, none, zero_norm, 0, 0), 1.0f);
  const std::vector<float> nan_row{std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(_kernel_cell({1, 0, 1.0, 0.0}, nan_row, none, 0, nan_row, none, 0, 1), 1.0f);
  // A self RBF value is exactly 1 up to 128 features.
  const std::vector<float> r = rows(100, 3, 0.3f);
  // 100 features fit in a single leaf, within the 128 for which the exact value is promised.
  const std::vector<float> n{deruzo::svm::host::row_norm(r.data(), 100)};
  EXPECT_EQ(_kernel_cell({2, 3, 2.0, 0.0}, r, n, 0, r, n, 0, 100), 1.0f);
  // Far apart: +0, never a subnormal; a huge negative distance gives +inf.
  const std::vector<float> far{1e3f}, near{0.0f};
  // The norms are passed in by hand and must match the rows: 1e3 squared is 1e6, so the exponent
  // is -1e6 and the exponential underflows.
  const std::vector<float> nf{1e6f}, nn{0.0f};
  EXPECT_EQ(bits(_kernel_cell({2, 3, 1.0, 0.0}, far, nf, 0, near, nn, 0, 1)), 0u);
  // No real row has a negative norm. It forces a distance of -1000, and exp(1000) is far beyond
  // the float range, which ends near exp(88.7).
  const std::vector<float> bogus{-1e3f};
  EXPECT_TRUE(std::isinf(_kernel_cell({2, 3, 1.0, 0.0}, near, bogus, 0, near, nn, 0, 1)));
  // Huge degrees settle after a few products.
  const std::vector<float> two{2.0f}, half{0.5f};
  // The base is 2 * 2 = 4 and the exponent is 2^62 + 1, so one multiplication per degree would
  // never finish.
  EXPECT_TRUE(std::isinf(_kernel_cell({1, (std::int64_t{1} << 62) + 1, 1.0, 0.0}, two, none, 0, two, none, 0, 1)));
  // The base is 0.5 * 2 - 1.25 = -0.25. An even degree shrinks it to zero from above, and the odd
  // degree below does so from below.
  EXPECT_EQ(_kernel_cell({1, std::int64_t{1} << 62, 1.0, -1.25}, half, none, 0, two, none, 0, 1), 0.0f);
  const float odd = _kernel_cell({1, (std::int64_t{1} << 62) + 1, 1.0, -1.25}, half, none, 0, two, none, 0, 1);
  // -0 == +0 holds for floats, so only the bits can show that the sign of an odd power survived.
  EXPECT_EQ(bits(odd), bits(-0.0f));
}

TEST(SvmTreeSum, BlocksAndLevels) {
  // A single -0 must come out as +0, which == could not tell apart.
  EXPECT_EQ(bits(_tree_sum(std::vector<float>{-0.0f})), bits(0.0f));
  std::vector<float> v(257, 1.0f);
  // The last value falls just outside the first block of 256, so the result is 256 + 0.5.
  v[256] = 0.5f;
  EXPECT_EQ(_tree_sum(v), 256.5f);
  // Within a block the halving order: (a0 + a128) first.
  std::vector<float> w(256, 0.0f);
  // The two large values cancel before the 1 joins them. Summed from left to right, 1e8 + 1 would
  // round back to 1e8 and the total would be 0.
  w[0] = 1e8f;
  w[128] = -1e8f;
  w[1] = 1.0f;
  EXPECT_EQ(_tree_sum(w), 1.0f);
  std::vector<float> sub{1e-40f, 1e-40f};
  // The exact sum, 2e-40, is subnormal and is expected as zero.
  EXPECT_EQ(_tree_sum(sub), 0.0f);
  // 70000 values: three levels.
  std::vector<float> many(70000, 0.25f);
  EXPECT_EQ(_tree_sum(many), 17500.0f);
}

TEST(SvmFiniteScan, ReportsTheSerialIndexForAnyWorkerCount) {
  // The length is eight runs of 262144 plus 5 spare values; the indices tried are the end of the
  // first run, the start of the second and the very last value.
  std::vector<float> data(8 * 262144 + 5, 1.0f);
  for (const char* t : {"1", "3", "8"}) {
    setenv("DERUZO_CPU_THREADS", t, 1);
    for (const std::int64_t at : {std::int64_t{262143}, std::int64_t{262144}, std::int64_t{8 * 262144 + 4}}) {
      std::vector<float> d = data;
      d[at] = std::numeric_limits<float>::infinity();
      // A second bad value at the end gives another worker something to find, yet the lower index
      // has to be reported. When at is already the last index, this NaN replaces the infinity.
      d[d.size() - 1] = std::numeric_limits<float>::quiet_NaN();
      try {
        deruzo::svm::host::check_finite_ptr(d.data(), static_cast<std::int64_t>(d.size()), "X");
        if (at != 8 * 262144 + 4) ADD_FAILURE() << "no refusal";
      } catch (const deruzo::Refusal& r) {
        // 49 is the length of the message up to the index, so the cut keeps the text and the
        // digits and ignores what follows.
        EXPECT_EQ(std::string(r.what()).substr(0, 49 + std::to_string(at).size()),
                  "svm: X contains a non-finite value at flat index " + std::to_string(at));
      }
    }
    std::vector<float> d = data;
    d[3 * 262144 + 7] = -std::numeric_limits<float>::infinity();
    d[7 * 262144] = std::numeric_limits<float>::quiet_NaN();
    // A subnormal is finite, so this earlier index must not be reported. The first bad one is 3 *
    // 262144 + 7 = 786439.
    d[100] = 1e-40f;
    try {
      deruzo::svm::host::check_finite_ptr(d.data(), static_cast<std::int64_t>(d.size()), "X");
      ADD_FAILURE() << "no refusal";
    } catch (const deruzo::Refusal& r) {
      EXPECT_NE(std::string(r.what()).find("index 786439 "), std::string::npos);
    }
  }
  // The variable belongs to the whole process, so it is removed before the last scan and before
  // other tests run.
  unsetenv("DERUZO_CPU_THREADS");
  EXPECT_NO_THROW(deruzo::svm::host::check_finite_ptr(data.data(), static_cast<std::int64_t>(data.size()), "X"));
}

// The settings record keeps its float64 fields, then its integer fields, in their order;
// log_level among them although no operation reads it.
template <class P>
constexpr bool parameter_in_order() {
  const std::size_t at[] = {offsetof(P, C),           offsetof(P, cache_size),       offsetof(P, tol),
                            offsetof(P, epsilon),     offsetof(P, outer_iter_limit), offsetof(P, inner_iter_limit),
                            offsetof(P, stall_steps), offsetof(P, log_level),        offsetof(P, svmType)};
  // Each offset must be strictly above the one before it, so two swapped fields make the result
  // false.
  for (std::size_t i = 1; i < std::size(at); ++i)
    if (at[i] <= at[i - 1]) return false;
  return true;
}
// Checked while compiling, so a reordered record stops the build instead of failing a test.
static_assert(parameter_in_order<deruzo::svm::impl::SvmParameter>());
static_assert(deruzo::svm::impl::SvmParameter{}.log_level == 0);

// Returns the refusal text, or an empty string when the settings are accepted.
std::string scope_refusal(deruzo::svm::impl::SvmParameter p, KernelParams kp = {2, 3, 1.0, 0.0}) {
  try {
    deruzo::svm::impl::check_rung1_scope(p, kp);
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "";
}

TEST(SvmScope, SettingsTheEntriesFix) {
  deruzo::svm::impl::SvmParameter p;
  EXPECT_EQ(scope_refusal(p), "");
  // -0.0 compares equal to 0.0, so a negative zero counts as not set.
  p.epsilon = -0.0;
  p.cache_size = -0.0;
  EXPECT_EQ(scope_refusal(p), "");
  p.epsilon = 1e-3;
  EXPECT_EQ(scope_refusal(p),
            "svm: epsilon=0.001 is the SVR parameter; C_SVC ignores it upstream, so it is refused rather than "
            "silently dropped");
  p.epsilon = 0.0;
  for (std::int64_t t : {1, 3}) {
    p.svmType = t;
    EXPECT_EQ(scope_refusal(p), "svm: svmType=" + std::to_string(t) +
                                    " is not implemented (C_SVC and EPSILON_SVR are; NU_SVC/NU_SVR are unimplemented "
                                    "upstream too)");
  }
  // Type 2 is accepted and epsilon is back at 0, which leaves cache_size as the only setting to
  // refuse.
  p.svmType = 2;
  p.cache_size = 200.0;
  EXPECT_EQ(scope_refusal(p),
            "svm: cache_size=200.0 MiB: the raft::cache LRU is not implemented in rung 1; pass 0 (their "
            "n_cache_sets == 0 path, taken exactly). See svm/NOT_IMPLEMENTED.tsv");
  p.cache_size = 0.0;
  EXPECT_EQ(scope_refusal(p, {1, 32, -0.0, 0.0}), "");
  // The linear kernel uses neither degree, gamma nor the added constant, so even a NaN there is no
  // reason to refuse.
  EXPECT_EQ(scope_refusal(p, {0, 99, -5.0, std::nan("")}), "");
}

}  // namespace
