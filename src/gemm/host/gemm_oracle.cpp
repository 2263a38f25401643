/*
 * Computes matrix product elements with a fixed order of operations, so that rounding is
 * reproducible. The inner dimension is cut at multiples of the leaf length, leaf_chain runs over
 * each cut, and fold_balanced_tree combines the partials. leaf_chain fetches its operands through
 * _a_at and _b_at, which pick the storage layout from op and pass the flat index to checked_read.
 * Regrouping the steps can change result bits.
 */
#include "gemm/host/gemm_oracle.hpp"

#include <cmath>
#include <cstddef>

#include "common/flush.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::gemm::host {
namespace {

// List sizes are checked only here, at the moment of a read, so a call that needs no elements
// accepts lists of any length.
float checked_read(std::span<const float> list, std::int64_t index, const char* what) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= list.size()) DERUZO_ABORT(what);
  return list[static_cast<std::size_t>(index)];
}

// The chain of one leaf over [lo, hi); `hi` already cut to the positions that carry data.
float leaf_chain(std::span<const float> A, std::span<const float> B, std::int64_t op,
                 std::int64_t i, std::int64_t j, std::int64_t m, std::int64_t n, std::int64_t k,
                 std::int64_t lo, std::int64_t hi) {
  float z = 0.0f;
  for (std::int64_t p = lo; p < hi; ++p) {
    const float a = flush(_a_at(A, op, i, p, m, k));
    const float b = flush(_b_at(B, op, p, j, n, k));
    // The fma rounds product and sum once; a separate multiply and add would round twice and could
    // give different bits.
    z = flush(std::fma(a, b, z));
  }
  return z;
}

}  // namespace

// For k = 1000 the length is 128, giving eight leaves, the last of 104 positions. For k = 200000,
// leaves of 128 would number 1563, so the length becomes 196 and the count 1021.
std::int64_t standard_leaf_length(std::int64_t k) {
  if (k <= 128) return k > 1 ? k : 1;
  if ((k + 127) / 128 <= 1024) return 128;
  return (k + 1023) / 1024;
}

std::int64_t leaf_count(std::int64_t k, std::int64_t leaf) {
  const std::int64_t L = leaf < 2 ? 1 : leaf;
  // This is a ceiling division that avoids forming k + L - 1, which could overflow: k = 300 with L
  // = 128 gives 299 / 128 + 1 = 3.
  return k < 1 ? 0 : (k - 1) / L + 1;
}

float _a_at(std::span<const float> A, std::int64_t op, std::int64_t i, std::int64_t p,
            std::int64_t m, std::int64_t k) {
  // Under op 2 consecutive inner positions lie m apart: with m = 3, i = 1 and p = 2 the index is
  // 7.
  return checked_read(A, op == 2 ? p * m + i : i * k + p, "gemm oracle: read past the end of A");
}

float _b_at(std::span<const float> B, std::int64_t op, std::int64_t p, std::int64_t j,
            std::int64_t n, std::int64_t k) {
  return checked_read(B, op == 1 ? j * k + p : p * n + j, "gemm oracle: read past the end of B");
}

float fold_balanced_tree(std::span<const float> partials) {
  if (partials.empty()) return 0.0f;
  // The fold overwrites its input level by level, so it works on a copy and leaves the caller's
  // partials intact.
  std::vector<float> level(partials.begin(), partials.end());
  std::size_t count = level.size();
  while (count > 1) {
    const std::size_t half = count / 2;
    for (std::size_t t = 0; t < half; ++t) {
      // Writing in place is sound because slot t is never past the pair 2t, 2t + 1 being read, and
      // later pairs lie further on.
      level[t] = flush(flush(level[2 * t]) + flush(level[2 * t + 1]));
    }
    // The odd value lands right behind the new pairs, so five partials shrink to three, then two,
    // then one.
    if (count % 2 == 1) level[half] = level[count - 1];
    count = half + count % 2;
  }
  // A lone partial skips the loop, so this is its only flush.
  return flush(level[0]);
}

