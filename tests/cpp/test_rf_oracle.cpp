/*
 * Checks the host random forest code from the random streams up to whole trees, against references
 * worked out here by slower and plainer means. The stream tests pin the generators and the tree
 * key, the sampling and weight tests rebuild row choices from those streams, and the quantile
 * tests recompute edges and bin codes. Node then runs a single split search on hand-made bin
 * codes, while Forest grows full trees from random data. Both fixtures keep the quantiles and
 * parameters as members and hand the search pointers to them, so a test changes a parameter and
 * simply searches or grows again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "checks/fixed_point.hpp"
#include "common/refusal.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "test_support.hpp"

namespace {

namespace rf = deruzo::ensemble::host;

using test_support::refusal_of;

TEST(RfStreams, Pcg32DemoStream) {
  // The generator's published demo: initial state 42, sequence 54.
  rf::HostPcg pcg = rf::host_pcg_stream(42, 54);
  const std::uint32_t expected[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
  for (std::uint32_t e : expected) EXPECT_EQ(rf::host_pcg_next(pcg), e);
}

// A range of 0 or 1 leaves only the start value, 99, yet the draw still consumes two 32-bit words.
// Comparing the state with a copy stepped twice pins that cost, which later draws from the stream
// depend on.
TEST(RfStreams, PcgUniformRanges) {
  for (std::uint64_t range : {0ull, 1ull}) {
    rf::HostPcg pcg = rf::host_pcg_stream(7, 3);
    const rf::HostPcg start = pcg;
    EXPECT_EQ(rf::host_pcg_uniform_u64(pcg, 99, range), 99u);
    rf::HostPcg two = start;
    rf::host_pcg_next(two);
    rf::host_pcg_next(two);
    EXPECT_EQ(pcg.state, two.state);
  }
  // A range of 2^63 + 1 rejects about half the words: the draw must stay below the range
  // and equal the plain 128-bit multiply of the first accepted word pair.
  const std::uint64_t range = (1ull << 63) + 1;
  for (std::uint64_t k = 0; k < 64; ++k) {
    // The copy is taken before the draw, so both generators read the same words.
    rf::HostPcg pcg = rf::host_pcg_stream(11, k), ref = pcg;
    const std::uint64_t v = rf::host_pcg_uniform_u64(pcg, 0, range);
    // This is 2^64 mod range, the number of low halves that would bias the result. Here 0 - range
    // wraps to 2^63 - 1, already below the range, so t is 2^63 - 1 and close to half the word
    // pairs are rejected.
    const std::uint64_t t = (0 - range) % range;
    std::uint64_t want = 0;
    for (;;) {
      // Declarators run left to right, so the first word drawn is the low half and the second the
      // high half. Swapping them would give another value.
      const std::uint64_t a = rf::host_pcg_next(ref), b = rf::host_pcg_next(ref);
      // One factor is widened before the multiply. A 64-bit product would lose the high half,
      // which is the result.
      const unsigned __int128 m = static_cast<unsigned __int128>(a | (b << 32)) * range;
      if (static_cast<std::uint64_t>(m) >= t) {
        want = static_cast<std::uint64_t>(m >> 64);
        break;
      }
    }
    EXPECT_EQ(v, want);
    EXPECT_LT(v, range);
  }
}

TEST(RfStreams, PhiloxKnownAnswers) {
  struct Case {
    std::array<std::uint32_t, 4> ctr;
    std::uint32_t k0, k1;
    std::array<std::uint32_t, 4> out;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, 0, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       0xffffffff,
       0xffffffff,
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       0xa4093822,
       0x299f31d0,
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case& c : cases) EXPECT_EQ(rf::philox4x32_10(c.ctr, c.k0, c.k1), c.out);
}

// 32-bit FNV-1a, with the xor before the multiply. It serves as an independent reference for the
// tree key, and the byte lists passed to it spell out what is hashed and in which order.
std::uint32_t fnv32(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

TEST(RfStreams, TreeKeyHashesHighSeedBytesOnlyWhenSet) {
  // The seed's low word goes in as four little-endian bytes, followed by the tree index as four
  // more. A non-zero high seed word adds its own four bytes between them, and a tree index of -1
  // becomes four 0xff bytes.
  EXPECT_EQ(rf::host_tree_key(5, 2), fnv32({5, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(rf::host_tree_key(5 + (1ull << 32), 2), fnv32({5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(rf::host_tree_key(1, -1), fnv32({1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
}

// Draw j of stream g, replayed from the stream's start as a plain loop.
std::uint32_t replayed_draw(std::uint32_t key, std::uint64_t g, std::int64_t j, std::uint32_t s) {
  // The stream number fills the upper two counter words and the block number the lower two, so
  // streams never share a counter.
  std::array<std::uint32_t, 4> ctr{0, 0, static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(g >> 32)};
  std::vector<std::uint32_t> words;
  // Words are made in blocks of four when first asked for and kept, so rejected words are passed
  // over just as in a sequential reader.
  auto word = [&](std::size_t i) {
    while (words.size() <= i) {
      const auto b = rf::philox4x32_10(ctr, key, 0);
      words.insert(words.end(), b.begin(), b.end());
      // Adds one to the 128-bit counter: the next word is touched only when the current one wraps
      // to 0.
      for (auto& w : ctr)
        if (++w != 0) break;
    }
    return words[i];
  };
  // The position runs on across draws. A rejection uses an extra word, so draw j has no fixed
  // offset and all earlier draws must be replayed.
  std::size_t next = 0;
  std::uint32_t out = 0;
  for (std::int64_t d = 0; d <= j; ++d) {
    // The rejection bound is 2^32 mod s, computed in 32 bits: 4 for s = 7 and 1296 for s =
    // 2147483000. The guard avoids a modulo by zero, and for s = 1 the bound is 0 anyway.
    const std::uint32_t t = s < 2 ? 0 : (0u - s) % s;
    std::uint64_t m;
    do m = std::uint64_t{word(next++)} * s;
    while (static_cast<std::uint32_t>(m) < t);
    out = static_cast<std::uint32_t>(m >> 32);
  }
  return out;
}

TEST(RfSampling, UniformBootstrapMatchesStreamReplay) {
  // Three samples more than two full rounds, so streams 0 to 2 each give a third draw while the
  // others give two.
  const std::int64_t n_samples = 2 * rf::kUniformStreams + 3;
  for (std::int64_t n_rows : {std::int64_t{1}, std::int64_t{7}, std::int64_t{2147483000}}) {
    const auto rows = rf::host_sampled_rows(123, 4, true, n_rows, n_samples, {});
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(n_samples));
    const std::uint32_t key = rf::host_tree_key(123, 4);
    // Sample i is draw i / kUniformStreams of stream i % kUniformStreams. The indexes sit on both
    // sides of the first wrap, and the last one, 2 * kUniformStreams + 2, is draw 2 of stream 2.
    for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{5}, rf::kUniformStreams - 1, rf::kUniformStreams, rf::kUniformStreams + 2,
                           2 * rf::kUniformStreams + 2})
      EXPECT_EQ(rows[i], static_cast<std::int32_t>(replayed_draw(key, i % rf::kUniformStreams,
                                                                  i / rf::kUniformStreams,
                                                                  static_cast<std::uint32_t>(n_rows))))
          << n_rows << " " << i;
    if (n_rows == 1) {
      EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](std::int32_t r) { return r == 0; }));
    }
    for (std::int32_t r : rows) ASSERT_TRUE(r >= 0 && r < n_rows);
  }
  // Another tree index changes the sample; the same arguments repeat it.
  EXPECT_NE(rf::host_sampled_rows(123, 5, true, 50, 200, {}), rf::host_sampled_rows(123, 4, true, 50, 200, {}));
  EXPECT_EQ(rf::host_sampled_rows(123, 5, true, 50, 200, {}), rf::host_sampled_rows(123, 5, true, 50, 200, {}));
}

TEST(RfSampling, WeightedAndPlainSamples) {
  const std::vector<float> w{0.0f, 1.0f, 0.0f};
  const auto qcdf = rf::host_weight_qcdf(w, 3);
  // A zero weight adds nothing, so its entry equals the one before it, or 0 at the start. Draws
  // lie in [0, 2^30) and the search takes the first entry strictly above the draw. Even a draw of
  // 0 therefore skips row 0, and row 2 can't be reached.
  EXPECT_EQ(qcdf, (std::vector<std::uint64_t>{0, 1073741824, 1073741824}));
  const auto rows = rf::host_sampled_rows(9, 0, true, 3, 100, qcdf);
  EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](std::int32_t r) { return r == 1; }));

  // Weighted draws follow the binary search over the stream's draw.
  const std::vector<float> w2{1.0f, 3.0f, 0.5f, 2.0f};
  const auto q2 = rf::host_weight_qcdf(w2, 4);
  const auto rows2 = rf::host_sampled_rows(77, 3, true, 4, 50, q2);
  const std::uint32_t key = rf::host_tree_key(77, 3);
  for (std::int64_t i = 0; i < 50; ++i) {
    // Each weighted sample has its own stream, numbered by the sample index under the tree's key,
    // so one sample's rejections can't shift another's draw.
    rf::HostPcg pcg = rf::host_pcg_stream(key, static_cast<std::uint64_t>(i));
    const std::uint64_t u = rf::host_pcg_uniform_u64(pcg, 0, q2[3]);
    // The upper bound makes each row own the half-open interval that ends at its entry. The first
    // two entries of q2 are 2^29 and 2^31, so a draw of exactly 2^29 belongs to row 1, not row 0.
    const auto k = std::upper_bound(q2.begin(), q2.end(), u) - q2.begin();
    EXPECT_EQ(rows2[i], k);
  }

  // Without bootstrap, sample i is row i modulo the row count, so samples 4 and 5 of a four-row
  // table start again at rows 0 and 1.
  EXPECT_EQ(rf::host_sampled_rows(1, 0, false, 4, 6, {}), (std::vector<std::int32_t>{0, 1, 2, 3, 0, 1}));
  EXPECT_TRUE(rf::host_sampled_rows(1, 0, true, 4, 0, {}).empty());
  EXPECT_EQ(refusal_of([] { rf::host_sampled_rows(1, 0, true, 0, 5, {}); }),
            "uniformInt: 'end' must be greater than 'start' (rng_impl.cuh:93)");
}

TEST(RfWeights, QuantizedCumulativeWeights) {
  EXPECT_EQ(rf::host_weight_qcdf(std::vector<float>{1.0f, 1.0f}, 2),
            (std::vector<std::uint64_t>{1073741824ull, 2147483648ull}));
  // The largest weight, 1.0, becomes 2^30, so 0.5 becomes 2^29 and the running sum ends at 3 *
  // 2^29.
  EXPECT_EQ(rf::host_weight_qcdf(std::vector<float>{0.5f, 1.0f}, 2),
            (std::vector<std::uint64_t>{1ull << 29, 3ull << 29}));
  // Scaled by 2^30, a weight of 2^-40 would be 2^-10 and vanish. It is raised to 1 so that a
  // positive weight keeps a chance of being drawn, while a true zero stays 0 in the next check.
  EXPECT_EQ(rf::host_weight_qcdf(std::vector<float>{std::ldexp(1.0f, -40), 1.0f}, 2),
            (std::vector<std::uint64_t>{1, 1 + (1ull << 30)}));
  EXPECT_EQ(rf::host_weight_qcdf(std::vector<float>{0.0f, 1.0f}, 2), (std::vector<std::uint64_t>{0, 1ull << 30}));
  // Scaling every weight by a power of two changes nothing; 3.0 is 1.5 * 2^30 at the top.
  const std::vector<float> a{3.0f, 0.25f, 1e-3f}, b{12.0f, 1.0f, 4e-3f};
  EXPECT_EQ(rf::host_weight_qcdf(a, 3), rf::host_weight_qcdf(b, 3));
  EXPECT_EQ(rf::host_weight_qcdf(a, 3)[0], 3ull << 29);
  EXPECT_TRUE(rf::host_weight_qcdf(a, 0).empty());
}

TEST(RfWeights, WeightChecks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> w;
    std::int64_t n_rows;
    const char* message;
  };
  // The length is checked before the values, and the first bad index is the one reported, whether
  // NaN or negative. Negative zero counts as zero, so it is not refused as negative but can't
  // supply the required positive weight. Values past n_rows are not examined, which is why the
  // last case passes with a NaN at index 1.
  const Case cases[] = {
      {{1.0f}, 2, "sample_weight holds 1 values but n_rows is 2"},
      {{1.0f, nan, -1.0f}, 3, "sample_weight values must be finite and non-negative; index 1 is NaN"},
      {{1.0f, -0.5f, nan}, 3, "sample_weight values must be finite and non-negative; index 1 is -0.5"},
      {{0.0f, -0.0f}, 2, "sample_weight values must contain at least one positive value (randomforest.cuh:93-95)"},
      {{}, 0, "sample_weight values must contain at least one positive value (randomforest.cuh:93-95)"},
      {{-0.0f, inf}, 2, ""},
      {{1.0f, nan}, 1, ""},
  };
  // An empty message stands for a call that was accepted.
  for (const Case& c : cases) EXPECT_EQ(refusal_of([&] { rf::host_weight_cdf(c.w, c.n_rows); }), c.message);
}

TEST(RfQuantiles, SizesRefused) {
  const std::vector<float> x(4, 1.0f);
  // All three sizes are zero in this call and only the bin count is named, which fixes the order
  // of the checks: bins, then rows, then columns.
  EXPECT_EQ(refusal_of([&] { rf::host_compute_quantiles(x, 0, 0, 0, 1); }), "max_n_bins must be positive");
  EXPECT_EQ(refusal_of([&] { rf::host_compute_quantiles(x, 0, 0, 2, 1); }), "n_rows must be positive");
  EXPECT_EQ(refusal_of([&] { rf::host_compute_quantiles(x, 4, 0, 2, 1); }), "n_cols must be positive");
}

TEST(RfQuantiles, AllRowsSampledEdgesAndCodes) {
  // 16 rows, 4 bins: edges are sorted positions 3, 7, 11, 15, whatever the seed.
  std::vector<float> col = test_support::random_values(16, 5);
  const auto q = rf::host_compute_quantiles(col, 16, 1, 4, 1);
  EXPECT_EQ(q.edges, rf::host_compute_quantiles(col, 16, 1, 4, 999).edges);
  std::vector<float> sorted = col;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(q.edges, (std::vector<float>{sorted[3], sorted[7], sorted[11], sorted[15]}));
  ASSERT_EQ(q.n_unique[0], 4);
  for (int r = 0; r < 16; ++r) {
    const auto code = std::lower_bound(sorted.begin(), sorted.end(), col[r]) - sorted.begin();
    // A value's sorted position divided by 4 is its bin. Position 5 lies above the edge at
    // position 3 and not above the one at position 7, so its code is 1.
    EXPECT_EQ(q.bin_codes[r], std::min<std::int64_t>(code / 4, 3)) << r;
  }
}

TEST(RfQuantiles, DistinctEdgesAndSpecialColumns) {
  // Column 0 constant; column 1 holds -0 and +0 side by side; column 2 with n_bins 1 below.
  const float neg0 = -0.0f;
  std::vector<float> x{2.0f, 2.0f, 2.0f, 2.0f,  // constant
                       neg0, 0.0f, 1.0f, 3.0f};
  const auto q = rf::host_compute_quantiles(x, 4, 2, 4, 0);
  EXPECT_EQ(q.n_unique, (std::vector<std::int32_t>{1, 3}));
  // Each column owns n_bins slots in edges however few it fills, so column 1 starts at slot 4. The
  // bits are compared because -0 == +0 would hide which zero was kept.
  EXPECT_EQ(test_support::bits(q.edges[4]), 0x80000000u);  // the kept zero is -0
  EXPECT_EQ(q.edges[5], 1.0f);
  EXPECT_EQ(q.edges[6], 3.0f);
  EXPECT_EQ(q.bin_codes, (std::vector<std::int32_t>{0, 0, 0, 0, 0, 0, 1, 2}));

  const auto one = rf::host_compute_quantiles(x, 4, 2, 1, 0);
  EXPECT_EQ(one.n_unique, (std::vector<std::int32_t>{1, 1}));
  // A single bin has the column's largest value as its edge, so no row lies above it and each code
  // is 0.
  EXPECT_EQ(one.edges[1], 3.0f);
  EXPECT_TRUE(std::all_of(one.bin_codes.begin(), one.bin_codes.end(), [](std::int32_t c) { return c == 0; }));
}

TEST(RfQuantiles, SampledEdgesDependOnSeedOnlyAndBinningOnNoWorkerCount) {
  // 1100 rows x 500 columns passes the parallel threshold; 64 bins sample 256 rows.
  const std::int64_t n_rows = 1100, n_cols = 500, n_bins = 64;
  const std::vector<float> x = test_support::random_values(n_rows * n_cols, 8, -5.0f, 5.0f);
  std::vector<rf::RfHostQuantiles> runs;
  for (const char* threads : {"1", "3", ""}) {
    // The last argument lets each setting replace the one before it. The variable is removed after
    // the loop so that it doesn't leak into later tests.
    setenv("DERUZO_CPU_THREADS", threads, 1);
    runs.push_back(rf::host_compute_quantiles(x, n_rows, n_cols, n_bins, 31));
  }
  unsetenv("DERUZO_CPU_THREADS");
  for (const auto& r : runs) {
    EXPECT_EQ(r.edges, runs[0].edges);
    EXPECT_EQ(r.bin_codes, runs[0].bin_codes);
  }
  // Edges of column 3 from the seeded sample, recomputed here.
  std::vector<float> sample;
  for (std::int64_t k = 0; k < 4 * n_bins; ++k) {
    // Sample k has its own stream, and the column number plays no part in it. Column 3 is
    // therefore sampled at rows that follow from the seed and k alone.
    rf::HostPcg pcg = rf::host_pcg_stream(31, static_cast<std::uint64_t>(k));
    sample.push_back(x[3 * n_rows + static_cast<std::int64_t>(rf::host_pcg_uniform_u64(pcg, 0, n_rows))]);
  }
  std::sort(sample.begin(), sample.end());
  std::vector<float> want;
  for (std::int64_t b = 0; b < n_bins; ++b) {
    // Each edge is the last of a group of four sorted samples: position 3 for bin 0 and 255 for
    // bin 63.
    const float v = sample[(b + 1) * 4 - 1];
    // The samples are sorted, so equal edges are neighbours and comparing with the last kept one
    // is enough. Rows are drawn with replacement, so repeats can occur.
    if (want.empty() || want.back() != v) want.push_back(v);
  }
  const auto& q = runs[0];
  ASSERT_EQ(q.n_unique[3], static_cast<std::int32_t>(want.size()));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), q.edges.begin() + 3 * n_bins));
  for (std::int64_t r = 0; r < n_rows; ++r) {
    const float v = x[3 * n_rows + r];
    // The code is the first edge not below the value. The edges come from a sample, so a row may
    // exceed them all; the clamp puts it in the last bin instead of one past the end.
    const auto code = std::min<std::int64_t>(std::lower_bound(want.begin(), want.end(), v) - want.begin(),
                                             static_cast<std::int64_t>(want.size()) - 1);
    ASSERT_EQ(q.bin_codes[3 * n_rows + r], code);
  }
  EXPECT_NE(rf::host_compute_quantiles(x, n_rows, 1, n_bins, 32).edges,
            rf::host_compute_quantiles(x, n_rows, 1, n_bins, 31).edges);
}

TEST(RfParams, CriterionPerModelKind) {
  const std::string cls = "rf_classifier_fit: split criterion ";
  const std::string tail = " has no arm in this objective's GainPerSplit (objectives, DEVIATION 407); accepted: ";
  for (std::int64_t c : {0, 1}) EXPECT_EQ(refusal_of([&] { rf::_check_criterion("rf_classifier_fit", c, true); }), "");
  for (std::int64_t c : {2, 4, 5, 6}) EXPECT_EQ(refusal_of([&] { rf::_check_criterion("rf_regressor_fit", c, false); }), "");
  // Both 2^40 and its neighbours in this list must be refused. The low 32 bits of 2^40 are 0, an
  // accepted criterion, so the check has to see the full 64-bit value before any narrowing.
  for (std::int64_t c : {std::int64_t{-1}, std::int64_t{2}, std::int64_t{7}, std::int64_t{1} << 40})
    EXPECT_EQ(refusal_of([&] { rf::_check_criterion("rf_classifier_fit", c, true); }),
              cls + std::to_string(c) + tail + "GINI/ENTROPY");
  for (std::int64_t c : {0, 1, 3, 7, 8, -2})
    EXPECT_EQ(refusal_of([&] { rf::_check_criterion("rf_regressor_fit", c, false); }),
              "rf_regressor_fit: split criterion " + std::to_string(c) + tail + "MSE/POISSON/GAMMA/INVERSE_GAUSSIAN");
  // Keeps the low 32 bits and reads them as signed: 2^32 + 3 gives 3, and 2^31 turns into the
  // smallest 32-bit integer.
  EXPECT_EQ(rf::narrow32((1ll << 32) + 3), 3);
  EXPECT_EQ(rf::narrow32(1ll << 31), -2147483648ll);
  EXPECT_EQ(rf::narrow32(-1), -1);
}

}  // namespace

namespace {

// A hand-made single-node search: x columns are given as bin codes with edges 0, 1, 2, ...
struct Node {
  rf::RfHostQuantiles q;
  rf::RfHostParams params;
  std::vector<std::int32_t> rows, codes;
  std::vector<float> targets, weights;
  rf::RfSplitInputs in;

  Node(const std::vector<std::vector<std::int32_t>>& columns, std::int32_t nb, bool classifier,
       std::int64_t n_outputs) {
    const std::int64_t n_rows = static_cast<std::int64_t>(columns[0].size());
    const std::int64_t n_cols = static_cast<std::int64_t>(columns.size());
    params.n_bins = nb;
    for (std::int64_t c = 0; c < n_cols; ++c) {
      // Edge b of column c is 10 * c + b, so a threshold names both its column and its bin as long
      // as there are at most ten bins. For example, 15 means column 1, bin 5.
      for (std::int32_t b = 0; b < nb; ++b) q.edges.push_back(static_cast<float>(10 * c + b));
      q.n_unique.push_back(nb);
      q.bin_codes.insert(q.bin_codes.end(), columns[c].begin(), columns[c].end());
    }
    for (std::int32_t r = 0; r < n_rows; ++r) rows.push_back(r);
    // These point into this object. A copied Node would still refer to the quantiles and
    // parameters of the one it was copied from.
    in.quantiles = &q;
    in.params = &params;
    in.is_classifier = classifier;
    in.n_outputs = n_outputs;
    in.n_rows = n_rows;
    in.n_cols = n_cols;
    in.criterion = classifier ? rf::kGini : rf::kMse;
  }
  rf::HostSplit search() {
    // The row data is handed over on every search, so tests may change codes, targets or weights
    // between calls.
    in.rows = rows;
    in.codes = codes;
    in.targets = targets;
    in.weights = weights;
    return rf::_node_best_split(rf::HostWorkItem{0, 0, 0, static_cast<std::int64_t>(rows.size())}, in, in.n_cols, 0);
  }
};

// Gini gain of a two-class split in float64: weighted child impurity decrease.
double gini_gain(const std::vector<int>& left, const std::vector<int>& right) {
  auto sq = [](const std::vector<int>& side) {
    double n = 0, s = 0;
    for (int v : side) n += v;
    for (int v : side) s += double(v) * v;
    // An empty side counts as 0, which avoids 0 / 0.
    return n > 0 ? s / n : 0.0;
  };
  double n = 0, tot = 0;
  std::vector<int> all(left.size());
  for (std::size_t c = 0; c < left.size(); ++c) {
    all[c] = left[c] + right[c];
    n += all[c];
  }
  for (int v : all) tot += double(v) * v;
  // Class counts {4, 0} and {0, 4} give (4 + 4) / 8 - 32 / 64 = 0.5.
  return (sq(left) + sq(right)) / n - tot / (n * n);
}

TEST(RfSplit, GiniPicksTheBruteForceBestBin) {
  // Feature 0 separates the classes best at bin 1 (one stray row in bin 2); feature 1 is noise.
  Node n({{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 1, 3}, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1}}, 5, true, 2);
  n.codes = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
  const rf::HostSplit s = n.search();
  // The strict comparison below keeps the first best candidate, so the reference needs a single
  // winner. Here that is feature 0 at bin 2: class counts {5, 2} go left and {0, 5} right, for
  // (29/7 + 5) / 12 - 74/144, about 0.248.
  double best = -1;
  int best_f = -1, best_j = -1;
  // The last bin, 4, is no candidate because it would send every row left.
  for (int f = 0; f < 2; ++f)
    for (int j = 0; j < 4; ++j) {
      std::vector<int> l(2), r(2);
      for (int row = 0; row < 12; ++row)
        (n.q.bin_codes[f * 12 + row] <= j ? l : r)[n.codes[row]]++;
      const double g = gini_gain(l, r);
      if (g > best) best = g, best_f = f, best_j = j;
    }
  EXPECT_EQ(s.feature, best_f);
  EXPECT_EQ(s.threshold, n.q.edges[5 * best_f + best_j]);
  EXPECT_NEAR(s.gain, best, 1e-6);
  EXPECT_EQ(s.stop, 0);
}

TEST(RfSplit, TiesGoToTheLargerColumnAndRunsToTheirMiddle) {
  // Two equal columns: the larger index wins. Bins 4..6 empty after bin 3: threshold at bin 5.
  const std::vector<std::int32_t> col{0, 1, 2, 3, 7, 7, 7, 7};
  Node n({col, col}, 8, true, 2);
  n.codes = {0, 0, 0, 0, 1, 1, 1, 1};
  const rf::HostSplit s = n.search();
  EXPECT_EQ(s.feature, 1);
  // Bins 3 to 6 all divide the rows the same way, and of the two middle ones, 4 and 5, the upper
  // is taken. In column 1 its edge is 10 + 5 = 15.
  EXPECT_EQ(s.bin_lo, 5);
  EXPECT_EQ(s.bin_hi, 5);
  EXPECT_EQ(s.threshold, 15.0f);
  EXPECT_EQ(s.n_left, 4);
  EXPECT_NEAR(s.gain, 0.5, 1e-7);
}

TEST(RfSplit, PureNodesStopAndMinimaReject) {
  Node n({{0, 1, 2, 3}}, 4, true, 2);
  n.codes = {1, 1, 1, 1};
  EXPECT_EQ(n.search().stop, 1);
  // A negative minimum gain switches off the stop for pure nodes, so the search runs and may
  // accept a split that gains nothing.
  n.params.min_split_gain = -1.0f;
  const rf::HostSplit searched = n.search();
  EXPECT_EQ(searched.stop, 0);
  EXPECT_EQ(searched.feature, 0);  // gain 0 beats -1
  n.params.min_split_gain = 0.0f;
  n.codes = {0, 0, 1, 1};
  // Four rows can't give both sides three, so every candidate is rejected. The result then keeps
  // feature -1 and the lowest finite float as its gain.
  n.params.min_samples_leaf = 3;
  const rf::HostSplit none = n.search();
  EXPECT_EQ(none.feature, -1);
  EXPECT_EQ(test_support::bits(none.gain), 0xFF7FFFFFu);
  // A constant column offers nothing.
  Node c({{0, 0, 0, 0}}, 1, true, 2);
  c.codes = {0, 0, 1, 1};
  EXPECT_EQ(c.search().feature, -1);
}

TEST(RfSplit, MseAndPoissonAgainstFloat64) {
  Node n({{0, 0, 1, 1, 2, 2, 3, 3}}, 4, false, 1);
  n.targets = {1.0f, 1.5f, 1.25f, 1.0f, 4.0f, 5.0f, 4.5f, 6.0f};
  // All targets are multiples of 1/4, so scaled by 1024 they are whole numbers and their
  // fixed-point sums lose nothing.
  n.in.target_scale = 1024.0f;
  const rf::HostSplit s = n.search();
  EXPECT_EQ(s.feature, 0);
  EXPECT_EQ(s.n_left, 4);
  // Half the decrease of the mean squared error: (L^2/nL + R^2/nR - T^2/n) / (2n).
  const double l = 4.75, r = 19.5, t = l + r;
  EXPECT_NEAR(s.gain, (l * l / 4 + r * r / 4 - t * t / 8) / 16, 1e-5);

  n.in.criterion = rf::kPoisson;
  const rf::HostSplit p = n.search();
  EXPECT_EQ(p.n_left, 4);
  const double want = (-t * std::log(t / 8) + l * std::log(l / 4) + r * std::log(r / 4)) / 8;
  EXPECT_NEAR(p.gain, want, 1e-5);
  // Zero targets: no valid Poisson candidate, but MSE still splits with gain 0.
  n.targets.assign(8, 0.0f);
  EXPECT_EQ(n.search().feature, -1);
  n.params.min_split_gain = -1.0f;
  n.in.criterion = rf::kMse;
  EXPECT_EQ(n.search().gain, 0.0f);
}

TEST(RfSplit, WeightedGiniFollowsTheWeights) {
  // The gain is that of the weighted class totals, not of the row counts.
  Node n({{0, 1, 2, 3}}, 4, true, 2);
  n.codes = {0, 1, 1, 1};
  n.weights = {8.0f, 1.0f, 1.0f, 1.0f};
  n.in.weight_scale = 1 << 20;
  const rf::HostSplit s = n.search();
  EXPECT_EQ(s.threshold, 0.0f);
  // Weighted totals give 1 - 73/121, about 0.397, while plain row counts would give 1 - 10/16 =
  // 0.375. The tolerance tells the two apart.
  const double gain = gini_gain({8, 0}, {0, 3});
  EXPECT_NEAR(s.gain, gain, 1e-6);
  const std::vector<std::int64_t> acc{3 << 20};
  EXPECT_EQ(rf::_wcls_weight(acc, 0, 1 << 20), 3.0f);
}

TEST(RfSplit, EntropyGain) {
  Node n({{0, 0, 1, 1, 2, 2}}, 3, true, 3);
  n.codes = {0, 0, 1, 1, 2, 2};
  n.in.criterion = rf::kEntropy;
  const rf::HostSplit s = n.search();
  // Entropy decrease in bits: log2(3) - (2/6)*0 - (4/6)*1 at bin 0 or 1; bin 1 has the
  // larger threshold.
  EXPECT_NEAR(s.gain, std::log2(3.0) - 4.0 / 6.0, 1e-6);
  EXPECT_EQ(s.threshold, 1.0f);
}

TEST(RfSplit, FeatureOrderIsAPermutation) {
  for (std::int64_t n_cols : {1, 5, 256, 300}) {
    const rf::NodeFeatureOrder order(99, 3, 7, n_cols);
    // Sorting the outputs must give back 0 to n_cols - 1, which rules out both repeated and
    // missing columns.
    std::vector<std::int64_t> seen;
    for (std::int64_t i = 0; i < n_cols; ++i) seen.push_back(order(i));
    std::sort(seen.begin(), seen.end());
    for (std::int64_t i = 0; i < n_cols; ++i) ASSERT_EQ(seen[i], i);
  }
  // Another node or tree gives another order.
  std::vector<std::int64_t> a, b;
  for (std::int64_t i = 0; i < 300; ++i) {
    a.push_back(rf::NodeFeatureOrder(99, 3, 7, 300)(i));
    b.push_back(rf::NodeFeatureOrder(99, 3, 8, 300)(i));
  }
  EXPECT_NE(a, b);
}

}  // namespace

namespace {

// A whole-fit setup for trees: random data, quantiles, the inputs as the driver builds them.
struct Forest {
  std::int64_t n_rows, n_cols;
  std::vector<float> x, targets;
  std::vector<std::int32_t> codes;
  rf::RfHostParams params;
  rf::RfHostQuantiles q;
  rf::RfTreeInputs in;

  Forest(std::int64_t rows, std::int64_t cols, bool classifier, std::int64_t n_classes, std::uint32_t seed)
      : n_rows(rows), n_cols(cols), x(test_support::random_values(rows * cols, seed)) {
    params.n_bins = 16;
    params.max_depth = 6;
    params.seed = seed;
    params.max_batch_size = 4;
    for (std::int64_t r = 0; r < rows; ++r) {
      // Values are stored column by column, so these are columns 0 and 1 of row r, and a Forest
      // needs at least two columns.
      const float a = x[r], b = x[rows + r];
      // The second term counts only with more than two classes, which keeps the codes at 0 or 1
      // for two classes and within 0 to 2 for three.
      codes.push_back(static_cast<std::int32_t>((a > 0.1f) + (b > -0.3f && n_classes > 2)));
      targets.push_back(3.0f * a * a + b);
    }
    in.split.is_classifier = classifier;
    in.split.n_outputs = classifier ? n_classes : 1;
    in.n_classes = classifier ? n_classes : 1;
    in.split.criterion = classifier ? rf::kGini : rf::kMse;
    // The scale is chosen from the summed magnitudes of these targets, so a test that replaces the
    // targets must set it again.
    double mags = 0;
    for (float t : targets) mags += std::fabs(t);
    in.split.target_scale = classifier ? 1.0f : static_cast<float>(deruzo::checks::fixed_point::choose_scale(mags, rows));
  }
  rf::_RfHostTree grow(std::int64_t t = 0) {
    // Quantiles are rebuilt on every call, so changes to the bin count or seed take effect. They
    // live in a member because the inputs hold a pointer to them.
    q = rf::host_compute_quantiles(x, n_rows, n_cols, params.n_bins, params.seed);
    in.split.quantiles = &q;
    in.split.params = &params;
    in.split.codes = codes;
    in.split.targets = targets;
    in.split.n_rows = n_rows;
    in.split.n_cols = n_cols;
    in.x = x;
    in.n_sampled = n_rows;
    in.n_sampled_cols = n_cols;
    in.col_rounds = 1;
    return rf::_rf_host_tree(t, in);
  }
};

// The leaf each row reaches by the raw values.
std::int64_t leaf_of(const rf::_RfHostTree& t, const float* x, std::int64_t n_rows, std::int64_t r) {
  // The walk starts at node 0 and ends where the left child is -1. The right child always sits
  // directly after the left, and a value equal to the threshold goes left, in line with the bin
  // codes.
  std::int64_t i = 0;
  while (t.left_child[i] != -1) i = t.left_child[i] + (x[t.feature[i] * n_rows + r] <= t.threshold[i] ? 0 : 1);
  return i;
}

void expect_same(const rf::_RfHostTree& a, const rf::_RfHostTree& b) {
  EXPECT_EQ(a.feature, b.feature);
  EXPECT_EQ(a.threshold, b.threshold);
  EXPECT_EQ(a.left_child, b.left_child);
  EXPECT_EQ(a.leaf_values, b.leaf_values);
  EXPECT_EQ(a.node_gain, b.node_gain);
  EXPECT_EQ(a.node_count, b.node_count);
}

TEST(RfTree, LeafValuesAreTheRowsReachingEachLeaf) {
  for (bool classifier : {true, false}) {
    Forest f(400, 3, classifier, 3, 17);
    const rf::_RfHostTree t = f.grow();
    ASSERT_GT(t.feature.size(), 7u);
    const std::int64_t k = f.in.n_classes;
    std::vector<std::vector<std::int64_t>> members(t.feature.size());
    // Rows are routed by raw values although the splits are searched on bin codes, so this also
    // shows that thresholds and codes agree.
    for (std::int64_t r = 0; r < f.n_rows; ++r) members[leaf_of(t, f.x.data(), f.n_rows, r)].push_back(r);
    for (std::size_t i = 0; i < t.feature.size(); ++i) {
      if (t.left_child[i] != -1) continue;
      ASSERT_FALSE(members[i].empty());
      if (classifier) {
        for (std::int64_t c = 0; c < k; ++c) {
          const auto hits = std::count_if(members[i].begin(), members[i].end(),
                                          [&](std::int64_t r) { return f.codes[r] == c; });
          // Each node has k consecutive values, one per class. The share is the same float
          // division of two counts, so it must match exactly, whereas the regression mean below
          // needs a tolerance.
          EXPECT_EQ(t.leaf_values[i * k + c], static_cast<float>(hits) / static_cast<float>(members[i].size()));
        }
      } else {
        double mean = 0;
        for (std::int64_t r : members[i]) mean += f.targets[r];
        mean /= static_cast<double>(members[i].size());
        EXPECT_NEAR(t.leaf_values[i], mean, 1e-5 * (1 + std::fabs(mean)));
      }
    }
  }
}

TEST(RfTree, SameTreeForEveryBatchSizeAndImportanceLists) {
  for (bool bootstrap : {false, true}) {
    Forest f(300, 4, true, 2, 5);
    f.params.bootstrap = bootstrap;
    f.in.want_importance = true;
    f.params.max_batch_size = 1;
    const rf::_RfHostTree one = f.grow(3);
    f.params.max_batch_size = 1000;
    const rf::_RfHostTree all = f.grow(3);
    expect_same(one, all);
    ASSERT_EQ(one.node_gain.size(), one.feature.size());
    for (std::size_t i = 0; i < one.feature.size(); ++i) {
      if (one.left_child[i] == -1) {
        EXPECT_EQ(one.node_gain[i], 0.0f);
      } else {
        // Every row of a split node goes to one of its two children, so their counts add up to the
        // parent's.
        EXPECT_EQ(one.node_count[i], one.node_count[one.left_child[i]] + one.node_count[one.left_child[i] + 1]);
      }
    }
    f.in.want_importance = false;
    const rf::_RfHostTree plain = f.grow(3);
    EXPECT_TRUE(plain.node_gain.empty() && plain.node_count.empty());
    EXPECT_EQ(plain.leaf_values, one.leaf_values);
  }
}

TEST(RfTree, Limits) {
  // Three classes over two columns: both children of the root can split.
  Forest f(200, 3, true, 3, 9);
  // Three leaves mean 2 * 3 - 1 = 5 nodes. A batch large enough to split both children of the root
  // at once must still stop there and not reach 7.
  f.params.max_leaves = 3;
  for (std::int64_t batch : {1, 100}) {
    f.params.max_batch_size = batch;
    EXPECT_EQ(f.grow().feature.size(), 5u);
  }
  f.params.max_leaves = -1;
  f.params.max_depth = 0;
  const rf::_RfHostTree root = f.grow();
  ASSERT_EQ(root.feature.size(), 1u);
  const auto ones = std::count(f.codes.begin(), f.codes.end(), 1);
  EXPECT_EQ(root.leaf_values[1], static_cast<float>(ones) / 200.0f);
  EXPECT_EQ(root.left_child[0], -1);
  f.params.max_depth = 6;
  // One more than the number of rows, so the root itself may not split.
  f.params.min_samples_split = 201;
  EXPECT_EQ(f.grow().feature.size(), 1u);
}

TEST(RfTree, BootstrapRepeatsOfADominantTargetKeepLeavesInRange) {
  // One huge target among small ones: repeated draws of it overflow 32-bit fixed-point sums.
  Forest f(64, 2, false, 1, 3);
  f.targets.assign(64, 1.0f);
  f.targets[10] = 1e6f;
  double mags = 0;
  for (float t : f.targets) mags += std::fabs(t);
  // The scale must follow the new targets. It is based on each row counted once, a sum of 1000063,
  // while three draws of row 10 alone add up to 3000000.
  f.in.split.target_scale = static_cast<float>(deruzo::checks::fixed_point::choose_scale(mags, 64));
  f.params.bootstrap = true;
  std::int64_t repeated = 0;
  for (std::int64_t t = 0; t < 40; ++t) {
    // Uses the same seed, tree index and sizes as grow, so these are the rows the tree is built
    // on. The counter shows that at least one tree really met the repeated draw.
    const auto rows = rf::host_sampled_rows(f.params.seed, t, true, 64, 64, {});
    if (std::count(rows.begin(), rows.end(), 10) >= 3) ++repeated;
    const rf::_RfHostTree tree = f.grow(t);
    for (std::size_t i = 0; i < tree.feature.size(); ++i) {
      if (tree.left_child[i] == -1) {
        // A mean of targets between 1 and 1e6 must stay between them, so a wrapped sum would show
        // up here.
        ASSERT_TRUE(tree.leaf_values[i] >= 1.0f && tree.leaf_values[i] <= 1e6f) << t;
      }
    }
  }
  EXPECT_GT(repeated, 0);
}

}  // namespace
