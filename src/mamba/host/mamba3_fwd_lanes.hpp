#pragma once
// Internal: the heavy chunk cells of the Mamba-3 forward scan (chunk increments, scores, intra
// and state outputs) written once over a lane type, per chunk block (b, c, h) of 64 working
// rows: core::Lanes8 in mamba3_fwd_host.cpp, core::Lanes16 in mamba3_fwd_host_wide.cpp (which
// includes this header after its target pragma). Lanes run over independent outputs (state,
// value or earlier-row indices); every output keeps the cell's own fixed-order chain of
// flushed steps, so both instantiations give the cells' bits.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "mamba/host/mamba3_fwd_host_wide.hpp"

namespace deruzo::mamba::host::mamba3_fwd_host::detail {

// Block blk = (b·nc + c)·H + h of the chunk increments: [p][n] = Σ_k kscaled[k][n]·(v[k][p]·dec[k])
// over all 64 positions (a position past T adds fma(0, 0, ·)).
template <class V>
inline void increment_block(I blk, float* chunk_states, const float* kscaled, const float* v_ext,
                            const float* decays, I T, I H, I nc, FwdScratch& s) {
  using Vt = typename V::T;
  constexpr int W = V::W, K = 4, PB = 2;
  const I h = blk % H, c = (blk / H) % nc, b = blk / (H * nc);
  const float* dec = decays + ((b * H + h) * nc + c) * (kQ + 1);
  for (I k = 0; k < kQ; ++k) {
    const I t = kQ * c + k;
    float* kf = &s.a[k * kN];
    float* vd = &s.b[k * kP];
    if (t < T) {
      const I row = (b * T + t) * H + h;
      for (I n = 0; n < kN; n += W) V::store(kf + n, V::flush(V::load(kscaled + row * kN + n)));
      const Vt d = V::set1(dec[k]);
      for (I p = 0; p < kP; p += W) V::store(vd + p, V::flush(V::mul(V::flush(V::load(v_ext + row * kP + p)), d)));
    } else {
      std::fill(kf, kf + kN, 0.0f);
      std::fill(vd, vd + kP, 0.0f);
    }
  }
  float* out = chunk_states + blk * kP * kN;
  for (I p0 = 0; p0 < kP; p0 += PB)
    for (I n0 = 0; n0 < kN; n0 += K * W) {
      Vt acc[PB][K];
#pragma GCC unroll 8
      for (int q = 0; q < PB; ++q)
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) acc[q][k] = V::zero();
      for (I k = 0; k < kQ; ++k) {
        const float* kf = &s.a[k * kN + n0];
        Vt x[K];
#pragma GCC unroll 8
        for (int j = 0; j < K; ++j) x[j] = V::load(kf + j * W);
#pragma GCC unroll 8
        for (int q = 0; q < PB; ++q) {
          const Vt a = V::set1(s.b[k * kP + p0 + q]);
#pragma GCC unroll 8
          for (int j = 0; j < K; ++j) acc[q][j] = V::flush(V::fma(x[j], a, acc[q][j]));
        }
      }
#pragma GCC unroll 8
      for (int q = 0; q < PB; ++q)
#pragma GCC unroll 8
        for (int j = 0; j < K; ++j) V::store(out + (p0 + q) * kN + n0 + j * W, acc[q][j]);
    }
}

// Block blk of the scores: [j][i] = kscaled[i]·qrot[j] (128 fused steps) for i < j inside the
// sequence, +0 elsewhere; lanes over i from the chunk's transposed k rows, JB rows j at a time.
template <class V>
inline void scores_block(I blk, float* scores, const float* qrot_ext, const float* kscaled, I T, I H, I nc,
                         FwdScratch& s) {
  using Vt = typename V::T;
  constexpr int W = V::W, G = 2, JB = 4;
  const I h = blk % H, c = (blk / H) % nc, b = blk / (H * nc);
  const I clen = std::min<I>(T - kQ * c, kQ);
  const I row0 = (b * T + kQ * c) * H + h;
  float* kt = s.a.data();  // [n][i], stride kQ
  for (I i = 0; i < clen; ++i) {
    const float* ki = kscaled + (row0 + i * H) * kN;
    for (I n = 0; n < kN; ++n) kt[n * kQ + i] = flush(ki[n]);
  }
  for (I n = 0; n < kN; ++n) std::fill(kt + n * kQ + clen, kt + n * kQ + kQ, 0.0f);
  for (I j = 0; j < clen; ++j) {
    const float* qj = qrot_ext + (row0 + j * H) * kN;
    for (I n = 0; n < kN; ++n) s.b[j * kN + n] = flush(qj[n]);
  }
  float* out = scores + blk * kQ * kQ;
  std::fill(out, out + kQ * kQ, 0.0f);
  for (I j0 = 1; j0 < clen; j0 += JB) {
    const I jn = std::min<I>(JB, clen - j0), imax = j0 + jn - 1;  // lanes i < imax can be live
    float* row = s.c.data();                                      // JB rows of kQ cells
    for (I i0 = 0; i0 < imax; i0 += G * W) {
      Vt acc[JB][G];
#pragma GCC unroll 8
      for (int q = 0; q < JB; ++q)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) acc[q][g] = V::zero();
      const float* qb = &s.b[j0 * kN];
      for (I n = 0; n < kN; ++n) {
        Vt x[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) x[g] = V::load(kt + n * kQ + i0 + g * W);
#pragma GCC unroll 8
        for (int q = 0; q < JB; ++q) {
          // rows past the chunk read a neighbour's q and are never stored
          const Vt y = V::set1(qb[std::min<I>(q, jn - 1) * kN + n]);
#pragma GCC unroll 8
          for (int g = 0; g < G; ++g) acc[q][g] = V::flush(V::fma(x[g], y, acc[q][g]));
        }
      }
#pragma GCC unroll 8
      for (int q = 0; q < JB; ++q)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) V::store(row + q * kQ + i0 + g * W, acc[q][g]);
    }
    for (I q = 0; q < jn; ++q) std::copy(row + q * kQ, row + q * kQ + j0 + q, out + (j0 + q) * kQ);
  }
}

