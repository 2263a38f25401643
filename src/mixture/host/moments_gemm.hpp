#pragma once
// Weighted means and covariances of mixture responsibilities through the host product:
// the first-moment product Rᵀ·X, then one Wᵀ·diff product per component over all rows.
#include <cstdint>
#include <span>

namespace deruzo::mixture::host {

// R: n × K responsibilities, X: n × d rows, nk: K counts (the masses of nk_levels_cell).
// Writes means (K × d): flush(flush(S1[k][j]) / flush(nk[k])) with S1 = Rᵀ·X, and
// covariances (K × d × d): flush(flush(C2[a][b]) / flush(nk[k])) with C2 = (r_k · diff)ᵀ·diff,
// diff = X − mean_k (every step flushed), plus reg_covar on the diagonal after the division.
// Product cells follow the fixed leaf-and-fold order, so the bits never depend on the
// worker count. Sizes are trusted.
void moments_gemm(std::span<const float> R, std::span<const float> X, std::int64_t n, std::int64_t d,
                  std::int64_t K, std::span<const float> nk, float reg_covar, std::span<float> means,
                  std::span<float> covariances);

}  // namespace deruzo::mixture::host
