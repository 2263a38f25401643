#pragma once
// Layer records and element kernels of the convolutional network layers.
//
// Element kernels share one signature, f(i, p0, p1, p2, p3, i0, i1): i an element (or row)
// index, p0..p3 float32 arrays, i0 and i1 int32 arrays; a kernel uses the slots it needs and
// writes only its own position(s), so it may run in place. Every value a kernel loads or
// forms is flushed on the bits (a subnormal becomes the zero of its sign).
#include <cstdint>
#include <vector>

#include "common/flush.hpp"

namespace deruzo::x_cnn::ops {

// The quiet NaN stored where a kernel applies the stored-NaN rule.
inline float stored_nan(float v) {
  return v != v ? __builtin_bit_cast(float, 0x7FC00000u) : v;
}
// The same rule on eight lanes.
inline __m256 stored_nan8(__m256 v) {
  return _mm256_blendv_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)), _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

// ---- Records --------------------------------------------------------------------------

// Convolution record, 17 int32 entries:
//   N, C_in, H, W, C_out, KH, KW, SH, SW, PH, PW, DH, DW, OH, OW, has_bias, grad_rows_ascending.
// Refuses, in this order: fewer than 16 entries "x_cnn: conv params need 16 entries"; a
// negative entry among 0..12 "x_cnn: negative conv parameter"; an entry among 0..12 at
// 2^31 or more "x_cnn: conv parameter <i> must be below 2^31, got <v>"; a zero among 0..8,
// 11, 12 "x_cnn: conv dimensions, stride and dilation must be positive"; OH or OW below 1
// "x_cnn: the kernel does not fit the padded input"; OH or OW at 2^31 or more
// "x_cnn: conv parameter 13 (14) must be below 2^31, got <v>". Entries 13 and 14 of the
// input are ignored; entry 16 is 0 when the input has 16 entries.
std::vector<std::int32_t> conv_params(const std::vector<std::int64_t>& values);

// Pooling record, 18 int32 entries:
//   N, C, H, W, KH, KW, SH, SW, PH, PW, DH, DW, OH, OW, count_include_pad,
//   grad_rows_ascending, ceil_mode, divisor_override.
// Refuses, in this order: fewer than 15 entries "x_cnn: pool params need 15 entries"; a
// negative among 0..11 "x_cnn: negative pool parameter"; 0..11 at 2^31 or more
// "x_cnn: pool parameter <i> must be below 2^31, got <v>"; a zero among 0..7, 10, 11
// "x_cnn: pool dimensions, stride and dilation must be positive"; 2·PH > KH or 2·PW > KW
// "x_cnn: pad should be at most half of the kernel size (PyTorch's rule)"; OH or OW below 1
// "x_cnn: the pooling window does not fit the padded input"; OH or OW at 2^31 or more
// (pool parameter 12, 13); a negative divisor_override "x_cnn: divisor_override must be
// positive"; divisor_override at 2^31 or more (pool parameter 17).
std::vector<std::int32_t> pool_params(const std::vector<std::int64_t>& values);

// Output size of one axis, divisions rounding toward minus infinity.
std::int64_t conv_out_size(std::int64_t x, std::int64_t k, std::int64_t s, std::int64_t p, std::int64_t d);
std::int64_t pool_out_size(std::int64_t x, std::int64_t k, std::int64_t s, std::int64_t p, std::int64_t d,
                           bool ceil_mode);

// ---- Element kernels --------------------------------------------------------------------

// p2[i] = flush(p0[i]) when it is > 0, else +0.0.
inline void relu_fwd_at(std::int64_t i, const float* p0, const float*, float* p2, float*, std::int32_t*, std::int32_t*) {
  const float v = flush(p0[i]);
  p2[i] = v > 0.0f ? v : 0.0f;
}

// p2[i] = flush(p1[i]) where flush(p0[i]) > 0, else +0.0.
inline void relu_bwd_at(std::int64_t i, const float* p0, const float* p1, float* p2, float*, std::int32_t*, std::int32_t*) {
  const float g = flush(p1[i]);
  p2[i] = flush(p0[i]) > 0.0f ? g : 0.0f;
}

// p2[i] = flush(flush(p0[i]) + flush(p1[i])), NaN stored as 0x7FC00000.
inline void add_at(std::int64_t i, const float* p0, const float* p1, float* p2, float*, std::int32_t*, std::int32_t*) {
  p2[i] = stored_nan(flush(flush(p0[i]) + flush(p1[i])));
}

