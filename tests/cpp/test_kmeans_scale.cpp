// Fixed-point scales, accumulation and the centroid update.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "checks/fixed_point.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace km = deruzo::cluster::host;
using deruzo::flush;

namespace {

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Returns the refusal's message, or a marker that matches no expected text, so a missing refusal
// shows up as a string mismatch. Exceptions of other types pass through.
std::string refusal_of(auto&& f) {
  try {
    f();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "<no refusal>";
}

// The largest power of two s with bound·s <= limit (bound > 0), by the doubling/halving rule.
double largest_scale(double bound, double limit) {
  // A bound of zero would keep the doubling loop running for ever, hence the precondition; the
  // all-zero cases below are compared with 1.0 directly.
  double s = 1.0;
  if (bound <= limit) {
    while (bound * (s * 2.0) <= limit) s *= 2.0;
  } else {
    while (bound * s > limit) s *= 0.5;
  }
  return s;
}

const std::string kFeatureTail =
    " has a non-finite value or a column magnitude past float32 range; refused by name";

}  // namespace

TEST(KMeansScale, PlanValues) {
  std::vector<float> zeros(12, 0.0f);
  // With nothing to sum, whether all values are zero, there are no rows or there are no columns,
  // the scale is 1.
  EXPECT_EQ(km::host_plan_sum_scale(zeros, 4, 3), 1.0);
  EXPECT_EQ(km::host_plan_sum_scale(zeros, 0, 3), 1.0);
  EXPECT_EQ(km::host_plan_sum_scale(zeros, 4, 0), 1.0);
  std::vector<float> three = {3.0f};
  // One row leaves a limit of 2^30 - 2. 3 * 2^28 is about 8.1e8 and fits; 3 * 2^29 is about 1.6e9
  // and does not.
  EXPECT_EQ(km::host_plan_sum_scale(three, 1, 1), 0x1p28);
  // Subnormal magnitudes count as zero.
  std::vector<float> subs = {std::bit_cast<float>(0x00000123u), std::bit_cast<float>(0x80400000u)};
  EXPECT_EQ(km::host_plan_sum_scale(subs, 2, 1), 1.0);
  // Several blocks: column totals of 1.0 per row are exact; the bound uses ceil(nb/256) = 1.
  const std::int64_t n = 5000;
  std::vector<float> x(n * 2);
  for (std::int64_t i = 0; i < n; ++i) {
    // The signs cancel in a plain sum, so the expected total of 5000 is reached only if magnitudes
    // are added. Column 1 totals 2500 and must not set the bound.
    x[i * 2] = (i % 2 ? -1.0f : 1.0f);
    x[i * 2 + 1] = 0.5f;
  }
  // The factor exceeds 1 by 8228 / 2^24, an allowance for rounding in the float32 totals.
  const double widen = std::fma(4.0 + 8224.0, 0x1p-24, 1.0);
  const double bound = std::fma(5000.0, widen, 4.0 * 5000.0 * 0x1p-126);
  // The bound is about 5002.5. Times 2^17 it is about 6.6e8 and fits; times 2^18 it is about
  // 1.3e9, past the limit, so the scale is 2^17.
  EXPECT_EQ(km::host_plan_sum_scale(x, n, 2), largest_scale(bound, 1073741823.0 - 5000.0));
}

TEST(KMeansScale, PlanRefusesTheFirstBadColumn) {
  struct Case {
    std::vector<float> x;
    std::int64_t n, d;
    int column;
  } cases[] = {
      {{1, 2, NAN, 4, 5, 6}, 2, 3, 2},
      {{INFINITY, 2, NAN, 4, 5, 6}, 2, 3, 0},
      {{1, 3e38f, 1, 1, 3e38f, 1}, 2, 3, 1},   // the float32 magnitude sum overflows
      {{1, -3e38f, 1, 1, -3e38f, NAN}, 2, 3, 1},
  };
  // The lowest bad column is named, whatever the kind of fault: in the second case column 0 wins
  // over the NaN in column 2, and in the last the overflow in column 1 wins over the NaN after it.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_of([&] { km::host_plan_sum_scale(c.x, c.n, c.d); }),
              "kmeans: feature " + std::to_string(c.column) + kFeatureTail);
  }
  // A NaN far down (another block, another lane) is still found.
  std::vector<float> big(9000, 1.0f);
  // Row 8999 falls in block 4 of 2048 rows, the last and only partly filled one.
  big[8999] = NAN;
  EXPECT_EQ(refusal_of([&] { km::host_plan_sum_scale(big, 9000, 1); }), "kmeans: feature 0" + kFeatureTail);
}

