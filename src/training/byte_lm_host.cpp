/*
 * Runs the byte model forward on the host and turns next-byte predictions into a mean
 * cross-entropy. A forward cuts tensors out of the flat buffer by registry index, embeds the ids,
 * hands each block's output to the next block and multiplies the final states by the head tensor.
 * The loss splits its ids into inputs and shifted targets, then follows one of three paths:
 * chunked head, threaded logits or reference logits. Input checks have to run before any slicing,
 * because the slicing helper indexes the buffer without testing its length.
 */
#include "training/byte_lm_host.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "embedding/checks/embedding_oracle.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "training/byte_lm_host_fast.hpp"
#include "training/byte_lm_host_kernels.hpp"
#include "training/checks/loss_contract.hpp"
#include "training/checks/loss_oracle.hpp"
#include "training/chunked_lm_head_gemm_host.hpp"

namespace deruzo::training::byte_lm_host {

namespace bc = byte_lm_config;
namespace eo = embedding::checks::embedding_oracle;
namespace lc = checks::loss_contract;
namespace lo = checks::loss_oracle;
namespace to = transformer::checks::transformer_oracle;
using transformer::block_options::TransformerKVCache;

TransformerDims byte_host_dims(const ByteConfig& cfg) {
  return {cfg.d_model, cfg.n_heads, cfg.n_kv, cfg.head_dim, cfg.ffn, cfg.length};
}

RopeTable byte_host_rope(const ByteConfig& cfg) { return to::build_rope_table_opts(byte_host_dims(cfg), BlockOptions{}); }

std::vector<float> _slice(std::span<const float> params, std::span<const std::int64_t> offsets, std::int64_t index) {
  const std::int64_t b = offsets[static_cast<std::size_t>(index)];
  const std::int64_t e = offsets[static_cast<std::size_t>(index + 1)];
  if (e <= b) return {};
  return {params.begin() + b, params.begin() + e};
}

TransformerWeights byte_host_block_weights(std::span<const float> params, std::span<const std::int64_t> offsets,
                                           std::int64_t layer, const TransformerDims& dims) {
  TransformerWeights w;
  w.dims = dims;
  w.options = BlockOptions{};
  // j is a position inside the block. For layer 2, Q_PROJ is registry tensor 1 + 9·2 + 1 = 20, so
  // its values run from offsets[20] up to offsets[21].
  const auto cut = [&](std::int64_t j) { return _slice(params, offsets, bc::block_tensor(layer, j)); };
  w.input_layernorm_weight = cut(bc::INPUT_LAYERNORM);
  w.q_proj_weight = cut(bc::Q_PROJ);
  w.k_proj_weight = cut(bc::K_PROJ);
  w.v_proj_weight = cut(bc::V_PROJ);
  w.o_proj_weight = cut(bc::O_PROJ);
  w.post_attention_layernorm_weight = cut(bc::POST_ATTENTION_LAYERNORM);
  w.gate_proj_weight = cut(bc::GATE_PROJ);
  w.up_proj_weight = cut(bc::UP_PROJ);
  w.down_proj_weight = cut(bc::DOWN_PROJ);
  transformer::checks::transformer_fixture::refuse_bad_weights(w);
  return w;
}

void _validate_logits_inputs(std::span<const float> params, std::span<const std::int32_t> ids, std::int64_t batch,
                             std::int64_t length, const ByteConfig& cfg) {
  bc::validate(cfg);
  if (batch <= 0 || length <= 0) throw Refusal("byte LM host: batch and length must be positive");
  // A shorter length passes, because the table built for cfg.length positions covers it.
  if (length > cfg.length) throw Refusal("byte LM host: length exceeds the configured length the RoPE table is sized for");
  const std::int64_t total = bc::n_total(cfg);
  if (static_cast<std::int64_t>(params.size()) != total)
    throw Refusal("byte LM host: expected " + std::to_string(total) + " parameters, got " +
                  std::to_string(params.size()));
  // Compared by division: the caller's batch is not bounded by the shape's products.
  const auto n_ids = static_cast<std::int64_t>(ids.size());
  // With length 4 and batch 3, 12 ids pass (12 % 4 = 0, 12 / 4 = 3) and 14 fail on the remainder.
  // The positive-length test above keeps both divisions defined.
  if (n_ids % length != 0 || n_ids / length != batch) throw Refusal("byte LM host: ids must hold batch * length tokens");
  // The ignored-target value -100 is refused here too. In a loss row the middle ids serve as
  // target and as next input, so -100 can get through only as the last id of a row, which is a
  // target alone.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] < 0 || ids[i] >= cfg.vocab)
      throw Refusal("byte LM host: token id outside [0, vocab) at " + std::to_string(i));
}

std::vector<float> _byte_host_hidden(std::span<const float> params, std::span<const std::int32_t> ids,
                                     std::int64_t batch, std::int64_t length, const ByteConfig& cfg) {
  const std::vector<std::int64_t> off = bc::offsets(cfg);
  bc::validate(cfg);
  const TransformerDims dims = byte_host_dims(cfg);
  const RopeTable rope = byte_host_rope(cfg);
  std::vector<float> x = eo::emb_forward_oracle(_slice(params, off, 0), ids, eo::EmbConfig{cfg.vocab, cfg.d_model, -1, false});
  const to::ScorePlant plant{};
  for (std::int64_t l = 0; l < cfg.layers; ++l) {
    const TransformerWeights w = byte_host_block_weights(params, off, l, dims);
    TransformerKVCache cache = TransformerKVCache::create(batch, dims, length, 0);
    // Only residual2_out survives the statement; the block's other stages die with the temporary,
    // so the forward never holds the stages of two blocks. The old x is read by the call before
    // the move replaces it.
    x = std::move(to::transformer_block_oracle(w, x, batch, length, cache, rope, plant, false).residual2_out);
  }
  return x;
}

std::vector<float> byte_host_logits(std::span<const float> params, std::span<const std::int32_t> ids,
                                    std::int64_t batch, std::int64_t length, const ByteConfig& cfg) {
  _validate_logits_inputs(params, ids, batch, length, cfg);
  const std::vector<float> h = _byte_host_hidden(params, ids, batch, length, cfg);
  const std::vector<std::int64_t> off = bc::offsets(cfg);
  const std::vector<float> head = _slice(params, off, bc::head_tensor(cfg));
  // The row GEMM gives the reference fold's bits (standard leaf) for every split.
  return gemm::host::gemm_host_rows(h, head, 1, batch * length, cfg.vocab, cfg.d_model, false);
}

void byte_host_split_ids(std::span<const std::int32_t> ids, const ByteConfig& cfg, std::vector<std::int32_t>& inputs,
                         std::vector<std::int32_t>& targets) {
  const std::int64_t L = cfg.length;
  // The loops index ids without a test, so ids must already hold batch · (L + 1) values; the loss
  // and the gradient both check this before they call.
  inputs.resize(static_cast<std::size_t>(cfg.batch * L));
  targets.resize(static_cast<std::size_t>(cfg.batch * L));
  for (std::int64_t b = 0; b < cfg.batch; ++b)
    for (std::int64_t i = 0; i < L; ++i) {
      // Rows are L + 1 wide in ids but L wide in the outputs. With L = 3, the row 10 11 12 13
      // gives inputs 10 11 12 and targets 11 12 13, and row 1 is read from index 4 but written
      // from index 3.
      inputs[static_cast<std::size_t>(b * L + i)] = ids[static_cast<std::size_t>(b * (L + 1) + i)];
      targets[static_cast<std::size_t>(b * L + i)] = ids[static_cast<std::size_t>(b * (L + 1) + i + 1)];
    }
}

namespace {

// head_backward in the gradient code builds the same settings for itself, so a change here has to
// be made there too, or loss and gradient would follow different rules.
lc::CeConfig step_ce(const ByteConfig& cfg) { return {cfg.vocab, -100, lc::REDUCTION_MEAN, 0, 0.0f}; }

// Flips the sign bit without arithmetic, so 0.0 becomes -0.0.
inline float neg(float x) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u); }

