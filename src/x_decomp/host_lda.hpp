#pragma once
// The variational E-step of latent Dirichlet allocation, one document at a time.
#include <cstdint>
#include <vector>

namespace deruzo::x_decomp::host_lda {

// P (V × Kp, Kp = K rounded up to 8): P[w][t] = flush(Bt[t][w]), zero padding; max(V·Kp, 1) values.
std::vector<float> lda_pack_t(const float* Bt, std::int64_t K, std::int64_t V);

// Iterates document d's γ and E = exp(E[log θ]) (rows of docs × K, updated in place)
// against the topic-word weights Bt (K × V) and its packing P, from the counts X (docs × V),
// until the mean absolute change of γ is below tol or max_iter iterations ran. Returns the
// iteration count. Every load and arithmetic result flushed; sums in fixed ascending order.
float lda_doc_row_host(const float* X, const float* Bt, const float* P, float* gamma, float* E, std::int64_t d,
                       std::int64_t K, std::int64_t V, float alpha, std::int64_t max_iter, float tol);

// The same for one document given by its n counts x[j] at the ascending words words[j]
// (each in [0, V)), the cells of the row whose flushed count is not zero; g and ex its
// rows of γ and E (K values each).
float lda_doc_row_list(const std::int32_t* words, const float* x, std::int64_t n, const float* Bt, const float* P,
                       float* g, float* ex, std::int64_t K, std::int64_t V, float alpha, std::int64_t max_iter,
                       float tol);

}  // namespace deruzo::x_decomp::host_lda
