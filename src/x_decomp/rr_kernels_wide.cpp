// The sixteen-lane (AVX-512) forms of the Jacobi round kernels, run only where
// core::wide_kernels() holds.
#include "x_decomp/rr_kernels.hpp"

#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "x_decomp/rr_kernels_body.hpp"

namespace deruzo::x_decomp::rr_kernels {

using L = core::Lanes16;
const Kernels kLanes16{detail::row_pair_any<L>,
                       detail::apply_rounds_t<L>,
                       detail::roots_t<L>,
                       detail::schur_rotations_t<L>,
                       detail::pair_stats_steps<L, true>,
                       detail::pair_stats_steps<L, false>,
                       detail::onesided_rotations_t<L>,
                       detail::rotate_rows_steps<L, true>,
                       detail::rotate_rows_steps<L, false>};

}  // namespace deruzo::x_decomp::rr_kernels

#pragma GCC pop_options
