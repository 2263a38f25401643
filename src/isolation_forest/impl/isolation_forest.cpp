/*
 * Scans a row-major matrix for its first non-finite value and reports where it lies.
 */
#include "isolation_forest/impl/isolation_forest.hpp"

#include <bit>

#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::isolation_forest::impl {

void check_finite_by_name_host(const std::string& name, std::span<const float> values, std::int64_t n_rows,
                               std::int64_t n_cols) {
  const std::int64_t need = n_rows * n_cols;
  // Extra values are accepted but not scanned; the length test keeps the loop in bounds.
  if (static_cast<std::int64_t>(values.size()) < need) {
    throw Refusal(name + " holds " + std::to_string(values.size()) + " values, expected n_rows * n_cols = " +
                  std::to_string(need));
  }
  for (std::int64_t i = 0; i < need; ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(values[i]);
    if (!nonfinite(values[i])) continue;
    // A non-finite float with any fraction bit set is NaN, otherwise infinity. With 3 columns,
    // index 7 is reported as row 2, column 1.
    const char* kind = (b & 0x007fffffu) != 0 ? "NaN" : "infinity";
    throw Refusal("Input " + name + " contains " + kind + " at flat index " + std::to_string(i) + " (row " +
                  std::to_string(i / n_cols) + ", column " + std::to_string(i % n_cols) +
                  " row-major); Isolation Forest does not accept non-finite values (DEVIATION 680)");
  }
}

}  // namespace deruzo::isolation_forest::impl
