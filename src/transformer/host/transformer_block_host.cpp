/*
 * Connects callers that hold plain float lists to the reference block forward and backward.
 * Weights are gathered into one checked structure, which both directions then take. The forward
 * rebuilds a KV cache from the caller's buffers, runs the block on the new tokens and returns the
 * output, with the cache if asked; write_caches then lays that cache out in the form the next
 * forward accepts. The backward is self-contained: it runs its own full forward, without a carried
 * cache, and supports default options only.
 */
#include "transformer/host/transformer_block_host.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/host_lanes.hpp"
#include "core/parallel.hpp"
#include "transformer/checks/transformer_backward_oracle.hpp"
#include "transformer/checks/transformer_oracle.hpp"

namespace deruzo::transformer::host::transformer_block_host {

// Dims are validated before any list is moved, and the weight check runs last because it needs
// dims, options and lists together. The lists are taken over by move, so a refusal does not hand
// them back to the caller.
TransformerWeights transformer_host_weights_opts(std::int64_t d_model, std::int64_t n_heads, std::int64_t n_kv_heads,
                                                 std::int64_t head_dim, std::int64_t intermediate_size,
                                                 std::int64_t rope_positions, const BlockOptions& options,
                                                 WeightLists l) {
  // Filled by position from six integers of one type, so a swapped pair would still compile.
  block_options::TransformerDims dims{d_model, n_heads, n_kv_heads, head_dim, intermediate_size, rope_positions};
  block_options::TransformerDims::validate(dims);
  TransformerWeights w;
  w.dims = dims;
  w.input_layernorm_weight = std::move(l.input_layernorm_weight);
  w.post_attention_layernorm_weight = std::move(l.post_attention_layernorm_weight);
  w.q_proj_weight = std::move(l.q_proj_weight);
  w.k_proj_weight = std::move(l.k_proj_weight);
  w.v_proj_weight = std::move(l.v_proj_weight);
  w.o_proj_weight = std::move(l.o_proj_weight);
  w.gate_proj_weight = std::move(l.gate_proj_weight);
  w.up_proj_weight = std::move(l.up_proj_weight);
  w.down_proj_weight = std::move(l.down_proj_weight);
  w.options = options;
  w.q_proj_bias = std::move(l.q_proj_bias);
  w.k_proj_bias = std::move(l.k_proj_bias);
  w.v_proj_bias = std::move(l.v_proj_bias);
  w.o_proj_bias = std::move(l.o_proj_bias);
  w.input_layernorm_bias = std::move(l.input_layernorm_bias);
  w.post_attention_layernorm_bias = std::move(l.post_attention_layernorm_bias);
  w.up_proj_bias = std::move(l.up_proj_bias);
  w.down_proj_bias = std::move(l.down_proj_bias);
  w.gate_proj_bias = std::move(l.gate_proj_bias);
  w.q_norm_weight = std::move(l.q_norm_weight);
  w.k_norm_weight = std::move(l.k_norm_weight);
  checks::transformer_fixture::refuse_bad_weights(w);
  return w;
}

// The default-options form: the bias and q/k norm lists of l are left as constructed, and only the
// nine weights are filled in. These nine share one type, so callers must keep to the parameter
// order.
TransformerWeights transformer_host_weights(std::int64_t d_model, std::int64_t n_heads, std::int64_t n_kv_heads,
                                            std::int64_t head_dim, std::int64_t intermediate_size,
                                            std::int64_t rope_positions, std::vector<float> input_layernorm_weight,
                                            std::vector<float> post_attention_layernorm_weight,
                                            std::vector<float> q_proj_weight, std::vector<float> k_proj_weight,
                                            std::vector<float> v_proj_weight, std::vector<float> o_proj_weight,
                                            std::vector<float> gate_proj_weight, std::vector<float> up_proj_weight,
                                            std::vector<float> down_proj_weight) {
  WeightLists l;
  l.input_layernorm_weight = std::move(input_layernorm_weight);
  l.post_attention_layernorm_weight = std::move(post_attention_layernorm_weight);
  l.q_proj_weight = std::move(q_proj_weight);
  l.k_proj_weight = std::move(k_proj_weight);
  l.v_proj_weight = std::move(v_proj_weight);
  l.o_proj_weight = std::move(o_proj_weight);
  l.gate_proj_weight = std::move(gate_proj_weight);
  l.up_proj_weight = std::move(up_proj_weight);
  l.down_proj_weight = std::move(down_proj_weight);
  return transformer_host_weights_opts(d_model, n_heads, n_kv_heads, head_dim, intermediate_size, rope_positions,
                                       BlockOptions{}, std::move(l));
}

// A window at least as wide as the capacity hides no position, so it becomes 0, full causal. With
// capacity 10, window 4 stays 4, while 10 and 12 give 0; window 0 stays 0.
std::int64_t internal_cache_window(std::int64_t window, std::int64_t capacity) {
  return window < capacity ? window : 0;
}

bool default_block_options(const BlockOptions& o) {
  // Floats are compared by bit pattern, so the match is exact: a softcap of -0.0 equals 0.0 under
  // == but has its sign bit set and does not count as default here. The refusal in
  // transformer_host_backward prints these same fields, so a new option belongs in both places.
  return o.max_positions == 8192 && std::bit_cast<std::uint32_t>(o.rope_theta) == 0x461C4000u &&
         o.rope_scaling == 0 && o.rope_dim == 0 && std::bit_cast<std::uint32_t>(o.attn_softcap) == 0u &&
         std::bit_cast<std::uint32_t>(o.norm_eps) == 0x358637BDu && o.norm_kind == 0 && o.mlp_kind == 0 &&
         !o.qk_norm && !o.mlp_bias && !o.norm_bias && !o.qkv_bias && !o.o_bias;
}

namespace {

const char* flag(bool v) { return v ? "True" : "False"; }

}  // namespace

std::vector<std::vector<float>> transformer_host_backward(const TransformerWeights& weights, std::span<const float> x,
                                                          std::span<const float> d_out, std::int64_t B,
                                                          std::int64_t L, std::int64_t window) {
  namespace to = checks::transformer_oracle;
  namespace tb = checks::transformer_backward_oracle;
  if (window < 0) throw Refusal("transformer backward: window must be >= 0");
  const BlockOptions& o = weights.options;
  if (!default_block_options(o)) {
    throw Refusal(std::string("transformer backward: only the default block options are supported (got ") +
                  "theta=" + fmt_f32(o.rope_theta) + " scaling=" + std::to_string(o.rope_scaling) +
                  " rope_dim=" + std::to_string(o.rope_dim) + " max_positions=" + std::to_string(o.max_positions) +
                  " qkv_bias=" + flag(o.qkv_bias) + " o_bias=" + flag(o.o_bias) +
                  " norm=" + std::to_string(o.norm_kind) + " eps=" + fmt_f32(o.norm_eps) +
                  " norm_bias=" + flag(o.norm_bias) + " mlp=" + std::to_string(o.mlp_kind) +
                  " mlp_bias=" + flag(o.mlp_bias) + " qk_norm=" + flag(o.qk_norm) +
                  " softcap=" + fmt_f32(o.attn_softcap) + "); the backward oracle spells none of the option seams");
  }
  const to::RopeTable table = to::build_rope_table_opts(weights.dims, BlockOptions{});
  // The cache has exactly L slots at most, since no earlier tokens exist. The backward below gets
  // the original window, which agrees with the reduced one: both mask nothing once window reaches
  // L.
  auto cache = block_options::TransformerKVCache::create(B, weights.dims, L, internal_cache_window(window, L));
  const to::TransformerStages st = to::transformer_block_oracle(weights, x, B, L, cache, table, to::ScorePlant{}, false);
  return caller_gradients(tb::transformer_block_backward_oracle(weights, st, d_out, B, L, 0, table, window));
}

// Callers read the gradients by position, so this order is a contract. After d_x it follows the
// weight parameters of transformer_host_weights: element 1 belongs to the first weight, element 9
// to the last. The lists are moved out of g, not copied.
std::vector<std::vector<float>> caller_gradients(checks::transformer_backward_oracle::TransformerGrads&& g) {
  std::vector<std::vector<float>> out;
  out.reserve(10);
  out.push_back(std::move(g.d_x));
  out.push_back(std::move(g.d_input_layernorm_weight));
  out.push_back(std::move(g.d_post_attention_layernorm_weight));
  out.push_back(std::move(g.d_q_proj_weight));
  out.push_back(std::move(g.d_k_proj_weight));
  out.push_back(std::move(g.d_v_proj_weight));
  out.push_back(std::move(g.d_o_proj_weight));
  out.push_back(std::move(g.d_gate_proj_weight));
  out.push_back(std::move(g.d_up_proj_weight));
  out.push_back(std::move(g.d_down_proj_weight));
  return out;
}

namespace {

// Moves the first `n` positions of every (batch row, KV head) between a buffer of
// `from_slots` slots per row and one of `to_slots`, in parallel over the rows; the bits
// are copied unchanged.
void move_positions(std::span<const float> from, std::int64_t from_slots, std::span<float> to, std::int64_t to_slots,
                    std::int64_t rows, std::int64_t n, std::int64_t head_dim) {
  // With from_slots 2, to_slots 5, n 2 and head_dim 3, run is 6 and row 1 moves from float 6 to
  // float 15. Rows land in separate ranges as long as to_slots is at least n, which lets them be
  // copied in parallel.
  const std::int64_t run = n * head_dim;
  if (run < 1) return;
  core::parallel_work(rows, run, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r)
      core::host_lanes::host_f32_copy(to.data() + r * to_slots * head_dim, from.data() + r * from_slots * head_dim,
                                      run);
  });
}

