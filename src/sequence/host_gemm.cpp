#include "sequence/host_gemm.hpp"

#include <immintrin.h>

namespace deruzo::sequence::host_gemm {

namespace {

// Depth block: each element's running value is parked in C between blocks, which keeps
// its FMA chain in k order while a K × 16 panel of B stays in cache across the rows.
constexpr std::int64_t kDepthBlock = 256;

// R rows from r, V 8-column vectors from c0, depths [k0, k1). `first` starts the chain
// (from the flushed C when accumulating, else +0); later blocks continue from C.
template <int R, int V>
void block(const ops::Args& a, const float* b, std::int64_t ldb, std::int64_t r, std::int64_t c0, std::int64_t k0,
           std::int64_t k1, bool first) {
  const float* A = ops::fp(a.p0);
  float* C = ops::fp(a.p2);
  __m256 acc[R][V];
  for (int j = 0; j < R; ++j) {
    for (int v = 0; v < V; ++v) {
      float* c = C + (r + j) * a.i8 + c0 + 8 * v;
      acc[j][v] = (!first || a.i7 != 0) ? flush8(_mm256_loadu_ps(c)) : _mm256_setzero_ps();
    }
  }
  for (std::int64_t k = k0; k < k1; ++k) {
    __m256 bv[V];
    for (int v = 0; v < V; ++v) bv[v] = flush8(_mm256_loadu_ps(b + k * ldb + c0 + 8 * v));
    for (int j = 0; j < R; ++j) {
      const __m256 av = _mm256_set1_ps(flush(A[(r + j) * a.i3 + k * a.i4]));
      for (int v = 0; v < V; ++v) acc[j][v] = flush8(_mm256_fmadd_ps(bv[v], av, acc[j][v]));
    }
  }
  for (int j = 0; j < R; ++j) {
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(C + (r + j) * a.i8 + c0 + 8 * v, acc[j][v]);
  }
}

template <int V>
void panel_rows(const ops::Args& a, const float* b, std::int64_t ldb, std::int64_t r0, std::int64_t r1,
                std::int64_t c0, std::int64_t k0, std::int64_t k1, bool first) {
  std::int64_t r = r0;
  for (; r + 4 <= r1; r += 4) block<4, V>(a, b, ldb, r, c0, k0, k1, first);
  for (; r < r1; ++r) block<1, V>(a, b, ldb, r, c0, k0, k1, first);
}

}  // namespace

void host_gemm_rows(const ops::Args& args, const float* b, std::int64_t ldb, std::int64_t r0, std::int64_t r1) {
  const std::int64_t n = args.i1, k = args.i2, n8 = n - n % 8, n16 = n - n % 16;
  std::int64_t k0 = 0;
  do {
    const std::int64_t k1 = k - k0 > kDepthBlock ? k0 + kDepthBlock : k;
    const bool first = k0 == 0;
    for (std::int64_t c0 = 0; c0 < n16; c0 += 16) panel_rows<2>(args, b, ldb, r0, r1, c0, k0, k1, first);
    if (n8 > n16) panel_rows<1>(args, b, ldb, r0, r1, n16, k0, k1, first);
    k0 = k1;
  } while (k0 < k);
  for (std::int64_t r = r0; r < r1; ++r) {
    for (std::int64_t c = n8; c < n; ++c) ops::fp(args.p2)[r * args.i8 + c] = ops::gemm_element(args, b, ldb, 1, r, c);
  }
}

}  // namespace deruzo::sequence::host_gemm
