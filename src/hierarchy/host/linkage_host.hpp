#pragma once
// Single linkage on the host: Prim's minimum spanning tree over the expanded Euclidean
// distance with a fixed 64-bit tie-break, and the union-find dendrogram of its edges.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::hierarchy::host {

struct PrimTree {
  std::vector<std::int32_t> src;  // smaller endpoint
  std::vector<std::int32_t> dst;  // larger endpoint
  std::vector<float> weight;      // distance (square-rooted when the flag was set)
};

// X: n x d float32, row-major; 2 <= n <= 46340 (ids fit 16 bits), d >= 1. Grows the tree
// from row 0; a candidate (u, v) at distance t is ranked by the key
// (orderable bits of t, NaN as 0xFFFFFFFE) << 32 | min(u, v) << 16 | max(u, v). Returns
// the n - 1 edges in ascending key order (empty lists for n < 2). Each step compares the
// rows outside the tree with the row added last and takes the smallest key; keys are
// distinct, so the order in which the live rows are held never changes a bit. Large inputs
// split each step's rows over the workers in fixed segments, the same bits at every worker
// count. Never refuses.
PrimTree host_prim_mst(std::span<const float> X, std::int64_t n, std::int64_t d, bool take_sqrt);

// Children list (2·(n − 1) values) of the edges in the given order: merge e joins the
// current clusters of src[e] and dst[e], in that order, into cluster n + e. src and dst
// hold n − 1 ids in [0, n).
std::vector<std::int32_t> host_dendrogram_fast(std::span<const std::int32_t> src, std::span<const std::int32_t> dst,
                                               std::int64_t n);

}  // namespace deruzo::hierarchy::host
