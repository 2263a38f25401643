/*
 * Puts spanning-tree edges into a fixed order and replays Boruvka merging on them just to count
 * its rounds. Both parts compare weights through integer keys, then break ties by the endpoints.
 */
#include "hdbscan/impl/detail/sparse_mr.hpp"

#include <algorithm>
#include <tuple>

#include "hdbscan/host/hdbscan_host_oracle.hpp"
#include "hierarchy/impl/sparse/op/sort.hpp"

namespace deruzo::hdbscan::impl::detail {

using hierarchy::impl::sparse::op::merge_sort_u64_with_index_host;

void sort_prim_edges(std::vector<std::int32_t>& lo, std::vector<std::int32_t>& hi, std::vector<float>& weights) {
  const std::size_t e = lo.size();
  std::vector<std::uint64_t> keys(e);
  std::vector<std::int64_t> idx(e);
  for (std::size_t i = 0; i < e; ++i) {
    keys[i] = static_cast<std::uint32_t>(hi[i]);
    idx[i] = static_cast<std::int64_t>(i);
  }
  merge_sort_u64_with_index_host(keys, idx);
  // Keys are rebuilt in the order left by the first sort, so stability keeps hi as the last
  // tie-break: equal-weight edges (1,7) and (1,3) come out as (1,3), (1,7).
  for (std::size_t p = 0; p < e; ++p)
    keys[p] = (static_cast<std::uint64_t>(host::weight_key_unsigned(weights[idx[p]])) << 32) |
              static_cast<std::uint32_t>(lo[idx[p]]);
  merge_sort_u64_with_index_host(keys, idx);
  std::vector<std::int32_t> slo(e), shi(e);
  std::vector<float> sw(e);
  for (std::size_t p = 0; p < e; ++p) {
    slo[p] = lo[idx[p]];
    shi[p] = hi[idx[p]];
    sw[p] = weights[idx[p]];
  }
  lo.swap(slo);
  hi.swap(shi);
  weights.swap(sw);
}

std::int64_t boruvka_round_count(const std::vector<std::int32_t>& src, const std::vector<std::int32_t>& dst,
                                 const std::vector<float>& weights, std::int64_t m) {
  const std::size_t edges = src.size();
  std::vector<std::int32_t> key(edges);
  for (std::size_t p = 0; p < edges; ++p) key[p] = host::weight_key_signed(weights[p]);
  std::vector<std::int64_t> parent(static_cast<std::size_t>(m)), best(static_cast<std::size_t>(m), -1);
  for (std::int64_t v = 0; v < m; ++v) parent[v] = v;
  auto find = [&](std::int64_t x) {
    std::int64_t r = x;
    while (parent[r] != r) r = parent[r];
    while (parent[x] != r) {
      const std::int64_t next = parent[x];
      parent[x] = r;
      x = next;
    }
    return r;
  };
  auto triple = [&](std::int64_t p) { return std::make_tuple(key[p], src[p], dst[p]); };
  std::int64_t comps = m, rounds = 0;
  while (true) {
    // Counted before the exit test, so the final round that merges nothing is included and m = 1
    // gives 1. Path 0-1-2-3 with weights 1, 2, 1 joins 0-1 and 2-3, then the halves, and returns
    // 3.
    ++rounds;
    if (comps < 2) break;
    for (std::size_t p = 0; p < edges; ++p) {
      const std::int64_t r = find(src[p]), r2 = find(dst[p]);
      if (r == r2) continue;
      // Components stay fixed during this scan; an edge is offered to both its sides, and merging
      // waits until every component has its smallest edge.
      for (std::int64_t root : {r, r2})
        if (best[root] < 0 || triple(static_cast<std::int64_t>(p)) < triple(best[root])) best[root] = static_cast<std::int64_t>(p);
    }
    std::int64_t merges = 0;
    for (std::int64_t v = 0; v < m; ++v) {
      if (best[v] < 0) continue;
      const std::int64_t p = best[v];
      best[v] = -1;
      const std::int64_t r = find(src[p]), r2 = find(dst[p]);
      // Both sides may have chosen the same edge; the second finds them already joined.
      if (r == r2) continue;
      parent[std::max(r, r2)] = std::min(r, r2);
      --comps;
      ++merges;
    }
    // Edges that do not connect all vertices would otherwise loop forever.
    if (merges == 0) break;
  }
  return rounds;
}

}  // namespace deruzo::hdbscan::impl::detail
