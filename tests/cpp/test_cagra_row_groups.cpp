// The gathered-row distances of the CAGRA walk in both vector forms against the element rule
// written out: feature counts at and around the 8-feature steps, group counts that leave an
// odd group and more pairs than one pass holds, pairs that share their query and pairs that do
// not (in runs and alternating), rows repeated within a group, and values with NaN,
// infinities, signed zeros, subnormals and tiny magnitudes whose chains flush.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/knn_host_search.hpp"
#include "test_support.hpp"
#include "x_ann/host/row_groups.hpp"

namespace {

namespace xh = deruzo::x_ann::host;
using test_support::fl;
using i64 = std::int64_t;

std::size_t sz(i64 v) { return static_cast<std::size_t>(v); }

float element_rule(const float* q, const float* row, i64 d) {
  float acc = 0.0f;
  for (i64 j = 0; j < d; ++j) {
    const float diff = fl(q[j] - fl(row[j]));
    acc = fl(std::fma(diff, diff, acc));
  }
  return acc;
}

// Which query each group takes: one for all, one per group, two groups per query (pairs share
// it unless the count before them is odd), or a run of shared pairs between unshared ones.
enum class Queries { One, Each, Twos, Mixed };

int query_of(Queries how, int g) {
  switch (how) {
    case Queries::One: return 0;
    case Queries::Each: return g;
    case Queries::Twos: return (g + 1) / 2;
    default: return g >= 4 && g < 10 ? 4 : g;
  }
}

TEST(CagraRowGroups, BothFormsFollowTheElementRule) {
  const i64 n = 41, nq = 24;
  for (const auto flavour : {test_support::Flavour::Plain, test_support::Flavour::Specials, test_support::Flavour::Tiny}) {
    for (const i64 d : {1, 3, 7, 8, 9, 15, 16, 17, 33, 96}) {
      std::mt19937 g(static_cast<std::uint32_t>(d * 7 + static_cast<int>(flavour)));
      const std::vector<float> x = test_support::make_values(sz(n * d), flavour, g);
      std::vector<float> q = test_support::make_values(sz(nq * d), flavour, g);
      for (float& v : q) v = fl(v);
      const bool flush_free = deruzo::core::host_tile_flush_free(x) && deruzo::core::host_tile_flush_free(q);
      if (flavour == test_support::Flavour::Plain) {
        ASSERT_TRUE(flush_free) << "d " << d;
      }
      for (const int count : {1, 2, 3, 5, 8, 9, 11, 20}) {
        for (const Queries how : {Queries::One, Queries::Each, Queries::Twos, Queries::Mixed}) {
          std::vector<xh::RowGroup> groups(sz(count));
          std::vector<float> want(sz(count * 8));
          for (int t = 0; t < count; ++t) {
            groups[sz(t)].query = q.data() + query_of(how, t) * d;
            for (int l = 0; l < 8; ++l) {
              // Rows repeat within a group as a short group's do.
              const i64 r = l >= 5 && t % 3 == 1 ? static_cast<i64>(g() % 2) : static_cast<i64>(g() % n);
              groups[sz(t)].rows[l] = x.data() + r * d;
              want[sz(t * 8 + l)] = element_rule(groups[sz(t)].query, groups[sz(t)].rows[l], d);
            }
          }
          for (const bool plain : {false, true}) {
            if (plain && !flush_free) continue;
            test_support::for_each_vector_width([&](const std::string& width) {
              std::vector<float> out(sz(count * 8), -7.0f);
              for (int t = 0; t < count; ++t) groups[sz(t)].out = out.data() + t * 8;
              xh::row_group_distances(groups.data(), count, d, plain);
              for (std::size_t i = 0; i < out.size(); ++i) {
                ASSERT_TRUE(test_support::same(out[i], want[i]))
                    << test_support::flavour_name(flavour) << " d " << d << " groups " << count << " queries "
                    << static_cast<int>(how) << (plain ? " plain " : " flushed ") << width << " at " << i << ": "
                    << out[i] << " vs " << want[i];
              }
            });
          }
        }
      }
    }
  }
}

}  // namespace
