// The metric program planner, the pairwise accumulator, the runner's split, and the direct
// and expanded forms of every program op giving the same arena bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "x_metrics/common.hpp"
#include "x_metrics/host/program.hpp"
#include "x_metrics/plan.hpp"

namespace plan = deruzo::x_metrics::plan;
namespace prog = deruzo::x_metrics::host::program;
using deruzo::x_metrics::common::PairSum;
using test_support::bits;
using test_support::fl;
using test_support::refusal_of;

namespace {

using Rec = std::vector<std::int32_t>;

Rec rec(std::int32_t op, std::int32_t count, std::initializer_list<std::int64_t> ps) {
  Rec r(16, 0);
  r[0] = op;
  r[1] = count;
  int k = 2;
  for (std::int64_t v : ps) r[k++] = static_cast<std::int32_t>(v);
  return r;
}

std::vector<std::int32_t> program_of(const std::vector<Rec>& recs) {
  std::vector<std::int32_t> out;
  for (const Rec& r : recs) out.insert(out.end(), r.begin(), r.end());
  return out;
}

plan::Plan plan_of(const std::vector<Rec>& recs, std::int64_t L) {
  const auto p = program_of(recs);
  return plan::plan_program(p.data(), static_cast<std::int64_t>(recs.size()), L);
}

// Task t of a plan: op, count, p0.. as one vector.
Rec task(const plan::Plan& pl, std::int64_t t) {
  return Rec(pl.code.begin() + t * 16, pl.code.begin() + (t + 1) * 16);
}

std::vector<std::int32_t> ops_of(const plan::Plan& pl) {
  std::vector<std::int32_t> ops;
  for (std::int64_t t = 0; t < pl.n_tasks; ++t) ops.push_back(pl.code[t * 16]);
  return ops;
}

}  // namespace

TEST(XMetricsPlan, ArgsortWorkedPlan) {
  const plan::Plan pl = plan_of({rec(4, 2, {7, 20, 9, 55})}, 1000);
  ASSERT_EQ(pl.n_tasks, 4);
  EXPECT_EQ(task(pl, 0), rec(18, 40, {0, 20, 1000, 40, 7, 9, 0}));
  EXPECT_EQ(task(pl, 1), rec(19, 4, {20, 1000, 40}));
  EXPECT_EQ(task(pl, 2), rec(20, 40, {20, 16, 1000, 1120, 40}));
  EXPECT_EQ(task(pl, 3), rec(21, 40, {1120, 40, 55}));
  EXPECT_EQ(pl.top, 1240);
}

TEST(XMetricsPlan, GroupingAndGroupedSumsWorkedPlan) {
  const plan::Plan pl = plan_of({rec(0, 1, {11, 1000, 3, 77, 88}), rec(1, 6, {77, 88, 100, 2, 300, 400, 2})}, 5000);
  ASSERT_EQ(pl.n_tasks, 10);
  EXPECT_EQ(task(pl, 0), rec(11, 4, {11, 1000, 3, 5000, 4, 250}));
  EXPECT_EQ(task(pl, 1), rec(12, 3, {5000, 4, 5012}));
  EXPECT_EQ(task(pl, 2), rec(13, 1, {5012, 3, 77}));
  EXPECT_EQ(task(pl, 3), rec(14, 4, {11, 1000, 3, 5000, 4, 250, 77, 88}));
  EXPECT_EQ(task(pl, 4), rec(15, 70, {77, 88, 100, 2, 300, 5015, 2, 3}));
  for (int u = 0; u < 4; ++u) EXPECT_EQ(task(pl, 5 + u), rec(16, 70, {77, 5015, 2, 3, u}));
  EXPECT_EQ(task(pl, 9), rec(17, 6, {77, 5015, 2, 400, 100, 300}));
  EXPECT_EQ(pl.top, 5085);
}