float oracle_leaf_partial(std::span<const float> A, std::span<const float> B, std::int64_t op,
                          std::int64_t i, std::int64_t j, std::int64_t m, std::int64_t n,
                          std::int64_t k, std::int64_t lo, std::int64_t hi) {
  if (lo >= hi) return 0.0f;
  return leaf_chain(A, B, op, i, j, m, n, k, lo, hi);
}

float gemm_oracle_cell(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t i,
                       std::int64_t j, std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t leaf) {
  if (k < 1) return 0.0f;
  const std::int64_t L = leaf < 2 ? 1 : leaf;
  const std::int64_t nl = leaf_count(k, L);
  // Skipping the fold changes no bits, because the chain's result is already flushed.
  if (nl == 1) return leaf_chain(A, B, op, i, j, m, n, k, 0, k);
  std::vector<float> partials(static_cast<std::size_t>(nl));
  for (std::int64_t l = 0; l < nl; ++l) {
    const std::int64_t lo = l * L;
    partials[static_cast<std::size_t>(l)] = leaf_chain(A, B, op, i, j, m, n, k, lo, lo + L < k ? lo + L : k);
  }
  return fold_balanced_tree(partials);
}

std::vector<float> gemm_oracle_at_leaf(std::span<const float> A, std::span<const float> B,
                                       std::int64_t op, std::int64_t m, std::int64_t n,
                                       std::int64_t k, std::int64_t leaf) {
  if (m <= 0 || n <= 0) return {};
  std::vector<float> C(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), 0.0f);
  if (k <= 0) return C;
  const std::int64_t L = leaf < 2 ? 1 : leaf;
  const std::int64_t nl = leaf_count(k, L);
  // One buffer serves every element; all nl slots are rewritten before each fold.
  std::vector<float> partials(static_cast<std::size_t>(nl));
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t l = 0; l < nl; ++l) {
        const std::int64_t lo = l * L;
        const std::int64_t hi = lo + L < k ? lo + L : k;
        partials[static_cast<std::size_t>(l)] = leaf_chain(A, B, op, i, j, m, n, k, lo, hi);
      }
      C[static_cast<std::size_t>(i * n + j)] = nl == 1 ? partials[0] : fold_balanced_tree(partials);
    }
  }
  return C;
}

std::vector<float> gemm_oracle_right_zero_padded(std::span<const float> A, std::span<const float> B,
                                                 std::int64_t op, std::int64_t m, std::int64_t n,
                                                 std::int64_t k, std::int64_t real_k) {
  if (m <= 0 || n <= 0) return {};
  std::vector<float> C(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), 0.0f);
  if (k <= 0) return C;
  const std::int64_t kr = real_k < 0 || real_k > k ? k : real_k;
  // The length comes from k, not real_k, so that the cuts and the tree shape match those of the
  // full product.
  const std::int64_t L = standard_leaf_length(k);
  const std::int64_t nl = leaf_count(k, L);
  std::vector<float> partials(static_cast<std::size_t>(nl));
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t l = 0; l < nl; ++l) {
        const std::int64_t lo = l * L;
        const std::int64_t hi = lo + L < k ? lo + L : k;
        float z = 0.0f;
        // With k = 300 and real_k = 200, leaf [0, 128) runs whole, [128, 256) stops at 200, and
        // [256, 300) reads nothing and stays +0.0.
        if (hi <= kr) {
          z = leaf_chain(A, B, op, i, j, m, n, k, lo, hi);
        } else if (lo < kr) {
          // A chain can end in -0.0 when a negative subnormal is flushed. Stepping over padded
          // zeros would turn that into +0.0, and one addition has the same effect as any number of
          // such steps.
          z = flush(leaf_chain(A, B, op, i, j, m, n, k, lo, kr) + 0.0f);
        }
        partials[static_cast<std::size_t>(l)] = z;
      }
      C[static_cast<std::size_t>(i * n + j)] = nl == 1 ? partials[0] : fold_balanced_tree(partials);
    }
  }
  return C;
}

}  // namespace deruzo::gemm::host
