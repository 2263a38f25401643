#pragma once
// Element casts between the nine dtype codes (see element_types.hpp).
#include <cstdint>

#include "bindings/hotpath_helpers/element_types.hpp"
#include "core/footprint.hpp"

namespace deruzo::bindings::hotpath_helpers {

// Steps of cast_elements after the source code is known good: refuses "cast_elements:
// unknown destination dtype code <code>", then "deruzo: null buffer address" for a zero
// src or dst. Nothing is written.
void cast_elements_checks(std::int64_t src, std::int64_t dst, std::int64_t dst_code);

// Converts n >= 1 elements from src (src_code) to dst (dst_code), both known codes, in
// groups of eight then one at a time. A group (or tail element) holding a value the
// destination cannot hold is not written and ends the loop: returns true then, with every
// element before it written. Rounding follows the calling thread's floating-point mode,
// except float64 and int64 to float16, which round to nearest even.
bool _cast_from(std::int64_t src_code, const void* src, std::int64_t dst_code, void* dst, std::int64_t n);
// Its footprint, in bytes: element i of dst from element i of src alone, so each is a row
// lane of its element size (the two lie exactly over each other only when the sizes agree).
struct CastFromFootprint {
  core::ReadExtent src;
  core::WriteExtent dst;
};
inline CastFromFootprint cast_from_footprint(std::int64_t src_code, std::int64_t dst_code, std::int64_t n) {
  return {.src = core::row_reads(n, dtype_bytes(src_code)), .dst = core::row_writes(n, dtype_bytes(dst_code))};
}

// float64 -> float16 bits, rounded once to nearest, ties to even; overflow gives the
// infinity of the sign, a NaN keeps its sign and leading payload with the quiet bit set.
std::uint16_t f64_to_f16_bits(double x);

}  // namespace deruzo::bindings::hotpath_helpers
