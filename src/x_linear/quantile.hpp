#pragma once
// L1-penalised linear quantile regression (estimator kind 7) by ADMM with a fixed
// Cholesky factor, residual balancing of rho every 10 iterations and absolute and
// relative stopping tolerances; float32 with flushing and fixed orders throughout.
#include <cstdint>

namespace deruzo::x_linear {

// ip: [max iterations, intercept, weighted]; fp: [tau, alpha, eps_abs, eps_rel, scaled
// balancing]; out: d + 3 (coefficients, intercept, iterations, converged flag); fwork:
// p^2 + 3p + 4n + 3d, p = d + 1 with an intercept, else d. Lengths checked by the caller.
void _quantile_fit_host(const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                        const float* fp, float* out, float* fwork);

}  // namespace deruzo::x_linear