// The mean cross-entropy of the threaded path: the row sums and the total are products with
// a vector of ones on the row kernel, so they follow its fixed fold.
float fast_cross_entropy(std::span<const float> z, std::span<const std::int32_t> targets, std::int64_t V) {
  namespace nm = ::deruzo::checks::numerics;
  const auto N = static_cast<std::int64_t>(targets.size());
  std::vector<float> d(static_cast<std::size_t>(N * V)), e(d.size());
  for (std::int64_t r = 0; r < N; ++r) {
    // Taking the row maximum off first keeps the exponentials at or below 1, so they can't
    // overflow. Logits 1000 and 998 give d = 0 and -2, and e = 1 and about 0.135.
    const float mx = lo::_row_max(z, r * V, V);
    for (std::int64_t c = r * V; c < (r + 1) * V; ++c) {
      d[c] = flush(flush(z[c]) - mx);
      e[c] = nm::portable_expf(d[c]);
    }
  }
  // One list serves both sums, V ones for the rows and N ones for the total, hence the larger of
  // the two sizes.
  const std::vector<float> ones(static_cast<std::size_t>(std::max(N, V)), 1.0f);
  std::vector<float> s(static_cast<std::size_t>(N));
  byte_lm_host_kernels::gemm_nt_rows(e, std::span(ones).first(V), 1, V, 0, N, s, false, false);
  std::vector<float> losses(static_cast<std::size_t>(N));
  for (std::int64_t r = 0; r < N; ++r) {
    const std::int32_t t = targets[r];
    // This has to come before d is indexed, since t = -100 would point ahead of the row. The zero
    // adds nothing to the total.
    if (t == -100) {
      losses[r] = 0.0f;
      continue;
    }
    const float L = flush(nm::portable_logf(flush(s[r])));
    // This is minus the log of the target's softmax share. In the example above s is about 1.135
    // and L about 0.127, so target 1 costs 2 + 0.127 = 2.127.
    losses[r] = neg(flush(flush(d[r * V + t]) - L));
  }
  float total = 0.0f;
  byte_lm_host_kernels::gemm_nt_rows(losses, std::span(ones).first(N), 1, N, 0, 1, std::span(&total, 1), false, false);
  const float divisor = lc::ce_divisor(lc::REDUCTION_MEAN, lc::ce_count(targets, -100), 0);
  return flush(flush(total) / divisor);
}

}  // namespace