TEST(XMetricsPlan, EdgeCases) {
  // No records: an empty plan at L.
  EXPECT_EQ(plan_of({}, 123).top, 123);
  EXPECT_EQ(plan_of({}, 123).n_tasks, 0);
  // count <= 0 copies whatever the words, and curve_out, auc_xy, cont_stats then raise nothing.
  for (std::int32_t op : {0, 4, 63, 67, 70}) {
    const Rec r = rec(op, 0, {-5, -5, -5, -5});
    const plan::Plan pl = plan_of({r}, 10);
    EXPECT_EQ(task(pl, 0), r);
    EXPECT_EQ(pl.top, 10);
  }
  // Op 1 without a matching expanded op 0 runs directly; a copied op 0 is never found.
  EXPECT_EQ(ops_of(plan_of({rec(1, 2, {9, 0, 0, 1, -1, 5, 1})}, 100)), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(ops_of(plan_of({rec(0, 1, {0, 0, 3, 9, 20}), rec(1, 2, {9, 0, 0, 1, -1, 5, 1})}, 100)),
            (std::vector<std::int32_t>{0, 1}));
  // Two op 0 writing to one offset: op 1 takes the later one's rows (3000 rows: u = 0..5).
  const plan::Plan two =
      plan_of({rec(0, 1, {0, 10, 2, 9, 20}), rec(0, 1, {0, 3000, 2, 9, 20}), rec(1, 2, {9, 20, 0, 1, -1, 5, 1})}, 5000);
  EXPECT_EQ(ops_of(two), (std::vector<std::int32_t>{11, 12, 13, 14, 11, 12, 13, 14, 15, 16, 16, 16, 16, 16, 16, 17}));
  EXPECT_EQ(task(two, 8)[1], (3000 / 32 + 2 + 1) * 1);
  // Op 7 below two points is copied and still followed by the thinning tasks.
  Rec r7 = rec(7, 2, {0, -1, 0, -1, 1});
  r7[2 + 11] = 1;
  r7[2 + 12] = 1;
  EXPECT_EQ(ops_of(plan_of({r7}, 100)), (std::vector<std::int32_t>{7, 35, 42, 43, 44}));
  // Op 5: unit ranks up to 2^24 rows with unit weights; blocked scans past it or with weights.
  EXPECT_EQ(ops_of(plan_of({rec(5, 1, {0, 16777216, 1, 0, -1, 0, 0, 0, 0})}, 1)),
            (std::vector<std::int32_t>{24, 31, 28, 26}));
  EXPECT_EQ(ops_of(plan_of({rec(5, 1, {0, 16777217, 1, 0, -1, 0, 0, 0, 0})}, 1)),
            (std::vector<std::int32_t>{24, 49, 50, 51, 28, 26}));
  EXPECT_EQ(ops_of(plan_of({rec(5, 1, {0, 10, 1, 0, 0, 0, 0, 0, 0})}, 1)), (std::vector<std::int32_t>{24, 49, 50, 51, 28, 26}));
  // Sorts of up to 16 elements merge nothing and leave the result in X; 17 takes one pass into Y.
  plan::Plan s16;
  s16.top = 50;
  EXPECT_EQ(s16.sort(0, 16, 1, 0, 1, 0), 50);
  EXPECT_EQ(ops_of(s16), (std::vector<std::int32_t>{18, 19}));
  plan::Plan s17;
  s17.top = 50;
  EXPECT_EQ(s17.sort(0, 17, 1, 0, 1, 0), 50 + 3 * 17);
  EXPECT_EQ(ops_of(s17), (std::vector<std::int32_t>{18, 19, 20}));
  // Op 0 with k >= 2097152 plans one chunk.
  EXPECT_EQ(task(plan_of({rec(0, 1, {0, 100000, 2097152, 0, 0})}, 10), 0)[1], 1);
  // Programs of ops that always run directly need no scratch: top stays at L.
  EXPECT_EQ(plan_of({rec(2, 5, {0, 5, 10, 3, 0}), rec(8, 2, {0, 1, 2, 3, 4})}, 77).top, 77);
}

TEST(XMetricsPlan, BoundsSaturateInsteadOfWrapping) {
  // 6 * h * n wraps int64 in 64-bit arithmetic only when formed carelessly; all of these copy.
  EXPECT_EQ(ops_of(plan_of({rec(4, 0x7fffffff, {0, 0x7fffffff, 1, 0})}, 10)), (std::vector<std::int32_t>{4}));
  EXPECT_EQ(ops_of(plan_of({rec(5, 0x7fffffff, {0, 0x7fffffff, 1, 0, 0, 0, 0, 0, 0})}, 10)), (std::vector<std::int32_t>{5}));
  EXPECT_EQ(ops_of(plan_of({rec(6, 0x7fffffff, {0, 0x7fffffff, 0x7fffffff, 0})}, 10)), (std::vector<std::int32_t>{6}));
  EXPECT_EQ(ops_of(plan_of({rec(4, 2, {0, 20, 1, 0})}, (std::int64_t{1} << 31) - 100)), (std::vector<std::int32_t>{4}));
  // A saturated bound fails the ops that refuse instead of copying.
  Rec cs = rec(70, 1, {0, 0x7fffffff, 0x7fffffff, 0x7fffffff});
  EXPECT_EQ(refusal_of([&] { plan_of({cs}, 10); }), "x_metrics: cont_stats exceeds the arena bound");
  EXPECT_EQ(refusal_of([&] { plan_of({rec(63, 1, {0, 0x7fffffff})}, 10); }), "x_metrics: curve_out exceeds the arena bound");
  EXPECT_EQ(refusal_of([&] { plan_of({rec(67, 1, {0x7fffffff, 0, 0, 0, 1})}, 10); }),
            "x_metrics: auc_xy exceeds the arena bound");
  EXPECT_EQ(refusal_of([&] { plan_of({rec(63, 2, {0, 5})}, 10); }),
            "x_metrics: curve_out takes one problem of at least one point");
  EXPECT_EQ(refusal_of([&] { plan_of({rec(67, 1, {1, 0, 0, 0, 1})}, 10); }),
            "x_metrics: auc_xy takes one problem of at least 2 points");
  EXPECT_EQ(refusal_of([&] { plan_of({rec(70, 1, {0, 3, 2, 2})}, 10); }), "x_metrics: cont_stats sizes");
  EXPECT_EQ(refusal_of([&] { plan_of({rec(11, 1, {})}, 10); }), "x_metrics: unknown op 11");
}

TEST(XMetricsPairSum, Association) {
  const auto sum_of = [](const std::vector<float>& v) {
    PairSum s;
    for (float x : v) s.add(x);
    return s.result();
  };
  const auto seq = [](const std::vector<float>& v, std::size_t b, std::size_t e) {
    float acc = 0.0f;
    for (std::size_t i = b; i < e; ++i) acc = fl(fl(acc) + fl(v[i]));
    return acc;
  };
  EXPECT_EQ(bits(sum_of({})), 0u);
  std::mt19937 g(5);
  std::vector<float> v(96);
  for (float& x : v) x = std::uniform_real_distribution<float>(-1e3f, 1e3f)(g) * std::exp2(static_cast<float>(g() % 20));
  const std::vector<float> v31(v.begin(), v.begin() + 31), v64(v.begin(), v.begin() + 64);
  EXPECT_EQ(bits(sum_of(v31)), bits(seq(v, 0, 31)));
  EXPECT_EQ(bits(sum_of(v64)), bits(fl(0.0f + fl(seq(v, 0, 32) + seq(v, 32, 64)))));
  const float first_two = fl(seq(v, 0, 32) + seq(v, 32, 64));
  EXPECT_EQ(bits(sum_of(v)), bits(fl(fl(0.0f + seq(v, 64, 96)) + first_two)));
  // Subnormal inputs count as signed zeros; a subnormal partial sum is flushed before reuse.
  const float tiny = std::bit_cast<float>(0x00400000u);
  EXPECT_EQ(bits(sum_of({tiny, tiny, tiny})), 0u);
  EXPECT_EQ(bits(sum_of({0x1p-126f, -0x1.8p-127f, 1.0f})), bits(1.0f));
}

TEST(XMetricsRunner, Splits) {
  // Weight 1024, 100 items, 8 workers: 7 ranges of 15; the seventh holds items 90..99.
  EXPECT_EQ(prog::split_of(32, 100, 8), (std::pair<std::int64_t, std::int64_t>{7, 15}));
  // Task 20 with m = 20, F = 16, count 40: 2 effective items, weight 4096: one range.
  const Rec t20 = rec(20, 40, {20, 16, 0, 0, 40});
  EXPECT_EQ(prog::effective_items(t20.data()), 2);
  EXPECT_EQ(prog::split_of(20, 2, 8).first, 1);
  EXPECT_EQ(prog::effective_items(rec(20, 40, {0, 16}).data()), 0);
  // Weight 1: up to 16384 items stay on one range; 16385 split in two with two workers.
  EXPECT_EQ(prog::split_of(2, 16384, 32).first, 1);
  EXPECT_EQ(prog::split_of(2, 16385, 2), (std::pair<std::int64_t, std::int64_t>{2, 8193}));
  EXPECT_EQ(prog::workers_for(1, 0), 1);
  EXPECT_EQ(prog::workers_for(10, 3), 3);
  EXPECT_EQ(prog::workers_for(2, 3), 2);
}

namespace {

// Runs the program twice over copies of `arena`: records as they are (direct forms, one
// worker) and planned with `threads` workers; returns both arenas.
std::pair<std::vector<float>, std::vector<float>> both_forms(const std::vector<Rec>& recs, const std::vector<float>& arena,
                                                            std::int64_t threads) {
  const auto p = program_of(recs);
  std::vector<float> direct = arena, planned = arena;
  const auto n = static_cast<std::int64_t>(recs.size()), L = static_cast<std::int64_t>(arena.size());
  prog::run_program_host_ptr(direct.data(), L, p.data(), n, 1, 0);
  prog::run_program_host_ptr(planned.data(), L, p.data(), n, 0, threads);
  return {direct, planned};
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const char* what, std::int64_t n) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(bits(a[i]), bits(b[i])) << what << " n=" << n << " word " << i;
  }
}

