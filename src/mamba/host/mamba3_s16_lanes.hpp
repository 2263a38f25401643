#pragma once
// Internal: the s16 row, the s17 unit and operand group and the segment-decay cells written once over a lane
// type (core::Lanes8 in mamba3_s16_host.cpp, core::Lanes16 in mamba3_s16_host_wide.cpp, which
// includes this header after its target pragma). Lanes run over independent outputs only
// (state, head or cell indices), so every element keeps its own fixed chain of operations and
// both instantiations give the same bits.
#include <algorithm>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "mamba/host/mamba3_s16_host_wide.hpp"

namespace deruzo::mamba::host::mamba3_s16_host::detail {

// Running least nonzero magnitude of the values added, lane by lane: the unsigned minimum of
// (|x| bits − 1), so that zeros wrap to the top and drop out.
template <class V>
struct MagMin {
  typename V::T m;  // the unsigned lane minima, held in a float vector
  MagMin() {
    if constexpr (V::W == 16) m = _mm512_castsi512_ps(_mm512_set1_epi32(-1));
    else m = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  }
  void add(typename V::T x) {
    if constexpr (V::W == 16) {
      // (The masked minimum: GCC 12 warns on the unmasked one's undefined source operand.)
      const __m512i a = _mm512_castps_si512(m), u = _mm512_sub_epi32(
          _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(1));
      m = _mm512_castsi512_ps(_mm512_mask_min_epu32(a, 0xFFFF, a, u));
    } else {
      m = _mm256_castsi256_ps(_mm256_min_epu32(
          _mm256_castps_si256(m), _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7fffffff)),
                                                   _mm256_set1_epi32(1))));
    }
  }
  // Bits of the least nonzero magnitude, 0 when every value was a zero.
  std::uint32_t bits() const {
    float f[V::W];
    V::store(f, m);
    std::uint32_t l[V::W];
    std::memcpy(l, f, sizeof l);
    std::uint32_t b = l[0];
    for (int w = 1; w < V::W; ++w) b = std::min(b, l[w]);
    return b + 1u;
  }
};

// True when no product x·y of two flushed values with least nonzero magnitudes of bits a and b
// can round to a subnormal: |x·y| ≥ |x|min·|y|min ≥ 2^-126 (exact in double), or a factor set
// holds zeros only, or its least nonzero magnitude is an inf or NaN (so are all its others).
inline bool products_normal(std::uint32_t a, std::uint32_t b) {
  if (a == 0 || b == 0 || a >= 0x7f800000u || b >= 0x7f800000u) return true;
  return static_cast<double>(std::bit_cast<float>(a)) * static_cast<double>(std::bit_cast<float>(b)) >= 0x1p-126;
}

// One row sum of s16 over the state indices: out[n] = Σ_p Σ_{j∈[j0,j1)} in that order of
// flush(flush(x·X_j[n])·y + a), where x·y is per_pj[p·Q + j]·per_p[p] (kPjMul: the first
// multiplies X_j) or per_p[p]·per_pj[p·Q + j]. K·W state indices per pass. The quick form
// leaves out the flushes: the product flushes only where `products_ok` says none can act, the
// running sums' ones while no sum has a zero exponent (a test off the sums' latency path);
// should a sum meet one, the pass is formed again with every flush.
template <class V, bool kPjMul, bool kExact>
inline bool s16_sum_form(float* out, const float* X, I j0, I j1, const float* per_p, const float* per_pj, I Q) {
  using T = typename V::T;
  constexpr int W = V::W;
  constexpr int K = 8;  // vectors per accumulator group
  bool ok = true;
  for (I n0 = 0; n0 < kN; n0 += K * W) {
    T a[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) a[k] = V::zero();
    [[maybe_unused]] __mmask16 mk[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    [[maybe_unused]] __m256i mn[2];
    if constexpr (!kExact && W == 8) mn[0] = mn[1] = _mm256_set1_epi32(-1);
    for (I p = 0; p < kP; ++p) {
      const T bp = V::set1(per_p[p]);
      const float* pj = per_pj + p * Q;
      for (I j = j0; j < j1; ++j) {
        const T bj = V::set1(pj[j]);
        const float* Xj = X + j * kN + n0;
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
          T t = kPjMul ? V::mul(bj, V::load(Xj + k * W)) : V::mul(bp, V::load(Xj + k * W));
          if constexpr (kExact) t = V::flush(t);
          a[k] = kPjMul ? V::fma(t, bp, a[k]) : V::fma(t, bj, a[k]);
          if constexpr (kExact) {
            a[k] = V::flush(a[k]);
          } else if constexpr (W == 16) {
            mk[k & 3] = _mm512_mask_test_epi32_mask(mk[k & 3], _mm512_castps_si512(a[k]), _mm512_set1_epi32(0x7f800000));
          } else {
            mn[k & 1] = _mm256_min_epu32(mn[k & 1], _mm256_and_si256(_mm256_castps_si256(a[k]), _mm256_set1_epi32(0x7f800000)));
          }
        }
      }
    }
    if constexpr (!kExact) {
      if constexpr (W == 16) {
        ok = ok && (mk[0] & mk[1] & mk[2] & mk[3]) == 0xFFFF;
      } else {
        const __m256i z = _mm256_cmpeq_epi32(_mm256_min_epu32(mn[0], mn[1]), _mm256_setzero_si256());
        ok = ok && _mm256_movemask_ps(_mm256_castsi256_ps(z)) == 0;
      }
    }
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) V::store(out + n0 + k * W, a[k]);
  }
  return ok;
}

