#include "mamba/host/mamba3_decode_host.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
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

// The step's sizes and where each part of a projected row starts, formed once its checks
// have passed.
struct Plan {
  i64 B, dm, q0;          // batch rows, model width, the open chunk's carried rows
  i64 di, nh, W, hn, hp;  // inner width, heads, projected row width, nh * N and nh * P
  i64 T, nc, rr;          // working rows (carried and new), their chunks, the last chunk's rows
  i64 c_x, c_b, c_c, c_dt, c_a, c_trap, c_ang;
};

// The written buffers, each with its length per sequence: the ten state lists (read, then
// written), y and the four output states.
#define M3_WRITTEN(X)     \
  X(theta, p.nh * R)      \
  X(h, p.hn * P)          \
  X(buf_qrot, Q * p.hn)   \
  X(buf_krot, Q * p.hn)   \
  X(buf_v, Q * p.hp)      \
  X(buf_dt, Q * p.nh)     \
  X(buf_sig, Q * p.nh)    \
  X(buf_adt, Q * p.nh)    \
  X(input_states_k, p.hn) \
  X(input_states_v, p.hp) \
  X(y, p.dm)              \
  X(h_last, p.hn * P)     \
  X(k_last, p.hn)         \
  X(v_last, p.hp)         \
  X(theta_last, p.nh * R)

// True when the fifteen written buffers share no byte with each other, by the one placement
// rule over every buffer of the step: the fifteen written (the state lists are read, then
// written, and listed once) and the ten read. Every input is read (the state, the small
// weights and x copied, the two projections' weights read by their products) before the
// write-back stores anything, so only written buffers over each other meet.
bool written_apart(const Mamba3DecodeStep& s, const Plan& p) {
  const i64 B = p.B, dm = p.dm, nh = p.nh;
  core::Placement placed;
#define M3_PLACED(name, count) placed.write(s.name, B * (count));
  M3_WRITTEN(M3_PLACED)
#undef M3_PLACED
  placed.read(s.x, B * dm)
      .read(s.norm_weight, dm)
      .read(s.in_proj_weight, p.W * dm)
      .read(s.dt_bias, nh)
      .read(s.B_norm_weight, N)
      .read(s.C_norm_weight, N)
      .read(s.B_bias, nh * N)
      .read(s.C_bias, nh * N)
      .read(s.D, nh)
      .read(s.out_proj_weight, dm * p.di)
      .reads_first();
  return placed.apart();
}

// The checks of the general run with no input states pending, made without reading a
// buffer, then the step's sizes; when the checks pass but the written buffers meet each
// other, `shared` is set and the step is handed back, to run under the one-worker scope.
bool plan(const Mamba3DecodeStep& s, Plan& p, bool& shared) {
  const i64 B = s.B, dm = s.d_model, q0 = s.buf_len;
  if (B < 1 || dm < 32 || dm % 32 != 0 || dm > (i64{1} << 40) || q0 < 0 || q0 > Q || s.pending != 0) return false;
  const i64 di = 2 * dm, nh = di / P, W = 2 * di + 256 + 3 * nh + 32;
  if (!core::float_count_fits({B, Q, nh, N}) || !core::float_count_fits({W, dm}) || !core::float_count_fits({B, W}))
    return false;
  if (!core::all_slots_set(s)) return false;
  p.B = B;
  p.dm = dm;
  p.q0 = q0;
  p.di = di;
  p.nh = nh;
  p.W = W;
  p.hn = nh * N;
  p.hp = nh * P;
  p.T = q0 + 1;
  p.nc = (p.T + Q - 1) / Q;
  p.rr = p.T - (p.nc - 1) * Q;
  p.c_x = di;
  p.c_b = 2 * di;
  p.c_c = 2 * di + N;
  p.c_dt = 2 * di + 256;
  p.c_a = p.c_dt + nh;
  p.c_trap = p.c_a + nh;
  p.c_ang = p.c_trap + nh;
  if (written_apart(s, p)) return true;
  shared = true;
  return false;
}

