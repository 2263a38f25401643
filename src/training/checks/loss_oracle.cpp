/*
 * Computes softmax cross-entropy row by row in flushed arithmetic, and keeps the intermediates so
 * that the backward need not repeat the exponentials. The forward checks its inputs, then each row
 * finds its maximum, exponentiates the shifted logits, folds them and takes the logarithm of the
 * sum; the row losses are folded and divided last. The backward reads the saved exponentials, row
 * sums, divisor and target weights, so it must follow a forward with a SUM or MEAN reduction on
 * the same targets. Row tasks write disjoint ranges and share no other mutable state.
 */
#include "training/checks/loss_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"
#include "training/checks/gemm_fold.hpp"

namespace deruzo::training::checks::loss_oracle {

namespace lc = loss_contract;
using deruzo::checks::numerics::portable_expf;
using deruzo::checks::numerics::portable_logf;

namespace {

// Maps float bits to unsigned integers that sort in numeric order: negatives are inverted,
// positives get the top bit. -1 gives 0x407fffff, -0 gives 0x7fffffff, +0 gives 0x80000000 and 1
// gives 0xbf800000.
inline std::uint32_t order_key(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
inline bool is_nan(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7fffffffu) > 0x7f800000u; }
inline float neg(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u); }

}  // namespace

float _row_max(std::span<const float> values, std::int64_t offset, std::int64_t n) {
  float m = std::bit_cast<float>(0xff800000u);
  for (std::int64_t i = 0; i < n; ++i) {
    const float x = flush(values[static_cast<std::size_t>(offset + i)]);
    // Once m is NaN this branch is taken for the rest of the row, so a NaN cannot be replaced by a
    // later number.
    if (is_nan(m) || is_nan(x)) {
      m = std::bit_cast<float>(0x7fc00000u);
      continue;
    }
    if (order_key(x) > order_key(flush(m))) m = x;
  }
  return is_nan(m) ? m : flush(m);
}

float ce_fold(std::span<const float> values, std::int64_t start, std::int64_t n, std::span<const float> /*ones*/) {
  if (n <= 0) return 0.0f;
  // Every product is value·1.0: the plain fold gives the GEMM's bits without the ones.
  return gemm_fold::fold_sum(values.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(n)));
}

std::int64_t ce_row_tasks(std::int64_t n_rows, std::int64_t vocab) {
  const std::int64_t bytes = core::host_sat_mul(core::host_sat_mul(n_rows, vocab), 4);
  if (n_rows < 2 || bytes < 131072) return 1;
  std::int64_t w = core::host_predict_threads_requested();
  if (w == 0) w = runtime::worker_core_count();
  // 1000 rows of 100 logits are 400000 bytes, so with 8 workers the smallest bound is 400000 /
  // 65536 = 6 tasks.
  return std::min({std::max<std::int64_t>(w, 1), n_rows, bytes / 65536, std::int64_t{1024}});
}

// For smoothing 0.1 over 4 classes, other is 0.025, keep 0.9 and target 0.925, so the target
// weight and three spreads add up to 1. Zero smoothing gives target 1 and other 0, which lets the
// backward use one formula for both cases.
CeSmoothing ce_smoothing(float label_smoothing, std::int64_t vocab) {
  const float e = flush(label_smoothing);
  const float other = flush(e / static_cast<float>(vocab));
  return {label_smoothing != 0.0f, e, other, flush(flush(1.0f - e) + other), flush(1.0f - e)};
}

