#pragma once
// The chunked language-model head: output projection fused with softmax cross-entropy.
// The rows × vocab logits are never held: logits are formed 256 classes at a time, and the
// gradient factor g(r, v) of a class chunk is formed once and feeds both gradients.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::training::checks::chunked_lm_head_oracle {

inline constexpr std::int64_t LM_HEAD_CHUNK = 256;

struct LmHeadV2Result {
  float loss = 0.0f;
  std::vector<float> row_max;
  std::vector<float> row_sum;
  std::vector<float> d_hidden;  // rows·width, training variant only
  std::vector<float> d_weight;  // vocab·width, training variant only
};

// flush of the unflushed fma chain hidden[row, c] · weight[v, c] over c ascending from +0.
float _logit(std::span<const float> hidden, std::span<const float> weight, std::int64_t row, std::int64_t v,
             std::int64_t width);

// The mean of values[0, n): chunks of 256 summed left to right (sum flushed per step),
// chunk sums paired level by level (an odd last one moves up untouched), total / n.
float lm_head_v2_loss_fold(std::span<const float> values, std::int64_t n);

// g(r, v) = flush(flush(p - delta) / flush(rows)) for rows [r0, r1) and classes
// [v0, v0 + nv) into g[(r - r0)·nv + (v - v0)], p the softmax from the row's max and sum.
void gradient_factors(std::span<const float> hidden, std::span<const float> weight,
                      std::span<const std::int32_t> targets, std::span<const float> row_max,
                      std::span<const float> row_sum, std::int64_t rows, std::int64_t width, std::int64_t r0,
                      std::int64_t r1, std::int64_t v0, std::int64_t nv, std::span<float> g);

// hidden rows·width, weight vocab·width, targets rows int32 in [0, vocab). Refuses, in
// order: "chunked lm head v2: rows/width must be positive and vocab >= 2", the hidden,
// weight and target shape mismatches, non-finite hidden then weight (the cross-entropy
// contract's messages under "chunked lm head hidden" / "chunked lm head weight"), "chunked
// lm head v2: target outside [0, vocab) at row <r>", then a non-finite row loss ("chunked
// lm head row loss": finite inputs whose logits overflow). Gradients stay empty.
LmHeadV2Result chunked_lm_head_v2_oracle_forward(std::span<const float> hidden, std::span<const float> weight,
                                                 std::span<const std::int32_t> targets, std::int64_t rows,
                                                 std::int64_t vocab, std::int64_t width);
// The result is returned: every input is read before the caller stores any of it.
inline constexpr bool chunked_lm_head_v2_oracle_forward_reads_first = true;

// The forward (its refusals first), then d_hidden[r, k] = flush of the fma chain
// g(r, v) · weight[v, k] over v ascending and d_weight[v, k] = flush of the chain
// g(r, v) · hidden[r, k] over r ascending; refuses a non-finite value of d_hidden, then of
// d_weight ("chunked lm head d_hidden", "chunked lm head d_weight"). Rows and classes run
// over the workers; the bits do not depend on their count.
LmHeadV2Result chunked_lm_head_v2_oracle(std::span<const float> hidden, std::span<const float> weight,
                                         std::span<const std::int32_t> targets, std::int64_t rows,
                                         std::int64_t vocab, std::int64_t width);
// The result is returned: every input is read before the caller stores any of it.
inline constexpr bool chunked_lm_head_v2_oracle_reads_first = true;

}  // namespace deruzo::training::checks::chunked_lm_head_oracle