// Rows of block blk that are new rows (working row q0 + l): the intra-chunk output
// Σ_i v[i][p]·(score·seg) over all 64 positions (masked weights +0, positions past T give v +0)
// and the state output exp(dacs[j])·(S_c q)[p]. Lanes over p.
template <class V>
inline void outputs_block(I blk, float* yintra, float* ystate, const float* scores, const float* seg_l,
                          const float* v_ext, const float* qrot_ext, const float* chunk_states, const float* dacs,
                          I L, I q0, I H, I nc, FwdScratch& s) {
  using Vt = typename V::T;
  using deruzo::checks::numerics::portable_expf;
  constexpr int W = V::W, NV = kP / W;
  const I T = q0 + L;
  const I h = blk % H, c = (blk / H) % nc, b = blk / (H * nc);
  const I t_lo = std::max<I>(q0, kQ * c), t_hi = std::min<I>(T, kQ * c + kQ);
  if (t_lo >= t_hi) return;
  const I row0 = (b * T + kQ * c) * H + h;
  float* vf = s.a.data();  // [i][p]
  for (I i = 0; i < kQ; ++i) {
    if (kQ * c + i < T)
      for (I p = 0; p < kP; p += W) V::store(vf + i * kP + p, V::flush(V::load(v_ext + (row0 + i * H) * kP + p)));
    else
      std::fill(vf + i * kP, vf + i * kP + kP, 0.0f);
  }
  float* St = s.b.data();  // [n][p]
  const float* S = chunk_states + blk * kP * kN;
  for (I p = 0; p < kP; ++p)
    for (I n = 0; n < kN; ++n) St[n * kP + p] = flush(S[p * kN + n]);
  const float* sc = scores + blk * kQ * kQ;
  const float* sg = seg_l + blk * kQ * kQ;
  const float* cs = dacs + ((b * H + h) * nc + c) * kQ;
  float* w = s.c.data();
  for (I t = t_lo; t < t_hi; ++t) {
    const I j = t - kQ * c, r = (b * L + (t - q0)) * H + h;
    for (I i = 0; i < kQ; ++i) w[i] = i < j ? flush(flush(sc[j * kQ + i]) * flush(sg[j * kQ + i])) : 0.0f;
    Vt acc[NV];
#pragma GCC unroll 8
    for (int k = 0; k < NV; ++k) acc[k] = V::zero();
    for (I i = 0; i < kQ; ++i) {
      const Vt wi = V::set1(w[i]);
#pragma GCC unroll 8
      for (int k = 0; k < NV; ++k) acc[k] = V::flush(V::fma(V::load(vf + i * kP + k * W), wi, acc[k]));
    }
#pragma GCC unroll 8
    for (int k = 0; k < NV; ++k) V::store(yintra + r * kP + k * W, acc[k]);

    const float* q = qrot_ext + (row0 + j * H) * kN;
#pragma GCC unroll 8
    for (int k = 0; k < NV; ++k) acc[k] = V::zero();
    for (I n = 0; n < kN; ++n) {
      const Vt qn = V::set1(flush(q[n]));
#pragma GCC unroll 8
      for (int k = 0; k < NV; ++k) acc[k] = V::flush(V::fma(V::load(St + n * kP + k * W), qn, acc[k]));
    }
    const Vt g = V::set1(flush(portable_expf(flush(cs[j]))));
#pragma GCC unroll 8
    for (int k = 0; k < NV; ++k) V::store(ystate + r * kP + k * W, V::flush(V::mul(g, acc[k])));
  }
}

}  // namespace deruzo::mamba::host::mamba3_fwd_host::detail
