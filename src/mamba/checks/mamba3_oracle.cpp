/*
 * Computes one Mamba-3 block on the host in float32 and records its stages. mamba3_block_oracle
 * derives decay rates, step sizes and rotated queries and keys for the new rows, puts the buffered
 * rows of the last chunk before them, and hands the joined sequence to mamba3_inter_chunk and then
 * mamba3_chunk_attention. A row's key scale depends on the step of the row after it, so the scales
 * of buffered rows are worked out again on each call. Pending input states are folded in once. The
 * angles and h are replaced after the inter-chunk step has passed, the buffers after the
 * attention.
 */
#include "mamba/checks/mamba3_oracle.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/host_lanes.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "mamba/checks/mamba3_scan.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mamba::checks {

namespace {

using deruzo::flush;
using deruzo::checks::numerics::portable_expf;
// One head has P value channels and a P × N state; Q is the chunk length in rows and R the number
// of rotated column pairs, half of the N / 2 pairs.
constexpr std::int64_t P = 64, N = 128, Q = 64, R = 32;
const float kPi = std::bit_cast<float>(0x40490fdbu);
const float kTwoPi = std::bit_cast<float>(0x40c90fdbu);
const float kDecayCap = std::bit_cast<float>(0xb8d1b717u);  // -0.0001

void require_len(std::size_t have, std::int64_t want, const char* what) {
  if (static_cast<std::int64_t>(have) != want) DERUZO_ABORT(std::string("mamba3: wrong length of ") + what);
}

std::vector<float> zeros(std::int64_t n) { return std::vector<float>(static_cast<std::size_t>(n), 0.0f); }

}  // namespace

