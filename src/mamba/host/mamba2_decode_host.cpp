#include "mamba/host/mamba2_decode_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/float_ranges.hpp"
#include "core/host_lanes.hpp"
#include "core/kept_floats.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "gemm/host/gemm_scanned_weights.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/host/decode_lanes.hpp"

namespace deruzo::mamba::host::mamba2_decode_host {

namespace {

namespace mc = mamba::checks;
using deruzo::checks::numerics::portable_expf;
using core::host_lanes::host_tick;
using gemm::host::ScannedBlock;
using gemm::host::ScannedProduct;
using i64 = std::int64_t;
constexpr i64 Q = mc::kMamba2Chunk, P = 64, N = 128;
static_assert(Q % 8 == 0);

// out[i] for i < n (n a multiple of 8), channel i of a four-tap convolution: from
// flush(bias[i]), acc = flush(fma(flush(w[4i + k]), flush(x_k), acc)) for k = 0..3 in order,
// where x_k is win[4i + k + 1] for k < 3 and src[i] for k = 3. Eight channels at a time,
// the bits of one at a time.
void convolve_channels(const float* win, const float* w, const float* bias, const float* src, i64 n, float* out) {
  // Four rows of four taps turned into one vector per tap, the lanes holding channels
  // 0 2 4 6 1 3 5 7; bias and src are read in that order and the sums put back after.
  const __m256i to_taps = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i back = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto taps = [](const float* v, __m256 (&t)[4]) {
    const __m256 v0 = _mm256_loadu_ps(v), v1 = _mm256_loadu_ps(v + 8), v2 = _mm256_loadu_ps(v + 16),
                 v3 = _mm256_loadu_ps(v + 24);
    const __m256 a = _mm256_unpacklo_ps(v0, v1), b = _mm256_unpackhi_ps(v0, v1), c = _mm256_unpacklo_ps(v2, v3),
                 d = _mm256_unpackhi_ps(v2, v3);
    t[0] = _mm256_shuffle_ps(a, c, 0x44);
    t[1] = _mm256_shuffle_ps(a, c, 0xEE);
    t[2] = _mm256_shuffle_ps(b, d, 0x44);
    t[3] = _mm256_shuffle_ps(b, d, 0xEE);
  };
  for (i64 i = 0; i < n; i += 8) {
    __m256 wt[4], xt[4];
    taps(w + 4 * i, wt);
    taps(win + 4 * i, xt);
    __m256 acc = flush8(_mm256_permutevar8x32_ps(_mm256_loadu_ps(bias + i), to_taps));
    for (int k = 0; k < 3; ++k) acc = flush8(_mm256_fmadd_ps(flush8(wt[k]), flush8(xt[k + 1]), acc));
    const __m256 x3 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(src + i), to_taps);
    acc = flush8(_mm256_fmadd_ps(flush8(wt[3]), flush8(x3), acc));
    _mm256_storeu_ps(out + i, _mm256_permutevar8x32_ps(acc, back));
  }
}

// The step's sizes, formed once its checks have passed.
struct Plan {
  i64 B, dm, q0;                     // batch rows, model width, the open chunk's carried rows
  i64 di, nh, cd, dp;                // inner width, heads, convolved channels, projected row width
  i64 n_win, n_h, n_xbc, n_dt, n_y;  // the lengths of the written buffers
  i64 T;                             // working rows: the carried ones and the new one
  float lo, hi;                      // the step size's flushed bounds
};

// True when the six written buffers share no byte with each other, by the one placement
// rule over every buffer of the step; the carried state is read, then written, and listed
// once as written. Every input is read (the state, the small weights and x copied, the two
// projections' weights read by their products) before the write-back stores anything, so
// only written buffers over each other meet.
bool written_apart(const Mamba2DecodeStep& s, const Plan& p) {
  const i64 B = p.B, dm = p.dm, di = p.di, nh = p.nh, cd = p.cd;
  core::Placement placed;
  placed.write(s.conv_win, p.n_win)
      .write(s.h, p.n_h)
      .write(s.buf_xbc, p.n_xbc)
      .write(s.buf_dtraw, p.n_dt)
      .write(s.y, p.n_y)
      .write(s.h_last, p.n_h)
      .read(s.x, B * dm)
      .read(s.norm_weight, dm)
      .read(s.in_proj_weight, p.dp * dm)
      .read(s.conv1d_weight, cd * 4)
      .read(s.conv1d_bias, cd)
      .read(s.dt_bias, nh)
      .read(s.A_log, nh)
      .read(s.D, nh)
      .read(s.norm_gated_weight, di)
      .read(s.out_proj_weight, dm * di)
      .reads_first();
  return placed.apart();
}

// The checks of the general run, made without reading a buffer, then the step's sizes;
// when the checks pass but the written buffers meet each other, `shared` is set and the
// step is handed back, to run under the one-worker scope.
bool plan(const Mamba2DecodeStep& s, Plan& p, bool& shared) {
  const i64 B = s.B, dm = s.d_model, q0 = s.buf_len;
  if (B < 1 || dm < 32 || dm % 32 != 0 || dm > (i64{1} << 40) || q0 < 0 || q0 >= Q) return false;
  const i64 di = 2 * dm, nh = di / P, cd = di + 256, dp = 2 * di + 256 + nh;
  if (!core::float_count_fits({B, Q, cd}) || !core::float_count_fits({B, nh, P, N}) ||
      !core::float_count_fits({dp, dm}) || !core::float_count_fits({B, dp}))
    return false;
  if (!core::all_slots_set(s)) return false;
  p.B = B;
  p.dm = dm;
  p.q0 = q0;
  p.di = di;
  p.nh = nh;
  p.cd = cd;
  p.dp = dp;
  p.n_win = B * cd * 4;
  p.n_h = B * nh * P * N;
  p.n_xbc = B * Q * cd;
  p.n_dt = B * Q * nh;
  p.n_y = B * dm;
  p.T = q0 + 1;
  p.lo = flush(s.dt_lo);
  p.hi = flush(s.dt_hi);
  if (written_apart(s, p)) return true;
  shared = true;
  return false;
}

// The B and C channels of one row.
constexpr i64 BC = 2 * N;

// The call's working lists in block order, each with its length. newrow holds the new row's
// convolution (every channel: it is the row the buffer takes).
#define M2_LISTS(X)           \
  X(x, p.B * p.dm)            \
  X(nrm, p.B * p.dm)          \
  X(stat, p.B)                \
  X(proj, p.B * p.dp)         \
  X(norm_w, p.dm)             \
  X(dt_b, p.nh)               \
  X(a_log, p.nh)              \
  X(dskip, p.nh)              \
  X(ng_w, p.di)               \
  X(win_new, p.n_win)         \
  X(running, p.n_h)           \
  X(newrow, p.B * p.cd)       \
  X(dtraw, p.B * p.q0 * p.nh) \
  X(gate, p.B * p.di)         \
  X(outp, p.B * p.dm)         \
  X(y, p.B * p.dm)            \
  X(cb_shared, p.B * Q)

struct Lists {
  M2_LISTS(DERUZO_KEPT_LIST)
};

// A scan task's working lists.
#define M2_TASK_LISTS(X)                        \
  X(d, Q)                                       \
  X(dA, Q)                                      \
  X(cum, Q)                                     \
  X(xdt, Q * P)                                 \
  X(bblock, decode_lanes::scaled_block_room(Q)) \
  X(mh, Q)                                      \
  X(st, P * N)                                  \
  X(ydiag, P)                                   \
  X(yoff, P)                                    \
  X(wq, Q)                                      \
  X(pan, decode_lanes::row_panel_room(Q, N))    \
  X(bc_own, 2 * N)                              \
  X(cb_own, Q)

struct TaskLists {
  M2_TASK_LISTS(DERUZO_KEPT_LIST)
};

// Names the stage that just ended when block timing is on.
struct Clock {
  bool on = core::host_lanes::host_block_timing_on();
  i64 t = core::host_lanes::host_now();
  void tick(const char* stage) { t = host_tick(on, t, stage); }
};

// Reads x and the norm weight into the call's lists (the product needs them) and forms the
// normed rows; false when one of them holds a NaN or an infinity.
bool read_small(const Mamba2DecodeStep& s, const Plan& p, const Lists& l) {
  if (!core::copy_all_finite(l.x.data(), s.x, p.B * p.dm) ||
      !core::copy_all_finite(l.norm_w.data(), s.norm_weight, p.dm))
    return false;
  decode_lanes::rms_norm_rows(l.x, p.B, p.dm, l.norm_w, p.dm, l.stat, l.nrm);
  return true;
}

// in_proj into the call's projected rows, with the small per-head weights and the open
// chunk's dt rows copied, and the convolution weights, the window, the open chunk's B and C
// channels and the stale rows scanned, alongside; false when a weight or a state value read
// holds a NaN or an infinity. Every head reads the convolution and the B and C rows where
// they lie: they do not change from step to step but for the window, so each core keeps
// its own lines of them, where a copy rewritten every step would reach it from another
// core's cache. The open chunk's x channels and the state are each read by one head only:
// that head's scan task reads and scans them itself, once.
bool read_in_proj_and_state(const Mamba2DecodeStep& s, const Plan& p, const Lists& l) {
  const i64 B = p.B, q0 = p.q0, cd = p.cd, nh = p.nh, di = p.di;
  std::vector<ScannedBlock> blocks = {{s.conv1d_weight, nullptr, cd * 4},
                                     {s.conv1d_bias, nullptr, cd},
                                     {s.dt_bias, l.dt_b.data(), nh},
                                     {s.A_log, l.a_log.data(), nh},
                                     {s.D, l.dskip.data(), nh},
                                     {s.norm_gated_weight, l.ng_w.data(), di},
                                     {s.conv_win, nullptr, p.n_win}};
  blocks.reserve(blocks.size() + static_cast<std::size_t>(B * 4));
  for (i64 b = 0; b < B; ++b) {
    blocks.push_back({s.buf_xbc + b * Q * cd + di, nullptr, BC, q0, cd});
    blocks.push_back({s.buf_xbc + (b * Q + q0) * cd, nullptr, (Q - q0) * cd});
    blocks.push_back({s.buf_dtraw + b * Q * nh, l.dtraw.data() + b * q0 * nh, q0 * nh});
    blocks.push_back({s.buf_dtraw + (b * Q + q0) * nh, nullptr, (Q - q0) * nh});
  }
  // The normed rows hold flushed values.
  const ScannedProduct pr[1] = {
      {.A = l.nrm.data(), .W = s.in_proj_weight, .C = l.proj.data(), .m = B, .n = p.dp, .k = p.dm, .a_flushed = true}};
  std::vector<i64> first(1 + blocks.size());
  gemm::host::scanned_weights_run(pr, blocks, first);
  return std::none_of(first.begin(), first.end(), [](i64 f) { return f >= 0; });
}

// The new row's convolution of sequence b (every channel) in the call's list.
float* new_row(const Plan& p, const Lists& l, i64 b) { return l.newrow.data() + b * p.cd; }

// The convolution of the new row for channels [c0, c1) of sequence b into out[0, c1 - c0):
// taps on the three carried inputs of the window, then the new one; with `move` the window
// moves on by one into the call's win_new. The window and the weights are read where they
// lie (the in_proj launch has scanned them, and nothing is stored before every read): a
// copy rewritten every step would reach each head's core from another's cache.
void convolve(const Mamba2DecodeStep& s, const Plan& p, const Lists& l, i64 b, i64 c0, i64 c1, float* out,
              bool move) {
  const i64 cd = p.cd;
  const float* src = l.proj.data() + b * p.dp + p.di;
  convolve_channels(s.conv_win + (b * cd + c0) * 4, s.conv1d_weight + c0 * 4, s.conv1d_bias + c0, src + c0, c1 - c0,
                    out);
  if (move) {
    for (i64 c = c0; c < c1; ++c) {
      const float* wc = s.conv_win + (b * cd + c) * 4;
      float* wn = l.win_new.data() + (b * cd + c) * 4;
      wn[0] = wc[1];
      wn[1] = wc[2];
      wn[2] = wc[3];
      wn[3] = src[c];
    }
  }
  const std::span<float> o(out, static_cast<std::size_t>(c1 - c0));
  core::host_lanes::span_silu(o, 0, c1 - c0, o, 0);
}

// C against the open chunk's B rows of a sequence is shared by its heads and formed in runs
// of kCbRows rows (each output is its own chain, so a run formed alone has the bits of the
// whole): the next run to claim, and which runs are in cb_shared.
constexpr i64 kCbRows = 32;
struct CbShare {
  std::atomic<i64> next{0};
  std::atomic<std::int32_t> ready[Q / kCbRows];
};

// One (sequence, head) pair of the scan, and what its stages hand on.
struct Pair {
  i64 b, hd, pq;           // sequence, head, and pair index b * nh + hd
  float* row;              // the sequence's new row (its convolution)
  float* bc = nullptr;     // the new row's B and C channels (in row for head 0, else the task's)
  const float** brow;      // the working window's B and C rows (the task's list of them)
};

// The pair's convolutions: the head's x channels and the window's move into the call's
// lists, then the shared B and C channels (the head-0 task keeps them in the new row for
// the write-back) and the list of the window's B and C rows. Then up to `claims` runs of C
// against them not yet claimed, formed for every head into the call's cb_shared.
void pair_rows(const Mamba2DecodeStep& s, const Plan& p, const Lists& l, const TaskLists& tl, CbShare& share, i64 claims,
               Pair& a) {
  const i64 b = a.b, hd = a.hd, q0 = p.q0;
  convolve(s, p, l, b, hd * P, (hd + 1) * P, a.row + hd * P, true);
  a.bc = hd == 0 ? a.row + p.di : tl.bc_own.data();
  convolve(s, p, l, b, p.di, p.cd, a.bc, hd == 0);
  for (i64 t = 0; t < q0; ++t) a.brow[t] = s.buf_xbc + (b * Q + t) * p.cd + p.di;
  a.brow[q0] = a.bc;
  const i64 runs = (p.T + kCbRows - 1) / kCbRows;
  for (i64 c = 0; c < claims && share.next.load(std::memory_order_relaxed) < runs; ++c) {
    const i64 j = share.next.fetch_add(1, std::memory_order_relaxed);
    if (j >= runs) break;
    const i64 r0 = j * kCbRows;
    decode_lanes::row_times_row_list(a.bc + N, a.brow + r0, std::min(kCbRows, p.T - r0), N,
                                     l.cb_shared.data() + b * Q + r0, tl.pan.data());
    share.ready[j].store(1, std::memory_order_release);
  }
}

// The pair's step sizes and decays, its scaled x rows (the open chunk's read here, once,
// from the caller's buffer) and the weights of the chunk's state product, into the task's
// lists; then C times the carried state, read from the caller's buffer. True when one read
// holds a NaN or an infinity.
bool pair_state(const Mamba2DecodeStep& s, const Plan& p, const Lists& l, const TaskLists& tl, const Pair& a) {
  const i64 b = a.b, hd = a.hd, q0 = p.q0, nh = p.nh, T = p.T;
  const float ar = flush(-flush(portable_expf(flush(l.a_log[hd]))));
  decode_lanes::step_sizes(l.dtraw.data() + b * q0 * nh + hd, nh, l.dt_b[hd], p.lo, p.hi, tl.d.data(), q0);
  tl.d[q0] = mc::mamba2_step_size(l.proj[b * p.dp + 2 * p.di + 256 + hd], l.dt_b[hd], p.lo, p.hi);
  // Rows from T on are never read: the products below stop at T.
  constexpr i64 kAhead = 24;
  bool hit = false;
  for (i64 t = 0; t < T; ++t) {
    const float dd = flush(tl.d[t]);
    tl.dA[t] = flush(dd * ar);
    float* out = tl.xdt.data() + t * P;
    if (t < q0) {
      // The rows lie cd apart in caller memory: ask for a later one while this one is read.
      if (t + kAhead < q0)
        for (i64 c = 0; c < P; c += 16)
          _mm_prefetch(reinterpret_cast<const char*>(s.buf_xbc + (b * Q + t + kAhead) * p.cd + P * hd + c),
                       _MM_HINT_T0);
      hit |= decode_lanes::scale_row_scanned(s.buf_xbc + (b * Q + t) * p.cd + P * hd, dd, out, P);
    } else {
      decode_lanes::scale_row(a.row + hd * P, dd, out, P);
    }
  }
  float v = tl.dA[0];
  for (i64 t = 0; t < Q; ++t) {
    if (t > 0 && t < T) v = flush(v + tl.dA[t]);
    tl.cum[t] = v;
  }
  const float total = tl.cum[Q - 1];
  // Eight weights at a time (cum and wq hold Q values, Q a multiple of 8).
  const __m256 vtotal = _mm256_set1_ps(total);
  for (i64 t = 0; t < T; t += 8)
    _mm256_storeu_ps(tl.wq.data() + t, flush8(deruzo::checks::numerics::portable_expf8(
                                           flush8(_mm256_sub_ps(vtotal, _mm256_loadu_ps(tl.cum.data() + t))))));
  hit |= decode_lanes::state_rows_times_row(s.h + a.pq * P * N, a.bc + N, tl.yoff.data(), P, N);
  return hit;
}

// The chunk's state product and the carried state advanced by it into the call's running
// copy (the state read again, from this core's cache).
void pair_advance(const Mamba2DecodeStep& s, const Plan& p, const Lists& l, const TaskLists& tl, const Pair& a) {
  decode_lanes::scaled_state_product(tl.xdt.data(), a.brow, tl.wq.data(), tl.st.data(), P, N, Q, p.T,
                                     tl.bblock.data());
  const float g = flush(portable_expf(flush(tl.cum[Q - 1])));
  decode_lanes::advance_state(s.h + a.pq * P * N, tl.st.data(), g, l.running.data() + a.pq * P * N, P * N);
}

// The pair's output columns: C against the window's B rows (the shared one, or the task's
// own when it is still being formed), the chunk's inner term, the state term, the D skip
// and the SiLU(z) gate, into the call's gate list.
void pair_output(const Plan& p, const Lists& l, const TaskLists& tl, const CbShare& share, const Pair& a) {
  const i64 b = a.b, hd = a.hd, T = p.T;
  const float e = flush(portable_expf(flush(tl.cum[T - 1])));
  decode_lanes::last_decay_row(tl.dA.data(), T, tl.mh.data());
  for (i64 r0 = 0; r0 < T; r0 += kCbRows) {
    const i64 r1 = std::min(T, r0 + kCbRows);
    const float* cb = l.cb_shared.data() + b * Q;
    if (share.ready[r0 / kCbRows].load(std::memory_order_acquire) == 0) {
      decode_lanes::row_times_row_list(a.bc + N, a.brow + r0, r1 - r0, N, tl.cb_own.data() + r0, tl.pan.data());
      cb = tl.cb_own.data();
    }
    for (i64 sc = r0; sc < r1; ++sc) tl.mh[sc] = flush(flush(tl.mh[sc]) * flush(cb[sc]));
  }
  decode_lanes::row_state_product(tl.mh.data(), tl.xdt.data(), tl.ydiag.data(), P, Q, T);
  // The D skip and the SiLU(z) gate of the head's columns.
  const i64 o = b * p.di + hd * P;
  core::host_lanes::span_silu(l.proj, b * p.dp + hd * P, P, l.gate, o);
  const float dh = flush(l.dskip[hd]);
  for (i64 k = 0; k < P; ++k) {
    const float yo = flush(e * flush(tl.yoff[k]));
    const float y_ssd = flush(yo + tl.ydiag[k]);
    const float sk = flush(flush(flush(a.row[hd * P + k]) * dh) + y_ssd);
    l.gate[o + k] = flush(flush(sk) * flush(l.gate[o + k]));
  }
}

// The chunk scan of (sequence, head) pair pq, for the new row only. Reads the call's lists
// and, for its head, its own x channels of the open chunk and its state; writes only the
// call's lists. Every pair forms the shared B and C channels of the new row itself: that
// costs a pair less than a serial stage before the scan. C against the open chunk's B rows
// is the same for every head of a sequence: its runs of rows are formed for all by the first
// pairs to reach the sequence, each taking up to `claims` of them, and a pair that finds a
// run still being formed when it needs it forms its own (the same bits) rather than wait.
// The scaled rows and C times the state come first, so the shared runs are nearly always
// ready. The gate columns are out_proj's only input from the pair: formed() says they are in
// place, and the state product, which only the carried state needs, comes after it, beside
// the product: out_proj waits on a slow core's pair only for the part before.
// True when a read holds a NaN or an infinity (every read is checked before formed()).
bool scan_pair(const Mamba2DecodeStep& s, const Plan& p, const Lists& l, std::span<CbShare> cb_share, i64 claims,
               i64 pq, const std::function<void()>& formed) {
  const i64 task_counts[] = {M2_TASK_LISTS(DERUZO_KEPT_COUNT)};
  const core::KeptNamed<TaskLists> task_kept(core::KeptSlot::Task, task_counts);
  const TaskLists& tl = task_kept.lists();
  const float* brow[Q];
  const i64 b = pq / p.nh;
  Pair a{.b = b, .hd = pq % p.nh, .pq = pq, .row = new_row(p, l, b), .brow = brow};
  pair_rows(s, p, l, tl, cb_share[static_cast<std::size_t>(b)], claims, a);
  const bool hit = pair_state(s, p, l, tl, a);
  pair_output(p, l, tl, cb_share[static_cast<std::size_t>(b)], a);
  formed();
  pair_advance(s, p, l, tl, a);
  return hit;
}

// The gated norm of the scan's gate rows, row by row (each row's norm is its own), into
// room: formed by each out_proj task for itself, where a serial stage before the launch
// would read every head's columns from the core that wrote them, one after another.
struct GateNorm {
  const Plan* p;
  const Lists* l;
};
void form_gate_norm(const void* arg, float* room) {
  const GateNorm& g = *static_cast<const GateNorm*>(arg);
  const i64 di = g.p->di;
  for (i64 b = 0; b < g.p->B; ++b) {
    float sumsq = 0.0f;
    decode_lanes::rms_norm_rows(g.l->gate.subspan(static_cast<std::size_t>(b * di), static_cast<std::size_t>(di)), 1,
                                di, g.l->ng_w, di, std::span<float>(&sumsq, 1),
                                std::span<float>(room + b * di, static_cast<std::size_t>(di)));
  }
}

// Every value has been read and checked once out_proj's weights have been: y, the window,
// h_last, and the scan state where it changes. The scan state moves only when the chunk
// completes; before that only the new row of each open-chunk buffer changes. Reads only
// the call's lists.
struct Outputs {
  std::vector<decode_lanes::CopyRange> states, outs;
};
Outputs step_outputs(const Mamba2DecodeStep& s, const Plan& p, const Lists& l) {
  const i64 q0 = p.q0, cd = p.cd, nh = p.nh;
  Outputs o;
  o.states = {{s.h_last, l.running.data(), p.n_h}};
  o.outs = {{s.y, l.y.data(), p.n_y}, {s.conv_win, l.win_new.data(), p.n_win}};
  if (p.T == Q) {
    o.states.push_back({s.h, l.running.data(), p.n_h});
  } else {
    for (i64 b = 0; b < p.B; ++b) {
      o.outs.push_back({s.buf_xbc + (b * Q + q0) * cd, new_row(p, l, b), cd});
      o.outs.push_back({s.buf_dtraw + (b * Q + q0) * nh, l.proj.data() + b * p.dp + 2 * p.di + 256, nh});
    }
  }
  return o;
}

// The scan, the gated norm, out_proj of it (its weights read where they lie) with the
// residual into the call's y, each piece of the product adding its columns', and every
// output, the running state head by head from the cores whose scan tasks wrote it, in one
// launch. False (and nothing written) when a read holds a NaN or an infinity.
bool scan_out_proj_and_outputs(const Mamba2DecodeStep& s, const Plan& p, const Lists& l) {
  const i64 pairs = p.B * p.nh;
  std::vector<CbShare> cb_share(static_cast<std::size_t>(p.B));
  // Each pair's share of its sequence's runs, so that the runs spread over the first pairs.
  const i64 runs = (p.T + kCbRows - 1) / kCbRows, tasks = decode_lanes::scan_tasks(pairs, p.B, p.dm, p.di);
  const i64 claims = (runs + tasks - 1) / tasks;
  const GateNorm norm{&p, &l};
  const Outputs o = step_outputs(s, p, l);
  return decode_lanes::scan_out_proj_outputs(
      pairs,
      [&](i64 pq, const std::function<void()>& formed) { return scan_pair(s, p, l, cb_share, claims, pq, formed); },
      nullptr, s.out_proj_weight, l.outp.data(), l.x.data(), l.y.data(), p.B, p.dm, p.di, {form_gate_norm, &norm},
      {o.states, pairs, o.outs});
}

}  // namespace

