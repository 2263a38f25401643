#include "mamba/host/mamba2_decode_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "core/host_lanes.hpp"
#include "core/kept_floats.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_copied_rows.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/decode_lanes.hpp"
#include "core/float_ranges.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mamba::host::mamba2_decode_host {

namespace {

namespace mc = mamba::checks;
using deruzo::checks::numerics::portable_expf;
using core::host_lanes::host_tick;
using gemm::host::CopiedBlock;
using gemm::host::CopiedProduct;
using i64 = std::int64_t;
constexpr i64 Q = mc::kMamba2Chunk, P = 64, N = 128;

}  // namespace

Mamba2DecodeStep Mamba2DecodeStep::from_slots(std::span<const std::int64_t> a, std::int64_t B, std::int64_t d_model,
                                              std::int64_t buf_len, float dt_lo, float dt_hi) {
  if (a.size() != 16) DERUZO_ABORT("mamba2 decode step: the slot list must hold 16 addresses");
  auto ptr = [&](std::size_t i) { return reinterpret_cast<float*>(static_cast<std::uintptr_t>(a[i])); };
  Mamba2DecodeStep s;
  s.x = ptr(0);
  for (std::size_t i = 0; i < 9; ++i) s.weights[i] = ptr(1 + i);
  s.conv_win = ptr(10);
  s.h = ptr(11);
  s.buf_xbc = ptr(12);
  s.buf_dtraw = ptr(13);
  s.y = ptr(14);
  s.h_last = ptr(15);
  s.B = B;
  s.d_model = d_model;
  s.buf_len = buf_len;
  s.dt_lo = dt_lo;
  s.dt_hi = dt_hi;
  return s;
}

