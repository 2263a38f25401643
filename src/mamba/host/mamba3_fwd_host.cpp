/*
 * Computes the parallel CPU stages of a multi-token Mamba-3 pass: rotated q and k rows, state
 * increments, q·k scores, chunk outputs, and the skip and gate. The three chunked stages share one
 * driver, which picks the wide or the eight-lane kernels and hands each task a range of blocks;
 * the rotation and the gate split their rows directly. Stages communicate only through caller
 * buffers, so the caller must run them in dependency order: rotated rows before scores, chunk
 * outputs before the gate. Buffers named _ext hold q0 carried rows ahead of the L new ones in each
 * sequence.
 */
#include "mamba/host/mamba3_fwd_host.hpp"

#include <immintrin.h>

#include <limits>
#include <span>

#include "common/flush.hpp"
#include "core/host_lanes.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/vec_lanes.hpp"
#include "mamba/host/mamba3_fwd_host_wide.hpp"
#include "mamba/host/mamba3_fwd_lanes.hpp"

namespace deruzo::mamba::host::mamba3_fwd_host {

using detail::I;

namespace {

// Every block on its own task range with one scratch per task; `wide_form` and `narrow_form`
// take (k0, k1, scratch).
template <class Wide, class Narrow>
void over_blocks(I blocks, const Wide& wide_form, const Narrow& narrow_form) {
  // A zero B, nc or H gives zero blocks, and nothing is written.
  if (blocks < 1) return;
  // Asked once before the split, so every task of a call runs the same form.
  const bool wide = core::wide_kernels();
  core::parallel_split(blocks, core::host_task_count(blocks, 1024), [&](I k0, I k1) {
    // Declared inside the task body, so no two tasks share it; within a task it passes from block
    // to block with its old contents.
    detail::FwdScratch s;
    if (wide) wide_form(k0, k1, s);
    else narrow_form(k0, k1, s);
  });
}

}  // namespace

// One block per combination of sequence, chunk and head: B = 2, nc = 3, H = 4 gives 24 blocks. T
// stays out of the count and is handed to the kernels.
void mamba3_state_increment_host(float* chunk_states, const float* kscaled, const float* v_ext,
                                 const float* decays, std::int32_t B, std::int32_t T, std::int32_t H,
                                 std::int32_t nc) {
  over_blocks(
      I{B} * nc * H,
      [&](I k0, I k1, detail::FwdScratch& s) {
        // The wide form takes the whole range and walks it itself, while the narrow one is called
        // block by block.
        wide_increment_blocks(k0, k1, chunk_states, kscaled, v_ext, decays, T, H, nc, s);
      },
      [&](I k0, I k1, detail::FwdScratch& s) {
        for (I k = k0; k < k1; ++k)
          detail::increment_block<core::Lanes8>(k, chunk_states, kscaled, v_ext, decays, T, H, nc, s);
      });
}

void mamba3_qk_scores_host(float* scores, const float* qrot_ext, const float* kscaled, std::int32_t B,
                           std::int32_t T, std::int32_t H, std::int32_t nc) {
  over_blocks(
      I{B} * nc * H,
      [&](I k0, I k1, detail::FwdScratch& s) { wide_scores_blocks(k0, k1, scores, qrot_ext, kscaled, T, H, nc, s); },
      [&](I k0, I k1, detail::FwdScratch& s) {
        for (I k = k0; k < k1; ++k) detail::scores_block<core::Lanes8>(k, scores, qrot_ext, kscaled, T, H, nc, s);
      });
}

// Reads scores, so mamba3_qk_scores_host must have finished first. It takes L and q0 apart, not
// their sum T, because the outputs cover new tokens while v_ext and qrot_ext also hold carried
// rows.
void mamba3_chunk_outputs_host(float* yintra, float* ystate, const float* scores, const float* seg_l,
                               const float* v_ext, const float* qrot_ext, const float* chunk_states,
                               const float* dacs, std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t H,
                               std::int32_t nc) {
  over_blocks(
      I{B} * nc * H,
      [&](I k0, I k1, detail::FwdScratch& s) {
        wide_outputs_blocks(k0, k1, yintra, ystate, scores, seg_l, v_ext, qrot_ext, chunk_states, dacs, L, q0, H, nc,
                            s);
      },
      [&](I k0, I k1, detail::FwdScratch& s) {
        for (I k = k0; k < k1; ++k)
          detail::outputs_block<core::Lanes8>(k, yintra, ystate, scores, seg_l, v_ext, qrot_ext, chunk_states, dacs,
                                              L, q0, H, nc, s);
      });
}

// Eight sines and cosines at once. For phi = 1, j = 1 is odd, so y = 2 and q = 2, and r = 1 - pi/2
// = -0.571; the polynomials swap, giving sin = cos(r) = 0.841 and cos = -sin(r) = 0.540.
void _m3_sincos8(const float* phi, float* s, float* c) {
  // The steps of the scalar Cephes core on |phi|, both polynomials formed and chosen per lane.
  const __m256 ph = _mm256_loadu_ps(phi);
  const __m256 x = _mm256_and_ps(ph, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  // The ordered compare is false for a NaN as well as for an infinity, so one mask covers both.
  const __m256 finite = _mm256_cmp_ps(x, _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_LT_OQ);
  const __m256 jf = _mm256_floor_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.2732394933700562f)));
  // Only j's low three bits matter: exact below 2^31, zero above (the float's ulp is 256 or more there).
  const __m256i j = _mm256_and_si256(_mm256_cvttps_epi32(jf),
                                     _mm256_castps_si256(_mm256_cmp_ps(jf, _mm256_set1_ps(2147483648.0f), _CMP_LT_OQ)));
  const __m256i one = _mm256_set1_epi32(1), odd = _mm256_and_si256(j, one);
  const __m256 is_odd = _mm256_castsi256_ps(_mm256_cmpeq_epi32(odd, one));
  // An odd octant moves up to the next even one, which keeps r within about pi/4 of zero, where
  // the polynomials hold.
  const __m256 y = _mm256_blendv_ps(jf, _mm256_add_ps(jf, _mm256_set1_ps(1.0f)), is_odd);
  const __m256i q = _mm256_and_si256(_mm256_add_epi32(j, odd), _mm256_set1_epi32(7));
  // Subtracts y · pi/4 in three parts, largest first; a single rounded constant would lose the low
  // bits of r as y grows.
  __m256 r = _mm256_fmadd_ps(y, _mm256_set1_ps(-0.78515625f), x);
  r = _mm256_fmadd_ps(y, _mm256_set1_ps(-2.4187564849853516e-4f), r);
  r = _mm256_fmadd_ps(y, _mm256_set1_ps(-3.774895063202166e-8f), r);
  const __m256 z = _mm256_mul_ps(r, r);
  __m256 ps = _mm256_fmadd_ps(_mm256_set1_ps(-1.9515295571181923e-4f), z, _mm256_set1_ps(8.332161232829094e-3f));
  ps = _mm256_fmadd_ps(ps, z, _mm256_set1_ps(-0.16666655242443085f));
  const __m256 sin_poly = _mm256_fmadd_ps(ps, _mm256_mul_ps(z, r), r);
  const __m256 a = _mm256_fmadd_ps(z, _mm256_set1_ps(-0.5f), _mm256_set1_ps(1.0f));
  __m256 pc = _mm256_fmadd_ps(_mm256_set1_ps(2.44331567955669e-5f), z, _mm256_set1_ps(-1.3887316454201937e-3f));
  pc = _mm256_fmadd_ps(pc, z, _mm256_set1_ps(0.04166664555668831f));
  const __m256 cos_poly = _mm256_fmadd_ps(pc, _mm256_mul_ps(z, z), a);
  const __m256 q_hi = _mm256_castsi256_ps(_mm256_cmpgt_epi32(q, _mm256_set1_epi32(3)));   // q >= 4
  // In these quadrants the sine comes from the cosine polynomial and the reverse.
  const __m256 q2 = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(q, _mm256_set1_epi32(3)),
                                                           _mm256_set1_epi32(2)));       // q mod 4 == 2
  const __m256 sign = _mm256_set1_ps(-0.0f), unit = _mm256_set1_ps(1.0f);
  // OR-ing the sign bit into 1.0 gives -1.0. Sine is negative for q of 4 and 6, cosine for 2 and
  // 4, hence the XOR with q2 on the next line.
  const __m256 t_sin = _mm256_or_ps(unit, _mm256_and_ps(q_hi, sign));
  const __m256 t_cos = _mm256_xor_ps(t_sin, _mm256_and_ps(q2, sign));
  const __m256 sa = _mm256_mul_ps(t_sin, _mm256_blendv_ps(sin_poly, cos_poly, q2));
  const __m256 ca = _mm256_mul_ps(t_cos, _mm256_blendv_ps(cos_poly, sin_poly, q2));
  // Non-finite lanes get this one NaN pattern in both outputs, whatever bits the input had.
  const __m256 nan = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fc00000));
  const __m256 sv = _mm256_xor_ps(sa, _mm256_and_ps(ph, sign));  // sin takes phi's sign bit
  _mm256_storeu_ps(s, _mm256_blendv_ps(nan, flush8(sv), finite));
  _mm256_storeu_ps(c, _mm256_blendv_ps(nan, flush8(ca), finite));
}