// The call's working lists in block order, each with its length.
#define M3_LISTS(X)          \
  X(x, p.B * p.dm)           \
  X(nrm, p.B * p.dm)         \
  X(stat, p.B)               \
  X(proj, p.B * p.W)         \
  X(norm_w, p.dm)            \
  X(dt_b, p.nh)              \
  X(bn_w, N)                 \
  X(cn_w, N)                 \
  X(b_bias, p.nh * N)        \
  X(c_bias, p.nh * N)        \
  X(dskip, p.nh)             \
  X(theta, p.B * p.nh * R)   \
  X(hrun, p.B * p.hn * P)    \
  X(hnew, p.B * p.hn * P)    \
  X(bdt, p.B * p.q0 * p.nh)  \
  X(bsig, p.B * p.q0 * p.nh) \
  X(badt, p.B * p.q0 * p.nh) \
  X(bcb, p.B * N)            \
  X(bcc, p.B * N)            \
  X(tanh_ang, p.B * R)       \
  X(gate, p.B * p.di)        \
  X(outp, p.B * p.dm)        \
  X(y, p.B * p.dm)           \
  X(nq, p.B * p.hn)          \
  X(nk, p.B * p.hn)          \
  X(ndt, p.B * p.nh)         \
  X(nsig, p.B * p.nh)        \
  X(nadt, p.B * p.nh)        \
  X(thl, p.B * p.nh * R)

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

// Names the stage that just ended when block timing is on.
struct Clock {
  bool on = core::host_lanes::host_block_timing_on();
  i64 t = core::host_lanes::host_now();
  void tick(const char* stage) { t = host_tick(on, t, stage); }
};

// The small weights the stages after in_proj read, in slot order, each with the call's list
// it is copied into: dt_bias, the B and C norm weights, the per-head B and C biases and D.
std::array<ScannedBlock, 6> small_weights(const Mamba3DecodeStep& s, const Plan& p, const Lists& l) {
  return {{{s.dt_bias, l.dt_b.data(), p.nh},
           {s.B_norm_weight, l.bn_w.data(), N},
           {s.C_norm_weight, l.cn_w.data(), N},
           {s.B_bias, l.b_bias.data(), p.hn},
           {s.C_bias, l.c_bias.data(), p.hn},
           {s.D, l.dskip.data(), p.nh}}};
}

// From this many values in the per-head biases the small weights are copied inside the
// in_proj launch, where the copies cost the serial start of the step nothing; below it
// they stay on the calling thread, where a few more pieces would cost a small step more
// tasks than the copies.
constexpr i64 kLaunchedWeights = 4096;
bool weights_in_launch(const Plan& p) { return p.hn >= kLaunchedWeights; }

// Reads x and the norm weight (the product needs them), and the small weights unless the
// launch copies them, into the call's lists, and forms the normed rows; false when one of
// them holds a NaN or an infinity.
bool read_small(const Mamba3DecodeStep& s, const Plan& p, const Lists& l) {
  const i64 B = p.B, dm = p.dm;
  if (!core::copy_all_finite(l.x.data(), s.x, B * dm) || !core::copy_all_finite(l.norm_w.data(), s.norm_weight, dm))
    return false;
  if (!weights_in_launch(p))
    for (const ScannedBlock& w : small_weights(s, p, l))
      if (!core::copy_all_finite(w.dst, w.src, w.n)) return false;
  decode_lanes::rms_norm_rows(l.x, B, dm, l.norm_w, 6 * dm, l.stat, l.nrm);
  return true;
}

// in_proj into the call's projected rows, with the small weights (when the launch takes
// them) and the carried state copied (the rows the step reads: theta and the open chunk's
// dt, sig and adt rows) or scanned (stale rows) alongside; false when a weight or a state
// value read holds a NaN or an infinity. input_states.k and
// .v are not pending, so they are neither read nor changed. The open chunk's rotated q rows
// are only scanned (the step reads the new one alone); its k and v rows and the state are
// each read by one head only, so that head's scan task reads them itself, once, into the
// core that uses them.
bool read_in_proj_and_state(const Mamba3DecodeStep& s, const Plan& p, const Lists& l) {
  const i64 B = p.B, q0 = p.q0, nh = p.nh, hn = p.hn, hp = p.hp;
  std::vector<ScannedBlock> blocks;
  if (weights_in_launch(p)) {
    const std::array<ScannedBlock, 6> small = small_weights(s, p, l);
    blocks.assign(small.begin(), small.end());
  }
  blocks.push_back({s.theta, l.theta.data(), B * nh * R});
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
  // The normed rows hold flushed values.
  const ScannedProduct pr[1] = {
      {.A = l.nrm.data(), .W = s.in_proj_weight, .C = l.proj.data(), .m = B, .n = p.W, .k = p.dm, .a_flushed = true}};
  std::vector<i64> first(1 + blocks.size());
  gemm::host::scanned_weights_run(pr, blocks, first);
  return std::none_of(first.begin(), first.end(), [](i64 f) { return f >= 0; });
}

