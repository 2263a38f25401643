/*
 * Rejects weights that do not fit their configuration before they are used. refuse_bad_weights
 * checks the options, then the list lengths, then the values, and the first failure throws a
 * Refusal naming the tensor. The length helpers separate required tensors from those tied to an
 * option, and the two refuse_nonfinite overloads share one reporter for the index they find.
 */
#include "transformer/checks/transformer_fixture.hpp"

#include <bit>
#include <string>

#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/nonfinite_scan.hpp"

namespace deruzo::transformer::checks::transformer_fixture {

namespace {

// Signed length, so it can be compared with the 128-bit products without an unsigned conversion.
std::int64_t len(const core::F32List& v) { return static_cast<std::int64_t>(v.size()); }

// A negative i means nothing was found. Otherwise i must point at a NaN or an infinity, because
// whatever is not NaN is reported as infinity.
void refuse_nonfinite_at(const char* name, std::span<const float> values, std::int64_t i) {
  if (i < 0) return;
  // Dropping the sign bit lets one comparison serve both signs: -infinity, 0xFF800000, becomes
  // 0x7F800000 and is not above the limit, while a NaN such as 0x7FC00000 is.
  const std::uint32_t b = std::bit_cast<std::uint32_t>(values[static_cast<std::size_t>(i)]) & 0x7FFFFFFFu;
  if (b > 0x7F800000u) {
    throw Refusal(std::string("transformer: NaN in ") + name + " at flat index " + std::to_string(i) +
                  " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)");
  }
  throw Refusal(std::string("transformer: infinity in ") + name + " at flat index " + std::to_string(i) +
                " REFUSED (row 39)");
}

}  // namespace

void refuse_nonfinite(const char* name, std::span<const float> values) {
  refuse_nonfinite_at(name, values, core::first_nonfinite(values));
}

// Weight lists come here and are searched through their own first_nonfinite; plain spans use the
// overload above.
void refuse_nonfinite(const char* name, const core::F32List& values) {
  refuse_nonfinite_at(name, values, values.first_nonfinite());
}

// The match must be exact; a list that is too long is refused just like a short one.
void _refuse_wrong_length(const char* name, std::int64_t length, __int128 wanted) {
  if (length == wanted) return;
  throw Refusal(std::string("transformer: ") + name + " has " + std::to_string(length) +
                " elements and the config wants " + fmt_i128(wanted) +
                " REFUSED. A mis-sized weight does not fail loudly inside the GEMM; it reads a neighbouring row "
                "and returns a plausible number, which is the failure mode [[uniform-test-data-hides-permutation]] "
                "is about.");
}

// An enabled tensor must have exactly the wanted length, so an empty one is refused. A disabled
// tensor must be empty, and wanted is then ignored.
void _refuse_optional(const char* name, std::int64_t length, __int128 wanted, bool enabled) {
  if (enabled) {
    if (length == wanted) return;
    throw Refusal(std::string("transformer: ") + name + " is required by its option and has " +
                  std::to_string(length) + " elements where the config wants " + fmt_i128(wanted) + " REFUSED");
  }
  if (length == 0) return;
  throw Refusal(std::string("transformer: ") + name + " is present (" + std::to_string(length) +
                " elements) but its option is off REFUSED (pass the option or drop the tensor; a silently ignored "
                "tensor is a wrong model that looks like a right one)");
}

void refuse_bad_weights(const TransformerWeights& w) {
  const auto& o = w.options;
  const auto& dm = w.dims;
  BlockOptions::validate(o, dm.head_dim);
  // Products in 128 bits: a wrapped int64 count could match a short list.
  const __int128 d = dm.d_model;
  // The cast comes before the multiplication, so the product itself is 128 bits wide. With n_heads
  // = 2, n_kv_heads = 1, head_dim = 4 and d_model = 8: q = 8 and kv = 4, so q_proj needs 64 values
  // and k_proj 32.
  const __int128 q = static_cast<__int128>(dm.n_heads) * dm.head_dim;
  const __int128 kv = static_cast<__int128>(dm.n_kv_heads) * dm.head_dim;
  const __int128 inter = dm.intermediate_size;
  _refuse_wrong_length("input_layernorm.weight", len(w.input_layernorm_weight), d);
  _refuse_wrong_length("post_attention_layernorm.weight", len(w.post_attention_layernorm_weight), d);
  _refuse_wrong_length("q_proj.weight", len(w.q_proj_weight), q * d);
  _refuse_wrong_length("k_proj.weight", len(w.k_proj_weight), kv * d);
  _refuse_wrong_length("v_proj.weight", len(w.v_proj_weight), kv * d);
  _refuse_wrong_length("o_proj.weight", len(w.o_proj_weight), q * d);
  if (o.gated()) {
    _refuse_wrong_length("gate_proj.weight", len(w.gate_proj_weight), inter * d);
  } else {
    // Without gating there is no gate projection, so a supplied weight is refused instead of being
    // ignored.
    _refuse_optional("gate_proj.weight", len(w.gate_proj_weight), 0, false);
  }
  _refuse_wrong_length("up_proj.weight", len(w.up_proj_weight), inter * d);
  _refuse_wrong_length("down_proj.weight", len(w.down_proj_weight), inter * d);
  _refuse_optional("q_proj.bias", len(w.q_proj_bias), q, o.qkv_bias);
  _refuse_optional("k_proj.bias", len(w.k_proj_bias), kv, o.qkv_bias);
  _refuse_optional("v_proj.bias", len(w.v_proj_bias), kv, o.qkv_bias);
  _refuse_optional("o_proj.bias", len(w.o_proj_bias), d, o.o_bias);
  _refuse_optional("input_layernorm.bias", len(w.input_layernorm_bias), d, o.norm_bias);
  _refuse_optional("post_attention_layernorm.bias", len(w.post_attention_layernorm_bias), d, o.norm_bias);
  _refuse_optional("up_proj.bias", len(w.up_proj_bias), inter, o.mlp_bias);
  _refuse_optional("down_proj.bias", len(w.down_proj_bias), d, o.mlp_bias);
  // Needs both conditions: with MLP biases on but no gating, a gate bias must still be absent.
  _refuse_optional("gate_proj.bias", len(w.gate_proj_bias), inter, o.mlp_bias && o.gated());
  // These norms are head_dim long, not q or kv, so one weight vector serves all heads.
  _refuse_optional("q_norm.weight", len(w.q_norm_weight), dm.head_dim, o.qk_norm);
  _refuse_optional("k_norm.weight", len(w.k_norm_weight), dm.head_dim, o.qk_norm);
  // Values are scanned after all lengths have passed. The optional tensors need no option test
  // here, since those switched off are already known to be empty.
  refuse_nonfinite("input_layernorm.weight", w.input_layernorm_weight);
  refuse_nonfinite("post_attention_layernorm.weight", w.post_attention_layernorm_weight);
  refuse_nonfinite("q_proj.weight", w.q_proj_weight);
  refuse_nonfinite("k_proj.weight", w.k_proj_weight);
  refuse_nonfinite("v_proj.weight", w.v_proj_weight);
  refuse_nonfinite("o_proj.weight", w.o_proj_weight);
  refuse_nonfinite("gate_proj.weight", w.gate_proj_weight);
  refuse_nonfinite("up_proj.weight", w.up_proj_weight);
  refuse_nonfinite("down_proj.weight", w.down_proj_weight);
  refuse_nonfinite("q_proj.bias", w.q_proj_bias);
  refuse_nonfinite("k_proj.bias", w.k_proj_bias);
  refuse_nonfinite("v_proj.bias", w.v_proj_bias);
  refuse_nonfinite("o_proj.bias", w.o_proj_bias);
  refuse_nonfinite("input_layernorm.bias", w.input_layernorm_bias);
  refuse_nonfinite("post_attention_layernorm.bias", w.post_attention_layernorm_bias);
  refuse_nonfinite("up_proj.bias", w.up_proj_bias);
  refuse_nonfinite("down_proj.bias", w.down_proj_bias);
  refuse_nonfinite("gate_proj.bias", w.gate_proj_bias);
  refuse_nonfinite("q_norm.weight", w.q_norm_weight);
  refuse_nonfinite("k_norm.weight", w.k_norm_weight);
}

}  // namespace deruzo::transformer::checks::transformer_fixture
