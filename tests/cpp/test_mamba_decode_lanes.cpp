// The decode steps' shared pieces against what they stand in for: C against rows packed
// from where they lie gives the bits of the stacked product, the one-read state kernel the
// bits of the copy, product and advance it replaces, the scanned row scale those of the
// plain one with every NaN and infinity seen, and one launch of copies moves every range
// exactly, whatever its length and alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/mxcsr.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/decode_lanes.hpp"
#include "mamba_test_support.hpp"
#include "transformer_test_support.hpp"
#include "test_support.hpp"

namespace dl = deruzo::mamba::host::decode_lanes;
using mamba_test::rnd;
using mamba_test::same_bits;
using transformer_test::Threads;

namespace {

TEST(DecodeLanes, RotatedRowsInLanesHaveTheScalarRotationsBits) {
  // Angles the step may meet: signed zeros (a flushed subnormal among them), subnormals, the
  // non-finite ones, far and near multiples of pi, and plain ones.
  const float specials[] = {0.0f, -0.0f, std::bit_cast<float>(0x80000001u), std::bit_cast<float>(0x00400000u),
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), 3.14159265f, -6.2831853f, 1e-30f,
                            -1e-30f, 2.1e7f, -3e9f, 1.5707964f, 6.2831850f, -0.5f};
  std::mt19937 g(5);
  for (int round = 0; round < 6; ++round) {
    auto bcc = rnd(g, 128, -2.0f, 2.0f), bcb = rnd(g, 128, -2.0f, 2.0f), cb = rnd(g, 128, -0.1f, 0.1f),
         bb = rnd(g, 128, -0.1f, 0.1f), ang = rnd(g, 32, -0.1f, 6.4f);
    for (int i = 0; i < 32; ++i)
      if ((i + round) % 2 == 0) ang[i] = specials[(i / 2 + round * 3) % std::size(specials)];
    if (round == 1) bcc[3] = std::bit_cast<float>(0x00000005u);
    // Rows of -0.0 make the sign of a zero sine show in the sums.
    if (round >= 4)
      for (int i = 0; i < 128; ++i)
        if (i % 4 != 0) bcc[i] = cb[i] = bcb[i] = bb[i] = -0.0f;
    std::vector<float> q1(128), k1(128), q2(128), k2(128);
    deruzo::mamba::checks::mamba3_rotate_row(bcc.data(), bcb.data(), cb.data(), bb.data(), ang.data(), q1.data(),
                                             k1.data());
    dl::rotate_row(bcc.data(), bcb.data(), cb.data(), bb.data(), ang.data(), q2.data(), k2.data());
    EXPECT_TRUE(same_bits(q1, q2)) << "round " << round;
    EXPECT_TRUE(same_bits(k1, k2)) << "round " << round;
  }
}

TEST(DecodeLanes, RowListProductHasTheStackedRowsBits) {
  for (const auto& [n, k] : {std::pair<std::int64_t, std::int64_t>{1, 128}, {7, 128}, {32, 128}, {33, 128},
                            {129, 128}, {256, 128}, {9, 5}, {40, 77}, {33, 8}}) {
    std::mt19937 g(static_cast<unsigned>(n * 1000 + k));
    auto a = rnd(g, k, -1.0f, 1.0f);
    auto stacked = rnd(g, n * k, -1.0f, 1.0f);
    // Subnormals in both operands, which the packing flushes.
    for (std::int64_t i = 0; i < n * k; i += 17) stacked[i] = i % 2 == 0 ? 2e-39f : -1e-41f;
    for (std::int64_t i = 0; i < k; i += 9) a[i] = -5e-40f;
    // The same rows scattered k + 40 apart in reverse order, pointed at one by one.
    std::vector<float> scattered(n * (k + 40), 7.0f);
    std::vector<const float*> rows(n);
    for (std::int64_t j = 0; j < n; ++j) {
      float* at = scattered.data() + (n - 1 - j) * (k + 40) + 3;
      std::copy(stacked.begin() + j * k, stacked.begin() + (j + 1) * k, at);
      rows[j] = at;
    }
    for (const bool narrow : {false, true}) {
      const test_support::VectorWidth kernel_width(narrow);
      std::vector<float> want(n), got(n, 13.0f), scratch(dl::row_panel_room(n, k));
      dl::row_times_rows(a.data(), stacked.data(), n, k, want.data(), scratch.data());
      std::fill(scratch.begin(), scratch.end(), -9.0f);
      dl::row_times_row_list(a.data(), rows.data(), n, k, got.data(), scratch.data());
      EXPECT_TRUE(same_bits(got, want)) << "n " << n << " k " << k << (narrow ? ", narrow" : "");
    }
  }
}