void mamba3_sincos(float theta, float& s, float& c) {
  if (!std::isfinite(theta)) {
    s = c = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  // The routine's octant signs hold for a ≥ 0; sin is odd and cos even in θ.
  const float a = std::fabs(theta);
  const float sa = deruzo::checks::numerics::_cephes_sincosf_core(a, 1.0f, false);
  // For θ = -0.5 the routine sees 0.5 and just the sine changes sign. Both -0 and +0 give the sine
  // of +0.
  s = flush(theta < 0.0f ? -sa : sa);
  c = flush(deruzo::checks::numerics::_cephes_sincosf_core(a, 1.0f, true));
}

float mamba3_decay_rate(float a) {
  a = flush(a);
  // The branches meet at 1 for a = 0. a = 1 gives the rate -2, a = -1 gives -0.5, and a = -99999
  // gives -0.00001, which the cap below lowers to -0.0001.
  const float f = a >= 0.0f ? flush(a + 1.0f) : flush(1.0f / flush(1.0f - a));
  const float nf = -f;
  // NaN is caught first, since nf < kDecayCap is false for it and the cap would be returned. The
  // cap keeps the rate strictly negative.
  return std::isnan(nf) ? std::bit_cast<float>(0x7fc00000u) : flush(nf < kDecayCap ? nf : kDecayCap);
}

std::int64_t mamba3_inter_pblocks(std::int64_t B, std::int64_t nh) {
  const char* text = std::getenv("DERUZO_M3_INTER_PBLOCKS");
  const std::int64_t v = core::parse_thread_request(text ? text : "0");
  // A positive setting is rounded down to a power of two of at most 8: 6 gives 4, 100 gives 8.
  if (v > 0) {
    std::int64_t p = 1;
    while (p * 2 <= v && p < 8) p *= 2;
    return p;
  }
  const std::int64_t w = core::host_task_count(std::numeric_limits<std::int64_t>::max());
  const std::int64_t bh = B * nh;
  // Otherwise splitting starts when w is at least four per (sequence, head) pair, and p doubles
  // until p·bh reaches w or p is 8: w = 16 with bh = 2 gives 8, w = 8 with bh = 2 gives 4.
  if (w < 4 * bh) return 1;
  std::int64_t p = 1;
  while (p * bh < w && p < 8) p *= 2;
  return p;
}

// Scales a raw B row and a raw C row by their separate inverse RMS and then by the norm weights.
// The result is common to all heads; the biases per head are added later, in mamba3_rotate_row and
// mamba3_qk_dot.
void mamba3_bc_norm_row(const float* pb, const float* pc, const float* b_norm, const float* c_norm, float* bcb,
                        float* bcc) {
  float ssb = 0.0f, ssc = 0.0f;
  for (std::int64_t n = 0; n < N; ++n) {
    const float vb = flush(pb[n]), vc = flush(pc[n]);
    ssb = flush(std::fma(vb, vb, ssb));
    ssc = flush(std::fma(vc, vc, ssc));
  }
  const float ib = inv_rms(ssb, N, kRmsEps), ic = inv_rms(ssc, N, kRmsEps);
  for (std::int64_t n = 0; n < N; ++n) {
    bcb[n] = flush(flush(ib * flush(pb[n])) * flush(b_norm[n]));
    bcc[n] = flush(flush(ic * flush(pc[n])) * flush(c_norm[n]));
  }
}

float mamba3_angle_step(float theta, float tanh_in, float dt) {
  float th = flush(theta + flush(flush(tanh_in * kPi) * flush(dt)));
  const float q = flush(th / kTwoPi);
  th = flush(std::fma(std::floor(q), -kTwoPi, th));
  return th;
}

// Builds one head's query from C and key from B: bias first, then the pairs (2d, 2d+1) with d < 32
// turn by ang[d], and the other 32 pairs pass with the bias alone. With angle π/2 the pair (1, 0)
// becomes about (0, 1). Query and key turn by the same angle, so in exact arithmetic their dot
// product within a row does not change.
void mamba3_rotate_row(const float* bcc, const float* bcb, const float* c_bias, const float* b_bias,
                       const float* ang, float* oq, float* ok) {
  for (std::int64_t d = 0; d < P; ++d) {
    const float qa = flush(flush(bcc[2 * d]) + flush(c_bias[2 * d]));
    const float qb = flush(flush(bcc[2 * d + 1]) + flush(c_bias[2 * d + 1]));
    const float ka = flush(flush(bcb[2 * d]) + flush(b_bias[2 * d]));
    const float kb = flush(flush(bcb[2 * d + 1]) + flush(b_bias[2 * d + 1]));
    if (d < R) {
      float sn, cs;
      mamba3_sincos(flush(ang[d]), sn, cs);
      oq[2 * d] = flush(flush(qa * cs) - flush(qb * sn));
      oq[2 * d + 1] = flush(flush(qb * cs) + flush(qa * sn));
      ok[2 * d] = flush(flush(ka * cs) - flush(kb * sn));
      ok[2 * d + 1] = flush(flush(kb * cs) + flush(ka * sn));
    } else {
      oq[2 * d] = qa;
      oq[2 * d + 1] = qb;
      ok[2 * d] = ka;
      ok[2 * d + 1] = kb;
    }
  }
}

// Takes the product of the biased but unrotated rows, which is enough because the rotation in
// mamba3_rotate_row cancels out within one row.
float mamba3_qk_dot(const float* bcc, const float* bcb, const float* c_bias, const float* b_bias) {
  float acc = 0.0f;
  for (std::int64_t n = 0; n < N; ++n) {
    const float qv = flush(flush(bcc[n]) + flush(c_bias[n]));
    const float kv = flush(flush(bcb[n]) + flush(b_bias[n]));
    acc = flush(std::fma(qv, kv, acc));
  }
  return acc;
}

Mamba3State::Mamba3State(std::int64_t B_, const Mamba3Dims& dims)
    : B(B_), d_model(dims.d_model), d_inner(dims.d_inner), nheads(dims.nheads),
      theta(zeros(B_ * dims.nheads * R)), h(zeros(B_ * dims.nheads * P * N)),
      buf_qrot(zeros(B_ * Q * dims.nheads * N)), buf_krot(zeros(B_ * Q * dims.nheads * N)),
      buf_v(zeros(B_ * Q * dims.nheads * P)), buf_dt(zeros(B_ * Q * dims.nheads)),
      buf_sig(zeros(B_ * Q * dims.nheads)), buf_adt(zeros(B_ * Q * dims.nheads)),
      input_states_k(zeros(B_ * dims.nheads * N)), input_states_v(zeros(B_ * dims.nheads * P)) {}

void Mamba3State::set_input_states(std::span<const float> theta_in, std::span<const float> h_in,
                                   std::span<const float> k, std::span<const float> v) {
  const std::string who = "Mamba3State.set_input_states: ";
  // A block call leaves between 1 and 64 rows in the buffer, so this can succeed only before the
  // first call on a state.
  if (buf_len != 0) {
    throw Refusal(who + "the state is mid-sequence (buf_len = " + std::to_string(buf_len) +
                  "); Input_States only has upstream meaning on a fresh state");
  }
  if (theta_in.size() != theta.size() || h_in.size() != h.size()) throw Refusal(who + "theta/h size mismatch");
  if (k.size() != input_states_k.size() || v.size() != input_states_v.size()) throw Refusal(who + "k/v size mismatch");
  std::copy(theta_in.begin(), theta_in.end(), theta.begin());
  std::copy(h_in.begin(), h_in.end(), h.begin());
  std::copy(k.begin(), k.end(), input_states_k.begin());
  std::copy(v.begin(), v.end(), input_states_v.begin());
  pending = true;
}

Mamba3Stages mamba3_block_oracle(const Mamba3Weights& w, std::span<const float> x, std::int64_t B, std::int64_t L,
                                 Mamba3State& st) {
  const Mamba3Dims& dims = w.dims;
  const std::int64_t dm = dims.d_model, di = dims.d_inner, nh = dims.nheads, W = dims.in_proj_width();
  // Unlike in Mamba-2, buf_len may equal Q: a full last chunk stays in the buffer until a row
  // follows it.
  if (B < 1 || L < 1 || dm < 32 || di != 2 * dm || di != P * nh || st.B != B || st.d_model != dm ||
      st.d_inner != di || st.nheads != nh || st.buf_len < 0 || st.buf_len > Q) {
    DERUZO_ABORT("mamba3_block_oracle: bad dimensions or buffer length");
  }
  require_len(w.norm_weight.size(), dm, "norm.weight");
  require_len(w.in_proj_weight.size(), W * dm, "in_proj.weight");
  require_len(w.dt_bias.size(), nh, "dt_bias");
  require_len(w.B_norm_weight.size(), N, "B_norm.weight");
  require_len(w.C_norm_weight.size(), N, "C_norm.weight");
  require_len(w.B_bias.size(), nh * N, "B_bias");
  require_len(w.C_bias.size(), nh * N, "C_bias");
  require_len(w.D.size(), nh, "D");
  require_len(w.out_proj_weight.size(), dm * di, "out_proj.weight");
  require_len(st.theta.size(), B * nh * R, "state.theta");
  require_len(st.h.size(), B * nh * P * N, "state.h");
  require_len(st.buf_qrot.size(), B * Q * nh * N, "state.buf_qrot");
  require_len(st.buf_krot.size(), B * Q * nh * N, "state.buf_krot");
  require_len(st.buf_v.size(), B * Q * nh * P, "state.buf_v");
  require_len(st.buf_dt.size(), B * Q * nh, "state.buf_dt");
  require_len(st.buf_sig.size(), B * Q * nh, "state.buf_sig");
  require_len(st.buf_adt.size(), B * Q * nh, "state.buf_adt");
  require_len(st.input_states_k.size(), B * nh * N, "input_states.k");
  require_len(st.input_states_v.size(), B * nh * P, "input_states.v");

  refuse_nonfinite("x", x);
  refuse_nonfinite("norm.weight", w.norm_weight);
  refuse_nonfinite("in_proj.weight", w.in_proj_weight);
  refuse_nonfinite("dt_bias", w.dt_bias);
  refuse_nonfinite("B_norm.weight", w.B_norm_weight);
  refuse_nonfinite("C_norm.weight", w.C_norm_weight);
  refuse_nonfinite("B_bias", w.B_bias);
  refuse_nonfinite("C_bias", w.C_bias);
  refuse_nonfinite("D", w.D);
  refuse_nonfinite("out_proj.weight", w.out_proj_weight);
  refuse_nonfinite("state.theta", st.theta);
  refuse_nonfinite("state.h", st.h);
  refuse_nonfinite("state.buf_qrot", st.buf_qrot);
  refuse_nonfinite("state.buf_krot", st.buf_krot);
  refuse_nonfinite("state.buf_v", st.buf_v);
  refuse_nonfinite("state.buf_dt", st.buf_dt);
  refuse_nonfinite("state.buf_sig", st.buf_sig);
  refuse_nonfinite("state.buf_adt", st.buf_adt);
  if (st.pending) {
    refuse_nonfinite("input_states.k", st.input_states_k);
    refuse_nonfinite("input_states.v", st.input_states_v);
  }
  const std::int64_t M = B * L;
  if (static_cast<std::int64_t>(x.size()) != M * dm) {
    throw Refusal("mamba3_block_oracle: " + std::to_string(x.size()) + " input values for B = " + std::to_string(B) +
                  ", l = " + std::to_string(L) + ", d_model = " + std::to_string(dm));
  }

  using core::host_lanes::host_tick;
  const bool on = core::host_lanes::host_block_timing_on();
  std::int64_t tick = core::host_lanes::host_now();
  // With d_model = 32 (one head) the offsets are x 64, B 128, C 256, dt 384, a 385, trap 386 and
  // angles 387, and the 32 angles end at the row width 419.
  const std::int64_t c_x = di, c_b = 2 * di, c_c = 2 * di + N, c_dt = 2 * di + 256, c_a = c_dt + nh,
                     c_trap = c_a + nh, c_ang = c_trap + nh;

  Mamba3Stages s;
  rms_norm_rows(x, M, dm, w.norm_weight, 6 * dm, s.nsq, s.nout);
  tick = host_tick(on, tick, "m3.norm");
  s.proj = gemm::host::gemm_host_rows(s.nout, w.in_proj_weight, 1, M, W, dm, false);
  tick = host_tick(on, tick, "m3.in_proj");
  const std::vector<float>& proj = s.proj;

  const std::int64_t hchunk = stage_tasks(M, 8 * nh);
  s.aout = zeros(M * nh);
  s.dtout = zeros(M * nh);
  run_stage(M, hchunk, [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      for (std::int64_t h = 0; h < nh; ++h) {
        s.aout[m * nh + h] = mamba3_decay_rate(proj[m * W + c_a + h]);
        s.dtout[m * nh + h] = softplus(flush(flush(proj[m * W + c_dt + h]) + flush(w.dt_bias[h])));
      }
    }
  });
  tick = host_tick(on, tick, "m3.a_dt");

  s.bcb = zeros(M * N);
  s.bcc = zeros(M * N);
  run_stage(M, stage_tasks(M, 1024), [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m)
      mamba3_bc_norm_row(proj.data() + m * W + c_b, proj.data() + m * W + c_c, w.B_norm_weight.data(),
                         w.C_norm_weight.data(), s.bcb.data() + m * N, s.bcc.data() + m * N);
  });
  tick = host_tick(on, tick, "m3.bc_norm");

  // Working sequence: the open chunk's rows, then the new tokens.
  const std::int64_t q0 = st.buf_len, T = q0 + L, nc = std::max<std::int64_t>(1, (T + Q - 1) / Q);
  s.q0 = q0;
  s.t_work = T;
  s.nc = nc;
  const std::int64_t BT = B * T;
  std::vector<float> rotq = zeros(BT * nh * N), rotk = zeros(BT * nh * N), vw = zeros(BT * nh * P),
                     dtw = zeros(BT * nh), sigw = zeros(BT * nh), adtw = zeros(BT * nh);
  for (std::int64_t b = 0; b < B; ++b) {
    // Buffers have room for Q rows per sequence and the working lists for T, so the q0 live rows
    // move from row b·Q to row b·T.
    auto carry = [&](const std::vector<float>& buf, std::vector<float>& work, std::int64_t width) {
      std::copy(buf.begin() + b * Q * width, buf.begin() + (b * Q + q0) * width, work.begin() + b * T * width);
    };
    carry(st.buf_qrot, rotq, nh * N);
    carry(st.buf_krot, rotk, nh * N);
    carry(st.buf_v, vw, nh * P);
    carry(st.buf_dt, dtw, nh);
    carry(st.buf_sig, sigw, nh);
    carry(st.buf_adt, adtw, nh);
  }
  // Maps new row m = b·L + i to its row in the working sequence: with L = 3, q0 = 2 and T = 5, m =
  // 4 is row 1 of sequence 1 and maps to 5 + 2 + 1 = 8.
  auto work_row = [&](std::int64_t m) { return (m / L) * T + q0 + m % L; };
  const std::int64_t mchunk = stage_tasks(M, 128 * nh);
  run_stage(M, mchunk, [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      const std::int64_t wr = work_row(m);
      std::copy(s.dtout.begin() + m * nh, s.dtout.begin() + (m + 1) * nh, dtw.begin() + wr * nh);
      std::copy(proj.begin() + m * W + c_x, proj.begin() + m * W + c_x + nh * P, vw.begin() + wr * nh * P);
    }
  });
  tick = host_tick(on, tick, "m3.working_seq");

  s.adtout = zeros(M * nh);
  s.tsig = zeros(M * nh);
  run_stage(M, hchunk, [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      const std::int64_t wr = work_row(m);
      for (std::int64_t h = 0; h < nh; ++h) {
        const std::int64_t wi = wr * nh + h;
        const float adt = flush(flush(dtw[wi]) * flush(s.aout[m * nh + h]));
        adtw[wi] = s.adtout[m * nh + h] = adt;
        const float r = flush(proj[m * W + c_trap + h]);
        // A sigmoid: r = 0 gives 0.5. NaN is passed on unchanged instead of going through the
        // exponential.
        const float sig = std::isnan(r) ? r : flush(1.0f / flush(1.0f + portable_expf(-r)));
        sigw[wi] = s.tsig[m * nh + h] = sig;
      }
    }
  });
  tick = host_tick(on, tick, "m3.adt_sigma");

  std::vector<float> gam = zeros(BT * nh), scl = zeros(BT * nh);
  const std::int64_t wchunk = stage_tasks(BT, 768 * nh);
  // Splits a row's step between two keys: the sigma share weights the row's own key and the rest
  // the key before it. With dt 0.1 and sigma 0.5 here, and 0.2 and 0.25 in the next row, g = 0.05,
  // bt = 0.15 and the scale is 0.2.
  run_stage(BT, wchunk, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      // The last row has no successor yet, and wi + nh would read the next sequence or past the
      // end. When the next call brings the successor, this row comes from the buffer and gets its
      // full scale; for this the buffers hold dt, sigma and the unscaled keys.
      const bool last = r % T == T - 1;
      for (std::int64_t h = 0; h < nh; ++h) {
        const std::int64_t wi = r * nh + h;
        const float g = flush(flush(dtw[wi]) * flush(sigw[wi]));
        const float bt = last ? 0.0f : flush(flush(dtw[wi + nh]) * flush(1.0f - flush(sigw[wi + nh])));
        gam[wi] = g;
        scl[wi] = flush(g + bt);
      }
    }
  });
  s.scl_new = zeros(M * nh);
  for (std::int64_t m = 0; m < M; ++m)
    std::copy(scl.begin() + work_row(m) * nh, scl.begin() + (work_row(m) + 1) * nh, s.scl_new.begin() + m * nh);
  tick = host_tick(on, tick, "m3.gamma_scale");

  // Angles advance in the call's own list; the state takes it once the scan has passed.
  std::vector<float> theta = st.theta;
  s.ang = zeros(M * nh * R);
  s.thl = zeros(B * nh * R);
  // An angle depends on the row before, so the tasks split by (sequence, head) and walk the rows
  // in order. The tanh input is common to the heads, the step is the head's own and is read from
  // dtw, which must already hold the new rows.
  run_stage(B * nh, stage_tasks(B * nh, 768 * L), [&](std::int64_t p0, std::int64_t p1) {
    for (std::int64_t pr = p0; pr < p1; ++pr) {
      const std::int64_t b = pr / nh, h = pr % nh;
      for (std::int64_t k = 0; k < R; ++k) {
        float th = flush(theta[pr * R + k]);
        for (std::int64_t i = 0; i < L; ++i) {
          const std::int64_t m = b * L + i;
          const float g = deruzo::checks::numerics::portable_tanhf(flush(proj[m * W + c_ang + k]));
          th = mamba3_angle_step(th, g, dtw[(b * T + q0 + i) * nh + h]);
          s.ang[(m * nh + h) * R + k] = th;
        }
        theta[pr * R + k] = th;
        s.thl[pr * R + k] = th;
      }
    }
  });
  tick = host_tick(on, tick, "m3.angle");

  const std::int64_t rchunk = stage_tasks(M, 3072 * nh);
  run_stage(M, rchunk, [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      const std::int64_t wr = work_row(m);
      for (std::int64_t h = 0; h < nh; ++h)
        mamba3_rotate_row(s.bcc.data() + m * N, s.bcb.data() + m * N, w.C_bias.data() + h * N,
                          w.B_bias.data() + h * N, s.ang.data() + (m * nh + h) * R,
                          rotq.data() + (wr * nh + h) * N, rotk.data() + (wr * nh + h) * N);
    }
  });
  s.rotq_out = zeros(M * nh * N);
  s.rotk_out = zeros(M * nh * N);
  run_stage(M, mchunk, [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      const std::int64_t wr = work_row(m);
      std::copy(rotq.begin() + wr * nh * N, rotq.begin() + (wr + 1) * nh * N, s.rotq_out.begin() + m * nh * N);
      std::copy(rotk.begin() + wr * nh * N, rotk.begin() + (wr + 1) * nh * N, s.rotk_out.begin() + m * nh * N);
    }
  });
  tick = host_tick(on, tick, "m3.rotation");

  s.qkd = zeros(M * nh);
  run_stage(M, rchunk, [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      const std::int64_t wr = work_row(m);
      for (std::int64_t h = 0; h < nh; ++h) {
        const float acc = mamba3_qk_dot(s.bcc.data() + m * N, s.bcb.data() + m * N, w.C_bias.data() + h * N,
                                        w.B_bias.data() + h * N);
        // The row's product with its own key takes gam alone. The other part of scl comes from the
        // following row's step.
        s.qkd[m * nh + h] = flush(flush(acc) * gam[wr * nh + h]);
      }
    }
  });
  tick = host_tick(on, tick, "m3.qkdot");

  std::vector<float> ksw = zeros(BT * nh * N);
  // Runs over the buffered rows as well, because the last of them has a new scale.
  run_stage(BT, wchunk, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r)
      for (std::int64_t h = 0; h < nh; ++h) {
        const std::int64_t wi = r * nh + h;
        for (std::int64_t n = 0; n < N; ++n) ksw[wi * N + n] = flush(flush(rotk[wi * N + n]) * scl[wi]);
      }
  });
  s.kso = zeros(M * nh * N);
  run_stage(M, mchunk, [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      const std::int64_t wr = work_row(m);
      std::copy(ksw.begin() + wr * nh * N, ksw.begin() + (wr + 1) * nh * N, s.kso.begin() + m * nh * N);
    }
  });
  tick = host_tick(on, tick, "m3.kscale");

  auto chunk_len = [&](std::int64_t c) { return std::min(T - Q * c, Q); };
  s.dacs = zeros(B * nh * nc * Q);
  run_stage(B * nh * nc, stage_tasks(B * nh * nc, 128), [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::int64_t b = r / (nh * nc), h = (r / nc) % nh, c = r % nc, len = chunk_len(c);
      // The sum starts again in each chunk and stays flat after its last row: -0.1, -0.2 with len
      // = 2 gives -0.1, -0.3, -0.3 and so on.
      float sum = 0.0f;
      for (std::int64_t i = 0; i < Q; ++i) {
        if (i < len) sum = flush(sum + flush(adtw[(b * T + Q * c + i) * nh + h]));
        s.dacs[r * Q + i] = sum;
      }
    }
  });
  tick = host_tick(on, tick, "m3.cumsum");

  s.segl = zeros(B * nc * nh * Q * Q);
  run_stage(B * nc * nh, stage_tasks(B * nc * nh, 12288), [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::int64_t b = r / (nc * nh), c = (r / nh) % nc, h = r % nh, len = chunk_len(c);
      float* seg = s.segl.data() + r * Q * Q;
      // Entry (i, j) is exp(adt[j+1] + … + adt[i]) for i > j; with adt[1] = -0.2 and adt[2] = -0.3
      // column 0 has exp(-0.2) and exp(-0.5) in rows 1 and 2. The diagonal stays zero, as a row's
      // own product is held apart in qkd.
      for (std::int64_t j = 0; j + 1 < Q; ++j) {
        float sum = 0.0f;
        for (std::int64_t i = j + 1; i < Q; ++i) {
          if (i < len) sum = flush(sum + flush(adtw[(b * T + Q * c + i) * nh + h]));
          seg[i * Q + j] = flush(portable_expf(sum));
        }
      }
    }
  });
  tick = host_tick(on, tick, "m3.decay");

  // Pending input states fold into the call's copy of h.
  std::vector<float> h_in = st.h;
  if (st.pending) {
    for (std::int64_t b = 0; b < B; ++b)
      for (std::int64_t h = 0; h < nh; ++h) {
        const std::int64_t w0 = (b * T) * nh + h;
        // The share of the first row's step that belongs to the key before it, which lives in the
        // input states rather than in the sequence: dt 0.2 and sigma 0.25 give 0.15.
        const float coef = flush(flush(dtw[w0]) * flush(1.0f - flush(sigw[w0])));
        const std::int64_t pr = b * nh + h;
        for (std::int64_t p = 0; p < P; ++p)
          for (std::int64_t n = 0; n < N; ++n) {
            float& hv = h_in[(pr * P + p) * N + n];
            const float kv = flush(flush(st.input_states_v[pr * P + p]) * flush(st.input_states_k[pr * N + n]));
            hv = flush(flush(coef * kv) + flush(hv));
          }
      }
  }
  tick = host_tick(on, tick, "m3.pending");

  const std::int64_t pblocks = mamba3_inter_pblocks(B, nh);
  std::vector<float> ksa;
  // Gathers a head's scaled keys of one chunk into adjacent rows, where ksw has the heads of a row
  // side by side. Rows after the chunk's end stay zero, and with one block the list stays empty.
  if (pblocks > 1) {
    ksa = zeros(B * nh * nc * Q * N);
    run_stage(B * nh * nc, stage_tasks(B * nh * nc, 1 << 14), [&](std::int64_t r0, std::int64_t r1) {
      for (std::int64_t r = r0; r < r1; ++r) {
        const std::int64_t b = r / (nh * nc), h = (r / nc) % nh, c = r % nc, len = chunk_len(c);
        for (std::int64_t i = 0; i < len; ++i) {
          const float* src = ksw.data() + ((b * T + Q * c + i) * nh + h) * N;
          std::copy(src, src + N, ksa.begin() + (r * Q + i) * N);
        }
      }
    });
  }
  const Mamba3ScanInputs in{B, T, L, nh, nc, q0, W, rotq, ksw, vw, s.dacs, s.segl, ksa, s.qkd, w.D, proj};
  s.pass = zeros(B * nc * nh * P * N);
  s.hlast = zeros(B * nh * P * N);
  std::vector<float> h_new = h_in;
  std::atomic<bool> failed{false};
  const std::int64_t inter_tasks =
      pblocks == 1 ? stage_tasks(B * nh, nc << 21) : stage_tasks(pblocks * B * nh, ((P + pblocks - 1) / pblocks) * nc << 15);
  mamba3_inter_chunk(in, h_in, pblocks, inter_tasks, s.pass, s.hlast, h_new, failed);
  // Nothing in st has been written up to here, so a refusal leaves the state as it was.
  if (failed.load()) throw Refusal("mamba3_block_oracle: the inter-chunk product refused its operands");
  st.theta = std::move(theta);
  st.h = std::move(h_new);
  // Cleared so that a later call does not add the same input states again.
  if (st.pending) {
    st.pending = false;
    std::fill(st.input_states_k.begin(), st.input_states_k.end(), 0.0f);
    std::fill(st.input_states_v.begin(), st.input_states_v.end(), 0.0f);
  }
  tick = host_tick(on, tick, "m3.inter_chunk");

  s.yintra = zeros(M * nh * P);
  s.ystate = zeros(M * nh * P);
  s.skip = zeros(M * nh * P);
  s.gate = zeros(M * nh * P);
  mamba3_chunk_attention(in, s.pass, stage_tasks(B * nc * nh, 1 << 21), s.yintra, s.ystate, s.skip, s.gate);
  tick = host_tick(on, tick, "m3.chunk_attention");

  s.k_last = zeros(B * nh * N);
  s.v_last = zeros(B * nh * P);
  // Counts the rows of the last chunk from 1 to 64: T = 128 gives 64, where T % Q would give 0 and
  // drop a chunk whose last key scale is still open.
  const std::int64_t rr = T - (nc - 1) * Q;
  for (std::int64_t b = 0; b < B; ++b) {
    const std::int64_t lastrow = b * T + T - 1;
    std::copy(rotk.begin() + lastrow * nh * N, rotk.begin() + (lastrow + 1) * nh * N, s.k_last.begin() + b * nh * N);
    std::copy(vw.begin() + lastrow * nh * P, vw.begin() + (lastrow + 1) * nh * P, s.v_last.begin() + b * nh * P);
    // Moves the last chunk to the front of the buffer. Rows from rr on keep old values: carry does
    // not read them, though refuse_nonfinite still does.
    auto keep = [&](const std::vector<float>& work, std::vector<float>& buf, std::int64_t width) {
      const std::int64_t from = b * T + (nc - 1) * Q;
      std::copy(work.begin() + from * width, work.begin() + (from + rr) * width, buf.begin() + b * Q * width);
    };
    keep(rotq, st.buf_qrot, nh * N);
    keep(rotk, st.buf_krot, nh * N);
    keep(vw, st.buf_v, nh * P);
    keep(dtw, st.buf_dt, nh);
    keep(sigw, st.buf_sig, nh);
    keep(adtw, st.buf_adt, nh);
  }
  st.buf_len = rr;
  tick = host_tick(on, tick, "m3.reports_buffer");

  // gate has nh·P = d_inner columns, so it goes straight into the projection.
  s.outp = gemm::host::gemm_host_rows(s.gate, w.out_proj_weight, 1, M, dm, di, false);
  tick = host_tick(on, tick, "m3.out_proj");
  residual_add(x, s.outp, s.y);
  tick = host_tick(on, tick, "m3.residual");
  s.h_after = st.h;
  s.theta_after = st.theta;
  return s;
}

}  // namespace deruzo::mamba::checks
