#pragma once
// Single steps of the graph methods on dense n × n row-major matrices: the symmetrically
// normalised affinity with a zero diagonal (degrees computed or given), column degrees,
// one round of component label minimisation, the two label clamps and one PageRank step.
// Every float32 operand and intermediate is flushed on the bits; items run through the
// proximity item driver, so results do not depend on the worker count.
#include <cstdint>

namespace deruzo::x_neighbors::items {

// S_k: column k of A without its diagonal, rows ascending, each addition flushed.
float col_degree_item(std::int64_t k, const float* A, std::int64_t n);
// Cell t = (i, j) of L from degrees d: +0 on the diagonal, else fl(fl(fl(A[i,j]) /
// f(d[j])) / f(d[i])) with f(S) = 1 for S == 0, else fl(portable_sqrtf(S)).
void ls_laplacian_deg_item(std::int64_t t, const float* A, const float* d, float* L, std::int64_t n);

}  // namespace deruzo::x_neighbors::items

namespace deruzo::x_neighbors::host_ops {

// L (n × n) = D^-1/2 A D^-1/2 with a zero diagonal, the degrees taken once.
void op_ls_laplacian(const float* A, float* L, std::int64_t n);
// The same from the caller's degrees d (n), used as given.
void op_ls_laplacian_deg(const float* A, const float* d, float* L, std::int64_t n);
// d (n) = the column degrees of A.
void op_col_degree(const float* A, float* d, std::int64_t n);
// new[i] = the signed minimum of labels[i] and labels[j] over j with A[i,j] or A[j,i] not 0
// (NaN counts, j = i allowed).
void op_cc_step(const float* A, const std::int32_t* labels, std::int32_t* next, std::int64_t n);
// Rows of out (n × c): unlabelled (mask != 0) rows of P normalised, labelled rows of Y.
void op_lp_clamp(const float* P, const float* Y, const std::int32_t* mask, float* out, std::int64_t n,
                 std::int64_t c);
// out[e] = fl(fl(Y[e]) + fl(fl(X[e]) · alpha)), m elements.
void op_ls_clamp(const float* X, const float* Y, float* out, std::int64_t m, float alpha);
// One PageRank step (the dangling mass formed once).
void op_pagerank_step(const float* P, const float* x, const float* v, const float* w, const std::int32_t* mask,
                      float* out, std::int64_t n, float alpha);

}  // namespace deruzo::x_neighbors::host_ops