template <class V, bool kPjMul>
inline void s16_sum(float* out, const float* X, I j0, I j1, const float* per_p, const float* per_pj, I Q,
                    bool products_ok) {
  if (products_ok && s16_sum_form<V, kPjMul, false>(out, X, j0, j1, per_p, per_pj, Q)) return;
  s16_sum_form<V, kPjMul, true>(out, X, j0, j1, per_p, per_pj, Q);
}

// The chunk-wide operands of the s16 rows of block (b, c, h), row0 its position 0's row and
// jv its positions: v, dy and q of every position transposed and flushed, q and k' flushed in
// row order, and the least nonzero magnitude of its v values.
template <class V>
inline void s16_block_prep(I row0, I jv, I H, I Q, const float* d_y, const float* qrot_ext, const float* kscaled,
                           const float* v_ext, S16Scratch& s) {
  constexpr int W = V::W;
  MagMin<V> vmin;
  const I qs = s.qt_stride;
  for (I j = 0; j < jv; ++j) {
    const I rj = row0 + j * H;
    const float* vj = v_ext + rj * kP;
    const float* dyj = d_y + rj * kP;
    const float* qj = qrot_ext + rj * kN;
    for (I p = 0; p < kP; p += W) vmin.add(V::flush(V::load(vj + p)));
    for (I p = 0; p < kP; ++p) {
      s.vt[p * Q + j] = flush(vj[p]);
      s.dyt[p * Q + j] = flush(dyj[p]);
    }
    for (I n = 0; n < kN; ++n) s.qt[n * qs + j] = flush(qj[n]);
    const float* kj = kscaled + rj * kN;
    for (I n = 0; n < kN; n += W) {
      V::store(&s.qf[j * kN + n], V::flush(V::load(qj + n)));
      V::store(&s.kf[j * kN + n], V::flush(V::load(kj + n)));
    }
  }
  s.vmin = vmin.bits();
}

