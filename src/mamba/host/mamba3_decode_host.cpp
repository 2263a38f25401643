#include "mamba/host/mamba3_decode_host.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "core/float_ranges.hpp"
#include "common/flush.hpp"
#include "core/host_lanes.hpp"
#include "core/kept_floats.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_scanned_weights.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/decode_lanes.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mamba::host::mamba3_decode_host {

namespace {

namespace mc = mamba::checks;
using core::host_lanes::host_tick;
using deruzo::checks::numerics::portable_expf;
using gemm::host::ScannedBlock;
using gemm::host::ScannedProduct;
using i64 = std::int64_t;
constexpr i64 P = 64, Q = 64, R = 32, N = 128;

}  // namespace

Mamba3DecodeStep Mamba3DecodeStep::from_slots(std::span<const std::int64_t> a, std::int64_t B, std::int64_t d_model,
                                              std::int64_t buf_len, std::int64_t pending) {
  if (a.size() != 25) DERUZO_ABORT("mamba3 decode step: the slot list must hold 25 addresses");
  auto ptr = [&](std::size_t i) { return reinterpret_cast<float*>(static_cast<std::uintptr_t>(a[i])); };
  Mamba3DecodeStep s;
  s.x = ptr(0);
  for (std::size_t i = 0; i < 9; ++i) s.weights[i] = ptr(1 + i);
  for (std::size_t i = 0; i < 10; ++i) s.state[i] = ptr(10 + i);
  s.y = ptr(20);
  for (std::size_t i = 0; i < 4; ++i) s.out_states[i] = ptr(21 + i);
  s.B = B;
  s.d_model = d_model;
  s.buf_len = buf_len;
  s.pending = pending;
  return s;
}