TEST(DecodeLanes, RowListProductInPanelsHasTheBitsOfTheWholeList) {
  // Each run of 32 rows formed alone (as tasks share a product out) against the whole list.
  for (const std::int64_t n : {1, 31, 32, 33, 100, 255, 256}) {
    constexpr std::int64_t k = 128;
    std::mt19937 g(static_cast<unsigned>(n + 7));
    auto a = rnd(g, k, -1.0f, 1.0f);
    auto stacked = rnd(g, n * k, -1.0f, 1.0f);
    for (std::int64_t i = 0; i < n * k; i += 23) stacked[i] = i % 2 == 0 ? 4e-39f : -3e-41f;
    a[5] = 2e-40f;
    std::vector<const float*> rows(n);
    for (std::int64_t j = 0; j < n; ++j) rows[j] = stacked.data() + j * k;
    for (const bool narrow : {false, true}) {
      const test_support::VectorWidth kernel_width(narrow);
      std::vector<float> want(n), got(n, 13.0f), scratch(dl::row_panel_room(n, k));
      dl::row_times_row_list(a.data(), rows.data(), n, k, want.data(), scratch.data());
      for (std::int64_t j0 = 0; j0 < n; j0 += 32)
        dl::row_times_row_list(a.data(), rows.data() + j0, std::min<std::int64_t>(32, n - j0), k, got.data() + j0,
                               scratch.data());
      EXPECT_TRUE(same_bits(got, want)) << "n " << n << (narrow ? ", narrow" : "");
    }
  }
}

TEST(DecodeLanes, StateProductHasTheReferenceBitsAtEveryFill) {
  // The rows read stop at real_k inside either leaf, at its edge and past it; under both
  // rounding directions that decide the sign of an all-zero chain's +0.0 step.
  struct Case {
    std::int64_t m, n, k, real_k;
  };
  const Case cases[] = {{64, 128, 256, 1},   {64, 128, 256, 100}, {64, 128, 256, 128}, {64, 128, 256, 129},
                        {64, 128, 256, 255}, {64, 128, 256, 256}, {8, 32, 256, 0},     {16, 64, 100, 37},
                        {8, 32, 128, 128},   {24, 96, 200, 150}};
  for (const Case& c : cases) {
    std::mt19937 g(static_cast<unsigned>(c.m * 7 + c.k * 3 + c.real_k));
    auto A = rnd(g, c.k * c.m, -1.0f, 1.0f);
    auto B = rnd(g, c.k * c.n, -1.0f, 1.0f);
    // Subnormal operands, and columns whose products underflow, one of them to -0.0: a
    // part-filled leaf's +0.0 step turns that to +0.0 when rounding to nearest.
    for (std::int64_t i = 0; i < c.k * c.m; i += 13) A[i] = i % 2 == 0 ? 3e-39f : -2e-41f;
    for (std::int64_t t = 0; t < c.k; ++t) {
      A[t * c.m + 1] = t % 3 == 0 ? -0.0f : 1e-20f;
      B[t * c.n + 2] = 1e-20f;
      B[t * c.n + 3] = -1e-20f;
    }
    for (const unsigned round : {0x0000u, 0x2000u}) {
      for (const bool narrow : {false, true}) {
        const test_support::VectorWidth kernel_width(narrow);
        const deruzo::core::FloatModeScope mode((deruzo::core::read_csr() & ~0x6000u) | round);
        std::vector<float> want(c.m * c.n), got(c.m * c.n, 13.0f);
        deruzo::gemm::host::gemm_host_rows_into(A.data(), B.data(), want.data(), 2, c.m, c.n, c.k, false, c.real_k);
        dl::state_product(A.data(), B.data(), got.data(), c.m, c.n, c.k, c.real_k);
        EXPECT_TRUE(same_bits(got, want)) << "m " << c.m << " n " << c.n << " k " << c.k << " real_k " << c.real_k
                                          << " round " << round << (narrow ? ", narrow" : "");
      }
    }
  }
}

