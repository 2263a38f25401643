#pragma once
// The reference softmax cross-entropy: forward with its saved stages, backward from them,
// and the folds they share. It is the production path of the trainer's ce_loss, not only a
// cross-check. Rows may be computed by parallel tasks (split as the row kernels split them);
// each row is computed whole by one task, so the bits never depend on the worker count.
#include <cstdint>
#include <span>
#include <vector>

#include "core/uninit_list.hpp"
#include "training/checks/loss_contract.hpp"

namespace deruzo::training::checks::loss_oracle {

using loss_contract::CeConfig;

// The N·V lists are written whole by the row tasks: no zero-fill first.
using core::FloatList;

// Everything the forward computed. N·V lists are row-major. `shifted`, `logp` and `prob`
// are filled only when the call asks for the full record (they feed nothing downstream);
// `logp`, `logp_sum` and `smooth_nll` stay empty without label smoothing; `divisor`,
// `total` and `loss` stay empty for REDUCTION_NONE; `prob` and `dlogits` are filled by the
// backward.
struct CeStages {
  std::vector<float> row_max;
  FloatList shifted, exp_shifted;
  std::vector<float> row_sum, log_sum, target_logp, target_nll;
  FloatList logp;
  std::vector<float> logp_sum, smooth_nll, row_loss;
  std::int64_t count = 0;
  std::vector<float> divisor, total, loss, target_weights;
  FloatList prob, dlogits;
};

// Maximum of values[offset, offset + n): operands flushed, compared in the total order of
// float32 bit patterns (-0 below +0, the earlier value kept on ties); -inf for n <= 0; any
// NaN gives exactly 0x7fc00000.
float _row_max(std::span<const float> values, std::int64_t offset, std::int64_t n);

// values[start, start + n) summed as the one element of gemm_host_rows(row, ones, op 0,
// 1, 1, n): the reference GEMM fold of depth n. `ones` holds at least n values 1.0.
float ce_fold(std::span<const float> values, std::int64_t start, std::int64_t n, std::span<const float> ones);

// Tasks of a row pass over N rows of V logits: 1 below 128 KiB of logits or for one row,
// else one per 64 KiB capped by the rows, the workers (DERUZO_CPU_THREADS or the physical
// cores) and 1024. Rows go to tasks in chunks of ceil(N / tasks).
std::int64_t ce_row_tasks(std::int64_t n_rows, std::int64_t vocab);

// A row's label-smoothing weights over `vocab` classes, with e = flush(label_smoothing):
// `other` = flush(e / vocab) for every class, `target` = flush(flush(1 - e) + other) for the
// target's, and `keep` = flush(1 - e), the share of the target's own loss; `smooth` when the
// smoothing is not zero.
struct CeSmoothing {
  bool smooth;
  float e, other, target, keep;
};
CeSmoothing ce_smoothing(float label_smoothing, std::int64_t vocab);

// logits: N·V float32; targets: N int32 (N is their count). Refuses what ce_refuse_inputs
// refuses, then (after the rows are computed) what ce_divisor refuses; nothing is returned
// on a refusal.
CeStages ce_forward_oracle(std::span<const float> logits, std::span<const std::int32_t> targets,
                           const CeConfig& cfg, bool full = true);

// Appends the N·V gradient (and, with `full`, the probabilities) to the stages of one
// forward with the same targets and settings. Refuses REDUCTION_NONE, stages without a
// divisor and stages without target weights, before anything is appended.
void ce_backward_oracle(CeStages& stages, std::span<const std::int32_t> targets, const CeConfig& cfg,
                        bool full = true);

// The backward's three refusals alone, in its order.
void ce_backward_refusals(const CeStages& stages, const CeConfig& cfg);
// The backward's gradient written into `out` (N·V values) instead of the stages; the
// probabilities are not kept. Same refusals, made before anything is written.
void ce_backward_into(const CeStages& stages, std::span<const std::int32_t> targets, const CeConfig& cfg,
                      std::span<float> out);

}  // namespace deruzo::training::checks::loss_oracle
