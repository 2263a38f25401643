#pragma once
// Power-of-two pre-scaling around the symmetric eigen-solver: exact unless a value
// underflows or overflows, so the solver sees magnitudes near 1.
#include <array>
#include <cstdint>
#include <span>

namespace deruzo::x_decomp {

// Lanes 0 and 1: the two forward factors; lanes 2 and 3: the two inverse factors.
// All powers of two; (1, 1, 1, 1) means no scaling.
using EsScale = std::array<float, 4>;

// Picks the scale for a[0 .. count-1] (largest |x|, NaN ignored) and applies the forward
// factors in place: when the largest magnitude lies outside [2^-33, 2^32) and is normal
// and finite, it lands in [0.5, 1). Each multiplication is flushed.
EsScale host_es_scale(std::span<float> a, std::int64_t count);

// Every element x becomes flush(flush(x * lane2) * lane3); nothing when lanes 2 and 3
// are both 1.0 or the list is empty.
void host_es_unscale(std::span<float> values, const EsScale& scale);

// The same, applied to the n diagonal elements of an n x n row-major list only.
void host_es_unscale_diagonal(std::span<float> a, std::int64_t n, const EsScale& scale);

}  // namespace deruzo::x_decomp
