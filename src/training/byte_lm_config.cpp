/*
 * Checks a model shape and derives parameter tensor sizes and offsets from it. validate must pass
 * before the sizes are used: it makes every field positive, and keeps the listed shape products
 * and the parameter total within int32.
 */
#include "training/byte_lm_config.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/refusal.hpp"

namespace deruzo::training::byte_lm_config {

namespace {

constexpr const char* PRODUCT = "byte LM: shape product exceeds int32 indexing";

// The product of positive factors, tested left to right against 2^31 − 1 before each
// multiplication; refuses with the product message.
std::int64_t checked_product(std::initializer_list<std::int64_t> factors) {
  std::int64_t p = 1;
  for (const std::int64_t q : factors) {
    // Dividing tests the product without computing it, but needs q to be at least 1. For p = 65536
    // and q = 32768 the quotient is 65535, so the product 2^31 is refused.
    if (p > INT32_LIMIT / q) throw Refusal(PRODUCT);
    p *= q;
  }
  return p;
}

}  // namespace

void validate(const ByteConfig& c) {
  // This range check must come first, since the later checks divide by these fields.
  for (const std::int64_t f : {c.batch, c.length, c.d_model, c.n_heads, c.n_kv, c.head_dim, c.ffn, c.layers, c.vocab})
    if (f < 1 || f > MAX_FIELD) throw Refusal("byte LM: shape fields must be in [1,1048576]");
  if (c.chunked_head_v2 && c.vocab < 2) throw Refusal("byte LM: chunked head v2 requires vocabulary size >= 2");
  if (c.length > MAX_LENGTH)
    throw Refusal("byte LM: length " + std::to_string(c.length) + " exceeds the absolute-position ceiling " +
                  std::to_string(MAX_LENGTH) + " (DEVIATION 812: the Cody-Waite domain of" +
                  " _cephes_sincosf_core, shared by portable_sinf and" + " portable_cosf)");
  if (checked_product({c.n_heads, c.head_dim}) != c.d_model) throw Refusal("byte LM: d_model must equal n_heads*head_dim");
  if (c.n_heads % c.n_kv != 0) throw Refusal("byte LM: n_heads must be divisible by n_kv");
  if (c.head_dim % 2 != 0) throw Refusal("byte LM: head_dim must be even");
  // The results of these calls are dropped; they are made only for their refusals.
  checked_product({c.batch, c.length});
  checked_product({c.batch, c.length + 1});
  checked_product({c.batch, c.length, c.vocab});
  checked_product({c.batch, c.length, c.d_model});
  checked_product({c.batch, c.length, c.ffn});
  checked_product({c.batch, c.length, c.n_heads});
  checked_product({c.batch, c.length, c.n_heads, c.length});
  checked_product({c.n_kv, c.head_dim});
  checked_product({c.batch, c.length, c.n_kv, c.head_dim});
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < tensor_count(c); ++i) {
    total += _param_count(c, i);
    // Each tensor is itself within int32 and the sum is tested after every addition, so the int64
    // total cannot overflow.
    if (total > INT32_LIMIT) throw Refusal("byte LM: parameter registry exceeds int32 indexing");
  }
}

std::int64_t _param_count(const ByteConfig& c, std::int64_t i) {
  if (i < 0 || i >= tensor_count(c)) throw Refusal("byte LM: parameter index out of range");
  if (i == 0 || i == head_tensor(c)) return checked_product({c.vocab, c.d_model});
  // Tensor 0 comes before the blocks, hence i - 1; the remainder is the tensor's place within its
  // block.
  switch ((i - 1) % TENSORS_PER_BLOCK) {
    case INPUT_LAYERNORM:
    case POST_ATTENTION_LAYERNORM: return c.d_model;
    case Q_PROJ:
    case O_PROJ: return checked_product({c.d_model, c.d_model});
    case K_PROJ:
    case V_PROJ: return checked_product({checked_product({c.n_kv, c.head_dim}), c.d_model});
    default: return checked_product({c.d_model, c.ffn});
  }
}

std::vector<std::int64_t> offsets(const ByteConfig& c) {
  validate(c);
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(tensor_count(c) + 1));
  // One entry more than there are tensors: tensor i spans out[i] to out[i + 1], and the last entry
  // is the total.
  out.push_back(0);
  for (std::int64_t i = 0; i < tensor_count(c); ++i) out.push_back(out.back() + _param_count(c, i));
  return out;
}

std::int64_t n_total(const ByteConfig& c) {
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < tensor_count(c); ++i) total += _param_count(c, i);
  return total;
}

bool byte_lm_switch_on(const char* variable) {
  const char* v = std::getenv(variable);
  // On unless the variable is exactly "0": unset, empty or "false" all leave it on.
  return v == nullptr || std::strcmp(v, "0") != 0;
}

std::string byte_lm_arithmetic_suffix() { return ""; }

}  // namespace deruzo::training::byte_lm_config