TEST(DecodeLanes, ScaledStateProductHasTheBitsOfTheProductOfScaledRows) {
  // Rows that lie apart in a wider buffer, each scaled by its own factor (a subnormal
  // product, a zero, a NaN in one row past real_k, which must never be read) as scale_row
  // scales them; the product stops at real_k inside either leaf, at its edge and past it,
  // under both rounding directions, on both vector widths.
  struct Case {
    std::int64_t m, n, k, real_k;
  };
  const Case cases[] = {{64, 128, 256, 1},   {64, 128, 256, 97}, {64, 128, 256, 128}, {64, 128, 256, 129},
                        {64, 128, 256, 256}, {8, 32, 256, 0},    {16, 64, 100, 37},   {24, 96, 200, 150}};
  for (const Case& c : cases) {
    std::mt19937 g(static_cast<unsigned>(c.m * 11 + c.k * 5 + c.real_k));
    const std::int64_t stride = c.n + 40;
    auto A = rnd(g, c.k * c.m, -1.0f, 1.0f);
    auto wide = rnd(g, c.k * stride, -1.0f, 1.0f);
    auto s = rnd(g, c.k, 0.0f, 2.0f);
    for (std::int64_t i = 0; i < c.k * c.m; i += 13) A[i] = i % 2 == 0 ? 3e-39f : -2e-41f;
    for (std::int64_t t = 0; t < c.k; ++t) {
      wide[t * stride + 1] = t % 4 == 0 ? -2e-41f : 1e-20f;
      wide[t * stride + 2] = 1e-30f;
      if (t % 7 == 3) s[t] = 1e-10f;
      if (t % 9 == 4) s[t] = 0.0f;
    }
    if (c.real_k < c.k) s[c.real_k] = std::numeric_limits<float>::quiet_NaN();
    std::vector<const float*> rows(c.k);
    for (std::int64_t t = 0; t < c.k; ++t) rows[t] = wide.data() + t * stride;
    for (const unsigned round : {0x0000u, 0x2000u}) {
      for (const bool narrow : {false, true}) {
        const test_support::VectorWidth kernel_width(narrow);
        const deruzo::core::FloatModeScope mode((deruzo::core::read_csr() & ~0x6000u) | round);
        std::vector<float> B(c.k * c.n, 0.0f), want(c.m * c.n), got(c.m * c.n, 13.0f);
        for (std::int64_t t = 0; t < c.real_k; ++t) dl::scale_row(rows[t], s[t], B.data() + t * c.n, c.n);
        dl::state_product(A.data(), B.data(), want.data(), c.m, c.n, c.k, c.real_k);
        std::vector<float> block(dl::scaled_block_room(c.k), 7.0f);
        dl::scaled_state_product(A.data(), rows.data(), s.data(), got.data(), c.m, c.n, c.k, c.real_k, block.data());
        EXPECT_TRUE(same_bits(got, want)) << "m " << c.m << " n " << c.n << " k " << c.k << " real_k " << c.real_k
                                          << " round " << round << (narrow ? ", narrow" : "");
      }
    }
  }
}

TEST(DecodeLanes, RowStateProductHasTheSingleRowProductsBits) {
  // One row against k × n, stopping at real_k inside either leaf, at its edge and past it,
  // with subnormal operands and columns whose products underflow, under both rounding
  // directions that decide the sign of an all-zero chain's +0.0 step.
  struct Case {
    std::int64_t n, k, real_k;
  };
  const Case cases[] = {{64, 64, 0},    {64, 64, 1},    {64, 64, 33},   {64, 64, 64},   {64, 256, 128},
                        {64, 256, 129}, {64, 256, 255}, {128, 256, 256}, {128, 200, 150}, {64, 100, 37}};
  for (const Case& c : cases) {
    std::mt19937 g(static_cast<unsigned>(c.n * 5 + c.k * 3 + c.real_k));
    auto a = rnd(g, c.k, -1.0f, 1.0f);
    auto B = rnd(g, c.k * c.n, -1.0f, 1.0f);
    for (std::int64_t t = 0; t < c.k; t += 5) a[t] = t % 2 == 0 ? 3e-39f : -0.0f;
    for (std::int64_t t = 0; t < c.k; ++t) {
      B[t * c.n + 1] = t % 4 == 0 ? -2e-41f : 1e-20f;
      B[t * c.n + 2] = 1e-25f * (t % 2 == 0 ? 1.0f : -1.0f);
    }
    for (const unsigned round : {0x0000u, 0x2000u}) {
      for (const bool narrow : {false, true}) {
        const test_support::VectorWidth kernel_width(narrow);
        const deruzo::core::FloatModeScope mode((deruzo::core::read_csr() & ~0x6000u) | round);
        std::vector<float> want(c.n), got(c.n, 13.0f);
        deruzo::gemm::host::gemm_host_rows_into(a.data(), B.data(), want.data(), 0, 1, c.n, c.k, false, c.real_k);
        dl::row_state_product(a.data(), B.data(), got.data(), c.n, c.k, c.real_k);
        EXPECT_TRUE(same_bits(got, want)) << "n " << c.n << " k " << c.k << " real_k " << c.real_k << " round "
                                          << round << (narrow ? ", narrow" : "");
      }
    }
  }
}

