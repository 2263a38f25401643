#pragma once
// Orthogonal rotation of a loading matrix (varimax or quartimax) by the polar-factor iteration.
#include <cstdint>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::rotation {

// The k × p matrix (A R)ᵀ for the p × k loadings A, R the rotation after at most max_iter
// steps (the identity when max_iter <= 0). Each step's polar factor comes from the
// eigen-decomposition of BᵀB, B scaled by a power of two; the loop stops once the sum of
// B's singular values grows by less than the relative tol. Fails with the refusals of
// HostExec::eigh (k > 46340, a non-finite B). Bits fixed for any worker count.
kit::Mat ortho_rotation(const kit::Mat& A, bool varimax, double tol, std::int64_t max_iter);

}  // namespace deruzo::x_decomp::rotation
