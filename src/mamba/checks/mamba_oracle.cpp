/*
 * Computes one Mamba block on the host (RMS norm, input projection, causal convolution, selective
 * scan, gate, output projection, residual) and offers its row stages as helpers. Lengths are
 * checked first, then values, and only then does computing start. Each stage writes its result
 * into the returned stages and the next one reads it from there. The carried state is replaced at
 * the very end, so a refusal on the way leaves it as it came. Parallel stages split work by whole
 * rows or whole (sequence, channel) pairs, and no item reads another's result.
 */
#include "mamba/checks/mamba_oracle.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <algorithm>

#include "checks/numerics.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "mamba/checks/mamba_rms_fold.hpp"
#include "common/flush.hpp"
#include "core/host_lanes.hpp"
#include "core/nonfinite_scan.hpp"
#include "common/refusal.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mamba::checks {

// Reports only the first offending index, and throws a Refusal, whereas wrong lengths abort.
void refuse_nonfinite(std::string_view name, std::span<const float> values) {
  const std::int64_t i = core::first_nonfinite(values);
  if (i < 0) return;
  std::uint32_t b;
  std::memcpy(&b, &values[static_cast<std::size_t>(i)], 4);
  // With the sign bit masked off, bits above 0x7f800000 are a NaN and exactly that value is an
  // infinity, so 0xff800000 is reported as infinity.
  if ((b & 0x7fffffffu) > 0x7f800000u) {
    throw Refusal("mamba: NaN in " + std::string(name) + " at flat index " + std::to_string(i) +
                  " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)");
  }
  throw Refusal("mamba: infinity in " + std::string(name) + " at flat index " + std::to_string(i) +
                " REFUSED (row 39)");
}

float silu(float v) { return core::host_lanes::silu(v); }

// Gives 1 / sqrt(ss / d + eps), with a flush at each step. For the row (3, 4), ss = 25 and d = 2
// give a mean of 12.5 and a result near 0.2828 when eps is tiny.
float inv_rms(float ss, std::int64_t d, float eps) {
  const float ms = flush(flush(ss) / flush(static_cast<float>(d)));
  const float t = flush(ms + eps);
  const float s = deruzo::checks::numerics::portable_sqrtf(t);
  // Reached only when mean plus eps comes to zero.
  if (s == 0.0f) return std::numeric_limits<float>::infinity();
  // A sum of squares can overflow for finite inputs; returning 0 then turns the row into zeros.
  if (std::isinf(s)) return 0.0f;
  if (std::isnan(s)) return s;
  return flush(1.0f / flush(s));
}

// Picks a task count from the estimated work, items × cost. Stages under 131072 units stay on one
// task, and above that each task gets at least 65536 units: 1000 items of cost 256 are 256000
// units, so at most 3 tasks. The count also never exceeds the items, the workers or 1024.
std::int64_t stage_tasks(std::int64_t items, std::int64_t cost) {
  std::int64_t units = 0;
  // An overflowing product counts as the largest amount of work, so the caps below still hold.
  if (__builtin_mul_overflow(items, cost, &units)) units = INT64_MAX;
  if (items < 2 || units < 131072) return 1;
  std::int64_t w = core::host_predict_threads_requested();
  // A requested count of 0 means one task per worker core.
  if (w == 0) w = runtime::worker_core_count();
  std::int64_t n = w < 1 ? 1 : w;
  if (n > items) n = items;
  if (n > units / 65536) n = units / 65536;
  if (n > 1024) n = 1024;
  return n < 1 ? 1 : n;
}

// Sizes both lists before the work, which clears them, so neither may be the storage behind `x` or
// `weight`.
void rms_norm_rows(std::span<const float> x, std::int64_t M, std::int64_t d, std::span<const float> weight,
                   std::int64_t cost, std::vector<float>& sumsq, std::vector<float>& out) {
  sumsq.assign(static_cast<std::size_t>(M), 0.0f);
  out.assign(static_cast<std::size_t>(M * d), 0.0f);
  rms_norm_rows_into(x, M, d, weight, cost, sumsq, out);
}

