/*
 * Runs element-wise layer tails and block sums of squares over item ranges, eight floats per AVX
 * vector, and derives epoch keys and permutation arguments. The range kernels take whatever fills
 * whole vectors and pass the rest to the per-item op_gemm_epi_tail and op_mlp_l2part, so a range
 * may start and stop at any item. Intermediate results are flushed step by step, which makes the
 * order of operations part of the result.
 */
#include "sequence/mlp.hpp"

#include <immintrin.h>

#include "core/splitmix64.hpp"
#include "core/transpose8.hpp"

namespace deruzo::sequence::mlp {

// Epoch 0 mixes seed + gamma, epoch 1 seed + 2 gamma, modulo 2^64. Any epoch's key is thus reached
// directly, with no generator state carried from the one before.
std::uint64_t epoch_key(std::uint64_t seed, std::int64_t e) {
  return core::splitmix64_mix(seed + static_cast<std::uint64_t>(e + 1) * core::kSplitMix64Gamma);
}

void op_gemm_epi_tail_range(std::int64_t lo, std::int64_t hi, const ops::Args& a) {
  const auto s = ops::slots_of<EpiTailSlots>(a);
  float* C = s.p.c;
  const float* q = s.p.q;
  std::int64_t i = lo;
  // n >= 1 protects the division by N below; other activations of mode 1 fall through to the
  // per-item loop at the end.
  if (s.i.mode == 1 && (s.i.activation == 0 || s.i.activation == 3) && s.i.n >= 1) {
    // Row by row: element (r, c) at C[r·i8 + c], its bias q[c].
    const std::int64_t N = s.i.n;
    const __m256 zero = _mm256_setzero_ps();
    while (i < hi) {
      // Cuts the range at row ends, since the stride c_ld may differ from N. With N = 10 and items
      // 7 to 24, the passes cover columns 7-9 of row 0, all of row 1 and columns 0-4 of row 2.
      const std::int64_t r = i / N, c0 = i - r * N, c1 = std::min(N, c0 + (hi - i));
      float* row = C + r * s.i.c_ld;
      std::int64_t c = c0;
      for (; c + 8 <= c1; c += 8) {
        __m256 e = flush8(_mm256_add_ps(flush8(_mm256_loadu_ps(row + c)), flush8(_mm256_loadu_ps(q + c))));
        // The ordered comparison is false for NaN, so NaN becomes +0.0 just as negative values do.
        if (s.i.activation == 3) e = _mm256_and_ps(e, _mm256_cmp_ps(e, zero, _CMP_GT_OQ));
        _mm256_storeu_ps(row + c, e);
      }
      for (; c < c1; ++c) op_gemm_epi_tail(r * N + c, a);
      i += c1 - c0;
    }
    return;
  }
  if (s.i.mode == 2) {
    const __m256 f0 = _mm256_set1_ps(s.f.scale), d = _mm256_set1_ps(flush(s.f.divisor));
    for (; i + 8 <= hi; i += 8) {
      // The scaled q is added in one fused step and then truly divided; multiplying by a
      // reciprocal would round differently.
      const __m256 t = flush8(_mm256_fmadd_ps(f0, flush8(_mm256_loadu_ps(q + i)), flush8(_mm256_loadu_ps(C + i))));
      _mm256_storeu_ps(C + i, flush8(_mm256_div_ps(t, d)));
    }
  } else if (s.i.mode == 3) {
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    for (; i + 8 <= hi; i += 8) {
      // q holds the activation's output here and C the gradient, updated in place. For output 0.5
      // and gradient 2, activation 1 gives 0.5 * (2 * 0.5) = 0.5 and activation 2 gives 2 * (1 -
      // 0.25) = 1.5.
      const __m256 av = flush8(_mm256_loadu_ps(q + i)), g = flush8(_mm256_loadu_ps(C + i));
      __m256 r = g;
      if (s.i.activation == 1) {
        r = flush8(_mm256_mul_ps(flush8(_mm256_sub_ps(one, av)), flush8(_mm256_mul_ps(g, av))));
      } else if (s.i.activation == 2) {
        r = flush8(_mm256_mul_ps(g, flush8(_mm256_sub_ps(one, flush8(_mm256_mul_ps(av, av))))));
      } else if (s.i.activation == 3) {
        r = _mm256_andnot_ps(_mm256_cmp_ps(av, zero, _CMP_EQ_OQ), g);
      }
      _mm256_storeu_ps(C + i, flush8(r));
    }
  }
  for (; i < hi; ++i) op_gemm_epi_tail(i, a);
}

void op_mlp_l2part_range(std::int64_t lo, std::int64_t hi, const ops::Args& a) {
  const auto s = ops::slots_of<L2Slots>(a);
  const std::int64_t L = s.i.block;
  if (L % 8 != 0) {  // no block fills whole lanes: every item takes its own form
    for (std::int64_t j = lo; j < hi; ++j) op_mlp_l2part(j, a);
    return;
  }
  // The first weight of every full-length block of the range, in block order; up to sixteen
  // blocks at a time, in the lanes of two vectors whose chains run side by side.
  constexpr std::int64_t kLanes = 16;
  std::int64_t j = lo;
  while (j < hi) {
    const float* x[kLanes];
    // rest starts as the block index over all matrices and is reduced by each matrix's block count
    // until it falls inside one.
    std::int64_t cnt = 0, rest = j;
    for (std::int64_t m = 0; m < s.i.matrices && m < 4 && cnt < kLanes && j + cnt < hi; ++m) {
      const std::int64_t K = l2_count(s, m), nb = L >= 1 ? (K + L - 1) / L : 0;
      if (rest >= nb) {
        rest -= nb;
        continue;
      }
      // Blocks rest … of matrix m that hold all L weights.
      for (; rest < nb && (rest + 1) * L <= K && cnt < kLanes && j + cnt < hi; ++rest, ++cnt)
        x[cnt] = s.p.x + l2_off(s, m) + rest * L;
      // Stops at a short last block, full lanes or the end of the range. With L = 8 and 20
      // weights, blocks 0 and 1 go into lanes; block 2 holds 4 weights, so the next pass finds cnt
      // = 0 and takes it alone.
      if (rest < nb) break;
      rest = 0;
    }
    if (cnt < 2) {
      op_mlp_l2part(j, a);
      ++j;
      continue;
    }
    // Idle lanes repeat block 0 so that their loads read valid memory; their sums are never copied
    // out.
    for (std::int64_t t = cnt; t < kLanes; ++t) x[t] = x[0];
    alignas(32) float out[kLanes];
    if (cnt <= 8) {
      __m256 acc = _mm256_setzero_ps();
      for (std::int64_t k = 0; k < L; k += 8) {
        __m256 v[8];
        for (int t = 0; t < 8; ++t) v[t] = flush8(_mm256_loadu_ps(x[t] + k));
        // After the transpose v[q] holds weight k + q of all eight blocks, so each lane adds up
        // its own block in weight order.
        core::transpose8x8(v);
        for (int q = 0; q < 8; ++q) acc = flush8(_mm256_fmadd_ps(v[q], v[q], acc));
      }
      _mm256_store_ps(out, acc);
    } else {
      __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
      for (std::int64_t k = 0; k < L; k += 8) {
        __m256 v[8], u[8];
        for (int t = 0; t < 8; ++t) {
          v[t] = flush8(_mm256_loadu_ps(x[t] + k));
          u[t] = flush8(_mm256_loadu_ps(x[8 + t] + k));
        }
        core::transpose8x8(v);
        core::transpose8x8(u);
        for (int q = 0; q < 8; ++q) {
          acc0 = flush8(_mm256_fmadd_ps(v[q], v[q], acc0));
          acc1 = flush8(_mm256_fmadd_ps(u[q], u[q], acc1));
        }
      }
      _mm256_store_ps(out, acc0);
      _mm256_store_ps(out + 8, acc1);
    }
    for (std::int64_t t = 0; t < cnt; ++t) s.p.out[j + t] = out[t];
    j += cnt;
  }
}

ops::Args mlp_perm_args(std::int64_t N, std::uint64_t key, float* order) {
  // c becomes the least value >= 1 with 2^c >= N, and half_bits rounds c / 2 up so that two halves
  // cover N: N = 300 gives c = 9 and halves of 5 bits.
  std::int64_t c = 1;
  while ((std::int64_t{1} << c) < N) ++c;
  const ops::KeyedSlots s{.p = {.out = order},
                          .i = {.n = N,
                                .half_bits = (c + 1) / 2,
                                .key_a_lo = static_cast<std::int64_t>(key & 0xFFFFu),
                                .key_a_hi = static_cast<std::int64_t>((key >> 16) & 0xFFFFu),
                                .key_b_lo = static_cast<std::int64_t>((key >> 32) & 0xFFFFu),
                                .key_b_hi = static_cast<std::int64_t>((key >> 48) & 0xFFFFu)}};
  return ops::record_of(s, order);
}

}  // namespace deruzo::sequence::mlp