CeStages ce_forward_oracle(std::span<const float> logits, std::span<const std::int32_t> targets,
                           const CeConfig& cfg, bool full) {
  const std::int64_t n = lc::ce_refuse_inputs(logits, targets, cfg);
  const std::int64_t v = cfg.vocab;
  const CeSmoothing sw = ce_smoothing(cfg.label_smoothing, v);
  const bool smooth = sw.smooth;
  const float vf = static_cast<float>(v);
  const float ef = sw.e, t_other = sw.other, t_target = sw.target, keep_target = sw.keep;
  const std::vector<float> ones(static_cast<std::size_t>(std::max(n, v)), 1.0f);

  CeStages st;
  const auto nn = static_cast<std::size_t>(n);
  const auto nv = static_cast<std::size_t>(n * v);
  st.row_max.assign(nn, 0.0f);
  st.exp_shifted.resize(nv);
  if (full) st.shifted.resize(nv);
  st.row_sum.assign(nn, 0.0f);
  st.log_sum.assign(nn, 0.0f);
  st.target_logp.assign(nn, 0.0f);
  st.target_nll.assign(nn, 0.0f);
  st.row_loss.assign(nn, 0.0f);
  if (smooth) {
    if (full) st.logp.resize(nv);
    st.logp_sum.assign(nn, 0.0f);
    st.smooth_nll.assign(nn, 0.0f);
  }

  const auto rows = [&](std::int64_t r0, std::int64_t r1) {
    // Scratch for one row of log-probabilities, owned by the task; the full record writes them
    // into the stages instead.
    std::vector<float> lp_row(smooth && !full ? static_cast<std::size_t>(v) : 0);
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::size_t base = static_cast<std::size_t>(r * v);
      // Subtracting the maximum keeps the shifted logits at or below zero, so large logits cannot
      // overflow the exponential.
      const float m = _row_max(logits, r * v, v);
      st.row_max[static_cast<std::size_t>(r)] = m;
      std::int64_t c = 0;
      const __m256 mm = _mm256_set1_ps(m);
      for (; c + 8 <= v; c += 8) {
        const __m256 s = flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(logits.data() + base + c)), mm));
        if (full) _mm256_storeu_ps(st.shifted.data() + base + c, s);
        _mm256_storeu_ps(st.exp_shifted.data() + base + c, deruzo::checks::numerics::portable_expf8(s));
      }
      // Columns left after the groups of eight take the same steps one at a time: with 10 classes,
      // columns 8 and 9.
      for (; c < v; ++c) {
        const float s = flush(flush(logits[base + c]) - m);
        if (full) st.shifted[base + c] = s;
        st.exp_shifted[base + c] = portable_expf(s);
      }
      const float sum = ce_fold(st.exp_shifted, r * v, v, ones);
      const float lsum = flush(portable_logf(flush(sum)));
      st.row_sum[static_cast<std::size_t>(r)] = sum;
      st.log_sum[static_cast<std::size_t>(r)] = lsum;
      const std::int64_t t = targets[static_cast<std::size_t>(r)];
      const bool ignored = t == cfg.ignore_index;
      // An ignored row has no valid column, as its target may be -100. Column 0 keeps the read in
      // range, and the loss made from it is replaced by 0 below.
      const std::size_t k = ignored ? 0 : static_cast<std::size_t>(t);
      // Log-probability without forming the probability: two equal logits give 0 - log 2, about
      // -0.693, hence a loss of 0.693.
      const float tl = flush(flush(flush(logits[base + k]) - m) - lsum);
      const float nll = neg(tl);
      st.target_logp[static_cast<std::size_t>(r)] = tl;
      st.target_nll[static_cast<std::size_t>(r)] = nll;
      float loss = nll;
      if (smooth) {
        float* lp = full ? st.logp.data() + base : lp_row.data();
        for (std::int64_t c = 0; c < v; ++c) lp[c] = flush(flush(flush(logits[base + c]) - m) - lsum);
        const float p_sum = full ? ce_fold(st.logp, r * v, v, ones) : ce_fold(lp_row, 0, v, ones);
        const float sm = neg(flush(flush(p_sum) / vf));
        st.logp_sum[static_cast<std::size_t>(r)] = p_sum;
        st.smooth_nll[static_cast<std::size_t>(r)] = sm;
        const float a = flush(nll * keep_target);
        const float b = flush(ef * sm);
        loss = flush(a + b);
      }
      // Ignored rows stay in the list as zeros, so the batch fold has depth N wherever they fall.
      st.row_loss[static_cast<std::size_t>(r)] = ignored ? 0.0f : loss;
    }
  };
  core::parallel_split(n, ce_row_tasks(n, v), rows);

  st.count = lc::ce_count(targets, cfg.ignore_index);
  if (cfg.reduction != lc::REDUCTION_NONE) {
    const float total = ce_fold(st.row_loss, 0, n, ones);
    const float d = lc::ce_divisor(cfg.reduction, st.count, cfg.num_items_in_batch);
    st.total = {total};
    st.divisor = {d};
    st.loss = {flush(flush(total) / flush(d))};
  }
  st.target_weights = {t_target, t_other};
  return st;
}

