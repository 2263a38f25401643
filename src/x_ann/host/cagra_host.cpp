#include "x_ann/host/cagra_host.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "core/flush.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"
#include "core/refusal.hpp"
#include "core/splitmix64.hpp"
#include "x_ann/host/distance_tile.hpp"
#include "x_ann/host/ivf_pq_host.hpp"

namespace deruzo::x_ann::host {

namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

using core::host_sat_add;
using core::host_sat_mul;

constexpr std::int64_t kTaken = 65535;

}  // namespace

void knn_rows_host(const float* x, std::int64_t n, std::int64_t d, std::int64_t k, float* out_dist,
                   std::int32_t* out_idx) {
  const std::vector<float> packed = core::host_pack_index(std::span<const float>(x, sz(n * d)), n, d);
  const std::int64_t n_pad = (n + 7) / 8 * 8, groups = (n + 7) / 8;
  core::parallel_work(groups, std::max<std::int64_t>(1, host_sat_mul(8 * n, d)), [&](std::int64_t g0, std::int64_t g1) {
    std::vector<float> rows(sz(8 * d)), tile(sz(8 * n_pad));
    const float* qrow[8];
    for (std::int64_t g = g0; g < g1; ++g) {
      const int nq = static_cast<int>(std::min<std::int64_t>(8, n - g * 8));
      for (int t = 0; t < nq; ++t) {
        for (std::int64_t j = 0; j < d; ++j) rows[sz(t * d + j)] = flush(x[(g * 8 + t) * d + j]);
        qrow[t] = rows.data() + t * d;
      }
      tile_rows(qrow, nq, packed.data(), n, d, tile.data(), n_pad);
      for (int t = 0; t < nq; ++t) {
        const std::int64_t v = g * 8 + t;
        float* od = out_dist + v * k;
        std::int32_t* oi = out_idx + v * k;
        std::fill_n(oi, k, -1);
        const float* dt = tile.data() + t * n_pad;
        for (std::int64_t c = 0; c < n; ++c) {
          if (c != v) host_topk_insert(od, oi, k, dt[c], static_cast<std::int32_t>(c));
        }
      }
    }
  });
}

std::vector<std::int32_t> cagra_prune(std::int64_t n, std::int64_t k, const std::vector<std::int32_t>& knn,
                                      std::int64_t graph_degree) {
  std::vector<std::int32_t> out(sz(n * graph_degree), 0), is_short(sz(n), 0);
  core::parallel_work(n, std::max<std::int64_t>(1, host_sat_mul(k, k)), [&](std::int64_t v0, std::int64_t v1) {
    std::vector<std::int64_t> count(sz(k));
    std::vector<std::int32_t> pos(sz(n), 0), mark(sz(n), -1);
    for (std::int64_t v = v0; v < v1; ++v) {
      const std::int32_t* list = knn.data() + v * k;
      for (std::int64_t p = 0; p < k; ++p) count[sz(p)] = list[p] == v ? k : 0;
      std::int64_t marked = 0;
      while (marked < k && list[marked] >= 0 && list[marked] < n && mark[sz(list[marked])] != v) {
        mark[sz(list[marked])] = static_cast<std::int32_t>(v);
        pos[sz(list[marked])] = static_cast<std::int32_t>(marked);
        ++marked;
      }
      if (marked == k) {
        for (std::int64_t i = 0; i + 1 < k; ++i) {
          const std::int32_t* hop = knn.data() + static_cast<std::int64_t>(list[i]) * k;
          for (std::int64_t j = 0; j < k; ++j) {
            const std::int32_t s = hop[j];
            if (s >= 0 && s < n && mark[sz(s)] == v && pos[sz(s)] > i) ++count[sz(pos[sz(s)])];
          }
        }
      } else {
        // A repeated or out-of-range entry: search the list instead of trusting the marks.
        for (std::int64_t p = 0; p < k; ++p) {
          if (list[p] >= 0 && list[p] < n) mark[sz(list[p])] = -1;
        }
        for (std::int64_t i = 0; i + 1 < k; ++i) {
          if (list[i] < 0 || list[i] >= n) continue;
          const std::int32_t* hop = knn.data() + static_cast<std::int64_t>(list[i]) * k;
          for (std::int64_t j = 0; j < k; ++j) {
            for (std::int64_t p = i + 1; p < k; ++p) {
              if (list[p] == hop[j]) {
                ++count[sz(p)];
                break;
              }
            }
          }
        }
      }
      for (std::int64_t g = 0; g < graph_degree; ++g) {
        std::int64_t best = -1;
        for (std::int64_t p = 0; p < k; ++p) {
          if (count[sz(p)] < kTaken && (best < 0 || count[sz(p)] < count[sz(best)])) best = p;
        }
        if (best < 0) {
          is_short[sz(v)] = 1;
          break;
        }
        const std::int32_t chosen = list[best];
        for (std::int64_t p = 0; p < k; ++p) {
          if (list[p] == chosen) count[sz(p)] = kTaken;
        }
        out[sz(v * graph_degree + g)] = chosen;
      }
    }
  });
  if (std::find(is_short.begin(), is_short.end(), 1) != is_short.end()) {
    throw Refusal("CAGRA: the k-NN graph has too few distinct neighbors for graph_degree");
  }
  return out;
}

