#pragma once
// The embedding layer's kernels: the row gather and the gradient scatter, with the scatter's
// positions grouped by one of two plans that give the same bits. They trust their inputs:
// the entries run the embedding contract's checks first.
#include <cstdint>
#include <span>
#include <vector>

#include "embedding/checks/embedding_oracle.hpp"

namespace deruzo::embedding::host::embedding_host {

using checks::embedding_oracle::EmbConfig;

inline constexpr std::int64_t PLAN_SCAN = 0;  // positions grouped by a stable counting pass
inline constexpr std::int64_t PLAN_SORT = 1;  // packed (id, position) keys, bitonic network

// y_out[t·d + j] = flush(W[ids[t]·d + j]) for t < T, j < d; nothing for T <= 0 or d <= 0.
// W: V·d, ids: T in [0, V). Positions run as parallel tasks.
void host_embedding_forward(std::span<const float> W, std::span<const std::int32_t> ids, std::int64_t T,
                            const EmbConfig& cfg, float* y_out);

// dW: V·d, taken over and handed back. Refuses a plan other than 0 or 1 ("embedding:
// unknown execution plan") before anything else. V or d below 1: dW unchanged. Otherwise
// dW starts at +0 (or as carried when accumulating; a row no position reaches keeps its
// carried bits, subnormals included), receives the scatter, and the padding row (when in
// [0, V)) ends as +0.
std::vector<float> host_embedding_backward(std::vector<float> dW, std::span<const float> dY,
                                           std::span<const std::int32_t> ids, std::int64_t T, const EmbConfig& cfg,
                                           std::int64_t plan);

// The first index in [0, n) whose key is not below target (unsigned), or n.
std::int64_t _host_lower(std::span<const std::uint64_t> keys, std::int64_t n, std::uint64_t target);

// Row padding_idx of dW set to +0 (nothing for d <= 0); the caller keeps padding_idx in [0, V).
std::vector<float> _host_pad_row(std::vector<float> dW, const EmbConfig& cfg);

// The run starts (V + 1) and position order of the sort plan: bitonic sort of the keys
// id·2^32 + position (padding positions and filler slots as all-ones sentinels), run starts
// by lower bound, positions from the low words. The same lists as the counting pass gives.
void sort_plan_order(std::span<const std::int32_t> ids, const EmbConfig& cfg, std::vector<std::int32_t>& run_begin,
                     std::vector<std::int32_t>& order);

}  // namespace deruzo::embedding::host::embedding_host
