#include "core/host_gemm_simd.hpp"

#include <immintrin.h>

#include <algorithm>

#include "core/flush.hpp"
#include "core/host_gemm_simd_wide.hpp"
#include "core/isa.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

namespace {

// Eight float lanes with vector alignment, for buffers of vectors.
struct alignas(32) Lane8 {
  float f[8];
};

}  // namespace

std::vector<float> _host_gemm_cols(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                   std::int64_t m, std::int64_t n, std::int64_t k) {
  if (m < 1 || n < 1) return std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(m, 0) *
                                                                          std::max<std::int64_t>(n, 0)),
                                                0.0f);
  std::vector<float> C(static_cast<std::size_t>(m * n), 0.0f);
  if (k < 1) return C;
  if (static_cast<std::int64_t>(A.size()) < m * k || static_cast<std::int64_t>(B.size()) < n * k)
    DERUZO_ABORT("_host_gemm_cols: operand shorter than its shape");
  const std::int64_t L = gemm::host::standard_leaf_length(k);
  const std::int64_t nl = (k + L - 1) / L;
  const std::int64_t panels = (n + 7) / 8;
  std::vector<float> Bp(static_cast<std::size_t>(panels * k * 8), 0.0f);
  for (std::int64_t q = 0; q < panels; ++q)
    for (std::int64_t p = 0; p < k; ++p)
      for (std::int64_t c = 0; c < 8 && 8 * q + c < n; ++c) {
        const std::int64_t col = 8 * q + c;
        Bp[(q * k + p) * 8 + c] = flush(op == 1 ? B[col * k + p] : B[p * n + col]);
      }
  auto a_at = [&](std::int64_t i, std::int64_t p) { return flush(op == 2 ? A[p * m + i] : A[i * k + p]); };
  // Leaf partials of up to four rows against two panels (the second only on wide hosts).
  std::vector<Lane8> part(static_cast<std::size_t>(8 * nl));
  auto fold_panel = [&](std::int64_t i0, std::int64_t rows, std::int64_t q, Lane8* base) {
    for (std::int64_t r = 0; r < rows; ++r) {
      // The partials are flushed, so the lane-wise balanced tree needs no operand flush.
      float* v = base[r * nl].f;
      gemm::host::ghr_fold_in_place(v, nl, 8);
      for (std::int64_t c = 0; c < 8 && 8 * q + c < n; ++c) C[(i0 + r) * n + 8 * q + c] = v[c];
    }
  };
  const bool wide = wide_kernels();
  for (std::int64_t i0 = 0; i0 < m; i0 += 4) {
    const std::int64_t rows = std::min<std::int64_t>(4, m - i0);
    if (wide) {
      for (std::int64_t q = 0; q < panels; q += 2) {
        const float* bq0 = Bp.data() + q * k * 8;
        const float* bq1 = q + 1 < panels ? bq0 + k * 8 : bq0;
        for (std::int64_t l = 0; l < nl; ++l) {
          float* out0[4];
          float* out1[4];
          for (std::int64_t r = 0; r < rows; ++r) {
            out0[r] = part[r * nl + l].f;
            out1[r] = part[(4 + r) * nl + l].f;
          }
          wide_cols_leaf(A.data(), op, m, k, i0, static_cast<int>(rows), bq0, bq1, l * L, std::min((l + 1) * L, k),
                         out0, out1);
        }
        fold_panel(i0, rows, q, part.data());
        if (q + 1 < panels) fold_panel(i0, rows, q + 1, part.data() + 4 * nl);
      }
      continue;
    }
    for (std::int64_t q = 0; q < panels; ++q) {
      const float* bq = Bp.data() + q * k * 8;
      for (std::int64_t l = 0; l < nl; ++l) {
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        const std::int64_t hi = std::min((l + 1) * L, k);
        for (std::int64_t p = l * L; p < hi; ++p) {
          const __m256 b = _mm256_loadu_ps(bq + p * 8);
          for (std::int64_t r = 0; r < rows; ++r)
            acc[r] = flush8(_mm256_fmadd_ps(_mm256_set1_ps(a_at(i0 + r, p)), b, acc[r]));
        }
        for (std::int64_t r = 0; r < rows; ++r) _mm256_store_ps(part[r * nl + l].f, flush8(acc[r]));
      }
      fold_panel(i0, rows, q, part.data());
    }
  }
  return C;
}

std::vector<float> host_gemm_identical(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                       std::int64_t m, std::int64_t n, std::int64_t k) {
  if (!(k >= 1 && m >= 8 && n <= 7)) return _host_gemm_cols(A, B, op, m, n, k);
  if (n < 1) return {};
  if (static_cast<std::int64_t>(A.size()) < m * k || static_cast<std::int64_t>(B.size()) < n * k)
    DERUZO_ABORT("host_gemm_identical: operand shorter than its shape");
  std::vector<float> Bt(static_cast<std::size_t>(n * k)), Ac(static_cast<std::size_t>(m * k));
  for (std::int64_t j = 0; j < n; ++j)
    for (std::int64_t p = 0; p < k; ++p) Bt[j * k + p] = op == 1 ? B[j * k + p] : B[p * n + j];
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t p = 0; p < k; ++p) Ac[i * k + p] = op == 2 ? A[p * m + i] : A[i * k + p];
  const std::vector<float> Ct = _host_gemm_cols(Bt, Ac, 1, n, m, k);
  std::vector<float> C(static_cast<std::size_t>(m * n));
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < n; ++j) C[i * n + j] = Ct[j * m + i];
  return C;
}

}  // namespace deruzo::core
