// The CAGRA walk against the walk written out plainly (one query at a time, each row's distance
// and insertion in evaluation order), over graphs with repeated entries, parents wider than one
// batch of rows, seed lists of several batches, ties, and rows on each distance path (flush-free,
// tiny values whose chains flush, subnormal and non-finite values), for 1, 3 and the default
// number of workers and both vector widths.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/isa.hpp"
#include "core/splitmix64.hpp"
#include "test_support.hpp"
#include "x_ann/host/cagra_host.hpp"

namespace {

namespace xh = deruzo::x_ann::host;
using test_support::fl;
using i64 = std::int64_t;

std::size_t sz(i64 v) { return static_cast<std::size_t>(v); }

struct Walk {
  i64 n, d, degree, k, itopk, width, iters, seeds;
  std::uint64_t rs;
};

// One query's walk: seeds in order, then iterations scanning the live list from its front; a
// parent's neighbours are those of the row it held when expanded.
void plain_walk(const std::vector<float>& x, const std::vector<std::int32_t>& graph, const float* query, const Walk& w,
                float* out_dist, std::int32_t* out_idx) {
  std::vector<float> dist(sz(w.itopk), 0.0f);
  std::vector<std::int32_t> idx(sz(w.itopk), -1);
  std::vector<int> flag(sz(w.itopk), 0);
  std::vector<bool> seen(sz(w.n), false);
  auto evaluate = [&](i64 r) {
    if (seen[sz(r)]) return;
    seen[sz(r)] = true;
    float acc = 0.0f;
    for (i64 j = 0; j < w.d; ++j) {
      const float diff = fl(fl(query[j]) - fl(x[sz(r * w.d + j)]));
      acc = fl(std::fma(diff, diff, acc));
    }
    const i64 last = w.itopk - 1;
    if (!(idx[sz(last)] < 0 || acc < dist[sz(last)] || (acc == dist[sz(last)] && r < idx[sz(last)]))) return;
    i64 p = last;
    while (p > 0 && (idx[sz(p - 1)] < 0 || dist[sz(p - 1)] > acc || (dist[sz(p - 1)] == acc && idx[sz(p - 1)] > r))) {
      dist[sz(p)] = dist[sz(p - 1)];
      idx[sz(p)] = idx[sz(p - 1)];
      flag[sz(p)] = flag[sz(p - 1)];
      --p;
    }
    dist[sz(p)] = acc;
    idx[sz(p)] = static_cast<std::int32_t>(r);
    flag[sz(p)] = 0;
  };
  for (i64 s = 0; s < w.seeds; ++s) {
    if (w.rs == 0) {
      evaluate(s * w.n / w.seeds);
    } else {
      const std::uint64_t h = w.rs * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(s + 1) * 0xB4D75D91C671DC92ull;
      evaluate(static_cast<i64>(deruzo::core::splitmix64_mix(h) % static_cast<std::uint64_t>(w.n)));
    }
  }
  for (i64 it = 0; it < w.iters; ++it) {
    i64 parents = 0;
    for (i64 p = 0; p < w.itopk && parents < w.width; ++p) {
      if (idx[sz(p)] < 0 || flag[sz(p)]) continue;
      flag[sz(p)] = 1;
      ++parents;
      const i64 parent = idx[sz(p)];
      for (i64 j = 0; j < w.degree; ++j) evaluate(graph[sz(parent * w.degree + j)]);
    }
    if (parents == 0) break;
  }
  for (i64 i = 0; i < w.k; ++i) {
    out_dist[i] = dist[sz(i)];
    out_idx[i] = idx[sz(i)];
  }
}

enum class Data { Gauss, Integers, Tiny, Specials };

std::vector<float> values_of(Data kind, i64 count, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd;
  std::vector<float> v(sz(count));
  for (float& x : v) {
    switch (kind) {
      case Data::Gauss: x = nd(g); break;
      case Data::Integers: x = static_cast<float>(g() % 3); break;
      case Data::Tiny: x = std::ldexp(nd(g), -64); break;
      default: x = test_support::special_value(g); break;
    }
  }
  return v;
}

const char* name_of(Data k) {
  return k == Data::Gauss ? "gauss" : k == Data::Integers ? "integers" : k == Data::Tiny ? "tiny" : "specials";
}

TEST(CagraSearch, WalkFollowsThePlainWalk) {
  // n, d, degree, k, itopk, width, iterations, seeds, rs
  const Walk walks[] = {
      {300, 9, 12, 10, 32, 1, 1000000, 16, 0},  {300, 9, 40, 10, 48, 1, 1000000, 100, 7},
      {300, 8, 70, 8, 40, 3, 6, 150, 0},        {200, 1, 5, 5, 5, 2, 30, 200, 3},
      {250, 96, 32, 10, 64, 1, 1000000, 256, 1}, {150, 7, 0, 6, 12, 1, 4, 20, 0},
      {150, 17, 3, 12, 12, 4, 1000000, 1, 99},
      // One seed whose neighbours, more than a batch of them, move it down the list as they
      // enter: the rest of its neighbours are still its own.
      {300, 8, 70, 8, 40, 1, 1, 1, 5}, {300, 8, 70, 8, 40, 1, 2, 1, 5},
  };
  for (const Walk& w : walks) {
    std::mt19937 g(static_cast<std::uint32_t>(w.n + w.degree));
    std::vector<std::int32_t> graph(sz(w.n * w.degree));
    for (auto& e : graph) e = static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(w.n));
    for (const Data kind : {Data::Gauss, Data::Integers, Data::Tiny, Data::Specials}) {
      const std::vector<float> x = values_of(kind, w.n * w.d, 5);
      // Few queries against many seeds leave the rows unscanned (every chain flushes); many
      // queries make the scan worth its cost.
      for (const i64 m : {i64{1}, i64{37}}) {
        const std::vector<float> q = values_of(kind, m * w.d, 6);
        std::vector<float> want_d(sz(m * w.k));
        std::vector<std::int32_t> want_i(sz(m * w.k));
        for (i64 t = 0; t < m; ++t) plain_walk(x, graph, q.data() + t * w.d, w, want_d.data() + t * w.k, want_i.data() + t * w.k);
        for (const bool force_avx2 : {false, true}) {
          const test_support::VectorWidth kernel_width(force_avx2);
          test_support::for_each_worker_count([&](const std::string& workers) {
            std::vector<float> dist(sz(m * w.k), -5.0f);
            std::vector<std::int32_t> idx(sz(m * w.k), 5);
            xh::cagra_search_host(x.data(), w.n, w.d, graph.data(), w.degree, q.data(), m, w.k, w.itopk, w.width,
                                  w.iters, w.seeds, dist.data(), idx.data(), w.rs);
            ASSERT_EQ(idx, want_i) << name_of(kind) << " degree " << w.degree << " m " << m << " workers " << workers;
            for (std::size_t i = 0; i < dist.size(); ++i) {
              ASSERT_TRUE(test_support::same(dist[i], want_d[i])) << name_of(kind) << " degree " << w.degree << " at " << i;
            }
          });
        }
      }
    }
  }
}

