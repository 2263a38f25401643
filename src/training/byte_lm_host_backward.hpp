#pragma once
// One training step of the byte-level language model on the host: the mean next-byte
// cross-entropy, its gradient in the layout of the flat parameter buffer, and the AdamW (or
// any optimizer-contract) update of the parameters and both moments.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "training/byte_lm_config.hpp"
#include "training/checks/optimizer_contract.hpp"

namespace deruzo::training::byte_lm_host_backward {

using byte_lm_config::ByteConfig;
using checks::optimizer_contract::OptimizerConfig;

// On unless DERUZO_BYTE_LM_HOST_STEP_ROWS is exactly "0": the row-parallel cross-entropy
// and Adam step; off, the reference cross-entropy and optimizer (the same bits for Adam and
// AdamW without clipping).
bool byte_host_step_rows();

// Copies `tensor` to grad[offsets[i] ..) and returns its size; refuses "byte LM host step:
// gradient tensor <i> holds <n> floats, the registry says <size>" when the sizes differ.
std::int64_t _place(std::span<float> grad, std::span<const std::int64_t> offsets, std::int64_t i,
                    std::span<const float> tensor);

// params: the registry total (checked by the caller); ids: batch rows of length + 1 bytes.
// Returns the loss and the n_total gradient, every element written by one placement.
// Refuses validate, the rotary table, "byte LM host step: ids must be [batch, length + 1]",
// then the embedding, block weights, block forward and backward, the head (chunked head or
// cross-entropy: ignored targets -100 only without the chunked head) with their own texts.
std::pair<float, std::vector<float>> byte_host_gradient(std::span<const float> params,
                                                        std::span<const std::int32_t> ids, const ByteConfig& cfg);

struct TrainStepResult {
  float loss = 0.0f;
  std::vector<float> grad;  // as computed, before any clipping
  std::vector<float> params, m, v;
};

// The step numbered completed_steps + 1. params, m and v are taken over, updated and handed
// back. Refuses, in this order: validate; any of the three lengths other than n_total ("byte
// LM host step: parameters and moments must be n_total"); completed_steps < 0; everything
// the gradient refuses; then the optimizer's refusals (the row step refuses SGD and clipping
// as "takes the oracle path"). Nothing of the caller's is touched on a refusal.
TrainStepResult byte_host_train_step(std::vector<float> params, std::vector<float> m, std::vector<float> v,
                                     std::span<const std::int32_t> ids, const ByteConfig& cfg,
                                     const OptimizerConfig& opt, std::int64_t completed_steps);

}  // namespace deruzo::training::byte_lm_host_backward