// The first n positions of every (batch row, KV head) of a cache of `slots` slots per row,
// packed, then zeros up to from.size(). Each task writes one contiguous range of dst.
void pack_positions(float* dst, std::span<const float> from, std::int64_t slots, std::int64_t n,
                    std::int64_t head_dim, std::int64_t rows) {
  const auto total = static_cast<std::int64_t>(from.size());
  const std::int64_t run = n * head_dim, packed = rows * run;
  core::parallel_split(total, core::host_task_count(total >> 16), [&](std::int64_t b, std::int64_t e) {
    while (b < e) {
      // Beyond the packed rows only zeros remain. With n = 0, packed is 0 too, so this branch
      // always returns before the division by run below.
      if (b >= packed) {
        std::memset(dst + b, 0, static_cast<std::size_t>(e - b) * sizeof(float));
        return;
      }
      // A task may begin or end inside a row, hence the offset and the clipped end. For 2 rows, 4
      // slots, n 3 and head_dim 2, run is 6 and packed 12: a task over [4, 14) copies source
      // floats 4-5 to 4-5, then 8-13 to 6-11, then zeros 12-13.
      const std::int64_t r = b / run, off = b % run;
      const std::int64_t end = std::min(e, (r + 1) * run);
      std::memcpy(dst + b, from.data() + r * slots * head_dim + off, static_cast<std::size_t>(end - b) * sizeof(float));
      b = end;
    }
  });
}

}  // namespace

