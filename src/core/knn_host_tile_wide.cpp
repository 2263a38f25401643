// 16-lane distance tile: two packed 8-row blocks share one vector, so each lane is still one
// (query, index row) pair whose chain runs over the features in order, as in the 8-lane tile.
#include "core/knn_host_tile_wide.hpp"

#include <immintrin.h>

#include "core/distance.hpp"
#include "core/flush.hpp"
#include "core/flush_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

namespace deruzo::core {
namespace {

inline __m512 abs16(__m512 x) { return _mm512_abs_ps(x); }

struct DotStep {
  static __m512 step(__m512 acc, __m512 u, __m512 v) { return flush16(_mm512_fmadd_ps(u, v, acc)); }
};
struct AbsStep {
  static __m512 step(__m512 acc, __m512 u, __m512 v) {
    return flush16(_mm512_add_ps(abs16(flush16(_mm512_sub_ps(u, v))), acc));
  }
};
struct MaxStep {
  // max_ps(t, acc) is t > acc ? t : acc, so a NaN t leaves acc as it was. (The masked form
  // with every lane set: GCC 12 warns on the unmasked one's undefined source.)
  static __m512 step(__m512 acc, __m512 u, __m512 v) {
    return _mm512_mask_max_ps(acc, 0xFFFF, abs16(flush16(_mm512_sub_ps(u, v))), acc);
  }
};
struct SquaredStep {
  static __m512 step(__m512 acc, __m512 u, __m512 v) {
    const __m512 w = flush16(_mm512_sub_ps(u, v));
    return flush16(_mm512_fmadd_ps(w, w, acc));
  }
};
struct SquaredSumStep {
  static __m512 step(__m512 acc, __m512 u, __m512 v) {
    const __m512 w = flush16(_mm512_sub_ps(u, v));
    return flush16(_mm512_add_ps(acc, flush16(_mm512_mul_ps(w, w))));
  }
};
struct AbsPlainStep {
  static __m512 step(__m512 acc, __m512 u, __m512 v) { return _mm512_add_ps(abs16(_mm512_sub_ps(u, v)), acc); }
};
struct SquaredPlainStep {
  static __m512 step(__m512 acc, __m512 u, __m512 v) {
    const __m512 w = _mm512_sub_ps(u, v);
    return _mm512_fmadd_ps(w, w, acc);
  }
};
struct PowerStep {
  float p;
  // The term's power runs eight lanes at a time, in the one shared routine.
  __m512 step(__m512 acc, __m512 u, __m512 v) const {
    const __m512 w = flush16(_mm512_sub_ps(u, v));
    const __m512 term = join8(minkowski_term8(low8(w), p), minkowski_term8(high8(w), p));
    return flush16(_mm512_add_ps(term, acc));
  }
};

// NQ queries × NZ vectors (vector z holds blocks 2z and 2z + 1; a missing second block
// reads the first again and its lanes are dropped).
template <class Step, int NQ, int NZ>
void span_run(const Step& st, const float* const* qrow, const float* blk, int nb, std::int64_t d,
              __m256 (&out)[8][4]) {
  const float* lo[NZ];
  const float* hi[NZ];
  for (int z = 0; z < NZ; ++z) {
    lo[z] = blk + 2 * z * d * 8;
    hi[z] = 2 * z + 1 < nb ? lo[z] + d * 8 : lo[z];
  }
  const float* qr[NQ];
  __m512 a[NQ][NZ];
#pragma GCC unroll 8
  for (int t = 0; t < NQ; ++t) {
    qr[t] = qrow[t];
#pragma GCC unroll 2
    for (int z = 0; z < NZ; ++z) a[t][z] = _mm512_setzero_ps();
  }
  for (std::int64_t j = 0; j < d; ++j) {
    __m512 v[NZ];
#pragma GCC unroll 2
    for (int z = 0; z < NZ; ++z) v[z] = join8(_mm256_loadu_ps(lo[z] + j * 8), _mm256_loadu_ps(hi[z] + j * 8));
#pragma GCC unroll 8
    for (int t = 0; t < NQ; ++t) {
      const __m512 u = _mm512_set1_ps(qr[t][j]);
#pragma GCC unroll 2
      for (int z = 0; z < NZ; ++z) a[t][z] = st.step(a[t][z], u, v[z]);
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < NQ; ++t) {
#pragma GCC unroll 2
    for (int z = 0; z < NZ; ++z) {
      out[t][2 * z] = low8(a[t][z]);
      out[t][2 * z + 1] = high8(a[t][z]);
    }
  }
}

template <class Step, int NZ>
void span_queries(const Step& st, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d,
                  __m256 (&out)[8][4]) {
  switch (nq) {
    case 8: span_run<Step, 8, NZ>(st, qrow, blk, nb, d, out); break;
    case 7: span_run<Step, 7, NZ>(st, qrow, blk, nb, d, out); break;
    case 6: span_run<Step, 6, NZ>(st, qrow, blk, nb, d, out); break;
    case 5: span_run<Step, 5, NZ>(st, qrow, blk, nb, d, out); break;
    case 4: span_run<Step, 4, NZ>(st, qrow, blk, nb, d, out); break;
    case 3: span_run<Step, 3, NZ>(st, qrow, blk, nb, d, out); break;
    case 2: span_run<Step, 2, NZ>(st, qrow, blk, nb, d, out); break;
    default: span_run<Step, 1, NZ>(st, qrow, blk, nb, d, out); break;
  }
}

template <class Step>
void span_kind(const Step& st, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d,
               __m256 (&out)[8][4]) {
  if (nb > 2) {
    span_queries<Step, 2>(st, qrow, nq, blk, nb, d, out);
  } else {
    span_queries<Step, 1>(st, qrow, nq, blk, nb, d, out);
  }
}

}  // namespace

void wide_tile_span(int kind, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d, float p,
                    __m256 (&out)[8][4]) {
  switch (kind) {
    case 0: span_kind(DotStep{}, qrow, nq, blk, nb, d, out); break;
    case 1: span_kind(AbsStep{}, qrow, nq, blk, nb, d, out); break;
    case 2: span_kind(MaxStep{}, qrow, nq, blk, nb, d, out); break;
    case 4: span_kind(SquaredStep{}, qrow, nq, blk, nb, d, out); break;
    case 5: span_kind(SquaredSumStep{}, qrow, nq, blk, nb, d, out); break;
    case kPlainAbs: span_kind(AbsPlainStep{}, qrow, nq, blk, nb, d, out); break;
    case kPlainSquared: span_kind(SquaredPlainStep{}, qrow, nq, blk, nb, d, out); break;
    default: span_kind(PowerStep{p}, qrow, nq, blk, nb, d, out); break;
  }
}

}  // namespace deruzo::core

#pragma GCC pop_options
