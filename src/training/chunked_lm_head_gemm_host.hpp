#pragma once
// The byte LM's output head fused with its mean cross-entropy, without ever holding the
// rows × vocab logits: logits are made 1024 vocabulary entries at a time by the host GEMM
// (gemm_host_rows_into, op 1) and consumed at once, recomputed for every pass that needs
// them (the same bits each time). Float32 only, subnormals flushed at every named step, the
// portable exponential and logarithm; no result depends on the worker count.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::training::chunked_lm_head_gemm_host {

// Vocabulary entries per logit chunk.
inline constexpr std::int64_t BYTE_HEAD_CHUNK = 1024;

struct ByteChunkedHeadResult {
  float loss = 0.0f;
  std::vector<float> maxima;        // rows: the largest logit of each row
  std::vector<float> denominators;  // rows: Σ_v exp(logit − maximum)
  std::vector<float> dHidden;       // rows·width; empty from the forward
  std::vector<float> dWeight;       // vocab·width; empty from the forward
};

// hidden: rows × width, weight: vocab × width (row v: the head of entry v), targets: rows ids
// in [0, vocab) (no ignore index). Returns the mean of the row losses log Σ exp(z − max) −
// (z_target − max), folded by lm_head_v2_loss_fold, with the maxima and denominators.
// Refuses, in order: "ByteLM chunked GEMM head requires positive rows/width and vocab >= 2";
// "ByteLM chunked GEMM head dimension exceeds Int32"; "ByteLM chunked GEMM head span exceeds
// Int32" (min(vocab, 1024)·rows, rows·width or width·vocab over 2^31 − 1); "ByteLM chunked GEMM
// head operand shape mismatch"; a NaN or infinity in hidden, then weight (the cross-entropy
// contract's texts, "ByteLM chunked head hidden" / "... weight"); "ByteLM chunked GEMM head
// target outside vocabulary"; then non-finite maxima, denominators or row losses ("ByteLM
// chunked head maxima", "... denominator", "... row loss").
ByteChunkedHeadResult byte_chunked_head_forward(std::span<const float> hidden, std::span<const float> weight,
                                                std::span<const std::int32_t> targets, std::int64_t rows,
                                                std::int64_t vocab, std::int64_t width);

// The forward (its refusals and its bits), then the gradients of the mean loss: dHidden, one
// unflushed fma chain per element over the vocabulary ascending, and dWeight, one fma chain
// per element over the rows ascending, flushed once. Refuses a non-finite dHidden, then
// dWeight ("ByteLM chunked head dHidden", "... dWeight"). Rows and entries run over the
// workers; each element is computed whole by one task.
ByteChunkedHeadResult byte_chunked_head_backward(std::span<const float> hidden, std::span<const float> weight,
                                                 std::span<const std::int32_t> targets, std::int64_t rows,
                                                 std::int64_t vocab, std::int64_t width);

}  // namespace deruzo::training::chunked_lm_head_gemm_host
