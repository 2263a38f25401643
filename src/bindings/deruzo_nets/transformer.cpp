// The transformer entries: one decoder block forward over caller-held KV caches, run with the
// lock released. A one-position step goes to the decode path, which reads single-row
// products' weights in place; the general forward copies the weights and x in and reads the
// caches in place. y and both caches are written only after the block succeeded. No model
// state is kept between calls.
#include <array>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_nets/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "transformer/block_options.hpp"
#include "transformer/host/transformer_block_host.hpp"
#include "transformer/host/transformer_decode_host.hpp"

namespace deruzo_nets {

namespace hp = deruzo::bindings::hostptr;
namespace tbh = deruzo::transformer::host::transformer_block_host;
namespace tdh = deruzo::transformer::host::transformer_decode_host;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Unlocked;
using deruzo::transformer::block_options::BlockOptions;

namespace {

struct Shape {
  std::int64_t B, L, d, h, kv, e, f;
};

// Element counts of every tensor the call touches, formed before anything is read.
struct Counts {
  std::int64_t x, qo, kv_w, ffn, kv_bias, q_bias, cache;
};

Counts counts_of(const Shape& s, std::int64_t capacity, const char* prefix) {
  Counts c{};
  c.x = hp::checked_count(s.B, s.L, s.d, prefix);
  c.qo = hp::checked_count(s.h, s.e, s.d, prefix);
  c.kv_w = hp::checked_count(s.kv, s.e, s.d, prefix);
  c.ffn = hp::checked_count(s.f, s.d, prefix);
  c.q_bias = hp::checked_count(s.h, s.e, prefix);
  c.kv_bias = hp::checked_count(s.kv, s.e, prefix);
  c.cache = capacity > 0 ? hp::checked_count(hp::checked_count(s.B, s.kv, prefix),
                                             hp::checked_count(capacity, s.e, prefix), prefix)
                         : 0;
  return c;
}

// The pointers the listing gave, by slot (x, nine weights, two caches, y, eleven optional
// tensors): the inputs read-only, the caches and y as written.
struct Listed {
  std::array<const float*, 24> in{};
  float* k_cache = nullptr;
  float* v_cache = nullptr;
  float* y = nullptr;
};

Refusal length_mismatch(std::size_t values, std::int64_t count) {
  return Refusal("neural host: internal length mismatch, " + std::to_string(values) + " values for a buffer of " +
                 std::to_string(count));
}

// The weights of the 24-slot list.
tbh::TransformerWeights _transformer_weights_from(const Listed& l, const Shape& s, const Counts& c,
                                                  std::int64_t rope_positions, const BlockOptions& o,
                                                  const std::string& name) {
  tbh::WeightLists w;
  const bool gated = o.gated();
  if (gated) {
    if (l.in[7] == nullptr) throw Refusal(name + ": gate_proj.weight address is null (a gated MLP needs it)");
  } else if (l.in[7] != nullptr) {
    throw Refusal(name + ": gate_proj.weight was passed but the MLP is ungated (mlp gelu / gelu_tanh)");
  }
  // Every address is checked in the reading order first; then the nine tensors are copied
  // together, so the call waits for its workers once rather than once per tensor.
  const int slots[] = {7, 1, 2, 3, 4, 5, 6, 8, 9};
  const std::int64_t counts[] = {gated ? c.ffn : 0, s.d, s.d, c.qo, c.kv_w, c.kv_w, c.qo, c.ffn, c.ffn};
  std::vector<deruzo::core::F32List::Source> sources;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i == 0 && !gated) {
      sources.push_back({nullptr, 0});
      continue;
    }
    const float* src = l.in[static_cast<std::size_t>(slots[i])];
    hp::require_pointer(src, "float32");
    sources.push_back({src, counts[i]});
  }
  std::vector<deruzo::core::F32List> lists = deruzo::core::F32List::copy_scanned_all(sources);
  w.gate_proj_weight = std::move(lists[0]);
  w.input_layernorm_weight = std::move(lists[1]);
  w.post_attention_layernorm_weight = std::move(lists[2]);
  w.q_proj_weight = std::move(lists[3]);
  w.k_proj_weight = std::move(lists[4]);
  w.v_proj_weight = std::move(lists[5]);
  w.o_proj_weight = std::move(lists[6]);
  w.up_proj_weight = std::move(lists[7]);
  w.down_proj_weight = std::move(lists[8]);
  w.q_proj_bias = _opt_read(l.in[13], c.q_bias, o.qkv_bias, "q_proj.bias", name);
  w.k_proj_bias = _opt_read(l.in[14], c.kv_bias, o.qkv_bias, "k_proj.bias", name);
  w.v_proj_bias = _opt_read(l.in[15], c.kv_bias, o.qkv_bias, "v_proj.bias", name);
  w.o_proj_bias = _opt_read(l.in[16], s.d, o.o_bias, "o_proj.bias", name);
  w.input_layernorm_bias = _opt_read(l.in[17], s.d, o.norm_bias, "input_layernorm.bias", name);
  w.post_attention_layernorm_bias = _opt_read(l.in[18], s.d, o.norm_bias, "post_attention_layernorm.bias", name);
  w.up_proj_bias = _opt_read(l.in[19], s.f, o.mlp_bias, "up_proj.bias", name);
  w.down_proj_bias = _opt_read(l.in[20], s.d, o.mlp_bias, "down_proj.bias", name);
  w.gate_proj_bias = _opt_read(l.in[21], s.f, o.mlp_bias && gated, "gate_proj.bias", name);
  w.q_norm_weight = _opt_read(l.in[22], s.e, o.qk_norm, "q_norm.weight", name);
  w.k_norm_weight = _opt_read(l.in[23], s.e, o.qk_norm, "k_norm.weight", name);
  return tbh::transformer_host_weights_opts(s.d, s.h, s.kv, s.e, s.f, rope_positions, o, std::move(w));
}