void mamba3_rot_host(float* qrot_ext, float* krot_ext, const float* angles, const float* bn, const float* cn,
                     const float* B_bias, const float* C_bias, std::int32_t B, std::int32_t L, std::int32_t q0,
                     std::int32_t H) {
  const I rows = I{B} * L * H, T = I{q0} + L;
  core::parallel_ranges(rows, [&](I r0, I r1) {
    float sn[32], cs[32], ang[32];
    for (I rh = r0; rh < r1; ++rh) {
      // Head varies fastest, then token, then sequence. With L = 3 and H = 4, rh = 17 gives h = 1,
      // r = 4, b = 1, l = 1.
      const I h = rh % H, r = rh / H, b = r / L, l = r % L;
      for (I a = 0; a < 32; ++a) ang[a] = flush(angles[rh * 32 + a]);
      for (I a = 0; a < 32; a += 8) _m3_sincos8(ang + a, sn + a, cs + a);
      // Skips the carried rows, which this function leaves untouched. Continuing with q0 = 5, T is
      // 8 and the target is row (8 + 5 + 1) · 4 + 1 = 57.
      float* qo = qrot_ext + ((b * T + q0 + l) * H + h) * 128;
      float* ko = krot_ext + ((b * T + q0 + l) * H + h) * 128;
      const float* cr = cn + r * 128;
      const float* br = bn + r * 128;
      const float* cb = C_bias + h * 128;
      const float* bb = B_bias + h * 128;
      for (I a = 0; a < 64; ++a) {
        const I e = 2 * a;
        // q is built from the C row and bias, k from the B row and bias.
        const float u0 = flush(flush(cr[e]) + flush(cb[e])), u1 = flush(flush(cr[e + 1]) + flush(cb[e + 1]));
        const float w0 = flush(flush(br[e]) + flush(bb[e])), w1 = flush(flush(br[e + 1]) + flush(bb[e + 1]));
        // Only the first 32 of the 64 pairs have an angle; the others pass through unrotated, and
        // sn and cs have no entries for them.
        if (a >= 32) {
          qo[e] = u0;
          qo[e + 1] = u1;
          ko[e] = w0;
          ko[e + 1] = w1;
          continue;
        }
        // q and k turn by the same angle, each product flushed before the sum.
        const float n = sn[a], c = cs[a];
        qo[e] = flush(flush(u0 * c) - flush(u1 * n));
        qo[e + 1] = flush(flush(u1 * c) + flush(u0 * n));
        ko[e] = flush(flush(w0 * c) - flush(w1 * n));
        ko[e + 1] = flush(flush(w1 * c) + flush(w0 * n));
      }
    }
  });
}