bool mamba3_decode_fast(const Mamba3DecodeStep& s, std::int64_t& buf_len_out) {
  const i64 B = s.B, dm = s.d_model, q0 = s.buf_len;
  if (B < 1 || dm < 32 || dm % 32 != 0 || dm > (i64{1} << 40) || q0 < 0 || q0 > Q || s.pending != 0) return false;
  const i64 di = 2 * dm, nh = di / P, W = 2 * di + 256 + 3 * nh + 32;
  if (!core::float_count_fits({B, Q, nh, N}) || !core::float_count_fits({W, dm}) || !core::float_count_fits({B, W}))
    return false;
  if (s.x == nullptr || s.y == nullptr) return false;
  for (const float* p : s.weights)
    if (p == nullptr) return false;
  for (const float* p : s.state)
    if (p == nullptr) return false;
  for (const float* p : s.out_states)
    if (p == nullptr) return false;
  const i64 hn = nh * N, hp = nh * P;
  // Per sequence: theta, h, the six open-chunk buffers, input_states.k and .v, then the outputs.
  const i64 n_state[10] = {nh * R, hn * P, Q * hn, Q * hn, Q * hp, Q * nh, Q * nh, Q * nh, hn, hp};
  const i64 n_out[4] = {hn * P, hn, hp, nh * R};
  {
    core::FloatRange written[15];
    for (int i = 0; i < 10; ++i) written[i] = {s.state[i], B * n_state[i]};
    written[10] = {s.y, B * dm};
    for (int i = 0; i < 4; ++i) written[11 + i] = {s.out_states[i], B * n_out[i]};
    if (!core::float_ranges_disjoint(written)) return false;
  }

  const bool timing = core::host_lanes::host_block_timing_on();
  i64 tick = core::host_lanes::host_now();
  const i64 T = q0 + 1, nc = (T + Q - 1) / Q, rr = T - (nc - 1) * Q;
  const i64 c_x = di, c_b = 2 * di, c_c = 2 * di + N, c_dt = 2 * di + 256, c_a = c_dt + nh, c_trap = c_a + nh,
            c_ang = c_trap + nh;
  const i64 counts[] = {B * dm, B * dm, B,      B * W,       dm,          nh,          N,          N,
                        nh * N, nh * N, nh,     B * nh * R,  B * hn * P,  B * hn * P,  B * q0 * nh, B * q0 * nh,
                        B * q0 * nh, B * N, B * N, B * R, B * di,
                        B * dm, B * dm, B * hn, B * hn, B * nh, B * nh, B * nh, B * nh * R};
  const core::KeptLists l(core::KeptSlot::Call, counts);
  std::size_t at = 0;
  auto next = [&] { return l[at++]; };
  const auto x = next(), nrm = next(), stat = next(), proj = next(), norm_w = next(), dt_b = next(), bn_w = next(),
             cn_w = next(), b_bias = next(), c_bias = next(), dskip = next(), theta = next(), hrun = next(),
             hnew = next(), bdt = next(), bsig = next(), badt = next(),
             bcb = next(), bcc = next(), tanh_ang = next(), gate = next(), outp = next(), y = next(), nq = next(),
             nk = next(), ndt = next(), nsig = next(), nadt = next(), thl = next();

  // x and the small weights on this thread, in slot order.
  const float* const* w = s.weights;
  if (!core::copy_all_finite(x.data(), s.x, B * dm) || !core::copy_all_finite(norm_w.data(), w[0], dm) ||
      !core::copy_all_finite(dt_b.data(), w[2], nh) || !core::copy_all_finite(bn_w.data(), w[3], N) ||
      !core::copy_all_finite(cn_w.data(), w[4], N) || !core::copy_all_finite(b_bias.data(), w[5], nh * N) ||
      !core::copy_all_finite(c_bias.data(), w[6], nh * N) || !core::copy_all_finite(dskip.data(), w[7], nh))
    return false;
  mc::rms_norm_rows_into(x, B, dm, norm_w, 6 * dm, stat, nrm);

  // in_proj, with the carried state copied (the rows the step reads) or scanned (stale rows)
  // alongside. input_states.k and .v are not pending, so they are neither read nor changed.
  // The open chunk's rotated q rows are only scanned (the step reads the new one alone); its
  // k and v rows and the state are each read by one head only, so that head's task reads
  // them itself, once, into the core that uses them.
  {
    std::vector<ScannedBlock> blocks = {{s.state[0], theta.data(), B * n_state[0]}};
    // q rows are scanned whole; k and v leave their open rows to the heads; dt, sig and adt
    // copy theirs.
    float* own[3] = {bdt.data(), bsig.data(), badt.data()};
    for (i64 b = 0; b < B; ++b) {
      blocks.push_back({s.state[2] + b * Q * hn, nullptr, Q * hn});
      blocks.push_back({s.state[3] + (b * Q + q0) * hn, nullptr, (Q - q0) * hn});
      blocks.push_back({s.state[4] + (b * Q + q0) * hp, nullptr, (Q - q0) * hp});
      for (int i = 0; i < 3; ++i) {
        const float* open = s.state[5 + i] + b * Q * nh;
        blocks.push_back({open, own[i] + b * q0 * nh, q0 * nh});
        blocks.push_back({open + q0 * nh, nullptr, (Q - q0) * nh});
      }
    }
    const ScannedProduct p[1] = {{nrm.data(), w[1], proj.data(), B, W, dm}};
    std::vector<i64> first(1 + blocks.size());
    gemm::host::scanned_weights_run(p, blocks, first);
    for (const i64 f : first)
      if (f >= 0) return false;
  }
  tick = host_tick(timing, tick, "m3dec.in_proj_state_copy");

  // The new token's normalised B and C rows and its angle steps, shared by every head.
  for (i64 b = 0; b < B; ++b) {
    mc::mamba3_bc_norm_row(proj.data() + b * W + c_b, proj.data() + b * W + c_c, bn_w.data(), cn_w.data(),
                           bcb.data() + b * N, bcc.data() + b * N);
    for (i64 k = 0; k < R; ++k)
      tanh_ang[b * R + k] = deruzo::checks::numerics::portable_tanhf(flush(proj[b * W + c_ang + k]));
  }

  // The scan of each (sequence, head) pair: the new token's row, then the chunks of the
  // working window (the open chunk's rows and the new one) for the states and the output.
  const i64 pairs = B * nh;
  std::atomic<bool> refused{false};
  core::parallel_split(pairs, core::host_task_count(pairs), [&](i64 q_begin, i64 q_end) {
    const i64 task_counts[] = {Q + 1, Q + 1, Q + 1, Q + 1, Q + 1, 2 * Q * N, Q * P, P * N, Q, Q, Q, Q * P, P,
                               P, Q, Q, decode_lanes::row_panel_room(Q, N), Q * P};
    const core::KeptLists tl(core::KeptSlot::Task, task_counts);
    const auto dtw = tl[0], sigw = tl[1], adtw = tl[2], gam = tl[3], scl = tl[4], ksw = tl[5], A = tl[6],
               Z = tl[7], seg = tl[8], S = tl[9], J = tl[10], Vc = tl[11], Yi = tl[12], Ys = tl[13], cum = tl[14],
               dadt = tl[15], pan = tl[16], vown = tl[17];
    for (i64 pr = q_begin; pr < q_end; ++pr) {
      const i64 b = pr / nh, h = pr % nh;
      const float* pj = proj.data() + b * W;
      // The new token's step size, decay, trapezoid weight and angles.
      const float a_rate = mc::mamba3_decay_rate(pj[c_a + h]);
      const float dt = mc::softplus(flush(flush(pj[c_dt + h]) + flush(dt_b[h])));
      const float adt = flush(flush(dt) * flush(a_rate));
      const float rtrap = flush(pj[c_trap + h]);
      const float sig = std::isnan(rtrap) ? rtrap : flush(1.0f / flush(1.0f + portable_expf(-rtrap)));
      ndt[pr] = dt;
      nsig[pr] = sig;
      nadt[pr] = adt;
      for (i64 t = 0; t < q0; ++t) {
        const i64 wi = (b * q0 + t) * nh + h;
        dtw[t] = bdt[wi];
        sigw[t] = bsig[wi];
        adtw[t] = badt[wi];
      }
      dtw[q0] = dt;
      sigw[q0] = sig;
      adtw[q0] = adt;
      for (i64 t = 0; t < T; ++t) {
        const float g = flush(flush(dtw[t]) * flush(sigw[t]));
        const float bt = t == T - 1 ? 0.0f : flush(flush(dtw[t + 1]) * flush(1.0f - flush(sigw[t + 1])));
        gam[t] = g;
        scl[t] = flush(g + bt);
      }
      float ang[R];
      for (i64 k = 0; k < R; ++k) {
        ang[k] = mc::mamba3_angle_step(flush(theta[pr * R + k]), tanh_ang[b * R + k], dt);
        thl[pr * R + k] = ang[k];
      }
      // The new token's rotated q and k rows and its q·k term.
      float* oq = nq.data() + pr * N;
      float* ok = nk.data() + pr * N;
      const float* cbr = c_bias.data() + h * N;
      const float* bbr = b_bias.data() + h * N;
      mc::mamba3_rotate_row(bcc.data() + b * N, bcb.data() + b * N, cbr, bbr, ang, oq, ok);
      const float qk = mc::mamba3_qk_dot(bcc.data() + b * N, bcb.data() + b * N, cbr, bbr);
      const float qkd = flush(flush(qk) * gam[T - 1]);
      // Scaled keys of every working row; the open chunk's key and value rows of this head
      // and its state are read here, once, from the caller's buffers.
      bool hit = false;
      for (i64 t = 0; t < T; ++t) {
        float* out = ksw.data() + t * N;
        if (t < q0) {
          hit |= decode_lanes::scale_row_scanned(s.state[3] + (b * Q + t) * hn + h * N, scl[t], out, N);
        } else {
          decode_lanes::scale_row(ok, scl[t], out, N);
        }
      }
      for (i64 t = 0; t < q0; ++t)
        hit |= core::copy_first_nonfinite(vown.data() + t * P, s.state[4] + (b * Q + t) * hp + h * P, P) >= 0;
      auto vrow = [&](i64 t) { return t < q0 ? vown.data() + t * P : pj + c_x + h * P; };
      // The chunks: the state entering each (the last one's is what the output reads). With
      // one chunk the carried state is read once, in place, for q times it and its advance
      // into the running copy; with two it is copied first and advanced twice.
      const float* carried = s.state[1] + pr * P * N;
      float* H = hrun.data() + pr * P * N;
      if (nc == 2) hit |= core::copy_first_nonfinite(H, carried, P * N) >= 0;
      for (i64 c = 0; c < nc; ++c) {
        const i64 c0 = Q * c, len = std::min(T - c0, Q);
        const bool last = c == nc - 1;
        float sum = 0.0f;
        for (i64 i = 0; i < Q; ++i) {
          if (i < len) sum = flush(sum + flush(adtw[c0 + i]));
          cum[i] = sum;
        }
        const float tot = flush(cum[Q - 1]);
        // The new token is row len - 1 of the last chunk.
        const i64 i = len - 1;
        if (last) {
          for (i64 j = 0; j < len; ++j) dadt[j] = flush(adtw[c0 + j]);
          decode_lanes::last_decay_row(dadt.data(), len, seg.data());
          if (i > 0) decode_lanes::row_times_rows(oq, ksw.data() + c0 * N, i, N, S.data(), pan.data());
          std::fill(J.begin(), J.end(), 0.0f);
          for (i64 j = 0; j < i; ++j) J[j] = flush(flush(S[j]) * flush(seg[j]));
          for (i64 j = 0; j < len; ++j) std::memcpy(Vc.data() + j * P, vrow(c0 + j), P * sizeof(float));
          gemm::host::gemm_host_rows_into(J.data(), Vc.data(), Yi.data(), 0, 1, P, Q, false, len);
        }
        // Z = (w ∘ V)ᵀ · K over the chunk's rows, then H = e·H + Z.
        // Rows from len on are never read: the product stops there.
        for (i64 q = 0; q < len; ++q) {
          const float wq = flush(portable_expf(flush(tot - flush(cum[q]))));
          const float* v = vrow(c0 + q);
          decode_lanes::scale_row(v, wq, A.data() + q * P, P);
        }
        decode_lanes::product_on_this_thread(A.data(), ksw.data() + c0 * N, Z.data(), 2, P, N, Q, len);
        const float e = flush(portable_expf(tot));
        if (nc == 1) {
          hit |= decode_lanes::read_state_rows(carried, oq, Z.data(), e, H, Ys.data(), P, N);
        } else {
          if (last) decode_lanes::row_times_rows(oq, H, P, N, Ys.data(), pan.data());
          decode_lanes::advance_state(H, Z.data(), e, P * N);
        }
        if (c == 0 && nc == 2) std::memcpy(hnew.data() + pr * P * N, H, P * N * sizeof(float));
        if (last) {
          const float g = flush(portable_expf(flush(cum[i])));
          const float cf = flush(flush(dskip[h]) + qkd);
          const float* v = vrow(T - 1);
          const float* z = pj + h * P;
          float* gt = gate.data() + b * di + h * P;
          core::host_lanes::span_silu(std::span<const float>(z, P), 0, P, std::span<float>(gt, P), 0);
          for (i64 p = 0; p < P; ++p) {
            const float ys = flush(g * flush(Ys[p]));
            const float dd = flush(cf * flush(v[p]));
            const float sk = flush(flush(Yi[p] + ys) + dd);
            gt[p] = flush(sk * gt[p]);
          }
        }
      }
      if (hit) refused.store(true, std::memory_order_relaxed);
    }
  });
  if (refused.load(std::memory_order_relaxed)) return false;
  tick = host_tick(timing, tick, "m3dec.scan");

  {
    const ScannedProduct p[1] = {{gate.data(), w[8], outp.data(), B, dm, di}};
    i64 first[1];
    gemm::host::scanned_weights_run(p, {}, first);
    if (first[0] >= 0) return false;
  }
  mc::residual_add_into(x, outp, y);
  tick = host_tick(timing, tick, "m3dec.out_proj");

  // Every value has been read and checked: the outputs, then the state where it changes.
  // The scan state moves only when a chunk completes; the open-chunk buffers take the new
  // token in row rr - 1 (row 0 of a new chunk, else after the carried rows). All of it
  // leaves in one launch, the states head by head from the cores whose scan tasks wrote
  // them.
  const i64 row = rr - 1;
  std::vector<decode_lanes::CopyRange> states = {{s.out_states[0], hrun.data(), B * n_out[0]}};
  if (nc == 2) states.push_back({s.state[1], hnew.data(), B * n_state[1]});
  std::vector<decode_lanes::CopyRange> outs = {{s.y, y.data(), B * dm},
                                               {s.out_states[1], nk.data(), B * hn},
                                               {s.out_states[3], thl.data(), B * nh * R},
                                               {s.state[0], thl.data(), B * nh * R}};
  for (i64 b = 0; b < B; ++b) {
    const float* xb = proj.data() + b * W + c_x;
    outs.push_back({s.out_states[2] + b * hp, xb, hp});
    outs.push_back({s.state[2] + (b * Q + row) * hn, nq.data() + b * hn, hn});
    outs.push_back({s.state[3] + (b * Q + row) * hn, nk.data() + b * hn, hn});
    outs.push_back({s.state[4] + (b * Q + row) * hp, xb, hp});
    outs.push_back({s.state[5] + (b * Q + row) * nh, ndt.data() + b * nh, nh});
    outs.push_back({s.state[6] + (b * Q + row) * nh, nsig.data() + b * nh, nh});
    outs.push_back({s.state[7] + (b * Q + row) * nh, nadt.data() + b * nh, nh});
  }
  decode_lanes::copy_outs_by_item(states, pairs, outs);
  host_tick(timing, tick, "m3dec.write_back");
  buf_len_out = rr;
  return true;
}

}  // namespace deruzo::mamba::host::mamba3_decode_host
