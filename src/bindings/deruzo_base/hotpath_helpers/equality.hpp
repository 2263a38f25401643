#pragma once
// Element equality masks and whole-buffer reductions over the dtype codes of
// element_types.hpp.
#include <cstdint>

namespace deruzo::bindings::hotpath_helpers {

// out[i] = 1 when a[i] equals b[i], else 0, for i < n (n >= 1). Codes 0..8 compare two
// buffers of one type (floats by IEEE value: NaN equals nothing, +0 equals -0; float16
// widened to float32); code 9 compares int64 a with float64 b exactly (b in [-2^63, 2^63),
// without fraction, and equal to a once truncated).
void _equal(std::int64_t code, const void* a, const void* b, std::int64_t n, std::uint8_t* out);

// A reduce_stat result: a float64, an integer, or the exact sum hi * 2^64 + lo.
struct ReduceResult {
  enum class Kind { Float, Int, Triple } kind;
  double f = 0.0;
  std::int64_t i = 0;
  std::int64_t hi = 0;
  std::uint64_t lo = 0;
};

// Reduction 0 minimum, 1 maximum, 3 index of the first maximum, 4 whole-number test (any
// known code), 2 float64 sum (codes 0, 1, 8) and 5 exact 128-bit integer sum (codes 2..7)
// of n >= 1 elements in index order. Minimum and maximum are float results for float types,
// integers otherwise. Preconditions (checked by the caller): the code pair is accepted.
ReduceResult _reduce(std::int64_t code, const void* data, std::int64_t n, std::int64_t reduction);

}  // namespace deruzo::bindings::hotpath_helpers
