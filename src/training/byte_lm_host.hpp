#pragma once
// The byte-level language model's forwards and loss on the host. Every operation takes the
// flat registry buffer (training/byte_lm_config) by span and copies what it needs; nothing
// outlives a call. Buffer sizes are int64 throughout: the logits and next-byte calls take
// their batch from the caller, not from the shape, so their buffers may pass 2^31 values.
#include <cstdint>
#include <span>
#include <vector>

#include "training/byte_lm_config.hpp"
#include "transformer/block_options.hpp"
#include "transformer/checks/transformer_fixture.hpp"
#include "transformer/checks/transformer_oracle.hpp"

namespace deruzo::training::byte_lm_host {

using byte_lm_config::ByteConfig;
using transformer::block_options::BlockOptions;
using transformer::block_options::TransformerDims;
using transformer::checks::transformer_fixture::TransformerWeights;
using transformer::checks::transformer_oracle::RopeTable;

// ---- reference forward -------------------------------------------------------------------

// The block sizes every path hands the transformer reference (rope_positions = cfg.length).
TransformerDims byte_host_dims(const ByteConfig& cfg);

// The rotary table of the default block options for positions [0, cfg.length).
RopeTable byte_host_rope(const ByteConfig& cfg);

// params[offsets[index] .. offsets[index + 1]); empty for an empty range. index + 1 must be a
// valid offsets entry and params must hold the registry total (callers have checked).
std::vector<float> _slice(std::span<const float> params, std::span<const std::int64_t> offsets, std::int64_t index);

// The weights of block `layer` cut from the buffer, default options, no optional tensors.
// Refuses what refuse_bad_weights refuses (sizes, then NaN/infinity, tensors by name).
TransformerWeights byte_host_block_weights(std::span<const float> params, std::span<const std::int64_t> offsets,
                                           std::int64_t layer, const TransformerDims& dims);

// The checks of every forward entry, in order: validate(cfg); batch, length > 0 ("byte LM
// host: batch and length must be positive"); length <= cfg.length; params.size() = the
// registry total ("byte LM host: expected <T> parameters, got <n>"); ids.size() =
// batch·length; every id in [0, cfg.vocab) ("... at <flat index>").
void _validate_logits_inputs(std::span<const float> params, std::span<const std::int32_t> ids, std::int64_t batch,
                             std::int64_t length, const ByteConfig& cfg);

// ids: batch × length. The hidden states after the last block (batch·length × d_model, no
// final norm): embedding, then every block of the transformer reference over a fresh cache.
// Does not check its inputs (callers run _validate_logits_inputs).
std::vector<float> _byte_host_hidden(std::span<const float> params, std::span<const std::int32_t> ids,
                                     std::int64_t batch, std::int64_t length, const ByteConfig& cfg);

// _validate_logits_inputs, the hidden states, then the head: batch·length × vocab logits,
// each the reference GEMM fold over d_model with the standard leaf.
std::vector<float> byte_host_logits(std::span<const float> params, std::span<const std::int32_t> ids,
                                    std::int64_t batch, std::int64_t length, const ByteConfig& cfg);

// ---- loss ---------------------------------------------------------------------------------

// ids: cfg.batch rows of cfg.length + 1 bytes; row b predicts ids[b][i + 1] from ids[0 .. i].
// Splits ids into the cfg.batch·cfg.length inputs and targets.
void byte_host_split_ids(std::span<const std::int32_t> ids, const ByteConfig& cfg, std::vector<std::int32_t>& inputs,
                         std::vector<std::int32_t>& targets);

// The mean cross-entropy of next-byte prediction. The chunked head when cfg.chunked_head_v2
// (no ignored targets, divisor = rows; `threaded` and `threads` unread), else the threaded
// fast logits when `threaded`, else the reference logits; those two take -100 as an ignored
// target. Refuses validate(cfg), then "byte LM host: loss ids must be [batch, length + 1]",
// then the path's checks, with every callee's text unchanged.
float byte_host_loss(std::span<const float> params, std::span<const std::int32_t> ids, const ByteConfig& cfg,
                     bool threaded, std::int64_t threads);

}  // namespace deruzo::training::byte_lm_host
