// The 16-lane form of the gathered-row distances (row_groups.hpp): two groups of eight rows to
// a vector, lanes 0..7 from the first, 8..15 from the second, each lane's chain the 8-lane
// one's.
#include <immintrin.h>

#include <cstdint>

#include "core/flush_wide.hpp"
#include "core/shuffles_wide.hpp"
#include "x_ann/host/row_groups.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::x_ann::host {
namespace {

using namespace core::shuffles16;

// Two rows' eight features, one per 256-bit half.
[[gnu::always_inline]] inline __m512 two_rows(const float* lo, const float* hi) {
  return join8(_mm256_loadu_ps(lo), _mm256_loadu_ps(hi));
}

// Features k .. k + 7 of 16 rows (lane l from row l: a's rows, then b's) as 8 vectors, feature
// i in c[i]. The loads put rows j and j + 4 in the two 256-bit halves of one vector and rows
// j + 8 and j + 12 in another; a 128-bit lane exchange then leaves features k .. k + 3 of
// rows j, j + 4, j + 8, j + 12 in one vector (the next four in another), and the two
// in-lane shuffle stages of a 4 × 4 transpose finish each lane of four rows.
[[gnu::always_inline]] inline void load_columns(const float* const* a, const float* const* b, std::int64_t k,
                                                __m512 (&c)[8]) {
  __m512 lo[4], hi[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const __m512 z = two_rows(a[j] + k, a[j + 4] + k), y = two_rows(b[j] + k, b[j + 4] + k);
    lo[j] = lanes128<0x88>(z, y);
    hi[j] = lanes128<0xDD>(z, y);
  }
  const __m512 t0 = unpacklo(lo[0], lo[1]), t1 = unpackhi(lo[0], lo[1]);
  const __m512 t2 = unpacklo(lo[2], lo[3]), t3 = unpackhi(lo[2], lo[3]);
  const __m512 t4 = unpacklo(hi[0], hi[1]), t5 = unpackhi(hi[0], hi[1]);
  const __m512 t6 = unpacklo(hi[2], hi[3]), t7 = unpackhi(hi[2], hi[3]);
  c[0] = shuffle<_MM_SHUFFLE(1, 0, 1, 0)>(t0, t2);
  c[1] = shuffle<_MM_SHUFFLE(3, 2, 3, 2)>(t0, t2);
  c[2] = shuffle<_MM_SHUFFLE(1, 0, 1, 0)>(t1, t3);
  c[3] = shuffle<_MM_SHUFFLE(3, 2, 3, 2)>(t1, t3);
  c[4] = shuffle<_MM_SHUFFLE(1, 0, 1, 0)>(t4, t6);
  c[5] = shuffle<_MM_SHUFFLE(3, 2, 3, 2)>(t4, t6);
  c[6] = shuffle<_MM_SHUFFLE(1, 0, 1, 0)>(t5, t7);
  c[7] = shuffle<_MM_SHUFFLE(3, 2, 3, 2)>(t5, t7);
}

// Feature j of both queries: a's value in lanes 0..7, b's in 8..15 (one broadcast when the two
// groups share their query).
template <bool Same>
[[gnu::always_inline]] inline __m512 query_lanes(const float* qa, const float* qb, std::int64_t j) {
  const __m512 v = _mm512_set1_ps(qa[j]);
  if constexpr (Same) {
    return v;
  } else {
    return _mm512_mask_broadcastss_ps(v, 0xFF00, _mm_load_ss(qb + j));
  }
}

template <bool Plain>
[[gnu::always_inline]] inline __m512 step(__m512 acc, __m512 u, __m512 x) {
  if constexpr (Plain) {
    const __m512 w = _mm512_sub_ps(u, x);
    return _mm512_fmadd_ps(w, w, acc);
  } else {
    const __m512 w = flush16(_mm512_sub_ps(u, flush16(x)));
    return flush16(_mm512_fmadd_ps(w, w, acc));
  }
}

// G pairs of groups side by side (pair t: g[2t], g[2t + 1]), their chains independent.
template <bool Plain, bool Same, int G>
void run(const RowGroup* g, std::int64_t d) {
  __m512 acc[G];
  for (int t = 0; t < G; ++t) acc[t] = _mm512_setzero_ps();
  std::int64_t k = 0;
  for (; k + 8 <= d; k += 8) {
#pragma GCC unroll 4
    for (int t = 0; t < G; ++t) {
      const RowGroup& a = g[2 * t];
      const RowGroup& b = g[2 * t + 1];
      __m512 c[8];
      load_columns(a.rows, b.rows, k, c);
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) acc[t] = step<Plain>(acc[t], query_lanes<Same>(a.query, b.query, k + i), c[i]);
    }
  }
  for (; k < d; ++k) {
    for (int t = 0; t < G; ++t) {
      const float* const* ra = g[2 * t].rows;
      const float* const* rb = g[2 * t + 1].rows;
      const __m512 x = join8(_mm256_setr_ps(ra[0][k], ra[1][k], ra[2][k], ra[3][k], ra[4][k], ra[5][k], ra[6][k], ra[7][k]),
                             _mm256_setr_ps(rb[0][k], rb[1][k], rb[2][k], rb[3][k], rb[4][k], rb[5][k], rb[6][k], rb[7][k]));
      acc[t] = step<Plain>(acc[t], query_lanes<Same>(g[2 * t].query, g[2 * t + 1].query, k), x);
    }
  }
  for (int t = 0; t < G; ++t) {
    _mm256_storeu_ps(g[2 * t].out, low8(acc[t]));
    _mm256_storeu_ps(g[2 * t + 1].out, high8(acc[t]));
  }
}

template <bool Plain, bool Same>
void run_pairs(const RowGroup* g, std::int64_t pairs, std::int64_t d) {
  std::int64_t i = 0;
  for (; i + 4 <= pairs; i += 4) run<Plain, Same, 4>(g + 2 * i, d);
  switch (pairs - i) {
    case 3: run<Plain, Same, 3>(g + 2 * i, d); break;
    case 2: run<Plain, Same, 2>(g + 2 * i, d); break;
    case 1: run<Plain, Same, 1>(g + 2 * i, d); break;
    default: break;
  }
}

// The pairs in runs of equal sameness (the pairs whose two groups share a query take one
// broadcast per feature); an odd last group is paired with itself.
template <bool Plain>
void run_all(const RowGroup* groups, std::int64_t count, std::int64_t d) {
  const std::int64_t pairs = count / 2;
  std::int64_t p = 0;
  while (p < pairs) {
    const bool same = groups[2 * p].query == groups[2 * p + 1].query;
    std::int64_t e = p + 1;
    while (e < pairs && (groups[2 * e].query == groups[2 * e + 1].query) == same) ++e;
    if (same) {
      run_pairs<Plain, true>(groups + 2 * p, e - p, d);
    } else {
      run_pairs<Plain, false>(groups + 2 * p, e - p, d);
    }
    p = e;
  }
  if (count % 2 != 0) {
    const RowGroup last[2] = {groups[count - 1], groups[count - 1]};
    run<Plain, true, 1>(last, d);
  }
}

}  // namespace

void wide_row_group_distances(const RowGroup* groups, std::int64_t count, std::int64_t d, bool plain) {
  if (plain) {
    run_all<true>(groups, count, d);
  } else {
    run_all<false>(groups, count, d);
  }
}

}  // namespace deruzo::x_ann::host

#pragma GCC pop_options
