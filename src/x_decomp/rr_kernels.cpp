// The eight-lane (AVX2) forms of the Jacobi round kernels.
#include "x_decomp/rr_kernels.hpp"

#include "core/vec_lanes.hpp"
#include "x_decomp/rr_kernels_body.hpp"

namespace deruzo::x_decomp::rr_kernels {

const Kernels kLanes8 = detail::kTable<core::Lanes8>;

}  // namespace deruzo::x_decomp::rr_kernels
