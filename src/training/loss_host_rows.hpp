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

}  // namespace deruzo::training::loss_host_rows