// Writes into spans that must already hold M sums and M·d outputs. The inverse RMS is applied and
// flushed before the weight; another grouping would round differently.
void rms_norm_rows_into(std::span<const float> x, std::int64_t M, std::int64_t d, std::span<const float> weight,
                        std::int64_t cost, std::span<float> sumsq, std::span<float> out) {
  run_stage(M, stage_tasks(M, cost), [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      const float ss = mamba_rms_row_sumsq_list(x, m * d, d);
      sumsq[m] = ss;
      const float inv = inv_rms(ss, d, kRmsEps);
      for (std::int64_t j = 0; j < d; ++j) out[m * d + j] = flush(flush(inv * flush(x[m * d + j])) * flush(weight[j]));
    }
  });
}

// `out` is cleared before `x` and `add` are read, so it must be a separate list.
void residual_add(std::span<const float> x, std::span<const float> add, std::vector<float>& out) {
  out.assign(x.size(), 0.0f);
  residual_add_into(x, add, out);
}

void residual_add_into(std::span<const float> x, std::span<const float> add, std::span<float> out) {
  const auto n = static_cast<std::int64_t>(x.size());
  run_stage(n, stage_tasks(n, 3), [&](std::int64_t i0, std::int64_t i1) {
    // `x` is flushed before the sum, while `add` goes in as given.
    for (std::int64_t i = i0; i < i1; ++i) out[i] = flush(flush(x[i]) + add[i]);
  });
}

// Runs a 4-tap convolution per channel that looks only backwards, taking C columns from wider rows
// through `stride` and `offset`. `win_all` holds the four inputs before the call, oldest first,
// and `win_new` the four to pass to the next call; they must be separate lists.
void causal_conv4(std::span<const float> src, std::int64_t stride, std::int64_t offset, std::int64_t B,
                  std::int64_t L, std::int64_t C, std::span<const float> win_all, std::span<const float> weight,
                  std::span<const float> bias, std::vector<float>& pre, std::vector<float>& post,
                  std::vector<float>& win_new) {
  pre.assign(static_cast<std::size_t>(B * L * C), 0.0f);
  post.assign(static_cast<std::size_t>(B * L * C), 0.0f);
  win_new.assign(static_cast<std::size_t>(B * C * 4), 0.0f);
  const std::int64_t pairs = B * C;
  run_stage(pairs, stage_tasks(pairs, 8 * L), [&](std::int64_t q0, std::int64_t q1) {
    for (std::int64_t q = q0; q < q1; ++q) {
      const std::int64_t b = q / C, c = q % C;
      const float* win = win_all.data() + q * 4;
      // Negative positions fall into the carried window: p = -1 reads win[3], the newest. At t = 0
      // the taps see win[1], win[2], win[3] and the first new input.
      auto input = [&](std::int64_t p) { return p < 0 ? win[4 + p] : src[(b * L + p) * stride + offset + c]; };
      for (std::int64_t t = 0; t < L; ++t) {
        float acc = flush(bias[c]);
        for (std::int64_t k = 0; k < 4; ++k) acc = flush(std::fma(flush(weight[c * 4 + k]), flush(input(t - 3 + k)), acc));
        pre[(b * L + t) * C + c] = acc;
        post[(b * L + t) * C + c] = silu(acc);
      }
      // For L = 1 the window shifts by one and ends with the new input; from L = 4 on it holds new
      // inputs only.
      for (std::int64_t slot = 0; slot < 4; ++slot) win_new[q * 4 + slot] = L + slot < 4 ? win[L + slot] : input(L - 4 + slot);
    }
  });
}

}  // namespace deruzo::mamba::checks

