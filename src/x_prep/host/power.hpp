#pragma once
// The power-transform lambda of one column in one call: the column's log terms once, then
// the golden-section search with every evaluation mapped and summed inside the unit, to the
// lambda the op-chain searches reach.
#include <cstdint>
#include <vector>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::host::power {

// One column's non-NaN values, in row order: log terms (ln x for Box-Cox, ln(1 + |x|) for
// Yeo-Johnson), their signs, scratch for the mapped values, and the Jacobian's log-term sum.
struct _Column {
  std::vector<float> log_terms;
  std::vector<bool> non_negative;
  std::vector<float> mapped;
  float log_term_sum = 0.0f;

  // Elements arena[input + column + r·stride], r < n; method 1 = Box-Cox, else Yeo-Johnson.
  _Column(const float* arena, std::int64_t input, std::int64_t n, std::int64_t stride, std::int64_t column,
          std::int32_t method);
  // The NLL of lambda (the mapped values are left in `mapped`).
  float neg_llf(float lambda, std::int32_t method);
};

// The slots of an op 44 record, p0 first.
struct PtFitSlots {
  std::int32_t x;            // X
  std::int32_t rows;         // its rows
  std::int32_t stride;       // its row stride (and the statistics' row length)
  std::int32_t method;       // 0: Yeo-Johnson with the constant-column test, 1: Box-Cox, other: Yeo-Johnson
  std::int32_t stats;        // statistics table (variance row 2)
  std::int32_t lambdas_out;  // final lambdas (lambdas_out + i)
};

// Op 44, item = column i: the lambda of column i of X (slots: PtFitSlots).
void pt_fit_host_unit(std::int64_t i, float* arena, const std::int32_t* p);

}  // namespace deruzo::x_prep::host::power
