#pragma once
#include <cstdint>

namespace deruzo::core::label_encode {

// Sorted unique values of n 64-bit labels (kind 0: float64, with -0.0 and +0.0 one value;
// kind 1: int64) and the int32 inverse index of every label. Each unique value keeps the
// bit pattern of its first occurrence. Returns the number of unique values, or -2 when
// kind is 0 and a label is NaN (outputs untouched then). Stable LSD radix sort, O(n).
// Preconditions: 1 ≤ n < 2^31, kind 0 or 1; `unique` holds n values, `inverse` n.
std::int64_t host_unique_inverse(const std::uint64_t* labels, std::int64_t n, std::int64_t kind,
                                 std::uint64_t* unique, std::int32_t* inverse);

}  // namespace deruzo::core::label_encode