TEST(DecodeLanes, RowNormInLanesHasTheBitsOfTheReferenceNorm) {
  // Widths of whole and partial runs of 32 and of 8, rows of subnormals among normal values,
  // an all-zero row (an infinite inverse) and one whose squares overflow (a zero inverse);
  // a cost that splits the rows into several stage tasks.
  struct Case {
    std::int64_t M, d, cost;
  };
  for (const Case c : {Case{1, 1024, 1024}, Case{1, 2048, 2048}, Case{3, 40, 40}, Case{2, 37, 37}, Case{1, 5, 5},
                       Case{4, 33, 6 * 33}, Case{200, 64, 1024}}) {
    for (const char* w : {"1", "3", static_cast<const char*>(nullptr)}) {
      Threads t(w);
      std::mt19937 g(static_cast<unsigned>(c.M * 100 + c.d));
      auto x = rnd(g, c.M * c.d, -3.0f, 3.0f), wt = rnd(g, c.d, 0.5f, 1.5f);
      for (std::int64_t i = 0; i < c.M * c.d; i += 7) x[i] = i % 2 == 0 ? 2e-39f : -4e-40f;
      for (std::int64_t j = 0; j < c.d; j += 5) wt[j] = -1e-39f;
      if (c.M > 1) std::fill(x.begin() + c.d, x.begin() + 2 * c.d, 0.0f);
      if (c.M > 2) std::fill(x.begin() + 2 * c.d, x.begin() + 3 * c.d, 3e30f);
      std::vector<float> want_ss(c.M), want(c.M * c.d), got_ss(c.M, 9.0f), got(c.M * c.d, 9.0f);
      deruzo::mamba::checks::rms_norm_rows_into(x, c.M, c.d, wt, c.cost, want_ss, want);
      dl::rms_norm_rows(x, c.M, c.d, wt, c.cost, got_ss, got);
      EXPECT_TRUE(same_bits(got_ss, want_ss)) << "M " << c.M << " d " << c.d;
      EXPECT_TRUE(same_bits(got, want)) << "M " << c.M << " d " << c.d;
    }
  }
}

