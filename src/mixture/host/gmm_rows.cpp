/*
 * Forwards one matrix product to the host row engine, with an op other than 2 passed on as 0.
 */
#include "mixture/host/gmm_rows.hpp"

#include "gemm/host/gemm_host_rows.hpp"

namespace deruzo::mixture::host {

std::vector<float> gmm_gemm(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t m,
                            std::int64_t n, std::int64_t K) {
  return gemm::host::gemm_host_rows(A, B, op == 2 ? 2 : 0, m, n, K, false);
}

}  // namespace deruzo::mixture::host
