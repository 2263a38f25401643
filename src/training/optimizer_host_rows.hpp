#pragma once
// Row-parallel Adam and AdamW step over one flat buffer: every element has exactly the bits
// of adam_element_oracle, for any worker count.
#include <cstdint>
#include <span>

#include "training/checks/optimizer_contract.hpp"

namespace deruzo::training::optimizer_host_rows {

// param, grad, m, v: one length n; param, m and v are updated in place, grad only read.
// Refuses, in this order: SGD ("adam_host_rows: SGD takes the oracle path"), max_norm > 0
// ("adam_host_rows: gradient clipping takes the oracle path"), unequal lengths ("adam_host_rows:
// param, grad, m and v must have one length"), a NaN or infinity in "input.param",
// "input.grad", "state.m", "state.v", then a non-finite new value in "output.param",
// "output.m", "output.v". Every refusal comes before the first element is written.
void adam_host_rows(std::span<float> param, std::span<const float> grad, std::span<float> m, std::span<float> v,
                    const checks::optimizer_contract::OptimizerConfig& cfg, std::int64_t t);

}  // namespace deruzo::training::optimizer_host_rows
