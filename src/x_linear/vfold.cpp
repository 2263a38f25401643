/*
 * Computes float dot products by reducing blocks of 32 elements to partial sums and then combining
 * those. Two routines fold the partials as a balanced tree, one through the GEMM oracle and one
 * level by level in a caller's buffer; the third adds them left to right.
 */
#include "x_linear/vfold.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "gemm/host/gemm_oracle.hpp"
#include "x_linear/flops.hpp"

namespace deruzo::x_linear {

namespace {

constexpr std::int64_t kLeaf = 32;

float block_sum(const float* a, const float* b, std::int64_t lo, std::int64_t hi) {
  float acc = 0.0f;
  for (std::int64_t i = lo; i < hi; ++i) acc = fl::fma(a[i], b[i], acc);
  return acc;
}

}  // namespace

// The leaves of a 1 x n by n x 1 product of the GEMM oracle at leaf length 32, folded by
// its balanced tree.
float _vfold_serial(const float* a, std::int64_t aoff, const float* b, std::int64_t boff, std::int64_t n) {
  if (n <= 0) return 0.0f;
  const std::int64_t nblk = (n + kLeaf - 1) / kLeaf;
  const std::span<const float> A(a + aoff, static_cast<std::size_t>(n)), B(b + boff, static_cast<std::size_t>(n));
  // Up to 64 blocks, or 2048 elements, fit on the stack; longer vectors allocate.
  std::array<float, 64> small;
  std::vector<float> large;
  float* parts = small.data();
  if (nblk > 64) {
    large.resize(static_cast<std::size_t>(nblk));
    parts = large.data();
  }
  for (std::int64_t k = 0; k < nblk; ++k)
    parts[k] = gemm::host::oracle_leaf_partial(A, B, 0, 0, 0, 1, 1, n, k * kLeaf, std::min((k + 1) * kLeaf, n));
  return gemm::host::fold_balanced_tree(std::span<const float>(parts, static_cast<std::size_t>(nblk)));
}

float _vfold_team(Team team, const float* a, std::int64_t aoff, const float* b, std::int64_t boff, std::int64_t n,
                  float* partials) {
  if (n <= 0) return 0.0f;
  const std::int64_t nblk = (n + kLeaf - 1) / kLeaf;
  const std::int64_t r = team.member_index, s = team.member_count;
  if (s <= 0) return 0.0f;
  // Members take blocks round robin, so no two write the same partial.
  for (std::int64_t k = r; k < nblk; k += s)
    partials[k] = block_sum(a + aoff, b + boff, k * kLeaf, std::min((k + 1) * kLeaf, n));
  if (nblk == 1) return partials[0];
  float* cur = partials;
  float* next = partials + nblk;
  std::int64_t g = nblk;
  while (true) {
    const std::int64_t h = (g + 1) / 2;
    // An odd last sum moves up unchanged: 5 blocks shrink to 3, 2, then 1, and the fifth is added
    // only at the end.
    for (std::int64_t l = r; l < h; l += s) next[l] = l < g / 2 ? fl::add(cur[2 * l], cur[2 * l + 1]) : cur[g - 1];
    if (g <= 2) return next[0];
    // The finished level's storage is reused, as the next level is never longer.
    std::swap(cur, next);
    g = h;
  }
}

// From four blocks on, this groups the sums differently from _vfold_team, so the bits can differ.
float dot_blocks_in_order(const float* a, const float* b, std::int64_t n) {
  float total = 0.0f;
  for (std::int64_t lo = 0; lo < n; lo += kLeaf) total = fl::add(total, block_sum(a, b, lo, std::min(lo + kLeaf, n)));
  return total;
}

}  // namespace deruzo::x_linear
