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
#include "core/placement.hpp"
#include "gemm/host/gemm_scanned_weights.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/decode_lanes.hpp"

namespace deruzo::mamba::host::mamba3_decode_host {

namespace {

namespace mc = mamba::checks;
using core::host_lanes::host_tick;
using deruzo::checks::numerics::portable_expf;
using gemm::host::ScannedBlock;
using gemm::host::ScannedProduct;
using i64 = std::int64_t;
constexpr i64 P = 64, Q = 64, R = 32, N = 128;

// The written buffers, each with its length per sequence: the ten state lists (read, then
// written), y and the four output states.
#define M3_WRITTEN(X)   \
  X(theta, nh * R)      \
  X(h, hn * P)          \
  X(buf_qrot, Q * hn)   \
  X(buf_krot, Q * hn)   \
  X(buf_v, Q * hp)      \
  X(buf_dt, Q * nh)     \
  X(buf_sig, Q * nh)    \
  X(buf_adt, Q * nh)    \
  X(input_states_k, hn) \
  X(input_states_v, hp) \
  X(y, dm)              \
  X(h_last, hn * P)     \
  X(k_last, hn)         \
  X(v_last, hp)         \
  X(theta_last, nh * R)

// The call's working lists in block order, each with its length.
#define M3_LISTS(X)    \
  X(x, B * dm)         \
  X(nrm, B * dm)       \
  X(stat, B)           \
  X(proj, B * W)       \
  X(norm_w, dm)        \
  X(dt_b, nh)          \
  X(bn_w, N)           \
  X(cn_w, N)           \
  X(b_bias, nh * N)    \
  X(c_bias, nh * N)    \
  X(dskip, nh)         \
  X(theta, B * nh * R) \
  X(hrun, B * hn * P)  \
  X(hnew, B * hn * P)  \
  X(bdt, B * q0 * nh)  \
  X(bsig, B * q0 * nh) \
  X(badt, B * q0 * nh) \
  X(bcb, B * N)        \
  X(bcc, B * N)        \
  X(tanh_ang, B * R)   \
  X(gate, B * di)      \
  X(outp, B * dm)      \
  X(y, B * dm)         \
  X(nq, B * hn)        \
  X(nk, B * hn)        \
  X(ndt, B * nh)       \
  X(nsig, B * nh)      \
  X(nadt, B * nh)      \
  X(thl, B * nh * R)

struct Lists {
  M3_LISTS(DERUZO_KEPT_LIST)
};

// A scan task's working lists.
#define M3_TASK_LISTS(X)                     \
  X(dtw, Q + 1)                              \
  X(sigw, Q + 1)                             \
  X(adtw, Q + 1)                             \
  X(gam, Q + 1)                              \
  X(scl, Q + 1)                              \
  X(ksw, 2 * Q * N)                          \
  X(A, Q * P)                                \
  X(Z, P * N)                                \
  X(seg, Q)                                  \
  X(S, Q)                                    \
  X(J, Q)                                    \
  X(Vc, Q * P)                               \
  X(Yi, P)                                   \
  X(Ys, P)                                   \
  X(cum, Q)                                  \
  X(dadt, Q)                                 \
  X(pan, decode_lanes::row_panel_room(Q, N)) \
  X(vown, Q * P)

struct TaskLists {
  M3_TASK_LISTS(DERUZO_KEPT_LIST)
};

}  // namespace

Mamba3DecodeStep Mamba3DecodeStep::from_slots(std::span<const std::int64_t> a, std::int64_t B, std::int64_t d_model,
                                              std::int64_t buf_len, std::int64_t pending) {
  return core::step_from_slots<25>(
      a, "mamba3 decode step: the slot list must hold 25 addresses",
      Mamba3DecodeStep{.B = B, .d_model = d_model, .buf_len = buf_len, .pending = pending});
}

bool mamba3_decode_fast(const Mamba3DecodeStep& s, std::int64_t& buf_len_out) {
  bool shared = false;
  return mamba3_decode_fast(s, buf_len_out, shared);
}

bool mamba3_decode_fast(const Mamba3DecodeStep& s, std::int64_t& buf_len_out, bool& shared) {
  shared = false;
  const i64 B = s.B, dm = s.d_model, q0 = s.buf_len;
  if (B < 1 || dm < 32 || dm % 32 != 0 || dm > (i64{1} << 40) || q0 < 0 || q0 > Q || s.pending != 0) return false;
  const i64 di = 2 * dm, nh = di / P, W = 2 * di + 256 + 3 * nh + 32;
  if (!core::float_count_fits({B, Q, nh, N}) || !core::float_count_fits({W, dm}) || !core::float_count_fits({B, W}))
    return false;
  if (!core::all_slots_set(s)) return false;
  const i64 hn = nh * N, hp = nh * P;
  {
    // Every buffer of the step by the one placement rule: the fifteen written (the state
    // lists are read, then written, and listed once) and the ten read. Every input is read
    // (the state, the small weights and x copied, the two projections' weights read by their
    // products) before the write-back stores anything, so only written buffers over each
    // other meet: those hand the step back, to run under the one-worker scope.
    core::Placement placed;
#define M3_PLACED(name, count) placed.write(s.name, B * (count));
    M3_WRITTEN(M3_PLACED)
#undef M3_PLACED
    placed.read(s.x, B * dm)
        .read(s.norm_weight, dm)
        .read(s.in_proj_weight, W * dm)
        .read(s.dt_bias, nh)
        .read(s.B_norm_weight, N)
        .read(s.C_norm_weight, N)
        .read(s.B_bias, nh * N)
        .read(s.C_bias, nh * N)
        .read(s.D, nh)
        .read(s.out_proj_weight, dm * di)
        .reads_first();
    if (!placed.apart()) {
      shared = true;
      return false;
    }
  }

  const bool timing = core::host_lanes::host_block_timing_on();
  i64 tick = core::host_lanes::host_now();
  const i64 T = q0 + 1, nc = (T + Q - 1) / Q, rr = T - (nc - 1) * Q;
  const i64 c_x = di, c_b = 2 * di, c_c = 2 * di + N, c_dt = 2 * di + 256, c_a = c_dt + nh, c_trap = c_a + nh,
            c_ang = c_trap + nh;
  const i64 counts[] = {M3_LISTS(DERUZO_KEPT_COUNT)};
  const core::KeptNamed<Lists> kept(core::KeptSlot::Call, counts);
  const Lists& l = kept.lists();

  // x and the small weights on this thread, in slot order.
  if (!core::copy_all_finite(l.x.data(), s.x, B * dm) || !core::copy_all_finite(l.norm_w.data(), s.norm_weight, dm) ||
      !core::copy_all_finite(l.dt_b.data(), s.dt_bias, nh) ||
      !core::copy_all_finite(l.bn_w.data(), s.B_norm_weight, N) ||
      !core::copy_all_finite(l.cn_w.data(), s.C_norm_weight, N) ||
      !core::copy_all_finite(l.b_bias.data(), s.B_bias, nh * N) ||
      !core::copy_all_finite(l.c_bias.data(), s.C_bias, nh * N) || !core::copy_all_finite(l.dskip.data(), s.D, nh))
    return false;
  mc::rms_norm_rows_into(l.x, B, dm, l.norm_w, 6 * dm, l.stat, l.nrm);

  // in_proj, with the carried state copied (the rows the step reads) or scanned (stale rows)
  // alongside. input_states.k and .v are not pending, so they are neither read nor changed.
  // The open chunk's rotated q rows are only scanned (the step reads the new one alone); its
  // k and v rows and the state are each read by one head only, so that head's task reads
  // them itself, once, into the core that uses them.
  {
    std::vector<ScannedBlock> blocks = {{s.theta, l.theta.data(), B * nh * R}};
    // q rows are scanned whole; k and v leave their open rows to the heads; dt, sig and adt
    // copy theirs.
    const float* const buf[3] = {s.buf_dt, s.buf_sig, s.buf_adt};
    float* own[3] = {l.bdt.data(), l.bsig.data(), l.badt.data()};
    for (i64 b = 0; b < B; ++b) {
      blocks.push_back({s.buf_qrot + b * Q * hn, nullptr, Q * hn});
      blocks.push_back({s.buf_krot + (b * Q + q0) * hn, nullptr, (Q - q0) * hn});
      blocks.push_back({s.buf_v + (b * Q + q0) * hp, nullptr, (Q - q0) * hp});
      for (int i = 0; i < 3; ++i) {
        const float* open = buf[i] + b * Q * nh;
        blocks.push_back({open, own[i] + b * q0 * nh, q0 * nh});
        blocks.push_back({open + q0 * nh, nullptr, (Q - q0) * nh});
      }
    }
    const ScannedProduct p[1] = {{l.nrm.data(), s.in_proj_weight, l.proj.data(), B, W, dm}};
    std::vector<i64> first(1 + blocks.size());
    gemm::host::scanned_weights_run(p, blocks, first);
    for (const i64 f : first)
      if (f >= 0) return false;
  }
  tick = host_tick(timing, tick, "m3dec.in_proj_state_copy");

  // The new token's normalised B and C rows and its angle steps, shared by every head.
  for (i64 b = 0; b < B; ++b) {
    mc::mamba3_bc_norm_row(l.proj.data() + b * W + c_b, l.proj.data() + b * W + c_c, l.bn_w.data(), l.cn_w.data(),
                           l.bcb.data() + b * N, l.bcc.data() + b * N);
    for (i64 k = 0; k < R; ++k)
      l.tanh_ang[b * R + k] = deruzo::checks::numerics::portable_tanhf(flush(l.proj[b * W + c_ang + k]));
  }

  // The scan of each (sequence, head) pair: the new token's row, then the chunks of the
  // working window (the open chunk's rows and the new one) for the states and the output.
  const i64 pairs = B * nh;
  std::atomic<bool> refused{false};
  core::parallel_split(pairs, core::host_task_count(pairs), [&](i64 q_begin, i64 q_end) {
    const i64 task_counts[] = {M3_TASK_LISTS(DERUZO_KEPT_COUNT)};
    const core::KeptNamed<TaskLists> task_kept(core::KeptSlot::Task, task_counts);
    const TaskLists& tl = task_kept.lists();
    for (i64 pr = q_begin; pr < q_end; ++pr) {
      const i64 b = pr / nh, h = pr % nh;
      const float* pj = l.proj.data() + b * W;
      // The new token's step size, decay, trapezoid weight and angles.
      const float a_rate = mc::mamba3_decay_rate(pj[c_a + h]);
      const float dt = mc::softplus(flush(flush(pj[c_dt + h]) + flush(l.dt_b[h])));
      const float adt = flush(flush(dt) * flush(a_rate));
      const float rtrap = flush(pj[c_trap + h]);
      const float sig = std::isnan(rtrap) ? rtrap : flush(1.0f / flush(1.0f + portable_expf(-rtrap)));
      l.ndt[pr] = dt;
      l.nsig[pr] = sig;
      l.nadt[pr] = adt;
      for (i64 t = 0; t < q0; ++t) {
        const i64 wi = (b * q0 + t) * nh + h;
        tl.dtw[t] = l.bdt[wi];
        tl.sigw[t] = l.bsig[wi];
        tl.adtw[t] = l.badt[wi];
      }
      tl.dtw[q0] = dt;
      tl.sigw[q0] = sig;
      tl.adtw[q0] = adt;
      for (i64 t = 0; t < T; ++t) {
        const float g = flush(flush(tl.dtw[t]) * flush(tl.sigw[t]));
        const float bt = t == T - 1 ? 0.0f : flush(flush(tl.dtw[t + 1]) * flush(1.0f - flush(tl.sigw[t + 1])));
        tl.gam[t] = g;
        tl.scl[t] = flush(g + bt);
      }
      float ang[R];
      for (i64 k = 0; k < R; ++k) {
        ang[k] = mc::mamba3_angle_step(flush(l.theta[pr * R + k]), l.tanh_ang[b * R + k], dt);
        l.thl[pr * R + k] = ang[k];
      }
      // The new token's rotated q and k rows and its q·k term.
      float* oq = l.nq.data() + pr * N;
      float* ok = l.nk.data() + pr * N;
      const float* cbr = l.c_bias.data() + h * N;
      const float* bbr = l.b_bias.data() + h * N;
      mc::mamba3_rotate_row(l.bcc.data() + b * N, l.bcb.data() + b * N, cbr, bbr, ang, oq, ok);
      const float qk = mc::mamba3_qk_dot(l.bcc.data() + b * N, l.bcb.data() + b * N, cbr, bbr);
      const float qkd = flush(flush(qk) * tl.gam[T - 1]);
      // Scaled keys of every working row; the open chunk's key and value rows of this head
      // and its state are read here, once, from the caller's buffers.
      bool hit = false;
      for (i64 t = 0; t < T; ++t) {
        float* out = tl.ksw.data() + t * N;
        if (t < q0) {
          hit |= decode_lanes::scale_row_scanned(s.buf_krot + (b * Q + t) * hn + h * N, tl.scl[t], out, N);
        } else {
          decode_lanes::scale_row(ok, tl.scl[t], out, N);
        }
      }
      for (i64 t = 0; t < q0; ++t)
        hit |= core::copy_first_nonfinite(tl.vown.data() + t * P, s.buf_v + (b * Q + t) * hp + h * P, P) >= 0;
      auto vrow = [&](i64 t) { return t < q0 ? tl.vown.data() + t * P : pj + c_x + h * P; };
      // The chunks: the state entering each (the last one's is what the output reads). With
      // one chunk the carried state is read once, in place, for q times it and its advance
      // into the running copy; with two it is copied first and advanced twice.
      const float* carried = s.h + pr * P * N;
      float* H = l.hrun.data() + pr * P * N;
      if (nc == 2) hit |= core::copy_first_nonfinite(H, carried, P * N) >= 0;
      for (i64 c = 0; c < nc; ++c) {
        const i64 c0 = Q * c, len = std::min(T - c0, Q);
        const bool last = c == nc - 1;
        float sum = 0.0f;
        for (i64 i = 0; i < Q; ++i) {
          if (i < len) sum = flush(sum + flush(tl.adtw[c0 + i]));
          tl.cum[i] = sum;
        }
        const float tot = flush(tl.cum[Q - 1]);
        // The new token is row len - 1 of the last chunk.
        const i64 i = len - 1;
        if (last) {
          for (i64 j = 0; j < len; ++j) tl.dadt[j] = flush(tl.adtw[c0 + j]);
          decode_lanes::last_decay_row(tl.dadt.data(), len, tl.seg.data());
          if (i > 0) decode_lanes::row_times_rows(oq, tl.ksw.data() + c0 * N, i, N, tl.S.data(), tl.pan.data());
          std::fill(tl.J.begin(), tl.J.end(), 0.0f);
          for (i64 j = 0; j < i; ++j) tl.J[j] = flush(flush(tl.S[j]) * flush(tl.seg[j]));
          for (i64 j = 0; j < len; ++j) std::memcpy(tl.Vc.data() + j * P, vrow(c0 + j), P * sizeof(float));
          gemm::host::gemm_host_rows_into(tl.J.data(), tl.Vc.data(), tl.Yi.data(), 0, 1, P, Q, false, len);
        }
        // Z = (w ∘ V)ᵀ · K over the chunk's rows, then H = e·H + Z.
        // Rows from len on are never read: the product stops there.
        for (i64 q = 0; q < len; ++q) {
          const float wq = flush(portable_expf(flush(tot - flush(tl.cum[q]))));
          const float* v = vrow(c0 + q);
          decode_lanes::scale_row(v, wq, tl.A.data() + q * P, P);
        }
        decode_lanes::product_on_this_thread(tl.A.data(), tl.ksw.data() + c0 * N, tl.Z.data(), 2, P, N, Q, len);
        const float e = flush(portable_expf(tot));
        if (nc == 1) {
          hit |= decode_lanes::read_state_rows(carried, oq, tl.Z.data(), e, H, tl.Ys.data(), P, N);
        } else {
          if (last) decode_lanes::row_times_rows(oq, H, P, N, tl.Ys.data(), tl.pan.data());
          decode_lanes::advance_state(H, tl.Z.data(), e, P * N);
        }
        if (c == 0 && nc == 2) std::memcpy(l.hnew.data() + pr * P * N, H, P * N * sizeof(float));
        if (last) {
          const float g = flush(portable_expf(flush(tl.cum[i])));
          const float cf = flush(flush(l.dskip[h]) + qkd);
          const float* v = vrow(T - 1);
          const float* z = pj + h * P;
          float* gt = l.gate.data() + b * di + h * P;
          core::host_lanes::span_silu(std::span<const float>(z, P), 0, P, std::span<float>(gt, P), 0);
          for (i64 p = 0; p < P; ++p) {
            const float ys = flush(g * flush(tl.Ys[p]));
            const float dd = flush(cf * flush(v[p]));
            const float sk = flush(flush(tl.Yi[p] + ys) + dd);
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
    const ScannedProduct p[1] = {{l.gate.data(), s.out_proj_weight, l.outp.data(), B, dm, di}};
    i64 first[1];
    gemm::host::scanned_weights_run(p, {}, first);
    if (first[0] >= 0) return false;
  }
  mc::residual_add_into(l.x, l.outp, l.y);
  tick = host_tick(timing, tick, "m3dec.out_proj");

  // Every value has been read and checked: the outputs, then the state where it changes.
  // The scan state moves only when a chunk completes; the open-chunk buffers take the new
  // token in row rr - 1 (row 0 of a new chunk, else after the carried rows). All of it
  // leaves in one launch, the states head by head from the cores whose scan tasks wrote
  // them.
  const i64 row = rr - 1;
  std::vector<decode_lanes::CopyRange> states = {{s.h_last, l.hrun.data(), B * hn * P}};
  if (nc == 2) states.push_back({s.h, l.hnew.data(), B * hn * P});
  std::vector<decode_lanes::CopyRange> outs = {{s.y, l.y.data(), B * dm},
                                               {s.k_last, l.nk.data(), B * hn},
                                               {s.theta_last, l.thl.data(), B * nh * R},
                                               {s.theta, l.thl.data(), B * nh * R}};
  for (i64 b = 0; b < B; ++b) {
    const float* xb = l.proj.data() + b * W + c_x;
    outs.push_back({s.v_last + b * hp, xb, hp});
    outs.push_back({s.buf_qrot + (b * Q + row) * hn, l.nq.data() + b * hn, hn});
    outs.push_back({s.buf_krot + (b * Q + row) * hn, l.nk.data() + b * hn, hn});
    outs.push_back({s.buf_v + (b * Q + row) * hp, xb, hp});
    outs.push_back({s.buf_dt + (b * Q + row) * nh, l.ndt.data() + b * nh, nh});
    outs.push_back({s.buf_sig + (b * Q + row) * nh, l.nsig.data() + b * nh, nh});
    outs.push_back({s.buf_adt + (b * Q + row) * nh, l.nadt.data() + b * nh, nh});
  }
  decode_lanes::copy_outs_by_item(states, pairs, outs);
  host_tick(timing, tick, "m3dec.write_back");
  buf_len_out = rr;
  return true;
}

}  // namespace deruzo::mamba::host::mamba3_decode_host
