#pragma once
// The RMS-norm row sum of squares of the Mamba reference blocks: 32 strided lanes, each a
// flushed FMA chain, folded by a balanced tree of flushed adjacent-pair sums.
#include <cstdint>
#include <span>

namespace deruzo::mamba::checks {

// Sum of squares of values[offset .. offset + n); n ≤ 0 gives +0. Precondition (aborts
// otherwise): the row lies inside `values`.
float mamba_rms_row_sumsq_list(std::span<const float> values, std::int64_t offset, std::int64_t n);

}  // namespace deruzo::mamba::checks
