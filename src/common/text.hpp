#pragma once
// Numbers as they appear in messages.
#include <cstdint>
#include <string>

namespace deruzo {

// Shortest decimal that reads back as the same float32: whole values end in ".0",
// magnitudes below 1e-4 or from 1e16 on use exponent form ("1e-40", "3.4028235e+38"),
// and the special values read "nan", "inf", "-inf".
std::string fmt_f32(float v);
// The same rules for a float64 (shortest form that reads back as the same float64).
std::string fmt_f64(double v);
// A 128-bit integer in decimal: sums and products of int64 arguments in messages.
std::string fmt_i128(__int128 v);

}  // namespace deruzo
