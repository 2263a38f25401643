#pragma once
// The fixed-order Cholesky of one mixture covariance (d <= 256), its inverse and
// log-determinant: one fused multiply-add per update, every stored value flushed.
#include <cstdint>
#include <span>

namespace deruzo::mixture {

struct CholOrderResult {
  std::int64_t info = 0;   // 0, or the 1-based order of the first pivot that is not > 0
  float log_det_chol = 0;  // -sum of log L[i][i] (valid when info is 0)
};

// cov: d × d row-major (diagonal and lower triangle read). On success writes prec (d × d)
// with (L⁻¹)ᵀ, upper triangular, where cov = L·Lᵀ; on failure prec is left as it was.
CholOrderResult gmm_chol_order(std::span<const float> cov, std::int64_t d, std::span<float> prec);

}  // namespace deruzo::mixture
