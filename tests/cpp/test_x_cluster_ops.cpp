// The clustering slot store, its cells and the ordered float-float sums: the edge cases
// that Python cannot reach one by one.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/refusal.hpp"
#include "test_support.hpp"
#include "x_cluster/host/host_ops.hpp"
#include "x_cluster/common.hpp"
#include "x_cluster/post_bodies.hpp"

using deruzo::Refusal;
using deruzo::x_cluster::host::host_ops::HostOps;
using deruzo::x_linear::FF;
namespace pb = deruzo::x_cluster::post_bodies;
using test_support::bits;
using test_support::fl;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Below 2^-126, the smallest normal float32, so a flushed step turns it into a zero that keeps the
// sign.
const float kSub = 0x1p-130f;

// Returns the text of the Refusal that f throws, or an empty string when f returns normally. Other
// exceptions pass through and fail the test.
std::string refusal_of(auto&& f) {
  try {
    f();
  } catch (const Refusal& r) {
    return r.what();
  }
  return "";
}

// The accurate double-word addition written out step by step, every step flushed.
FF spelled_add(FF x, FF y) {
  const float a = fl(x.hi), b = fl(y.hi), la = fl(x.lo), lb = fl(y.lo);
  // ea + eb is the rounding error of s, whichever of a and b is larger: bb is the part of b that
  // went into s, and s - bb the part of a.
  const float s = fl(a + b), bb = fl(s - a), ea = fl(a - fl(s - bb)), eb = fl(b - bb);
  // The same split for the low parts, begun here and finished with v below. s2 joins their sum to
  // the error of the high parts.
  const float t = fl(la + lb), e = fl(eb + ea), bt = fl(t - la), u = fl(lb - bt), s2 = fl(t + e);
  const float h = fl(s + s2), v = fl(la - fl(t - bt)), w = fl(h - s);
  // L gathers what is still missing from h: the error of la + lb in t2, and in s3 the part of s2
  // that was rounded away when h was formed.
  const float t2 = fl(u + v), s3 = fl(s2 - w), L = fl(t2 + s3);
  // Renormalises, so that hi is the rounded total and the returned lo is what hi leaves out of h +
  // L.
  const float hi = fl(h + L);
  return {hi, fl(L - fl(hi - h))};
}

}  // namespace

TEST(XClusterSlots, NumberingAndPrefixes) {
  HostOps ops;
  // Float and int slots are numbered apart: the first put and the first put_i both return 0.
  EXPECT_EQ(ops.put({1.0f, 2.0f, 3.0f}), 0);
  EXPECT_EQ(ops.put_i({7}), 0);
  // An empty put and a zeros of 0 or fewer values still make a slot, which holds a single 0. The
  // loop below reads that value from slots 1 to 3.
  EXPECT_EQ(ops.put({}), 1);
  EXPECT_EQ(ops.zeros(0), 2);
  EXPECT_EQ(ops.zeros(-5), 3);
  for (int s = 1; s <= 3; ++s) EXPECT_EQ(ops.get(s, 1), std::vector<float>{0.0f});
  EXPECT_EQ(refusal_of([&] { ops.get(0, 4); }), "x_cluster host: get of 4 values from a slot of 3");
  EXPECT_EQ(ops.get(0, 3), (std::vector<float>{1, 2, 3}));
  EXPECT_TRUE(ops.get(0, 0).empty());
  EXPECT_EQ(refusal_of([&] { ops.get_i(0, 2); }), "x_cluster host: get_i of 2 values from a slot of 1");
  const std::int64_t five = ops.put({1, 1, 1, 1, 1});
  // Writes a prefix: the first two values change and the other three stay 1. A set longer than the
  // slot is refused, not grown.
  ops.set(five, {9, 8});
  EXPECT_EQ(ops.get(five, 5), (std::vector<float>{9, 8, 1, 1, 1}));
  EXPECT_EQ(refusal_of([&] { ops.set(five, std::vector<float>(6, 0.0f)); }),
            "x_cluster host: set of 6 values into a slot of 5");
  EXPECT_EQ(refusal_of([&] { ops.set_i(0, {1, 2}); }), "x_cluster host: set_i of 2 values into a slot of 1");
  // The number stays valid after a shrink, but the slot is down to one zero, so a read of two
  // values is refused.
  ops.shrink(five);
  EXPECT_EQ(ops.get(five, 1), std::vector<float>{0.0f});
  EXPECT_EQ(refusal_of([&] { ops.get(five, 2); }), "x_cluster host: get of 2 values from a slot of 1");
  // The pairs are read as (slot, count). The first, 2 values from a slot of 3, is within bounds;
  // the second fails with the message of a plain get.
  EXPECT_EQ(refusal_of([&] { ops.gets({0, 0}, {2, 10}); }), "x_cluster host: get of 10 values from a slot of 3");
}

