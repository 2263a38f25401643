/*
 * Serves three Python entries (full forward, single-position decode, forward without caches)
 * through one runner. Each entry describes its argument counts in a small record; the shared call
 * reads the Python lists, brings the addresses into one 24-slot order, releases the interpreter
 * lock and starts the runner. The runner may hand a single-position step to the decode path;
 * otherwise it copies all inputs, lays out the key/value cache, runs the block on its own memory
 * and writes the results last. That order lets a caller pass the same cache memory as input and
 * output.
 */
#include "bindings/deruzo_attention/forward.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "bindings/args.hpp"
#include "bindings/deruzo_attention/readers.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "runtime/runtime.hpp"
#include "transformer/checks/transformer_oracle.hpp"
#include "transformer/host/transformer_block_host.hpp"
#include "transformer/host/transformer_decode_host.hpp"

namespace deruzo_attention {

namespace bo = deruzo::transformer::block_options;
namespace tf = deruzo::transformer::checks::transformer_fixture;
namespace to = deruzo::transformer::checks::transformer_oracle;
namespace th = deruzo::transformer::host::transformer_block_host;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::hostptr::checked_count;

namespace {

// The overflow refusals of one and prod carry this text for each entry, because neither takes the
// caller's name.
constexpr const char* kPrefix = "transformer";

// A count of one caller size: a negative one reaches the copy's own refusal, a huge one
// is refused as an overflow before any allocation.
std::int64_t one(std::int64_t a) { return a < 0 ? a : checked_count(a, 1, kPrefix); }

std::int64_t prod(std::int64_t a, std::int64_t b) { return checked_count(a, b, kPrefix); }
std::int64_t prod(std::int64_t a, std::int64_t b, std::int64_t c) { return checked_count(a, b, c, kPrefix); }

// Copies `rows` blocks of `n` values, block i from src + i·src_stride to dst + i·dst_stride.
void repack(float* dst, std::int64_t dst_stride, const float* src, std::int64_t src_stride, std::int64_t rows,
            std::int64_t n) {
  // A window of 0 with no cached tokens arrives here with n = 0 and copies nothing.
  if (rows < 1 || n < 1) return;
  // The product only guides how the work is split; no memory is sized from it.
  const std::int64_t tasks = deruzo::core::host_span_task_count(rows, deruzo::core::host_sat_mul(rows, n));
  // Tasks get separate row ranges, so they need no locking as long as dst_stride is at least n and
  // the two buffers do not overlap.
  deruzo::core::parallel_split(rows, tasks, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      // Strides and n count floats; only the length given to memcpy is in bytes.
      std::memcpy(dst + i * dst_stride, src + i * src_stride, static_cast<std::size_t>(n) * sizeof(float));
    }
  });
}

}  // namespace