Mamba2DecodeStep Mamba2DecodeStep::from_slots(std::span<const std::int64_t> a, std::int64_t B, std::int64_t d_model,
                                              std::int64_t buf_len, float dt_lo, float dt_hi) {
  return core::step_from_slots<16>(
      a, "mamba2 decode step: the slot list must hold 16 addresses",
      Mamba2DecodeStep{.B = B, .d_model = d_model, .buf_len = buf_len, .dt_lo = dt_lo, .dt_hi = dt_hi});
}

bool mamba2_decode_fast(const Mamba2DecodeStep& s, std::int64_t& buf_len_out) {
  bool shared = false;
  return mamba2_decode_fast(s, buf_len_out, shared);
}

bool mamba2_decode_fast(const Mamba2DecodeStep& s, std::int64_t& buf_len_out, bool& shared) {
  shared = false;
  Plan p;
  if (!plan(s, p, shared)) return false;
  Clock clock;
  const i64 counts[] = {M2_LISTS(DERUZO_KEPT_COUNT)};
  const core::KeptNamed<Lists> kept(core::KeptSlot::Call, counts);
  const Lists& l = kept.lists();

  if (!read_small(s, p, l) || !read_in_proj_and_state(s, p, l)) return false;
  clock.tick("m2dec.in_proj_state_copy");
  if (!scan_out_proj_and_outputs(s, p, l)) return false;
  clock.tick("m2dec.scan_out_proj_write_back");
  buf_len_out = p.T % Q;
  return true;
}

}  // namespace deruzo::mamba::host::mamba2_decode_host
