/*
 * Checks the range, the generator words and the probability of a dropout request, then derives the
 * scale for kept elements.
 */
#include "training/residual_dropout_contract.hpp"

#include <cmath>
#include <limits>

#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::training::residual_dropout_contract {

float residual_dropout_admit(std::int64_t n, std::int64_t offset, float p, std::int64_t seed_lo,
                             std::int64_t seed_hi, std::int64_t stream) {
  constexpr std::int64_t kMaxN = (std::int64_t{1} << 31) - 1;
  constexpr std::int64_t kWord = std::int64_t{1} << 32;
  // The limit is moved to the right side so that offset + n is never formed; n > 0 keeps the
  // subtraction itself from overflowing.
  const bool sum_overflows = n > 0 && offset > std::numeric_limits<std::int64_t>::max() - n;
  if (sum_overflows || n < 0 || n > kMaxN || offset < 0)
    throw Refusal("residual_dropout element range exceeds native Philox coordinates");
  const auto word = [&](std::int64_t v) { return v >= 0 && v < kWord; };
  if (!word(seed_lo) || !word(seed_hi) || !word(stream))
    throw Refusal("residual_dropout seed words and stream must be uint32");
  if (!std::isfinite(p) || p < 0.0f || p >= 1.0f) throw Refusal("residual_dropout p must be finite and in [0,1)");
  // A p of 0.75 gives 1 / 0.25 = 4; a subnormal p flushes to zero and gives 1.
  return flush(1.0f / flush(1.0f - flush(p)));
}

}  // namespace deruzo::training::residual_dropout_contract