// Slots 0 and 10 to 12 are skipped here, since they hold the input, the two caches and the output,
// which the runner lists itself. Sizes follow the head counts: with head_dim 8, n_heads 4,
// n_kv_heads 2 and d_model 32, q_proj has 1024 floats and k_proj 512.
tf::TransformerWeights _host_weights_from(const std::vector<std::int64_t>& addrs, std::int64_t d_model,
                                          std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
                                          std::int64_t intermediate_size, std::int64_t rope_positions,
                                          const bo::BlockOptions& o, const char* name,
                                          deruzo::bindings::Buffers& call) {
  // The fixed indexes below go up to 23, so they depend on this length. A wrong one aborts instead
  // of raising a Refusal.
  if (addrs.size() != 24) DERUZO_ABORT("transformer weights: the slot list must hold 24 addresses");
  th::WeightLists l;
  const std::string nm(name);
  if (o.gated()) {
    if (addrs[7] == 0) throw Refusal(nm + ": gate_proj.weight address is null (a gated MLP needs it)");
    l.gate_proj_weight = listed_copy_f32(call, addrs[7], prod(intermediate_size, d_model));
  } else if (addrs[7] != 0) {
    throw Refusal(nm + ": gate_proj.weight was passed but the MLP is ungated (mlp gelu / gelu_tanh)");
  }
  l.input_layernorm_weight = listed_copy_f32(call, addrs[1], one(d_model));
  l.post_attention_layernorm_weight = listed_copy_f32(call, addrs[2], one(d_model));
  l.q_proj_weight = listed_copy_f32(call, addrs[3], prod(head_dim, n_heads, d_model));
  l.k_proj_weight = listed_copy_f32(call, addrs[4], prod(head_dim, n_kv_heads, d_model));
  l.v_proj_weight = listed_copy_f32(call, addrs[5], prod(head_dim, n_kv_heads, d_model));
  l.o_proj_weight = listed_copy_f32(call, addrs[6], prod(head_dim, n_heads, d_model));
  l.up_proj_weight = listed_copy_f32(call, addrs[8], prod(intermediate_size, d_model));
  l.down_proj_weight = listed_copy_f32(call, addrs[9], prod(intermediate_size, d_model));
  // Counts are formed only for tensors whose option asks for them.
  auto opt = [&](int slot, bool on, const char* tensor, auto count) {
    // A zero address skips the count too, even when the option is on. _opt_read still receives the
    // address and the flag, so it can tell a missing tensor from an unwanted one.
    return _opt_read(addrs[static_cast<std::size_t>(slot)], on && addrs[static_cast<std::size_t>(slot)] != 0 ? count() : 0,
                     on, tensor, name, call);
  };
  // A bias has one value per output of its projection, which is the weight count without the
  // d_model factor.
  l.q_proj_bias = opt(13, o.qkv_bias, "q_proj.bias", [&] { return prod(head_dim, n_heads); });
  l.k_proj_bias = opt(14, o.qkv_bias, "k_proj.bias", [&] { return prod(head_dim, n_kv_heads); });
  l.v_proj_bias = opt(15, o.qkv_bias, "v_proj.bias", [&] { return prod(head_dim, n_kv_heads); });
  l.o_proj_bias = opt(16, o.o_bias, "o_proj.bias", [&] { return one(d_model); });
  l.input_layernorm_bias = opt(17, o.norm_bias, "input_layernorm.bias", [&] { return one(d_model); });
  l.post_attention_layernorm_bias = opt(18, o.norm_bias, "post_attention_layernorm.bias", [&] { return one(d_model); });
  l.up_proj_bias = opt(19, o.mlp_bias, "up_proj.bias", [&] { return one(intermediate_size); });
  l.down_proj_bias = opt(20, o.mlp_bias, "down_proj.bias", [&] { return one(d_model); });
  // An ungated MLP has no gate projection, so mlp_bias alone does not ask for this tensor.
  l.gate_proj_bias = opt(21, o.mlp_bias && o.gated(), "gate_proj.bias", [&] { return one(intermediate_size); });
  // The norm weights span one head, not head_dim times the head count, so all heads share them.
  l.q_norm_weight = opt(22, o.qk_norm, "q_norm.weight", [&] { return one(head_dim); });
  l.k_norm_weight = opt(23, o.qk_norm, "k_norm.weight", [&] { return one(head_dim); });
  return th::transformer_host_weights_opts(d_model, n_heads, n_kv_heads, head_dim, intermediate_size, rope_positions,
                                           o, std::move(l));
}