// The new token's normalised B and C rows and its angle steps, shared by every head, from
// the projected rows and the copied weights into the call's lists.
void bc_rows(const Plan& p, const Lists& l) {
  const i64 W = p.W;
  for (i64 b = 0; b < p.B; ++b) {
    mc::mamba3_bc_norm_row(l.proj.data() + b * W + p.c_b, l.proj.data() + b * W + p.c_c, l.bn_w.data(),
                           l.cn_w.data(), l.bcb.data() + b * N, l.bcc.data() + b * N);
    for (i64 k = 0; k < R; ++k)
      l.tanh_ang[b * R + k] = deruzo::checks::numerics::portable_tanhf(flush(l.proj[b * W + p.c_ang + k]));
  }
}

// One (sequence, head) pair of the scan, and what its stages hand on.
struct Pair {
  i64 b, h, pr;            // sequence, head, and pair index b * nh + h
  const float* pj;         // the sequence's projected row
  float dt = 0, qkd = 0;   // the new token's step size and its scaled q·k term
  float* oq = nullptr;     // the new token's rotated q row (in the call's list)
  float* ok = nullptr;     // and its rotated k row
};

// Value row t of the pair's working window: a carried row copied by its task, or the new
// token's, in the projected row.
const float* value_row(const Plan& p, const TaskLists& tl, const Pair& a, i64 t) {
  return t < p.q0 ? tl.vown.data() + t * P : a.pj + p.c_x + a.h * P;
}

// The new token's step size, decay and trapezoid weight from the projected row, into the
// call's lists; then the working window's (the carried ones from the call's copies) and
// each row's weights, into the task's lists.
void pair_rates(const Plan& p, const Lists& l, const TaskLists& tl, Pair& a) {
  const i64 b = a.b, h = a.h, q0 = p.q0, nh = p.nh, T = p.T;
  const float a_rate = mc::mamba3_decay_rate(a.pj[p.c_a + h]);
  const float dt = mc::softplus(flush(flush(a.pj[p.c_dt + h]) + flush(l.dt_b[h])));
  const float adt = flush(flush(dt) * flush(a_rate));
  const float rtrap = flush(a.pj[p.c_trap + h]);
  const float sig = std::isnan(rtrap) ? rtrap : flush(1.0f / flush(1.0f + portable_expf(-rtrap)));
  l.ndt[a.pr] = dt;
  l.nsig[a.pr] = sig;
  l.nadt[a.pr] = adt;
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
  a.dt = dt;
}

// The new token's angles and its rotated q and k rows, into the call's lists, and its q·k
// term; then the scaled key of every working row and the open chunk's value rows of this
// head into the task's lists, the carried ones read here, once, from the caller's buffers.
// True when one of those holds a NaN or an infinity.
bool pair_rows(const Mamba3DecodeStep& s, const Plan& p, const Lists& l, const TaskLists& tl, Pair& a) {
  const i64 b = a.b, h = a.h, pr = a.pr, q0 = p.q0, T = p.T;
  float ang[R];
  for (i64 k = 0; k < R; ++k) {
    ang[k] = mc::mamba3_angle_step(flush(l.theta[pr * R + k]), l.tanh_ang[b * R + k], a.dt);
    l.thl[pr * R + k] = ang[k];
  }
  a.oq = l.nq.data() + pr * N;
  a.ok = l.nk.data() + pr * N;
  const float* cbr = l.c_bias.data() + h * N;
  const float* bbr = l.b_bias.data() + h * N;
  decode_lanes::rotate_row(l.bcc.data() + b * N, l.bcb.data() + b * N, cbr, bbr, ang, a.oq, a.ok);
  const float qk = mc::mamba3_qk_dot(l.bcc.data() + b * N, l.bcb.data() + b * N, cbr, bbr);
  a.qkd = flush(flush(qk) * tl.gam[T - 1]);
  bool hit = false;
  for (i64 t = 0; t < T; ++t) {
    float* out = tl.ksw.data() + t * N;
    if (t < q0) {
      hit |= decode_lanes::scale_row_scanned(s.buf_krot + (b * Q + t) * p.hn + h * N, tl.scl[t], out, N);
    } else {
      decode_lanes::scale_row(a.ok, tl.scl[t], out, N);
    }
  }
  for (i64 t = 0; t < q0; ++t)
    hit |= core::copy_first_nonfinite(tl.vown.data() + t * P, s.buf_v + (b * Q + t) * p.hp + h * P, P) >= 0;
  return hit;
}

