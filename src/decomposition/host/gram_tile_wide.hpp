#pragma once
// Internal: the 16-lane form of the centred Gram tile's leaf (gram_tile_wide.cpp), for
// hosts where core::wide_kernels() holds.
#include <cstdint>

namespace deruzo::decomposition::host {

// Leaf partials of one 16 x 16 tile: Ap and Bp are packed strips (position p's 16 values at
// p·16); out[r·16 + c] gets the chain flush(fma(Ap[p·16 + r], Bp[p·16 + c], z)) from +0 over
// p < rows, every step flushed.
void wide_gram_leaf(const float* Ap, const float* Bp, std::int64_t rows, float* out);

}  // namespace deruzo::decomposition::host
