// The eight-lane (AVX2) forms of the one-sided Jacobi SVD kernels.
#include "x_decomp/rr_svd_kernels.hpp"

#include "core/vec_lanes.hpp"
#include "x_decomp/rr_svd_kernels_body.hpp"

namespace deruzo::x_decomp::rr_svd_kernels {

const Kernels kLanes8 = detail::kTable<core::Lanes8>;

}  // namespace deruzo::x_decomp::rr_svd_kernels