// The last chunk's output from its own rows, for the new token (row len - 1): the decays
// into the task's seg, q times the chunk's scaled keys, and those weights times the values
// into Yi.
void chunk_inner(const Plan& p, const TaskLists& tl, const Pair& a, i64 c0, i64 len) {
  const i64 i = len - 1;
  for (i64 j = 0; j < len; ++j) tl.dadt[j] = flush(tl.adtw[c0 + j]);
  decode_lanes::last_decay_row(tl.dadt.data(), len, tl.seg.data());
  if (i > 0) decode_lanes::row_times_rows(a.oq, tl.ksw.data() + c0 * N, i, N, tl.S.data(), tl.pan.data());
  std::fill(tl.J.begin(), tl.J.end(), 0.0f);
  for (i64 j = 0; j < i; ++j) tl.J[j] = flush(flush(tl.S[j]) * flush(tl.seg[j]));
  for (i64 j = 0; j < len; ++j) std::memcpy(tl.Vc.data() + j * P, value_row(p, tl, a, c0 + j), P * sizeof(float));
  decode_lanes::row_state_product(tl.J.data(), tl.Vc.data(), tl.Yi.data(), P, Q, len);
}

// The new token's output columns of the pair (row i of the last chunk): its inner and state
// terms, the D skip and the SiLU(z) gate, into the call's gate list.
void pair_output(const Plan& p, const Lists& l, const TaskLists& tl, const Pair& a, i64 i) {
  const float g = flush(portable_expf(flush(tl.cum[i])));
  const float cf = flush(flush(l.dskip[a.h]) + a.qkd);
  const float* v = value_row(p, tl, a, p.T - 1);
  const float* z = a.pj + a.h * P;
  float* gt = l.gate.data() + a.b * p.di + a.h * P;
  core::host_lanes::span_silu(std::span<const float>(z, P), 0, P, std::span<float>(gt, P), 0);
  for (i64 k = 0; k < P; ++k) {
    const float ys = flush(g * flush(tl.Ys[k]));
    const float dd = flush(cf * flush(v[k]));
    const float sk = flush(flush(tl.Yi[k] + ys) + dd);
    gt[k] = flush(sk * gt[k]);
  }
}

// The chunks of the pair's working window: the state entering each (the last one's is what
// the output reads) into the call's running state, the first of two also into hnew, then
// the output columns. The pair's carried state is read here, from the caller's buffer: with
// one chunk once, in place, for q times it and its advance into the running copy; with two
// it is copied first and advanced twice. True when it holds a NaN or an infinity.
bool pair_chunks(const Mamba3DecodeStep& s, const Plan& p, const Lists& l, const TaskLists& tl, const Pair& a) {
  const i64 nc = p.nc;
  const float* carried = s.h + a.pr * P * N;
  float* H = l.hrun.data() + a.pr * P * N;
  bool hit = nc == 2 && core::copy_first_nonfinite(H, carried, P * N) >= 0;
  for (i64 c = 0; c < nc; ++c) {
    const i64 c0 = Q * c, len = std::min(p.T - c0, Q);
    const bool last = c == nc - 1;
    float sum = 0.0f;
    for (i64 i = 0; i < Q; ++i) {
      if (i < len) sum = flush(sum + flush(tl.adtw[c0 + i]));
      tl.cum[i] = sum;
    }
    const float tot = flush(tl.cum[Q - 1]);
    // The new token is row len - 1 of the last chunk.
    if (last) chunk_inner(p, tl, a, c0, len);
    // Z = (w ∘ V)ᵀ · K over the chunk's rows, then H = e·H + Z.
    // Rows from len on are never read: the product stops there.
    for (i64 q = 0; q < len; ++q) {
      const float wq = flush(portable_expf(flush(tot - flush(tl.cum[q]))));
      decode_lanes::scale_row(value_row(p, tl, a, c0 + q), wq, tl.A.data() + q * P, P);
    }
    decode_lanes::state_product(tl.A.data(), tl.ksw.data() + c0 * N, tl.Z.data(), P, N, Q, len);
    const float e = flush(portable_expf(tot));
    if (nc == 1) {
      hit |= decode_lanes::read_state_rows(carried, a.oq, tl.Z.data(), e, H, tl.Ys.data(), P, N);
    } else {
      if (last) decode_lanes::row_times_rows(a.oq, H, P, N, tl.Ys.data(), tl.pan.data());
      decode_lanes::advance_state(H, tl.Z.data(), e, H, P * N);
    }
    if (c == 0 && nc == 2) std::memcpy(l.hnew.data() + a.pr * P * N, H, P * N * sizeof(float));
    if (last) pair_output(p, l, tl, a, len - 1);
  }
  return hit;
}

