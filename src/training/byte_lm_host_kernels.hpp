#pragma once
// The float32 row kernels of the byte LM's fast forward, and hidden_fast, which carries one
// token sequence through the embedding and every decoder block with them. Kernels work on
// the lists they are given, start no threads and keep no state, so any number of tasks may
// run them at once. Every element follows its own fixed chain: flushed (subnormal -> zero of
// its sign) at every named step, fused multiply-adds only where written, the portable square
// root and exponential; lane grouping never changes a bit. Refusals are deruzo::Refusal and
// leave the caller's lists as they were.
#include <cstdint>
#include <span>
#include <vector>

#include "core/float_buffer.hpp"
#include "transformer/block_options.hpp"
#include "transformer/checks/transformer_oracle.hpp"

namespace deruzo::training::byte_lm_host_kernels {

using transformer::block_options::TransformerDims;
using transformer::checks::transformer_oracle::RopeTable;

// The fast tensor set: one list per registry tensor, projections panel-packed, every value
// flushed (training/byte_lm_host_fast builds it). The lists lie in one uninitialised block,
// each 64-byte aligned: the set is rebuilt on every call, and one large block takes few page
// faults where a list per tensor takes one per page.
class FastTensors {
 public:
  FastTensors() = default;
  explicit FastTensors(const std::vector<std::int64_t>& sizes);
  std::size_t size() const { return lists_.size(); }
  std::span<float> operator[](std::size_t i) { return lists_[i]; }
  std::span<const float> operator[](std::size_t i) const { return lists_[i]; }

 private:
  core::FloatBuffer storage_;
  std::vector<std::span<float>> lists_;
};

// The product rows [first, end) of x (rows of K values, row r at r·K) times the panel-packed
// weight w (ceil(N/32) panels of K rows of 32 values, element (k, n) at
// (n div 32)·32·K + 32·k + n mod 32), written to out at relative rows (out[(r − first)·N + n]).
// Each element is the GEMM leaf fold over k on the flushed rows (ghr_tile). Refuses, in order:
// "byte LM host kernels: the reversed fold needs the legacy kernel" (reversed set); a negative
// extent; "byte LM host kernels: GEMM output span too short" (end < first, or out shorter than
// (end − first)·N). N = 0 or first = end leaves out untouched; then "byte LM host kernels: GEMM
// left operand too short" (x shorter than end·K) and "byte LM host kernels: a weight packed for
// another kernel" (w shorter than 32·K·ceil(N/32)). K = 0 zeroes the span.
void gemm_w(std::span<const float> x, std::span<const float> w, std::int64_t N, std::int64_t K, std::int64_t first,
            std::int64_t end, std::span<float> out, bool reversed);

// The same rows times a row-major weight (K rows of N values, element (k, n) at k·N + n, taken
// as read; x flushed): out[(r − first)·N + n] is the leaf fold over k, with k descending from
// K − 1 when reversed (one leaf only). Needs len(x) >= end·K and len(w) >= K·N. Refuses a
// negative extent, "byte LM host kernels: GEMM output span too short", then (reversed with
// K > 128) "byte LM host kernels: the reversed fold is admitted at one leaf only". K <= 0
// zeroes the span. `strict` forces the per-step-flushing computation and changes no bit.
void gemm_nt_rows(std::span<const float> x, std::span<const float> w, std::int64_t N, std::int64_t K,
                  std::int64_t first, std::int64_t end, std::span<float> out, bool reversed, bool strict);

// RMS norm of rows × width values (a flushed fma chain of squares, the portable root, eps
// 1e-6) scaled by weight (width values). Needs len(x) >= rows·width, len(weight) >= width.
std::vector<float> rms_norm_fast(std::span<const float> x, std::span<const float> weight, std::int64_t rows,
                                 std::int64_t width);

// Rotary embedding of L rows of heads·hd values at positions 0 … L − 1 (rope_fast), or of
// end − first rows at positions first … end − 1 (rope_rows), with the table's cosines and
// sines; the input is not changed. Refuses a table that does not rotate the whole head
// ("byte LM host kernels: the rotary table does not rotate the whole head"), a negative first
// position or end before first ("byte LM host kernels: bad rotary position range"), and an
// end past the table ("byte LM host kernels: length exceeds the rotary table").
std::vector<float> rope_fast(std::span<const float> x, std::int64_t heads, std::int64_t hd, std::int64_t L,
                             const RopeTable& table);
std::vector<float> rope_rows(std::span<const float> x, std::int64_t heads, std::int64_t hd, std::int64_t first,
                             std::int64_t end, const RopeTable& table);

// y[i] = flush(flush(a[i]) + flush(b[i])) for i < len(a); b at least as long as a.
std::vector<float> _residual_add(std::span<const float> a, std::span<const float> b);

// Softmax of rows × width scores times scale: offset >= 0 is causal (row i sees keys 0 …
// offset + i, the others get probability 0), offset < 0 adds bias (rows × width) to every
// score and sees all keys. Maxima over all width entries; a NaN anywhere in a row makes every
// visible probability of that row NaN. Writes rows·width values of out.
void _softmax_head(std::span<const float> scores, std::span<const float> bias, std::int64_t rows,
                   std::int64_t width, float scale, std::span<float> out, std::int64_t offset);

// Row i of the probabilities (rows × width) times the values (width rows of hd) over the keys
// it sees (width, or min(offset + i + 1, width) when offset >= 0), ascending, one flushed fma
// chain per column from +0, into out[head·hd + i·stride + d]. Nothing else of out changes.
void _value_sum_head(std::span<const float> probabilities, std::span<const float> values, std::int64_t rows,
                     std::int64_t width, std::int64_t hd, std::int64_t stride, std::int64_t head, std::span<float> out,
                     std::int64_t offset);

// y[i] = flush(flush(silu(flush(gate[i]))) · flush(up[i])), the portable exponential in the
// silu; up at least as long as gate.
std::vector<float> _silu_gated(std::span<const float> gate, std::span<const float> up);

// True when no value of x[lo, hi) is a NaN or an infinity.
bool all_finite_span(std::span<const float> x, std::int64_t lo, std::int64_t hi);

// One sequence of L token ids (each in [0, vocab), the callers refuse others) through the
// embedding (tensor 0, a plain copy) and `layers` decoder blocks of the fast tensor set
// (block b: tensors 9b+1 … 9b+9, projections panel-packed). Returns L·d_model values, the
// residual stream after the last block (no final norm). Refuses, per block, "byte LM host
// kernels: block input has the wrong length" and the transformer contract's non-finite
// refusal of "x", and passes every kernel refusal on unchanged. A tensor list or id list too
// short for the call ends the process.
std::vector<float> hidden_fast(const FastTensors& tensors, const RopeTable& table,
                               std::span<const std::int32_t> ids, std::int64_t L, const TransformerDims& dims,
                               std::int64_t layers);

}  // namespace deruzo::training::byte_lm_host_kernels
