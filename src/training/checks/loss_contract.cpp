/*
 * Guards the cross-entropy arithmetic: sizes, smoothing, logits and targets are tested before a
 * loss is computed, and a failed test throws a Refusal. The input check runs the extent bounds
 * first because its later length product relies on them. Counting and the divisor come after it in
 * a call: the count of unignored rows becomes the divisor of a mean, while a sum divides by the
 * caller's item count.
 */
#include "training/checks/loss_contract.hpp"

#include <bit>
#include <cmath>

#include "common/refusal.hpp"
#include "core/nonfinite_scan.hpp"

namespace deruzo::training::checks::loss_contract {

std::string ce_nonfinite_message(const std::string& name, std::int64_t index, bool is_nan) {
  if (is_nan)
    return "ce: NaN in " + name + " at flat index " + std::to_string(index) +
           " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)";
  return "ce: infinity in " + name + " at flat index " + std::to_string(index) + " REFUSED (row 39)";
}

void refuse_nonfinite(const std::string& name, std::span<const float> values) {
  const std::int64_t i = core::first_nonfinite(values);
  if (i < 0) return;
  // Dropping the sign bit lets one comparison tell the kinds apart: both infinities become
  // 0x7f800000 exactly, and a NaN of either sign lies above it.
  const std::uint32_t mag = std::bit_cast<std::uint32_t>(values[static_cast<std::size_t>(i)]) & 0x7fffffffu;
  throw Refusal(ce_nonfinite_message(name, i, mag > 0x7f800000u));
}

void ce_refuse_extents(std::int64_t vocab, std::int64_t n_rows) {
  if (vocab < 1) throw Refusal("ce: vocab " + std::to_string(vocab) + " < 1 REFUSED");
  if (vocab > CE_MAX_EXACT_COUNT)
    throw Refusal("ce: vocab " + std::to_string(vocab) +
                  " exceeds CE_MAX_EXACT_COUNT; Float32(vocab) would round and"
                  " seam L10's divide would stop being checkable by hand");
  if (n_rows < 1) throw Refusal("ce: N < 1 REFUSED");
  if (n_rows > CE_MAX_ROWS)
    throw Refusal("ce: N " + std::to_string(n_rows) +
                  " exceeds CE_MAX_ROWS; the batch fold's k would leave the range gemm v1's own sweep has"
                  " exercised (contract section 3)");
}

std::int64_t ce_refuse_inputs(std::span<const float> logits, std::span<const std::int32_t> targets,
                              const CeConfig& cfg) {
  const auto n = static_cast<std::int64_t>(targets.size());
  ce_refuse_extents(cfg.vocab, n);
  // At the largest extents this is 4000000 · 16777216, about 6.7e13, far inside int64.
  const std::int64_t want = n * cfg.vocab;  // both bounded above, no overflow
  if (static_cast<std::int64_t>(logits.size()) != want)
    throw Refusal("ce: logits hold " + std::to_string(logits.size()) + " floats, expected N*V = " +
                  std::to_string(want));
  const float ls = cfg.label_smoothing;
  // NaN has to be caught here, because both comparisons of the range test below are false for it
  // and would let it through.
  if (!std::isfinite(ls)) throw Refusal("ce: label_smoothing is not finite REFUSED");
  if (ls < 0.0f || ls >= 1.0f) throw Refusal("ce: label_smoothing must be in [0, 1) (contract section 3)");
  refuse_nonfinite("logits", logits);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t t = targets[static_cast<std::size_t>(i)];
    // ignore_index is compared first, so the default -100 passes although it lies outside the
    // class range; a row with another value must name a real column, since the forward indexes the
    // logits with it.
    if (t != cfg.ignore_index && (t < 0 || t >= cfg.vocab))
      throw Refusal("ce: target " + std::to_string(t) + " at row " + std::to_string(i) +
                    " is neither ignore_index nor in [0, vocab) REFUSED");
  }
  return n;
}

std::int64_t ce_count(std::span<const std::int32_t> targets, std::int64_t ignore_index) {
  std::int64_t c = 0;
  for (const std::int32_t t : targets) c += (t != ignore_index) ? 1 : 0;
  return c;
}

float ce_divisor(std::int64_t reduction, std::int64_t count, std::int64_t num_items_in_batch) {
  if (reduction == REDUCTION_NONE)
    throw Refusal("ce: REDUCTION_NONE has no divisor and no backward (contract section 11)");
  if (reduction == REDUCTION_SUM) {
    if (num_items_in_batch < 0)
      throw Refusal("ce: num_items_in_batch " + std::to_string(num_items_in_batch) +
                    " is negative; pass 0 for 'not supplied' (contract 5.5)");
    if (num_items_in_batch > CE_MAX_EXACT_COUNT)
      throw Refusal("ce: num_items " + std::to_string(num_items_in_batch) +
                    " exceeds CE_MAX_EXACT_COUNT; Float32(num_items) would round (contract section 3)");
    // 0 stands for 'not supplied' and turns into 1.0, which leaves a sum undivided; the count of
    // rows plays no part in this branch.
    return num_items_in_batch == 0 ? 1.0f : static_cast<float>(num_items_in_batch);
  }
  if (reduction == REDUCTION_MEAN) {
    // A batch without contributing rows is stopped before the division 0 / 0 could arise.
    if (count <= 0)
      throw Refusal(
          "ce: MEAN over zero unignored rows REFUSED. Torch returns NaN here and a NaN payload is vendor-shaped"
          " (row 39: 0x7fc00000 Apple, 0x7fffffff NVIDIA, 0xffc00000 AMD). Contract section 11.");
    if (count > CE_MAX_EXACT_COUNT)
      throw Refusal("ce: count " + std::to_string(count) +
                    " exceeds CE_MAX_EXACT_COUNT; Float32(count) would round (contract section 3)");
    return static_cast<float>(count);
  }
  throw Refusal("ce: unknown reduction " + std::to_string(reduction));
}

}  // namespace deruzo::training::checks::loss_contract