TEST(DecodeLanes, LastDecayRowHasTheBitsOfEachChainTakenAlone) {
  // Lengths inside one block, at and across block and group edges (groups of one to six
  // blocks), up to a full chunk and past it; under both rounding directions that decide the
  // sign of a cancelled sum, each leaving the caller's mode as it found it.
  for (const std::int64_t T : {1, 2, 7, 8, 9, 16, 25, 33, 40, 47, 48, 49, 50, 64, 97, 255, 256, 257, 300}) {
    std::mt19937 g(static_cast<unsigned>(T));
    auto dA = rnd(g, T, -0.05f, 0.001f);
    // Near-cancelling tiny terms, whose partial sums land in the subnormals and are flushed,
    // exactly cancelling ones, and signed zeros.
    for (std::int64_t t = 1; t < T; t += 5) dA[t] = t % 2 == 0 ? 1.5e-38f : -1.4e-38f;
    for (std::int64_t t = 3; t < T; t += 11) dA[t] = t % 2 == 0 ? 0.0f : -0.0f;
    for (std::int64_t t = 2; t + 1 < T; t += 17) dA[t + 1] = -dA[t];
    // Runs of tiny terms from where some chains start, so those partials fall below the
    // normals and the next term meets the flushed zero.
    for (std::int64_t t = 10; t + 2 < T; t += 23) {
      dA[t] = 1.5e-38f;
      dA[t + 1] = -1.4e-38f;
      dA[t + 2] = 1.2e-38f;
    }
    for (const unsigned round : {0x0000u, 0x2000u}) {
      const deruzo::core::FloatModeScope mode((deruzo::core::read_csr() & ~0x6000u) | round);
      std::vector<float> want(T), got(T, 7.0f);
      for (std::int64_t j = 0; j < T; ++j) {
        float s = 0.0f;
        for (std::int64_t t = j + 1; t < T; ++t) s = deruzo::flush(s + dA[t]);
        want[j] = j == T - 1 ? 1.0f : deruzo::flush(deruzo::checks::numerics::portable_expf(s));
      }
      const unsigned before = deruzo::core::read_csr() & ~deruzo::core::kStatusFlags;
      dl::last_decay_row(dA.data(), T, got.data());
      EXPECT_EQ(deruzo::core::read_csr() & ~deruzo::core::kStatusFlags, before) << "T " << T << " round " << round;
      EXPECT_TRUE(same_bits(got, want)) << "T " << T << " round " << round;
    }
  }
}

TEST(DecodeLanes, StateReadOnceHasTheBitsOfCopyProductAndAdvance) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // (m, k, a value planted in h at index `at`, or none): specials reach the product and the
  // advance as they would through the copy, and the scan reports them; row counts taken as
  // pairs of blocks with and without one block left over.
  struct Case {
    std::int64_t m, k, at;
    float planted;
  };
  const Case cases[] = {{8, 8, -1, 0.0f},  {64, 128, -1, 0.0f}, {16, 24, 5, inf},
                        {64, 128, 8191, nan}, {64, 128, 300, -inf}, {8, 16, 0, -0.0f},
                        {24, 16, 370, inf},  {40, 8, -1, 0.0f}};
  for (const Case& c : cases) {
    std::mt19937 g(static_cast<unsigned>(c.m * 31 + c.k + c.at));
    auto h = rnd(g, c.m * c.k, -2.0f, 2.0f), z = rnd(g, c.m * c.k, -1.0f, 1.0f), a = rnd(g, c.k, -1.0f, 1.0f);
    // Subnormals of h beside small normal z (their flush shows in the advance), and of z.
    for (std::int64_t i = 0; i < c.m * c.k; i += 13) {
      h[i] = i % 2 == 0 ? 3e-39f : -2e-41f;
      z[i] = 1.5e-37f;
    }
    for (std::int64_t i = 0; i < c.m * c.k; i += 29) z[i] = -7e-40f;
    // A subnormal of a against large values of h: its flush shows in the products.
    a[0] = 1e-40f;
    for (std::int64_t i = 1; i < c.m; i += 2) h[i * c.k] = 1e38f;
    // Rows whose products cancel into the subnormals after two terms and take nothing after
    // the third: the partial is flushed before the third term meets it.
    for (std::int64_t i = 2; i < c.m; i += 8) {
      std::fill(h.begin() + i * c.k, h.begin() + (i + 1) * c.k, 0.0f);
      a[1] = 0.5f;
      a[2] = -0.25f;
      a[3] = 0.75f;
      h[i * c.k + 0] = 0.0f;
      h[i * c.k + 1] = 4e-38f;
      h[i * c.k + 2] = 7.6e-38f;
      h[i * c.k + 3] = 2e-38f;
    }
    if (c.at >= 0) h[c.at] = c.planted;
    const float gain = 0.8125f;
    std::vector<float> copy = h, want_y(c.m), scratch(dl::row_panel_room(c.m, c.k));
    dl::row_times_rows(a.data(), copy.data(), c.m, c.k, want_y.data(), scratch.data());
    dl::advance_state(copy.data(), z.data(), gain, copy.data(), c.m * c.k);
    std::vector<float> out(c.m * c.k, 5.0f), y(c.m, 5.0f);
    const unsigned mode = deruzo::core::read_csr() & ~deruzo::core::kStatusFlags;
    const bool hit = dl::read_state_rows(h.data(), a.data(), z.data(), gain, out.data(), y.data(), c.m, c.k);
    EXPECT_EQ(deruzo::core::read_csr() & ~deruzo::core::kStatusFlags, mode) << "m " << c.m << " k " << c.k;
    const bool special = c.at >= 0 && (std::bit_cast<std::uint32_t>(c.planted) & 0x7f800000u) == 0x7f800000u;
    EXPECT_EQ(hit, special) << "m " << c.m << " k " << c.k;
    EXPECT_TRUE(same_bits(y, want_y)) << "m " << c.m << " k " << c.k;
    EXPECT_TRUE(same_bits(out, copy)) << "m " << c.m << " k " << c.k;
    // The two halves taken apart, for a step that advances the state after its output: the
    // product and the verdict first, then the advance out of place from h read again.
    std::vector<float> y_alone(c.m, 5.0f), out_alone(c.m * c.k, 5.0f);
    EXPECT_EQ(dl::state_rows_times_row(h.data(), a.data(), y_alone.data(), c.m, c.k), special)
        << "m " << c.m << " k " << c.k;
    dl::advance_state(h.data(), z.data(), gain, out_alone.data(), c.m * c.k);
    EXPECT_EQ(deruzo::core::read_csr() & ~deruzo::core::kStatusFlags, mode) << "m " << c.m << " k " << c.k;
    EXPECT_TRUE(same_bits(y_alone, want_y)) << "m " << c.m << " k " << c.k;
    EXPECT_TRUE(same_bits(out_alone, copy)) << "m " << c.m << " k " << c.k;
  }
}