namespace {

// The plan as the column totals are defined: per block of 2048 rows the row-order float
// sum of the flushed magnitudes (+inf for a block holding a NaN or an infinity), 256 lanes
// over the blocks folded by halving, the first non-finite column refused, then the bound.
double plan_ref(const std::vector<float>& x, std::int64_t n, std::int64_t d) {
  const std::int64_t nb = (n + 2047) / 2048;
  float big = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) {
    // A block with a non-finite sum raises a flag instead of entering its lane.
    std::vector<float> lanes(256, 0.0f), flags(256, 0.0f);
    for (std::int64_t b = 0; b < nb; ++b) {
      float p = 0.0f;
      bool odd = false;
      for (std::int64_t i = 2048 * b; i < std::min(n, 2048 * b + 2048); ++i) {
        const float m = flush(std::fabs(x[i * d + j]));
        odd = odd || !std::isfinite(m);
        p = p + m;
      }
      // Makes the block's sum +inf even where adding gave a NaN. Finite magnitudes that overflow
      // within a block reach +inf by themselves and take the same branch below.
      if (odd) p = INFINITY;
      if (std::isfinite(p)) {
        lanes[b % 256] = lanes[b % 256] + p;
      } else {
        flags[b % 256] = 1.0f;
      }
    }
    // Adds lane i + 128 to lane i, then i + 64, down to i + 1, leaving the total in lane 0. Flags
    // fold the same way, so flags[0] counts the flagged blocks.
    for (int s = 128; s >= 1; s /= 2) {
      for (int i = 0; i < s; ++i) {
        lanes[i] = lanes[i] + lanes[i + s];
        flags[i] = flags[i] + flags[i + s];
      }
    }
    // Two separate faults: a lane total that overflows only when finite blocks are combined, and a
    // block flagged earlier.
    if (!std::isfinite(lanes[0]) || flags[0] > 0.0f) throw deruzo::Refusal("kmeans: feature " + std::to_string(j) + kFeatureTail);
    big = std::max(big, lanes[0]);
  }
  if (big == 0.0f) return 1.0;
  // (nb + 255) / 256 is the largest number of blocks any lane receives. The second term of the
  // bound grows with n and covers absolute errors too small for the relative factor.
  const double widen = std::fma(4.0 * static_cast<double>((nb + 255) / 256) + 8224.0, 0x1p-24, 1.0);
  const double bound = std::fma(static_cast<double>(big), widen, static_cast<double>(4 * n) * 0x1p-126);
  return deruzo::checks::fixed_point::choose_scale(bound, n);
}

}  // namespace

// Widths with whole eight-column vectors and a scalar tail, several blocks, values of widely
// different magnitudes (subnormals among them): the plan and its refusals as defined, with
// the bad value in a vector lane or in the tail, in a later block.
TEST(KMeansScale, PlanOverWideRowsMatchesTheColumnTotals) {
  // 8 and 32 are whole vectors; 11 and 37 leave tails of 3 and 5 columns. The row counts give one
  // partial block, a last block holding a single row, and three blocks.
  for (std::int64_t d : {8, 11, 32, 37}) {
    for (std::int64_t n : {1, 2047, 2049, 5000}) {
      std::mt19937 gen(static_cast<std::uint32_t>(n * 41 + d));
      std::normal_distribution<float> nd(0.0f, 1.0f);
      std::vector<float> x(n * d);
      for (std::int64_t e = 0; e < n * d; ++e) {
        x[e] = nd(gen) * std::ldexp(1.0f, static_cast<int>(gen() % 40) - 20);
        if (gen() % 50 == 0) x[e] = std::bit_cast<float>(0x00000321u | (gen() % 2 ? 0x80000000u : 0u));
      }
      EXPECT_EQ(km::host_plan_sum_scale(x, n, d), plan_ref(x, n, d)) << "n=" << n << " d=" << d;
      // Column 5 is in the first vector at every width, while d - 1 is in the tail for widths 11
      // and 37.
      for (std::int64_t column : {d - 1, std::int64_t{5}, std::int64_t{0}}) {
        for (float bad : {NAN, -INFINITY, 3e38f}) {
          std::vector<float> y = x;
          y[(n - 1) * d + column] = bad;
          // With n = 2047 both rows share a block, so its own sum overflows; with 2049 they are in
          // blocks 0 and 1, so only the fold does. With n = 1 this overwrites the same entry, one
          // finite value remains and both sides must report no refusal.
          if (bad == 3e38f) y[(n / 2) * d + column] = -3e38f;  // the magnitudes overflow only together
          const std::string want = refusal_of([&] { plan_ref(y, n, d); });
          EXPECT_EQ(refusal_of([&] { km::host_plan_sum_scale(y, n, d); }), want)
              << "n=" << n << " d=" << d << " column " << column;
        }
      }
    }
  }
}

