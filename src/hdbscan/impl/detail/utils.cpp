/*
 * Builds the offsets that delimit each parent's run of edges in an edge list sorted by parent. Row
 * numbers are counted, then summed into n + 1 boundaries.
 */
#include "hdbscan/impl/detail/utils.hpp"

#include <string>

#include "common/refusal.hpp"
#include "hierarchy/impl/sparse/op/sort.hpp"

namespace deruzo::hdbscan::impl::detail {

std::vector<std::int32_t> sorted_rows_to_indptr(std::span<const std::int32_t> rows, std::int64_t n) {
  std::vector<std::int64_t> counts(static_cast<std::size_t>(n), 0);
  for (std::size_t g = 0; g < rows.size(); ++g) {
    const std::int32_t r = rows[g];
    if (r < 0 || r >= n)
      throw Refusal("hdbscan.sorted_rows_to_indptr: row " + std::to_string(r) + " at position " + std::to_string(g) +
                    " is outside [0, " + std::to_string(n) +
                    "); the CSR segment boundaries index every per-cluster array in this lane, so an out-of-range "
                    "row is refused rather than dropped");
    ++counts[r];
  }
  std::vector<std::int32_t> out(static_cast<std::size_t>(n + 1));
  std::int64_t run = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    // Rows {0, 0, 2} with n = 3 give {0, 2, 2, 3}; the empty row 1 has equal boundaries. Offsets
    // are 32-bit, so the number of rows must fit.
    out[k] = static_cast<std::int32_t>(run);
    run += counts[k];
  }
  out[n] = static_cast<std::int32_t>(run);
  return out;
}

std::vector<std::int32_t> select_parent_csr(const condensed_hierarchy::CondensedHierarchy& tree) {
  const std::size_t e = static_cast<std::size_t>(tree.n_edges);
  std::vector<std::uint64_t> keys(e);
  std::vector<std::int64_t> idx(e);
  for (std::size_t i = 0; i < e; ++i) {
    // The parent fills the high half and so decides first; the child cast to unsigned keeps sign
    // extension out of the parent's bits.
    keys[i] = (static_cast<std::uint64_t>(static_cast<std::int64_t>(tree.parents[i])) << 32) |
              static_cast<std::uint32_t>(tree.children[i]);
    idx[i] = static_cast<std::int64_t>(i);
  }
  hierarchy::impl::sparse::op::merge_sort_u64_with_index_host(keys, idx);
  std::vector<std::int32_t> rows(e);
  for (std::size_t i = 0; i < e; ++i) rows[i] = tree.parents[idx[i]];
  // Parents are passed as they stand, so each must lie in [0, n_clusters) or the call is refused.
  return sorted_rows_to_indptr(rows, tree.n_clusters);
}

}  // namespace deruzo::hdbscan::impl::detail