TEST(XClusterSlots, FeatureMajorAndGather) {
  const std::vector<float> m = {1, 2, 3, 4, 5, -kSub};
  const auto fm = deruzo::x_cluster::host::host_ops::_feature_major(m.data(), 2, 3);
  // Three features take 10 places each although there are only 2 rows; the places after the rows
  // are zeros.
  ASSERT_EQ(fm.size(), 30u);
  std::vector<float> want(30, 0.0f);
  // Feature f of row r sits at 10 * f + r. The last input, row 1 of feature 2, lands at 21 and is
  // flushed to a zero that keeps its minus sign, which is why the loop compares bits.
  want[0] = 1, want[1] = 4, want[10] = 2, want[11] = 5, want[20] = 3, want[21] = -0.0f;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(bits(fm[i]), bits(want[i])) << i;
  HostOps ops;
  const auto src = ops.put(m);
  const auto idx = ops.put_i({1, 0, 1});
  const auto dst = ops.zeros(9);
  ops.gather_rows(src, 3, idx, 3, dst);
  // Gathering copies without flushing, so row 1 comes back with -kSub intact, unlike in the
  // feature-major form above.
  EXPECT_EQ(ops.get(dst, 3), (std::vector<float>{4, 5, -kSub}));
}

TEST(XClusterCells, NearestTiesNaNAndEmpty) {
  HostOps ops;
  const auto x = ops.put({0, 0, kNaN, 0});
  const auto c = ops.put({1, 0, -1, 0});
  const auto lab = ops.zeros_i(2);
  const auto dist = ops.zeros(2);
  // Point (0, 0) is at distance 1 from both centres and takes the lower label. The NaN point also
  // gets label 0, but its distance stays NaN, so callers can't tell the two apart by label.
  ops.nearest(x, 2, c, 2, 2, lab, dist);
  EXPECT_EQ(ops.get_i(lab, 2), (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(ops.get(dist, 1)[0], 1.0f);
  EXPECT_TRUE(std::isnan(ops.get(dist, 2)[1]));
  // Non-zero labels are planted first, so the zeros expected for an empty set of centres must come
  // from the call itself.
  ops.set_i(lab, {5, 5});
  ops.nearest(x, 2, c, 0, 2, lab, dist);
  EXPECT_EQ(ops.get_i(lab, 2), (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(ops.get(dist, 2), (std::vector<float>{0, 0}));
}

TEST(XClusterCells, SqrtKthArgmaxExpSignSide) {
  HostOps ops;
  const auto s = ops.put({-4.0f, -0.0f, kNaN, kSub, kInf, 2.0f});
  // Works in place. Negative, -0, NaN and subnormal inputs all end as +0 with no sign bit, so a
  // NaN does not survive this step.
  ops.sqrt(s, 6);
  const auto r = ops.get(s, 6);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(r[i]), 0u) << i;
  EXPECT_EQ(r[4], kInf);
  EXPECT_EQ(bits(r[5]), 0x3FB504F3u);

  const auto row = ops.put({3.0f, -1.0f, kNaN});
  // The magnitudes are 3, 1 and NaN, and the NaN ranks as +inf: k = 1 gives 1, k = 2 gives 3 and k
  // = 3 gives +inf. k = 0 gives 0, and a k past the row length gives +inf.
  const std::vector<float> want = {0.0f, 1.0f, 3.0f, kInf, kInf};
  for (int k = 0; k <= 4; ++k) EXPECT_EQ(ops.kth_flat(row, 3, k), want[k]) << k;
  // Two puts were made by hand, so the five kth_flat calls account for the other five slots. Code
  // that counts on slot numbers has to allow for them.
  EXPECT_EQ(ops.float_slot_count(), 7);

  const auto a = ops.put({1, 5, 5, kNaN, 2, 0});
  // Row 0 is (1, 5, 5): the tie goes to the first 5, index 1.
  const auto lab = ops.zeros_i(2);
  ops.argmax_rows(a, 2, 3, lab);
  EXPECT_EQ(ops.get_i(lab, 2), (std::vector<std::int32_t>{1, 0}));  // a leading NaN stays the best
  // With one column the only answer is 0, and the 1 left from the call before must be overwritten.
  ops.argmax_rows(a, 2, 1, lab);
  EXPECT_EQ(ops.get_i(lab, 2), (std::vector<std::int32_t>{0, 0}));
  const auto nan_first = ops.put({kNaN, 2});
  ops.argmax_rows(nan_first, 1, 2, lab);
  EXPECT_EQ(ops.get_i(lab, 1)[0], 0);

  const float payload = std::bit_cast<float>(0x7FC01234u);
  // 89 is past the float32 overflow point near 88.72. exp(-88) is about 6e-39, below the smallest
  // normal, so it is flushed to +0. The NaN has to come out with its payload bits unchanged.
  const auto e = ops.put({89.0f, -88.0f, payload, 0.0f});
  const auto eo = ops.zeros(4);
  ops.exp(e, 4, eo);
  const auto ev = ops.get(eo, 4);
  EXPECT_EQ(ev[0], kInf);
  EXPECT_EQ(bits(ev[1]), 0u);
  EXPECT_EQ(bits(ev[2]), 0x7FC01234u);
  EXPECT_EQ(ev[3], 1.0f);

  const auto ss = ops.put({-2.0f, 3.0f, -0.0f, kNaN});
  const auto so = ops.zeros(4);
  // With true, values below zero come out as magnitudes and everything else, -0 and NaN included,
  // as +inf. Taking the smallest results then ranks one side alone.
  ops.sign_side(ss, 4, true, so);
  auto v = ops.get(so, 4);
  EXPECT_EQ(v[0], 2.0f);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(v[i], kInf);
  // With false, values below zero become +inf and the rest pass unchanged: -0 keeps its sign bit
  // and a NaN stays NaN.
  ops.sign_side(ss, 4, false, so);
  v = ops.get(so, 4);
  EXPECT_EQ(v[0], kInf);
  EXPECT_EQ(v[1], 3.0f);
  EXPECT_EQ(bits(v[2]), 0x80000000u);
  EXPECT_TRUE(std::isnan(v[3]));
}

TEST(XClusterCells, KthCellsAgree) {
  const auto vals = test_support::random_values(4 * 37, 5, -3.0f, 3.0f);
  HostOps ops;
  const auto src = ops.put(vals);
  const auto dst = ops.zeros(4);
  // k counts from 1, so k = 1 is the smallest magnitude of each row and k = 37 the largest; the
  // reference looks at position k - 1.
  for (std::int64_t k = 1; k <= 37; ++k) {
    ops.kth(src, 4, 37, k, dst);
    const auto got = ops.get(dst, 4);
    for (int i = 0; i < 4; ++i) {
      // Rebuilt for every k because nth_element reorders it. The kth value is selected, not
      // computed, so exact equality is right.
      std::vector<float> mags;
      for (int j = 0; j < 37; ++j) mags.push_back(std::fabs(vals[i * 37 + j]));
      std::nth_element(mags.begin(), mags.begin() + (k - 1), mags.end());
      EXPECT_EQ(got[i], mags[k - 1]);
    }
  }
}

TEST(XClusterCells, PairDistancesByMetric) {
  HostOps ops;
  // Rows of a: (1, 5), (0, 0); rows of b: (4, 1), (0, 0), (2, 10); out is 2 × 3.
  const auto a = ops.put({1, 5, 0, 0});
  const auto b = ops.put({4, 1, 0, 0, 2, 10});
  const auto out = ops.zeros(6);
  struct Case {
    std::int64_t metric;
    float p;
    std::vector<float> want;  // NaN: only "finite and >= 0" is checked
  };
  // For (1, 5) against (4, 1) the differences are 3 and 4: metric 0 gives 5, metric 1 gives 7 and
  // metric 2 gives 4. Metric 3 with p = 1 or p = 2 must match metrics 1 and 0, and -1 gives the
  // same cosine distances as 4.
  const std::vector<Case> cases = {
      {0, 0, {5, std::sqrt(26.0f), std::sqrt(26.0f), std::sqrt(17.0f), 0, std::sqrt(104.0f)}},
      {1, 0, {7, 6, 6, 5, 0, 12}},
      {2, 0, {4, 5, 5, 4, 0, 10}},
      {3, 1, {7, 6, 6, 5, 0, 12}},
      {3, 2, {5, std::sqrt(26.0f), std::sqrt(26.0f), std::sqrt(17.0f), 0, std::sqrt(104.0f)}},
      // Cosine: a zero row gives 1; (1, 5) and (2, 10) are parallel.
      {4, 0, {1.0f - 9.0f / std::sqrt(26.0f * 17.0f), 1, 0, 1, 1, 1}},
      {-1, 0, {1.0f - 9.0f / std::sqrt(26.0f * 17.0f), 1, 0, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    ops.pdist(a, 2, b, 3, 2, c.p, c.metric, out);
    const auto got = ops.get(out, 6);
    for (int t = 0; t < 6; ++t) {
      // The tolerance grows with the distance: about 4e-6 at 1 and 2.6e-5 at 12. The sign check
      // after it also rejects -0.
      EXPECT_NEAR(got[t], c.want[t], 2e-6f * (1 + c.want[t])) << c.metric << " p=" << c.p << " t=" << t;
      EXPECT_FALSE(std::signbit(got[t]));
    }
  }
  // Equal non-zero rows: a cosine distance of 0 or a tiny positive value, never negative.
  const auto r = ops.put({0.1f, 0.7f, -0.3f});
  ops.pdist(r, 1, r, 1, 3, 0, 4, out);
  const float self = ops.get(out, 1)[0];
  EXPECT_GE(self, 0.0f);
  EXPECT_FALSE(std::signbit(self));
  EXPECT_LT(self, 1e-6f);
  // Minkowski: p = 0 makes every term 1 and the root exponent +inf; NaN features become +0.
  const auto nan_row = ops.put({kNaN, 1.0f});
  ops.pdist(nan_row, 1, a, 2, 2, 2.0f, 0, out);
  // The NaN feature takes the whole distance to +0. It is not merely skipped: the other feature
  // alone, 1 against 5, would give 4.
  EXPECT_EQ(bits(ops.get(out, 1)[0]), 0u);
  ops.pdist(a, 1, b, 1, 2, 0.0f, 3, out);  // acc = 2, 2^inf = +inf
  EXPECT_EQ(ops.get(out, 1)[0], kInf);
}

TEST(XClusterCells, LogResponsibilities) {
  HostOps ops;
  const std::vector<float> q0 = {1.0f, 3.0f, 0.5f, 200.0f, 2.0f, 2.0f};
  const std::vector<float> c0 = {-0.1f, -0.7f, -2.0f};
  const auto q = ops.put(q0);
  const auto c = ops.put(c0);
  const auto l = ops.zeros(2);
  // Works in place: q goes in as the quadratic terms and comes out as log responsibilities, while
  // l receives the log of each row's sum. Later reads of q see the new values.
  ops.resp(q, 2, 3, c, l);
  const auto got = ops.get(q, 6);
  const auto lse = ops.get(l, 2);
  for (int i = 0; i < 2; ++i) {
    // The reference sums exp(c - q / 2) in double and takes the log. For the first row the
    // exponents are -0.6, -2.2 and -2.25.
    double want_l = 0;
    for (int j = 0; j < 3; ++j) want_l += std::exp(double(c0[j]) - 0.5 * q0[i * 3 + j]);
    want_l = std::log(want_l);
    EXPECT_NEAR(lse[i], want_l, 1e-6 * (1 + std::fabs(want_l)));
    for (int j = 0; j < 3; ++j) {
      const double want = double(c0[j]) - 0.5 * q0[i * 3 + j] - want_l;
      EXPECT_NEAR(got[i * 3 + j], want, 1e-5 * (1 + std::fabs(want))) << i << "," << j;
    }
  }
  // A component far off underflows its exponential to 0 but keeps its finite log value.
  EXPECT_LT(got[3], -90.0f);
  // With no components the sum is empty, so each log is -inf, and q keeps the results of the call
  // before.
  ops.resp(q, 2, 0, c, l);
  EXPECT_EQ(ops.get(l, 2), (std::vector<float>{-kInf, -kInf}));
  EXPECT_EQ(ops.get(q, 6), got);
}

TEST(XClusterCells, AffinitySteps) {
  HostOps ops;
  // One point: the second maximum is the lowest finite float32.
  const auto s1 = ops.put({-2.0f});
  const auto a1 = ops.put({0.0f});
  const auto r1 = ops.put({0.0f});
  ops.ap_r(s1, a1, r1, 1, 0.5f);
  // With no other point to compete, the fresh value is -2 minus the lowest finite float32. Damping
  // of 0.5 then halves it, as the old value was 0.
  EXPECT_EQ(ops.get(r1, 1)[0], fl(0.5f * fl(-2.0f + 3.40282347e38f)));
  // Three points: row maxima with a tie (the first index wins), damping applied per entry.
  const std::vector<float> S = {-1, -4, -4, -2, -1, -5, -3, -6, -1};
  const std::vector<float> A = {0, 1, 1, 0.5f, 0, 0, 0, 0, 0};
  const std::vector<float> R0 = {0.25f, 0, 1, 0, 0, 0, 0, -2, 0};
  const auto s = ops.put(S), a = ops.put(A), r = ops.put(R0);
  ops.ap_r(s, a, r, 3, 0.75f);
  const auto R = ops.get(r, 9);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> u(3);
    for (int j = 0; j < 3; ++j) u[j] = A[i * 3 + j] + S[i * 3 + j];
    int j1 = 0;
    // Only a strictly larger value moves j1, so the first of equal maxima is kept.
    for (int j = 1; j < 3; ++j) j1 = u[j] > u[j1] ? j : j1;
    float m2 = -kInf;
    for (int j = 0; j < 3; ++j) m2 = j != j1 ? std::max(m2, u[j]) : m2;
    for (int j = 0; j < 3; ++j) {
      // Each column is compared with the best of the other columns: the largest sum for all but
      // j1, and the second largest for j1 itself.
      const float fresh = S[i * 3 + j] - (j == j1 ? m2 : u[j1]);
      EXPECT_EQ(R[i * 3 + j], 0.75f * R0[i * 3 + j] + 0.25f * fresh) << i << "," << j;
    }
  }
  // The second largest is -3, so the fresh value is -1 + 3 = 2, and damping gives 0.1875 + 0.5 =
  // 0.6875.
  EXPECT_EQ(R[0], 0.75f * 0.25f + 0.25f * (-1.0f + 3.0f));  // row 0: u = (-1, -3, -3), j1 = 0
  const auto e = ops.zeros_i(3);
  const auto rr = ops.put({1, 0, 0, 0, -0.5f, 0, 0, 0, 0});
  const auto aa = ops.put({0, 0, 0, 0, 0.5f, 0, 0, 0, kNaN});
  ops.ap_e(aa, rr, 3, e);
  // Only the diagonals count, and their sum must be strictly above zero: 1 + 0 passes, -0.5 + 0.5
  // is exactly 0 and fails, and a NaN fails too.
  EXPECT_EQ(ops.get_i(e, 3), (std::vector<std::int32_t>{1, 0, 0}));
}

TEST(XClusterCells, MeanShiftSeeds) {
  HostOps ops;
  // 600 rows (three blocks of 256) around (0, 0) and 3 rows around (10, 10).
  std::vector<float> x;
  for (int i = 0; i < 600; ++i) {
    x.push_back(0.001f * float(i % 7) - 0.003f);
    x.push_back(0.001f * float(i % 5) - 0.002f);
  }
  // These rows are (10, 10), (11, 10) and (12, 10), with mean (11, 10), so a seed placed there
  // does not move.
  for (int i = 0; i < 3; ++i) {
    x.push_back(10.0f + float(i));
    x.push_back(10.0f);
  }
  const auto xs = ops.put(x);
  struct Case {
    float sx, sy, bandwidth;
    std::int64_t limit;
    std::int32_t count, iters;
  };
  const std::vector<Case> cases = {
      {0.5f, 0.5f, 1.0f, 100, 600, 1},  // one move onto the mean, then a zero shift
      {0.5f, 0.5f, 1.0f, 0, 600, 0},    // limit 0: exactly one update
      {50.f, 50.f, 1.0f, 100, 0, 0},    // nothing in reach: the seed stays
      {11.f, 10.f, 1.5f, 100, 3, 0},  // already at the mean
      {11.f, 10.f, kNaN, 100, 0, 0},
  };
  for (const auto& c : cases) {
    // Made anew for each case, because meanshift writes the final centre over the seed.
    const auto seeds = ops.put({c.sx, c.sy});
    const auto scratch = ops.zeros(4);
    const auto counts = ops.zeros_i(1), iters = ops.zeros_i(1);
    ops.meanshift(xs, 603, 2, c.bandwidth, 1e-3f, seeds, 1, c.limit, scratch, counts, iters);
    EXPECT_EQ(ops.get_i(counts, 1)[0], c.count) << c.sx << " " << c.limit;
    EXPECT_EQ(ops.get_i(iters, 1)[0], c.iters) << c.sx << " " << c.limit;
    const auto centre = ops.get(seeds, 2);
    // With no row in reach there is no mean to take, so the seed must come back exactly as given.
    if (c.count == 0) {
      EXPECT_EQ(centre, (std::vector<float>{c.sx, c.sy}));
      continue;
    }
    // The mean of the reached rows, summed in blocks of 256 then across blocks.
    const std::int64_t first = c.count == 600 ? 0 : 600;
    for (int f = 0; f < 2; ++f) {
      float total = 0;
      // For 600 rows the blocks start at 0, 256 and 512, the last with 88 rows. The grouping fixes
      // the rounding, so summing straight through could miss the exact equality below.
      for (std::int64_t b = first; b < first + c.count; b += 256) {
        float block = 0;
        for (std::int64_t p = b; p < std::min<std::int64_t>(b + 256, first + c.count); ++p) block += x[p * 2 + f];
        total += block;
      }
      EXPECT_EQ(centre[f], total / float(c.count)) << f;
    }
  }
  // Two seeds side by side, a zero-row input.
  const auto seeds = ops.put({0.5f, 0.5f, 11.f, 10.f});
  const auto scratch = ops.zeros(8);
  const auto counts = ops.zeros_i(2), iters = ops.zeros_i(2);
  // Each seed keeps its own count, 600 and 3, although both go through one call.
  ops.meanshift(xs, 603, 2, 1.5f, 1e-3f, seeds, 2, 10, scratch, counts, iters);
  EXPECT_EQ(ops.get_i(counts, 2), (std::vector<std::int32_t>{600, 3}));
  // The counts still hold 600 and 3 here, so with no rows the call has to reset them.
  ops.meanshift(xs, 0, 2, 1.5f, 1e-3f, seeds, 2, 10, scratch, counts, iters);
  EXPECT_EQ(ops.get_i(counts, 2), (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(ops.get_i(iters, 2), (std::vector<std::int32_t>{0, 0}));
}

TEST(XClusterSums, AdditionIsTheSpelledOutDoubleWordSum) {
  std::mt19937 g(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int t = 0; t < 20000; ++t) {
    // The high parts range over 2^-20 to 2^19 here and 2^-16 to 2^16 below, in shifting
    // combinations. The low parts do not follow that scale, so the pairs need not be normalised:
    // what is checked is each step, not accuracy.
    const FF a{u(g) * std::ldexp(1.0f, t % 40 - 20), u(g) * 0x1p-30f};
    // Every seventh low part is subnormal, which shows a missing flush of the inputs.
    const FF b{u(g) * std::ldexp(1.0f, t % 33 - 16), t % 7 == 0 ? kSub : u(g) * 0x1p-28f};
    const FF got = deruzo::x_linear::ff_add(a, b), want = spelled_add(a, b);
    ASSERT_EQ(bits(got.hi), bits(want.hi));
    ASSERT_EQ(bits(got.lo), bits(want.lo));
  }
}

TEST(XClusterSums, RangesLevelsAndModes) {
  const auto v = test_support::random_values(1025, 9);
  // 1024 values fit one chunk, so the fold must equal a single chunk call bit for bit.
  const FF whole = pb::ff_fold_host(0, v.data(), nullptr, nullptr, 1024);
  const FF one = pb::ff_chunk_host(0, v.data(), nullptr, nullptr, 0, 1024);
  EXPECT_EQ(bits(whole.hi), bits(one.hi));
  EXPECT_EQ(bits(whole.lo), bits(one.lo));
  const FF last = pb::ff_chunk_host(0, v.data(), nullptr, nullptr, 1024, 1025);
  const float his[2] = {one.hi, last.hi}, los[2] = {one.lo, last.lo};
  // One value more makes a second chunk. The fold then has a second level, where mode -1 reads the
  // chunk results back as high and low parts.
  const FF two = pb::ff_chunk_host(-1, his, los, nullptr, 0, 2);
  const FF fold = pb::ff_fold_host(0, v.data(), nullptr, nullptr, 1025);
  EXPECT_EQ(bits(fold.hi), bits(two.hi));
  EXPECT_EQ(bits(fold.lo), bits(two.lo));

  const std::vector<float> ones(256, 1.0f);
  const FF s256 = pb::ff_fold_host(0, ones.data(), nullptr, nullptr, 256);
  EXPECT_EQ(s256.hi, 256.0f);
  EXPECT_EQ(s256.lo, 0.0f);

  const float mx[2] = {1.0f, kNaN}, my[2] = {2.0f, 3.0f};
  // The NaN in mx must not reach the sum.
  EXPECT_EQ(pb::ff_fold_host(3, mx, my, nullptr, 2).hi, 4.0f);
  const float sq[2] = {4.0f, 9.0f}, neg[1] = {-1.0f};
  // Mode 1 sums square roots, 2 + 3 here. A negative input gives NaN, whereas the sqrt cell of
  // HostOps turns it into +0.
  EXPECT_EQ(pb::ff_fold_host(1, sq, nullptr, nullptr, 2).hi, 5.0f);
  EXPECT_TRUE(std::isnan(pb::ff_fold_host(1, neg, nullptr, nullptr, 1).hi));
  const float p[1] = {1.0f + 0x1p-12f};
  // Mode 2 keeps the rounding error of the product: the square of 1 + 2^-12 is 1 + 2^-11 + 2^-24,
  // and the last term does not fit in hi, so it must turn up in lo.
  const FF prod = pb::ff_fold_host(2, p, p, nullptr, 1);
  EXPECT_EQ(prod.hi, 1.0f + 0x1p-11f);
  EXPECT_EQ(prod.lo, 0x1p-24f);
  const float w[1] = {2.0f};
  EXPECT_EQ(pb::ff_fold_host(4, mx, my, w, 1).hi, 2.0f);

  const float sub[2] = {kSub, 1.0f}, zero[2] = {0.0f, 0.0f};
  EXPECT_EQ(pb::ff_fold_host(0, sub, nullptr, nullptr, 2).hi, 1.0f);
  // The flush has to come before the root: the square root of 2^-130 is 2^-65, a normal number
  // that would show in the sum.
  EXPECT_EQ(pb::ff_fold_host(1, sub, nullptr, nullptr, 1).hi, 0.0f);
  EXPECT_EQ(pb::ff_fold_host(2, sub, p, nullptr, 1).hi, 0.0f);
  EXPECT_EQ(pb::ff_fold_host(-1, sub, zero, nullptr, 1).hi, 0.0f);
  EXPECT_EQ(pb::ff_fold_host(0, v.data(), nullptr, nullptr, 0).hi, 0.0f);

  const float strided[6] = {1, 100, 2, 100, 3, 100};
  // Takes every second value, 1 + 2 + 3; reading one of the 100s would show at once.
  EXPECT_EQ(pb::ff_strided_chunk_host(false, strided, nullptr, 0, 2, 0, 3).hi, 6.0f);
}

namespace {

// The low part is the rounding error of a + b for either order of size.
FF spelled_two_sum(float a, float b) {
  a = fl(a), b = fl(b);
  const float s = fl(a + b), bb = fl(s - a);
  return {s, fl(fl(a - fl(s - bb)) + fl(b - bb))};
}
// Two steps instead of five for the error, exact when a is at least as large as b in magnitude.
// Callers pass the leading part first.
FF spelled_fast(float a, float b) {
  a = fl(a), b = fl(b);
  const float s = fl(a + b);
  return {s, fl(b - fl(s - a))};
}
FF spelled_prod(FF b, float q) {
  const float ph = fl(fl(b.hi) * fl(q));
  // The fused step yields the error of ph without a second rounding; the next one adds the small
  // product of b.lo and q.
  const float pe = fl(std::fma(fl(b.hi), fl(q), -ph));
  const float pl = fl(std::fma(fl(b.lo), fl(q), pe));
  return spelled_fast(ph, pl);
}
// The quotient of two float-float values rounded to one float32, written out step by step.
float spelled_quotient(FF a, FF b) {
  // Long division in three digits: each quotient comes from the high parts alone, and the
  // remainder is then worked out in float-float to correct it.
  const float q1 = fl(fl(a.hi) / fl(b.hi));
  FF p = spelled_prod(b, q1);
  // Subtracts by negating both halves, so the remainder goes through the same addition as
  // everywhere else.
  FF r = spelled_add(a, {-p.hi, -p.lo});
  const float q2 = fl(fl(r.hi) / fl(b.hi));
  p = spelled_prod(b, q2);
  r = spelled_add(r, {-p.hi, -p.lo});
  const float q3 = fl(fl(r.hi) / fl(b.hi));
  // The three digits are joined from the largest down, carrying each error along, and rounded to
  // one float32 only at the end.
  const FF se = spelled_fast(q1, q2);
  FF tu = spelled_two_sum(se.hi, q3);
  tu.lo = fl(tu.lo + se.lo);
  const FF hl = spelled_fast(tu.hi, tu.lo);
  return fl(hl.hi + hl.lo);
}

}  // namespace

TEST(XClusterSums, MeanQuotientIsTheSpelledOutQuotient) {
  std::mt19937 g(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int t = 0; t < 20000; ++t) {
    const FF a = deruzo::x_linear::fast_two_sum(u(g) * std::ldexp(1.0f, t % 50 - 10), u(g) * 0x1p-20f);
    // Whole divisors from 1 up to 50000000; those above 2^24 may round in the cast. The product
    // reaches 158372081 at most, so it fits an int.
    const float nh = static_cast<float>(1 + (t * 7919) % 50000000);
    const FF b{nh, 0.0f};
    const float got = deruzo::x_linear::ff_to_f32(deruzo::x_linear::ff_div(a, b));
    ASSERT_EQ(bits(got), bits(spelled_quotient(a, b))) << t;
  }
}

TEST(XClusterSeeding, WeightedDrawAndCandidateSearch) {
  using deruzo::x_cluster::bodies::SplitMix64;
  namespace cm = deruzo::x_cluster::common;
  // A running total equal to the previous one (zero weight) is never drawn.
  const std::vector<double> cum = {1.0, 1.0, 3.0};
  SplitMix64 g{5};
  for (int t = 0; t < 2000; ++t) EXPECT_NE(cm::weighted_draw(cum, g), 1);
  // With NaN totals the draw still returns a valid index, 0.
  EXPECT_EQ(cm::weighted_draw({kNaN, kNaN}, g), 0);

  HostOps ops;
  const auto zero = ops.put(std::vector<float>(3000, 0.0f));
  const auto out = ops.zeros_i(3);
  // With no mass at all, target 0 is met by the first row, while a target past the total and a NaN
  // both fall to the last row, 2999.
  ops.kpp_search(zero, -1, 3000, {0.0, 1.0, std::nan("")}, out);
  EXPECT_EQ(ops.get_i(out, 3), (std::vector<std::int32_t>{0, 2999, 2999}));
  std::vector<float> ones(3000, 1.0f);
  ones[1500] = 0.0f;
  const auto mass = ops.put(ones);
  // Picks the first row whose running total reaches the target: 1500 is reached at row 1499. Row
  // 1500 adds nothing, so 1500.5 passes over it to 1501.
  ops.kpp_search(mass, -1, 3000, {1500.0, 1500.5, 0.5}, out);
  EXPECT_EQ(ops.get_i(out, 3), (std::vector<std::int32_t>{1499, 1501, 0}));
  const auto w = ops.put(std::vector<float>(3000, 2.0f));
  // Mass times weight is 2 per row, so 3000 is reached after 1500 rows, at row 1499.
  ops.kpp_search(mass, w, 3000, {3000.0, 1e9}, out);
  EXPECT_EQ(ops.get_i(out, 2), (std::vector<std::int32_t>{1499, 2999}));

  // k-means++ over equal rows: every potential is 0, every further centre is row 0.
  SplitMix64 s{9};
  const auto centres = cm::greedy_kmeans_pp_indices(ops, std::vector<float>(8, 1.0f), 4, 2, 3, s, {});
  EXPECT_EQ(centres.size(), 3u);
  EXPECT_EQ(centres[1], 0);
  EXPECT_EQ(centres[2], 0);
  SplitMix64 ref{9};
  // Here that is 1 + 2 * 3 = 7 draws. They are used up even when every potential is 0, so the
  // generator's state afterwards does not depend on the data.
  for (int i = 0; i < 1 + 2 * 3; ++i) ref.next();  // 1 + (k - 1) * (2 + floor(ln 3)) draws
  EXPECT_EQ(s.state, ref.state);
}

TEST(XClusterSums, EightLaneTermsEqualTheScalarLanes) {
  auto x = test_support::random_values(1900, 21, -5.0f, 5.0f);
  auto y = test_support::random_values(1900, 22, -5.0f, 5.0f);
  auto w = test_support::random_values(1900, 23, 0.0f, 3.0f);
  for (int i = 0; i < 1900; i += 37) x[i] = kSub, y[i + 1] = kNaN, w[i + 2] = -kSub;
  for (int i = 5; i < 1900; i += 41) x[i] = std::fabs(x[i]) * 0x1p-64f, y[i] = 0x1p-64f;  // subnormal products
  for (std::int64_t mode : {0, 1, 2, 3, 4, -1}) {
    // Lengths counted from the start 100: one filled lane, one lane short, exactly full, a partly
    // filled third round (2 * 256 + 188) and four full rounds.
    for (std::int64_t end : {1, 255, 256, 700, 1024}) {
      FF lane[256] = {};
      for (std::int64_t j = 0; j < 256; ++j) {
        // Lanes count from the start of the range, not from index 0: lane 0 takes elements 100,
        // 356, 612 and so on. Lanes without an element stay 0.
        for (std::int64_t i = 100 + j; i < 100 + end; i += 256) {
          lane[j] = deruzo::x_linear::ff_add(lane[j], pb::ff_term(mode, x.data(), y.data(), w.data(), i));
        }
      }
      // Folds the upper half onto the lower, 128 lanes, then 64, down to 1. Float-float addition
      // is not associative, so another order could change the last bits.
      for (int h = 128; h >= 1; h /= 2) {
        for (int j = 0; j < h; ++j) lane[j] = deruzo::x_linear::ff_add(lane[j], lane[j + h]);
      }
      const FF got = pb::ff_chunk_host(mode, x.data(), y.data(), w.data(), 100, 100 + end);
      // Bits, not values: the planted NaNs would never compare equal as floats.
      ASSERT_EQ(bits(got.hi), bits(lane[0].hi)) << mode << " " << end;
      ASSERT_EQ(bits(got.lo), bits(lane[0].lo)) << mode << " " << end;
    }
  }
}
