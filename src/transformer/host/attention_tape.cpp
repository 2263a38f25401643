/*
 * Keeps one forward of a block so that its gradient can be taken once, later. A tape is created
 * with its activations, may then be sealed, which can drop them to save memory, and is finally
 * used up by the backward. The weights, input and rotary table stay in the tape throughout, which
 * is what lets dropped activations be recomputed. The live flag and the generation number together
 * decide whether a backward is still allowed.
 */
#include "transformer/host/attention_tape.hpp"

#include <utility>

#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"
#include "transformer/checks/transformer_backward_oracle.hpp"
#include "transformer/host/transformer_block_host.hpp"

namespace deruzo::transformer::host::attention_tape {

namespace to = checks::transformer_oracle;
namespace tb = checks::transformer_backward_oracle;
using core::host_sat_add;
using core::host_sat_mul;

namespace {

// Counts the floats of every list in TransformerStages. A list added to that struct must be added
// here too, or seal undercounts the bytes a kept tape holds.
std::int64_t stage_values(const TransformerStages& s) {
  const std::vector<float>* lists[] = {&s.x, &s.norm1_sumsq, &s.norm1_out, &s.q, &s.k, &s.v, &s.rope_inv_freq,
                                       &s.rope_cos, &s.rope_sin, &s.q_rot, &s.k_rot, &s.attn_max, &s.attn_sum,
                                       &s.attn_ctx, &s.o_proj_out, &s.residual1_out, &s.norm2_sumsq, &s.norm2_out,
                                       &s.gate, &s.up, &s.act, &s.gated, &s.down_out, &s.residual2_out};
  std::int64_t n = static_cast<std::int64_t>(s.k_window.size() + s.v_window.size() + s.attn_scores.size() +
                                             s.attn_masked.size() + s.attn_exp.size() + s.attn_weights.size());
  for (const auto* l : lists) n += static_cast<std::int64_t>(l->size());
  return n;
}

}  // namespace

// With B=1, L=3, d_model=4, H=2, K=1, hd=2 and I=8, attn is 4·3·2·2 = 48, proj is 2·4·(24 + 12) =
// 288 and the result is 3·336 = 1008.
std::int64_t forward_flops(const TransformerWeights& w, std::int64_t B, std::int64_t L) {
  const auto& d = w.dims;
  const std::int64_t attn = host_sat_mul(host_sat_mul(4 * L, d.n_heads), d.head_dim);
  const std::int64_t proj = host_sat_mul(
      2 * d.d_model,
      host_sat_add(3 * d.intermediate_size, host_sat_mul(2 * (d.n_heads + d.n_kv_heads), d.head_dim)));
  return host_sat_mul(host_sat_mul(B, L), host_sat_add(attn, proj));
}

HostAttentionTape HostAttentionTape::create(TransformerWeights weights, std::vector<float> x, std::int64_t B,
                                            std::int64_t L, std::int64_t window, std::int64_t generation) {
  if (B < 1 || L < 1 || window < 0 || generation < 1 ||
      !transformer_block_host::default_block_options(weights.options)) {
    throw Refusal("transformer tape: default FP32 positive full-prefill shape required");
  }
  if (static_cast<__int128>(x.size()) != static_cast<__int128>(B) * L * weights.dims.d_model) {
    throw Refusal("transformer tape: input shape mismatch");
  }
  HostAttentionTape t;
  // Must come before the next line, which moves the weights and their dims away.
  t.rope = to::build_rope_table_opts(weights.dims, block_options::BlockOptions{});
  t.weights = std::move(weights);
  t.x = std::move(x);
  t.B = B;
  t.L = L;
  t.window = window;
  t.generation = generation;
  t.live = true;
  replay(t);
  return t;
}

void HostAttentionTape::replay(HostAttentionTape& t) {
  auto cache = block_options::TransformerKVCache::create(
      t.B, t.weights.dims, t.L, transformer_block_host::internal_cache_window(t.window, t.L));
  // The assignment happens only after the oracle has returned, so a refusal leaves the old stages
  // in place.
  t.stages = to::transformer_block_oracle(t.weights, t.x, t.B, t.L, cache, t.rope, to::ScorePlant{}, false);
}

void HostAttentionTape::seal(HostAttentionTape& t, std::int64_t activation_budget, std::int64_t cost) {
  if (activation_budget < 0 || cost < 0) throw Refusal("transformer tape: negative activation budget/cost");
  if (!t.stages) DERUZO_ABORT("transformer tape: sealing a tape without stages");
  t.activation_bytes = host_sat_mul(4, stage_values(*t.stages));
  bool keep = t.activation_bytes > 0 && t.activation_bytes <= activation_budget;
  // The division truncates: 1000 operations over 300 bytes give 3, so cost 3 keeps the stages and
  // cost 4 releases them. keep already implies a non-zero divisor.
  if (cost > 0 && keep) keep = forward_flops(t.weights, t.B, t.L) / t.activation_bytes >= cost;
  t.kept = keep;
  if (!keep) t.stages.reset();
}

std::vector<std::vector<float>> HostAttentionTape::backward(HostAttentionTape& t, const std::vector<float>& d_out,
                                                            std::int64_t generation) {
  if (!t.live || generation != t.generation) {
    throw Refusal("transformer tape: stale, foreign or already consumed ticket");
  }
  // A wrong generation throws before this point and leaves the tape live for the right ticket.
  t.live = false;
  if (!t.stages) replay(t);
  auto grads = transformer_block_host::caller_gradients(
      tb::transformer_block_backward_oracle(t.weights, *t.stages, d_out, t.B, t.L, 0, t.rope, t.window));
  t.stages.reset();
  return grads;
}

}  // namespace deruzo::transformer::host::attention_tape