// d_qrot_intra, d_kscaled_intra and d_v_intra of position i of the block s16_block_prep made
// ready (M its Q×Q decay block).
template <class V>
inline void s16_block_row(I i, I row0, I jv, float* d_qrot_intra, float* d_kscaled_intra, float* d_v_intra,
                          const float* d_y, const float* M, I H, I Q, S16Scratch& s) {
  using T = typename V::T;
  constexpr int W = V::W;
  auto rowj = [&](I j) { return row0 + j * H; };
  const I r = rowj(i);

  MagMin<V> amin, umin;
  for (I j = 0; j < i; ++j) {
    const T m = V::set1(flush(M[i * Q + j]));
    const float* kj = &s.kf[j * kN];
    for (I n = 0; n < kN; n += W) {
      const T x = V::flush(V::mul(m, V::load(kj + n)));
      amin.add(x);
      V::store(&s.A[j * kN + n], x);
    }
  }
  for (I j = i + 1; j < jv; ++j) {
    const T m = V::set1(flush(M[j * Q + i]));
    const float* qj = &s.qf[j * kN];
    for (I n = 0; n < kN; n += W) {
      const T x = V::flush(V::mul(m, V::load(qj + n)));
      umin.add(x);
      V::store(&s.U[j * kN + n], x);
    }
  }
  for (I p = 0; p < kP; ++p) {
    s.dyr[p] = s.dyt[p * Q + i];
    s.vr[p] = s.vt[p * Q + i];
  }

  // Σ over p outer, j inner, per state index; the product checks let the sums drop their
  // product flushes where no product can be subnormal.
  s16_sum<V, true>(d_qrot_intra + r * kN, s.A.data(), 0, i, s.dyr.data(), s.vt.data(), Q,
                   products_normal(s.vmin, amin.bits()));
  s16_sum<V, false>(d_kscaled_intra + r * kN, s.U.data(), i + 1, jv, s.vr.data(), s.dyt.data(), Q,
                    products_normal(s.vmin, umin.bits()));

  // d_v_intra: the later rows' scores q_j·k'_r, weighted by M[j][i].
  float* dv = d_v_intra + r * kP;
  if (i + 1 >= Q) {
    std::fill(dv, dv + kP, 0.0f);
    return;
  }
  // The scores' 128-term chains run W later rows at a time, from the transposed q rows.
  const float* kr = &s.kf[i * kN];
  const I qs = s.qt_stride;
  // Up to four vectors of chains in flight, so that the chains' latency overlaps.
  for (I j0 = i + 1; j0 < jv; j0 += 4 * W) {
    const I nv = std::min<I>(4, (jv - j0 + W - 1) / W);
    T e[4] = {V::zero(), V::zero(), V::zero(), V::zero()};
    for (I n = 0; n < kN; ++n) {
      const T kn = V::set1(kr[n]);
      const float* qn = &s.qt[n * qs + j0];
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v)
        if (v < nv) e[v] = V::flush(V::fma(V::load(qn + v * W), kn, e[v]));
    }
    for (int v = 0; v < nv; ++v) V::store(&s.sc[j0 + v * W], e[v]);
  }
  for (I j = i + 1; j < jv; ++j) s.sc[j] = flush(s.sc[j] * flush(M[j * Q + i]));
  static_assert(kP % (4 * W) == 0);
  for (I p0 = 0; p0 < kP; p0 += 4 * W) {
    T a[4] = {V::zero(), V::zero(), V::zero(), V::zero()};
    for (I j = i + 1; j < jv; ++j) {
      const T sj = V::set1(s.sc[j]);
      const float* dyj = d_y + rowj(j) * kP + p0;
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) a[v] = V::flush(V::fma(sj, V::flush(V::load(dyj + v * W)), a[v]));
    }
    for (int v = 0; v < 4; ++v) V::store(dv + p0 + v * W, a[v]);
  }
}

// Block k = (b·nc + c)·H + h of s16: every row of its chunk.
template <class V>
inline void s16_block(I k, float* d_qrot_intra, float* d_kscaled_intra, float* d_v_intra, const float* d_y,
                      const float* qrot_ext, const float* kscaled, const float* v_ext, const float* seg_l, I L, I H,
                      I Q, S16Scratch& s) {
  const I nc = (L + Q - 1) / Q, h = k % H, c = (k / H) % nc, b = k / (H * nc);
  const I row0 = (b * L + c * Q) * H + h, jv = std::min(Q, L - c * Q);
  s16_block_prep<V>(row0, jv, H, Q, d_y, qrot_ext, kscaled, v_ext, s);
  for (I i = 0; i < jv; ++i)
    s16_block_row<V>(i, row0, jv, d_qrot_intra, d_kscaled_intra, d_v_intra, d_y, seg_l + k * Q * Q, H, Q, s);
}

// Row r = (b·L + l)·H + h of s16 alone.
template <class V>
inline void s16_row(I r, float* d_qrot_intra, float* d_kscaled_intra, float* d_v_intra, const float* d_y,
                    const float* qrot_ext, const float* kscaled, const float* v_ext, const float* seg_l, I L, I H,
                    I Q, S16Scratch& s) {
  const I h = r % H, l = (r / H) % L, b = r / (L * H), c = l / Q, nc = (L + Q - 1) / Q;
  const I row0 = (b * L + c * Q) * H + h, jv = std::min(Q, L - c * Q), k = (b * nc + c) * H + h;
  s16_block_prep<V>(row0, jv, H, Q, d_y, qrot_ext, kscaled, v_ext, s);
  s16_block_row<V>(l % Q, row0, jv, d_qrot_intra, d_kscaled_intra, d_v_intra, d_y, seg_l + k * Q * Q, H, Q, s);
}

