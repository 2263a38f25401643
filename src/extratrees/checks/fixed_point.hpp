#pragma once
// Exact integer helpers of the extra-trees fit.
#include <cstdint>

namespace deruzo::extratrees::checks::fixed_point {

// The smallest c with 2^c >= value (1 gives 0, 1025 gives 11); refuses value <= 0 with
// "ceil_log2 needs a positive value; got <value>".
std::int64_t ceil_log2(std::int64_t value);

}  // namespace deruzo::extratrees::checks::fixed_point