TEST(DecodeLanes, ScannedRowScaleMatchesThePlainOneAndSeesEverySpecial) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Lengths with and without a tail past the last eight, and the special in either part.
  for (const std::int64_t n : {1, 8, 13, 64}) {
    for (std::int64_t at = -1; at < n; at += n > 8 ? 6 : 1) {
      for (const float bad : {inf, -inf, nan}) {
        std::mt19937 g(static_cast<unsigned>(n * 100 + at));
        auto v = rnd(g, n, -3.0f, 3.0f);
        v[0] = 1e-40f;
        if (at >= 0) v[at] = bad;
        std::vector<float> want(n), got(n, 9.0f);
        dl::scale_row(v.data(), 0.375f, want.data(), n);
        EXPECT_EQ(dl::scale_row_scanned(v.data(), 0.375f, got.data(), n), at >= 0) << "n " << n << " at " << at;
        EXPECT_TRUE(same_bits(got, want)) << "n " << n << " at " << at;
      }
    }
  }
}

TEST(DecodeLanes, OutProjCopiesTheOutputsOnlyWhenEveryReadIsFinite) {
  // out_proj with the step's outputs in its launch: per-item ranges (whole slices, one of
  // them short and unaligned) beside other ranges, one just under 128 KiB, some over several
  // times that, unaligned starts; item counts that leave some of the tasks without an item;
  // 1, 2, 3 and 32 workers and unset, so that the long ranges' pieces are dealt to one task,
  // to two, to three and to more than there are. Each time y has the plain product's bits;
  // with a NaN in W, or the head's stage refusing, nothing is copied and the call is false.
  const std::int64_t lens[] = {1, 5, 32767, 32768, 100003, 0, 70000};
  const std::int64_t offs[] = {0, 3, 1, 0, 5, 0, 7};
  const std::int64_t slices[] = {8192, 3};
  constexpr std::int64_t m = 2, n = 96, k = 1024;
  std::mt19937 gw(9);
  std::vector<float> a = rnd(gw, m * k, -1.0f, 1.0f), w = rnd(gw, n * k, -1.0f, 1.0f), x = rnd(gw, m * n, -1.0f, 1.0f);
  for (float& v : a) v = deruzo::flush(v);
  std::vector<float> outp(m * n), want_y(m * n);
  ASSERT_TRUE(dl::out_proj_residual(a.data(), w.data(), outp.data(), x.data(), want_y.data(), m, n, k));
  enum class Verdict { finite, nan_in_w, head_refuses };
  for (const std::int64_t items : {1, 5, 7, 32, 33}) {
    for (const char* wk : {"1", "2", "3", "32", static_cast<const char*>(nullptr)}) {
      for (const Verdict verdict : {Verdict::finite, Verdict::nan_in_w, Verdict::head_refuses}) {
        Threads t(wk);
        std::mt19937 g(4);
        std::vector<std::vector<float>> src, dst;
        std::vector<dl::CopyRange> by_item, rest;
        std::vector<std::int64_t> len, off;
        for (std::size_t i = 0; i < std::size(slices); ++i) {
          len.push_back(items * slices[i]);
          off.push_back(static_cast<std::int64_t>(i));
        }
        for (std::size_t i = 0; i < std::size(lens); ++i) {
          len.push_back(lens[i]);
          off.push_back(offs[i]);
        }
        for (std::size_t i = 0; i < len.size(); ++i) {
          src.push_back(rnd(g, len[i] + 8, -1.0f, 1.0f));
          dst.emplace_back(len[i] + 16, 42.0f);
          const dl::CopyRange r{dst[i].data() + off[i], src[i].data() + 1, len[i]};
          (i < std::size(slices) ? by_item : rest).push_back(r);
        }
        std::vector<float> wv = w;
        if (verdict == Verdict::nan_in_w) wv[n * k - 5] = std::numeric_limits<float>::quiet_NaN();
        std::atomic<bool> refused{false};
        std::atomic<std::int64_t> heads{0};
        const std::function<void(std::int64_t, std::int64_t)> head = [&](std::int64_t, std::int64_t) {
          heads.fetch_add(1);
          if (verdict == Verdict::head_refuses) refused.store(true);
        };
        const dl::StepOuts outs{by_item, items, rest};
        std::vector<float> y(m * n);
        const bool ok = dl::out_proj_residual(a.data(), wv.data(), outp.data(), x.data(), y.data(), m, n, k, {},
                                              {.outs = &outs, .head = &head, .refused = &refused});
        const std::string at = "items " + std::to_string(items) + ", workers " + (wk ? wk : "unset");
        EXPECT_EQ(ok, verdict == Verdict::finite) << at;
        EXPECT_GE(heads.load(), 1) << at;
        if (verdict != Verdict::nan_in_w) {
          EXPECT_TRUE(same_bits(y, want_y)) << at;
        }
        for (std::size_t i = 0; i < len.size(); ++i) {
          std::vector<float> want(len[i] + 16, 42.0f);
          if (verdict == Verdict::finite) std::copy(src[i].begin() + 1, src[i].begin() + 1 + len[i], want.begin() + off[i]);
          EXPECT_TRUE(same_bits(dst[i], want)) << "range " << i << ", " << at;
        }
      }
    }
  }
}

}  // namespace