const std::int64_t kSizes[] = {1, 2, 16, 17, 33, 1024, 1025, 4097};

}  // namespace

TEST(XMetricsForms, GroupingAndGroupedSums) {
  for (std::int64_t n : kSizes) {
    std::mt19937 g(static_cast<std::uint32_t>(n));
    const std::int64_t k = 5, K = 3;
    const std::int64_t codes = 0, vals = n, wts = vals + n * K, B = wts + n, P = B + k + 1, out = P + n,
                       out2 = out + k * K, cnt = out2 + k * K, L = cnt + k + 3;
    std::vector<float> arena(static_cast<std::size_t>(L));
    for (std::int64_t i = 0; i < n; ++i) {
      arena[codes + i] = std::bit_cast<float>(static_cast<std::int32_t>(g() % 7) - 1);  // -1..5: some skipped
      arena[wts + i] = test_support::special_value(g);
      for (std::int64_t j = 0; j < K; ++j) arena[vals + i * K + j] = test_support::special_value(g);
    }
    for (std::int64_t threads : {1, 3, 0}) {
      const auto [d, p] = both_forms({rec(0, 1, {codes, n, k, B, P}), rec(1, k * K, {B, P, vals, K, wts, out, K}),
                                      rec(1, k * K, {B, P, vals, K, -1, out2, K}), rec(1, k, {B, P, -1, 0, -1, cnt, 1})},
                                     arena, threads);
      expect_same_bits(d, p, "group sums", n);
    }
  }
}