void ce_backward_refusals(const CeStages& st, const CeConfig& cfg) {
  if (cfg.reduction == lc::REDUCTION_NONE)
    throw Refusal("ce: REDUCTION_NONE has no backward (contract section 11)");
  // The row pass reads divisor[0] and both target weights without looking at the sizes again, so
  // these tests must come first.
  if (st.divisor.size() != 1)
    throw Refusal(
        "ce: backward called on stages with no divisor; run ce_forward_oracle with a SUM or MEAN reduction first");
  if (st.target_weights.size() != 2) throw Refusal("ce: backward called on empty stages");
}

namespace {

// Row r's probabilities (when prob is given) and gradient: per element
// p = flush(flush(e) / S), g = flush(flush(p - w) / d), w the target weight in the target
// column and the spread elsewhere; +0 on an ignored row. Eight columns at a time.
void backward_rows(const CeStages& st, std::span<const std::int32_t> targets, const CeConfig& cfg, float* out,
                   float* prob) {
  const auto n = static_cast<std::int64_t>(targets.size());
  const std::int64_t v = cfg.vocab;
  const float d = flush(st.divisor[0]);
  const float w_target = flush(st.target_weights[0]), w_other = flush(st.target_weights[1]);
  core::parallel_split(n, ce_row_tasks(n, v), [&](std::int64_t r0, std::int64_t r1) {
    const __m256 dd = _mm256_set1_ps(d), ww = _mm256_set1_ps(w_other);
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::size_t base = static_cast<std::size_t>(r * v);
      const float s = flush(st.row_sum[static_cast<std::size_t>(r)]);
      const std::int64_t t = targets[static_cast<std::size_t>(r)];
      const bool ignored = t == cfg.ignore_index;
      const float* e = st.exp_shifted.data() + base;
      float* o = out + base;
      float* pr = prob ? prob + base : nullptr;
      const __m256 ss = _mm256_set1_ps(s);
      std::int64_t c = 0;
      for (; c + 8 <= v; c += 8) {
        const __m256 p = flush8(_mm256_div_ps(flush8(_mm256_loadu_ps(e + c)), ss));
        if (pr) _mm256_storeu_ps(pr + c, p);
        _mm256_storeu_ps(o + c, ignored ? _mm256_setzero_ps() : flush8(_mm256_div_ps(flush8(_mm256_sub_ps(p, ww)), dd)));
      }
      for (; c < v; ++c) {
        const float p = flush(flush(e[c]) / s);
        if (pr) pr[c] = p;
        o[c] = ignored ? 0.0f : flush(flush(p - w_other) / d);
      }
      // The loop gave the target column the spread weight too; it is rewritten here with its own.
      // For p = 0.5, weight 1 and divisor 2 the gradient is -0.25. Ignored rows are skipped
      // because their target may not be a column index.
      if (!ignored) o[t] = flush(flush(flush(flush(e[t]) / s) - w_target) / d);
    }
  });
}

}  // namespace

void ce_backward_oracle(CeStages& st, std::span<const std::int32_t> targets, const CeConfig& cfg, bool full) {
  ce_backward_refusals(st, cfg);
  const auto nv = static_cast<std::size_t>(static_cast<std::int64_t>(targets.size()) * cfg.vocab);
  // The old lengths mark where this block begins, and the data pointers are taken after the
  // resizes, which may move the storage.
  const std::size_t start = st.dlogits.size(), pstart = st.prob.size();
  st.dlogits.resize(start + nv);
  if (full) st.prob.resize(pstart + nv);
  backward_rows(st, targets, cfg, st.dlogits.data() + start, full ? st.prob.data() + pstart : nullptr);
}

void ce_backward_into(const CeStages& st, std::span<const std::int32_t> targets, const CeConfig& cfg,
                      std::span<float> out) {
  ce_backward_refusals(st, cfg);
  // The stages are read and not extended here, so the call can be repeated from one forward.
  backward_rows(st, targets, cfg, out.data(), nullptr);
}

}  // namespace deruzo::training::checks::loss_oracle
