#pragma once
// The LDA sufficient statistics from the non-zero counts only, with the bits of the dense
// products: norm = E·B + 2^-52, ratio = X / norm, sstats = (Eᵀ·ratio) ⊙ B, each product in
// the executor GEMM's order (flushed fused chains in 4096-blocks, block results added in
// order). A zero count adds a zero product to a chain of non-negative terms, which leaves
// it unchanged, so such cells are skipped; the cost follows the non-zero counts.
#include <cstdint>

namespace deruzo::x_decomp::lda_sparse {

// X: n × V counts, E: n × K document weights, B: K × V topic-word weights, all float32
// row-major; sstats: K × V, written only on success. Returns false, writing nothing, when
// skipping is not exact for these inputs: a count that is negative, infinite or NaN, a
// weight of E or B that is negative, infinite or NaN, or K above the GEMM's block (4096).
bool lda_sstats(const float* X, const float* E, const float* B, float* sstats, std::int64_t n, std::int64_t K,
                std::int64_t V);

}  // namespace deruzo::x_decomp::lda_sparse