// Every caller buffer of the general forward by its count: x, the nine weights, the two
// caches (read, then rewritten: listed once, as written), y, and the optional tensors their
// options enable. The forward copies or reads all of them before its first store.
Listed list_buffers(Buffers& call, const std::vector<std::int64_t>& a, const Shape& s, const Counts& c,
                    const BlockOptions& o) {
  Listed l;
  const bool gated = o.gated();
  l.in[0] = call.at<const float>(As::read, a[0], c.x);
  const std::int64_t weights[9] = {s.d, s.d, c.qo, c.kv_w, c.kv_w, c.qo, gated ? c.ffn : 0, c.ffn, c.ffn};
  for (std::size_t i = 0; i < 9; ++i) l.in[1 + i] = call.at<const float>(As::read, a[1 + i], weights[i]);
  l.k_cache = call.at<float>(As::write, a[10], c.cache);
  l.v_cache = call.at<float>(As::write, a[11], c.cache);
  l.y = call.at<float>(As::write, a[12], c.x);
  const std::int64_t optional[11] = {o.qkv_bias ? c.q_bias : 0,
                                     o.qkv_bias ? c.kv_bias : 0,
                                     o.qkv_bias ? c.kv_bias : 0,
                                     o.o_bias ? s.d : 0,
                                     o.norm_bias ? s.d : 0,
                                     o.norm_bias ? s.d : 0,
                                     o.mlp_bias ? s.f : 0,
                                     o.mlp_bias ? s.d : 0,
                                     o.mlp_bias && gated ? s.f : 0,
                                     o.qk_norm ? s.e : 0,
                                     o.qk_norm ? s.e : 0};
  for (std::size_t i = 0; i < 11; ++i) l.in[13 + i] = call.at<const float>(As::read, a[13 + i], optional[i]);
  return l;
}

void refuse_dims(const Shape& s) {
  if (s.d < 1 || s.h < 1 || s.kv < 1 || s.e < 1 || s.f < 1)
    throw Refusal("transformer: d_model, n_heads, n_kv_heads, head_dim and intermediate must be positive");
}

std::int64_t _run_forward(const std::vector<std::int64_t>& a, const Shape& s, std::int64_t max_tokens,
                          std::int64_t cached_tokens, std::int64_t window, const BlockOptions& o, bool int15,
                          const char* entry) {
  // One new position per row: the decode step's own path, which hands back to this one
  // whenever a check needs it or its written buffers meet each other.
  if (s.L == 1 && !int15) {
    std::int64_t filled = 0;
    if (tdh::transformer_decode_fast(tdh::DecodeStep::from_slots(a, s.B, s.d, s.h, s.kv, s.e, s.f, max_tokens,
                                                                 cached_tokens, window, o),
                                     filled))
      return filled;
  }
  if (s.B < 1 || s.L < 1) throw Refusal("transformer: B and L must be positive");
  if (max_tokens < 1) throw Refusal("transformer: max_tokens must be positive");
  if (window < 0) throw Refusal("transformer: window must be >= 0 (0 = full causal)");
  refuse_dims(s);
  const std::int64_t capacity = window > 0 ? window : max_tokens;
  const Counts c = counts_of(s, capacity, entry);
  // Every input is read before the first store: only y and the caches over each other meet,
  // and the block then runs under the one-worker scope.
  Buffers call(kArgs, entry);
  const Listed l = list_buffers(call, a, s, c, o);
  const deruzo::core::PlacedScope scope(call.reads_first().placement());
  tbh::HostForwardResult r;
  {
    const tbh::TransformerWeights w = _transformer_weights_from(l, s, c, max_tokens, o, "transformer");
    // The host forward copies the carried positions straight into its own cache, so the
    // caller's cache buffers are read in place rather than through a list of their own.
    const std::span<const float> k = hp::view_f32(l.k_cache, c.cache);
    const std::span<const float> v = hp::view_f32(l.v_cache, c.cache);
    const std::vector<float> x = hp::copy_f32(l.in[0], c.x);
    r = tbh::transformer_host_forward(w, x, s.B, s.L, max_tokens, cached_tokens, window, k, v, true, int15);
  }
  _write(l.y, r.y, c.x);
  if (static_cast<std::int64_t>(r.k_cache.size()) != c.cache || static_cast<std::int64_t>(r.v_cache.size()) != c.cache)
    throw length_mismatch(r.k_cache.size(), c.cache);
  tbh::write_caches(r, l.k_cache, l.v_cache);
  return r.count;
}