TEST(KMeansScale, FitPair) {
  std::vector<float> x = {1.0f, 1.0f};
  const auto unit = km::host_fit_scales(x, 2, 1, {});
  EXPECT_EQ(unit.feature_scale, 0x1p28);
  EXPECT_EQ(unit.weight_scale, 0x1p28);  // 2·2^29 passes the limit 2^30 − 3
  std::vector<float> w = {100.0f, 100.0f};
  const auto heavy = km::host_fit_scales(x, 2, 1, w);
  // The weighted total is 200: 200 * 2^22 is about 8.4e8 and fits, 200 * 2^23 is about 1.7e9 and
  // does not.
  EXPECT_EQ(heavy.feature_scale, 0x1p22);  // lowered to the weighted magnitudes
  EXPECT_EQ(heavy.weight_scale, 0x1p22);
  std::vector<float> bad_w = {1.0f, INFINITY};
  // An infinite weight makes the weighted magnitudes non-finite, so the message names feature 0
  // and not the weights.
  EXPECT_EQ(refusal_of([&] { km::host_fit_scales(x, 2, 1, bad_w); }), "kmeans: feature 0" + kFeatureTail);
}

TEST(KMeansScale, ScalesPastFloat32AreRefusedByName) {
  // Every magnitude below about 3e-30 asks for a scale above 2^127.
  std::vector<float> tiny = {1e-35f, -2e-35f, 3e-36f, 1e-37f};
  // The plan returns a double and does not refuse here: the magnitudes total about 3.3e-35, and
  // 2^30 over that is about 3e43. The refusal comes when the fit needs a float32 scale.
  EXPECT_GT(km::host_plan_sum_scale(tiny, 4, 1), 0x1p127);
  const std::string msg = refusal_of([&] { km::host_fit_scales(tiny, 4, 1, {}); });
  EXPECT_EQ(msg.rfind("kmeans: feature scale ", 0), 0u) << msg;
  EXPECT_NE(msg.find("is past float32 range (every magnitude is below about 3e-30); refused by name"),
            std::string::npos)
      << msg;
  std::vector<float> ones = {1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<float> tiny_w = {1e-36f, 1e-36f, 1e-36f, 1e-36f};
  const std::string wmsg = refusal_of([&] { km::host_fit_scales(ones, 4, 1, tiny_w); });
  EXPECT_EQ(wmsg.rfind("kmeans: weight scale ", 0), 0u) << wmsg;
  // 2^127 is the largest power of two float32 can hold, so this pair tests both sides of the
  // limit.
  EXPECT_EQ(km::scale_to_f32(0x1p127, "feature"), 0x1p127f);
  EXPECT_THROW(km::scale_to_f32(0x1p128, "feature"), deruzo::Refusal);
}

TEST(KMeansScale, AccumulateTruncatesAndWraps) {
  std::vector<float> x = {-2.7f, 2.7f, NAN, 3e9f, 1e9f, 1e9f, 1e9f, 1e9f};
  std::vector<std::uint32_t> labels = {0, 0};
  std::vector<float> w = {1.0f, 1.0f};
  // The fill of 77 shows that results replace what the outputs held.
  std::vector<std::int32_t> sums(4, 77), ws(1, 77);
  km::host_accumulate(x, 2, 4, labels, w, 1, 1.0f, 1.0f, sums, ws);
  // Truncation goes toward zero, so -2.7 adds -2; flooring would add -3.
  EXPECT_EQ(sums[0], static_cast<std::int32_t>(-2 + 1000000000));
  EXPECT_EQ(sums[1], 2 + 1000000000);
  // NaN and 3e9 both become INT_MIN before the second row adds 1e9. The expected value is built in
  // unsigned arithmetic, the same modulo 2^32 addition the sums follow.
  EXPECT_EQ(sums[2], static_cast<std::int32_t>(static_cast<std::uint32_t>(INT_MIN) + 1000000000u));
  EXPECT_EQ(sums[3], static_cast<std::int32_t>(static_cast<std::uint32_t>(INT_MIN) + 1000000000u));
  EXPECT_EQ(ws[0], 2);
  // Three terms of 1e9 wrap modulo 2^32.
  std::vector<float> y = {1e9f, 1e9f, 1e9f};
  std::vector<std::uint32_t> l3 = {0, 0, 0};
  std::vector<float> w3 = {1.0f, 1.0f, 1.0f};
  std::vector<std::int32_t> s1(1), ws1(1);
  km::host_accumulate(y, 3, 1, l3, w3, 1, 1.0f, 1.0f, s1, ws1);
  // 3000000000 - 4294967296 = -1294967296.
  EXPECT_EQ(s1[0], -1294967296);
}

TEST(KMeansScale, AccumulateRefusesBeforeWriting) {
  std::vector<float> x = {1.0f, 2.0f, 3.0f};
  // Row 0 is valid, and rows 1 and 2 both have labels outside 0..1. The lowest bad row must be
  // named, and row 0 must not have been added by then.
  std::vector<std::uint32_t> labels = {1, 0xFFFFFFFFu, 5};
  std::vector<float> w = {1.0f, 1.0f, 1.0f};
  std::vector<std::int32_t> sums(2, 77), ws(2, 77);
  EXPECT_EQ(refusal_of([&] { km::host_accumulate(x, 3, 1, labels, w, 2, 1.0f, 1.0f, sums, ws); }),
            "kmeans host: row 1 has no nearest centroid (label 4294967295 of 2); a distance was not finite, so the "
            "input or the centroids carry a NaN, an infinity or an overflowing value");
  EXPECT_EQ(sums, std::vector<std::int32_t>(2, 77));
  EXPECT_EQ(ws, std::vector<std::int32_t>(2, 77));
}

TEST(KMeansScale, AccumulateOverChunksAndWorkers) {
  const std::int64_t n = 30001, d = 11, k = 7;
  std::mt19937 gen(17);
  std::normal_distribution<float> nd(0.0f, 50.0f);
  std::vector<float> x(n * d), w(n);
  std::vector<std::uint32_t> labels(n);
  for (auto& v : x) v = nd(gen);
  for (auto& v : w) v = std::fabs(nd(gen)) / 25.0f;
  for (auto& l : labels) l = gen() % k;
  const float sf = 0x1p12f, sw = 0x1p10f;
  std::vector<std::uint32_t> want(k * d, 0), want_w(k, 0);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = 0; j < d; ++j)
      want[labels[i] * d + j] += static_cast<std::uint32_t>(static_cast<std::int32_t>(sf * (w[i] * x[i * d + j])));
    want_w[labels[i]] += static_cast<std::uint32_t>(static_cast<std::int32_t>(sw * w[i]));
  }
  // Integer addition modulo 2^32 gives the same total in any order, so every worker count must
  // match exactly. 30001 rows do not divide evenly by three.
  for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
    if (threads) {
      setenv("DERUZO_CPU_THREADS", threads, 1);
    } else {
      unsetenv("DERUZO_CPU_THREADS");
    }
    std::vector<std::int32_t> sums(k * d), ws(k);
    km::host_accumulate(x, n, d, labels, w, k, sf, sw, sums, ws);
    for (std::int64_t e = 0; e < k * d; ++e) ASSERT_EQ(static_cast<std::uint32_t>(sums[e]), want[e]);
    for (std::int64_t c = 0; c < k; ++c) ASSERT_EQ(static_cast<std::uint32_t>(ws[c]), want_w[c]);
  }
  unsetenv("DERUZO_CPU_THREADS");
}

TEST(KMeansScale, UpdateKeepsEmptyClusters) {
  const std::vector<float> current = {std::bit_cast<float>(0x7FC01234u), -0.0f, 5.0f, 6.0f};
  const std::vector<std::int32_t> sums = {0, 0, 3 << 10, -(7 << 9)};
  const std::vector<std::int32_t> ws = {0, 3 << 4};
  std::vector<float> out(4);
  km::host_update_centroids(current, sums, ws, 2, 2, 0x1p10f, 0x1p4f, out);
  // Cluster 0 has zero weight, so its current row is copied bit for bit, keeping the NaN payload
  // and the sign of -0.
  EXPECT_EQ(bits(out[0]), 0x7FC01234u);
  EXPECT_EQ(bits(out[1]), bits(-0.0f));
  // Undoing the scales gives 3072 / 1024 = 3 and a weight of 48 / 16 = 3, hence 1. The next column
  // is -3584 / 1024 = -3.5 over the same weight.
  EXPECT_EQ(out[2], 1.0f);
  EXPECT_EQ(bits(out[3]), bits(flush(flush(-3.5f) / 3.0f)));
}