std::int64_t _run_forward(const std::vector<std::int64_t>& addrs, std::int64_t B, std::int64_t L,
                          std::int64_t d_model, std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
                          std::int64_t intermediate_size, std::int64_t max_tokens, std::int64_t cached_tokens,
                          std::int64_t window, bool carry_caches, const bo::BlockOptions& options) {
  // One new position per row over carried caches: the decode step's own path, which hands
  // back to this one whenever a check needs it or its written buffers meet each other.
  if (L == 1 && carry_caches) {
    namespace tdh = deruzo::transformer::host::transformer_decode_host;
    // Holds a usable count only when the fast path returns true; otherwise it is dropped and the
    // full path below starts from the same arguments.
    std::int64_t filled = 0;
    if (tdh::transformer_decode_fast(tdh::DecodeStep::from_slots(addrs, B, d_model, n_heads, n_kv_heads, head_dim,
                                                                 intermediate_size, max_tokens, cached_tokens,
                                                                 window, options),
                                     filled))
      return filled;
  }
  if (B < 1 || L < 1) throw Refusal("transformer: B and L must be positive");
  if (max_tokens < 1) throw Refusal("transformer: max_tokens must be positive");
  if (window < 0) throw Refusal("transformer: window must be >= 0 (0 = full causal)");
  deruzo::bindings::Buffers call(kArgs, kPrefix);
  // max_tokens is passed as the number of rope positions, so the record covers the whole cache
  // capacity and not just the L positions of this call.
  const tf::TransformerWeights w = _host_weights_from(addrs, d_model, n_heads, n_kv_heads, head_dim,
                                                      intermediate_size, max_tokens, options, kPrefix, call);
  // S is the number of slots per head in the working cache. With B = 1, n_kv_heads = 2, head_dim =
  // 8 and max_tokens = 16, a window of 4 gives S = 4 and 64 floats per cache, while window 0 gives
  // S = 16 and 256 floats.
  const std::int64_t S = window > 0 ? window : max_tokens;
  std::vector<float> kin, vin;
  float* k_cache = nullptr;
  float* v_cache = nullptr;
  const std::int64_t cache_count = carry_caches ? checked_count(prod(B, n_kv_heads, S), head_dim, kPrefix) : 0;
  if (carry_caches) {
    // Copied now and rewritten after the block: listed once, as written. A copy refuses only
    // a null pointer or a negative count, both of which list nothing.
    k_cache = call.at<float>(As::write, addrs[10], cache_count);
    v_cache = call.at<float>(As::write, addrs[11], cache_count);
    kin = deruzo::bindings::hostptr::copy_f32(k_cache, cache_count);
    vin = deruzo::bindings::hostptr::copy_f32(v_cache, cache_count);
  }
  const std::int64_t n_x = prod(B, L, d_model);
  const std::vector<float> x = listed_copy_f32(call, addrs[0], n_x);
  // For window 0 this bound keeps the repacking below within the copied caches, because S equals
  // max_tokens there. For a ring, cached_tokens may exceed S: it counts positions seen, not slots
  // in use.
  if (cached_tokens < 0 || cached_tokens > max_tokens) {
    throw Refusal("transformer: cached_tokens must be in [0, " + std::to_string(max_tokens) +
                  "] (the cache capacity, max_tokens), got " + std::to_string(cached_tokens) +
                  "; the two sides of this boundary disagree about the state");
  }
  // Every input is copied: only y and the caches over each other meet.
  float* const y = call.at<float>(As::write, addrs[12], n_x);
  // Asked only after y and the caches are listed, since a later listing would not be part of the
  // verdict. The scope lives until the function returns, so it covers the block and the final
  // writes.
  const deruzo::core::PlacedScope scope(call.reads_first().placement());
  // Without carried caches the record never leaves the call, so a window past the capacity
  // (which masks nothing) need not become a ring of that many slots.
  bo::TransformerKVCache cache = bo::TransformerKVCache::create(
      B, w.dims, max_tokens, carry_caches ? window : th::internal_cache_window(window, max_tokens));
  // Used only with carried caches, where the larger product with S has already passed the overflow
  // check.
  const std::int64_t heads = B * n_kv_heads;
  if (carry_caches) {
    if (window > 0) {
      // A ring has the same layout on both sides, so the copies move in whole.
      cache.k_cache = std::move(kin);
      cache.v_cache = std::move(vin);
    } else {
      // Spreads the compact rows out to full capacity so that each head has room to grow. With
      // head_dim 2, 3 cached tokens and max_tokens 8, source rows start every 6 floats and working
      // rows every 16, so row 1 moves from float 6 to float 16.
      repack(cache.k_cache.data(), S * head_dim, kin.data(), cached_tokens * head_dim, heads, cached_tokens * head_dim);
      repack(cache.v_cache.data(), S * head_dim, vin.data(), cached_tokens * head_dim, heads, cached_tokens * head_dim);
    }
  }
  // Must be set before the block runs: the block receives the cache by reference, and the count
  // read back afterwards is the new total.
  cache.filled = cached_tokens;
  const to::RopeTable table = to::build_rope_table_opts(w.dims, options);
  to::TransformerStages st = to::transformer_block_oracle(w, x, B, L, cache, table, to::ScorePlant{}, false);
  deruzo::core::F32List kout, vout;
  if (carry_caches) {
    if (window > 0) {
      kout = std::move(cache.k_cache);
      vout = std::move(cache.v_cache);
    } else {
      // The outgoing stride uses the new count, not cached_tokens. With head_dim 2, capacity 8 and
      // a count of 5, row 1 moves from float 16 back to float 10.
      const std::int64_t T = cache.filled;
      // Sized for the full capacity and zeroed, so whatever lies behind the compact rows goes out
      // as zeros and not as leftovers of the previous layout.
      kout = deruzo::core::F32List::zeros(cache_count);
      vout = deruzo::core::F32List::zeros(cache_count);
      repack(kout.data(), T * head_dim, cache.k_cache.data(), S * head_dim, heads, T * head_dim);
      repack(vout.data(), T * head_dim, cache.v_cache.data(), S * head_dim, heads, T * head_dim);
    }
  }
  // Caller memory is first written here on this path, after the steps that can refuse the sizes or
  // the weights.
  _write(y, st.residual2_out);
  if (carry_caches) {
    _write(k_cache, kout);
    _write(v_cache, vout);
  }
  return cache.filled;
}

