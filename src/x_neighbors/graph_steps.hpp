#pragma once
// Single steps of the graph methods on dense n × n row-major matrices: the symmetrically
// normalised affinity with a zero diagonal (degrees computed or given), column degrees,
// one round of component label minimisation, the two label clamps and one PageRank step.
// Every float32 operand and intermediate is flushed on the bits; items run through the
// proximity item driver, so results do not depend on the worker count.
#include <cstdint>

#include "core/footprint.hpp"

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
// Its footprint: the degrees are taken from all of A before any cell of L is stored, and
// cell t of L then reads cell t of A alone (L exactly over A is in place).
struct LsLaplacianFootprint {
  core::ReadExtent A;
  core::WriteExtent L;
};
inline LsLaplacianFootprint ls_laplacian_footprint(std::int64_t n) {
  const std::int64_t nn = core::host_sat_mul(n, n);
  return {.A = core::lane_reads(nn), .L = core::lane_writes(nn)};
}
// The same from the caller's degrees d (n), used as given.
void op_ls_laplacian_deg(const float* A, const float* d, float* L, std::int64_t n);
// Its footprint: cell (i, j) of L from cell (i, j) of A and d[i], d[j] (d, read by every row, is
// no lane).
struct LsLaplacianDegFootprint {
  core::ReadExtent A, d;
  core::WriteExtent L;
};
inline LsLaplacianDegFootprint ls_laplacian_deg_footprint(std::int64_t n) {
  const std::int64_t nn = core::host_sat_mul(n, n);
  return {.A = core::lane_reads(nn), .d = core::reads(n), .L = core::lane_writes(nn)};
}
// d (n) = the column degrees of A.
void op_col_degree(const float* A, float* d, std::int64_t n);
// new[i] = the signed minimum of labels[i] and labels[j] over j with A[i,j] or A[j,i] not 0
// (NaN counts, j = i allowed).
void op_cc_step(const float* A, const std::int32_t* labels, std::int32_t* next, std::int64_t n);
// Rows of out (n × c): unlabelled (mask != 0) rows of P normalised, labelled rows of Y.
void op_lp_clamp(const float* P, const float* Y, const std::int32_t* mask, float* out, std::int64_t n,
                 std::int64_t c);
// Its footprint: row i of out from row i of P or of Y alone, read whole before it is stored
// (out exactly over P or Y is in place); the mask is read per row.
struct LpClampFootprint {
  core::ReadExtent P, Y, mask;
  core::WriteExtent out;
};
inline LpClampFootprint lp_clamp_footprint(std::int64_t n, std::int64_t c) {
  return {.P = core::row_reads(n, c), .Y = core::row_reads(n, c), .mask = core::reads(n), .out = core::row_writes(n, c)};
}
// out[e] = fl(fl(Y[e]) + fl(fl(X[e]) · alpha)), m elements.
void op_ls_clamp(const float* X, const float* Y, float* out, std::int64_t m, float alpha);
// Its footprint: out[e] from X[e] and Y[e] alone, lanes of m.
struct LsClampFootprint {
  core::ReadExtent X, Y;
  core::WriteExtent out;
};
inline LsClampFootprint ls_clamp_footprint(std::int64_t m) {
  return {.X = core::lane_reads(m), .Y = core::lane_reads(m), .out = core::lane_writes(m)};
}
// One PageRank step (the dangling mass formed once).
void op_pagerank_step(const float* P, const float* x, const float* v, const float* w, const std::int32_t* mask,
                      float* out, std::int64_t n, float alpha);
// Its footprint: every vertex reads all of P, x and the mask; out[i] reads v[i] and w[i] alone.
struct PagerankStepFootprint {
  core::ReadExtent P, x, v, w, mask;
  core::WriteExtent out;
};
inline PagerankStepFootprint pagerank_step_footprint(std::int64_t n) {
  return {.P = core::reads(core::host_sat_mul(n, n)),
          .x = core::reads(n),
          .v = core::lane_reads(n),
          .w = core::lane_reads(n),
          .mask = core::reads(n),
          .out = core::lane_writes(n)};
}

}  // namespace deruzo::x_neighbors::host_ops
