/*
 * Counts class codes and maps them through a table, refusing codes outside [0, k) before they
 * index anything.
 */
#include "xtrees/glue_device.hpp"

#include "common/refusal.hpp"
#include "core/span_split.hpp"

namespace deruzo::xtrees::glue_device {

void code_counts_host(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int32_t* counts) {
  for (std::int64_t c = 0; c < k; ++c) counts[c] = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    // Checking while counting means a refusal leaves counts holding the codes before the bad one.
    if (codes[i] < 0 || codes[i] >= k) throw Refusal("x_trees code_counts: a class code outside [0, n_classes)");
    ++counts[codes[i]];
  }
}

void check_class_codes(const std::int32_t* codes, std::int64_t n, std::int64_t k) {
  for (std::int64_t j = 0; j < n; ++j) {
    if (codes[j] < 0 || codes[j] >= k) throw Refusal("x_trees class_rows: a class code outside [0, n_classes)");
  }
}

void class_rows_host(const std::int32_t* codes, std::int64_t n, std::int64_t k, const std::uint32_t* table,
                     std::uint32_t* out) {
  // The split loop indexes table without a test of its own, so this check must come first; it also
  // keeps the refusal outside the split work.
  check_class_codes(codes, n, k);
  // Element j from its own code alone: split over the elements.
  core::span_split(n, n, [=](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t j = lo; j < hi; ++j) out[j] = table[codes[j]];
  });
}

}  // namespace deruzo::xtrees::glue_device
