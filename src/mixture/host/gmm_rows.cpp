#include "mixture/host/gmm_rows.hpp"

#include "cluster/host/host_gemm_cells.hpp"
#include "gemm/host/gemm_oracle.hpp"

namespace deruzo::mixture::host {

std::vector<float> gmm_gemm(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t m,
                            std::int64_t n, std::int64_t K) {
  if (m < 1 || n < 1) return {};
  if (K < 1) return std::vector<float>(static_cast<std::size_t>(m * n), 0.0f);
  const std::int64_t leaf = gemm::host::standard_leaf_length(K);
  const std::int64_t leaves = gemm::host::leaf_count(K, leaf);
  std::vector<float> partials(static_cast<std::size_t>(m * leaves * n));
  // About 4k multiply-adds per task at the least.
  const std::int64_t grain = std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(1, n * leaf));
  gmm_for_items(m * leaves, grain, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) cluster::host::_leaf_row(A, B, op, m, n, K, t, partials);
  });
  if (leaves == 1) return partials;
  std::vector<float> c(static_cast<std::size_t>(m * n));
  gmm_for_items(m * n, std::max<std::int64_t>(1, 4096 / leaves), [&](std::int64_t c0, std::int64_t c1) {
    std::vector<float> cell(static_cast<std::size_t>(leaves));
    for (std::int64_t e = c0; e < c1; ++e) {
      for (std::int64_t l = 0; l < leaves; ++l) cell[l] = partials[l * m * n + e];
      c[e] = gemm::host::fold_balanced_tree(cell);
    }
  });
  return c;
}

}  // namespace deruzo::mixture::host