// Unit u of the reverse state walk: head values [16·(u mod 4), +16) of (b, h) = divmod(u / 4, H).
template <class V>
inline void s17_unit(I u, float* d_h, const float* d_y, const float* qrot_ext, const float* dacs, I L, I H, I Q) {
  using T = typename V::T;
  constexpr int W = V::W;
  using deruzo::checks::numerics::portable_expf;
  const I sl = u % 4, bh = u / 4, h = bh % H, b = bh / H, nc = (L + Q - 1) / Q;
  const I p0 = 16 * sl, p1 = std::min<I>(p0 + 16, kP), np = p1 - p0;
  std::vector<float> E(std::max<I>(nc * Q, 1)), X(std::max<I>(nc, 1)), QS(std::max<I>(L, 1) * kN);
  const float* cs = dacs + (b * H + h) * nc * Q;
  for (I pos = 0; pos < L; ++pos) E[pos] = flush(portable_expf(flush(cs[pos])));
  for (I c = 0; c < nc; ++c) X[c] = flush(portable_expf(flush(cs[c * Q + Q - 1])));
  for (I pos = 0; pos < L; ++pos) {
    const T e = V::set1(E[pos]);
    const float* q = qrot_ext + ((b * L + pos) * H + h) * kN;
    for (I n = 0; n < kN; n += W) V::store(&QS[pos * kN + n], V::flush(V::mul(e, V::flush(V::load(q + n)))));
  }
  std::vector<float> acc(np * kN, 0.0f), G(np * kN);
  for (I c = nc - 1; c >= 0; --c) {
    std::fill(G.begin(), G.end(), 0.0f);
    for (I pos = c * Q; pos < std::min(L, c * Q + Q); ++pos) {
      const float* dy = d_y + ((b * L + pos) * H + h) * kP;
      const float* qs = &QS[pos * kN];
      for (I p = 0; p < np; ++p) {
        const T d = V::set1(flush(dy[p0 + p]));
        float* g = &G[p * kN];
        for (I n = 0; n < kN; n += W) V::store(g + n, V::flush(V::fma(d, V::load(qs + n), V::load(g + n))));
      }
    }
    const T x = V::set1(X[c]);
    float* out = d_h + ((b * nc + c) * H + h) * kP * kN + p0 * kN;
    for (I e = 0; e < np * kN; e += W) {
      const T a = V::flush(V::add(V::load(&G[e]), V::flush(V::mul(V::load(&acc[e]), x))));
      V::store(&acc[e], a);
      V::store(out + e, a);
    }
  }
}

// Block (b, c, h) of the segment-decay gradient, Q·Q cells from dseg_block: cell [i][j] =
// Σ_p dy_i[p]·(E·v_j[p]) with E = q_i·k'_j (both fused chains in increasing index) for j < i
// inside the sequence, +0 elsewhere; W cells j at a time from the chunk's transposed rows.
template <class V>
inline void dseg_block(I blk, float* dseg_block, const float* d_y, const float* qrot_ext, const float* kscaled,
                       const float* v_ext, I L, I H, I Q, DsegScratch& s) {
  using T = typename V::T;
  constexpr int W = V::W;
  const I nc = (L + Q - 1) / Q, h = blk % H, c = (blk / H) % nc, b = blk / (H * nc);
  const I row0 = (b * L + c * Q) * H + h, jv = std::min(Q, L - c * Q), st = s.stride;
  for (I j = 0; j < jv; ++j) {
    const float* kj = kscaled + (row0 + j * H) * kN;
    const float* vj = v_ext + (row0 + j * H) * kP;
    for (I n = 0; n < kN; ++n) s.kt[n * st + j] = flush(kj[n]);
    for (I p = 0; p < kP; ++p) s.vt[p * st + j] = flush(vj[p]);
  }
  for (I i = 0; i < Q; ++i) {
    float* out = dseg_block + i * Q;
    const I lim = i < jv ? i : 0;  // cells j < lim are live
    const float* qi = qrot_ext + (row0 + i * H) * kN;
    const float* dyi = d_y + (row0 + i * H) * kP;
    for (I j0 = 0; j0 < lim; j0 += W) {
      T E = V::zero();
      for (I n = 0; n < kN; ++n) E = V::flush(V::fma(V::set1(flush(qi[n])), V::load(&s.kt[n * st + j0]), E));
      T z = V::zero();
      for (I p = 0; p < kP; ++p)
        z = V::flush(V::fma(V::set1(flush(dyi[p])), V::flush(V::mul(E, V::load(&s.vt[p * st + j0]))), z));
      V::store(&s.row[j0], z);
    }
    for (I j = 0; j < Q; ++j) out[j] = j < lim ? s.row[j] : 0.0f;
  }
}

