#pragma once
// Per-item steps of the proximity operations: each computes one output value (or one row)
// by a fixed sequential loop with every read and every partial flushed (a subnormal float32
// becomes the zero of its sign, decided on the bits), so an item's bits depend on its
// inputs alone, never on the task that runs it.
#include <cstdint>

namespace deruzo::x_neighbors::items {

// Sequential row sums over p = 0 .. d-1 from +0 (+0 for d <= 0):
// dot: flush(fma(x, y, acc)); squared distance: δ = flush(x - y), flush(fma(δ, δ, acc));
// L1: flush(acc + |flush(x - y)|); x and y flushed as read.
float dot_cell(const float* x, const float* y, std::int64_t d);
float sqdist_cell(const float* x, const float* y, std::int64_t d);
float l1_cell(const float* x, const float* y, std::int64_t d);
// NaN-aware squared distance: NaN coordinates skipped; flush(flush(acc / present) · d), or
// -1 when no coordinate is present.
float nan_sqdist_cell(const float* x, const float* y, std::int64_t d);

// Cell t (i = t div m, j = t mod m) of the n × m outputs of X (n × d) and Y (m × d).
void nan_sqdist_item(std::int64_t t, const float* X, const float* Y, float* out, std::int64_t m, std::int64_t d);
void l1dist_item(std::int64_t t, const float* X, const float* Y, float* out, std::int64_t m, std::int64_t d);

// out[0] = Σ|flush(flush(a[i]) - flush(b[i]))| over N values: sequential flushed sums of
// 2048-blocks, block g added to lane g mod 256 in block order, the 256 lanes folded by
// strides 128 .. 1; +0 for N <= 0. `index` is ignored. Serial on the calling thread.
void absdiff_sum_item(std::int64_t index, const float* a, const float* b, float* out, std::int64_t N);

// Kernel kinds: 0 linear, 1 polynomial (gamma·dot + coef0)^degree, 2 RBF, 3 sigmoid,
// 4 Laplacian, 5 cosine, 6 chi-squared, 7 additive chi-squared; above 7 as 6.
// The kernel value of rows x and y (d features), flushed.
float kernel_value(const float* x, const float* y, std::int64_t d, std::int64_t kind, float gamma, float coef0,
                   std::int64_t degree);
// The value of the dot kinds 0, 1 and 3 from their dot product.
float kernel_from_dot(float dot, std::int64_t kind, float gamma, float coef0, std::int64_t degree);
// flush(portable_expf(flush(dist · (-gamma)))): kinds 2 and 4 from their distance sum.
float kernel_exp(float dist, float gamma);

// Unary codes on e = flush(fma(a, flush(in[i]), b)): 0 exp, 1 log, 2 sqrt, 3 tanh, 4 cos,
// 5 sin, 6 e, 7 1/e, above 7 e; the result flushed into out[i].
float unary_value(float v, std::int64_t code, float a, float b);
void unary_item(std::int64_t i, const float* in, float* out, std::int64_t code, float a, float b);

// Row i of dist / idx (· × k): the k nearest candidates (x_decomp::cells::knn_select_slots)
// by squared distance of Q[i] to the m rows of R, or by row i of D (n × m). k >= 1.
void knn_sq_item(std::int64_t i, const float* Q, const float* R, float* dist, std::int32_t* idx, std::int64_t m,
                 std::int64_t d, std::int64_t k, bool exclude);
void knn_select_item(std::int64_t i, const float* D, float* dist, std::int32_t* idx, std::int64_t m,
                     std::int64_t k, bool exclude);

// lrd[i] = flush(1 / flush(mean reach + 1e-10)), reach = max(dist[i][j], ref_dist[r][k-1])
// (the reference value on ties or NaN), sums flushed in neighbour order.
void lof_lrd_item(std::int64_t i, const float* dist, const std::int32_t* idx, const float* ref_dist, float* lrd,
                  std::int64_t k);
// score[i] = -flush(Σ flush(ref_lrd[r] / flush(lrd[i])) / k), sums flushed in order.
void lof_score_item(std::int64_t i, const std::int32_t* idx, const float* ref_lrd, const float* lrd,
                    float* score, std::int64_t k);

// out[t] for cell t = i·d + c of X (n × d): X[t] when not NaN; else the weighted mean of
// column c over the k nearest donors of F (m × d) with a value there (NaN-aware distance,
// rooted by portable_sqrtf; ties by donor order), uniform weights or (weights == 1) inverse
// distances with exact-zero distances taking all the weight; the column mean of F (+0 when
// empty) when no donor qualifies. slot_d / slot_i: k slots of the calling task.
void knn_impute_item(std::int64_t t, const float* X, const float* F, float* slot_d, std::int64_t* slot_i,
                     float* out, std::int64_t m, std::int64_t d, std::int64_t k, std::int64_t weights);

// One PageRank power step for vertex i of P (n × n, row k = transition weights out of k):
// out[i] = fl(fma(alpha, fl(fma(e, fl(w[i]), c)), fl(fl(1 - fl(alpha)) · fl(v[i])))), c the
// ascending flushed fma chain of x[k]·P[k][i], e the caller's dangling mass (formed once
// per update as the flushed sum of x over dangling vertices); alpha used as read.
void pagerank_step_item(std::int64_t i, const float* P, const float* x, const float* v, const float* w, float* out,
                        std::int64_t n, float alpha, float e);
// Hard clamp of label propagation, row i of n × c: an unlabelled row (mask not 0) is row i
// of P normalised by row_ops::row_normalize_item, a labelled row is row i of Y bit for bit.
void lp_clamp_item(std::int64_t i, const float* P, const float* Y, const std::int32_t* mask, float* out,
                   std::int64_t n, std::int64_t c);
// Soft clamp of label spreading, element t: out[t] = fl(fl(Y[t]) + fl(fl(X[t]) · alpha)).
void ls_clamp_item(std::int64_t t, const float* X, const float* Y, float* out, float alpha);

}  // namespace deruzo::x_neighbors::items