float byte_host_loss(std::span<const float> params, std::span<const std::int32_t> ids, const ByteConfig& cfg,
                     bool threaded, std::int64_t threads) {
  bc::validate(cfg);
  if (static_cast<std::int64_t>(ids.size()) != cfg.batch * (cfg.length + 1))
    throw Refusal("byte LM host: loss ids must be [batch, length + 1]");
  std::vector<std::int32_t> inputs, targets;
  byte_host_split_ids(ids, cfg, inputs, targets);
  const lc::CeConfig ce = step_ce(cfg);
  if (cfg.chunked_head_v2) {
    // byte_host_logits runs this check itself; the chunked and threaded paths bypass that function
    // and so call it directly.
    _validate_logits_inputs(params, inputs, cfg.batch, cfg.length, cfg);
    const std::vector<float> h = _byte_host_hidden(params, inputs, cfg.batch, cfg.length, cfg);
    const std::vector<float> head = _slice(params, bc::offsets(cfg), bc::head_tensor(cfg));
    return chunked_lm_head_gemm_host::byte_chunked_head_forward(h, head, targets, cfg.batch * cfg.length, cfg.vocab,
                                                                cfg.d_model)
        .loss;
  }
  if (threaded) {
    _validate_logits_inputs(params, inputs, cfg.batch, cfg.length, cfg);
    const std::int64_t workers = byte_host_worker_count(threads);
    const std::vector<float> z = _threaded_rows(params, inputs, cfg.batch, cfg.length, cfg, workers);
    // Must precede fast_cross_entropy, which uses a target as a column index and has no range test
    // of its own.
    lc::ce_refuse_inputs(z, targets, ce);
    return fast_cross_entropy(z, targets, cfg.vocab);
  }
  const std::vector<float> z = byte_host_logits(params, inputs, cfg.batch, cfg.length, cfg);
  return lo::ce_forward_oracle(z, targets, ce, false).loss[0];
}

}  // namespace deruzo::training::byte_lm_host
