#pragma once
// Row-parallel cross-entropy loss and logit gradient for the case a training step needs
// (no label smoothing, SUM or MEAN): the same bits as the reference forward followed by the
// reference backward, for any worker count.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "training/checks/loss_oracle.hpp"

namespace deruzo::training::loss_host_rows {

// logits: N·V float32 row-major; targets: N int32. Returns (loss, dlogits of N·V).
// Refuses, in this order: label smoothing other than ±0 ("ce_host_rows: label smoothing
// takes the oracle path"), reduction 0 ("ce_host_rows: REDUCTION_NONE has no backward"),
// then the contract's input checks; the divisor's refusals come after the row passes.
std::pair<float, checks::loss_oracle::FloatList> ce_host_rows(std::span<const float> logits,
                                                  std::span<const std::int32_t> targets,
                                                  const checks::loss_contract::CeConfig& cfg);

// What ce_rows_into hands back: the row losses (0 on an ignored row), the count of rows not
// ignored and, for SUM and MEAN, the reduced loss.
struct CeRows {
  std::vector<float> row_loss;
  std::int64_t count = 0;
  float loss = 0.0f;
};

// The reference forward (any reduction, label smoothing included) and, when `grad` is not
// null, its backward written straight into grad (N·V values): the bits of ce_forward_oracle
// followed by ce_backward_into, for any worker count, with one read of each row of logits
// from memory and no N·V scratch. Refuses what they refuse, in their order, before grad is
// written. grad must not share memory with logits (each row's gradient is stored as soon as
// its row is done); large gradients are stored past the cache.
CeRows ce_rows_into(std::span<const float> logits, std::span<const std::int32_t> targets,
                    const checks::loss_contract::CeConfig& cfg, float* grad);

// _row_max(values, 0, n) of the reference, eight columns at a time: a maximum in the total
// order of the flushed bit patterns is one value whatever order the columns are met in.
float row_max_lanes(const float* values, std::int64_t n);

// gemm_fold::fold_sum over n values: the same leaves, each an in-order flushed chain, eight
// leaves in the lanes of one vector, then the same balanced tree.
float fold_sum_lanes(const float* values, std::int64_t n);

}  // namespace deruzo::training::loss_host_rows
