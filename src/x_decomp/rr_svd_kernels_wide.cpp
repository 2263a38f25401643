// The sixteen-lane (AVX-512) forms of the one-sided Jacobi SVD kernels, run only where
// core::wide_kernels() holds.
#include "x_decomp/rr_svd_kernels.hpp"

#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "x_decomp/rr_svd_kernels_body.hpp"

namespace deruzo::x_decomp::rr_svd_kernels {

const Kernels kLanes16 = detail::kTable<core::Lanes16>;

}  // namespace deruzo::x_decomp::rr_svd_kernels

#pragma GCC pop_options
