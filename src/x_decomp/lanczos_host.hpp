#pragma once
// Lanczos steps with full reorthogonalisation (classical Gram-Schmidt, twice) on a dense
// symmetric float32 matrix; basis and coefficients live in caller memory.
#include <cstdint>

namespace deruzo::x_decomp::lanczos_host {

// Steps j = k0 .. k1-1 on a (n × n, read): q ((kmax + 1) × n) holds the basis so far in
// rows 0 .. k0 and receives rows k0+1 .. k1; t (2·kmax) receives α_j at j and β_j at
// kmax + j. A breakdown (β_j not above max(|α_j|, 1)·1e-30) makes the next vector zero.
// The caller checks n >= 1 and 0 <= k0 <= k1 <= kmax. Products and dots run in fixed
// orders, so the bits do not depend on the worker count.
void lanczos_host(const float* a, float* q, float* t, std::int64_t n, std::int64_t k0, std::int64_t k1,
                  std::int64_t kmax);

}  // namespace deruzo::x_decomp::lanczos_host