namespace {

// Argument shape of one entry. The counts also select the route in forward_call: 11 addresses mean
// no caches, 9 scalars mean a decode step. A new entry that reuses either number takes that route
// as well.
struct Call {
  const char* name;
  std::int64_t n_addrs;  // base addresses
  std::int64_t n_params; // base params
  const char* params_message;  // own wrong-count text, or null for the generic reader text
};

// Reads both Python sequences completely before the lock is released, because the runner works on
// plain integers only. The scalars come first in p, and the block options are read from index
// n_params on.
PyObject* forward_call(const Call& call, PyObject* const* args, Py_ssize_t nargs) {
  using namespace deruzo::bindings;
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    std::vector<std::int64_t> slots = _addrs_tail(args[0], call.n_addrs, 7, call.name);
    if (call.params_message != nullptr) {
      const auto k = static_cast<std::int64_t>(seq_length(args[1]));
      // Either the base scalars alone or the base plus the whole options tail is accepted, so
      // transformer_forward takes 10 or 27 values and nothing between.
      if (k != call.n_params && k != call.n_params + kParamTail) {
        throw Refusal(std::string(call.name) + call.params_message + std::to_string(seq_length(args[1])));
      }
    }
    const std::vector<std::int64_t> p = _params_tail(args[1], call.n_params, call.name);
    const bo::BlockOptions options = bo::BlockOptions::from_params(p, call.n_params);
    const bool fresh = call.n_addrs == 11;
    const bool decode = call.n_params == 9;
    if (fresh) {
      // Opens a gap for the two cache slots: entries 0 to 9 stay, 10 and 11 become null, the
      // output moves from 10 to 12, and the optional tensors follow from 13.
      std::vector<std::int64_t> full(slots.begin(), slots.begin() + 10);
      full.push_back(0);
      full.push_back(0);
      full.insert(full.end(), slots.begin() + 10, slots.end());
      slots = std::move(full);
    }
    std::int64_t filled = 0;
    {
      Unlocked nogil;
      if (fresh) {
        // Without caches the capacity is the sequence length itself: p[1] is passed as both L and
        // max_tokens, with 0 cached tokens.
        filled = _run_forward(slots, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[1], 0, p[7], false, options);
      } else if (decode) {
        // The decode list has no L, so 1 is filled in and each scalar after B sits one index lower
        // than in the full forward.
        filled = _run_forward(slots, p[0], 1, p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], true, options);
      } else {
        filled = _run_forward(slots, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], true, options);
      }
    }
    return PyLong_FromLongLong(filled);
  });
}

}  // namespace

PyObject* transformer_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The 13 base addresses are the input, nine weights, two caches and the output.
  static const Call call{"transformer_forward", 13, 10,
                         ": params must contain 10 values (B, L, d_model, n_heads, n_kv_heads, head_dim, intermediate, "
                         "max_tokens, cached_tokens, window), optionally followed by the 17-value block options tail, "
                         "got "};
  return forward_call(call, args, nargs);
}

PyObject* transformer_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static const Call call{"transformer_decode_step", 13, 9,
                         ": params must contain 9 values (B, d_model, n_heads, n_kv_heads, head_dim, intermediate, "
                         "max_tokens, cached_tokens, window), optionally followed by the 17-value block options tail, "
                         "got "};
  return forward_call(call, args, nargs);
}

PyObject* transformer_forward_fresh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The null text skips the count check in forward_call and leaves a wrong count to the generic
  // reader.
  static const Call call{"transformer_forward_fresh", 11, 8, nullptr};
  return forward_call(call, args, nargs);
}

}  // namespace deruzo_attention
