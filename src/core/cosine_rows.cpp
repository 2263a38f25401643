/*
 * Scales rows to unit length in two passes each, summing squares and then dividing by the root,
 * and throws at the first row whose sum cannot be used.
 */
#include "core/cosine_rows.hpp"

#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

std::vector<float> cosine_unit_rows(std::span<const float> rows, std::int64_t n, std::int64_t d,
                                    std::string_view name) {
  if (n <= 0) return {};
  // A negative d counts as 0, so the size check passes and row 0 is refused with h = 0.
  const std::int64_t dd = d > 0 ? d : 0;
  if (static_cast<std::int64_t>(rows.size()) < n * dd) DERUZO_ABORT("cosine_unit_rows: list shorter than n*d");
  std::vector<float> out(static_cast<std::size_t>(n * dd));
  for (std::int64_t i = 0; i < n; ++i) {
    const float* x = rows.data() + i * dd;
    float h = 0.0f;
    for (std::int64_t j = 0; j < dd; ++j) {
      const float v = flush(x[j]);
      h = flush(h + flush(v * v));
    }
    // The negated test also catches NaN. Finite entries can fail too: 1e20 squared overflows to
    // infinity, 1e-20 squared flushes to zero.
    if (!(h > 0.0f && std::isfinite(h)))
      throw Refusal(std::string(name) + ": metric='cosine' needs every row to have a positive, finite norm; row " +
                    std::to_string(i) + " has squared norm " + fmt_f32(h) +
                    ". The cosine distance of a zero row is undefined (cuML divides by zero and carries NaN), so "
                    "it is refused by name");
    const float g = flush(checks::numerics::portable_sqrtf(h));
    // Row (3, 4) has h = 25, g = 5 and gives (0.6, 0.8).
    for (std::int64_t j = 0; j < dd; ++j) out[i * dd + j] = flush(flush(x[j]) / g);
  }
  return out;
}

}  // namespace deruzo::core
