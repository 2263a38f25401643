#include "mamba/host/mamba2_decode_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/float_ranges.hpp"
#include "core/host_lanes.hpp"
#include "core/kept_floats.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "gemm/host/gemm_scanned_weights.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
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

// The call's working lists in block order, each with its length. bcrows holds the B and C
// channels of each sequence's open chunk, newrow the new row's convolution (every channel:
// it is the row the buffer takes).
#define M2_LISTS(X)      \
  X(x, B * dm)           \
  X(nrm, B * dm)         \
  X(stat, B)             \
  X(proj, B * dp)        \
  X(norm_w, dm)          \
  X(conv_w, cd * 4)      \
  X(conv_b, cd)          \
  X(dt_b, nh)            \
  X(a_log, nh)           \
  X(dskip, nh)           \
  X(ng_w, di)            \
  X(win, n_win)          \
  X(win_new, n_win)      \
  X(running, n_h)        \
  X(newrow, B * cd)      \
  X(bcrows, B * q0 * BC) \
  X(dtraw, B * q0 * nh)  \
  X(gate, B * di)        \
  X(gnorm, B * di)       \
  X(gstat, B)            \
  X(outp, B * dm)        \
  X(y, B * dm)           \
  X(cb_shared, B * Q)

struct Lists {
  M2_LISTS(DERUZO_KEPT_LIST)
};

// A scan task's working lists.
#define M2_TASK_LISTS(X)                     \
  X(d, Q)                                    \
  X(dA, Q)                                   \
  X(cum, Q)                                  \
  X(xdt, Q * P)                              \
  X(bdec, Q * N)                             \
  X(mh, Q)                                   \
  X(st, P * N)                               \
  X(ydiag, P)                                \
  X(yoff, P)                                 \
  X(wq, Q)                                   \
  X(pan, decode_lanes::row_panel_room(Q, N)) \
  X(bc_own, 2 * N)                           \
  X(cb_own, Q)