// Any lane of `live` (a bit per lane) whose exponent field is zero (a subnormal or a zero):
// the rarely taken test that keeps a running sum's flush off its latency path.
template <class V>
inline bool any_tiny(typename V::T x, unsigned live) {
  if constexpr (V::W == 8) {
    const __m256i e = _mm256_and_si256(_mm256_castps_si256(x), _mm256_set1_epi32(0x7f800000));
    return (static_cast<unsigned>(_mm256_movemask_ps(
                _mm256_castsi256_ps(_mm256_cmpeq_epi32(e, _mm256_setzero_si256())))) & live) != 0;
  } else {
    const unsigned nonzero = _mm512_test_epi32_mask(_mm512_castps_si512(x), _mm512_set1_epi32(0x7f800000));
    return (~nonzero & live) != 0;
  }
}

// The s17 operands of row r (position i of chunk c) from the next chunk's flushed start-state
// gradient in both orders; returns U = Σ_p d_v_state[p]·v[p] and stores −U as the row's
// d_dacs_state unless the row closes its chunk.
template <class V>
inline float s17_row_operands(I r, bool closing, float* d_qrot_state, float* d_dacs_y, float* d_kscaled_state,
                              float* d_v_state, float* d_dacs_state, const float* d_y, const float* qrot_ext,
                              const float* kscaled, const float* v_ext, const float* hc, const float* Dpn,
                              const float* Dnp, float cs_i, float cs_last) {
  using T = typename V::T;
  constexpr int W = V::W;
  using deruzo::checks::numerics::portable_expf;
  auto ex = [](float x) { return flush(portable_expf(flush(x))); };
  const float* dy = d_y + r * kP;
  const float* q = qrot_ext + r * kN;
  const float* kp = kscaled + r * kN;
  const float* v = v_ext + r * kP;
  float vr[kP], lane[kN];
  for (I p = 0; p < kP; ++p) vr[p] = flush(v[p]);
  const float a = ex(cs_i);
  const T av = V::set1(a);
  // Eight vectors of independent chains in flight per pass (each element's sum in p order).
  constexpr int K = 8;
  static_assert(kN % (K * W) == 0 && kP % W == 0);
  for (I n0 = 0; n0 < kN; n0 += K * W) {
    T G[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) G[k] = V::zero();
    for (I p = 0; p < kP; ++p) {
      const T d = V::set1(flush(dy[p]));
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) G[k] = V::flush(V::fma(d, V::flush(V::load(hc + p * kN + n0 + k * W)), G[k]));
    }
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      V::store(lane + n0 + k * W, G[k]);
      V::store(d_qrot_state + r * kN + n0 + k * W, V::flush(V::mul(av, G[k])));
    }
  }
  float O = 0.0f;
  for (I n = 0; n < kN; ++n) O = flush(std::fma(lane[n], flush(q[n]), O));
  d_dacs_y[r] = flush(a * O);
  const T sv = V::set1(ex(flush(cs_last - cs_i)));
  for (I n0 = 0; n0 < kN; n0 += K * W) {
    T A[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) A[k] = V::zero();
    for (I p = 0; p < kP; ++p) {
      const T vp = V::set1(vr[p]);
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) A[k] = V::flush(V::fma(V::load(Dpn + p * kN + n0 + k * W), vp, A[k]));
    }
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) V::store(d_kscaled_state + r * kN + n0 + k * W, V::flush(V::mul(sv, A[k])));
  }
  constexpr int KP = kP / W < K ? static_cast<int>(kP / W) : K;
  for (I p0 = 0; p0 < kP; p0 += KP * W) {
    T A[KP];
#pragma GCC unroll 8
    for (int k = 0; k < KP; ++k) A[k] = V::zero();
    for (I n = 0; n < kN; ++n) {
      const T kn = V::set1(flush(kp[n]));
#pragma GCC unroll 8
      for (int k = 0; k < KP; ++k) A[k] = V::flush(V::fma(V::load(Dnp + n * kP + p0 + k * W), kn, A[k]));
    }
#pragma GCC unroll 8
    for (int k = 0; k < KP; ++k) V::store(d_v_state + r * kP + p0 + k * W, V::flush(V::mul(sv, A[k])));
  }
  float U = 0.0f;
  for (I p = 0; p < kP; ++p) U = flush(std::fma(d_v_state[r * kP + p], vr[p], U));
  if (!closing) d_dacs_state[r] = -U;
  return U;
}

