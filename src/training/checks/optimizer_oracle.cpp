/*
 * Runs one SGD, Adam or AdamW step over tensors stored end to end, with offsets marking their
 * borders. Inputs are scanned for non-finite values, the gradient is clipped in a copy if asked,
 * and the shared scalars are derived. The update is then computed twice: a first pass writes no
 * results and refuses non-finite ones, and a second pass stores them. Parameters, state, readiness
 * flags and the caller's gradient therefore stay unchanged when a refusal is thrown.
 */
#include "training/checks/optimizer_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "common/refusal.hpp"
#include "training/checks/gemm_fold.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::training::checks::optimizer_oracle {

namespace oc = optimizer_contract;
using deruzo::checks::numerics::portable_sqrtf;

namespace {

inline float root(float x) { return flush(portable_sqrtf(flush(x))); }

}  // namespace

AdamElement adam_element_oracle(float param, float grad, float m, float v, const OptimizerConfig& cfg,
                                const StepScalars& sc) {
  float g = flush(grad);
  float p = flush(param);
  if (cfg.weight_decay != 0.0f) {
    if (cfg.kind == oc::KIND_ADAMW)
      p = flush(p * sc.decay_factor);
    else
      g = flush(std::fma(p, cfg.weight_decay, g));
  }
  const float v_new = flush(std::fma(flush(g * g), sc.one_minus_beta2, flush(cfg.beta2 * flush(v))));
  const float s = portable_sqrtf(v_new);
  const float mb = flush(cfg.beta1 * flush(m));
  const float r = flush(flush(s) / flush(sc.bias_correction2_sqrt));
  float m_new = std::fma(sc.one_minus_beta1, g, mb);
  float denom = r + cfg.eps;
  m_new = flush(m_new);
  denom = flush(denom);
  const float update = flush(m_new / denom);
  const float p_new = flush(std::fma(-update, sc.step_size, p));
  return {p_new, m_new, v_new, denom, update};
}

void OutputFaults::First::mark(std::int64_t i, float x) {
  // Keeps the first fault it is given, so callers must pass indices in rising order to get the
  // lowest. Among non-finite values, a nonzero fraction means NaN and a zero one infinity.
  if (index < 0 && nonfinite(x)) index = i, is_nan = (std::bit_cast<std::uint32_t>(x) & 0x7fffffu) != 0;
}

void refuse_output_faults(std::span<const OutputFaults> per_task) {
  const auto refuse = [&](OutputFaults::First OutputFaults::*list, const char* name) {
    // Tasks hold rising ranges, so the first hit is the lowest index of that list. The lists are
    // tried in turn: a bad parameter at 900 is reported before a bad m at 3.
    for (const OutputFaults& f : per_task)
      if ((f.*list).index >= 0) throw Refusal(oc::opt_nonfinite_message(name, (f.*list).index, (f.*list).is_nan));
  };
  refuse(&OutputFaults::p, "output.param");
  refuse(&OutputFaults::m, "output.m");
  refuse(&OutputFaults::v, "output.v");
}

std::vector<float> _slice(std::span<const float> values, std::int64_t start, std::int64_t count) {
  if (count < 1) return {};
  const auto b = values.begin() + start;
  return std::vector<float>(b, b + count);
}

std::int64_t element_tasks(std::int64_t n) {
  // 24 units per element put the parallel threshold at 5462 elements: 5462 · 24 = 131088, which
  // allows two tasks.
  const std::int64_t units = core::host_sat_mul(n, 24);
  if (n < 2 || units < 131072) return 1;
  std::int64_t w = core::host_predict_threads_requested();
  if (w == 0) w = runtime::worker_core_count();
  return std::min({std::max<std::int64_t>(w, 1), n, units / 65536, std::int64_t{1024}});
}