void mamba3_skip_gate_host(float* y, float* gated, const float* yintra, const float* ystate, const float* qkdot,
                           const float* v_ext, const float* in_proj_out, const float* D, std::int32_t B,
                           std::int32_t L, std::int32_t q0, std::int32_t H, std::int32_t W, std::int32_t zc) {
  using V = core::Lanes8;
  const I rows = I{B} * L * H, T = I{q0} + L, P = detail::kP;
  core::parallel_ranges(rows, [&](I r0, I r1) {
    float sz[detail::kP];
    for (I rh = r0; rh < r1; ++rh) {
      const I h = rh % H, r = rh / H, b = r / L, l = r % L;
      // The skip factor is one scalar per token and head, spread over the lanes to scale that
      // head's value row.
      const V::T a = V::set1(flush(flush(D[h]) + flush(qkdot[rh])));
      const float* z = in_proj_out + r * W + zc + h * P;
      core::host_lanes::span_silu(std::span<const float>(z, static_cast<std::size_t>(P)), 0, P,
                                  std::span<float>(sz, static_cast<std::size_t>(P)), 0);
      // v_ext is indexed past the carried rows, whereas ystate, yintra, y and gated hold new
      // tokens only and use rh directly.
      const float* v = v_ext + ((b * T + q0 + l) * H + h) * P;
      // There is no tail loop, so P must be a multiple of the lane width.
      for (I p = 0; p < P; p += V::W) {
        const I e = rh * P + p;
        const V::T s = V::flush(V::add(V::flush(V::load(ystate + e)), V::flush(V::load(yintra + e))));
        // State plus intra first, then the skip term: float addition is not associative, so
        // another order could change the low bits.
        const V::T yv = V::flush(V::add(s, V::flush(V::mul(V::flush(V::load(v + p)), a))));
        // y keeps the value before the gate; gated gets it times SiLU(z).
        V::store(y + e, yv);
        V::store(gated + e, V::flush(V::mul(yv, V::load(sz + p))));
      }
    }
  });
}

}  // namespace deruzo::mamba::host::mamba3_fwd_host