// Group g of the s17 operands: the blocks (b, c, h) of heads [W·k, W·k + W) for (b·nc + c, k) =
// divmod(g, ceil(H / W)). Every row's operands as the cell forms them, one block's start-state
// gradient built once for all its rows; the closing rows' chunk-total chains (the next state
// gradient against each position's k'·v·exp(cs_last − cs_j), then against exp(cs_last)·h_c, in
// j, p, n order) run with lanes over the group's heads, each lane its own head's chain.
template <class V>
inline void s17_operands_group(I grp, float* d_qrot_state, float* d_dacs_y, float* d_kscaled_state, float* d_v_state,
                               float* d_dacs_state, const float* d_y, const float* qrot_ext, const float* kscaled,
                               const float* v_ext, const float* dacs, const float* chunk_states, const float* d_h,
                               I L, I H, I Q, S17OpsScratch& s) {
  using T = typename V::T;
  constexpr int W = V::W;
  constexpr I PN = kP * kN;
  using deruzo::checks::numerics::portable_expf;
  auto ex = [](float x) { return flush(portable_expf(flush(x))); };
  const I nc = (L + Q - 1) / Q, ng = (H + W - 1) / W;
  const I kg = grp % ng, bc = grp / ng, c = bc % nc, b = bc / nc;
  const I h0 = kg * W, hn = std::min<I>(W, H - h0), jv = std::min(Q, L - c * Q);
  float* Dt = s.Dt.data();  // [p·N + n][lane]
  std::fill(s.Dt.begin(), s.Dt.end(), 0.0f);
  std::fill(s.Kt.begin(), s.Kt.end(), 0.0f);
  std::fill(s.Vt.begin(), s.Vt.end(), 0.0f);
  std::fill(s.Ht.begin(), s.Ht.end(), 0.0f);
  float csl[kMaxLanes] = {}, U[kMaxLanes] = {}, ev[kMaxLanes] = {};
  I rclose[kMaxLanes] = {};
  for (I g = 0; g < hn; ++g) {
    const I h = h0 + g, base = ((b * H + h) * nc + c) * Q;
    if (c + 1 >= nc) {
      std::fill(s.Dpn.begin(), s.Dpn.end(), 0.0f);
      std::fill(s.Dnp.begin(), s.Dnp.end(), 0.0f);
    } else {
      const float* Dn = d_h + ((b * nc + c + 1) * H + h) * PN;
      for (I p = 0; p < kP; ++p)
        for (I n = 0; n < kN; ++n) {
          const float d = flush(Dn[p * kN + n]);
          s.Dpn[p * kN + n] = d;
          s.Dnp[n * kP + p] = d;
          Dt[(p * kN + n) * W + g] = d;
        }
    }
    const float* hc = chunk_states + ((b * nc + c) * H + h) * PN;
    csl[g] = flush(dacs[base + Q - 1]);
    for (I i = 0; i < jv; ++i) {
      const I r = (b * L + c * Q + i) * H + h;
      const float u = s17_row_operands<V>(r, i == jv - 1, d_qrot_state, d_dacs_y, d_kscaled_state, d_v_state,
                                          d_dacs_state, d_y, qrot_ext, kscaled, v_ext, hc, s.Dpn.data(),
                                          s.Dnp.data(), flush(dacs[base + i]), csl[g]);
      if (i == jv - 1) {
        U[g] = u;
        rclose[g] = r;
      }
    }
  }
  T acc = V::zero();
  const unsigned live = (1u << hn) - 1u;  // lanes past the last head stay out of the test
  auto step = [&](T d, T m) {
    acc = V::fma(d, m, acc);
    if (__builtin_expect(any_tiny<V>(acc, live), 0)) acc = V::flush(acc);
  };
  for (I j = 0; j < jv; ++j) {
    for (I g = 0; g < hn; ++g) {
      const I h = h0 + g, rj = (b * L + c * Q + j) * H + h;
      ev[g] = ex(flush(csl[g] - flush(dacs[((b * H + h) * nc + c) * Q + j])));
      const float* kj = kscaled + rj * kN;
      const float* vj = v_ext + rj * kP;
      for (I n = 0; n < kN; ++n) s.Kt[n * W + g] = flush(kj[n]);
      for (I p = 0; p < kP; ++p) s.Vt[p * W + g] = flush(vj[p]);
    }
    const T e = V::load(ev);
    for (I p = 0; p < kP; ++p) {
      const T vp = V::load(&s.Vt[p * W]);
      const float* Dp = Dt + p * kN * W;
      for (I n = 0; n < kN; ++n)
        step(V::load(Dp + n * W), V::flush(V::mul(V::flush(V::mul(V::load(&s.Kt[n * W]), vp)), e)));
    }
  }
  for (I g = 0; g < hn; ++g) ev[g] = ex(csl[g]);
  const T z = V::load(ev);
  for (I p = 0; p < kP; ++p) {
    for (I g = 0; g < hn; ++g) {
      const float* hc = chunk_states + ((b * nc + c) * H + h0 + g) * PN + p * kN;
      for (I n = 0; n < kN; ++n) s.Ht[n * W + g] = flush(hc[n]);
    }
    const float* Dp = Dt + p * kN * W;
    for (I n = 0; n < kN; ++n) step(V::load(Dp + n * W), V::flush(V::mul(z, V::load(&s.Ht[n * W]))));
  }
  float tl[kMaxLanes];
  V::store(tl, acc);
  for (I g = 0; g < hn; ++g) d_dacs_state[rclose[g]] = flush(tl[g] + -U[g]);
}

