/*
 * Computes one Mamba-2 block on the host in float32, flushing as it goes, and records the stages
 * on the way. mamba2_block_oracle checks and projects its input, lays the buffered rows of the
 * open chunk before the new ones and gives that window to ssd_core_oracle. That function builds
 * C·Bᵀ once per chunk, then runs a PairScan for each (sequence, head) pair; the pairs can run in
 * parallel because they write disjoint slices of the shared lists. The caller's state is written
 * last, so a refusal leaves it as it was.
 */
#include "mamba/checks/mamba2_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mamba::checks {

namespace {

using deruzo::flush;
using deruzo::checks::numerics::portable_expf;
// Q is the chunk length in rows, P the channels of one head and N the width of a B or C row, so
// one head's state is P × N.
constexpr std::int64_t Q = kMamba2Chunk, P = 64, N = 128;

// Position in the float32 total order in which -0 < +0.
std::uint32_t order_key(float v) {
  // Negative values have their bits inverted and the others get the top bit set, so unsigned
  // comparison sorts them: -0 (0x80000000) maps to 0x7fffffff, just below +0, which maps to
  // 0x80000000. NaNs get keys too, beyond the infinities, so callers must sort them out first.
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

void require_len(std::size_t have, std::int64_t want, const char* what) {
  if (static_cast<std::int64_t>(have) != want) DERUZO_ABORT(std::string("mamba2: wrong length of ") + what);
}

// One (sequence, head) pair of the scan, chunks in order.
struct PairScan {
  std::span<const float> x, dt;
  const std::vector<float>& cbfull;  // [B, nc, 256, 256]
  float a;                           // flush(A[hd])
  std::int64_t b, hd, T, nc, di, nh, cd;
  Mamba2Stages& s;
  bool keep;

  void run(std::vector<float>& h) const {
    // Works on a private copy of the pair's state, which moves through complete and incomplete
    // chunks alike; h itself is written once, after the loop.
    std::vector<float> running(h.begin() + (b * nh + hd) * P * N, h.begin() + (b * nh + hd + 1) * P * N);
    std::vector<float> committed;
    std::vector<float> dA(Q), xdt(Q * P), seg(Q * Q), mh(Q * Q), ydiag(Q * P), bdec(Q * N), st(P * N),
        yoff(Q * P), cc(Q * N), w(Q);
    for (std::int64_t c = 0; c < nc; ++c) {
      const std::int64_t Lc = std::min(T - Q * c, Q);
      const std::int64_t row0 = b * T + Q * c;
      // The state product below reads Q rows of xdt, so a short last chunk must not keep rows of
      // the one before.
      std::fill(xdt.begin(), xdt.end(), 0.0f);
      for (std::int64_t t = 0; t < Lc; ++t) {
        const float d = flush(dt[(row0 + t) * nh + hd]);
        dA[t] = flush(d * a);
        const float* xr = x.data() + (row0 + t) * cd + P * hd;
        float* out = s.x_dt.data() + (row0 + t) * di + P * hd;
        for (std::int64_t p = 0; p < P; ++p) out[p] = xdt[t * P + p] = flush(d * flush(xr[p]));
        std::copy(x.data() + (row0 + t) * cd + di + N, x.data() + (row0 + t) * cd + di + 2 * N, cc.begin() + t * N);
      }
      float* cum = s.dA_cumsum.data() + ((b * nh + hd) * nc + c) * Q;
      // The sum stays flat after the chunk's last row: dA of -0.1, -0.2, -0.3 with Lc = 3 gives
      // -0.1, -0.3, -0.6, -0.6 and so on. This makes cum[Q - 1] the chunk's total whatever Lc is.
      float v = dA[0];
      for (std::int64_t t = 0; t < Q; ++t) {
        if (t > 0 && t < Lc) v = flush(v + dA[t]);
        cum[t] = v;
      }
      // Decay matrix: each column's sum runs forward from s + 1; past the chunk's rows the
      // value reached at its end fills the column.
      std::fill(seg.begin(), seg.end(), 0.0f);
      // Entry (t, sc) is the decay from row sc to row t, exp(dA[sc+1] + … + dA[t]). With the same
      // three steps column 0 holds 1, exp(-0.2), exp(-0.5), then exp(-0.5) to the end. The sum is
      // built afresh for each column; taking cum[t] - cum[sc] could round to other bits.
      for (std::int64_t sc = 0; sc < Q; ++sc) {
        seg[sc * Q + sc] = 1.0f;
        float acc = 0.0f;
        for (std::int64_t t = sc + 1; t < Q; ++t) {
          if (t < Lc) {
            acc = flush(acc + dA[t]);
            seg[t * Q + sc] = flush(portable_expf(acc));
          } else {
            const float tail = flush(portable_expf(acc));
            for (std::int64_t u = t; u < Q; ++u) seg[u * Q + sc] = tail;
            break;
          }
        }
      }
      if (keep) std::copy(seg.begin(), seg.end(), s.seg_decay.begin() + ((b * nc + c) * nh + hd) * Q * Q);
      const float* cbm = cbfull.data() + (b * nc + c) * Q * Q;
      // Masks C·Bᵀ with the decay, leaving zeros above the diagonal so that a row gets nothing
      // from later rows; the diagonal has decay 1, so a row's own input counts in full.
      for (std::int64_t t = 0; t < Lc; ++t)
        for (std::int64_t sc = 0; sc < Q; ++sc)
          mh[t * Q + sc] = sc <= t ? flush(flush(seg[t * Q + sc]) * flush(cbm[t * Q + sc])) : 0.0f;
      gemm::host::gemm_host_rows_into(mh.data(), xdt.data(), ydiag.data(), 0, Lc, P, Q, false, -1);
      for (std::int64_t t = 0; t < Lc; ++t)
        std::copy(ydiag.begin() + t * P, ydiag.begin() + (t + 1) * P, s.y_diag.begin() + (row0 + t) * di + P * hd);
      const float total = cum[Q - 1];
      float* ds = s.decay_states.data() + ((b * nh + hd) * nc + c) * Q;
      std::fill(bdec.begin(), bdec.end(), 0.0f);
      for (std::int64_t t = 0; t < Q; ++t) {
        // w[t] is the decay from row t to the chunk's end. For the sums -0.1, -0.3, -0.6 it is
        // exp(-0.5), exp(-0.3), exp(0). Row Lc is still computed, as the value that fills the rest
        // of decay_states; with Lc = Q there is no such row and w[Lc] is not read.
        if (t <= Lc) w[t] = flush(portable_expf(flush(total - cum[t])));
        else w[t] = w[Lc];
        if (t >= Lc) {
          ds[t] = w[Lc];
          continue;
        }
        ds[t] = w[t];
        const float* br = x.data() + (row0 + t) * cd + di;
        for (std::int64_t n = 0; n < N; ++n) bdec[t * N + n] = flush(w[t] * flush(br[n]));
      }
      // The chunk's own contribution to the state, xdtᵀ · bdec. The decay sits on the B side
      // alone, since weighting xdt too would apply it twice.
      gemm::host::gemm_host_rows_into(xdt.data(), bdec.data(), st.data(), 2, P, N, Q, false, Lc);
      if (keep) std::copy(st.begin(), st.end(), s.chunk_states.begin() + ((b * nc + c) * nh + hd) * P * N);
      const float g = flush(portable_expf(flush(total)));
      if (keep) std::copy(running.begin(), running.end(), s.states_in.begin() + ((b * nc + c) * nh + hd) * P * N);
      // Output from earlier chunks, C times the transposed incoming state. It has to come before
      // running is advanced, or this chunk's rows would be counted both here and in y_diag.
      gemm::host::gemm_host_rows_into(cc.data(), running.data(), yoff.data(), 1, Lc, P, N, false, -1);
      for (std::int64_t i = 0; i < P * N; ++i) running[i] = flush(std::fma(flush(running[i]), g, flush(st[i])));
      for (std::int64_t t = 0; t < Lc; ++t) {
        // The incoming state has decayed through rows 0 to t by the time row t reads it, and
        // cum[t] is the sum over those rows.
        const float e = flush(portable_expf(flush(cum[t])));
        const std::int64_t o = (row0 + t) * di + P * hd;
        for (std::int64_t p = 0; p < P; ++p) {
          const float yo = flush(e * flush(yoff[t * P + p]));
          s.y_off[o + p] = yo;
          s.y_ssd[o + p] = flush(yo + s.y_diag[o + p]);
        }
      }
      // With T = 300 the state is committed after chunk 0 and not after chunk 1, whose 44 rows are
      // scanned again from the buffer in the next call. h_final below does include them.
      if (T - Q * c >= Q) committed = running;
    }
    std::copy(running.begin(), running.end(), s.h_final.begin() + (b * nh + hd) * P * N);
    if (!committed.empty()) std::copy(committed.begin(), committed.end(), h.begin() + (b * nh + hd) * P * N);
  }
};

}  // namespace

float mamba2_step_size(float w, float bias, float dt_lo, float dt_hi) {
  const float v = flush(flush(w) + flush(bias));
  float sp = flush(softplus(v));
  // NaN has to leave here: its order_key would compare as an extreme number and the clamp would
  // return a bound instead.
  if (std::isnan(sp) || std::isnan(dt_lo) || std::isnan(dt_hi)) return std::bit_cast<float>(0x7fc00000u);
  // The upper bound is applied second, so it wins when the bounds cross: 0.05 with dt_lo 0.2 and
  // dt_hi 0.1 becomes 0.2, then 0.1.
  if (order_key(sp) < order_key(dt_lo)) sp = dt_lo;
  if (order_key(dt_hi) < order_key(sp)) sp = dt_hi;
  return flush(sp);
}

void ssd_core_oracle(std::span<const float> x, std::span<const float> dt, std::span<const float> A, std::int64_t B,
                     std::int64_t T, const Mamba2Dims& dims, std::vector<float>& h, Mamba2Stages& s,
                     bool keep_large) {
  const std::int64_t di = dims.d_inner, nh = dims.nheads, cd = dims.conv_dim();
  if (B < 1 || T < 1 || nh < 1 || di != P * nh) DERUZO_ABORT("ssd_core_oracle: bad dimensions");
  require_len(x.size(), B * T * cd, "x");
  require_len(dt.size(), B * T * nh, "dt");
  require_len(A.size(), nh, "A");
  require_len(h.size(), B * nh * P * N, "h");
  const std::int64_t nc = std::max<std::int64_t>(1, (T + Q - 1) / Q);
  s.n_chunks = nc;
  // The lists are sized before the tasks start, because the tasks write through pointers and
  // iterators that a resize would invalidate.
  auto zeros = [](std::vector<float>& v, std::int64_t n) { v.assign(static_cast<std::size_t>(n), 0.0f); };
  zeros(s.x_dt, B * T * di);
  zeros(s.dA_cumsum, B * nh * nc * Q);
  zeros(s.y_diag, B * T * di);
  zeros(s.decay_states, B * nh * nc * Q);
  zeros(s.y_off, B * T * di);
  zeros(s.y_ssd, B * T * di);
  zeros(s.h_final, B * nh * P * N);
  s.seg_decay.clear();
  s.chunk_states.clear();
  s.states_in.clear();
  if (keep_large) {
    zeros(s.seg_decay, B * nc * nh * Q * Q);
    zeros(s.chunk_states, B * nc * nh * P * N);
    zeros(s.states_in, B * nc * nh * P * N);
  }
  // C·Bᵀ of every chunk (lower triangle), shared by the heads.
  std::vector<float> cbfull(static_cast<std::size_t>(B * nc * Q * Q), 0.0f);
  run_stage(B * nc, stage_tasks(B * nc, Q * Q * N), [&](std::int64_t i0, std::int64_t i1) {
    std::vector<float> bc(Q * N), cc(Q * N), cbm(Q * Q);
    for (std::int64_t i = i0; i < i1; ++i) {
      const std::int64_t b = i / nc, c = i % nc, Lc = std::min(T - Q * c, Q);
      for (std::int64_t t = 0; t < Lc; ++t) {
        const float* row = x.data() + (b * T + Q * c + t) * cd + di;
        std::copy(row, row + N, bc.begin() + t * N);
        std::copy(row + N, row + 2 * N, cc.begin() + t * N);
      }
      // cbm is packed with Lc columns per row while cbfull keeps the stride Q, hence the copy; the
      // upper triangle is left zero.
      gemm::host::gemm_host_rows_into(cc.data(), bc.data(), cbm.data(), 1, Lc, Lc, N, false, -1);
      float* out = cbfull.data() + i * Q * Q;
      for (std::int64_t t = 0; t < Lc; ++t)
        for (std::int64_t sc = 0; sc <= t; ++sc) out[t * Q + sc] = cbm[t * Lc + sc];
    }
  });
  if (keep_large) s.cb = cbfull;
  else s.cb.clear();
  std::vector<float> a(static_cast<std::size_t>(nh));
  for (std::int64_t hd = 0; hd < nh; ++hd) a[hd] = flush(A[hd]);
  const std::int64_t pairs = B * nh;
  run_stage(pairs, stage_tasks(pairs, nc << 21), [&](std::int64_t q0, std::int64_t q1) {
    for (std::int64_t q = q0; q < q1; ++q) {
      const std::int64_t b = q / nh, hd = q % nh;
      PairScan{x, dt, cbfull, a[hd], b, hd, T, nc, di, nh, cd, s, keep_large}.run(h);
    }
  });
}

Mamba2State::Mamba2State(std::int64_t B_, const Mamba2Dims& dims)
    : B(B_), d_model(dims.d_model), d_inner(dims.d_inner), nheads(dims.nheads),
      conv_win(static_cast<std::size_t>(B_ * dims.conv_dim() * 4), 0.0f),
      h(static_cast<std::size_t>(B_ * dims.nheads * P * N), 0.0f),
      buf_xbc(static_cast<std::size_t>(B_ * Q * dims.conv_dim()), 0.0f),
      buf_dtraw(static_cast<std::size_t>(B_ * Q * dims.nheads), 0.0f) {}

Mamba2Stages mamba2_block_oracle(const Mamba2Weights& w, std::span<const float> x, std::int64_t B, std::int64_t L,
                                 float dt_lo, float dt_hi, Mamba2State& state, bool keep_large) {
  const Mamba2Dims& dims = w.dims;
  const std::int64_t dm = dims.d_model, di = dims.d_inner, nh = dims.nheads;
  if (B < 1 || L < 1 || dm < 32 || dm % 32 != 0 || di != 2 * dm || nh != di / P || state.B != B ||
      state.d_model != dm || state.d_inner != di || state.nheads != nh || state.buf_len < 0 || state.buf_len >= Q) {
    DERUZO_ABORT("mamba2_block_oracle: bad dimensions or buffer length");
  }
  const std::int64_t cd = dims.conv_dim(), dp = dims.d_proj();
  require_len(w.norm_weight.size(), dm, "norm.weight");
  require_len(w.in_proj_weight.size(), dp * dm, "in_proj.weight");
  require_len(w.conv1d_weight.size(), cd * 4, "conv1d.weight");
  require_len(w.conv1d_bias.size(), cd, "conv1d.bias");
  require_len(w.dt_bias.size(), nh, "dt_bias");
  require_len(w.A_log.size(), nh, "A_log");
  require_len(w.D.size(), nh, "D");
  require_len(w.norm_gated_weight.size(), di, "norm_gated.weight");
  require_len(w.out_proj_weight.size(), dm * di, "out_proj.weight");
  require_len(state.conv_win.size(), B * cd * 4, "state.conv_win");
  require_len(state.h.size(), B * nh * P * N, "state.h");
  require_len(state.buf_xbc.size(), B * Q * cd, "state.buf_xbc");
  require_len(state.buf_dtraw.size(), B * Q * nh, "state.buf_dtraw");

  refuse_nonfinite("x", x);
  refuse_nonfinite("norm.weight", w.norm_weight);
  refuse_nonfinite("in_proj.weight", w.in_proj_weight);
  refuse_nonfinite("conv1d.weight", w.conv1d_weight);
  refuse_nonfinite("conv1d.bias", w.conv1d_bias);
  refuse_nonfinite("dt_bias", w.dt_bias);
  refuse_nonfinite("A_log", w.A_log);
  refuse_nonfinite("D", w.D);
  refuse_nonfinite("norm_gated.weight", w.norm_gated_weight);
  refuse_nonfinite("out_proj.weight", w.out_proj_weight);
  refuse_nonfinite("state.conv_win", state.conv_win);
  refuse_nonfinite("state.h", state.h);
  refuse_nonfinite("state.buf_xbc", state.buf_xbc);
  refuse_nonfinite("state.buf_dtraw", state.buf_dtraw);
  const std::int64_t M = B * L;
  if (static_cast<std::int64_t>(x.size()) != M * dm) {
    throw Refusal("mamba2_block_oracle: " + std::to_string(x.size()) + " input values for B = " + std::to_string(B) +
                  ", l = " + std::to_string(L) + ", d_model = " + std::to_string(dm));
  }
  dt_lo = flush(dt_lo);
  dt_hi = flush(dt_hi);
  // With 200 buffered rows and L = 100 the window has T = 300 rows: one complete chunk and 44 open
  // rows.
  const std::int64_t q0 = state.buf_len, T = q0 + L;

  Mamba2Stages s;
  s.buf_len_in = q0;
  s.t_work = T;
  const auto uM = static_cast<std::size_t>(M);
  rms_norm_rows(x, M, dm, w.norm_weight, dm, s.norm_sumsq, s.norm_out);
  s.in_proj_out = gemm::host::gemm_host_rows(s.norm_out, w.in_proj_weight, 1, M, dp, dm, false);
  s.A.resize(static_cast<std::size_t>(nh));
  for (std::int64_t hd = 0; hd < nh; ++hd) s.A[hd] = -flush(deruzo::checks::numerics::portable_expf(flush(w.A_log[hd])));

  // Reads the xBC columns, which start at di, from rows dp wide. The new window goes into the
  // record and reaches the state only at the end.
  causal_conv4(s.in_proj_out, dp, di, B, L, cd, state.conv_win, w.conv1d_weight, w.conv1d_bias, s.conv_pre,
               s.conv_out, s.conv_win_new);
  s.dt.assign(uM * nh, 0.0f);
  for (std::int64_t r = 0; r < M; ++r)
    for (std::int64_t hd = 0; hd < nh; ++hd)
      s.dt[r * nh + hd] = mamba2_step_size(s.in_proj_out[r * dp + 2 * di + 256 + hd], w.dt_bias[hd], dt_lo, dt_hi);

  // Working window: the open chunk's rows, then the new ones.
  std::vector<float> xw(static_cast<std::size_t>(B * T * cd)), dtw(static_cast<std::size_t>(B * T * nh));
  for (std::int64_t b = 0; b < B; ++b) {
    std::copy(state.buf_xbc.begin() + b * Q * cd, state.buf_xbc.begin() + (b * Q + q0) * cd, xw.begin() + b * T * cd);
    // The buffer holds raw values, so the old rows' step sizes are derived again, with the bias
    // and bounds of this call.
    for (std::int64_t i = 0; i < q0; ++i)
      for (std::int64_t hd = 0; hd < nh; ++hd)
        dtw[(b * T + i) * nh + hd] = mamba2_step_size(state.buf_dtraw[(b * Q + i) * nh + hd], w.dt_bias[hd], dt_lo, dt_hi);
    std::copy(s.conv_out.begin() + b * L * cd, s.conv_out.begin() + (b + 1) * L * cd, xw.begin() + (b * T + q0) * cd);
    std::copy(s.dt.begin() + b * L * nh, s.dt.begin() + (b + 1) * L * nh, dtw.begin() + (b * T + q0) * nh);
  }
  std::vector<float> h = state.h;
  ssd_core_oracle(xw, dtw, s.A, B, T, dims, h, s, keep_large);
  // The scan covers the buffered rows too, but their outputs belong to earlier calls; only the L
  // new rows per sequence are kept.
  for (std::vector<float>* v : {&s.x_dt, &s.y_diag, &s.y_off, &s.y_ssd}) {
    std::vector<float> rows(uM * di);
    for (std::int64_t b = 0; b < B; ++b)
      std::copy(v->begin() + (b * T + q0) * di, v->begin() + (b + 1) * T * di, rows.begin() + b * L * di);
    *v = std::move(rows);
  }
  // Open-chunk carry.
  const std::int64_t rr = T % Q, start = T - rr;
  // T = 300 leaves rr = 44 rows from start = 256; T = 256 leaves none. The copies start from the
  // old contents because some rows may stay in place.
  std::vector<float> buf_xbc = state.buf_xbc, buf_dtraw = state.buf_dtraw;
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t i = 0; i < rr; ++i) {
      const std::int64_t g = start + i;
      std::copy(xw.begin() + (b * T + g) * cd, xw.begin() + (b * T + g + 1) * cd, buf_xbc.begin() + (b * Q + i) * cd);
      // start is a multiple of Q and q0 is below Q, so g < q0 happens only with start = 0. Then i
      // equals g and the raw value is already in its slot; it could not be taken from in_proj_out,
      // which has only new rows.
      if (g >= q0) {
        for (std::int64_t hd = 0; hd < nh; ++hd)
          buf_dtraw[(b * Q + i) * nh + hd] = s.in_proj_out[(b * L + g - q0) * dp + 2 * di + 256 + hd];
      }
    }
  }

  s.skip_out.assign(uM * di, 0.0f);
  s.gate_out.assign(uM * di, 0.0f);
  // Column e belongs to head e / P. The skip takes the x columns after convolution and SiLU, and
  // the gate takes z from the first di columns of the projection.
  run_stage(M, stage_tasks(M, 2 * di), [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t r = m0; r < m1; ++r) {
      for (std::int64_t e = 0; e < di; ++e) {
        const float sk =
            flush(flush(flush(s.conv_out[r * cd + e]) * flush(w.D[e / P])) + s.y_ssd[r * di + e]);
        s.skip_out[r * di + e] = sk;
        s.gate_out[r * di + e] = flush(flush(sk) * flush(silu(flush(s.in_proj_out[r * dp + e]))));
      }
    }
  });
  rms_norm_rows(s.gate_out, M, di, w.norm_gated_weight, di, s.gate_sumsq, s.gate_norm_out);
  s.out_proj_out = gemm::host::gemm_host_rows(s.gate_norm_out, w.out_proj_weight, 1, M, dm, di, false);
  residual_add(x, s.out_proj_out, s.out);
  // Copied here because h is moved away just below.
  s.h_committed = h;
  state.buf_len = rr;
  state.conv_win = s.conv_win_new;
  state.h = std::move(h);
  state.buf_xbc = std::move(buf_xbc);
  state.buf_dtraw = std::move(buf_dtraw);
  return s;
}

}  // namespace deruzo::mamba::checks