std::vector<std::int32_t> cagra_reverse_merge(std::int64_t n, std::int64_t graph_degree,
                                              const std::vector<std::int32_t>& out) {
  std::vector<std::int32_t> rev(sz(n * graph_degree), -1);
  std::vector<std::int64_t> rcount(sz(n), 0);
  for (std::int64_t j = 0; j < graph_degree; ++j) {
    for (std::int64_t u = 0; u < n; ++u) {
      const std::int32_t v = out[sz(u * graph_degree + j)];
      if (rcount[sz(v)] < graph_degree) rev[sz(v * graph_degree + rcount[sz(v)])] = static_cast<std::int32_t>(u);
      ++rcount[sz(v)];
    }
  }
  std::vector<std::int32_t> graph = out;
  const std::int64_t kept = graph_degree / 2;
  if (kept == graph_degree) return graph;
  core::parallel_work(n, std::max<std::int64_t>(1, host_sat_mul(graph_degree, graph_degree)),
                      [&](std::int64_t u0, std::int64_t u1) {
                        for (std::int64_t u = u0; u < u1; ++u) {
                          std::int32_t* row = graph.data() + u * graph_degree;
                          for (std::int64_t i = std::min(rcount[sz(u)], graph_degree); i >= 1; --i) {
                            const std::int32_t b = rev[sz(u * graph_degree + i - 1)];
                            if (b < 0) continue;
                            const std::int64_t found = std::find(row, row + graph_degree, b) - row;
                            if (found < kept) continue;
                            const std::int64_t e = found < graph_degree ? found : graph_degree - 1;
                            for (std::int64_t t = e; t > kept; --t) row[t] = row[t - 1];
                            row[kept] = b;
                          }
                        }
                      });
  return graph;
}

std::vector<std::int32_t> cagra_build_host(const float* x, std::int64_t n, std::int64_t d,
                                           std::int64_t intermediate_graph_degree, std::int64_t graph_degree) {
  const std::int64_t k = intermediate_graph_degree;
  std::vector<float> knn_dist(sz(n * k), 0.0f);
  std::vector<std::int32_t> knn(sz(n * k), 0);
  knn_rows_host(x, n, d, k, knn_dist.data(), knn.data());
  knn_dist = {};
  const std::vector<std::int32_t> pruned = cagra_prune(n, k, knn, graph_degree);
  knn = {};
  return cagra_reverse_merge(n, graph_degree, pruned);
}

void cagra_search_host(const float* x, std::int64_t n, std::int64_t d, const std::int32_t* graph,
                       std::int64_t graph_degree, const float* queries, std::int64_t m, std::int64_t k,
                       std::int64_t itopk_size, std::int64_t search_width, std::int64_t max_iterations,
                       std::int64_t n_seeds, float* out_dist, std::int32_t* out_idx, std::uint64_t rs) {
  const std::int64_t len = std::max<std::int64_t>(d, 0), degree = std::max<std::int64_t>(graph_degree, 0);
  const std::int64_t walk = host_sat_mul(host_sat_mul(search_width, degree), max_iterations);
  const std::int64_t cost = std::max<std::int64_t>(
      1, host_sat_mul(len, host_sat_add(walk, n_seeds)));
  core::parallel_work(m, cost, [&](std::int64_t q0, std::int64_t q1) {
    std::vector<float> dist(sz(itopk_size)), qf(sz(len)), scratch(sz(kGatherRows * len));
    std::vector<std::int32_t> idx(sz(itopk_size));
    std::vector<std::uint8_t> expanded(sz(itopk_size));
    std::vector<std::uint32_t> visited(sz((n + 31) / 32));
    std::int32_t group[kGatherRows];
    float gd[kGatherRows];
    int held = 0;
    // Evaluates the held rows (distances as one batch, then inserted in order).
    auto flush_group = [&] {
      if (held == 0) return;
      gathered_distances(qf.data(), x, len, group, held, scratch.data(), gd);
      for (int i = 0; i < held; ++i) host_topk_insert(dist.data(), idx.data(), itopk_size, gd[i], group[i], expanded.data());
      held = 0;
    };
    auto visit = [&](std::int32_t r) {
      std::uint32_t& w = visited[sz(r / 32)];
      const std::uint32_t bit = 1u << (r % 32);
      if (w & bit) return;
      w |= bit;
      group[held++] = r;
      if (held == kGatherRows) flush_group();
    };
    for (std::int64_t q = q0; q < q1; ++q) {
      std::fill(dist.begin(), dist.end(), 0.0f);
      std::fill(idx.begin(), idx.end(), -1);
      std::fill(expanded.begin(), expanded.end(), 0);
      std::fill(visited.begin(), visited.end(), 0u);
      for (std::int64_t j = 0; j < len; ++j) qf[sz(j)] = flush(queries[q * d + j]);
      for (std::int64_t s = 0; s < n_seeds; ++s) {
        std::int64_t row;
        if (rs == 0) {
          row = s * n / n_seeds;
        } else {
          const std::uint64_t h = rs * core::kSplitMix64Gamma + static_cast<std::uint64_t>(s + 1) * 0xB4D75D91C671DC92ull;
          row = static_cast<std::int64_t>(core::splitmix64_mix(h) % static_cast<std::uint64_t>(n));
        }
        visit(static_cast<std::int32_t>(row));
      }
      flush_group();
      for (std::int64_t it = 0; it < max_iterations; ++it) {
        std::int64_t parents = 0;
        for (std::int64_t p = 0; p < itopk_size && parents < search_width; ++p) {
          if (idx[sz(p)] < 0 || expanded[sz(p)]) continue;
          expanded[sz(p)] = 1;
          ++parents;
          for (std::int64_t j = 0; j < degree; ++j) visit(graph[static_cast<std::int64_t>(idx[sz(p)]) * degree + j]);
          flush_group();
        }
        if (parents == 0) break;
      }
      for (std::int64_t i = 0; i < k; ++i) {
        out_dist[q * k + i] = dist[sz(i)];
        out_idx[q * k + i] = idx[sz(i)];
      }
    }
  });
}

}  // namespace deruzo::x_ann::host