bool mamba2_decode_fast(const Mamba2DecodeStep& s, std::int64_t& buf_len_out) {
  const i64 B = s.B, dm = s.d_model, q0 = s.buf_len;
  if (B < 1 || dm < 32 || dm % 32 != 0 || dm > (i64{1} << 40) || q0 < 0 || q0 >= Q) return false;
  const i64 di = 2 * dm, nh = di / P, cd = di + 256, dp = 2 * di + 256 + nh;
  if (!core::float_count_fits({B, Q, cd}) || !core::float_count_fits({B, nh, P, N}) ||
      !core::float_count_fits({dp, dm}) || !core::float_count_fits({B, dp}))
    return false;
  if (s.x == nullptr || s.conv_win == nullptr || s.h == nullptr || s.buf_xbc == nullptr || s.buf_dtraw == nullptr ||
      s.y == nullptr || s.h_last == nullptr)
    return false;
  for (const float* w : s.weights)
    if (w == nullptr) return false;
  const i64 n_win = B * cd * 4, n_h = B * nh * P * N, n_xbc = B * Q * cd, n_dt = B * Q * nh, n_y = B * dm;
  const core::FloatRange out[6] = {{s.y, n_y}, {s.h_last, n_h}, {s.conv_win, n_win},
                                   {s.h, n_h}, {s.buf_xbc, n_xbc}, {s.buf_dtraw, n_dt}};
  if (!core::float_ranges_disjoint(out)) return false;

  const bool timing = core::host_lanes::host_block_timing_on();
  i64 tick = core::host_lanes::host_now();
  const i64 T = q0 + 1;
  const float lo = flush(s.dt_lo), hi = flush(s.dt_hi);
  const i64 counts[] = {B * dm, B * dm, B,      B * dp, dm,     cd * 4, cd,    nh,    nh,     nh,
                        di,     n_win, n_win,  B * cd, n_h,    B * q0 * cd,   B * q0 * nh,  B * nh, nh,
                        B * T * N, B * T, B * di, B * di, B, B * dm, B * dm, decode_lanes::row_panel_room(T, N)};
  const core::KeptLists l(core::KeptSlot::Call, counts);
  std::size_t at = 0;
  auto next = [&] { return l[at++]; };
  const auto x = next(), nrm = next(), stat = next(), proj = next(), norm_w = next(), conv_w = next(),
             conv_b = next(), dt_b = next(), a_log = next(), dskip = next(), ng_w = next(), win = next(),
             win_new = next(), conv_out = next(), running = next(), xrows = next(), dtraw = next(), dt_new = next(),
             A = next(), bm = next(), cbm = next(), gate = next(), gnorm = next(), gstat = next(),
             outp = next(), y = next(), bpan = next();

  // x and the small weights on this thread, in slot order.
  const float* const* w = s.weights;
  if (!core::copy_all_finite(x.data(), s.x, B * dm) || !core::copy_all_finite(norm_w.data(), w[0], dm) ||
      !core::copy_all_finite(conv_w.data(), w[2], cd * 4) || !core::copy_all_finite(conv_b.data(), w[3], cd) ||
      !core::copy_all_finite(dt_b.data(), w[4], nh) || !core::copy_all_finite(a_log.data(), w[5], nh) ||
      !core::copy_all_finite(dskip.data(), w[6], nh) || !core::copy_all_finite(ng_w.data(), w[7], di))
    return false;
  mc::rms_norm_rows_into(x, B, dm, norm_w, dm, stat, nrm);

  // in_proj, with the carried state copied (the rows the step reads) or scanned (stale rows)
  // alongside.
  {
    std::vector<CopiedBlock> blocks = {{s.conv_win, win.data(), n_win}, {s.h, running.data(), n_h}};
    for (i64 b = 0; b < B; ++b) {
      blocks.push_back({s.buf_xbc + b * Q * cd, xrows.data() + b * q0 * cd, q0 * cd});
      blocks.push_back({s.buf_xbc + (b * Q + q0) * cd, nullptr, (Q - q0) * cd});
      blocks.push_back({s.buf_dtraw + b * Q * nh, dtraw.data() + b * q0 * nh, q0 * nh});
      blocks.push_back({s.buf_dtraw + (b * Q + q0) * nh, nullptr, (Q - q0) * nh});
    }
    const CopiedProduct p[1] = {{nrm.data(), w[1], proj.data(), B, dp, dm}};
    std::vector<i64> first(1 + blocks.size());
    gemm::host::copied_rows_run(p, blocks, first);
    for (const i64 f : first)
      if (f >= 0) return false;
  }
  tick = host_tick(timing, tick, "m2dec.in_proj_state_copy");

  for (i64 hd = 0; hd < nh; ++hd) A[hd] = -flush(portable_expf(flush(a_log[hd])));
  // The convolution of the new row for channels [c0, c1) of sequence b: taps on the three
  // carried inputs, then the new one; the window moves on by one.
  auto convolve = [&](i64 b, i64 c0, i64 c1) {
    const float* src = proj.data() + b * dp + di;
    for (i64 c = c0; c < c1; ++c) {
      const float* wc = win.data() + (b * cd + c) * 4;
      float acc = flush(conv_b[c]);
      for (i64 k = 0; k < 3; ++k) acc = flush(std::fma(flush(conv_w[c * 4 + k]), flush(wc[k + 1]), acc));
      acc = flush(std::fma(flush(conv_w[c * 4 + 3]), flush(src[c]), acc));
      conv_out[b * cd + c] = acc;
      float* wn = win_new.data() + (b * cd + c) * 4;
      wn[0] = wc[1];
      wn[1] = wc[2];
      wn[2] = wc[3];
      wn[3] = src[c];
    }
    core::host_lanes::span_silu(conv_out, b * cd + c0, c1 - c0, conv_out, b * cd + c0);
  };
  // Here the B and C channels, which every head reads; each head's own channels in its task.
  for (i64 b = 0; b < B; ++b) {
    convolve(b, di, cd);
    for (i64 hd = 0; hd < nh; ++hd)
      dt_new[b * nh + hd] = mc::mamba2_step_size(proj[b * dp + 2 * di + 256 + hd], dt_b[hd], lo, hi);
    // The open chunk's B rows, then C of the new row against every one of them.
    for (i64 t = 0; t < T; ++t) {
      const float* row = t < q0 ? xrows.data() + (b * q0 + t) * cd : conv_out.data() + b * cd;
      std::memcpy(bm.data() + (b * T + t) * N, row + di, N * sizeof(float));
    }
    decode_lanes::row_times_rows(conv_out.data() + b * cd + di + N, bm.data() + b * T * N, T, N, cbm.data() + b * T,
                                 bpan.data());
  }
  tick = host_tick(timing, tick, "m2dec.conv_dt_cb");

  // The chunk scan of each (sequence, head) pair, for the new row only.
  const i64 pairs = B * nh;
  core::parallel_split(pairs, core::host_task_count(pairs), [&](i64 q_begin, i64 q_end) {
    const i64 task_counts[] = {Q, Q, Q, Q * P, Q * N, Q, P * N, P, P, Q, decode_lanes::row_panel_room(P, N)};
    const core::KeptLists t_lists(core::KeptSlot::Task, task_counts);
    const auto d = t_lists[0], dA = t_lists[1], cum = t_lists[2], xdt = t_lists[3], bdec = t_lists[4],
               mh = t_lists[5], st = t_lists[6], ydiag = t_lists[7], yoff = t_lists[8], wq = t_lists[9],
               pan = t_lists[10];
    for (i64 pq = q_begin; pq < q_end; ++pq) {
      const i64 b = pq / nh, hd = pq % nh;
      convolve(b, hd * P, (hd + 1) * P);
      const float a = flush(A[hd]);
      for (i64 t = 0; t < q0; ++t) d[t] = mc::mamba2_step_size(dtraw[(b * q0 + t) * nh + hd], dt_b[hd], lo, hi);
      d[q0] = dt_new[b * nh + hd];
      // Rows from T on are never read: the products below stop at T.
      for (i64 t = 0; t < T; ++t) {
        const float dd = flush(d[t]);
        dA[t] = flush(dd * a);
        const float* xr = (t < q0 ? xrows.data() + (b * q0 + t) * cd : conv_out.data() + b * cd) + P * hd;
        decode_lanes::scale_row(xr, dd, xdt.data() + t * P, P);
      }
      float v = dA[0];
      for (i64 t = 0; t < Q; ++t) {
        if (t > 0 && t < T) v = flush(v + dA[t]);
        cum[t] = v;
      }
      decode_lanes::last_decay_row(dA.data(), T, mh.data());
      const float* cb = cbm.data() + b * T;
      for (i64 sc = 0; sc < T; ++sc) mh[sc] = flush(flush(mh[sc]) * flush(cb[sc]));
      gemm::host::gemm_host_rows_into(mh.data(), xdt.data(), ydiag.data(), 0, 1, P, Q, false, T);
      const float total = cum[Q - 1];
      for (i64 t = 0; t < T; ++t) {
        wq[t] = flush(portable_expf(flush(total - cum[t])));
        const float* br = bm.data() + (b * T + t) * N;
        decode_lanes::scale_row(br, wq[t], bdec.data() + t * N, N);
      }
      decode_lanes::product_on_this_thread(xdt.data(), bdec.data(), st.data(), 2, P, N, Q, T);
      const float g = flush(portable_expf(flush(total)));
      float* run = running.data() + pq * P * N;
      decode_lanes::row_times_rows(conv_out.data() + b * cd + di + N, run, P, N, yoff.data(), pan.data());
      decode_lanes::advance_state(run, st.data(), g, P * N);
      const float e = flush(portable_expf(flush(cum[T - 1])));
      // The D skip and the SiLU(z) gate of the head's columns.
      const i64 o = b * di + hd * P;
      core::host_lanes::span_silu(proj, b * dp + hd * P, P, gate, o);
      const float dh = flush(dskip[hd]);
      for (i64 p = 0; p < P; ++p) {
        const float yo = flush(e * flush(yoff[p]));
        const float y_ssd = flush(yo + ydiag[p]);
        const float sk = flush(flush(flush(conv_out[b * cd + hd * P + p]) * dh) + y_ssd);
        gate[o + p] = flush(flush(sk) * flush(gate[o + p]));
      }
    }
  });
  tick = host_tick(timing, tick, "m2dec.scan");

  mc::rms_norm_rows_into(gate, B, di, ng_w, di, gstat, gnorm);
  {
    const CopiedProduct p[1] = {{gnorm.data(), w[8], outp.data(), B, dm, di}};
    i64 first[1];
    gemm::host::copied_rows_run(p, {}, first);
    if (first[0] >= 0) return false;
  }
  mc::residual_add_into(x, outp, y);
  tick = host_tick(timing, tick, "m2dec.gate_out_proj");

  // Every value has been read and checked. The scan state moves only when the chunk
  // completes; before that only the new row of each open-chunk buffer changes.
  const bool complete = T == Q;
  std::memcpy(s.y, y.data(), static_cast<std::size_t>(n_y) * 4);
  std::memcpy(s.conv_win, win_new.data(), static_cast<std::size_t>(n_win) * 4);
  decode_lanes::copy_out(s.h_last, running.data(), n_h);
  if (complete) {
    decode_lanes::copy_out(s.h, running.data(), n_h);
  } else {
    for (i64 b = 0; b < B; ++b) {
      std::memcpy(s.buf_xbc + (b * Q + q0) * cd, conv_out.data() + b * cd, static_cast<std::size_t>(cd) * 4);
      std::memcpy(s.buf_dtraw + (b * Q + q0) * nh, proj.data() + b * dp + 2 * di + 256,
                  static_cast<std::size_t>(nh) * 4);
    }
  }
  host_tick(timing, tick, "m2dec.write_back");
  buf_len_out = T % Q;
  return true;
}

}  // namespace deruzo::mamba::host::mamba2_decode_host
