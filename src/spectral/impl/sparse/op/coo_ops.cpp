/*
 * Sorts, filters and compresses coordinate graphs. Sorting works on a permutation of entry
 * positions and moves the three lists once at the end, through gather. In-range graphs take two
 * counting passes and others a merge sort, with the same stable order among equal pairs. The row
 * pointer from sorted_coo_to_csr describes the entry lists correctly only when they are already in
 * row order, as coo_sort leaves them for valid indices.
 */
#include "spectral/impl/sparse/op/coo_ops.hpp"

#include <algorithm>

#include "runtime/runtime.hpp"

namespace deruzo::spectral::impl::sparse::op {

namespace {

// The length of vals defines the entry count; surplus elements in rows or cols are tolerated and
// ignored.
std::size_t entry_count(const CooGraph& g) {
  const std::size_t m = g.vals.size();
  if (g.rows.size() < m || g.cols.size() < m) DERUZO_ABORT("coo: rows or cols shorter than vals");
  return m;
}

CooGraph gather(const CooGraph& g, const std::vector<std::int32_t>& perm) {
  CooGraph out;
  out.n = g.n;
  const std::size_t m = perm.size();
  out.rows.resize(m);
  out.cols.resize(m);
  out.vals.resize(m);
  for (std::size_t h = 0; h < m; ++h) {
    const std::size_t t = static_cast<std::size_t>(perm[h]);
    out.rows[h] = g.rows[t];
    out.cols[h] = g.cols[t];
    out.vals[h] = g.vals[t];
  }
  return out;
}

// One stable counting pass: perm_out[slot of key(src[h])] = src[h].
void counting_pass(const std::vector<std::int32_t>& keys, const std::vector<std::int32_t>& src,
                   std::vector<std::int32_t>& dst, std::vector<std::int64_t>& count, std::int64_t n) {
  // Counts go one place up, so the prefix sum leaves count[v] as the first output slot for key v,
  // and the last loop advances it. Keys 2, 0, 2 with n = 3 give starts 0, 1, 1 and the order 1, 0,
  // 2. Reading src forwards keeps equal keys in order; dst must be a different vector from src.
  std::fill(count.begin(), count.end(), 0);
  for (const std::int32_t t : src) count[static_cast<std::size_t>(keys[t]) + 1] += 1;
  for (std::int64_t i = 0; i < n; ++i) count[i + 1] += count[i];
  for (const std::int32_t t : src) dst[static_cast<std::size_t>(count[keys[t]]++)] = t;
}

}  // namespace

CooGraph coo_sort(const CooGraph& graph) {
  const std::size_t m = entry_count(graph);
  const std::int64_t n = graph.n;
  // Counting passes use indices as array offsets, so a single index outside [0, n), or n < 1,
  // sends the whole graph to the merge sort.
  bool in_range = n >= 1;
  for (std::size_t t = 0; t < m && in_range; ++t)
    in_range = graph.rows[t] >= 0 && graph.rows[t] < n && graph.cols[t] >= 0 && graph.cols[t] < n;
  std::vector<std::int32_t> perm(m);
  // Positions are stored as int32, so the entry count has to stay below 2^31.
  for (std::size_t t = 0; t < m; ++t) perm[t] = static_cast<std::int32_t>(t);
  if (in_range) {
    std::vector<std::int64_t> count(static_cast<std::size_t>(n) + 1);
    std::vector<std::int32_t> by_col(m);
    // The less significant key goes first: the stable pass on rows then keeps the column order
    // within a row. Swapping the two calls would sort by column first.
    counting_pass(graph.cols, perm, by_col, count, n);
    counting_pass(graph.rows, by_col, perm, count, n);
    return gather(graph, perm);
  }
  // Row in the high half and column in the low half make one integer comparison order the pair:
  // (1, 2) becomes 2^32 + 2. An index of -1 maps to 4294967295.
  std::vector<std::uint64_t> key(m);
  for (std::size_t t = 0; t < m; ++t)
    key[t] = (std::uint64_t{static_cast<std::uint32_t>(graph.rows[t])} << 32) |
             static_cast<std::uint32_t>(graph.cols[t]);
  // Bottom-up merge sort; the left element wins ties (it has the smaller input position).
  std::vector<std::int32_t> tmp(m);
  for (std::size_t width = 1; width < m; width *= 2) {
    for (std::size_t lo = 0; lo < m; lo += 2 * width) {
      // Clamping handles a short last run: with m = 5, width = 2 and lo = 4, both mid and hi are
      // 5, so the lone element is copied across.
      const std::size_t mid = std::min(lo + width, m), hi = std::min(lo + 2 * width, m);
      std::size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) tmp[o++] = key[perm[b]] < key[perm[a]] ? perm[b++] : perm[a++];
      while (a < mid) tmp[o++] = perm[a++];
      while (b < hi) tmp[o++] = perm[b++];
    }
    // After the swap perm holds the merged runs and tmp is scratch for the next width.
    perm.swap(tmp);
  }
  return gather(graph, perm);
}

CooGraph coo_remove_scalar(const CooGraph& graph, float scalar) {
  const std::size_t m = entry_count(graph);
  CooGraph out;
  out.n = graph.n;
  for (std::size_t t = 0; t < m; ++t) {
    if (graph.vals[t] != scalar) {
      out.rows.push_back(graph.rows[t]);
      out.cols.push_back(graph.cols[t]);
      out.vals.push_back(graph.vals[t]);
    }
  }
  return out;
}

// Counts entries per row at r + 1 and sums them up: rows 0, 0, 2 with n = 3 give 0, 2, 2, 3, where
// row 1 is empty. Row order itself is not tested.
std::vector<std::int32_t> sorted_coo_to_csr(const CooGraph& graph) {
  const std::size_t m = entry_count(graph);
  const std::int64_t n = graph.n;
  if (n < 1) return {0};
  std::vector<std::int32_t> ptr(static_cast<std::size_t>(n) + 1, 0);
  for (std::size_t t = 0; t < m; ++t) {
    const std::int32_t r = graph.rows[t];
    if (r < 0 || r >= n) DERUZO_ABORT("sorted_coo_to_csr: row outside [0, n)");
    ptr[static_cast<std::size_t>(r) + 1] += 1;
  }
  for (std::int64_t i = 0; i < n; ++i) ptr[i + 1] += ptr[i];
  return ptr;
}

}  // namespace deruzo::spectral::impl::sparse::op