namespace deruzo::mamba::checks {

namespace {

using deruzo::flush;

// Multiplies a [m, k] by the transpose of w [n, k], as the weights are stored with one row per
// output.
std::vector<float> gemm_t(const std::vector<float>& a, const std::vector<float>& w, std::int64_t m, std::int64_t n,
                          std::int64_t k) {
  return gemm::host::gemm_host_rows(a, w, 1, m, n, k, false);
}

void require_len(const std::vector<float>& v, std::int64_t n, const char* what) {
  if (static_cast<std::int64_t>(v.size()) != n) DERUZO_ABORT(std::string("mamba_block_oracle: wrong length of ") + what);
}

}  // namespace

// A zero window and zero scan state stand for a sequence with nothing before it.
MambaState::MambaState(std::int64_t B, const MambaDims& dims)
    : conv_win(static_cast<std::size_t>(B * dims.d_inner * 4), 0.0f),
      h(static_cast<std::size_t>(B * dims.d_inner * 16), 0.0f) {}

MambaStages mamba_block_oracle(const MambaWeights& w, std::span<const float> x, std::int64_t B, std::int64_t L,
                               MambaState& state) {
  const std::int64_t dm = w.dims.d_model, di = w.dims.d_inner, r = w.dims.dt_rank;
  // The step-size rank must be d_model / 16 rounded up: 768 gives 48, and 20 gives 2.
  if (B < 1 || L < 1 || dm < 1 || di != 2 * dm || r != (dm + 15) / 16) DERUZO_ABORT("mamba_block_oracle: bad dimensions");
  const std::int64_t M = B * L;
  if (static_cast<std::int64_t>(x.size()) != M * dm) DERUZO_ABORT("mamba_block_oracle: wrong length of x");
  require_len(w.norm_weight, dm, "norm.weight");
  require_len(w.in_proj_weight, 2 * di * dm, "in_proj.weight");
  require_len(w.conv1d_weight, di * 4, "conv1d.weight");
  require_len(w.conv1d_bias, di, "conv1d.bias");
  require_len(w.x_proj_weight, (r + 32) * di, "x_proj.weight");
  require_len(w.dt_proj_weight, di * r, "dt_proj.weight");
  require_len(w.dt_proj_bias, di, "dt_proj.bias");
  require_len(w.A_log, di * 16, "A_log");
  require_len(w.D, di, "D");
  require_len(w.out_proj_weight, dm * di, "out_proj.weight");
  require_len(state.conv_win, B * di * 4, "state.conv_win");
  require_len(state.h, B * di * 16, "state.h");

  refuse_nonfinite("x", x);
  refuse_nonfinite("norm.weight", w.norm_weight);
  refuse_nonfinite("in_proj.weight", w.in_proj_weight);
  refuse_nonfinite("conv1d.weight", w.conv1d_weight);
  refuse_nonfinite("conv1d.bias", w.conv1d_bias);
  refuse_nonfinite("x_proj.weight", w.x_proj_weight);
  refuse_nonfinite("dt_proj.weight", w.dt_proj_weight);
  refuse_nonfinite("dt_proj.bias", w.dt_proj_bias);
  refuse_nonfinite("A_log", w.A_log);
  refuse_nonfinite("D", w.D);
  refuse_nonfinite("out_proj.weight", w.out_proj_weight);
  refuse_nonfinite("state.conv_win", state.conv_win);
  refuse_nonfinite("state.h", state.h);

  MambaStages s;
  const auto uM = static_cast<std::size_t>(M);
  rms_norm_rows(x, M, dm, w.norm_weight, dm, s.norm_sumsq, s.norm_out);
  s.in_proj_out = gemm_t(s.norm_out, w.in_proj_weight, M, 2 * di, dm);

  s.A.resize(static_cast<std::size_t>(16 * di));
  for (std::int64_t i = 0; i < 16 * di; ++i) {
    // The minus sign keeps A at or below zero, so exp(d · A) in the scan does not grow the state
    // for a step size d ≥ 0.
    s.A[i] = -flush(deruzo::checks::numerics::portable_expf(flush(w.A_log[i])));
  }

  causal_conv4(s.in_proj_out, 2 * di, 0, B, L, di, state.conv_win, w.conv1d_weight, w.conv1d_bias, s.conv_pre,
               s.conv_out, s.conv_win_new);
  const std::int64_t pairs = B * di;

  s.x_proj_out = gemm_t(s.conv_out, w.x_proj_weight, M, r + 32, di);
  std::vector<float> dt_in(uM * r), Bm(uM * 16), Cm(uM * 16);
  // Each row splits into r step-size inputs, then 16 values for Bm and 16 for Cm; r = 48 gives
  // columns 0-47, 48-63 and 64-79.
  for (std::int64_t m = 0; m < M; ++m) {
    const float* row = s.x_proj_out.data() + m * (r + 32);
    std::copy(row, row + r, dt_in.begin() + m * r);
    std::copy(row + r, row + r + 16, Bm.begin() + m * 16);
    std::copy(row + r + 16, row + r + 32, Cm.begin() + m * 16);
  }
  s.dt_proj_out = gemm_t(dt_in, w.dt_proj_weight, M, di, r);
  s.delta.assign(uM * di, 0.0f);
  run_stage(M, stage_tasks(M, di), [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      for (std::int64_t c = 0; c < di; ++c) {
        s.delta[m * di + c] = softplus(flush(flush(w.dt_proj_bias[c]) + s.dt_proj_out[m * di + c]));
      }
    }
  });