float clip_grad_norm_oracle(std::span<float> grads, std::span<const std::int64_t> offsets, float max_norm,
                            std::vector<float>& group_sumsq, std::vector<float>& group_norms,
                            std::vector<float>& totals) {
  if (offsets.size() < 2) return 0.0f;
  const auto n_tensors = static_cast<std::int64_t>(offsets.size()) - 1;
  std::vector<float> sumsq(static_cast<std::size_t>(n_tensors)), norms(static_cast<std::size_t>(n_tensors));
  for (std::int64_t k = 0; k < n_tensors; ++k) {
    const std::int64_t len = offsets[k + 1] - offsets[k];
    float s = 0.0f;
    // Empty tensors are allowed: offsets 0, 3, 3, 8 give the middle one norm 0 and still one entry
    // in the lists.
    if (len > 0) {
      const std::span<const float> part(grads.data() + offsets[k], static_cast<std::size_t>(len));
      s = gemm_fold::fold_sumsq(part);
    }
    sumsq[static_cast<std::size_t>(k)] = flush(s);
    norms[static_cast<std::size_t>(k)] = root(s);
  }
  // The total is folded from the tensor norms, not from all elements, which fixes its rounding.
  // Norms 3 and 4 give S = 25 and N = 5, so max_norm 1 gives a factor of about 0.2.
  const float S = flush(gemm_fold::fold_sumsq(norms));
  const float N = root(S);
  const float denom = flush(N + std::bit_cast<float>(0x358637bdu));
  // Comes before the lists grow and the gradients are scaled, so a non-finite norm leaves both as
  // they were.
  oc::refuse_nonfinite_scalar("clip.total_norm", N);
  const float raw = flush(flush(max_norm) / denom);
  // Capped at 1, so small gradients are never enlarged; the pass below still flushes them.
  const float factor = raw < 1.0f ? raw : 1.0f;
  group_sumsq.insert(group_sumsq.end(), sumsq.begin(), sumsq.end());
  group_norms.insert(group_norms.end(), norms.begin(), norms.end());
  totals.insert(totals.end(), {S, N, factor});
  const std::int64_t n = offsets.back();
  core::parallel_split(n, element_tasks(n), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) grads[static_cast<std::size_t>(i)] = flush(factor * flush(grads[static_cast<std::size_t>(i)]));
  });
  return factor;
}

namespace {

// Runs body(begin, end, faults) over [0, n) in element_tasks(n) ranges, then refuses the
// lowest non-finite output the tasks saw.
template <class Body>
void checked_pass(std::int64_t n, Body&& body) {
  const std::int64_t tasks = element_tasks(n);
  std::vector<OutputFaults> faults(static_cast<std::size_t>(tasks));
  core::host_parallelize(
      [&](std::int64_t i) {
        const auto [b, e] = core::task_range(i, n, tasks);
        if (b < e) body(b, e, faults[static_cast<std::size_t>(i)]);
      },
      tasks);
  // Each task filled its own slot, and the throw waits until the tasks are done.
  refuse_output_faults(faults);
}

}  // namespace

