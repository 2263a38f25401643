#pragma once
// The float32 reference of one decoder block: rotary table and rotation, element spans,
// norms and biases, the score plant, and the block forward over a carried KV cache. Every
// value is flushed (subnormal -> zero of its sign) where the rules say, every reduction has
// a fixed order, and no result depends on the worker count. Refusals are deruzo::Refusal.
#include <cstdint>
#include <span>
#include <vector>

#include "common/flush.hpp"
#include "transformer/block_options.hpp"
#include "transformer/checks/transformer_fixture.hpp"

namespace deruzo::transformer::checks::transformer_oracle {

using block_options::BlockOptions;
using block_options::TransformerDims;
using block_options::TransformerKVCache;
using transformer_fixture::TransformerWeights;

// ---- rotary table ------------------------------------------------------------------------

// cos/sin hold positions × rope_dim/2 values, element p·(rope_dim/2) + i for pair i, which
// couples column i with column i + rope_dim/2 of a head.
struct RopeTable {
  std::int64_t head_dim = 0;
  std::int64_t positions = 0;
  std::int64_t rope_dim = 0;
  std::vector<float> inv_freq;
  std::vector<float> cos;
  std::vector<float> sin;
};

// Validates dims and options, then refuses rope_positions above max_positions and any
// angle (inv_freq · (positions − 1)) at or beyond 8192.0, the sine/cosine reduction limit.
RopeTable build_rope_table_opts(const TransformerDims& dims, const BlockOptions& options);
// The same table (same refusals, same positions) with only the rows of positions
// [row_begin, row_end) computed, the others +0.0: for a caller that rotates only those
// positions and reads no other row (a decode step needs one row of a long table).
RopeTable build_rope_table_rows(const TransformerDims& dims, const BlockOptions& options, std::int64_t row_begin,
                                std::int64_t row_end);

// The validations and refusals of build_rope_table_rows (dims, options, positions against
// max_positions, rope_dim, the largest angle) and the table's rope_dim/2 inverse frequencies.
std::vector<float> rope_inv_freq(const TransformerDims& dims, const BlockOptions& options);
// The table row of one position: cos_out[i], sin_out[i] for i < inv_freq.size(), the values
// build_rope_table_rows stores for that position.
void rope_row(std::span<const float> inv_freq, std::int64_t position, float* cos_out, float* sin_out);
// The rotation of one pair of flushed values by the angle of cosine c and sine s (flushed
// too): o0 = flush(flush(a c) + flush(-b s)), o1 = flush(flush(b c) + flush(a s)). The
// backward is this rotation with -s.
inline void rope_rotate_pair(float a, float b, float c, float s, float& o0, float& o1) {
  o0 = flush(flush(a * c) + flush(-b * s));
  o1 = flush(flush(b * c) + flush(a * s));
}
// One row of n_heads heads rotated with the table row (cos_row, sin_row: rope_dim/2 values),
// as apply_rope_into rotates each row.
void rope_rotate_row(const float* x, float* out, std::int64_t n_heads, std::int64_t head_dim, std::int64_t rope_dim,
                     const float* cos_row, const float* sin_row);

// x: B·L rows of n_heads·head_dim (row r is token r mod L at position pos0 + r mod L).
// Returns the rotated rows. Refuses a table that does not fit head_dim and any position
// outside the table before writing anything.
std::vector<float> apply_rope_into(std::span<const float> x, std::int64_t n_heads, std::int64_t head_dim,
                                   std::int64_t B, std::int64_t L, std::int64_t pos0, const RopeTable& table);

// ---- spans (lists hold at least count values; never refuse) -------------------------------

// dst[i] = flush(flush(a[i]) + flush(b[i])).
void _span_add_par(std::span<const float> a, std::span<const float> b, std::int64_t count, std::span<float> dst);
// dst[i] = flush(flush(a[i]) × flush(b[i])).
void _span_mul_par(std::span<const float> a, std::span<const float> b, std::int64_t count, std::span<float> dst);
// dst[i] = silu(a[i]) as core::host_lanes::span_silu computes it.
void _span_silu_par(std::span<const float> a, std::int64_t n, std::span<float> dst);
// The MLP activation of n elements: silu(gate) for kind 0, else the erf (1, 3) or tanh (2, 4)
// GELU of up (1, 2) or gate (3, 4), flushed.
void mlp_activation(std::int64_t mlp_kind, std::span<const float> gate, std::span<const float> up, std::int64_t n,
                    std::span<float> act);

// ---- norms and biases --------------------------------------------------------------------

// Normalises rows × d values: kind 0 rmsnorm, 1 layernorm (bias added when norm_bias),
// 2 rmsnorm with weight 1 + w. sp gets one statistic per row (sum of squares, or of
// squared deviations for layernorm), op rows × d outputs. Refuses an unknown kind, then a
// bias on an RMS kind. wnorm (and bnorm when read) hold at least d values.
void norm_into(std::span<const float> src, std::span<const float> wnorm, std::span<const float> bnorm,
               std::int64_t rows, std::int64_t d, float eps, std::int64_t kind, bool norm_bias,
               std::vector<float>& sp, std::vector<float>& op);

// norm_into into lists sized by the caller (sp: rows, op: rows × d), without the kind checks.
void norm_rows(std::span<const float> src, std::span<const float> wnorm, std::span<const float> bnorm,
               std::int64_t rows, std::int64_t d, float eps, std::int64_t kind, bool norm_bias, std::span<float> sp,
               std::span<float> op);

// x[r·cols + j] = flush(flush(x) + flush(bias[j])); refuses bias.size() != cols, x unchanged.
void add_bias_into(std::span<float> x, std::span<const float> bias, std::int64_t rows, std::int64_t cols);

// ---- score plant -------------------------------------------------------------------------

// Overwrites chosen entries of the scores (stage 0) or masked scores (stage 1) with raw
// float32 bit patterns. The empty plant changes nothing. A plant with fewer bits than
// indices is a caller error that ends the process.
struct ScorePlant {
  std::int64_t stage = 0;
  std::vector<std::int64_t> indices;
  std::vector<std::uint32_t> bits;
};

// When plant.stage == stage: refuses the first index outside [0, size).
void _plant_refuse(std::int64_t size, const ScorePlant& plant, std::int64_t stage);
// When plant.stage == stage: writes the patterns in list order, refusing a miss at once.
void _apply_plant(std::span<float> buffer, const ScorePlant& plant, std::int64_t stage);
// When plant_stage == stage: writes the patterns whose index lies in the row's range.
void _apply_plant_row(std::span<float> buffer, std::span<const std::int64_t> indices,
                      std::span<const std::uint32_t> bits, std::int64_t plant_stage, std::int64_t stage,
                      std::int64_t row_start, std::int64_t row_len);

// ---- block forward -----------------------------------------------------------------------

// Every activation of one forward, in this order (shapes row-major; see each comment).
struct TransformerStages {
  std::vector<float> x;                  // [B, L, d]
  std::vector<float> norm1_sumsq;        // [B·L]
  std::vector<float> norm1_out;          // [B, L, d]
  std::vector<float> q;                  // [B, L, H, hd] before rotation
  std::vector<float> k;                  // [B, L, Hkv, hd]
  std::vector<float> v;                  // [B, L, Hkv, hd]
  std::vector<float> rope_inv_freq;      // [rope_dim/2]
  std::vector<float> rope_cos;           // [positions, rope_dim/2]
  std::vector<float> rope_sin;           // [positions, rope_dim/2]
  std::vector<float> q_rot;              // [B, L, H, hd]
  std::vector<float> k_rot;              // [B, L, Hkv, hd]
  core::F32List k_window;                // [B, Hkv, S, hd]
  core::F32List v_window;                // [B, Hkv, S, hd]
  core::F32List attn_scores;             // [B, H, L, S]
  core::F32List attn_masked;             // [B, H, L, S]
  std::vector<float> attn_max;           // [B, H, L]
  core::F32List attn_exp;                // [B, H, L, S]
  std::vector<float> attn_sum;           // [B, H, L]
  core::F32List attn_weights;            // [B, H, L, S]
  std::vector<float> attn_ctx;           // [B, L, H, hd]
  std::vector<float> o_proj_out;         // [B, L, d]
  std::vector<float> residual1_out;      // [B, L, d]
  std::vector<float> norm2_sumsq;        // [B·L]
  std::vector<float> norm2_out;          // [B, L, d]
  std::vector<float> gate;               // [B, L, I]; empty for ungated kinds
  std::vector<float> up;                 // [B, L, I]
  std::vector<float> act;                // [B, L, I]
  std::vector<float> gated;              // [B, L, I]; empty for ungated kinds
  std::vector<float> down_out;           // [B, L, d]
  std::vector<float> residual2_out;      // [B, L, d]: the block output
};

// Runs one block over B sequences of L new tokens at positions cache.filled + l. Checks,
// in order: dims, B and L, len(x) = B·L·d, cache shape, table head_dim, options, table
// rope_dim, non-finite x / weights / caches, capacity, max_positions; a refusal there
// leaves the cache untouched. Then writes the new keys and values into the cache and
// advances cache.filled by L before attention; a later refusal (the plant, the int15 size
// limit) leaves the cache advanced. int15 runs every product through the integer GEMM.
TransformerStages transformer_block_oracle(const TransformerWeights& weights, std::span<const float> x,
                                           std::int64_t B, std::int64_t L, TransformerKVCache& cache,
                                           const RopeTable& rope, const ScorePlant& plant, bool int15);

// The attention of the forward: fills attn_scores … attn_ctx of `st` from q_rot,
// k_window and v_window. qoff is the window index of the first new token's key; window
// 0 means full causal. Fused (32-query tiles over packed keys) unless `staged`.
void attention_rows(TransformerStages& st, std::int64_t B, std::int64_t L, std::int64_t H, std::int64_t Hkv,
                    std::int64_t hd, std::int64_t S, std::int64_t qoff, std::int64_t window, float scale,
                    float softcap, const ScorePlant& plant, bool int15, bool staged, bool timing,
                    std::int64_t& t0);

// Scaled (and soft-capped) score of one raw product; cap and capped as the options give them.
struct Scorer {
  float scale, cap;
  bool capped;
  float operator()(float raw) const;
};

// Masks one row of S scores: positions outside [lo, hi] get flush(-FLT_MAX + v), the others
// flush(+0 + v), v the flushed score.
void mask_row(const float* s, float* m, std::int64_t S, std::int64_t lo, std::int64_t hi);

// The softmax of one masked row: max (NaN when any value is NaN and S >= 2), exponentials of
// positions lo..hi, their sum in order, weights; zeros outside [lo, hi].
void softmax_row(const float* m, float* ex, float* w, std::int64_t S, std::int64_t lo, std::int64_t hi, float& mx,
                 float& sum);

// The exponential of the softmax (the portable float32 exp).
float attn_exp(float x);

// acc[c] = flush(fma(flush(rows[j·stride + c]), flush(coef[j·cstride]), acc[c])) for j < count
// in order, for every c < hd: one chain per column (eight columns per vector), continuing
// from the values acc holds.
void attn_fma_rows(float* acc, const float* rows, std::int64_t stride, const float* coef, std::int64_t cstride,
                   std::int64_t count, std::int64_t hd);

// ctx[o_off + e] = the flushed fma chain over j < count of flush(values[v_off + j·hd + e]) ·
// flush(weights[w_off + j]), from +0, for e < hd.
void attn_value_sum_lanes(const float* weights, std::int64_t w_off, const float* values, std::int64_t v_off,
                          float* out, std::int64_t o_off, std::int64_t count, std::int64_t hd);

}  // namespace deruzo::transformer::checks::transformer_oracle