TEST(CagraSearch, ManyQueriesInAnyOrderFollowThePlainWalk) {
  // Enough queries that they are run grouped by their nearest seed and claimed in runs: most
  // are near copies of a few rows (many share a nearest seed), some repeat exactly, some hold
  // a NaN (every distance NaN), some are far off, and some hold only tiny values whose
  // squared distances to the all-zero seed row 0 flush: eight queries that take their seed
  // distances together may not drop the flushes for them.
  const Walk walks[] = {{400, 19, 16, 10, 32, 1, 1000000, 64, 0}, {400, 19, 16, 10, 32, 2, 1000000, 300, 11}};
  for (const Walk& w : walks) {
    std::mt19937 g(static_cast<std::uint32_t>(w.seeds));
    std::vector<std::int32_t> graph(sz(w.n * w.degree));
    for (auto& e : graph) e = static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(w.n));
    for (const Data kind : {Data::Gauss, Data::Specials}) {
      std::vector<float> x = values_of(kind, w.n * w.d, 9);
      std::fill_n(x.begin(), w.d, 0.0f);
      const i64 m = 300;
      std::vector<float> q = values_of(Data::Gauss, m * w.d, 10);
      for (i64 t = 0; t < m; ++t) {
        float* row = q.data() + t * w.d;
        const i64 near = static_cast<i64>(g() % 5) * 37;
        for (i64 j = 0; j < w.d; ++j) {
          if (t % 4 != 3) row[j] = x[sz(near * w.d + j)] + 0.01f * row[j];
          if (t % 10 == 7) row[j] = q[sz(j)];
        }
        if (t % 25 == 4) row[t % w.d] = NAN;
        if (t % 9 == 2) {
          for (i64 j = 0; j < w.d; ++j) row[j] = 1e-20f * static_cast<float>(j + 1);
        }
      }
      std::vector<float> want_d(sz(m * w.k));
      std::vector<std::int32_t> want_i(sz(m * w.k));
      for (i64 t = 0; t < m; ++t) plain_walk(x, graph, q.data() + t * w.d, w, want_d.data() + t * w.k, want_i.data() + t * w.k);
      test_support::for_each_vector_width([&](const std::string& width) {
        test_support::for_each_worker_count([&](const std::string& workers) {
          std::vector<float> dist(sz(m * w.k), -5.0f);
          std::vector<std::int32_t> idx(sz(m * w.k), 5);
          xh::cagra_search_host(x.data(), w.n, w.d, graph.data(), w.degree, q.data(), m, w.k, w.itopk, w.width, w.iters,
                                w.seeds, dist.data(), idx.data(), w.rs);
          ASSERT_EQ(idx, want_i) << name_of(kind) << " seeds " << w.seeds << " " << width << " workers " << workers;
          for (std::size_t i = 0; i < dist.size(); ++i) {
            ASSERT_TRUE(test_support::same(dist[i], want_d[i])) << name_of(kind) << " seeds " << w.seeds << " at " << i;
          }
        });
      });
    }
  }
}

TEST(CagraSearch, GraphRangeCheckFindsEveryOutsideEntry) {
  // Entry counts around the 8-entry steps and large enough to split over the workers; one
  // entry out of range at the first, a middle, the last and a tail position, just outside
  // either end or at the int32 extremes.
  const i64 n = 1000;
  for (const i64 entries : {1, 7, 8, 9, 300001}) {
    std::vector<std::int32_t> graph(sz(entries));
    for (i64 i = 0; i < entries; ++i) graph[sz(i)] = static_cast<std::int32_t>((i * 7919) % n);
    graph[0] = 0;
    graph[sz(entries - 1)] = static_cast<std::int32_t>(n - 1);
    test_support::for_each_worker_count([&](const std::string& workers) {
      ASSERT_TRUE(xh::cagra_graph_in_range(graph.data(), entries, n)) << entries << " workers " << workers;
      for (const i64 at : {i64{0}, entries / 2, entries - 1, entries - entries % 8}) {
        if (at >= entries) continue;
        for (const std::int32_t bad : {-1, static_cast<std::int32_t>(n), INT32_MIN, INT32_MAX}) {
          std::vector<std::int32_t> g = graph;
          g[sz(at)] = bad;
          ASSERT_FALSE(xh::cagra_graph_in_range(g.data(), entries, n)) << entries << " at " << at << " value " << bad;
        }
      }
    });
  }
}

}  // namespace
