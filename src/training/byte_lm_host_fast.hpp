#pragma once
// The byte LM's fast forward: the fast tensor set (the registry repacked once per call), the
// token-split block pipeline, the threaded logits and the next-byte prediction. Part of the
// byte_lm_host unit (training/byte_lm_host.hpp holds the reference forward and the loss);
// its arithmetic is that of the row kernels (training/byte_lm_host_kernels.hpp), so the
// logits are the fast path's bits, not the reference's. Every parallel range runs under the
// caller's floating-point mode, tasks never raise (a failing task sets its flag and the
// lowest flagged index is reported), and no result depends on the number of workers.
#include <cstdint>
#include <span>
#include <vector>

#include "training/byte_lm_config.hpp"
#include "training/byte_lm_host_kernels.hpp"
#include "transformer/block_options.hpp"
#include "transformer/checks/transformer_oracle.hpp"

namespace deruzo::training::byte_lm_host {

using byte_lm_config::ByteConfig;
using byte_lm_host_kernels::FastTensors;
using transformer::block_options::TransformerDims;
using transformer::checks::transformer_oracle::RopeTable;

// ---- fast tensor set ------------------------------------------------------------------------

// offsets[t], the first registry index of tensor t, when the tensor holds n values; otherwise
// refuses "byte LM host: tensor <t> holds <count> values, expected <n>".
std::int64_t _span(std::span<const std::int64_t> offsets, std::int64_t t, std::int64_t n);

// params: the flat registry (exactly its total; callers have checked). Returns one list per
// registry tensor: norms and the embedding copied, the seven projections of every block and
// the LM head packed into 32-row panels (gemm_w's layout), every value flushed. Packing runs
// as one parallel range of units of about 2^17 values. Refuses offsets/validate, a tensor of
// the wrong size (_span), then a NaN or infinity anywhere but in the LM head: the embedding
// contract's refusal of "W", else the first block's transformer weight refusal, else "byte LM
// host: a non-finite parameter that no refusal named". The registry is never changed.
FastTensors byte_host_fast_tensors(std::span<const float> params, const ByteConfig& cfg);

// ---- block pipeline -------------------------------------------------------------------------

// One sequence of T ids (each in [0, vocab)) through `layers` blocks of the set held[0] with
// the table ropes[0], split over max(1, min(workers, T)) token chunks (and, to pack keys and
// values, over query heads), with barriers between the pre, pack and post stages. Returns
// T·d_model values, bit for bit those of hidden_fast. Refuses per block "byte LM host: block
// input has the wrong length", "byte LM host: non-finite block input x", and a failed chunk
// as "byte LM host: token chunk <i> raised in the projections" / "... raised in attention or
// the MLP" (the lowest i; the kernel's own message is dropped).
std::vector<float> hidden_par(std::span<const FastTensors> held, std::span<const RopeTable> ropes,
                              std::span<const std::int32_t> ids, std::int64_t T, const TransformerDims& dims,
                              std::int64_t layers, std::int64_t workers);

// ---- threaded rows and next byte ------------------------------------------------------------

// threads in [0, 1024] (0: the physical cores, at least 1); refuses "byte LM host: threads
// must be in [0, 1024]" otherwise.
std::int64_t byte_host_worker_count(std::int64_t threads);

// DERUZO_BYTE_LM_HOST_TOKEN_SPLIT, read at every call: off only when exactly "0".
bool byte_host_token_split_enabled();

// The length·vocab logits of one sequence's hidden rows hs (length·d_model) by the packed head
// held[0][head_index], positions split over min(workers, length) tasks. Refuses "byte LM host:
// head chunk <i> raised" for the lowest failed task.
std::vector<float> head_rows_par(std::span<const float> hs, std::span<const FastTensors> held, std::int64_t length,
                                 std::int64_t vocab, std::int64_t d_model, std::int64_t workers, bool reverse,
                                 std::int64_t head_index);

// ids: batch × length, checked by the caller (_validate_logits_inputs), workers from
// byte_host_worker_count. Returns batch·length·vocab logits (row b·length + position). Token
// split (hidden_par, head_rows_par) when workers > batch and the split is enabled, else whole
// sequences per task (hidden_fast). Refuses what the fast tensor set, validate and the rotary
// table refuse, hidden_par's refusals, and "byte LM host: threaded row chunk <i> raised".
std::vector<float> _threaded_rows(std::span<const float> params, std::span<const std::int32_t> ids,
                                  std::int64_t batch, std::int64_t length, const ByteConfig& cfg,
                                  std::int64_t workers);

// The arg-max byte after the last position of every sequence (ties to the smallest byte; a
// NaN never wins). Makes its own checks: _validate_logits_inputs, the fast tensor set,
// validate, the rotary table, then byte_host_worker_count(threads); a failed row task is
// refused as "byte LM host: threaded next-byte chunk <i> raised". Only the last position of
// each sequence gets a head product.
std::vector<std::int32_t> byte_host_next_threaded(std::span<const float> params, std::span<const std::int32_t> ids,
                                                  std::int64_t batch, std::int64_t length, const ByteConfig& cfg,
                                                  std::int64_t threads);

}  // namespace deruzo::training::byte_lm_host