// Group g of the decay-gradient sums: rows (b, c·Q + pos, h) for the heads [W·k, W·k + W) of
// (b·nc + c, k) = divmod(g, ceil(H / W)); row pos > 0 takes Σ over r ≥ pos inside the sequence,
// then col < pos, of dseg[r][col]·seg_l[r][col] (one fused chain, the cell's order), pos 0
// takes +0. Lanes over heads from the blocks' transposed cells.
template <class V>
inline void seg_adt_group(I grp, float* d_adt_seg, const float* dseg, const float* seg_l, I L, I H, I Q,
                          std::vector<float>& Dt, std::vector<float>& St) {
  using T = typename V::T;
  constexpr int W = V::W;
  const I nc = (L + Q - 1) / Q, ng = (H + W - 1) / W;
  const I kg = grp % ng, bc = grp / ng, c = bc % nc, b = bc / nc, cs = c * Q;
  const I h0 = kg * W, hn = std::min<I>(W, H - h0), rv = std::min(Q, L - cs);  // rows r < rv exist
  std::fill(Dt.begin(), Dt.end(), 0.0f);
  std::fill(St.begin(), St.end(), 0.0f);
  for (I g = 0; g < hn; ++g) {
    const I base = ((b * nc + c) * H + h0 + g) * Q * Q;
    for (I e = 0; e < rv * Q; ++e) {
      Dt[e * W + g] = flush(dseg[base + e]);
      St[e * W + g] = flush(seg_l[base + e]);
    }
  }
  const unsigned live = (1u << hn) - 1u;
  float out[kMaxLanes];
  for (I pos = 0; pos < rv; ++pos) {
    T acc = V::zero();
    for (I r = pos; r < rv; ++r)
      for (I col = 0; col < pos; ++col) {
        const I e = (r * Q + col) * W;
        acc = V::fma(V::load(&Dt[e]), V::load(&St[e]), acc);
        if (__builtin_expect(any_tiny<V>(acc, live), 0)) acc = V::flush(acc);
      }
    V::store(out, acc);
    for (I g = 0; g < hn; ++g) d_adt_seg[(b * L + cs + pos) * H + h0 + g] = pos == 0 ? 0.0f : out[g];
  }
}

}  // namespace deruzo::mamba::host::mamba3_s16_host::detail
