#pragma once
// The cross-entropy contract: the settings of one call, the checks every cross-entropy path
// makes before any arithmetic, the count of contributing rows and each reduction's divisor.
// Pure functions on the calling thread; every refusal is a deruzo::Refusal with the exact text.
#include <cstdint>
#include <span>
#include <string>

namespace deruzo::training::checks::loss_contract {

// Every integer up to it converts to float32 exactly: the largest vocabulary, mean count
// and num_items_in_batch accepted.
inline constexpr std::int64_t CE_MAX_EXACT_COUNT = 16777216;
// The largest row count N (the inner length of the batch fold).
inline constexpr std::int64_t CE_MAX_ROWS = 4000000;

inline constexpr std::int64_t REDUCTION_NONE = 0;
inline constexpr std::int64_t REDUCTION_SUM = 1;
inline constexpr std::int64_t REDUCTION_MEAN = 2;

// One call's settings. N is never a field: it is the length of the target list.
struct CeConfig {
  std::int64_t vocab = 0;
  std::int64_t ignore_index = -100;
  std::int64_t reduction = REDUCTION_MEAN;
  std::int64_t num_items_in_batch = 0;  // 0: not supplied
  float label_smoothing = 0.0f;         // in [0, 1)
};

// "ce: NaN in <name> at flat index <i> REFUSED (row 39: ...)" or the infinity form.
std::string ce_nonfinite_message(const std::string& name, std::int64_t index, bool is_nan);

// Refuses the first NaN or infinity of the list in index order; reads only.
void refuse_nonfinite(const std::string& name, std::span<const float> values);

// The checks of a call, in the contract's order: vocab bounds, N bounds, the logits length
// (N·V), label smoothing finite and in [0, 1), non-finite logits, then the first target that
// is neither ignore_index nor in [0, V). Returns N.
std::int64_t ce_refuse_inputs(std::span<const float> logits, std::span<const std::int32_t> targets,
                              const CeConfig& cfg);

// The vocabulary and row-count bounds alone (the first four checks above), for callers that
// must test them before they can size a copy of the logits.
void ce_refuse_extents(std::int64_t vocab, std::int64_t n_rows);

// Targets that differ from ignore_index.
std::int64_t ce_count(std::span<const std::int32_t> targets, std::int64_t ignore_index);

// The divisor of the summed row losses (and of every gradient): refuses REDUCTION_NONE, a
// MEAN over zero rows, counts past CE_MAX_EXACT_COUNT, a negative num_items_in_batch and
// unknown reductions; otherwise an exact integer-valued float32.
float ce_divisor(std::int64_t reduction, std::int64_t count, std::int64_t num_items_in_batch);

}  // namespace deruzo::training::checks::loss_contract