void optimizer_step_oracle(std::span<float> param, std::span<float> grad, std::span<float> m, std::span<float> v,
                           std::vector<std::uint8_t>& momentum_ready,
                           std::span<const std::int64_t> offsets, const OptimizerConfig& cfg, std::int64_t t,
                           OptimizerStages& st) {
  if (offsets.size() < 2) return;
  oc::refuse_nonfinite("input.param", param);
  oc::refuse_nonfinite("input.grad", grad);
  oc::refuse_nonfinite("state.m", m);
  oc::refuse_nonfinite("state.v", v);
  const std::int64_t n = offsets.back();
  const auto n_tensors = static_cast<std::int64_t>(offsets.size()) - 1;

  // Clipping works on a copy, so a later refusal leaves the caller's gradient as it was.
  std::vector<float> clipped;
  const bool clip = cfg.max_norm > 0.0f;
  if (clip) {
    clipped.assign(grad.begin(), grad.end());
    clip_grad_norm_oracle(clipped, offsets, cfg.max_norm, st.clip_group_sumsq, st.clip_group_norms, st.clip_totals);
    if (st.record) st.clipped_grad = clipped;
  }
  const std::span<const float> g = clip ? std::span<const float>(clipped) : std::span<const float>(grad);
  const StepScalars sc = oc::step_scalars(cfg, t);
  st.scalars = {sc.beta1_pow, sc.beta2_pow, sc.bias_correction1, sc.bias_correction2, sc.step_size,
                sc.bias_correction2_sqrt, sc.decay_factor};
  const auto un = static_cast<std::size_t>(n);

  if (cfg.kind != oc::KIND_SGD) {
    // Trial pass: the results are discarded, so a fault in the last element still finds the first
    // one unwritten.
    checked_pass(n, [&](std::int64_t b, std::int64_t e, OutputFaults& bad) {
      for (std::int64_t i = b; i < e; ++i) {
        const auto u = static_cast<std::size_t>(i);
        const AdamElement r = adam_element_oracle(param[u], g[u], m[u], v[u], cfg, sc);
        bad.p.mark(i, r.param);
        bad.m.mark(i, r.m);
        bad.v.mark(i, r.v);
      }
    });
    if (st.record) {
      st.adam_m.resize(un), st.adam_v.resize(un), st.adam_denom.resize(un), st.adam_ratio.resize(un);
      st.param_out.resize(un);
    }
    // The inputs are unchanged since the trial, so the same values come out. Updating in place
    // works because an element reads its own index alone.
    core::parallel_split(n, element_tasks(n), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) {
        const auto u = static_cast<std::size_t>(i);
        const AdamElement r = adam_element_oracle(param[u], g[u], m[u], v[u], cfg, sc);
        param[u] = r.param, m[u] = r.m, v[u] = r.v;
        if (st.record) {
          st.adam_m[u] = r.m, st.adam_v[u] = r.v, st.adam_denom[u] = r.denom, st.adam_ratio[u] = r.update;
          st.param_out[u] = r.param;
        }
      }
    });
  } else {
    // Each element's tensor flag, read once before the step.
    std::vector<std::uint8_t> ready(un);
    for (std::int64_t k = 0; k < n_tensors; ++k)
      std::fill(ready.begin() + offsets[k], ready.begin() + offsets[k + 1], momentum_ready[static_cast<std::size_t>(k)]);
    const float mom = cfg.momentum, wd = cfg.weight_decay, neg_lr = -cfg.lr;
    const auto sgd = [&](std::size_t u, float& b_new, float& d) {
      float gg = flush(g[u]);
      const float p = flush(param[u]);
      if (wd != 0.0f) gg = flush(std::fma(wd, p, gg));
      const float b_old = flush(m[u]);
      if (mom != 0.0f) {
        // A tensor's first momentum step takes the gradient as its buffer, without dampening.
        // Later, buffer 1, momentum 0.9, gradient 2 and no dampening give 2.9, and the Nesterov
        // direction is 2 + 0.9 · 2.9 = 4.61.
        b_new = ready[u] ? flush(std::fma(gg, sc.one_minus_dampening, flush(b_old * mom))) : gg;
        d = cfg.nesterov ? flush(std::fma(b_new, mom, gg)) : b_new;
      } else {
        b_new = b_old;
        d = gg;
      }
      return flush(std::fma(d, neg_lr, p));
    };
    checked_pass(n, [&](std::int64_t b, std::int64_t e, OutputFaults& bad) {
      for (std::int64_t i = b; i < e; ++i) {
        float b_new, d;
        const float p_new = sgd(static_cast<std::size_t>(i), b_new, d);
        bad.p.mark(i, p_new);
        bad.m.mark(i, b_new);
      }
    });
    if (st.record) st.sgd_buf.resize(un), st.sgd_dir.resize(un), st.param_out.resize(un);
    core::parallel_split(n, element_tasks(n), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) {
        const auto u = static_cast<std::size_t>(i);
        float b_new, d;
        const float p_new = sgd(u, b_new, d);
        param[u] = p_new, m[u] = b_new;
        if (st.record) st.sgd_buf[u] = b_new, st.sgd_dir[u] = d, st.param_out[u] = p_new;
      }
    });
    // Set after the writes, so a refused step does not mark tensors as started; without momentum
    // the flags keep their values, since the buffers took in no gradient.
    if (mom != 0.0f) std::fill(momentum_ready.begin(), momentum_ready.begin() + n_tensors, std::uint8_t{1});
  }
  // Copied back last, once nothing can refuse any more.
  if (clip) std::copy(clipped.begin(), clipped.end(), grad.begin());
}

}  // namespace deruzo::training::checks::optimizer_oracle
