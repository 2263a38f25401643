#include "mixture/host/gmm_rows.hpp"

#include "core/host_gemm_simd.hpp"

namespace deruzo::mixture::host {

std::vector<float> gmm_gemm(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t m,
                            std::int64_t n, std::int64_t K) {
  return core::host_gemm_identical_on_workers(A, B, op == 2 ? 2 : 0, m, n, K);
}

}  // namespace deruzo::mixture::host