  // Selective scan: each (sequence, channel) walks its positions in order.
  s.scan_y.assign(uM * di, 0.0f);
  // New states go to a separate list, because `state.h` must stay intact until every stage is
  // through.
  std::vector<float> h_new(state.h.size());
  run_stage(pairs, stage_tasks(pairs, 64 * L), [&](std::int64_t q0, std::int64_t q1) {
    for (std::int64_t q = q0; q < q1; ++q) {
      const std::int64_t b = q / di, c = q % di;
      float hc[16];
      for (int n = 0; n < 16; ++n) hc[n] = flush(state.h[q * 16 + n]);
      for (std::int64_t t = 0; t < L; ++t) {
        const std::int64_t m = b * L + t;
        const float d = flush(s.delta[m * di + c]);
        const float u = flush(s.conv_out[m * di + c]);
        for (int n = 0; n < 16; ++n) {
          const float e = flush(deruzo::checks::numerics::portable_expf(flush(d * flush(s.A[c * 16 + n]))));
          const float v = flush(u * flush(d * flush(Bm[m * 16 + n])));
          // With d = 0.1, A = -1, B = 2, u = 3 and an old value of 1, e is about 0.9048 and v =
          // 0.6, so the state becomes about 1.5048.
          hc[n] = flush(std::fma(e, hc[n], v));
        }
        // The output is read after the update, so position t already includes its own input. The
        // sum runs in index order to keep the rounding fixed.
        float y = 0.0f;
        for (int n = 0; n < 16; ++n) y = flush(std::fma(flush(Cm[m * 16 + n]), hc[n], y));
        s.scan_y[m * di + c] = y;
      }
      std::copy(hc, hc + 16, h_new.begin() + q * 16);
    }
  });
  s.h_final = h_new;

  s.skip_out.assign(uM * di, 0.0f);
  s.gate_out.assign(uM * di, 0.0f);
  run_stage(M, stage_tasks(M, di), [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      for (std::int64_t c = 0; c < di; ++c) {
        const float sk = flush(flush(flush(w.D[c]) * flush(s.conv_out[m * di + c])) + s.scan_y[m * di + c]);
        s.skip_out[m * di + c] = sk;
        // The second half of the projection is the gate; the first half went through the
        // convolution.
        const float z = s.in_proj_out[m * 2 * di + di + c];
        s.gate_out[m * di + c] = flush(flush(silu(flush(z))) * sk);
      }
    }
  });
  s.out_proj_out = gemm_t(s.gate_out, w.out_proj_weight, M, dm, di);
  // The residual adds the block's raw input, not the normalised one.
  residual_add(x, s.out_proj_out, s.out);

  // The scan result can be moved since `h_final` already has a copy, while the window is copied
  // because the returned stages keep it.
  state.h = std::move(h_new);
  state.conv_win = s.conv_win_new;
  return s;
}

}  // namespace deruzo::mamba::checks
