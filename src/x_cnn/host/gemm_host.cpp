/*
 * Settles empty shapes and unknown op codes here, so that the row engine it then calls gets
 * positive sizes and an op of 0, 1 or 2.
 */
#include "x_cnn/host/gemm_host.hpp"

#include <algorithm>

#include "gemm/host/gemm_host_rows.hpp"

namespace deruzo::x_cnn::host::gemm_host {

void gemm_host_into(const float* A, const float* B, float* C, std::int64_t op, std::int64_t m, std::int64_t n,
                    std::int64_t k, std::int64_t, std::int64_t) {
  if (m < 1 || n < 1) return;
  if (op != 1 && op != 2) op = 0;
  if (k < 1) {
    std::fill(C, C + m * n, 0.0f);
    return;
  }
  gemm::host::gemm_host_rows_into(A, B, C, op, m, n, k, false, -1);
}

}  // namespace deruzo::x_cnn::host::gemm_host
