#pragma once
// The optimizer contract: the settings record of one step, its per-step scalars, the
// non-finite refusals and the rule that tells when a microbatch split keeps the bits of the
// unsplit sum. Pure functions on the calling thread.
#include <cstdint>
#include <span>
#include <string>

namespace deruzo::training::checks::optimizer_contract {

inline constexpr std::int64_t KIND_SGD = 0;
inline constexpr std::int64_t KIND_ADAM = 1;
inline constexpr std::int64_t KIND_ADAMW = 2;

// One step's settings; the one-based step number travels beside it. Not self-checking:
// the optimizer binding refuses bad values before a step runs.
struct OptimizerConfig {
  std::int64_t kind = KIND_ADAMW;
  float lr = 0.0f;
  float beta1 = 0.0f;
  float beta2 = 0.0f;
  float eps = 0.0f;
  float weight_decay = 0.0f;
  float momentum = 0.0f;
  float dampening = 0.0f;
  bool nesterov = false;
  float max_norm = 0.0f;  // clipping only when > 0
};

// The scalars every element of step t shares.
struct StepScalars {
  float beta1_pow, beta2_pow, bias_correction1, bias_correction2, step_size, bias_correction2_sqrt;
  float one_minus_beta1, one_minus_beta2, decay_factor, neg_lr, one_minus_dampening;
};

// beta^t by right-to-left square-and-multiply (flushed), the bias corrections, the step
// size, the root of the second correction (portable square root), 1 - beta, the decoupled
// decay factor, -lr and 1 - dampening. t <= 0 takes both powers as 1. Refuses nothing.
StepScalars step_scalars(const OptimizerConfig& cfg, std::int64_t t);

// "optimizer: NaN in <name> at flat index <i> REFUSED (row 39: ...)" or the infinity form.
std::string opt_nonfinite_message(const std::string& name, std::int64_t index, bool is_nan);

// Refuses the first value of the list whose magnitude bits are those of an infinity or NaN.
void refuse_nonfinite(const std::string& name, std::span<const float> values);
// The same on the one-value list [x]: its messages name flat index 0.
void refuse_nonfinite_scalar(const std::string& name, float x);

// The leaf length of a fold of depth x: x up to 128, 128 while ceil(x/128) <= 1024, else
// ceil(x/1024).
std::int64_t fold_leaf(std::int64_t x);

// True exactly when summing T items as A microbatches gives the bits of summing them at
// once: T, A >= 1, A | T, leaf(T) = leaf(T/A), leaf(T) | T, A | T/leaf(T), A a power of two.
bool microbatch_split_is_identical(std::int64_t T, std::int64_t A);

}  // namespace deruzo::training::checks::optimizer_contract