struct TaskLists {
  M2_TASK_LISTS(DERUZO_KEPT_LIST)
};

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
  const i64 B = s.B, dm = s.d_model, q0 = s.buf_len;
  if (B < 1 || dm < 32 || dm % 32 != 0 || dm > (i64{1} << 40) || q0 < 0 || q0 >= Q) return false;
  const i64 di = 2 * dm, nh = di / P, cd = di + 256, dp = 2 * di + 256 + nh;
  if (!core::float_count_fits({B, Q, cd}) || !core::float_count_fits({B, nh, P, N}) ||
      !core::float_count_fits({dp, dm}) || !core::float_count_fits({B, dp}))
    return false;
  if (!core::all_slots_set(s)) return false;
  const i64 n_win = B * cd * 4, n_h = B * nh * P * N, n_xbc = B * Q * cd, n_dt = B * Q * nh, n_y = B * dm;
  {
    // Every buffer of the step by the one placement rule; the carried state is read, then
    // written, and listed once as written. Every input is read (the state, the small weights
    // and x copied, the two projections' weights read by their products) before the write-
    // back stores anything, so only written buffers over each other meet: those hand the
    // step back, to run under the one-worker scope.
    core::Placement placed;
    placed.write(s.conv_win, n_win)
        .write(s.h, n_h)
        .write(s.buf_xbc, n_xbc)
        .write(s.buf_dtraw, n_dt)
        .write(s.y, n_y)
        .write(s.h_last, n_h)
        .read(s.x, B * dm)
        .read(s.norm_weight, dm)
        .read(s.in_proj_weight, dp * dm)
        .read(s.conv1d_weight, cd * 4)
        .read(s.conv1d_bias, cd)
        .read(s.dt_bias, nh)
        .read(s.A_log, nh)
        .read(s.D, nh)
        .read(s.norm_gated_weight, di)
        .read(s.out_proj_weight, dm * di)
        .reads_first();
    if (!placed.apart()) {
      shared = true;
      return false;
    }
  }

  const bool timing = core::host_lanes::host_block_timing_on();
  i64 tick = core::host_lanes::host_now();
  const i64 T = q0 + 1;
  const float lo = flush(s.dt_lo), hi = flush(s.dt_hi);
  constexpr i64 BC = 2 * N;
  const i64 counts[] = {M2_LISTS(DERUZO_KEPT_COUNT)};
  const core::KeptNamed<Lists> kept(core::KeptSlot::Call, counts);
  const Lists& l = kept.lists();
  auto new_row = [&](i64 b) { return l.newrow.data() + b * cd; };

  // x and the norm weight on this thread; the product needs them.
  if (!core::copy_all_finite(l.x.data(), s.x, B * dm) || !core::copy_all_finite(l.norm_w.data(), s.norm_weight, dm))
    return false;
  mc::rms_norm_rows_into(l.x, B, dm, l.norm_w, dm, l.stat, l.nrm);

  // in_proj, with the other small weights, the convolution window and the open chunk's B and
  // C channels copied (what every head reads) or scanned (stale rows) alongside. The open
  // chunk's x channels and the state are each read by one head only: that head's task reads
  // them itself, once, so they come into the core that uses them and not through another's
  // cache.
  {
    std::vector<ScannedBlock> blocks = {{s.conv1d_weight, l.conv_w.data(), cd * 4},
                                       {s.conv1d_bias, l.conv_b.data(), cd},
                                       {s.dt_bias, l.dt_b.data(), nh},
                                       {s.A_log, l.a_log.data(), nh},
                                       {s.D, l.dskip.data(), nh},
                                       {s.norm_gated_weight, l.ng_w.data(), di},
                                       {s.conv_win, l.win.data(), n_win}};
    for (i64 b = 0; b < B; ++b) {
      for (i64 t = 0; t < q0; ++t)
        blocks.push_back({s.buf_xbc + (b * Q + t) * cd + di, l.bcrows.data() + (b * q0 + t) * BC, BC});
      blocks.push_back({s.buf_xbc + (b * Q + q0) * cd, nullptr, (Q - q0) * cd});
      blocks.push_back({s.buf_dtraw + b * Q * nh, l.dtraw.data() + b * q0 * nh, q0 * nh});
      blocks.push_back({s.buf_dtraw + (b * Q + q0) * nh, nullptr, (Q - q0) * nh});
    }
    const ScannedProduct p[1] = {{l.nrm.data(), s.in_proj_weight, l.proj.data(), B, dp, dm}};
    std::vector<i64> first(1 + blocks.size());
    gemm::host::scanned_weights_run(p, blocks, first);
    for (const i64 f : first)
      if (f >= 0) return false;
  }
  tick = host_tick(timing, tick, "m2dec.in_proj_state_copy");

  // The convolution of the new row for channels [c0, c1) of sequence b into out[0, c1 - c0):
  // taps on the three carried inputs, then the new one; with `move` the window moves on by one.
  auto convolve = [&](i64 b, i64 c0, i64 c1, float* out, bool move) {
    const float* src = l.proj.data() + b * dp + di;
    convolve_channels(l.win.data() + (b * cd + c0) * 4, l.conv_w.data() + c0 * 4, l.conv_b.data() + c0, src + c0,
                      c1 - c0, out);
    if (move) {
      for (i64 c = c0; c < c1; ++c) {
        const float* wc = l.win.data() + (b * cd + c) * 4;
        float* wn = l.win_new.data() + (b * cd + c) * 4;
        wn[0] = wc[1];
        wn[1] = wc[2];
        wn[2] = wc[3];
        wn[3] = src[c];
      }
    }
    const std::span<float> o(out, static_cast<std::size_t>(c1 - c0));
    core::host_lanes::span_silu(o, 0, c1 - c0, o, 0);
  };

  // The chunk scan of each (sequence, head) pair, for the new row only. Every task forms
  // the shared B and C channels of the new row itself (the head-0 task keeps them for the
  // write-back): that costs a task less than a serial stage between the launches. C against
  // the open chunk's B rows is the same for every head of a sequence: the first task to
  // reach a sequence forms it for all, and a task that finds it still being formed when it
  // needs it forms its own (the same bits) rather than wait. The products that do not need
  // it come first, so the shared one is nearly always ready.
  const i64 pairs = B * nh;
  std::vector<std::atomic<std::int32_t>> cb_state(static_cast<std::size_t>(B));
  enum : std::int32_t { kCbFree = 0, kCbForming = 1, kCbReady = 2 };
  std::atomic<bool> refused{false};
  core::parallel_split(pairs, core::host_task_count(pairs), [&](i64 q_begin, i64 q_end) {
    const i64 task_counts[] = {M2_TASK_LISTS(DERUZO_KEPT_COUNT)};
    const core::KeptNamed<TaskLists> task_kept(core::KeptSlot::Task, task_counts);
    const TaskLists& tl = task_kept.lists();
    const float* brow[Q];
    for (i64 pq = q_begin; pq < q_end; ++pq) {
      const i64 b = pq / nh, hd = pq % nh;
      float* row = new_row(b);
      convolve(b, hd * P, (hd + 1) * P, row + hd * P, true);
      float* bc = hd == 0 ? row + di : tl.bc_own.data();
      convolve(b, di, cd, bc, hd == 0);
      for (i64 t = 0; t < q0; ++t) brow[t] = l.bcrows.data() + (b * q0 + t) * BC;
      brow[q0] = bc;
      float* const shared_cb = l.cb_shared.data() + b * Q;
      std::int32_t free_state = kCbFree;
      if (cb_state[b].load(std::memory_order_relaxed) == kCbFree &&
          cb_state[b].compare_exchange_strong(free_state, kCbForming, std::memory_order_relaxed)) {
        decode_lanes::row_times_row_list(bc + N, brow, T, N, shared_cb, tl.pan.data());
        cb_state[b].store(kCbReady, std::memory_order_release);
      }
      const float a = flush(-flush(portable_expf(flush(l.a_log[hd]))));
      for (i64 t = 0; t < q0; ++t)
        tl.d[t] = mc::mamba2_step_size(l.dtraw[(b * q0 + t) * nh + hd], l.dt_b[hd], lo, hi);
      tl.d[q0] = mc::mamba2_step_size(l.proj[b * dp + 2 * di + 256 + hd], l.dt_b[hd], lo, hi);
      // Rows from T on are never read: the products below stop at T. The open chunk's x
      // channels of this head are read here, once, from the buffer.
      bool hit = false;
      for (i64 t = 0; t < T; ++t) {
        const float dd = flush(tl.d[t]);
        tl.dA[t] = flush(dd * a);
        float* out = tl.xdt.data() + t * P;
        if (t < q0) {
          hit |= decode_lanes::scale_row_scanned(s.buf_xbc + (b * Q + t) * cd + P * hd, dd, out, P);
        } else {
          decode_lanes::scale_row(row + hd * P, dd, out, P);
        }
      }
      float v = tl.dA[0];
      for (i64 t = 0; t < Q; ++t) {
        if (t > 0 && t < T) v = flush(v + tl.dA[t]);
        tl.cum[t] = v;
      }
      const float total = tl.cum[Q - 1];
      for (i64 t = 0; t < T; ++t) {
        tl.wq[t] = flush(portable_expf(flush(total - tl.cum[t])));
        decode_lanes::scale_row(brow[t], tl.wq[t], tl.bdec.data() + t * N, N);
      }
      decode_lanes::product_on_this_thread(tl.xdt.data(), tl.bdec.data(), tl.st.data(), 2, P, N, Q, T);
      const float g = flush(portable_expf(flush(total)));
      // The carried state: C times it, and it advanced into the running copy, in one read.
      hit |= decode_lanes::read_state_rows(s.h + pq * P * N, bc + N, tl.st.data(), g, l.running.data() + pq * P * N,
                                           tl.yoff.data(), P, N);
      if (hit) refused.store(true, std::memory_order_relaxed);
      const float e = flush(portable_expf(flush(tl.cum[T - 1])));
      const float* cb = shared_cb;
      if (cb_state[b].load(std::memory_order_acquire) != kCbReady) {
        decode_lanes::row_times_row_list(bc + N, brow, T, N, tl.cb_own.data(), tl.pan.data());
        cb = tl.cb_own.data();
      }
      decode_lanes::last_decay_row(tl.dA.data(), T, tl.mh.data());
      for (i64 sc = 0; sc < T; ++sc) tl.mh[sc] = flush(flush(tl.mh[sc]) * flush(cb[sc]));
      gemm::host::gemm_host_rows_into(tl.mh.data(), tl.xdt.data(), tl.ydiag.data(), 0, 1, P, Q, false, T);
      // The D skip and the SiLU(z) gate of the head's columns.
      const i64 o = b * di + hd * P;
      core::host_lanes::span_silu(l.proj, b * dp + hd * P, P, l.gate, o);
      const float dh = flush(l.dskip[hd]);
      for (i64 p = 0; p < P; ++p) {
        const float yo = flush(e * flush(tl.yoff[p]));
        const float y_ssd = flush(yo + tl.ydiag[p]);
        const float sk = flush(flush(flush(row[hd * P + p]) * dh) + y_ssd);
        l.gate[o + p] = flush(flush(sk) * flush(l.gate[o + p]));
      }
    }
  });
  if (refused.load(std::memory_order_relaxed)) return false;
  tick = host_tick(timing, tick, "m2dec.scan");

  mc::rms_norm_rows_into(l.gate, B, di, l.ng_w, di, l.gstat, l.gnorm);
  {
    const ScannedProduct p[1] = {{l.gnorm.data(), s.out_proj_weight, l.outp.data(), B, dm, di}};
    i64 first[1];
    gemm::host::scanned_weights_run(p, {}, first);
    if (first[0] >= 0) return false;
  }
  mc::residual_add_into(l.x, l.outp, l.y);
  tick = host_tick(timing, tick, "m2dec.gate_out_proj");

  // Every value has been read and checked. The scan state moves only when the chunk
  // completes; before that only the new row of each open-chunk buffer changes. All of it
  // leaves in one launch.
  const bool complete = T == Q;
  std::vector<decode_lanes::CopyRange> states = {{s.h_last, l.running.data(), n_h}};
  std::vector<decode_lanes::CopyRange> outs = {{s.y, l.y.data(), n_y}, {s.conv_win, l.win_new.data(), n_win}};
  if (complete) {
    states.push_back({s.h, l.running.data(), n_h});
  } else {
    for (i64 b = 0; b < B; ++b) {
      outs.push_back({s.buf_xbc + (b * Q + q0) * cd, new_row(b), cd});
      outs.push_back({s.buf_dtraw + (b * Q + q0) * nh, l.proj.data() + b * dp + 2 * di + 256, nh});
    }
  }
  // The running state leaves head by head from the cores whose scan tasks wrote it.
  decode_lanes::copy_outs_by_item(states, pairs, outs);
  host_tick(timing, tick, "m2dec.write_back");
  buf_len_out = T % Q;
  return true;
}

}  // namespace deruzo::mamba::host::mamba2_decode_host