// The step sizes in lanes against the scalar rule: raw values read at a stride, lengths with
// and without a tail, bounds that are signed zeros, crossed or NaN, and every special raw value.
TEST(DecodeLanes, StepSizesInLanesHaveTheScalarRulesBits) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Bounds {
    float lo, hi;
  };
  const Bounds bounds[] = {{1e-3f, 0.1f}, {-0.0f, 0.0f}, {0.0f, -0.0f}, {0.5f, 0.25f}, {-inf, inf}, {nan, 0.1f},
                           {1e-3f, nan}, {-2.0f, 30.0f}};
  for (const Bounds& bd : bounds) {
    for (const std::int64_t n : {1, 8, 21, 64}) {
      for (const std::int64_t stride : {1, 3}) {
        std::mt19937 g(static_cast<unsigned>(n * 7 + stride));
        auto w = rnd(g, n * stride, -30.0f, 25.0f);
        const float specials[] = {nan, inf, -inf, 1e-40f, -0.0f, 20.5f, -100.0f};
        for (std::size_t j = 0; j < std::size(specials) && static_cast<std::int64_t>(j) < n; ++j)
          w[(j * 3 % n) * stride] = specials[j];
        std::vector<float> want(n), got(n, 9.0f);
        for (std::int64_t i = 0; i < n; ++i)
          want[i] = deruzo::mamba::checks::mamba2_step_size(w[i * stride], -1.5f, bd.lo, bd.hi);
        dl::step_sizes(w.data(), stride, -1.5f, bd.lo, bd.hi, got.data(), n);
        EXPECT_TRUE(same_bits(got, want)) << "lo " << bd.lo << " hi " << bd.hi << " n " << n << " stride " << stride;
      }
    }
  }
}
