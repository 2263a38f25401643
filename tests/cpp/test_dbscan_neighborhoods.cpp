// The brute-force eps-neighbourhoods of the DBSCAN fit against the pair rule written out plainly,
// on each of the scan's paths (plain tiles, flushing tiles, rows read as stored), at the shapes
// where blocks, tiles, column chunks and task splits end, for 1, 3 and the default number of
// workers and both vector widths; and the label propagation against its passes written out.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/isa.hpp"
#include "dbscan/host/dbscan_oracle.hpp"
#include "test_support.hpp"

namespace {

namespace db = deruzo::dbscan::host;
using test_support::fl;
using i64 = std::int64_t;

// Row i's list: every j, ascending, whose pair chain passes thresh >= s.
db::EpsNeighborhoods plain_rule(const std::vector<float>& xs, i64 n, i64 d, bool manhattan, float thresh) {
  db::EpsNeighborhoods out;
  out.offsets.push_back(0);
  for (i64 i = 0; i < n; ++i) {
    for (i64 j = 0; j < n; ++j) {
      float s = 0.0f;
      for (i64 k = 0; k < d; ++k) {
        const float D = fl(xs[i * d + k] - fl(xs[j * d + k]));
        s = manhattan ? fl(s + std::fabs(D)) : fl(std::fma(D, D, s));
      }
      if (thresh >= s) out.neighbors.push_back(static_cast<std::int32_t>(j));
    }
    out.offsets.push_back(static_cast<i64>(out.neighbors.size()));
  }
  return out;
}

enum class Data { Gauss, Integers, Tiny, Subnormal, Specials };

const char* name_of(Data k) {
  switch (k) {
    case Data::Gauss: return "gauss";
    case Data::Integers: return "integers";
    case Data::Tiny: return "tiny";
    case Data::Subnormal: return "subnormal";
    default: return "specials";
  }
}

// Rows and a threshold that keeps a fair share of the pairs: Gauss is flush-free (plain
// tiles), Integers adds exact ties at the threshold and duplicate rows, Tiny has magnitudes
// near 2^-64 whose squares cross the subnormal range (flushing tiles), Subnormal and
// Specials hold subnormal values (rows read as stored), Specials also NaN and infinities.
std::vector<float> rows_of(Data kind, i64 n, i64 d, bool manhattan, float& thresh) {
  std::mt19937 g(static_cast<std::uint32_t>(n * 31 + d * 7 + static_cast<int>(kind)));
  std::vector<float> x(static_cast<std::size_t>(n * d));
  std::normal_distribution<float> nd;
  for (float& v : x) {
    switch (kind) {
      case Data::Gauss: v = nd(g); break;
      case Data::Integers: v = static_cast<float>(g() % 4); break;
      case Data::Tiny: v = std::ldexp(nd(g), -64); break;
      case Data::Subnormal: v = (g() % 9 == 0) ? std::bit_cast<float>(static_cast<std::uint32_t>(g()) & 0x807fffffu) : nd(g); break;
      default: v = test_support::special_value(g); break;
    }
  }
  const float scale = kind == Data::Tiny ? (manhattan ? 0x1p-64f : 0x1p-128f) : 1.0f;
  const float per = kind == Data::Integers ? 1.0f : manhattan ? 0.8f : 0.6f;
  thresh = scale * per * static_cast<float>(manhattan ? d : d);
  if (kind == Data::Integers) thresh = manhattan ? static_cast<float>(d) : 2.0f;
  return x;
}

struct Shape {
  i64 n, d;
};

TEST(DbscanNeighborhoods, BruteForceListsFollowThePairRule) {
  const Shape shapes[] = {{1, 1}, {7, 3}, {8, 1}, {9, 1}, {33, 5}, {65, 16}, {300, 512}, {1030, 3}};
  for (const Shape sh : shapes) {
    for (const Data kind : {Data::Gauss, Data::Integers, Data::Tiny, Data::Subnormal, Data::Specials}) {
      for (const bool manhattan : {false, true}) {
        float thresh = 0.0f;
        const std::vector<float> xs = rows_of(kind, sh.n, sh.d, manhattan, thresh);
        const db::EpsNeighborhoods want = plain_rule(xs, sh.n, sh.d, manhattan, thresh);
        const std::int64_t metric = manhattan ? db::L1 : db::DBSCAN_METRIC_L2;
        for (const bool force_avx2 : {false, true}) {
          const test_support::VectorWidth kernel_width(force_avx2);
          test_support::for_each_worker_count([&](const std::string& w) {
            const db::EpsNeighborhoods got = db::host_brute_neighborhoods(xs, sh.n, sh.d, metric, thresh);
            ASSERT_EQ(got.offsets, want.offsets) << name_of(kind) << " n " << sh.n << " d " << sh.d << " l1 "
                                                 << manhattan << " avx2 " << force_avx2 << " workers " << w;
            ASSERT_EQ(got.neighbors, want.neighbors) << name_of(kind) << " n " << sh.n << " d " << sh.d;
          });
        }
      }
    }
  }
}

// Past 1024 row groups the groups are shared out unevenly; every row still gets its list.
TEST(DbscanNeighborhoods, ManyRowGroups) {
  const i64 n = 8 * 1024 + 13, d = 2;
  float thresh = 0.0f;
  const std::vector<float> xs = rows_of(Data::Integers, n, d, false, thresh);
  const db::EpsNeighborhoods want = plain_rule(xs, n, d, false, thresh);
  test_support::for_each_worker_count([&](const std::string& w) {
    const db::EpsNeighborhoods got = db::host_brute_neighborhoods(xs, n, d, db::DBSCAN_METRIC_L2, thresh);
    ASSERT_EQ(got.offsets, want.offsets) << w;
    ASSERT_EQ(got.neighbors, want.neighbors) << w;
  });
}

// The propagation as the passes run it: rows in order, core rows pushing and pulling, other
// rows pulling from core rows; -1 passes for a budget that runs out.
std::int64_t plain_passes(std::vector<std::int32_t>& labels, const db::EpsNeighborhoods& nb,
                          const std::vector<std::uint8_t>& core, i64 n, i64 max_iterations) {
  for (i64 i = 0; i < n; ++i) labels[i] = core[i] ? static_cast<std::int32_t>(i + 1) : 2147483647;
  for (i64 passes = 1; passes <= max_iterations; ++passes) {
    bool changed = false;
    for (i64 i = 0; i < n; ++i) {
      std::int32_t v = labels[i];
      bool lowered = false;
      for (i64 p = nb.offsets[i]; p < nb.offsets[i + 1]; ++p) {
        const std::int32_t j = nb.neighbors[p];
        const std::int32_t before = v;
        if (core[i] && v < labels[j]) {
          labels[j] = v;
          changed = changed || core[j];
        }
        if (core[j] && labels[j] < before) {
          v = labels[j];
          lowered = true;
        }
      }
      if (lowered) {
        labels[i] = std::min(labels[i], v);
        changed = changed || core[i];
      }
    }
    if (!changed) return passes;
  }
  return -1;
}

// Random lists (not symmetric, as a precomputed matrix may give, repeats and self links
// included) and core flags; chains in descending index order need several passes.
TEST(DbscanNeighborhoods, PropagationFollowsItsPasses) {
  // 100000 rows reach the parallel passes.
  for (const i64 n : {1, 2, 9, 200, 3000, 100000}) {
    for (const int density : {0, 1, 3, 12}) {
      std::mt19937 g(static_cast<std::uint32_t>(n * 13 + density));
      db::EpsNeighborhoods nb;
      nb.offsets.push_back(0);
      std::vector<std::uint8_t> core(static_cast<std::size_t>(n));
      for (i64 i = 0; i < n; ++i) {
        const int count = density == 0 ? 0 : static_cast<int>(g() % static_cast<unsigned>(2 * density + 1));
        for (int c = 0; c < count; ++c) {
          // Mostly near rows, some chained from above, some anywhere.
          const i64 r = g() % 4 == 0 ? static_cast<i64>(g() % static_cast<unsigned>(n))
                                     : std::min(n - 1, std::max<i64>(0, i + static_cast<i64>(g() % 7) - 4));
          nb.neighbors.push_back(static_cast<std::int32_t>(r));
        }
        nb.offsets.push_back(static_cast<i64>(nb.neighbors.size()));
        core[i] = g() % 3 != 0;
      }
      std::vector<std::int32_t> want(static_cast<std::size_t>(n));
      const i64 passes = plain_passes(want, nb, core, n, n + 1);
      ASSERT_GE(passes, 1);
      test_support::for_each_worker_count([&](const std::string& w) {
        for (const i64 budget : {passes, passes + 3, passes - 1}) {
          std::vector<std::int32_t> got(static_cast<std::size_t>(n), 7);
          if (budget < passes) {
            EXPECT_NE(test_support::refusal_of([&] { db::host_weak_cc(got, nb.offsets, nb.neighbors, core, n, budget); }), "")
                << "n " << n << " density " << density << " workers " << w;
            continue;
          }
          ASSERT_EQ(db::host_weak_cc(got, nb.offsets, nb.neighbors, core, n, budget), passes)
              << "n " << n << " density " << density << " workers " << w;
          ASSERT_EQ(got, want) << "n " << n << " density " << density << " workers " << w;
        }
      });
    }
  }
}

}  // namespace
