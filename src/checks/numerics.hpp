#pragma once
// Portable elementary functions: the same bits on every machine, built only from
// correctly rounded float operations and explicit fused multiply-adds.
#include <cstdint>

namespace deruzo::checks::numerics {

// Float32 square root without the hardware instruction. Zeros and subnormals of either
// sign give +0; a NaN comes back unchanged; other negatives give 0x7FC00000; +inf gives
// +inf. Every positive normal input gives the correctly rounded root.
float portable_sqrtf(float v);

}  // namespace deruzo::checks::numerics