// p2[i] = flush(flush(p0[i]) · flush(p1[i])); a NaN is stored as produced.
inline void mul_at(std::int64_t i, const float* p0, const float* p1, float* p2, float*, std::int32_t*, std::int32_t*) {
  p2[i] = flush(flush(p0[i]) * flush(p1[i]));
}

// The float32 exponential and logarithm of the loss (fixed polynomial routines).
float exp32(float x);
float log32(float x);

// One row r of the softmax cross-entropy: logits, grad, probs and row losses (rows ×
// classes, row losses one per row) and the labels. A negative label marks a row without a
// target: its grad is +0.0 and its loss entry is not written.
void softmax_xent_row(std::int64_t r, const float* logits, float* grad, float* probs, float* row_loss,
                      const std::int32_t* labels, std::int64_t rows, std::int64_t classes);

// ---- Pooling element kernels (the pooling record in i1) ---------------------------------

// Output element i of the average pooling: p0 input, p1 output.
void avgpool_fwd_at(std::int64_t i, float* p0, float* p1, float*, float*, std::int32_t*, std::int32_t* i1);
// Input-gradient element i of the average pooling: p0 output gradient, p1 input gradient.
void avgpool_bwd_at(std::int64_t i, float* p0, float* p1, float*, float*, std::int32_t*, std::int32_t* i1);
// The same element by the general gather over every covering window; avgpool_bwd_at takes
// a direct path when windows tile the input (K = S, no padding), with the same bits.
void avgpool_bwd_general_at(std::int64_t i, float* p0, float* p1, float*, float*, std::int32_t*, std::int32_t* i1);
// The average divisor of output cell (oh, ow), as the forward pass uses it.
float avgpool_divisor(const std::int32_t* rec, std::int64_t oh, std::int64_t ow);

// ---- Adaptive pooling (dims [N, C, H, W, OH, OW] in i1) ----------------------------------

struct AdaptiveBlocks {
  std::int64_t max_area, bs, nblk;
};
// The block layout of the average forward from the shapes alone.
AdaptiveBlocks adaptive_blocks(std::int64_t H, std::int64_t W, std::int64_t OH, std::int64_t OW);

void adapt_avg_fwd_at(std::int64_t o, float* p0, float*, float* p2, float*, std::int32_t*, std::int32_t* i1);
void adapt_avg_blk_at(std::int64_t b, float* p0, float*, float* p2, float*, std::int32_t*, std::int32_t* i1);
void adapt_avg_fin_at(std::int64_t o, float* p0, float*, float* p2, float*, std::int32_t*, std::int32_t* i1);
void adapt_avg_bwd_at(std::int64_t i, float* p0, float*, float* p2, float*, std::int32_t*, std::int32_t* i1);
void adapt_max_fwd_at(std::int64_t o, float* p0, float*, float* p2, float*, std::int32_t* i0, std::int32_t* i1);
void adapt_max_bwd_at(std::int64_t i, float* p0, float*, float* p2, float*, std::int32_t* i0, std::int32_t* i1);

// ---- Optimizer steps (parameter, gradient and state element i, updated in place) --------

// SGD with the six words [lr, momentum, weight_decay, dampening, nesterov, first]; the
// momentum buffer is read and written only when momentum is non-zero. NaN stored as
// 0x7FC00000 in the parameter and the buffer.
void sgd_step(std::int64_t i, float* param, const float* grad, float* buf, const float* hyper);
// Adam with the nine-word row [step_size, one_minus_beta1, beta2, one_minus_beta2, eps,
// bias_correction2_sqrt, weight_decay, decoupled, decay_factor]; state holds the first
// moments at [0, n) and the second at [n, 2n) (n in 64 bits). NaN stored as 0x7FC00000.
void adam_step(std::int64_t i, float* param, const float* grad, float* state, const float* hyper, std::int64_t n);

// The Adam scalars as float32 words: hi and lo of lr, beta1, beta2, then eps, hi and lo of
// weight_decay, then decoupled (hi(x) = x rounded to float32, lo(x) = x - hi(x) rounded).
std::vector<float> adam_hyper_base(double lr, double beta1, double beta2, double eps, double weight_decay,
                                   double decoupled);

}  // namespace deruzo::x_cnn::ops
