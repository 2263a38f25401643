#pragma once
// The LDA E-step and sufficient statistics from the non-zero counts only, with the bits of
// the dense forms. The caller's count matrix is scanned once into per-document lists of
// its non-zero cells; the E-step and the statistics of every iteration read those lists.
// Statistics: norm = E·B + 2^-52, ratio = X / norm, sstats = (Eᵀ·ratio) ⊙ B, each product
// in the executor GEMM's order (flushed fused chains in 4096-blocks, block results added in
// order). A zero count adds a zero product to a chain of non-negative terms, which leaves
// it unchanged, so such cells are skipped; the cost follows the non-zero counts.
#include <cstdint>
#include <vector>

namespace deruzo::x_decomp::lda_sparse {

// Topic counts up to this take the fused E-step (one block of the row sums).
inline constexpr std::int64_t kMaxFusedTopics = 4096;

// The cells of a docs × V count matrix whose flushed value is not zero, per document in
// ascending word order (word[start[d] .. start[d + 1]) for document d), with the caller's
// values (bits unchanged); bad[d] = the number of documents before d holding a count that
// is negative, infinite or NaN (docs + 1 values).
struct DocWords {
  std::vector<std::int64_t> start, bad;
  std::vector<std::int32_t> word;
  std::vector<float> count;
};

// One parallel scan of X (docs × V float32, row-major, V < 2^31).
DocWords doc_words(const float* X, std::int64_t docs, std::int64_t V);

// Documents [r0, r0 + rows) of a count matrix: x points at document r0's row (rows × V
// cells), nz holds the lists of the whole matrix.
struct DocRows {
  const float* x;
  const DocWords* nz;
  std::int64_t r0, rows, V;
  // No count of these documents is negative, infinite or NaN.
  bool clean() const { return nz->bad[static_cast<std::size_t>(r0 + rows)] == nz->bad[static_cast<std::size_t>(r0)]; }
};

// The E-step of every document of x as HostExec::lda_rows (host_lda::lda_doc_row_host),
// from the lists: gamma and E (rows × K) updated in place. Bt is K × V.
void lda_rows(const DocRows& x, const float* Bt, float* gamma, float* E, std::int64_t K, float alpha,
              std::int64_t max_iter, float tol);

// The whole E-step of the documents of x, one pass per document (K <= kMaxFusedTopics): the start
// γ = 0.01 · Gamma(100) draws of (seed, stream) (cell i of the rows × K block drawn with
// counter i) when random_init, else ones; E = exp(ψ(γ) − ψ(row sum of γ)); then the
// iterations of lda_rows. Writes gamma and E (rows × K) with the bits of those toolkit
// steps run one after another.
void lda_start_rows(const DocRows& x, const float* Bt, float* gamma, float* E, std::int64_t K, bool random_init,
                    std::uint32_t seed, std::uint32_t stream, float alpha, std::int64_t max_iter, float tol);

// E: rows × K document weights, B: K × V topic-word weights, all float32 row-major;
// sstats: K × V, written only on success. Returns false, writing nothing, when skipping is
// not exact for these inputs: a count of x that is negative, infinite or NaN, a weight of
// E or B that is negative, infinite or NaN, or K above the GEMM's block (4096).
bool lda_sstats(const DocRows& x, const float* E, const float* B, float* sstats, std::int64_t K);

}  // namespace deruzo::x_decomp::lda_sparse
