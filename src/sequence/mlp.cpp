#include "sequence/mlp.hpp"

#include <immintrin.h>

#include "core/splitmix64.hpp"
#include "core/transpose8.hpp"

namespace deruzo::sequence::mlp {

std::uint64_t epoch_key(std::uint64_t seed, std::int64_t e) {
  return core::splitmix64_mix(seed + static_cast<std::uint64_t>(e + 1) * core::kSplitMix64Gamma);
}

void op_gemm_epi_tail_range(std::int64_t lo, std::int64_t hi, const ops::Args& a) {
  using ops::fp;
  float* C = fp(a.p2);
  const float* q = fp(a.p3);
  std::int64_t i = lo;
  if (a.i9 == 1 && (a.i10 == 0 || a.i10 == 3) && a.i1 >= 1) {
    // Row by row: element (r, c) at C[r·i8 + c], its bias q[c].
    const std::int64_t N = a.i1;
    const __m256 zero = _mm256_setzero_ps();
    while (i < hi) {
      const std::int64_t r = i / N, c0 = i - r * N, c1 = std::min(N, c0 + (hi - i));
      float* row = C + r * a.i8;
      std::int64_t c = c0;
      for (; c + 8 <= c1; c += 8) {
        __m256 e = flush8(_mm256_add_ps(flush8(_mm256_loadu_ps(row + c)), flush8(_mm256_loadu_ps(q + c))));
        if (a.i10 == 3) e = _mm256_and_ps(e, _mm256_cmp_ps(e, zero, _CMP_GT_OQ));
        _mm256_storeu_ps(row + c, e);
      }
      for (; c < c1; ++c) op_gemm_epi_tail(r * N + c, a);
      i += c1 - c0;
    }
    return;
  }
  if (a.i9 == 2) {
    const __m256 f0 = _mm256_set1_ps(a.f0), d = _mm256_set1_ps(flush(a.f1));
    for (; i + 8 <= hi; i += 8) {
      const __m256 t = flush8(_mm256_fmadd_ps(f0, flush8(_mm256_loadu_ps(q + i)), flush8(_mm256_loadu_ps(C + i))));
      _mm256_storeu_ps(C + i, flush8(_mm256_div_ps(t, d)));
    }
  } else if (a.i9 == 3) {
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    for (; i + 8 <= hi; i += 8) {
      const __m256 av = flush8(_mm256_loadu_ps(q + i)), g = flush8(_mm256_loadu_ps(C + i));
      __m256 r = g;
      if (a.i10 == 1) {
        r = flush8(_mm256_mul_ps(flush8(_mm256_sub_ps(one, av)), flush8(_mm256_mul_ps(g, av))));
      } else if (a.i10 == 2) {
        r = flush8(_mm256_mul_ps(g, flush8(_mm256_sub_ps(one, flush8(_mm256_mul_ps(av, av))))));
      } else if (a.i10 == 3) {
        r = _mm256_andnot_ps(_mm256_cmp_ps(av, zero, _CMP_EQ_OQ), g);
      }
      _mm256_storeu_ps(C + i, flush8(r));
    }
  }
  for (; i < hi; ++i) op_gemm_epi_tail(i, a);
}

void op_mlp_l2part_range(std::int64_t lo, std::int64_t hi, const ops::Args& a) {
  using ops::fp;
  const std::int64_t L = a.i1;
  if (L % 8 != 0) {  // no block fills whole lanes: every item takes its own form
    for (std::int64_t j = lo; j < hi; ++j) op_mlp_l2part(j, a);
    return;
  }
  // The first weight of every full-length block of the range, in block order.
  std::int64_t j = lo;
  while (j < hi) {
    const float* x[8];
    std::int64_t cnt = 0, rest = j;
    for (std::int64_t m = 0; m < a.i2 && m < 4 && cnt < 8 && j + cnt < hi; ++m) {
      const std::int64_t K = l2_count(a, m), nb = L >= 1 ? (K + L - 1) / L : 0;
      if (rest >= nb) {
        rest -= nb;
        continue;
      }
      // Blocks rest … of matrix m that hold all L weights.
      for (; rest < nb && (rest + 1) * L <= K && cnt < 8 && j + cnt < hi; ++rest, ++cnt)
        x[cnt] = fp(a.p0) + l2_off(a, m) + rest * L;
      if (rest < nb) break;
      rest = 0;
    }
    if (cnt < 2) {
      op_mlp_l2part(j, a);
      ++j;
      continue;
    }
    for (std::int64_t t = cnt; t < 8; ++t) x[t] = x[0];
    __m256 acc = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < L; k += 8) {
      __m256 v[8];
      for (int t = 0; t < 8; ++t) v[t] = flush8(_mm256_loadu_ps(x[t] + k));
      core::transpose8x8(v);
      for (int q = 0; q < 8; ++q) acc = flush8(_mm256_fmadd_ps(v[q], v[q], acc));
    }
    alignas(32) float out[8];
    _mm256_store_ps(out, acc);
    for (std::int64_t t = 0; t < cnt; ++t) fp(a.p1)[j + t] = out[t];
    j += cnt;
  }
}

ops::Args mlp_perm_args(std::int64_t N, std::uint64_t key, float* order) {
  std::int64_t c = 1;
  while ((std::int64_t{1} << c) < N) ++c;
  ops::Args a{};
  a.p0 = order;
  a.p1 = a.p2 = a.p3 = a.p4 = a.p5 = a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = order;
  a.i0 = N;
  a.i1 = (c + 1) / 2;
  a.i2 = static_cast<std::int64_t>(key & 0xFFFFu);
  a.i3 = static_cast<std::int64_t>((key >> 16) & 0xFFFFu);
  a.i4 = static_cast<std::int64_t>((key >> 32) & 0xFFFFu);
  a.i5 = static_cast<std::int64_t>((key >> 48) & 0xFFFFu);
  return a;
}

}  // namespace deruzo::sequence::mlp
