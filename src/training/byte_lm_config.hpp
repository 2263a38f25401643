#pragma once
// The shape of the byte-level language model and its parameter registry: the fixed order,
// sizes and offsets of the 9·layers + 2 float32 tensors that lie back to back in the one
// caller-owned parameter buffer (the gradient and both moment buffers share the layout).
#include <cstdint>
#include <string>
#include <vector>

namespace deruzo::training::byte_lm_config {

struct ByteConfig {
  std::int64_t batch = 0;
  std::int64_t length = 0;
  std::int64_t d_model = 0;
  std::int64_t n_heads = 0;
  std::int64_t n_kv = 0;
  std::int64_t head_dim = 0;
  std::int64_t ffn = 0;
  std::int64_t layers = 0;
  std::int64_t vocab = 0;
  bool chunked_head_v2 = false;
};

// Registry positions inside one block (tensor 1 + 9·l + j).
enum BlockTensor : std::int64_t {
  INPUT_LAYERNORM = 0,
  Q_PROJ = 1,
  K_PROJ = 2,
  V_PROJ = 3,
  O_PROJ = 4,
  POST_ATTENTION_LAYERNORM = 5,
  GATE_PROJ = 6,
  UP_PROJ = 7,
  DOWN_PROJ = 8,
};
inline constexpr std::int64_t TENSORS_PER_BLOCK = 9;
inline constexpr std::int64_t MAX_FIELD = 1048576;
inline constexpr std::int64_t MAX_LENGTH = 8192;
inline constexpr std::int64_t INT32_LIMIT = 2147483647;

inline std::int64_t tensor_count(const ByteConfig& c) { return TENSORS_PER_BLOCK * c.layers + 2; }
inline std::int64_t block_tensor(std::int64_t layer, std::int64_t j) { return 1 + TENSORS_PER_BLOCK * layer + j; }
inline std::int64_t head_tensor(const ByteConfig& c) { return TENSORS_PER_BLOCK * c.layers + 1; }

// The single shape gate; stateless, so running it again gives the same outcome. Refuses
// (first failure wins): a field of batch..vocab outside [1, 1048576]; the chunked head with
// vocab < 2; length > 8192 (the DEVIATION 812 message); n_heads·head_dim over 2^31 − 1;
// d_model != n_heads·head_dim; n_heads not a multiple of n_kv; odd head_dim; any per-call
// buffer product over 2^31 − 1; a registry total over 2^31 − 1. Products are tested before
// they are formed, so nothing overflows.
void validate(const ByteConfig& c);

// The float32 count of registry tensor i. Does not validate. Refuses "byte LM: parameter
// index out of range" for i outside [0, 9·layers + 1] and "byte LM: shape product exceeds
// int32 indexing" for a size over 2^31 − 1.
std::int64_t _param_count(const ByteConfig& c, std::int64_t i);

// validate, then the 9·layers + 3 prefix sums of the tensor counts (first 0, last n_total).
std::vector<std::int64_t> offsets(const ByteConfig& c);

// Sum of _param_count over the registry (no validate of its own).
std::int64_t n_total(const ByteConfig& c);

// The byte LM's switches (DERUZO_BYTE_LM_HOST_TOKEN_SPLIT, DERUZO_BYTE_LM_HOST_STEP_ROWS):
// read at every call, off only when the variable is exactly "0" (unset, empty, "00" or
// " 0" mean on).
bool byte_lm_switch_on(const char* variable);

// Appended to every profile string; always empty.
std::string byte_lm_arithmetic_suffix();

}  // namespace deruzo::training::byte_lm_config
