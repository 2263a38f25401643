// The eight-lane (AVX2) forms of the Jacobi round kernels.
#include "x_decomp/rr_kernels.hpp"

#include "core/vec_lanes.hpp"
#include "x_decomp/rr_kernels_body.hpp"

namespace deruzo::x_decomp::rr_kernels {

using L = core::Lanes8;
const Kernels kLanes8{detail::row_pair_any<L>,
                      detail::apply_rounds_t<L>,
                      detail::roots_t<L>,
                      detail::schur_rotations_t<L>,
                      detail::pair_stats_steps<L, true>,
                      detail::pair_stats_steps<L, false>,
                      detail::onesided_rotations_t<L>,
                      detail::rotate_rows_steps<L, true>,
                      detail::rotate_rows_steps<L, false>};

}  // namespace deruzo::x_decomp::rr_kernels
