#pragma once
// Row block of the executor GEMM: 4 × 16 register blocks over depth blocks (the running value
// parked in C between them), each element one flushed FMA chain
// over k in order, so the bits equal the element-by-element rule.
#include <cstdint>

#include "sequence/ops.hpp"

namespace deruzo::sequence::host_gemm {

// Rows [r0, r1) of C = A·B (+ C) for the record of HostExec::_gemm, B read at b with depth
// stride ldb and column stride 1.
void host_gemm_rows(const ops::Args& args, const float* b, std::int64_t ldb, std::int64_t r0, std::int64_t r1);

}  // namespace deruzo::sequence::host_gemm
