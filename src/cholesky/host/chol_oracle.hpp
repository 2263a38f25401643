#pragma once
// The checked float32 Cholesky of the Gaussian-process code: A + jitter*I = L*L^T and the
// triangular solves on L. Every multiply-add is one fused operation, every value read and
// stored is flushed when subnormal, every reduction runs in one fixed order, so the bits do
// not depend on the host, the vector width or the worker count.
// Matrices are row-major float32: A[i, j] at i*n + j; right-hand sides n x nrhs, B[i, c] at
// i*nrhs + c.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace deruzo::cholesky::host {

inline constexpr std::int64_t kCholPanel = 32;
inline constexpr float kCholPinnedJitter = 0x1p-20f;

struct CholHostFactor {
  std::vector<float> lower;  // n x n; on success the strict upper triangle is zero
  std::int64_t n = 0;
  std::int64_t info = 0;     // 0, or the 1-based order of the first non-positive leading minor
  float logdet = 0.0f;       // 2 * sum log L[i, i]; 0 when info != 0
  std::int64_t nb = kCholPanel;
  float jitter = 0.0f;
};

// Eight lower-case hex digits of x's bit pattern, no prefix (2^-20 gives "35800000").
std::string chol_host_hex32_bits(float x);

// info - 1 in decimal for any int64 info (the first unfinished column of a failed factor).
std::string chol_host_info_minus_one(std::int64_t info);

// Returns the jitter when its bits are 00000000 or 35800000; refuses NaN, negatives (-inf
// too), +inf and every other value (-0.0 included), in that order, with "add_jitter: ...".
float chol_host_validate_jitter(float jitter);

// Refuses, in order: n < 1, a length other than n*n, the first NaN or infinity in
// row-major order (upper triangle too), the first asymmetric pair [i, j] (i > j, row order)
// beyond the relative tolerance 2^-20. `name` is quoted in every message.
void chol_host_validate_matrix(std::span<const float> a, std::int64_t n, const std::string& name);

// Factors a copy of `a` (n x n; only the diagonal and strict lower triangle are read) in
// panels of 32 with `jitter` added to the diagonal. Refuses only n <= 0. A non-positive
// pivot is reported through info (logdet 0, the factor left as reached, upper triangle as
// given). The work runs in parallel tasks with the serial bits (see host/chol_blocked.hpp).
CholHostFactor chol_host_factor_lower(std::span<const float> a, std::int64_t n, float jitter);
// The same on `a` itself (at least n x n values; the first n*n are factored), whose storage
// becomes the factor's: for a caller that has no further use for the matrix.
CholHostFactor chol_host_factor_lower(std::vector<float>&& a, std::int64_t n, float jitter);

// Solves L*Y = B in place on b (n x nrhs) and returns b. No checks; the columns run in
// groups of 8 lanes (parallel sweeps of 64 columns) and the remaining ones alone, each
// column with the bits of a one-column solve; from 1,024 rows on, blocks of 256 rows take
// their chains over the rows solved before them as one GEMM-engine product first.
std::vector<float> chol_host_trsm_lower(std::span<const float> l, std::vector<float> b, std::int64_t n,
                                        std::int64_t nrhs);

// The 8-lane part of both solves on the first V = 8*floor(nrhs/8) columns of b, in place:
// forward with L, or backward with L^T when `transposed`. Returns V; nothing when V or n <= 0.
std::int64_t _chol_trsm_cols_v(std::span<const float> l, std::span<float> b, std::int64_t n, std::int64_t nrhs,
                               bool transposed);

// Solves (A + jitter*I) X = B with a successful factor, returning X as a new n x nrhs list.
// Refuses, in order: a failed factor, nrhs < 1, a length other than n*nrhs, a NaN in B
// (first flat index; infinities pass).
std::vector<float> chol_host_solve(const CholHostFactor& factor, std::span<const float> b, std::int64_t nrhs);
// The same for a caller that has no further use for the factor: its storage is reused
// (L^T goes into the zero upper triangle) instead of a transposed copy being made.
std::vector<float> chol_host_solve(CholHostFactor&& factor, std::span<const float> b, std::int64_t nrhs);

}  // namespace deruzo::cholesky::host