// transformer_forward and transformer_forward_int15 after their own length checks.
PyObject* forward_common(const std::vector<std::int64_t>& a, PyObject* const* args, const char* name, bool int15) {
  const std::vector<std::int64_t> p = _params_tail(args[1], 10, name);
  const BlockOptions o = BlockOptions::from_params(p, 10);
  const Shape s{p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
  std::int64_t n = 0;
  {
    Unlocked nogil;
    n = _run_forward(a, s, p[7], p[8], p[9], o, int15, name);
  }
  return PyLong_FromLongLong(n);
}

}  // namespace

PyObject* transformer_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "transformer_forward";
    check_arity(nargs, 2);
    const std::vector<std::int64_t> a = _addrs_tail(args[0], 13, 7, name);
    deruzo::bindings::require_count(
        args[1],
        {10,
         "transformer_forward: params must contain 10 values (B, L, d_model, n_heads, n_kv_heads, head_dim, "
         "intermediate, max_tokens, cached_tokens, window), optionally followed by the 17-value block options tail",
         false, 27});
    return forward_common(a, args, name, false);
  });
}

PyObject* transformer_forward_int15_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "transformer_forward_int15";
    check_arity(nargs, 2);
    const char* lengths =
        "transformer_forward_int15: addrs must hold 24 addresses and params 27 values (both tails always)";
    deruzo::bindings::require_count(args[0], {24, lengths, false});
    deruzo::bindings::require_count(args[1], {27, lengths, false});
    return forward_common(_addrs_tail(args[0], 13, 7, name), args, name, true);
  });
}

PyObject* transformer_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "transformer_decode_step";
    check_arity(nargs, 2);
    const std::vector<std::int64_t> a = _addrs_tail(args[0], 13, 7, name);
    deruzo::bindings::require_count(
        args[1],
        {9,
         "transformer_decode_step: params must contain 9 values (B, d_model, n_heads, n_kv_heads, head_dim, "
         "intermediate, max_tokens, cached_tokens, window), optionally followed by the 17-value block options tail",
         false, 26});
    const std::vector<std::int64_t> p = _params_tail(args[1], 9, name);
    const BlockOptions o = BlockOptions::from_params(p, 9);
    const Shape s{p[0], 1, p[1], p[2], p[3], p[4], p[5]};
    std::int64_t n = 0;
    {
      Unlocked nogil;
      n = _run_forward(a, s, p[6], p[7], p[8], o, false, name);
    }
    return PyLong_FromLongLong(n);
  });
}

PyObject* transformer_forward_fresh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "transformer_forward_fresh";
    check_arity(nargs, 2);
    const std::vector<std::int64_t> given = _addrs_tail(args[0], 11, 7, name);
    const std::vector<std::int64_t> p = _params_tail(args[1], 8, name);
    const BlockOptions o = BlockOptions::from_params(p, 8);
    std::vector<std::int64_t> a(given.begin(), given.begin() + 10);
    a.push_back(0);
    a.push_back(0);
    a.insert(a.end(), given.begin() + 10, given.end());
    const Shape s{p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
    const std::int64_t window = p[7];
    if (s.B < 1 || s.L < 1) throw Refusal("transformer: B and L must be positive");
    if (window < 0) throw Refusal("transformer: window must be >= 0 (0 = full causal)");
    refuse_dims(s);
    std::int64_t n = 0;
    {
      Unlocked nogil;
      const Counts c = counts_of(s, 0, name);
      // Every input is copied before y is written.
      Buffers call(kArgs, name);
      const Listed l = list_buffers(call, a, s, c, o);
      const deruzo::core::PlacedScope scope(call.reads_first().placement());
      tbh::HostForwardResult r;
      {
        const tbh::TransformerWeights w = _transformer_weights_from(l, s, c, s.L, o, name);
        const std::vector<float> x = hp::copy_f32(l.in[0], c.x);
        r = tbh::transformer_host_forward(w, x, s.B, s.L, s.L, 0, window, {}, {}, false, false);
      }
      _write(l.y, r.y, c.x);
      n = r.count;
    }
    return PyLong_FromLongLong(n);
  });
}

}  // namespace deruzo_nets