TEST(XMetricsForms, ArgsortPercentileColmaxPermutation) {
  for (std::int64_t n : kSizes) {
    std::mt19937 g(static_cast<std::uint32_t>(n) + 100);
    const std::int64_t h = 3;
    const std::int64_t keys = 0, idx = keys + n * h, wts = idx + n * h, q = wts + n, out = q + 1, cum = out + 2 * h,
                       cum2 = cum + n * h, cmax = cum2 + n * h, perm = cmax + h, L = perm + n;
    std::vector<float> arena(static_cast<std::size_t>(L));
    for (std::int64_t i = 0; i < n * h; ++i) arena[keys + i] = test_support::special_value(g);
    // Integer weights keep the blocked cumulative sums exact, so both forms agree past 1024 rows.
    for (std::int64_t i = 0; i < n; ++i) arena[wts + i] = static_cast<float>(g() % 4);
    arena[q] = 37.5f;
    for (std::int64_t threads : {1, 3, 0}) {
      const auto [d, p] = both_forms({rec(4, h, {keys, n, h, idx}), rec(5, h, {keys, n, h, idx, wts, q, 1, out, cum}),
                                      rec(5, h, {keys, n, h, idx, -1, q, 0, out + h, cum2}), rec(6, h, {keys, n, h, cmax}),
                                      rec(10, 1, {n, perm, -7, 12345})},
                                     arena, threads);
      expect_same_bits(d, p, "sort family", n);
    }
  }
}

