#pragma once
// The kernel PCA steps of the proximity module: centring, scaling, the column sign rule,
// eigenvalue scaling, the projection of new rows, and the symmetric eigen-decomposition.
// Float32 buffers, row-major; operands and results flushed on the bits. Nothing here
// refuses except op_eigh; the entries check that every count fits int64.
#include <cstdint>

#include "core/footprint.hpp"
#include "x_neighbors/in_order.hpp"

namespace deruzo::x_neighbors::kpca_host {

// out (R × C) cell (a, b) = flush(g[0] + flush(flush(K - cm[b]) - rm[a])); out may be K.
// One item per cell on host_ops::_items.
void op_kpca_center(const float* K, const float* cm, const float* rm, const float* g, float* out, std::int64_t R,
                    std::int64_t C);
// Its footprint: cell i of out from cell i of K, its column's and its row's means and the
// grand mean (out exactly over K is in place); nothing is read without a cell.
struct KpcaCenterFootprint {
  core::ReadExtent K, cm, rm, g;
  core::WriteExtent out;
};
inline KpcaCenterFootprint kpca_center_footprint(std::int64_t R, std::int64_t C) {
  const bool any = R >= 1 && C >= 1;
  const std::int64_t cells = any ? core::host_sat_mul(R, C) : 0;
  return {.K = core::lane_reads(cells),
          .cm = core::when(any, core::reads(C)),
          .rm = core::when(any, core::reads(R)),
          .g = core::when(any, core::reads(1)),
          .out = core::lane_writes(cells)};
}
// out[i] = flush(flush(x[i]) / flush(s)); out may be x.
void op_scale_div(const float* x, float* out, std::int64_t N, float s);
// Its footprint: out[i] from x[i] alone, lanes of N.
struct ScaleDivFootprint {
  core::ReadExtent x;
  core::WriteExtent out;
};
inline ScaleDivFootprint scale_div_footprint(std::int64_t N) { return {.x = core::lane_reads(N), .out = core::lane_writes(N)}; }
// Per column of U (m × k): the first entry of largest magnitude (NaN never wins) made
// non-negative by flipping the sign bits of the whole column; in place.
void op_svd_flip(float* U, std::int64_t m, std::int64_t k);
// out (R × C) = A · sqrt(lam[col]) (mode 0) or A / sqrt(lam[col]) (mode != 0), flushed;
// +0 where lam is not > 0. out may be A.
void op_kpca_alpha_scale(const float* A, const float* lam, float* out, std::int64_t R, std::int64_t C,
                         std::int64_t mode);
// Its footprint: cell i of out from cell i of A and its column's eigenvalue (out exactly over
// A is in place); nothing is read without a cell.
struct KpcaAlphaScaleFootprint {
  core::ReadExtent A, lam;
  core::WriteExtent out;
};
inline KpcaAlphaScaleFootprint kpca_alpha_scale_footprint(std::int64_t R, std::int64_t C) {
  const bool any = R >= 1 && C >= 1;
  const std::int64_t cells = any ? core::host_sat_mul(R, C) : 0;
  return {.A = core::lane_reads(cells), .lam = core::when(any, core::reads(C)), .out = core::lane_writes(cells)};
}

// Rows per block of op_kpca_transform: max(1, min(nq, 2^24 div max(nf, 1))).
std::int64_t kpca_block_rows(std::int64_t nq, std::int64_t nf);
// Y (nq × k) = centred kernel of the new rows Q (nq × d) against the fit rows X (nf × d),
// times P (nf × k), block of rows by block of rows. Kind 100: Q already holds the kernel
// rows (nq × nf, d == nf) and X is not read. Row means are flush(row sum / flush(div)).
// Form::plain: the kernel rows and the product cell by cell (iter_host's plain forms).
// Form::in_order: a block reads Q, X and cm before its product stores, so only the product
// of a block whose scores reach P runs cell by cell (and X is packed again after a block
// stored over it).
void op_kpca_transform(const float* Q, const float* X, const float* cm, const float* g, const float* P, float* Y,
                       std::int64_t nq, std::int64_t nf, std::int64_t d, std::int64_t k, std::int64_t kind,
                       std::int64_t degree, float gamma, float coef0, float div, Form form = Form::fast);

// The symmetric eigen-decomposition of A (n × n, both triangles read) into w (n, ascending)
// and V (n × n, unit columns): the decomposition of x_decomp's eigh. Refuses n outside
// [1, 46340] and an unconverged result, before w and V are written.
void op_eigh(const float* A, float* w, float* V, std::int64_t n);
// A is copied before w or V is stored.
inline constexpr bool op_eigh_reads_first = true;

}  // namespace deruzo::x_neighbors::kpca_host
