// Pinned sums, normal distribution functions, position streams and interval routines of
// the resampling module.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "checks/numerics.hpp"
#include "core/block_fold.hpp"
#include "resample/checks/index_map.hpp"
#include "resample/checks/intervals.hpp"
#include "resample/host/resample_host.hpp"
#include "test_support.hpp"

namespace {

using test_support::bits;
using test_support::fl;
using test_support::refusal_of;
namespace nm = deruzo::checks::numerics;
namespace im = deruzo::resample::checks::index_map;
namespace iv = deruzo::resample::checks::intervals;
namespace rh = deruzo::resample::host::resample_host;
namespace core = deruzo::core;

// The 256-slot chunk tree written out plainly, chunk by chunk.
std::vector<float> plain_level(const std::vector<float>& v, std::int64_t n) {
  // Yields one value per started chunk of 256, so 257 inputs give two results and n = 0 gives an
  // empty vector.
  std::vector<float> out;
  for (std::int64_t base = 0; base < n; base += 256) {
    float s[256];
    // Slots past n are filled with +0.0, so a short chunk still goes through all eight halving
    // steps. Inputs are flushed before the first addition, so a subnormal counts as zero from the
    // start.
    for (int j = 0; j < 256; ++j) s[j] = base + j < n ? fl(v[base + j]) : 0.0f;
    // Slot j first meets slot j + 128, not its neighbour. Pairing neighbours first would round
    // differently and break the bit comparisons.
    for (int w = 128; w >= 1; w /= 2)
      for (int j = 0; j < w; ++j) s[j] = fl(s[j] + s[j + w]);
    out.push_back(s[0]);
  }
  return out;
}
// Adds the chunk results in order from +0.0, flushing after each step. This is the second stage of
// host_tree_sum; the other sums fold the chunk results through further trees instead.
float plain_left(const std::vector<float>& p) {
  float acc = 0.0f;
  for (float x : p) acc = fl(acc + x);
  return acc;
}

TEST(PinnedSums, EdgeCases) {
  const std::vector<float> none;
  EXPECT_TRUE(core::host_fold_level(none, 0).empty());
  // Comparing with 0u demands +0.0 exactly; an ordinary float comparison would accept -0.0 as
  // well.
  EXPECT_EQ(bits(core::host_tree_sum(none, 0)), 0u);
  EXPECT_EQ(bits(core::host_fold_partials(none, 0)), 0u);
  EXPECT_EQ(bits(core::host_fold_partials_serial({})), 0u);
  // A lone -0.0 meets the +0.0 of slot 128: +0.0.
  const std::vector<float> neg_zero{-0.0f};
  EXPECT_EQ(bits(core::host_tree_sum(neg_zero, 1)), 0u);
  EXPECT_EQ(bits(core::host_tree_sum(std::vector<float>{2.5f}, 1)), bits(2.5f));
  // A subnormal counts as a zero of its sign; a subnormal result is flushed.
  const std::vector<float> tiny{1e-40f, -1e-40f, 1.0f};
  EXPECT_EQ(bits(core::host_tree_sum(tiny, 2)), 0u);
  // Both inputs are normal, but their sum of about 1e-39 is not, so the flush has to act on the
  // result as well as on the inputs.
  const std::vector<float> sub_sum{1.5e-38f, -1.4e-38f};
  EXPECT_EQ(bits(core::host_tree_sum(sub_sum, 2)), 0u);
  // Values beyond n never take part.
  std::vector<float> tail{1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(bits(core::host_tree_sum(tail, 2)), bits(3.0f));
}

TEST(PinnedSums, AgainstPlainTreesAtChunkEdges) {
  // The sizes sit around the points where the tree changes shape. 256 fills one chunk and 257
  // opens a second; 65536 = 256 * 256 gives exactly 256 chunk results, and 65537 gives 257, which
  // need one more level.
  for (std::int64_t n : {1, 255, 256, 257, 511, 1000, 65536, 65537, 70001}) {
    const std::vector<float> v = test_support::random_values(n, static_cast<std::uint32_t>(n), -3.0f, 7.0f);
    const std::vector<float> level = plain_level(v, n);
    EXPECT_EQ(core::host_fold_level(v, n), level) << n;
    EXPECT_EQ(bits(core::host_tree_sum(v, n)), bits(plain_left(level))) << n;
    // The multi-level tree: levels until one value remains.
    std::vector<float> l = level;
    while (l.size() > 1) l = plain_level(l, static_cast<std::int64_t>(l.size()));
    // The loop above does not run when one chunk holds everything, so there the first level is
    // already the answer. The distribution sum below folds the chunk results at least once more,
    // even if there is just one.
    EXPECT_EQ(bits(core::host_fold_partials(v, n)), bits(l[0])) << n;
    // The distribution sum: the multi-level tree over the chunk results.
    std::vector<float> t = plain_level(level, static_cast<std::int64_t>(level.size()));
    while (t.size() > 1) t = plain_level(t, static_cast<std::int64_t>(t.size()));
    EXPECT_EQ(bits(core::host_fold_sum(v, n)), bits(t[0])) << n;
  }
}

TEST(PinnedSums, LeftFoldAndTreeDifferAfterTwoChunks) {
  // n = 257: the left fold adds the two chunk results in order, the tree pads them with zeros.
  std::vector<float> v(257, 0.0f);
  // v[256] opens the second chunk, so the chunk results are 1.0 and 1e-8. Adding them rounds back
  // to 1.0, because float32 spacing just above 1 is about 1.2e-7.
  v[0] = 1.0f;
  v[256] = 1e-8f;
  const std::vector<float> level = core::host_fold_level(v, 257);
  ASSERT_EQ(level.size(), 2u);
  EXPECT_EQ(bits(core::host_tree_sum(v, 257)), bits(fl(fl(0.0f + level[0]) + level[1])));
}

// Using erfc of -x keeps relative precision in the lower tail, where computing 1 minus a number
// close to 1 would lose the digits.
double phi64(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
// The float64 quantile by bisection on phi64.
double quantile64(double p) {
  // Bisection works because phi64 never decreases. The bracket is 80 wide, and 200 halvings are
  // more than a double can resolve, so the result is limited by phi64 and not by the loop. p must
  // lie strictly between 0 and 1 for the answer to be a finite quantile.
  double lo = -40.0, hi = 40.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (phi64(mid) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

TEST(NormalFunctions, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(nm::identical_ndtr(0.0f), 0.5f);
  EXPECT_EQ(nm::identical_ndtr(inf), 1.0f);
  EXPECT_EQ(nm::identical_ndtr(-inf), 0.0f);
  // The input is a NaN with its sign bit and payload bits set. The output must be the one quiet
  // NaN 0x7FC00000, so that NaN results also compare equal as bits.
  EXPECT_EQ(bits(nm::identical_ndtr(std::bit_cast<float>(0xFFC01234u))), 0x7FC00000u);
  // The true value, about 8e-45, is subnormal in float32 and is therefore flushed to +0.0.
  EXPECT_EQ(bits(nm::identical_ndtr(-14.0f)), 0u);
  EXPECT_EQ(nm::identical_ndtr(14.0f), 1.0f);
  EXPECT_EQ(bits(nm::identical_ndtri(0.5f)), 0u);
  EXPECT_EQ(nm::identical_ndtri(0.0f), -inf);
  // A subnormal probability is treated as 0, hence -inf and not a finite quantile.
  EXPECT_EQ(nm::identical_ndtri(1e-40f), -inf);
  EXPECT_EQ(nm::identical_ndtri(1.0f), inf);
  EXPECT_EQ(bits(nm::identical_ndtri(1.5f)), 0x7FC00000u);
  EXPECT_EQ(bits(nm::identical_ndtri(-0.1f)), 0x7FC00000u);
  EXPECT_EQ(bits(nm::identical_ndtri(std::numeric_limits<float>::quiet_NaN())), 0x7FC00000u);
  EXPECT_NEAR(nm::identical_ndtri(0.025f), -1.959964, 2e-6);
  // The quantile is about -11.46, so the factor 11.5 makes this a relative tolerance of 1e-6.
  EXPECT_NEAR(nm::identical_ndtri(1e-30f), quantile64(static_cast<double>(1e-30f)), 1e-6 * 11.5);
  // Negative arguments go through the reflection erfc(-x) = 2 - erfc(x), and the match is exact to
  // the bit. At 20 the tail is far below the float32 range, which leaves 0 and 2.
  EXPECT_EQ(bits(nm::_cephes_erfcf_ge1(-1.5f)), bits(2.0f - nm::_cephes_erfcf_ge1(1.5f)));
  EXPECT_EQ(nm::_cephes_erfcf_ge1(20.0f), 0.0f);
  EXPECT_EQ(nm::_cephes_erfcf_ge1(-20.0f), 2.0f);
}

TEST(NormalFunctions, CloseToFloat64) {
  // Both branches of ndtr (|x| up to about 1.414 is the polynomial) and deep tails.
  for (float x = -9.0f; x <= 9.0f; x += 0.0123f) {
    EXPECT_NEAR(nm::identical_ndtr(x), phi64(x), 2e-7) << x;
  }
  // Central region, both tail branches (r <= 5 and r > 5), and both sides.
  std::vector<float> ps;
  // The step is added in float32, so the points are not exact multiples of 0.0005. That does no
  // harm, since each float converts to double exactly and the reference is computed for that same
  // value.
  for (float p = 0.0005f; p < 1.0f; p += 0.0005f) ps.push_back(p);
  for (float p : {1e-30f, 1e-20f, 1e-12f, 1e-8f, 1e-5f, 0.07f, 0.075f, 0.925f, 0.99999f}) ps.push_back(p);
  for (float p : ps) {
    const double want = quantile64(p);
    const float got = nm::identical_ndtri(p);
    // The error bound is relative, with a floor on the size of the quantile. Near p = 0.5 the
    // quantile goes to 0, and the floor of 1e-3 keeps the allowed error at 1e-9 instead of letting
    // it vanish.
    EXPECT_LE(std::fabs(got - want), 1e-6 * std::max(std::fabs(want), 1e-3)) << p;
  }
}

TEST(PositionStreams, KeysWordsAndValues) {
  // FNV-1a over the seed's bytes, then the tag's.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Each word feeds eight bytes, the lowest first. The order of seed and tag matters: swapping
  // them gives another key.
  for (std::uint64_t word : {std::uint64_t{42}, std::uint64_t{1}})
    for (int i = 0; i < 8; ++i) h = (h ^ ((word >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  EXPECT_EQ(im::stream_key(42, 1), h);
  // Words run out0..out3 of block (0, 0, p, r), then of the next counter.
  const std::uint64_t key = im::stream_key(7, 1);
  im::PositionStream s(key, 5, 9);
  // The stream's second argument, 5, goes into the last counter word and its third, 9, into the
  // one before. The 64-bit key is split with its low half first.
  const core::PhiloxWords b0 = core::philox4x32_10({0, 0, 9, 5}, static_cast<std::uint32_t>(key),
                                                   static_cast<std::uint32_t>(key >> 32));
  const core::PhiloxWords b1 = core::philox4x32_10({1, 0, 9, 5}, static_cast<std::uint32_t>(key),
                                                   static_cast<std::uint32_t>(key >> 32));
  // The first four draws use up one block. The fifth comes from the block whose first counter word
  // is 1, so no word is skipped or handed out twice.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.next_word(), b0[i]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.next_word(), b1[i]);
  // The first output word forms the low half of the 64-bit key and the second the high half.
  EXPECT_EQ(im::position_key64(key, 5, 9), (std::uint64_t{b0[1]} << 32) | b0[0]);
  EXPECT_EQ(im::position_subsequence(3, 4), (std::uint64_t{3} << 32) | 4);
  EXPECT_EQ(im::uniform24(0), 0.0f);
  // Even the largest word maps to 1 - 2^-24, so a draw stays below 1.
  EXPECT_EQ(im::uniform24(0xFFFFFFFFu), 1.0f - 0x1p-24f);
  // n = 1: every row is 0.
  for (std::int64_t r : im::_replicate_rows(key, 3, 1)) EXPECT_EQ(r, 0);
}

TEST(PositionStreams, VectorRowsEqualScalarDrawsWithRejections) {
  // A bound near 2^32 rejects about a third of first words: those lanes replay alone.
  for (std::int64_t n : {std::int64_t{3000000000}, std::int64_t{7}, std::int64_t{1} << 31}) {
    const std::uint64_t key = im::stream_key(0xDEADBEEF, 1);
    // 1003 is odd, so any even number of lanes leaves a remainder that must also be filled
    // correctly.
    std::vector<std::int64_t> rows(1003);
    im::replicate_rows_into(key, 4294967295LL, n, rows.data(), 1003);
    for (std::int64_t j = 0; j < 1003; ++j) {
      // Every position has its own stream, so a rejection at one position does not shift the draws
      // of the next. The replicate number 4294967295 is the largest that fits the 32-bit counter
      // word.
      im::PositionStream s(key, 4294967295u, static_cast<std::uint32_t>(j));
      ASSERT_EQ(rows[j], im::bounded_index(s, static_cast<std::uint32_t>(n))) << n << " " << j;
    }
  }
}

TEST(PositionStreams, Guard) {
  const std::string two32 = "4294967296";
  // rfind(text, 0) can match only at position 0, so comparing it with 0 tests for a prefix. The
  // wording that follows is left free.
  EXPECT_EQ(refusal_of([] { im::validate_positions(0, 0); }).rfind("resample: n_resamples must be positive; got 0. ", 0),
            0u);
  // Both arguments are invalid, and the empty sample is reported. With 0 resamples and an empty
  // sample the resample count is reported first, so the order of the checks is part of the
  // contract.
  EXPECT_EQ(refusal_of([] { im::validate_positions(__int128{1} << 32, 0); }),
            "resample: the sample must have at least one observation; got n=0");
  EXPECT_EQ(refusal_of([] { im::validate_positions(1, 4294967295LL); }), "");
  EXPECT_EQ(refusal_of([] { im::validate_positions(1, 4294967296LL); })
                .rfind("resample: the sample length must be below 2^32 (4294967296); got n=4294967296. ", 0),
            0u);
  // A sum past int64 is printed whole.
  const __int128 big = static_cast<__int128>(INT64_MAX) + 5;
  EXPECT_EQ(refusal_of([&] { im::validate_positions(big, 3); })
                .rfind("resample: n_resamples must be below 2^32 (4294967296); got 9223372036854775812. ", 0),
            0u);
}

// Each value equals its own index, so an interpolated order statistic directly shows the position
// it was read from.
std::vector<float> ascending(std::int64_t R) {
  std::vector<float> s(static_cast<std::size_t>(R));
  for (std::int64_t i = 0; i < R; ++i) s[i] = static_cast<float>(i);
  return s;
}

TEST(Intervals, LevelsAndIndices) {
  // confidence 0.95 two-sided, R = 1000: pos 24.975006 and 974.025.
  const rh::Levels lv = rh::bootstrap_levels(0.95f, 0);
  // The tail is computed in float32, where 1 - 0.95 is not exactly 0.05. The expected value keeps
  // that rounding.
  EXPECT_EQ(lv.tail, 0.025000006f);
  EXPECT_EQ(lv.upper, 0.975f);
  const std::vector<float> s = ascending(1000);
  const iv::Pair p = iv::percentile_interval(s, 1000, lv.tail);
  // The position 0.025000006 * 999 = 24.975006 lies between s[24] and s[25]. The result is s[24]
  // plus 0.975006 times their difference, which is 1 here. It is rounded once by the fused
  // multiply-add.
  EXPECT_EQ(p.lo, fl(std::fma(fl(lv.tail * 999.0f - 24.0f), 1.0f, 24.0f)));
  EXPECT_EQ(p.hi, fl(std::fma(fl(lv.upper * 999.0f - 974.0f), 1.0f, 974.0f)));
  EXPECT_EQ(static_cast<std::int64_t>(lv.tail * 999.0f), 24);
  EXPECT_EQ(static_cast<std::int64_t>(lv.upper * 999.0f), 974);
  // R = 1: every order statistic is s[0].
  EXPECT_EQ(iv::interpolated_order_statistic(std::vector<float>{3.0f}, 1, 0.9f), 3.0f);
  // The basic interval mirrors the percentiles around the observed value 1: 2 * 1 - 3 = -1 and 2 *
  // 1 - 0.5 = 1.5. The upper percentile therefore gives the lower end.
  const iv::Pair b = iv::basic_interval(std::vector<float>{0.5f, 3.0f}, 2, 0.0f, 1.0f);
  EXPECT_EQ(b.lo, -1.0f);
  EXPECT_EQ(b.hi, 1.5f);
}

TEST(Intervals, DegenerateCases) {
  const std::vector<float> ones(50, 1.0f);
  // Replicates equal to the observed value count half, so a constant distribution gives 0.5 and,
  // through the normal quantile, a bias of 0. With 2.0 observed all replicates lie below it and
  // the percentile is 1.
  EXPECT_EQ(iv::bca_bias_percentile(ones, 50, 1.0f), 0.5f);
  EXPECT_EQ(bits(nm::identical_ndtri(0.5f)), 0u);
  EXPECT_EQ(iv::bca_bias_percentile(ones, 50, 2.0f), 1.0f);
  // The normal quantile of 1 is infinite, so the interval is refused instead of being returned
  // with infinite or NaN ends.
  EXPECT_EQ(refusal_of([&] { iv::bca_interval(ones, 50, 0.025f, 1.0f, 0.0f); })
                .rfind("bootstrap: the BCa interval cannot be calculated: the bias percentile is 1.0 (", 0),
            0u);
  // In a constant sample every leave-one-out value is the same, so the second moment is 0 and the
  // acceleration would be 0/0.
  const iv::Moments m = iv::_bca_moments(ones, 50);
  EXPECT_EQ(m.c2, 0.0f);
  EXPECT_EQ(refusal_of([&] { iv::bca_accel_of(m.c3, m.c2); }).rfind("bootstrap: the BCa acceleration is 0/0 --", 0),
            0u);
  EXPECT_EQ(refusal_of([&] { iv::_bca_moments(ones, 1); }),
            "bootstrap: the BCa acceleration needs at least 2 observations; got n=1");
  EXPECT_EQ(bits(iv::distribution_standard_error(ones, 50)), 0u);
  // The beginning and the end of the message are tested separately; the text in the middle is not
  // pinned.
  const std::string se = refusal_of([&] { iv::distribution_standard_error(ones, 1); });
  EXPECT_EQ(se.rfind("bootstrap: the standard error needs at least 2 resamples (", 0), 0u);
  EXPECT_TRUE(se.ends_with("; got n_resamples=1")) << se;
}

TEST(Intervals, BcaValidate) {
  for (std::int64_t code : {2, 3, 5, 9, -1}) {
    EXPECT_NE(refusal_of([&] { iv::bca_validate(code, 10); }).find("is REFUSED BY NAME for statistic '"),
              std::string::npos);
  }
  // Statistic 1 needs three observations because leaving one out of two leaves a single value,
  // which has no standard deviation. Statistic 0 accepts two.
  EXPECT_EQ(refusal_of([] { iv::bca_validate(1, 2); }),
            "bootstrap: method='BCa' needs at least 3 observations for statistic 'std' (each leave-one-out sample "
            "must itself have a statistic); got n=2");
  EXPECT_EQ(refusal_of([] { iv::bca_validate(0, 2); }), "");
}

TEST(ReplicateStatistics, SortOrderAndJackknifeShape) {
  const std::vector<float> v{1.0f, -0.0f, 0.0f, -2.0f, std::numeric_limits<float>::infinity(), 0.5f};
  // Sorts the four values starting at index 1, so the 1.0 at the front and the 0.5 at the end stay
  // out. The zeros are compared as bits because -0.0 == 0.0 would hide a wrong order.
  const std::vector<float> s = rh::host_sorted_by_key(v, 1, 4);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(bits(s[0]), bits(-2.0f));
  EXPECT_EQ(bits(s[1]), bits(-0.0f));
  EXPECT_EQ(bits(s[2]), bits(0.0f));
  EXPECT_TRUE(std::isinf(s[3]));
  // The jackknife mean keeps n slots with +0.0 in the left-out one, divided by n - 1.
  const std::vector<float> x = test_support::random_values(700, 11, -5.0f, 5.0f);
  // Index 255 is the last slot of the first chunk and 256 the first of the second; 0 and 699 are
  // the ends of the sample.
  for (std::int64_t i : {0, 255, 256, 699}) {
    std::vector<float> with_zero = x;
    // The slot is set to zero instead of removed. Removing it would move every later value to
    // another place in the tree, and the sum could round differently.
    with_zero[i] = 0.0f;
    const float want = fl(fl(core::host_tree_sum(with_zero, 700)) / 699.0f);
    EXPECT_EQ(bits(rh::host_jackknife_one(x, 700, 1, 0, i)), bits(want)) << i;
  }
  // The same 700 values are read as 350 rows of two columns. The result must not depend on the
  // number of workers, so every seventh entry is compared as bits with the single computation.
  test_support::for_each_worker_count([&](const std::string&) {
    const std::vector<float> all = rh::host_jackknife(x, 350, 2, 1);
    for (std::int64_t i = 0; i < 350; i += 7) EXPECT_EQ(bits(all[i]), bits(rh::host_jackknife_one(x, 350, 2, 1, i)));
  });
}

TEST(ReplicateStatistics, QuantileReplicatesEqualThePlainSortedSteps) {
  // Few distinct values, signed zeros and a subnormal: ties and the -0.0 < +0.0 order.
  std::vector<float> x;
  for (int i = 0; i < 97; ++i) x.push_back(std::vector<float>{-0.0f, 0.0f, 1.5f, -2.0f, 1e-40f, 3.0f}[i % 6]);
  const std::int64_t n = 97;
  const std::uint64_t key = im::stream_key(5, 1);
  for (float q : {0.0f, 0.1f, 0.5f, 0.73f, 1.0f}) {
    std::vector<float> dist(40);
    // The 3 is the first replicate number: dist[i] has to match replicate 3 + i, so a run can
    // start in the middle of the sequence.
    rh::host_bootstrap_replicates(x, n, 1, key, 3, 2, q, dist);
    for (std::int64_t i = 0; i < 40; ++i) {
      const std::vector<std::int64_t> rows = im::_replicate_rows(key, 3 + i, n);
      const std::vector<float> s = rh::host_sorted_by_key(rh::_replicate_column(x, rows, n, 1, 0), 0, n);
      // For q = 0.73 the position is 0.73 * 96 = 70.08, between s[70] and s[71].
      const float h = q * static_cast<float>(n - 1);
      const std::int64_t lo = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(h)), n - 1);
      // At q = 1 the position is 96 and lo + 1 would be 97, one past the end. The clamp makes hi
      // equal lo, so the difference is 0 and the result is the largest value.
      const std::int64_t hi = std::min<std::int64_t>(lo + 1, n - 1);
      const float want = fl(std::fma(fl(s[hi] - s[lo]), fl(h - static_cast<float>(lo)), s[lo]));
      ASSERT_EQ(bits(dist[i]), bits(want)) << q << " " << i;
    }
  }
}

}  // namespace