TEST(XMetricsForms, WeightedPercentileWithinOneBlock) {
  for (std::int64_t n : {1, 2, 17, 1024}) {
    std::mt19937 g(static_cast<std::uint32_t>(n) + 7);
    const std::int64_t keys = 0, idx = n, wts = 2 * n, q = 3 * n, out = q + 1, cum = out + 1, L = cum + n;
    std::vector<float> arena(static_cast<std::size_t>(L));
    for (std::int64_t i = 0; i < n; ++i) {
      arena[keys + i] = test_support::special_value(g);
      arena[wts + i] = std::fabs(test_support::special_value(g));
    }
    arena[q] = 50.0f;
    const auto [d, p] = both_forms({rec(4, 1, {keys, n, 1, idx}), rec(5, 1, {keys, n, 1, idx, wts, q, 1, out, cum})}, arena, 3);
    expect_same_bits(d, p, "weighted percentile", n);
  }
}

TEST(XMetricsForms, UnitWeightsPastTwoToThe24) {
  // 2^24 + 1 rows: blocked scans (49-51) in the expanded form, one sequential sum directly.
  const std::int64_t n = (std::int64_t{1} << 24) + 1;
  const std::int64_t keys = 0, idx = n, q = 2 * n, out = q + 1, cum = out + 1, L = cum + n;
  std::vector<float> arena(static_cast<std::size_t>(L));
  for (std::int64_t i = 0; i < n; ++i) {
    arena[keys + i] = static_cast<float>((i * 7919) % 1000);
    arena[idx + i] = std::bit_cast<float>(static_cast<std::int32_t>(n - 1 - i));
  }
  arena[q] = 99.0f;
  const auto [d, p] = both_forms({rec(5, 1, {keys, n, 1, idx, -1, q, 1, out, cum})}, arena, 0);
  expect_same_bits(d, p, "op 5 past 2^24", n);
}

TEST(XMetricsForms, ColumnMaximumEdges) {
  const float nan = NAN;
  struct Case {
    std::vector<float> col;
    std::uint32_t want;
  };
  std::vector<float> c600(600, 1.0f);
  c600[512] = nan;
  c600[300] = 5.0f;
  const std::vector<Case> cases = {{{nan, 1, 2}, bits(nan)},
                                   {{1, nan, 2}, bits(2.0f)},
                                   {{-0.0f, 0.0f}, bits(-0.0f)},
                                   {{0.0f, -0.0f}, bits(0.0f)},
                                   {{std::bit_cast<float>(0x80000001u), std::bit_cast<float>(0x00000001u)}, bits(-0.0f)},
                                   {c600, bits(5.0f)}};
  for (const Case& c : cases) {
    const auto n = static_cast<std::int64_t>(c.col.size());
    std::vector<float> arena(c.col);
    arena.push_back(0.0f);
    for (int form : {0, 1}) {
      std::vector<float> a = arena;
      const auto p = program_of({rec(6, 1, {0, n, 1, n})});
      prog::run_program_host_ptr(a.data(), n + 1, p.data(), 1, form, 0);
      EXPECT_EQ(bits(a[n]), c.want) << "n=" << n << " form " << form;
    }
  }
}