// The scan of (sequence, head) pair pr: the new token's row, then the chunks of the working
// window (the open chunk's rows and the new one) for the states and the output. Reads the
// call's lists and, for its head, its own rows of the open chunk and the state; writes only
// the call's lists. True when a read holds a NaN or an infinity.
bool scan_pair(const Mamba3DecodeStep& s, const Plan& p, const Lists& l, i64 pr) {
  const i64 task_counts[] = {M3_TASK_LISTS(DERUZO_KEPT_COUNT)};
  const core::KeptNamed<TaskLists> task_kept(core::KeptSlot::Task, task_counts);
  const TaskLists& tl = task_kept.lists();
  const i64 b = pr / p.nh;
  Pair a{.b = b, .h = pr % p.nh, .pr = pr, .pj = l.proj.data() + b * p.W};
  pair_rates(p, l, tl, a);
  bool hit = pair_rows(s, p, l, tl, a);
  hit |= pair_chunks(s, p, l, tl, a);
  return hit;
}

// Every value has been read and checked once out_proj's weights have been: the outputs,
// then the state where it changes. The scan state moves only when a chunk completes; the
// open-chunk buffers take the new token in row rr - 1 (row 0 of a new chunk, else after the
// carried rows). Reads only the call's lists.
struct Outputs {
  std::vector<decode_lanes::CopyRange> states, outs;
};
Outputs step_outputs(const Mamba3DecodeStep& s, const Plan& p, const Lists& l) {
  const i64 B = p.B, W = p.W, nh = p.nh, hn = p.hn, hp = p.hp, row = p.rr - 1;
  Outputs o;
  o.states = {{s.h_last, l.hrun.data(), B * hn * P}};
  if (p.nc == 2) o.states.push_back({s.h, l.hnew.data(), B * hn * P});
  o.outs = {{s.y, l.y.data(), B * p.dm},
            {s.k_last, l.nk.data(), B * hn},
            {s.theta_last, l.thl.data(), B * nh * R},
            {s.theta, l.thl.data(), B * nh * R}};
  for (i64 b = 0; b < B; ++b) {
    const float* xb = l.proj.data() + b * W + p.c_x;
    o.outs.push_back({s.v_last + b * hp, xb, hp});
    o.outs.push_back({s.buf_qrot + (b * Q + row) * hn, l.nq.data() + b * hn, hn});
    o.outs.push_back({s.buf_krot + (b * Q + row) * hn, l.nk.data() + b * hn, hn});
    o.outs.push_back({s.buf_v + (b * Q + row) * hp, xb, hp});
    o.outs.push_back({s.buf_dt + (b * Q + row) * nh, l.ndt.data() + b * nh, nh});
    o.outs.push_back({s.buf_sig + (b * Q + row) * nh, l.nsig.data() + b * nh, nh});
    o.outs.push_back({s.buf_adt + (b * Q + row) * nh, l.nadt.data() + b * nh, nh});
  }
  return o;
}

// The scan, out_proj of the gated rows (its weights read where they lie) with the residual
// into the call's y, each piece of the product adding its columns', and every output, the
// states head by head from the cores whose scan tasks wrote them, in one launch. False (and
// nothing written) when a read holds a NaN or an infinity.
bool scan_out_proj_and_outputs(const Mamba3DecodeStep& s, const Plan& p, const Lists& l) {
  const i64 pairs = p.B * p.nh;
  const Outputs o = step_outputs(s, p, l);
  // The gated rows hold flushed values.
  return decode_lanes::scan_out_proj_outputs(
      pairs,
      [&](i64 pr, const std::function<void()>& formed) {
        const bool hit = scan_pair(s, p, l, pr);
        formed();
        return hit;
      },
      l.gate.data(), s.out_proj_weight, l.outp.data(),
      l.x.data(), l.y.data(), p.B, p.dm, p.di, {}, {o.states, pairs, o.outs});
}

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
  Plan p;
  if (!plan(s, p, shared)) return false;
  Clock clock;
  const i64 counts[] = {M3_LISTS(DERUZO_KEPT_COUNT)};
  const core::KeptNamed<Lists> kept(core::KeptSlot::Call, counts);
  const Lists& l = kept.lists();

  if (!read_small(s, p, l) || !read_in_proj_and_state(s, p, l)) return false;
  clock.tick("m3dec.in_proj_state_copy");
  bc_rows(p, l);
  if (!scan_out_proj_and_outputs(s, p, l)) return false;
  clock.tick("m3dec.scan_out_proj_write_back");
  buf_len_out = p.rr;
  return true;
}

}  // namespace deruzo::mamba::host::mamba3_decode_host
