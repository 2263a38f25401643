#pragma once
// Internal: the 16-lane form of the few-output row blocks of host_gemm_nt_into
// (classical_host_predict_wide.cpp), for hosts where core::wide_kernels() holds.
#include <cstdint>

namespace deruzo::core {

// detail::lane_rows over 16 lanes, two vectors a block: rows [b, r) with r returned, the
// rows [r, e) left (fewer than 16) for the scalar chains. S holds 32k floats.
std::int64_t wide_lane_rows(const float* A, const float* B, float* C, std::int64_t n, std::int64_t k,
                            std::int64_t b, std::int64_t e, float* S);

}  // namespace deruzo::core
