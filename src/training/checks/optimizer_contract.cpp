/*
 * Derives the values that the elements of one optimizer step share, words and throws the refusals
 * of non-finite numbers, and decides by integer arithmetic whether a sum can be split into
 * microbatches. The split rule rests on the leaf length, so the two must change together.
 */
#include "training/checks/optimizer_contract.hpp"

#include <bit>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/nonfinite_scan.hpp"

namespace deruzo::training::checks::optimizer_contract {

using deruzo::checks::numerics::portable_sqrtf;

namespace {
float power(float beta, std::int64_t t) {
  if (t <= 0) return 1.0f;
  float acc = 1.0f, base = beta;
  // Walks the bits of t from the lowest: t = 5 is 101 in binary, so acc takes beta, skips beta^2
  // and then takes beta^4.
  for (std::uint64_t e = static_cast<std::uint64_t>(t); e != 0; e >>= 1) {
    const float cand = flush(acc * base);
    if (e & 1u) acc = cand;
    base = flush(base * base);
  }
  return acc;
}
}  // namespace

StepScalars step_scalars(const OptimizerConfig& cfg, std::int64_t t) {
  StepScalars s{};
  s.beta1_pow = power(cfg.beta1, t);
  s.beta2_pow = power(cfg.beta2, t);
  s.bias_correction2 = flush(1.0f - s.beta2_pow);
  s.bias_correction2_sqrt = flush(portable_sqrtf(s.bias_correction2));
  s.bias_correction1 = flush(1.0f - s.beta1_pow);
  // Needs t >= 1 to be finite: at t <= 0 the power is 1 and this correction 0.
  s.step_size = flush(flush(cfg.lr) / flush(s.bias_correction1));
  s.one_minus_beta1 = flush(1.0f - cfg.beta1);
  s.one_minus_beta2 = flush(1.0f - cfg.beta2);
  s.decay_factor = flush(1.0f - flush(cfg.lr * cfg.weight_decay));
  s.neg_lr = std::bit_cast<float>(std::bit_cast<std::uint32_t>(cfg.lr) ^ 0x80000000u);
  s.one_minus_dampening = flush(1.0f - cfg.dampening);
  return s;
}

std::string opt_nonfinite_message(const std::string& name, std::int64_t index, bool is_nan) {
  if (is_nan)
    return "optimizer: NaN in " + name + " at flat index " + std::to_string(index) +
           " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)";
  return "optimizer: infinity in " + name + " at flat index " + std::to_string(index) + " REFUSED (row 39)";
}

void refuse_nonfinite(const std::string& name, std::span<const float> values) {
  const std::int64_t i = core::first_nonfinite(values);
  if (i < 0) return;
  const std::uint32_t mag = std::bit_cast<std::uint32_t>(values[static_cast<std::size_t>(i)]) & 0x7fffffffu;
  throw Refusal(opt_nonfinite_message(name, i, mag > 0x7f800000u));
}

void refuse_nonfinite_scalar(const std::string& name, float x) { refuse_nonfinite(name, std::span<const float>(&x, 1)); }

std::int64_t fold_leaf(std::int64_t x) {
  if (x <= 128) return x;
  const std::int64_t blocks = x / 128 + (x % 128 != 0 ? 1 : 0);
  if (blocks <= 1024) return 128;
  // For x = 200000 there are 1563 blocks of 128, so the leaf grows to 196 and the leaf count stays
  // within 1024.
  return x / 1024 + (x % 1024 != 0 ? 1 : 0);
}

bool microbatch_split_is_identical(std::int64_t T, std::int64_t A) {
  if (T < 1 || A < 1) return false;
  if (T % A != 0) return false;
  const std::int64_t leaf = fold_leaf(T);
  // T = 1024 with A = 4 passes: both depths use leaf 128 and the 8 leaves split evenly. A = 16
  // fails here, since depth 64 has leaf 64.
  if (leaf != fold_leaf(T / A)) return false;
  if (T % leaf != 0) return false;
  if ((T / leaf) % A != 0) return false;
  return (A & (A - 1)) == 0;
}

}  // namespace deruzo::training::checks::optimizer_contract