HostForwardResult transformer_host_forward(const TransformerWeights& weights, std::span<const float> x,
                                           std::int64_t B, std::int64_t L, std::int64_t max_tokens,
                                           std::int64_t cached_tokens, std::int64_t window,
                                           std::span<const float> k_cache, std::span<const float> v_cache,
                                           bool return_caches, bool int15) {
  namespace to = checks::transformer_oracle;
  if (cached_tokens < 0 || cached_tokens > max_tokens)
    throw Refusal("transformer: cached_tokens must be in [0, " + std::to_string(max_tokens) +
                  "] (the cache capacity, max_tokens), got " + std::to_string(cached_tokens) +
                  "; the two sides of this boundary disagree about the state");
  if (window < 0) throw Refusal("transformer: window must be >= 0 (0 = full causal)");
  const std::int64_t nkv = weights.dims.n_kv_heads, hd = weights.dims.head_dim;
  // Slots per row of a cache that crosses the boundary. An internal cache may be sized differently
  // below, so use this value only where a cache comes in or goes out.
  const std::int64_t capacity = window > 0 ? window : max_tokens;
  __int128 wide = static_cast<__int128>(B) * nkv * capacity * hd;
  // Passing just one of the two caches is refused as well, because the two sizes cannot both
  // match. The 128-bit product keeps a large shape from wrapping to a matching size.
  if (!k_cache.empty() || !v_cache.empty()) {
    if (static_cast<__int128>(k_cache.size()) != wide || static_cast<__int128>(v_cache.size()) != wide)
      throw Refusal("transformer host: the carried caches do not have B * n_kv * capacity * head_dim floats");
  }
  // A cache that neither comes in nor goes out is sized by max_tokens alone: a window that
  // wide masks nothing, and a ring of `window` slots could be larger than memory.
  const bool internal = k_cache.empty() && !return_caches;
  block_options::TransformerKVCache cache = block_options::TransformerKVCache::create(
      B, weights.dims, max_tokens, internal ? internal_cache_window(window, max_tokens) : window);
  const std::int64_t rows = B * nkv;
  if (!k_cache.empty()) {
    // A windowed cache is a ring and is copied slot for slot. A full-causal one arrives with its
    // filled positions packed, so each row is spread out to its full capacity: with 3 cached
    // tokens, capacity 5 and head_dim 1, row 1 moves from float 3 to float 5.
    if (window > 0) {
      core::host_lanes::host_f32_copy(cache.k_cache.data(), k_cache.data(), static_cast<std::int64_t>(k_cache.size()));
      core::host_lanes::host_f32_copy(cache.v_cache.data(), v_cache.data(), static_cast<std::int64_t>(v_cache.size()));
    } else {
      move_positions(k_cache, cached_tokens, cache.k_cache, capacity, rows, cached_tokens, hd);
      move_positions(v_cache, cached_tokens, cache.v_cache, capacity, rows, cached_tokens, hd);
    }
  }
  // Set before the forward, which places the new tokens from this position on.
  cache.filled = cached_tokens;
  block_options::TransformerDims::validate(weights.dims);
  BlockOptions::validate(weights.options, hd);
  // The block rotates only the new positions; the other rows are never read.
  const to::RopeTable rope = to::build_rope_table_rows(weights.dims, weights.options, cached_tokens, cached_tokens + L);
  HostForwardResult out;
  {
    // The inner scope releases the remaining activations as soon as the output has been moved out.
    to::TransformerStages st = to::transformer_block_oracle(weights, x, B, L, cache, rope, to::ScorePlant{}, int15);
    out.y = std::move(st.residual2_out);
  }
  // Counts tokens seen, not slots in use: 10 cached tokens and 1 new one give 11 even with a
  // window of 4. It is the cached_tokens of the next call.
  out.count = cache.filled;
  if (return_caches) {
    // Packed into the caller's buffers by write_caches, with no list of their own between.
    out.rows = rows;
    out.slots = capacity;
    // A ring goes back whole, while a full-causal cache hands back its filled positions and
    // pack_positions zeroes the rest.
    out.out_positions = window > 0 ? capacity : cache.filled;
    out.head_dim = hd;
    out.k_cache = std::move(cache.k_cache);
    out.v_cache = std::move(cache.v_cache);
  }
  return out;
}

// Each destination must hold as many floats as the matching cache in r, since the zero tail is
// written too. When the forward was run without return_caches, the lists are empty and neither
// buffer is touched.
void write_caches(const HostForwardResult& r, float* k_dst, float* v_dst) {
  if (r.k_cache.empty()) return;
  pack_positions(k_dst, r.k_cache, r.slots, r.out_positions, r.head_dim, r.rows);
  pack_positions(v_dst, r.v_cache, r.slots, r.out_positions, r.head_dim, r.rows);
}

}  // namespace deruzo::transformer::host::transformer_block_host
