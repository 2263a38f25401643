#include "cluster/host/host_gemm_cells.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "cluster/host/host_gemm_cells_wide.hpp"
#include "core/flush.hpp"
#include "core/isa.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::cluster::host {
namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

bool long_enough(std::span<const float> v, std::int64_t need) { return static_cast<std::int64_t>(v.size()) >= need; }

}  // namespace

void _leaf_row(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t m,
               std::int64_t n, std::int64_t K, std::int64_t t, std::span<float> partials) {
  if (m < 1 || n < 1) return;
  const std::int64_t leaf = gemm::host::standard_leaf_length(K);
  const std::int64_t i = t % m;
  const std::int64_t l = t / m;
  const std::int64_t lo = l * leaf;
  const std::int64_t hi = std::min(lo + leaf, K);
  if (t < 0 || !long_enough(A, m * K) || !long_enough(B, K * n) ||
      static_cast<std::int64_t>(partials.size()) < t * n + n) {
    DERUZO_ABORT("_leaf_row: operand or partial buffer shorter than its layout");
  }
  float* acc = partials.data() + sz(t * n);
  if (core::wide_kernels()) {
    wide_leaf_row(A.data(), B.data(), op, m, n, K, i, lo, hi, acc);
    return;
  }
  std::fill(acc, acc + n, 0.0f);
  for (std::int64_t p = lo; p < hi; ++p) {
    const float a = flush(op == 2 ? A[sz(p * m + i)] : A[sz(i * K + p)]);
    const float* b = B.data() + sz(p * n);
    const __m256 a8 = _mm256_set1_ps(a);
    std::int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
      const __m256 z = _mm256_fmadd_ps(a8, flush8(_mm256_loadu_ps(b + j)), _mm256_loadu_ps(acc + j));
      _mm256_storeu_ps(acc + j, flush8(z));
    }
    for (; j < n; ++j) acc[j] = flush(std::fma(a, flush(b[j]), acc[j]));
  }
}

std::vector<float> host_gemm_oracle(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                    std::int64_t m, std::int64_t n, std::int64_t K) {
  if (m < 1 || n < 1) return {};
  std::vector<float> c(sz(m * n), 0.0f);
  if (K < 1) return c;
  const std::int64_t leaf = gemm::host::standard_leaf_length(K);
  const std::int64_t leaves = gemm::host::leaf_count(K, leaf);
  std::vector<float> cell(sz(leaves));
  if (op == 1) {
    if (!long_enough(A, m * K) || !long_enough(B, n * K)) DERUZO_ABORT("host_gemm_oracle: operand too short");
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t l = 0; l < leaves; ++l) {
          cell[sz(l)] = oracle_leaf_partial(A, B, op, i, j, m, n, K, l * leaf, std::min(l * leaf + leaf, K));
        }
        c[sz(i * n + j)] = leaves == 1 ? cell[0] : fold_balanced_tree(cell);
      }
    }
    return c;
  }
  std::vector<float> partials(sz(m * leaves * n));
  for (std::int64_t t = 0; t < m * leaves; ++t) _leaf_row(A, B, op, m, n, K, t, partials);
  for (std::int64_t i = 0; i < m; ++i) {
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t l = 0; l < leaves; ++l) cell[sz(l)] = partials[sz((l * m + i) * n + j)];
      c[sz(i * n + j)] = leaves == 1 ? cell[0] : fold_balanced_tree(cell);
    }
  }
  return c;
}

}  // namespace deruzo::cluster::host
