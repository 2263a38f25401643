#include "training/loss_host_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "training/checks/gemm_fold.hpp"
#include "training/checks/loss_oracle.hpp"

namespace deruzo::training::loss_host_rows {

namespace lc = checks::loss_contract;
namespace lo = checks::loss_oracle;
using deruzo::checks::numerics::portable_expf;
using deruzo::checks::numerics::portable_logf;

namespace {

inline float neg(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u); }

// expo[j] = E(flush(flush(x[j]) - m)) for j < v, eight columns at a time.
void expo_row(const float* x, float m, float* e, std::int64_t v) {
  std::int64_t j = 0;
  const __m256 mm = _mm256_set1_ps(m);
  for (; j + 8 <= v; j += 8) {
    const __m256 s = flush8(_mm256_sub_ps(flush8(_mm256_loadu_ps(x + j)), mm));
    _mm256_storeu_ps(e + j, deruzo::checks::numerics::portable_expf8(s));
  }
  for (; j < v; ++j) e[j] = portable_expf(flush(flush(x[j]) - m));
}

// out[j] = flush(flush(flush(flush(e[j]) / h) - w) / d) for j < v, eight at a time.
void grad_row(const float* e, float h, float w, float d, float* out, std::int64_t v) {
  std::int64_t j = 0;
  const __m256 hh = _mm256_set1_ps(h), ww = _mm256_set1_ps(w), dd = _mm256_set1_ps(d);
  for (; j + 8 <= v; j += 8) {
    const __m256 p = flush8(_mm256_div_ps(flush8(_mm256_loadu_ps(e + j)), hh));
    _mm256_storeu_ps(out + j, flush8(_mm256_div_ps(flush8(_mm256_sub_ps(p, ww)), dd)));
  }
  for (; j < v; ++j) out[j] = flush(flush(flush(flush(e[j]) / h) - w) / d);
}

}  // namespace

std::pair<float, lo::FloatList> ce_host_rows(std::span<const float> logits,
                                                  std::span<const std::int32_t> targets,
                                                  const lc::CeConfig& cfg) {
  if (cfg.label_smoothing != 0.0f) throw Refusal("ce_host_rows: label smoothing takes the oracle path");
  if (cfg.reduction == lc::REDUCTION_NONE) throw Refusal("ce_host_rows: REDUCTION_NONE has no backward");
  const std::int64_t n = lc::ce_refuse_inputs(logits, targets, cfg);
  const std::int64_t v = cfg.vocab;
  const float ls = cfg.label_smoothing;
  const float spread = flush(ls / flush(static_cast<float>(v)));
  const float target_weight = flush(flush(1.0f - ls) + spread);
  const std::int64_t tasks = lo::ce_row_tasks(n, v);

  std::vector<float> row_max(static_cast<std::size_t>(n), 0.0f);
  std::vector<float> row_sum(static_cast<std::size_t>(n), 0.0f);
  lo::FloatList expo(static_cast<std::size_t>(n * v));
  // Each row sum is the one-element GEMM fold of depth V over the row's exponentials,
  // formed in the task that wrote them.
  core::parallel_split(n, tasks, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      const float m = lo::_row_max(logits, i * v, v);
      row_max[static_cast<std::size_t>(i)] = m;
      float* e = expo.data() + i * v;
      expo_row(logits.data() + i * v, m, e, v);
      row_sum[static_cast<std::size_t>(i)] = checks::gemm_fold::fold_sum(std::span<const float>(e, static_cast<std::size_t>(v)));
    }
  });
  const std::vector<float> ones(static_cast<std::size_t>(std::max(n, v)), 1.0f);
  std::vector<float> row_loss(static_cast<std::size_t>(n), 0.0f);
  core::parallel_split(n, tasks, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      const std::int64_t t = targets[static_cast<std::size_t>(i)];
      if (t == cfg.ignore_index) continue;
      const float x = flush(logits[static_cast<std::size_t>(i * v + t)]);
      const float l = flush(portable_logf(flush(row_sum[static_cast<std::size_t>(i)])));
      row_loss[static_cast<std::size_t>(i)] = neg(flush(flush(x - flush(row_max[static_cast<std::size_t>(i)])) - l));
    }
  });
  row_max = {};
  const std::int64_t count = lc::ce_count(targets, cfg.ignore_index);
  const float total = flush(lo::ce_fold(row_loss, 0, n, ones));
  const float d = flush(lc::ce_divisor(cfg.reduction, count, cfg.num_items_in_batch));
  lo::FloatList dlogits(static_cast<std::size_t>(n * v));
  core::parallel_split(n, tasks, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      float* out = dlogits.data() + i * v;
      const std::int64_t t = targets[static_cast<std::size_t>(i)];
      if (t == cfg.ignore_index) {
        std::fill(out, out + v, 0.0f);
        continue;
      }
      const float h = flush(row_sum[static_cast<std::size_t>(i)]);
      const float* e = expo.data() + i * v;
      grad_row(e, h, flush(spread), d, out, v);
      out[t] = flush(flush(flush(flush(e[t]) / h) - flush(target_weight)) / d);
    }
  });
  return {flush(total / d), std::move(dlogits)};
}

}  // namespace deruzo::training::loss_host_rows
