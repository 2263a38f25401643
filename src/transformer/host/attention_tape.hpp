#pragma once
// The record of one default-options full-prefill forward that a session keeps for exactly
// one backward: weights, input, rotary table and, when the memory policy allows, the
// forward's activations (otherwise the backward replays the forward, to the same bits).
#include <cstdint>
#include <optional>
#include <vector>

#include "transformer/checks/transformer_oracle.hpp"

namespace deruzo::transformer::host::attention_tape {

using checks::transformer_fixture::TransformerWeights;
using checks::transformer_oracle::RopeTable;
using checks::transformer_oracle::TransformerStages;

struct HostAttentionTape {
  TransformerWeights weights;
  std::vector<float> x;  // B × L × d_model
  RopeTable rope;
  std::optional<TransformerStages> stages;
  std::int64_t B = 0, L = 0, window = 0;
  std::int64_t generation = 0;
  bool live = false;
  bool kept = false;
  std::int64_t activation_bytes = 0;

  // Takes the weights and input and runs the forward. Refuses "transformer tape: default FP32
  // positive full-prefill shape required" (shape, window, generation, non-default options),
  // then "transformer tape: input shape mismatch", then the table's and forward's refusals.
  static HostAttentionTape create(TransformerWeights weights, std::vector<float> x, std::int64_t B, std::int64_t L,
                                  std::int64_t window, std::int64_t generation);
  // Runs the forward again and stores its stages; on a refusal the tape is unchanged.
  static void replay(HostAttentionTape& tape);
  // Keeps the stages when they fit activation_budget bytes (and, with cost > 0, when the
  // forward's estimated operations per kept byte reach cost); else releases them.
  static void seal(HostAttentionTape& tape, std::int64_t activation_budget, std::int64_t cost);
  // Consumes the tape (live becomes false first, whatever follows), replays when needed and
  // returns the ten gradients (d_x, the two norm weights, q, k, v, o, gate, up, down).
  static std::vector<std::vector<float>> backward(HostAttentionTape& tape, const std::vector<float>& d_out,
                                                  std::int64_t generation);
};

// B·L·(4·L·H·hd + 2·d·(3·I + 2·(H + K)·hd)) in int64 (saturating): the forward's operations.
std::int64_t forward_flops(const TransformerWeights& weights, std::int64_t B, std::int64_t L);

}  // namespace deruzo::transformer::host::attention_tape
