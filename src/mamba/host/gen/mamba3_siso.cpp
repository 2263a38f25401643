/*
 * Runs the Mamba-3 state-space forward as cell kernels that map a flat index to one output element
 * or a small run of them. m3_siso_forward fixes their order: scales and angles, rotated queries
 * and keys, decays, chunk states, then the outputs and the gate. Positions are split into chunks
 * of 64; pairs inside a chunk are scored directly, while everything before it arrives through a
 * carried state. Buffers named _ext span T = q0 + L positions, and the steps read the q0 leading
 * ones as already filled. Intermediates are flushed one by one, so regrouping an expression can
 * change result bits.
 */
#include "mamba/host/gen/mamba3_siso.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/mamba3_fwd_host.hpp"

namespace deruzo::mamba::host::gen::mamba3_siso {

namespace {

using deruzo::flush;
using deruzo::checks::numerics::portable_expf;
using I = std::int64_t;
using I32 = std::int32_t;
const float kPi = std::bit_cast<float>(0x40490fdbu);
// Exactly twice kPi as a float: the same fraction with the exponent one higher.
const float kTwoPi = std::bit_cast<float>(0x40c90fdbu);

}  // namespace

// A NaN comes back as it is, before the exponential is reached. For x = 0 the result is 1 / (1 +
// 1) = 0.5.
float m3_sigmoid(float x) {
  if (std::isnan(x)) return x;
  return flush(1.0f / flush(portable_expf(-x) + 1.0f));
}

// Works on |phi| and restores the sign for the sine alone, since sine is odd and cosine even. An
// infinity or NaN gives the same quiet NaN in both outputs, whatever bits came in.
void m3_sincos(float phi, float& s, float& c) {
  if (!std::isfinite(phi)) {
    s = c = std::bit_cast<float>(0x7fc00000u);
    return;
  }
  const float a = std::fabs(phi);
  const float sa = deruzo::checks::numerics::_cephes_sincosf_core(a, 1.0f, false);
  s = flush(std::signbit(phi) ? -sa : sa);
  c = flush(deruzo::checks::numerics::_cephes_sincosf_core(a, 1.0f, true));
}

// Copies position l of the L new ones to slot q0 + l of the extended buffers. With q0 = 1, L = 3
// and H = 2, gid 7 is b = 1, l = 0, h = 1: it reads s = 7 and writes d = (4 + 1) · 2 + 1 = 11. As
// in the other kernels, an index past the count returns at once, so a larger grid does no harm.
void m3_pre_kernel(std::int64_t gid, float* adt_ext, float* sigma_ext, float* dt_ext, const float* A_out,
                   const float* dt_out, const float* in_proj_out, I32 B, I32 L, I32 q0, I32 H, I32 W, I32 tc) {
  if (gid >= I{B} * L * H) return;
  const I b = gid / (I{L} * H), l = (gid % (I{L} * H)) / H, h = gid % H, T = I{q0} + L;
  const I s = (b * L + l) * H + h, d = (b * T + q0 + l) * H + h;
  dt_ext[d] = dt_out[s];
  adt_ext[d] = flush(flush(dt_out[s]) * flush(A_out[s]));
  sigma_ext[d] = m3_sigmoid(flush(in_proj_out[(b * L + l) * W + tc + h]));
}

void m3_scale_kernel(std::int64_t gid, float* alpha, float* beta, float* gamma, const float* dt_ext,
                     const float* sigma_ext, I32 B, I32 T, I32 H) {
  if (gid >= I{B} * T * H) return;
  const I t = (gid % (I{T} * H)) / H;
  const float a = flush(flush(dt_ext[gid]) * flush(sigma_ext[gid]));
  // beta needs dt and sigma of the next position, H entries further on. The last position has no
  // successor yet and gets 0; m3_resume_kernel adds such a held-back term later. With dt = 0.1 and
  // sigma = 0.25 at the next position, beta is 0.1 · 0.75 = 0.075.
  const float be = t + 1 < T ? flush(flush(dt_ext[gid + H]) * flush(1.0f - flush(sigma_ext[gid + H]))) : 0.0f;
  alpha[gid] = a;
  beta[gid] = be;
  gamma[gid] = flush(a + be);
}

void m3_angle_increment_kernel(std::int64_t gid, float* angles, const float* in_proj_out, const float* dt_ext, I32 B,
                               I32 L, I32 q0, I32 H, I32 W, I32 ac) {
  if (gid >= I{B} * L * H * 32) return;
  const I j = gid % 32, rh = gid / 32, h = rh % H, r = rh / H, b = r / L, l = r % L, T = I{q0} + L;
  const float x = flush(in_proj_out[r * W + ac + j]);
  // The tanh bounds the step to ±π before dt scales it. The column ac + j does not depend on h, so
  // heads differ in their increments through dt alone.
  const float u = deruzo::checks::numerics::portable_tanhf(x) * kPi;
  angles[gid] = flush(flush(dt_ext[(b * T + q0 + l) * H + h]) * flush(u));
}

// Turns the increments in angles into running angles, in place, so it must run once and after
// m3_angle_increment_kernel. The loop over l is serial, but each cell owns its own batch, head and
// angle index and touches no other cell's entries.
void m3_angle_kernel(std::int64_t gid, float* angles, float* theta, float* theta_last, I32 B, I32 L, I32 H) {
  if (gid >= I{B} * H * 32) return;
  const I j = gid % 32, bh = gid / 32, h = bh % H, b = bh / H;
  float a = flush(theta[gid]);
  for (I l = 0; l < L; ++l) {
    const I e = ((b * L + l) * H + h) * 32 + j;
    const float v = flush(a + angles[e]);
    const float q = flush(v / kTwoPi);
    // Brings the sum back to one turn, about 0 to 2π, for either sign: v = 7 gives floor(1.114) =
    // 1 and a ≈ 0.717, and v = -1 gives floor(-0.159) = -1 and a ≈ 5.283.
    a = flush(std::fma(std::floor(q), -kTwoPi, v));
    angles[e] = a;
  }
  theta[gid] = a;
  theta_last[gid] = a;
}

void m3_rot_kernel(std::int64_t gid, float* qrot_ext, float* krot_ext, const float* angles, const float* bn,
                   const float* cn, const float* B_bias, const float* C_bias, I32 B, I32 L, I32 q0, I32 H) {
  if (gid >= I{B} * L * H * 64) return;
  const I a = gid % 64, rh = gid / 64, h = rh % H, r = rh / H, b = r / L, l = r % L, T = I{q0} + L;
  // The 128 values are handled as 64 neighbouring pairs, so pair a sits at offsets 2a and 2a + 1
  // of its row.
  const I o = ((b * T + q0 + l) * H + h) * 128 + 2 * a;
  const float u0 = flush(flush(cn[r * 128 + 2 * a]) + flush(C_bias[h * 128 + 2 * a]));
  const float u1 = flush(flush(cn[r * 128 + 2 * a + 1]) + flush(C_bias[h * 128 + 2 * a + 1]));
  const float w0 = flush(flush(bn[r * 128 + 2 * a]) + flush(B_bias[h * 128 + 2 * a]));
  const float w1 = flush(flush(bn[r * 128 + 2 * a + 1]) + flush(B_bias[h * 128 + 2 * a + 1]));
  // Only pairs 0 to 31 have an angle; the upper 32 are stored with the bias added but not rotated.
  // Reading angles for them would run into the next head's entries.
  if (a >= 32) {
    qrot_ext[o] = u0;
    qrot_ext[o + 1] = u1;
    krot_ext[o] = w0;
    krot_ext[o + 1] = w1;
    return;
  }
  float n, c;
  m3_sincos(flush(angles[rh * 32 + a]), n, c);
  qrot_ext[o] = flush(flush(u0 * c) - flush(u1 * n));
  qrot_ext[o + 1] = flush(flush(u1 * c) + flush(u0 * n));
  krot_ext[o] = flush(flush(w0 * c) - flush(w1 * n));
  krot_ext[o + 1] = flush(flush(w1 * c) + flush(w0 * n));
}

// Scores a position against itself with the unrotated vectors: query and key of one position turn
// by the same angle, which cancels in their product. This is the diagonal that m3_qk_s_kernel
// leaves at zero.
void m3_qkdot_kernel(std::int64_t gid, float* qkdot, const float* bn, const float* cn, const float* B_bias,
                     const float* C_bias, const float* alpha, I32 B, I32 L, I32 q0, I32 H) {
  if (gid >= I{B} * L * H) return;
  const I h = gid % H, r = gid / H, b = r / L, l = r % L, T = I{q0} + L;
  float acc = 0.0f;
  for (I n = 0; n < 128; ++n) {
    const float qn = flush(flush(cn[r * 128 + n]) + flush(C_bias[h * 128 + n]));
    const float kn = flush(flush(bn[r * 128 + n]) + flush(B_bias[h * 128 + n]));
    acc = flush(std::fma(kn, qn, acc));
  }
  qkdot[gid] = flush(flush(acc) * alpha[(b * T + q0 + l) * H + h]);
}

void m3_dacs_kernel(std::int64_t gid, float* dacs, const float* adt_ext, I32 B, I32 T, I32 H, I32 nc, I32 Q) {
  if (gid >= I{B} * H * nc) return;
  const I c = gid % nc, bh = gid / nc, h = bh % H, b = bh / H, t0 = I{Q} * c, clen = std::min<I>(T - t0, Q);
  float run = 0.0f;
  for (I i = 0; i < Q; ++i) {
    if (i < clen) {
      const float x = flush(adt_ext[(b * T + t0 + i) * H + h]);
      run = i == 0 ? x : flush(run + x);
    }
    // Slots past the end of a short chunk repeat the last sum, so slot Q - 1 holds the chunk's
    // total in any case, which m3_state_decay_kernel relies on. With T = 70 and Q = 64, chunk 1
    // has 6 positions and slots 6 to 63 repeat slot 5.
    dacs[gid * Q + i] = run;
  }
}

// A cell fills one whole column i of a Q × Q block, so the running sum serves all rows j below the
// diagonal and cells never share an entry. The entry at j = 4, i = 2 is exp(adt[3] + adt[4]), the
// decay from position 2 to 4.
void m3_seg_l_kernel(std::int64_t gid, float* seg_l, const float* adt_ext, I32 B, I32 T, I32 H, I32 nc, I32 Q) {
  if (gid >= I{B} * nc * H * Q) return;
  const I i = gid % Q, blk = gid / Q, h = blk % H, c = (blk / H) % nc, b = blk / (I{H} * nc);
  const I clen = std::min<I>(T - I{Q} * c, Q);
  float* M = seg_l + blk * Q * Q;
  for (I j = 0; j <= i; ++j) M[j * Q + i] = 0.0f;
  float acc = 0.0f;
  for (I j = i + 1; j < Q; ++j) {
    if (j < clen) acc = flush(acc + flush(adt_ext[(b * T + I{Q} * c + j) * H + h]));
    M[j * Q + i] = flush(portable_expf(acc));
  }
}

// Adds to h the term that was held back when its successor was unknown: value times key, weighted
// by dt · (1 - sigma) of the first extended position. It updates h in place, so a second run would
// count the term twice.
void m3_resume_kernel(std::int64_t gid, float* h, const float* input_k, const float* input_v, const float* dt_ext,
                      const float* sigma_ext, I32 B, I32 T, I32 H) {
  if (gid >= I{B} * H * 8192) return;
  const I n = gid % 128, p = (gid / 128) % 64, bh = gid / 8192, hh = bh % H, b = bh / H;
  const float s0 = flush(sigma_ext[b * T * H + hh]);
  const float w = flush(flush(dt_ext[b * T * H + hh]) * flush(1.0f - s0));
  const float x = flush(flush(input_v[bh * 64 + p]) * flush(input_k[bh * 128 + n]));
  h[gid] = flush(flush(h[gid]) + flush(x * w));
}

void m3_state_decay_kernel(std::int64_t gid, float* decays, const float* dacs, I32 R, I32 Q) {
  if (gid >= I{R} * (Q + 1)) return;
  const I row = gid / (Q + 1), k = gid % (Q + 1);
  const float last = flush(dacs[row * Q + Q - 1]);
  // Slots 0 to Q - 1 hold the decay from position k to the chunk's end, and slot Q that of the
  // whole chunk. For sums of -0.1 and then -0.3 to the end, slot 0 is exp(-0.2), slot 1 is 1 and
  // slot Q is exp(-0.3).
  const float x = k < Q ? flush(last - flush(dacs[row * Q + k])) : last;
  decays[gid] = flush(portable_expf(x));
}

void m3_state_increment_kernel(std::int64_t gid, float* chunk_states, const float* kscaled, const float* v_ext,
                               const float* decays, I32 B, I32 T, I32 H, I32 nc, I32 Q) {
  if (gid >= I{B} * nc * H * 8192) return;
  const I n = gid % 128, p = (gid / 128) % 64, blk = gid / 8192, h = blk % H, c = (blk / H) % nc,
          b = blk / (I{H} * nc);
  // Decay rows are ordered batch, head, chunk, while chunk_states is ordered batch, chunk, head,
  // so the two indices must not be interchanged.
  const float* dec = decays + ((b * H + h) * nc + c) * (Q + 1);
  float acc = 0.0f;
  for (I k = 0; k < Q; ++k) {
    const I t = I{Q} * c + k;
    if (t < T) {
      const I row = (b * T + t) * H + h;
      const float a = flush(flush(v_ext[row * 64 + p]) * dec[k]);
      acc = flush(std::fma(flush(kscaled[row * 128 + n]), a, acc));
    } else {
      // Adds a zero product for positions past T, which leaves the sum's value alone but would
      // turn a -0 into +0.
      acc = flush(std::fma(0.0f, 0.0f, acc));
    }
  }
  chunk_states[gid] = acc;
}

// Exchanges each chunk's own increment for the state at that chunk's start. The increment is read
// before its slot is overwritten: with S = 2, decay 0.5 and increment 3, the slot becomes 2 and S
// moves on to 2 · 0.5 + 3 = 4.
void m3_state_scan_kernel(std::int64_t gid, float* chunk_states, float* h_last, float* h, const float* decays, I32 B,
                          I32 H, I32 nc, I32 Q) {
  if (gid >= I{B} * H * 8192) return;
  const I e = gid % 8192, bh = gid / 8192, hh = bh % H, b = bh / H;
  float S = flush(h[gid]), start_last = S;
  for (I c = 0; c < nc; ++c) {
    const I i = ((b * nc + c) * H + hh) * 8192 + e;
    const float d = chunk_states[i];
    chunk_states[i] = S;
    if (c == nc - 1) start_last = S;
    S = flush(std::fma(flush(S), decays[(bh * nc + c) * (Q + 1) + Q], flush(d)));
  }
  // h_last is the state after the final chunk, while h goes back to the start of that chunk.
  h_last[gid] = S;
  h[gid] = start_last;
}

void m3_qk_s_kernel(std::int64_t gid, float* scores, const float* qrot_ext, const float* kscaled, I32 B, I32 T, I32 H,
                    I32 nc, I32 Q) {
  if (gid >= I{B} * nc * H * Q * Q) return;
  const I i = gid % Q, j = (gid / Q) % Q, blk = gid / (I{Q} * Q), h = blk % H, c = (blk / H) % nc,
          b = blk / (I{H} * nc);
  const I clen = std::min<I>(T - I{Q} * c, Q);
  // Row j is the query and column i the key, kept only for i < j inside the chunk. The diagonal
  // belongs to qkdot, and the early return also avoids reading rows past T.
  if (i >= j || j >= clen) {
    scores[gid] = 0.0f;
    return;
  }
  const float* k = kscaled + ((b * T + I{Q} * c + i) * H + h) * 128;
  const float* q = qrot_ext + ((b * T + I{Q} * c + j) * H + h) * 128;
  float acc = 0.0f;
  for (I n = 0; n < 128; ++n) acc = flush(std::fma(flush(k[n]), flush(q[n]), acc));
  scores[gid] = flush(acc);
}

void m3_yintra_kernel(std::int64_t gid, float* yintra, const float* scores, const float* seg_l, const float* v_ext,
                      I32 B, I32 L, I32 q0, I32 H, I32 nc, I32 Q) {
  if (gid >= I{B} * L * H * 64) return;
  const I p = gid % 64, rh = gid / 64, h = rh % H, r = rh / H, b = r / L, l = r % L, T = I{q0} + L;
  // Finds the chunk and the place in it from the extended position: q0 = 1 and l = 70 give t = 71,
  // c = 1 and j = 7.
  const I t = q0 + l, c = t / Q, j = t - I{Q} * c, blk = ((b * nc + c) * H + h) * Q * Q;
  float acc = 0.0f;
  for (I i = 0; i < Q; ++i) {
    const float w = i < j ? flush(flush(scores[blk + j * Q + i]) * flush(seg_l[blk + j * Q + i])) : 0.0f;
    // The loop runs over all Q slots even in a short chunk, so v is replaced by 0 where the
    // position would lie past T.
    const float u = I{Q} * c + i < T ? flush(v_ext[((b * T + I{Q} * c + i) * H + h) * 64 + p]) : 0.0f;
    acc = flush(std::fma(u, w, acc));
  }
  yintra[gid] = flush(acc);
}

void m3_ystate_kernel(std::int64_t gid, float* ystate, const float* qrot_ext, const float* chunk_states,
                      const float* dacs, I32 B, I32 L, I32 q0, I32 H, I32 nc, I32 Q) {
  if (gid >= I{B} * L * H * 64) return;
  const I p = gid % 64, rh = gid / 64, h = rh % H, r = rh / H, b = r / L, l = r % L, T = I{q0} + L;
  const I t = q0 + l, c = t / Q, j = t - I{Q} * c;
  const float* S = chunk_states + ((b * nc + c) * H + h) * 8192 + p * 128;
  const float* q = qrot_ext + ((b * T + t) * H + h) * 128;
  float acc = 0.0f;
  for (I n = 0; n < 128; ++n) acc = flush(std::fma(flush(S[n]), flush(q[n]), acc));
  // The state S is the one at the chunk's start, so it is decayed by the adt summed up to and
  // including position j.
  const float g = portable_expf(flush(dacs[((b * H + h) * nc + c) * Q + j]));
  ystate[gid] = flush(flush(g) * flush(acc));
}

void m3_skip_gate_kernel(std::int64_t gid, float* y, float* gated, const float* yintra, const float* ystate,
                         const float* qkdot, const float* v_ext, const float* in_proj_out, const float* D, I32 B,
                         I32 L, I32 q0, I32 H, I32 W, I32 zc) {
  if (gid >= I{B} * L * H * 64) return;
  const I p = gid % 64, rh = gid / 64, h = rh % H, r = rh / H, b = r / L, l = r % L, T = I{q0} + L;
  const float a = flush(flush(D[h]) + flush(qkdot[rh]));
  // The two history terms are added first and the skip term v · (D + qkdot) last; the gate then
  // multiplies the sum by silu(z).
  const float yv = flush(flush(flush(ystate[gid]) + flush(yintra[gid])) +
                         flush(flush(v_ext[((b * T + q0 + l) * H + h) * 64 + p]) * a));
  y[gid] = yv;
  const float z = flush(in_proj_out[r * W + zc + h * 64 + p]);
  gated[gid] = flush(yv * mamba::checks::silu(z));
}

void m3_siso_forward(const DeviceContext&, const M3SisoBuffers& s, bool pending, std::int64_t B, std::int64_t L,
                     std::int64_t q0, std::int64_t H, std::int64_t W, std::int64_t zc, std::int64_t tc,
                     std::int64_t ac) {
  using device_shim::grid_of;
  using device_shim::host_launch;
  // Rounds T up to whole chunks, with at least one: T = 64 gives 1 and T = 65 gives 2.
  const I T = q0 + L, nc = std::max<I>(1, (T + 63) / 64), Q = 64;
  const I32 b32 = static_cast<I32>(B), l32 = static_cast<I32>(L), q32 = static_cast<I32>(q0),
            h32 = static_cast<I32>(H), w32 = static_cast<I32>(W), t32 = static_cast<I32>(T),
            nc32 = static_cast<I32>(nc), Q32 = 64;
  auto launch = [](I n, auto&& cell) { host_launch(cell, grid_of(n)); };
  // There is room for this: the scores take 64 · 64 entries per chunk and head, the decays 65.
  float* decays = s.scores.data();  // the chunk decays live in the scores' buffer until the scores are formed

  launch(B * L * H, [&](I g) {
    m3_pre_kernel(g, s.adt_ext.data(), s.sigma_ext.data(), s.dt_ext.data(), s.A_out.data(), s.dt_out.data(),
                  s.in_proj_out.data(), b32, l32, q32, h32, w32, static_cast<I32>(tc));
  });
  launch(B * T * H, [&](I g) {
    m3_scale_kernel(g, s.alpha.data(), s.beta.data(), s.gamma.data(), s.dt_ext.data(), s.sigma_ext.data(), b32, t32,
                    h32);
  });
  launch(B * L * H * 32, [&](I g) {
    m3_angle_increment_kernel(g, s.angles.data(), s.in_proj_out.data(), s.dt_ext.data(), b32, l32, q32, h32, w32,
                              static_cast<I32>(ac));
  });
  launch(B * H * 32,
         [&](I g) { m3_angle_kernel(g, s.angles.data(), s.theta.data(), s.theta_last.data(), b32, l32, h32); });
  mamba3_fwd_host::mamba3_rot_host(s.qrot_ext.data(), s.krot_ext.data(), s.angles.data(), s.bn.data(), s.cn.data(),
                                   s.B_bias.data(), s.C_bias.data(), b32, l32, q32, h32);
  launch(B * L * H, [&](I g) {
    m3_qkdot_kernel(g, s.qkdot.data(), s.bn.data(), s.cn.data(), s.B_bias.data(), s.C_bias.data(), s.alpha.data(),
                    b32, l32, q32, h32);
  });
  {
    float* ks = s.kscaled.data();
    const float* kr = s.krot_ext.data();
    const float* ga = s.gamma.data();
    const I n = B * T * H * 128;
    launch(n, [&](I g) {
      // One gamma scales the 128 key values of a row. All T positions are covered, so the q0
      // leading rows of krot_ext must be valid too.
      if (g < n) ks[g] = flush(flush(kr[g]) * ga[g / 128]);
    });
  }
  launch(B * H * nc, [&](I g) { m3_dacs_kernel(g, s.dacs.data(), s.adt_ext.data(), b32, t32, h32, nc32, Q32); });
  launch(B * nc * H * Q, [&](I g) { m3_seg_l_kernel(g, s.seg_l.data(), s.adt_ext.data(), b32, t32, h32, nc32, Q32); });
  // Has to come before the state scan, which takes h as the state at the start of the first chunk.
  if (pending)
    launch(B * H * 8192, [&](I g) {
      m3_resume_kernel(g, s.h.data(), s.input_k.data(), s.input_v.data(), s.dt_ext.data(), s.sigma_ext.data(), b32,
                       t32, h32);
    });
  launch(B * H * nc * (Q + 1),
         [&](I g) { m3_state_decay_kernel(g, decays, s.dacs.data(), static_cast<I32>(B * H * nc), Q32); });
  mamba3_fwd_host::mamba3_state_increment_host(s.chunk_states.data(), s.kscaled.data(), s.v_ext.data(), decays, b32,
                                              t32, h32, nc32);
  launch(B * H * 8192, [&](I g) {
    m3_state_scan_kernel(g, s.chunk_states.data(), s.h_last.data(), s.h.data(), decays, b32, h32, nc32, Q32);
  });
  // Overwrites the decays, so it must stay behind the state scan, their last reader.
  mamba3_fwd_host::mamba3_qk_scores_host(s.scores.data(), s.qrot_ext.data(), s.kscaled.data(), b32, t32, h32, nc32);
  mamba3_fwd_host::mamba3_chunk_outputs_host(s.yintra.data(), s.ystate.data(), s.scores.data(), s.seg_l.data(),
                                             s.v_ext.data(), s.qrot_ext.data(), s.chunk_states.data(), s.dacs.data(),
                                             b32, l32, q32, h32, nc32);
  mamba3_fwd_host::mamba3_skip_gate_host(s.y.data(), s.gated.data(), s.yintra.data(), s.ystate.data(), s.qkdot.data(),
                                         s.v_ext.data(), s.in_proj_out.data(), s.D.data(), b32, l32, q32, h32, w32,
                                         static_cast<I32>(zc));
  {
    float* kl = s.k_last.data();
    float* vl = s.v_last.data();
    const float* kr = s.krot_ext.data();
    const float* ve = s.v_ext.data();
    // Keeps 128 key and 64 value numbers per head from position T - 1. The key is the rotated but
    // unscaled one, since the beta part of its scale depends on a position still to come.
    const I n = B * H * 192;
    launch(n, [&](I g) {
      if (g >= n) return;
      const I col = g % 192, bh = g / 192, h = bh % H, b = bh / H, row = (b * T + T - 1) * H + h;
      if (col < 128) kl[bh * 128 + col] = kr[row * 128 + col];
      else vl[bh * 64 + col - 128] = ve[row * 64 + col - 128];
    });
  }
}

}  // namespace deruzo::mamba::host::gen::mamba3_siso
