/*
 * Computes squared Euclidean distances from queries to rows held in groups of eight, one query per
 * group and one vector lane per row. The entry point passes the work to the wide form where the
 * host has it; otherwise run_all cuts the groups into fours and a remainder, and run carries one
 * accumulator per group. Features are folded in ascending order within each lane, so a row's
 * result does not depend on how many groups ran beside it.
 */
#include "x_ann/host/row_groups.hpp"

#include <immintrin.h>

#include "common/flush.hpp"
#include "core/isa.hpp"

namespace deruzo::x_ann::host {

namespace {

// Features k .. k + 7 of the group's 8 rows as 8 vectors, feature i in c[i], lane l from row
// l: 128-bit halves placed by the loads, then two shuffle stages.
[[gnu::always_inline]] inline void load_columns(const float* const* r, std::int64_t k, __m256 (&c)[8]) {
  // Pairs row i with row i + 4 in the two 128-bit halves. The later shuffles work within halves,
  // so this placement alone puts rows 0 to 7 in lane order with no permute across halves. Eight
  // floats are read from every row, so k + 8 must not exceed d.
  const __m256 h0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[0] + k)), _mm_loadu_ps(r[4] + k), 1);
  const __m256 h1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[1] + k)), _mm_loadu_ps(r[5] + k), 1);
  const __m256 h2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[2] + k)), _mm_loadu_ps(r[6] + k), 1);
  const __m256 h3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[3] + k)), _mm_loadu_ps(r[7] + k), 1);
  const __m256 h4 =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[0] + k + 4)), _mm_loadu_ps(r[4] + k + 4), 1);
  const __m256 h5 =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[1] + k + 4)), _mm_loadu_ps(r[5] + k + 4), 1);
  const __m256 h6 =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[2] + k + 4)), _mm_loadu_ps(r[6] + k + 4), 1);
  const __m256 h7 =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[3] + k + 4)), _mm_loadu_ps(r[7] + k + 4), 1);
  // After this stage the low half of t0 holds rows 0 and 1 interleaved for features k and k + 1;
  // t2 holds the same for rows 2 and 3.
  const __m256 t0 = _mm256_unpacklo_ps(h0, h1), t1 = _mm256_unpackhi_ps(h0, h1);
  const __m256 t2 = _mm256_unpacklo_ps(h2, h3), t3 = _mm256_unpackhi_ps(h2, h3);
  const __m256 t4 = _mm256_unpacklo_ps(h4, h5), t5 = _mm256_unpackhi_ps(h4, h5);
  const __m256 t6 = _mm256_unpacklo_ps(h6, h7), t7 = _mm256_unpackhi_ps(h6, h7);
  c[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  c[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  c[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  c[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  c[4] = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  c[5] = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  c[6] = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  c[7] = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
}

// Adds one feature's squared difference to eight rows. Plain gives the same bits only where none
// of the three flushes would change a value; the query value u is used as given in both forms.
template <bool Plain>
inline __m256 step(__m256 acc, __m256 u, __m256 x) {
  if constexpr (Plain) {
    const __m256 w = _mm256_sub_ps(u, x);
    return _mm256_fmadd_ps(w, w, acc);
  } else {
    const __m256 w = flush8(_mm256_sub_ps(u, flush8(x)));
    return flush8(_mm256_fmadd_ps(w, w, acc));
  }
}

// G groups side by side: their chains are independent, so the core overlaps them.
template <bool Plain, int G>
void run(const RowGroup* g, std::int64_t d) {
  __m256 acc[G];
  for (int t = 0; t < G; ++t) acc[t] = _mm256_setzero_ps();
  std::int64_t k = 0;
  for (; k + 8 <= d; k += 8) {
#pragma GCC unroll 4
    for (int t = 0; t < G; ++t) {
      __m256 c[8];
      load_columns(g[t].rows, k, c);
      const float* q = g[t].query + k;
#pragma GCC unroll 8
      // The eight features go in one after another, each fma waiting on the last, which keeps the
      // same rounding order as the single-feature loop.
      for (int i = 0; i < 8; ++i) acc[t] = step<Plain>(acc[t], _mm256_broadcast_ss(q + i), c[i]);
    }
  }
  // Takes the features left when d is no multiple of 8, where a full load would pass the end of a
  // row. With d = 20, two blocks cover 0 to 15 and this loop covers 16 to 19. Row l stays in lane
  // l, so the sums carry on.
  for (; k < d; ++k) {
    for (int t = 0; t < G; ++t) {
      const float* const* r = g[t].rows;
      const __m256 x = _mm256_setr_ps(r[0][k], r[1][k], r[2][k], r[3][k], r[4][k], r[5][k], r[6][k], r[7][k]);
      acc[t] = step<Plain>(acc[t], _mm256_broadcast_ss(g[t].query + k), x);
    }
  }
  // Stores eight floats per group; with d = 0 they are all +0.
  for (int t = 0; t < G; ++t) _mm256_storeu_ps(g[t].out, acc[t]);
}

template <bool Plain>
void run_all(const RowGroup* groups, std::int64_t count, std::int64_t d) {
  std::int64_t i = 0;
  // Eleven groups make two runs of four and one of three; a count of 0 runs nothing.
  for (; i + 4 <= count; i += 4) run<Plain, 4>(groups + i, d);
  switch (count - i) {
    case 3: run<Plain, 3>(groups + i, d); break;
    case 2: run<Plain, 2>(groups + i, d); break;
    case 1: run<Plain, 1>(groups + i, d); break;
    default: break;
  }
}

}  // namespace

void row_group_distances(const RowGroup* groups, std::int64_t count, std::int64_t d, bool plain) {
  if (core::wide_kernels()) return wide_row_group_distances(groups, count, d, plain);
  if (plain) {
    run_all<true>(groups, count, d);
  } else {
    run_all<false>(groups, count, d);
  }
}

}  // namespace deruzo::x_ann::host
