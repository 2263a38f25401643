/*
 * Checks host PCA and truncated SVD routines, largely by writing the expected arithmetic out again
 * as plain loops and comparing bit patterns. The tests build up from small helpers through Gram
 * products, spectrum ordering and rank choice to whole fits, where the covariance and full routes
 * are held against a float64 eigen-solve within tolerances. Tests of threaded work repeat under
 * several thread settings through a scoped environment variable, and a change of bits between
 * settings counts as failure. Refusals are compared by their whole text, so editing a message in
 * the library means editing it here too.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "decomposition/host/pca_full_oracle.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "decomposition/impl/pca_rank.hpp"
#include "core/host_tile_fold.hpp"
#include "gemm/host/gemm_oracle.hpp"

namespace {

using test_support::fl;
using test_support::bits;
using test_support::random_values;

namespace dh = deruzo::decomposition::host;

// Data with a decaying spectrum: latent factors of falling scale mixed into the columns.
std::vector<float> spectral_data(std::int64_t rows, std::int64_t cols, std::uint32_t seed) {
  // One generator supplies the mixing matrix first and then the latent values row by row, so
  // reordering these draws changes the data for a given seed.
  std::mt19937 g(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<double> mix(cols * cols);
  for (auto& x : mix) x = nd(g);
  std::vector<float> X(rows * cols);
  std::vector<double> z(cols);
  for (std::int64_t r = 0; r < rows; ++r) {
    // Latent factor c has standard deviation 3 * 0.8^c: 3 for c = 0, about 0.32 for c = 10. The
    // falling scale separates the leading eigenvalues, which the eigenvector comparisons rely on.
    for (std::int64_t c = 0; c < cols; ++c) z[c] = nd(g) * std::pow(0.8, double(c)) * 3.0;
    for (std::int64_t c = 0; c < cols; ++c) {
      double s = 0.5 * c;  // non-zero means
      for (std::int64_t l = 0; l < cols; ++l) s += z[l] * mix[l * cols + c] / std::sqrt(double(cols));
      X[r * cols + c] = float(s);
    }
  }
  return X;
}

// Sets the thread-count variable for one scope. The destructor removes the variable instead of
// restoring an earlier value, so nested guards would leave the outer scope without its setting.
// The text must not be null, because its first character is read.
class Workers {
 public:
  explicit Workers(const char* v) {
    if (v[0]) setenv("DERUZO_CPU_THREADS", v, 1);
    else unsetenv("DERUZO_CPU_THREADS");
  }
  ~Workers() { unsetenv("DERUZO_CPU_THREADS"); }
};

// Thread settings that the bit-exact tests loop over. The expected values come from sequential
// code or from the first setting's result, so a split that changes the order of additions shows up
// as a mismatch.
const char* kWorkerCounts[] = {"1", "3", ""};

// Fails both when nothing is thrown and when the text differs by a single character. An exception
// of another type is not caught here and leaves the helper.
void expect_refusal(const std::function<void()>& f, const std::string& msg) {
  try {
    f();
    ADD_FAILURE() << "no refusal, expected: " << msg;
  } catch (const deruzo::Refusal& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  }
}

// ---------------------------------------------------------------- shape checks and helpers

TEST(PcaHelpers, ShapeChecksInOrder) {
  // The first case breaks the column, row and component rules together and must report columns;
  // the second breaks rows and components and must report rows. That fixes the order of the
  // checks, which three entry points have to share.
  struct Case {
    std::int64_t rows, cols, k;
    const char* msg;
  } cases[] = {
      {1, 1, 0, "Parameter n_cols: number of columns cannot be less than two"},
      {1, 2, 0, "Parameter n_rows: number of rows cannot be less than two"},
      {2, 2, 0, "Parameter n_components: number of components cannot be less than one"},
      {2, 2, 3, "n_components cannot exceed n_cols"},
  };
  for (const auto& c : cases) {
    expect_refusal([&] { dh::host_pca_validate(c.rows, c.cols, c.k); }, c.msg);
    expect_refusal([&] { dh::host_pca_full_validate(c.rows, c.cols, c.k); }, c.msg);
    // Four floats are too few for the last case, where three components of two columns need six
    // values in C. The refusal therefore has to come before the data is read.
    std::vector<float> X(4), C(4), e(4), r(4);
    expect_refusal([&] { dh::host_tsvd_explained(X.data(), C.data(), e.data(), r.data(), c.rows, c.cols, c.k); },
                   c.msg);
  }
  // The smallest accepted shape, with as many components as columns, must pass without throwing.
  dh::host_pca_validate(2, 2, 2);
}

TEST(PcaHelpers, SignFlipFollowsTheFirstLargestElement) {
  // The pivot is the element of largest magnitude, and the earlier one wins a tie: (0.8, -0.8)
  // stays while (-0.8, 0.8) is negated. A NaN is passed over as pivot, so (NaN, -0.5) is flipped
  // on account of -0.5.
  struct Case {
    std::vector<float> col, want;
  } cases[] = {
      {{-0.6f, 0.8f}, {-0.6f, 0.8f}},
      {{0.8f, -0.8f}, {0.8f, -0.8f}},
      {{-0.8f, 0.8f}, {0.8f, -0.8f}},
      {{NAN, -0.5f}, {NAN, 0.5f}},
  };
  for (const auto& c : cases) {
    // The column under test is column 1 of a 2 x 2 list; column 0 is (1, 0) and stays.
    std::vector<float> V{1.0f, c.col[0], 0.0f, c.col[1]};
    dh::host_sign_flip(V, 2);
    EXPECT_EQ(V[0], 1.0f);
    for (int i = 0; i < 2; ++i) {
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(V[i * 2 + 1]));
      } else {
        EXPECT_EQ(V[i * 2 + 1], c.want[i]);
      }
    }
  }
  // A flipped zero changes its sign bit; a column of NaNs is left alone.
  std::vector<float> V{0.0f, NAN, -1.0f, NAN};
  dh::host_sign_flip(V, 2);
  // Compared by bits because -0.0 == 0.0 holds as a float comparison and would hide whether the
  // zero was negated.
  EXPECT_EQ(bits(V[0]), 0x80000000u);
  EXPECT_EQ(V[2], 1.0f);
  EXPECT_TRUE(std::isnan(V[1]) && std::isnan(V[3]));
}

// Pins the order of additions in the reductions, since float sums depend on it, along with the
// flushing of subnormal results in the shift.
TEST(PcaHelpers, HalvingSumMeanAndShift) {
  EXPECT_EQ(dh::host_halving_sum(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}), 36.0f);
  // (1e8 + 1) + (-1e8 + 1) pairs first: 1e8 + -1e8 = 0, then 1 + 1 = 2 -> 2; left to right gives 1.
  EXPECT_EQ(dh::host_halving_sum(std::vector<float>{1e8f, 1.0f, -1e8f, 1.0f}), 0.0f + 2.0f);
  EXPECT_EQ(dh::host_column_mean(std::vector<float>{1, 2, 4}, 3, 1)[0], fl(7.0f / 3.0f));
  // Zero columns give an empty result even when the row count is not zero.
  EXPECT_TRUE(dh::host_column_mean(std::vector<float>{}, 3, 0).empty());
  for (std::int64_t rows : {1, 127, 128, 129, 1000}) {
    auto X = random_values(rows * 3, 3, -5, 9);
    auto got = dh::host_column_mean(X, rows, 3);
    for (std::int64_t c = 0; c < 3; ++c) {
      // Row r is added to lane r % 128, so with 129 rows the last row shares lane 0 with row 0.
      // Folding the upper half onto the lower then leaves the sum in lane 0. Row counts of 127,
      // 128 and 129 sit around the point where lanes begin to be reused.
      std::vector<float> lanes(128, 0.0f);
      for (std::int64_t r = 0; r < rows; ++r) lanes[r % 128] = lanes[r % 128] + X[r * 3 + c];
      for (int h = 64; h >= 1; h /= 2)
        for (int i = 0; i < h; ++i) lanes[i] = lanes[i] + lanes[i + h];
      EXPECT_EQ(bits(got[c]), bits(fl(fl(lanes[0]) / float(rows))));
    }
  }
  std::vector<float> X{1.0f, 1e-39f, 3.0f, 5.0f};
  // The factor -1 turns the shift into a subtraction of the column's mean: 1 - 1 = 0, 1e-39 - 2 =
  // -2, 3 - 1 = 2 and 5 - 2 = 3.
  auto s = dh::host_shift_columns(X, std::vector<float>{1.0f, 2.0f}, -1.0f, 2, 2);
  EXPECT_EQ(s, (std::vector<float>{0.0f, -2.0f, 2.0f, 3.0f}));
  EXPECT_EQ(bits(s[0]), 0u);
  // The subtraction of two close values is one rounding (fused), then flushed.
  auto t = dh::host_shift_columns(std::vector<float>{1.5e-38f}, std::vector<float>{1.2e-38f}, -1.0f, 1, 1);
  // The exact difference is about 3e-39, below the smallest normal float of about 1.18e-38, so
  // positive zero is expected.
  EXPECT_EQ(bits(t[0]), 0u);
}

// ---------------------------------------------------------------- split-k Gram product

std::vector<float> ref_gram_splitk(const std::vector<float>& X, const std::vector<float>& mean, bool centre,
                                   std::int64_t nc, std::int64_t rows) {
  // Rows are cut into 128 consecutive slices of kc = ceil(rows / 128), at least 1. For 129 rows kc
  // is 2: slices 0 to 63 hold two rows, slice 64 holds row 128 alone, and the later ones are empty
  // and add zero.
  std::int64_t kc = std::max<std::int64_t>((rows + 127) / 128, 1);
  std::vector<float> G(nc * nc);
  for (std::int64_t a = 0; a < nc; ++a)
    for (std::int64_t b = 0; b < nc; ++b) {
      float acc = 0.0f;
      for (std::int64_t s = 0; s < 128; ++s) {
        float z = 0.0f;
        for (std::int64_t r = s * kc; r < std::min((s + 1) * kc, rows); ++r) {
          float xa = X[r * nc + a], xb = X[r * nc + b];
          if (centre) {
            // Centring happens inside the product, with both operands and the difference flushed.
            // Without centring the mean is not read, so callers may pass an empty one.
            xa = fl(fl(xa) - fl(mean[a]));
            xb = fl(fl(xb) - fl(mean[b]));
          }
          // The fused step rounds once per row; a separate multiply and add would round twice and
          // give other bits. The running value is flushed when the slice is finished, not at each
          // row.
          z = std::fma(xa, xb, z);
        }
        acc = fl(acc + fl(fl(z)));
      }
      G[a * nc + b] = fl(acc);
    }
  return G;
}

TEST(PcaGram, SplitKMatchesThePlainOrderForEveryWorkerCount) {
  struct Case {
    std::int64_t cols, rows;
  } cases[] = {{2, 0}, {3, 129}, {16, 511}, {16, 512}, {37, 1000}, {128, 700}};
  for (const char* w : kWorkerCounts) {
    Workers guard(w);
    for (const auto& c : cases) {
      // The case with zero rows still gets a buffer of one element, and its Gram matrix must come
      // out as zeros.
      auto X = random_values(std::max<std::int64_t>(c.rows * c.cols, 1), 11 + c.cols, -1, 3);
      auto mean = random_values(c.cols, 12, 0, 2);
      for (bool centre : {false, true}) {
        auto got = dh::host_gram_splitk(X, mean, centre, c.cols, c.rows);
        auto want = ref_gram_splitk(X, mean, centre, c.cols, c.rows);
        for (std::size_t e = 0; e < want.size(); ++e)
          ASSERT_EQ(bits(got[e]), bits(want[e])) << w << " " << c.cols << "x" << c.rows << " @" << e;
      }
    }
  }
  // A column equal to its mean gives exact zeros in its row and column.
  std::vector<float> X{1, 5, 2, 5, 3, 5};
  // Column 0 centred is -1, 0, 1, whose squares sum to 2. Column 1 centred is all zeros, which
  // clears the other three entries.
  auto G = dh::host_gram_splitk(X, std::vector<float>{2, 5}, true, 2, 3);
  EXPECT_EQ(G, (std::vector<float>{2, 0, 0, 0}));
}

TEST(PcaGram, GemmTnAboveOneHundredTwentyEightColumnsIsTheOracle) {
  for (const char* w : kWorkerCounts) {
    Workers guard(w);
    for (std::int64_t rows : {1, 300, 2000}) {
      // Both widths, 129 and 200, lie above 128 columns, where the product must follow the gemm
      // oracle's order instead of the split-k order.
      const std::int64_t cols = rows == 2000 ? 200 : 129;
      auto X = random_values(rows * cols, 99, -1, 1);
      X[5] = 1e-39f;
      // The writes below reach row 3, so the one-row case has to skip them. They place a negative
      // zero, a negative subnormal and a tiny normal value in column 3, where sign and flushing
      // can alter bits.
      if (rows > 3) {
        X[cols + 3] = -0.0f;
        X[2 * cols + 3] = -1e-39f;
        X[3 * cols + 3] = -1e-30f;
      }
      auto got = dh::host_gemm_tn(X, cols, rows);
      auto want = deruzo::gemm::host::gemm_oracle_at_leaf(X, X, 2, cols, cols, rows,
                                                          deruzo::gemm::host::standard_leaf_length(rows));
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t e = 0; e < want.size(); ++e) ASSERT_EQ(bits(got[e]), bits(want[e])) << rows << " @" << e;
    }
  }
  // With 6 columns the same function must agree with the split-k reference without centring, which
  // pins the other side of the 128-column switch.
  auto X = random_values(40 * 6, 5);
  EXPECT_EQ(dh::host_gemm_tn(X, 6, 40), ref_gram_splitk(X, {}, false, 6, 40));
}

TEST(PcaGram, CentredGramAboveOneHundredTwentyEightColumnsIsTheOracleOnCentredData) {
  struct Case {
    std::int64_t cols, rows;
  } cases[] = {{129, 2}, {131, 600}, {200, 1500}, {144, 5000}};
  for (const char* w : kWorkerCounts) {
    Workers guard(w);
    for (const auto& c : cases) {
      auto X = random_values(c.rows * c.cols, static_cast<std::uint32_t>(c.rows), -1, 4);
      auto mean = dh::host_column_mean(X, c.rows, c.cols);
      mean[1] = X[1];  // a column whose first centred value is exactly zero
      // Written after the mean was taken, so the mean does not reflect it. That does no harm,
      // since both computations below receive the same data and the same mean.
      X[(c.rows - 1) * c.cols + 7] = -1e-39f;
      auto Xc = dh::host_shift_columns(X, mean, -1.0f, c.rows, c.cols);
      // The expected value takes two steps, shifting the whole matrix and then forming its
      // product. The routine under test takes the raw data and the mean and must reach the same
      // bits.
      auto want = deruzo::gemm::host::gemm_oracle_at_leaf(Xc, Xc, 2, c.cols, c.cols, c.rows,
                                                          deruzo::gemm::host::standard_leaf_length(c.rows));
      auto got = dh::host_centred_gram(X, mean, c.rows, c.cols);
      for (std::size_t e = 0; e < want.size(); ++e)
        ASSERT_EQ(bits(got[e]), bits(want[e])) << w << " " << c.cols << "x" << c.rows << " @" << e;
    }
  }
  // Up to 128 columns it is the split-k product with centring.
  auto X = random_values(300 * 10, 3);
  auto mean = dh::host_column_mean(X, 300, 10);
  EXPECT_EQ(dh::host_centred_gram(X, mean, 300, 10), ref_gram_splitk(X, mean, true, 10, 300));
}

TEST(PcaHelpers, LargeShiftsAndMeansAreTheSameForEveryWorkerCount) {
  // Above 2^21 elements the element-wise helpers and the tiled means run in tasks.
  const std::int64_t rows = 70001, cols = 33;
  // 70001 * 33 is 2,310,033 elements, just past 2^21 = 2,097,152. Making the shape smaller could
  // drop it below the threshold and leave the threaded path untested.
  auto X = random_values(rows * cols, 71, -2, 7);
  std::vector<float> mean, shifted;
  for (const char* w : kWorkerCounts) {
    Workers guard(w);
    auto m = deruzo::core::host_column_mean_tiled(X, rows, cols);
    auto s = dh::host_shift_columns(X, m, -1.0f, rows, cols);
    // The first thread setting fills the baseline and is spot-checked against the formula; the
    // later settings are compared with it in full. The step of 997 has no factor in common with
    // 33, so the samples pass through all the columns.
    if (mean.empty()) {
      mean = m;
      shifted = s;
      for (std::int64_t e = 0; e < rows * cols; e += 997)
        ASSERT_EQ(bits(s[e]), bits(fl(std::fma(-1.0f, fl(m[e % cols]), fl(X[e])))));
    }
    for (std::int64_t c = 0; c < cols; ++c) ASSERT_EQ(bits(m[c]), bits(mean[c])) << w;
    for (std::size_t e = 0; e < s.size(); ++e) ASSERT_EQ(bits(s[e]), bits(shifted[e])) << w;
  }
}

// ---------------------------------------------------------------- spectrum ordering

TEST(PcaSpectrum, OrderingExamples) {
  // order[k] is the input index that must land at place k. Equal values do not simply keep their
  // input order: {2, 1, 2, 1} puts index 0 before 2, but {1, 2, 2, 3} puts index 2 before 1.
  // Replacing the sort with a stable one would break the last case.
  struct Case {
    std::vector<double> ev;
    std::vector<std::int64_t> order;
  } cases[] = {{{1, 3, 2}, {1, 2, 0}}, {{2, 1, 2, 1}, {0, 2, 1, 3}}, {{3, 1, 3, 2}, {0, 2, 3, 1}},
               {{1, 2, 2, 3}, {3, 2, 1, 0}}};
  for (const auto& c : cases) {
    const std::int64_t n = c.ev.size();
    std::vector<double> V(n * n);
    // Distinct entries make a misplaced vector visible. Eigenvectors come in as columns of V and
    // go out as rows of components.
    for (std::int64_t i = 0; i < n * n; ++i) V[i] = double(i);
    auto s = dh::host_order_truncate_spectrum(c.ev, V, n, n, 9);
    for (std::int64_t k = 0; k < n; ++k) {
      EXPECT_EQ(s.explained_variance[k], c.ev[c.order[k]]);
      for (std::int64_t r = 0; r < n; ++r) EXPECT_EQ(s.components[k * n + r], V[r * n + c.order[k]]);
    }
  }
  auto s = dh::host_order_truncate_spectrum({1, 3, 2}, std::vector<double>(9, 0.0), 3, 2, 9);
  // Ratios divide by the sum of all three eigenvalues, 6, although two are kept. Singular values
  // are sqrt(eigenvalue * 9), and the noise is the mean of what was dropped, here the single value
  // 1.
  EXPECT_EQ(s.explained_variance_ratio, (std::vector<double>{3.0 / 6.0, 2.0 / 6.0}));
  EXPECT_EQ(s.singular_values, (std::vector<double>{std::sqrt(27.0), std::sqrt(18.0)}));
  EXPECT_EQ(s.noise_variance, 1.0);
  // A zero total must give ratios of 0 and not the NaN of 0 / 0.
  auto zero = dh::host_order_truncate_spectrum({0, 0, 0}, std::vector<double>(9, 0.0), 3, 2, 9);
  EXPECT_EQ(zero.explained_variance_ratio, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(zero.singular_values, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(bits(zero.noise_variance), 0u);
  // k above scale_count (PCA of 3 rows: n_rows - 1 = 2) or a truncated SVD (1): no noise.
  EXPECT_EQ(dh::host_order_truncate_spectrum({5, 4, 3, 2, 1}, std::vector<double>(25), 5, 3, 2).noise_variance, 0.0);
  EXPECT_EQ(dh::host_order_truncate_spectrum({5, 4, 3, 2, 1}, std::vector<double>(25), 5, 2, 1).noise_variance, 0.0);
  // With k equal to the scale count the noise is reported: the dropped 3, 2 and 1 average to 2.
  // The two calls above have k greater than the scale count and get 0.
  EXPECT_EQ(dh::host_order_truncate_spectrum({5, 4, 3, 2, 1}, std::vector<double>(25), 5, 2, 2).noise_variance, 2.0);
  // A negative eigenvalue is not clamped, so the square root of -1 * 1 comes through as NaN.
  EXPECT_TRUE(std::isnan(dh::host_order_truncate_spectrum({-1, 2}, std::vector<double>(4), 2, 2, 1).singular_values[1]));
}

TEST(PcaSpectrum, RankFinish) {
  std::vector<float> ratio{0.5f, 0.3f, 0.2f}, var{5.0f, 3.0f, 2.0f};
  // With -1 as the fourth argument the component count comes from the fifth, by adding up ratios
  // until the sum exceeds it. An explicit count in the fourth argument takes precedence, as the
  // later calls show.
  auto r = deruzo::decomposition::impl::pca_rank_finish(ratio.data(), var.data(), 3, -1, 0.8, 0.0);
  EXPECT_EQ(r.n_components, 2);  // 0.5 + 0.30000001192... exceeds 0.8
  EXPECT_EQ(r.noise_variance, 2.0);
  // A target of 2.0 cannot be reached by ratios summing to about 1, so all three components are
  // kept and nothing remains for the noise.
  r = deruzo::decomposition::impl::pca_rank_finish(ratio.data(), var.data(), 3, -1, 2.0, 0.0);
  EXPECT_EQ(r.n_components, 3);
  EXPECT_EQ(r.noise_variance, 0.0);
  r = deruzo::decomposition::impl::pca_rank_finish(ratio.data(), var.data(), 3, 1, 0.0, 0.0);
  EXPECT_EQ(r.n_components, 1);
  EXPECT_EQ(r.noise_variance, double(float((3.0 + 2.0) / 2.0)));
  std::vector<float> v3{1.0f, 1.0f, 0.1f};
  r = deruzo::decomposition::impl::pca_rank_finish(ratio.data(), v3.data(), 3, 1, 0.0, 0.0);
  // 0.1f is widened to double before averaging and the result is rounded to float once. Averaging
  // in float could round differently.
  EXPECT_EQ(r.noise_variance, double(float((1.0 + double(0.1f)) / 2.0)));
  // A request for 5 components out of 3 is cut to 3 without a refusal.
  r = deruzo::decomposition::impl::pca_rank_finish(ratio.data(), var.data(), 3, 5, 0.0, 0.0);
  EXPECT_EQ(r.n_components, 3);
  std::vector<float> nan_ratio{NAN, 0.5f};
  // The NaN makes the cumulative sum NaN, which does not compare greater than 0.1, so both
  // components are kept although 0.5 alone would have passed the target.
  r = deruzo::decomposition::impl::pca_rank_finish(nan_ratio.data(), var.data(), 2, -1, 0.1, 0.0);
  EXPECT_EQ(r.n_components, 2);
}

// ---------------------------------------------------------------- truncated SVD explained variance

float ref_ff_total(const std::vector<float>& v) {
  // Each of 256 lanes sums a consecutive block of u = ceil(n / 256) values. For 300 values u is 2,
  // so 150 lanes are filled and the rest stay zero. H holds a lane's rounded sum and Lo the error
  // it has lost so far.
  std::int64_t n = v.size(), u = (n + 255) / 256;
  std::vector<float> H(256, 0.0f), Lo(256, 0.0f);
  for (std::int64_t l = 0; l < 256; ++l)
    for (std::int64_t i = l * u; i < std::min((l + 1) * u, n); ++i) {
      float x = fl(v[i]), s = fl(H[l]), c = Lo[l];
      // Here e is the rounding error of s + x, recovered without assuming which operand is larger.
      // Algebraic simplification would reduce it to zero and lose the correction.
      float t = fl(s + x), b = fl(t - s), a = fl(t - b), e = fl(fl(x - b) + fl(s - a));
      c = fl(c + e);
      // Moves the collected error into the high part and keeps what does not fit, so that the pair
      // stays normalised for the next value.
      float s2 = fl(t + c);
      c = fl(c - fl(s2 - t));
      H[l] = s2;
      Lo[l] = c;
    }
  for (int st = 128; st >= 1; st /= 2)
    for (int i = 0; i < st; ++i) {
      // Adds two high/low pairs: the high parts and the low parts are summed with their errors,
      // then the errors are folded back in two normalising steps. Halving the stride leaves the
      // total in lane 0.
      float ah = H[i], al = Lo[i], bh = H[i + st], bl = Lo[i + st];
      float s = fl(ah + bh), v2 = fl(s - ah), e = fl(fl(ah - fl(s - v2)) + fl(bh - v2));
      float t = fl(al + bl), w = fl(t - al), f = fl(fl(al - fl(t - w)) + fl(bl - w));
      float uu = fl(e + t), s2 = fl(s + uu), e2 = fl(uu - fl(s2 - s)), g = fl(f + e2), s3 = fl(s2 + g);
      H[i] = s3;
      Lo[i] = fl(g - fl(s3 - s2));
    }
  return fl(H[0] + Lo[0]);
}

TEST(PcaTsvd, ExplainedVarianceMatchesThePlainOrder) {
  // 300 columns exceed the 256 lanes of the total, so some lanes sum two variances and the in-lane
  // error handling is exercised.
  const std::int64_t rows = 333, cols = 300, K = 3;
  auto X = random_values(rows * cols, 17, -2, 2);
  auto C = random_values(K * cols, 18);
  // Plain projection and variances.
  std::vector<float> Z(rows * K);
  for (std::int64_t i = 0; i < rows; ++i)
    for (std::int64_t k = 0; k < K; ++k) {
      float acc = 0;
      for (std::int64_t p = 0; p < cols; ++p) acc = fl(std::fma(fl(X[i * cols + p]), fl(C[k * cols + p]), acc));
      // Adding +0.0 turns a negative zero into a positive one, which the bit comparison would
      // otherwise notice.
      Z[i * K + k] = fl(fl(acc) + 0.0f);
    }
  auto varZ = dh::host_column_variance(Z, rows, K);
  auto varX = dh::host_column_variance(X, rows, cols);
  const float total = ref_ff_total(varX);
  for (const char* w : kWorkerCounts) {
    Workers guard(w);
    std::vector<float> e(K), r(K);
    dh::host_tsvd_explained(X.data(), C.data(), e.data(), r.data(), rows, cols, K);
    for (std::int64_t k = 0; k < K; ++k) {
      EXPECT_EQ(bits(e[k]), bits(varZ[k]));
      // The denominator is the variance of all the original columns, not of the K projected ones,
      // so the ratios need not sum to 1.
      EXPECT_EQ(bits(r[k]), bits(fl(varZ[k] / total)));
    }
  }
  // Column variance: population variance through the tiled means.
  auto v = dh::host_column_variance(std::vector<float>{1, 2, 3, 4}, 4, 1);
  // The mean is 2.5 and the squared deviations sum to 5; dividing by 4 gives 1.25. Dividing by n -
  // 1 would give about 1.67.
  EXPECT_EQ(v[0], 1.25f);
  // Constant data: total variance zero, ratios zero.
  std::vector<float> X0(5 * 2, 3.0f), C0{1, 0}, e(1), r(1, 9.0f);
  dh::host_tsvd_explained(X0.data(), C0.data(), e.data(), r.data(), 5, 2, 1);
  EXPECT_EQ(e[0], 0.0f);
  // The ratio started at 9, so this shows that a zero was written, neither left untouched nor
  // computed as 0 / 0.
  EXPECT_EQ(bits(r[0]), 0u);
}

// ---------------------------------------------------------------- PCA fits against float64

struct Ref64 {
  std::vector<double> values;   // descending
  std::vector<double> vectors;  // row c = eigenvector of values[c]
};

// Covariance in float64 and a long double cyclic Jacobi.
Ref64 ref_pca64(const std::vector<float>& X, std::int64_t rows, std::int64_t cols) {
  std::vector<double> mean(cols, 0.0);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) mean[c] += X[r * cols + c];
  for (auto& m : mean) m /= double(rows);
  std::vector<long double> a(cols * cols, 0.0L), v;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t i = 0; i < cols; ++i)
      for (std::int64_t j = 0; j < cols; ++j)
        a[i * cols + j] += (X[r * cols + i] - mean[i]) * (X[r * cols + j] - mean[j]);
  // Sample covariance with divisor rows - 1, so at least two rows are needed. The truncated SVD
  // variances above divide by the row count instead.
  for (auto& x : a) x /= (rows - 1);
  const std::int64_t n = cols;
  // Afterwards the eigenvalues are read from the diagonal of a and the eigenvectors from the
  // columns of v. They come unsorted, so indices are ordered by descending diagonal and both are
  // copied out through them.
  test_support::ld_jacobi(a, n, &v);
  std::vector<std::int64_t> order(n);
  for (std::int64_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto x, auto y) { return a[x * n + x] > a[y * n + y]; });
  Ref64 out;
  for (auto idx : order) {
    out.values.push_back(double(a[idx * n + idx]));
    for (std::int64_t r = 0; r < n; ++r) out.vectors.push_back(double(v[r * n + idx]));
  }
  return out;
}

// Tolerances for variances scale with the largest eigenvalue, because float32 error in a small
// eigenvalue follows the size of the whole matrix and not its own.
void expect_matches_float64(const dh::PcaFit& fit, const Ref64& ref, std::int64_t cols, std::int64_t k,
                            const char* what) {
  double total = 0;
  for (double x : ref.values) total += x;
  for (std::int64_t c = 0; c < k; ++c) {
    EXPECT_NEAR(fit.explained_variance[c], ref.values[c], 1e-5 * ref.values[0]) << what << " " << c;
    EXPECT_NEAR(fit.explained_variance_ratio[c], ref.values[c] / total, 1e-5) << what << " " << c;
    // Up to sign; the error of a unit eigenvector grows as its gap to the neighbours shrinks.
    double dot = 0;
    for (std::int64_t r = 0; r < cols; ++r) dot += fit.components[c * cols + r] * ref.vectors[c * cols + r];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-4) << what << " component " << c;
    // Sign convention: the first largest element is non-negative.
    double mx = 0, piv = 0;
    for (std::int64_t r = 0; r < cols; ++r)
      if (std::fabs(fit.components[c * cols + r]) > mx) {
        mx = std::fabs(fit.components[c * cols + r]);
        piv = fit.components[c * cols + r];
      }
    EXPECT_GE(piv, 0.0) << what;
  }
  double noise = 0;
  for (std::int64_t c = k; c < cols; ++c) noise += ref.values[c];
  // With all components kept there is no remainder to average and the divisor cols - k would be
  // zero.
  if (k < cols) {
    EXPECT_NEAR(fit.noise_variance, noise / double(cols - k), 1e-5 * ref.values[0]) << what;
  }
}

TEST(PcaFit, CovarianceRouteAgreesWithFloat64) {
  // The widths 128 and 129 fall on either side of the switch between the two Gram orders.
  struct Case {
    std::int64_t rows, cols, k;
  } cases[] = {{500, 6, 3}, {2000, 40, 10}, {1500, 129, 8}, {3000, 128, 5}};
  for (const auto& c : cases) {
    auto X = spectral_data(c.rows, c.cols, static_cast<std::uint32_t>(c.cols));
    auto fit = dh::host_pca_fit(X, c.rows, c.cols, c.k);
    auto ref = ref_pca64(X, c.rows, c.cols);
    expect_matches_float64(fit, ref, c.cols, c.k, ("cov " + std::to_string(c.cols)).c_str());
    for (std::int64_t j = 0; j < c.cols; ++j) {
      double m = 0;
      for (std::int64_t r = 0; r < c.rows; ++r) m += X[r * c.cols + j];
      EXPECT_NEAR(fit.mean[j], m / c.rows, 1e-5 * (1 + std::fabs(m / c.rows)));
    }
    // Exact equality: singular values must be derived in double from the reported variances and
    // not estimated separately.
    for (std::int64_t q = 0; q < c.k; ++q)
      EXPECT_EQ(fit.singular_values[q], std::sqrt(fit.explained_variance[q] * double(c.rows - 1)));
  }
}

TEST(PcaFit, CovarianceRouteIsTheSameForEveryWorkerCount) {
  for (std::int64_t cols : {20, 128, 160}) {
    auto X = spectral_data(4000, cols, 3);
    std::vector<dh::PcaFit> fits;
    for (const char* w : kWorkerCounts) {
      Workers guard(w);
      fits.push_back(dh::host_pca_fit(X, 4000, cols, 4));
    }
    for (std::size_t f = 1; f < fits.size(); ++f) {
      for (std::size_t i = 0; i < fits[0].components.size(); ++i)
        ASSERT_EQ(bits(fits[f].components[i]), bits(fits[0].components[i])) << cols;
      for (std::size_t i = 0; i < 4; ++i)
        ASSERT_EQ(bits(fits[f].explained_variance[i]), bits(fits[0].explained_variance[i]));
      EXPECT_EQ(bits(fits[f].noise_variance), bits(fits[0].noise_variance));
    }
  }
}

TEST(PcaFit, SmallCasesAndRefusals) {
  // Two rows, two columns: both components, largest element of each non-negative.
  auto fit = dh::host_pca_fit(std::vector<float>{1, 2, 3, 7}, 2, 2, 2);
  EXPECT_EQ(fit.components.size(), 4u);
  // The columns differ by 2 and 5 between the two rows, giving variances 2 and 12.5. Two rows span
  // one direction, so the first eigenvalue takes the whole trace of 14.5 and the second is zero.
  EXPECT_NEAR(fit.explained_variance[0], 2.0 + 12.5, 1e-5);
  EXPECT_NEAR(fit.explained_variance[1], 0.0, 1e-5);
  EXPECT_EQ(fit.noise_variance, 0.0);
  for (int c = 0; c < 2; ++c)
    EXPECT_GE(std::fabs(fit.components[c * 2]) >= std::fabs(fit.components[c * 2 + 1]) ? fit.components[c * 2]
                                                                                       : fit.components[c * 2 + 1],
              0.0);
  auto X = random_values(10 * 3, 4);
  // One NaN spreads through the covariance and surfaces as a failure to converge, so the fit
  // throws instead of returning NaN components.
  X[4] = NAN;
  expect_refusal([&] { dh::host_pca_fit(X, 10, 3, 2); },
                 "the device Jacobi did not converge in 60 sweeps at n_cols = 3 (round-robin order) against a "
                 "tolerance of 1e-07. cuSOLVER's syevj has the same failure mode and the same remedy, which is "
                 "more sweeps. A non-symmetric covariance produces this too; see check_covariance_is_symmetric.");
  expect_refusal([&] { dh::host_pca_fit(X, 10, 1, 1); }, "Parameter n_cols: number of columns cannot be less than two");
}

TEST(PcaFull, AgreesWithFloat64AndTheCovarianceRoute) {
  struct Case {
    std::int64_t rows, cols, k;
  } cases[] = {{2, 2, 1}, {7, 5, 2}, {300, 6, 3}, {1000, 20, 6}, {20 * 256, 20, 4}, {20 * 256 - 1, 20, 4}};
  for (const auto& c : cases) {
    auto X = spectral_data(c.rows, c.cols, static_cast<std::uint32_t>(c.rows + c.cols));
    auto fit = dh::host_pca_fit_full(X, c.rows, c.cols, c.k);
    auto ref = ref_pca64(X, c.rows, c.cols);
    // The two-row case skips the float64 comparison and is held against the covariance route
    // alone.
    if (c.rows > 2) expect_matches_float64(fit, ref, c.cols, c.k, ("full " + std::to_string(c.rows)).c_str());
    auto cov = dh::host_pca_fit(X, c.rows, c.cols, c.k);
    // Both routes must produce bit-identical means, while their variances, reached by different
    // decompositions, are allowed to differ slightly.
    for (std::size_t i = 0; i < cov.mean.size(); ++i) EXPECT_EQ(bits(fit.mean[i]), bits(cov.mean[i]));
    for (std::int64_t q = 0; q < c.k; ++q) {
      EXPECT_NEAR(fit.explained_variance[q], cov.explained_variance[q], 1e-4 * cov.explained_variance[0]);
      EXPECT_NEAR(fit.singular_values[q], std::sqrt(fit.explained_variance[q] * double(c.rows - 1)),
                  1e-12 * (1 + fit.singular_values[q]));
    }
  }
}

TEST(PcaFull, RefusesWideDataByName) {
  expect_refusal([] { dh::host_pca_full_validate(3, 5, 3); },
                 "pca_fit_full on the CPU: the wide route (n_rows < n_cols, the transposed QR of DEVIATION 593) has "
                 "no host restatement, so a 3 x 5 fit is refused by name on a CPU-only install rather than computed "
                 "by an arithmetic the CPU identity gate never measured. decomposition/host/pca_full_oracle carries "
                 "the tall route only; svd_solver='covariance_eigh' handles this shape on the CPU");
  // Four components fit within 5 columns but not within min(3, 5) = 3. This message has to win
  // over the wide-data refusal, so the component limit is tested first.
  expect_refusal([] { dh::host_pca_full_validate(3, 5, 4); },
                 "full SVD n_components cannot exceed min(n_samples, n_features)");
  dh::host_pca_full_validate(2, 2, 2);
  // A constant column: zero singular value, never rotated.
  std::vector<float> X(50 * 3);
  auto R = random_values(50 * 3, 8);
  for (int r = 0; r < 50; ++r) {
    X[r * 3] = R[r * 3];
    X[r * 3 + 1] = 4.0f;
    X[r * 3 + 2] = R[r * 3 + 2];
  }
  // All three components are requested so that the zero direction is part of the result, and it
  // must sort last with an exact zero.
  auto fit = dh::host_pca_fit_full(X, 50, 3, 3);
  EXPECT_EQ(bits(fit.explained_variance[2]), 0u);
  EXPECT_EQ(fit.singular_values[2], 0.0);
}

TEST(PcaFull, NonConvergenceMessage) {
  // Two columns 2^-54 times smaller than the first: their pair threshold underflows to
  // zero while their inner product stays a normal float, so that pair rotates forever.
  const std::int64_t rows = 40, cols = 3;
  // Entries near 2^-54 give inner products near 2^-108, still above the smallest normal float
  // 2^-126, while a product of two such numbers is near 2^-216 and becomes zero. Moving the
  // exponent much either way would lose this combination.
  std::mt19937 g(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> X(rows * cols);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < cols; ++c) X[r * cols + c] = c == 0 ? u(g) : u(g) * std::ldexp(1.0f, -54);
  expect_refusal([&] { dh::host_pca_fit_full(X, rows, cols, 2); },
                 "the one-sided Jacobi SVD did not converge in 15 sweeps at n_cols = 3: the last sweep still "
                 "performed 1.0 rotations against a tolerance of 1e-07. The remedy is more sweeps, the same one "
                 "cuSOLVER's syevj has. An unconverged decomposition is not returned as if it were one; see "
                 "DEVIATION 590.");
}

// The Householder slice written the plain way, one column sum after the other.
void ref_qr_slice(std::vector<float>& A, std::vector<float>& T, std::int64_t n_rows, std::int64_t nc, std::int64_t P,
                  std::int64_t f) {
  auto psqrt = [](float x) { return fl(deruzo::checks::numerics::portable_sqrtf(x)); };
  auto halving = [](std::vector<float> l) {
    for (std::size_t h = l.size() / 2; h > 0; h /= 2)
      for (std::size_t i = 0; i < h; ++i) l[i] = l[i] + l[h + i];
    return l[0];
  };
  // Slice f covers rows n_rows * f / P up to n_rows * (f + 1) / P. For 300 rows, P = 4 and f = 2
  // that is rows 150 to 224, so g is 75. The accessor below counts rows from the start of the
  // slice.
  const std::int64_t r0 = n_rows * f / P, g = n_rows * (f + 1) / P - r0;
  auto at = [&](std::int64_t row, std::int64_t col) -> float& { return A[(r0 + row) * nc + col]; };
  std::vector<float> diag(nc, 0.0f);
  for (std::int64_t i = 0; i < nc; ++i) {
    std::vector<float> lanes(32, 0.0f);
    for (std::int64_t row = i; row < g; ++row) {
      float x = fl(at(row, i));
      lanes[(row - i) % 32] = fl(std::fma(x, x, lanes[(row - i) % 32]));
    }
    float norm = psqrt(halving(lanes));
    // e takes the sign opposite to x0, so x0 - alpha adds magnitudes and does not cancel. For a
    // column (3, 4): norm 5, alpha -5, h0 8, tau 8 / 5 = 1.6, and the stored tail is 4 / 8 = 0.5.
    float x0 = fl(at(i, i)), e = x0 >= 0.0f ? -1.0f : 1.0f, alpha = fl(norm * e), h0 = fl(x0 - alpha);
    // A zero column gets no reflection and its diagonal entry stays 0; going on would divide by
    // zero.
    if (norm == 0.0f) continue;
    float tau = fl(fl(-e * h0) / norm);
    diag[i] = alpha;
    // The reflector overwrites the entries below the diagonal, with its leading 1 implied. That is
    // why alpha is kept in diag and not in A.
    for (std::int64_t j = i + 1; j < g; ++j) at(j, i) = fl(fl(at(j, i)) / h0);
    for (std::int64_t J = i + 1; J < nc; ++J) {
      std::vector<float> l2(32, 0.0f);
      for (std::int64_t j = i + 1; j < g; ++j)
        l2[(j - i - 1) % 32] = fl(std::fma(fl(at(j, i)), fl(at(j, J)), l2[(j - i - 1) % 32]));
      // The entry of row i joins the dot product by plain addition because the reflector's first
      // element is the implied 1. The lanes restart at row i + 1, so their numbering differs from
      // the norm's.
      float d = fl(halving(l2) + fl(at(i, J))), r = fl(d * tau);
      at(i, J) = fl(fl(at(i, J)) - r);
      for (std::int64_t j = i + 1; j < g; ++j) at(j, J) = fl(std::fma(-r, fl(at(j, i)), fl(at(j, J))));
    }
  }
  // Block f of T is filled completely: diag on the diagonal, the updated entries above it, zeros
  // below. The test a < g keeps the copy inside slices that have fewer rows than columns.
  for (std::int64_t a = 0; a < nc; ++a)
    for (std::int64_t b = 0; b < nc; ++b)
      T[f * nc * nc + a * nc + b] = a == b ? diag[a] : a < b ? (a < g ? fl(at(a, b)) : 0.0f) : 0.0f;
}

TEST(PcaFull, QrSliceMatchesThePlainOrder) {
  struct Case {
    std::int64_t rows, cols, P, f;
  } cases[] = {{5, 5, 1, 0},     {40, 3, 1, 0},      {200, 7, 2, 1}, {300, 19, 4, 2},
               {1000, 33, 8, 7}, {2000, 64, 1, 0},  {700, 128, 2, 1}};  // 128: factored in longer rows
  for (const auto& c : cases) {
    auto A = random_values(c.rows * c.cols, static_cast<std::uint32_t>(c.rows + c.cols), -1, 3);
    for (std::int64_t r = 0; r < c.rows; ++r) A[r * c.cols + 1] = 0.0f;  // a zero column: no reflection
    A[c.cols + 2] = 1e-39f;
    auto A2 = A;
    // T needs f + 1 blocks because slice f writes to block f. Comparing all of A and T afterwards
    // also catches writes that land outside the slice.
    std::vector<float> T((c.f + 1) * c.cols * c.cols, 0.0f), T2 = T;
    dh::host_qr_panel_slice(A, T, c.rows, c.cols, c.P, c.f);
    ref_qr_slice(A2, T2, c.rows, c.cols, c.P, c.f);
    for (std::size_t e = 0; e < A.size(); ++e) ASSERT_EQ(bits(A[e]), bits(A2[e])) << c.rows << "x" << c.cols << " A@" << e;
    for (std::size_t e = 0; e < T.size(); ++e) ASSERT_EQ(bits(T[e]), bits(T2[e])) << c.rows << "x" << c.cols << " T@" << e;
  }
}

TEST(PcaFull, SameBitsForEveryWorkerCount) {
  // 4000 x 40: sixteen slices, enough work to run them in tasks.
  const std::int64_t rows = 4000, cols = 40;
  auto X = spectral_data(rows, cols, 5);
  std::vector<dh::PcaFit> fits;
  for (const char* w : kWorkerCounts) {
    Workers guard(w);
    fits.push_back(dh::host_pca_fit_full(X, rows, cols, 5));
  }
  // The first thread setting serves as the baseline for the others, so this shows agreement
  // between settings, not accuracy, which the float64 comparison covers.
  for (std::size_t f = 1; f < fits.size(); ++f) {
    for (std::size_t i = 0; i < fits[0].components.size(); ++i)
      ASSERT_EQ(bits(fits[f].components[i]), bits(fits[0].components[i]));
    for (std::size_t i = 0; i < 5; ++i) ASSERT_EQ(bits(fits[f].singular_values[i]), bits(fits[0].singular_values[i]));
  }
}

TEST(PcaFull, QrSliceGivesATriangularFactor) {
  // R^T R equals A^T A (in float64, to float32 accuracy), and R is upper triangular.
  const std::int64_t rows = 200, cols = 7;
  auto A = random_values(rows * cols, 44);
  const auto A0 = A;
  // Filled with 5 so that the zeros below the diagonal must have been written by the call, and so
  // that block 0 can be seen to stay untouched.
  std::vector<float> T(2 * cols * cols, 5.0f);
  dh::host_qr_panel_slice(A, T, rows, cols, 2, 1);
  for (std::int64_t a = 0; a < cols; ++a)
    for (std::int64_t b = 0; b < a; ++b) EXPECT_EQ(bits(T[cols * cols + a * cols + b]), 0u);
  // Reflections are orthogonal and preserve inner products, so the factor must reproduce those of
  // rows 100 to 199. They are taken from the saved copy A0, since the call overwrites A.
  for (std::int64_t i = 0; i < cols; ++i)
    for (std::int64_t j = 0; j < cols; ++j) {
      double rtr = 0, ata = 0;
      for (std::int64_t k = 0; k < cols; ++k) rtr += double(T[cols * cols + k * cols + i]) * T[cols * cols + k * cols + j];
      for (std::int64_t r = 100; r < 200; ++r) ata += double(A0[r * cols + i]) * A0[r * cols + j];
      EXPECT_NEAR(rtr, ata, 1e-4 * 100);
    }
  for (std::int64_t r = 0; r < 100 * cols; ++r) EXPECT_EQ(bits(A[r]), bits(A0[r]));  // slice 0 untouched
  EXPECT_EQ(T[0], 5.0f);
}

}  // namespace
