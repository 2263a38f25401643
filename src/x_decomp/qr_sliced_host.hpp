#pragma once
// Explicit Householder QR in the geqrf / orgqr layout. The column reductions run over row
// slices of 512 whose partial results are folded pairwise in a fixed order, so the bits
// do not depend on the worker count. A large factorisation runs as owner-computed column
// blocks with look-ahead (x_decomp/column_lookahead.hpp), one parallel call in all; a tall
// one splits rows and columns both (x_decomp/qr_sliced_tiles.hpp).
#include <cstdint>
#include <vector>

namespace deruzo::x_decomp::qr_sliced_host {

// a (m × n, in place): R on and above the diagonal, reflector j's vector (without its
// implicit leading 1) below it; tau (min(m, n)) the reflector scales, 0 for a reflector
// not needed. Never refuses; m, n >= 1. Allocates its scratch once per call. `shared`: a
// and tau may meet (the caller's buffers do); on one worker the reflectors then go to all
// columns at once, one after another, so that every store and load of either lands in the
// order the one-worker result has always had.
void qs_geqrf_host(float* a, float* tau, std::int64_t m, std::int64_t n, bool shared = false);

// q (m × qc) = the first qc columns of H_0 · H_1 ⋯ H_{kk-1}, the reflectors of a (m × n)
// and tau as qs_geqrf_host leaves them. kk <= 0 gives the identity columns.
void qs_orgqr_host(const float* a, const float* tau, float* q, std::int64_t m, std::int64_t n, std::int64_t kk,
                   std::int64_t qc);

// part (nb × cols): part[b][j] = Σ over the rows i of slice b (rows p+1+512b ..) of
// flush(x[i][j0 + j]) · flush(a[i][p]) (flushed fused chain in row order); x has row
// length ldx, a row length lda. Slices in parallel above the work gate.
void _partials(const float* x, std::int64_t ldx, std::int64_t j0, const float* a, std::int64_t lda, std::int64_t p,
               std::int64_t m, std::int64_t cols, std::vector<float>& part);

// out[j] = the fold of part[0][j] .. part[nb-1][j] (strides 1, 2, 4, .., each sum flushed);
// +0 when nb = 0.
void _folds(const std::vector<float>& part, std::int64_t nb, std::int64_t cols, std::vector<float>& out);

}  // namespace deruzo::x_decomp::qr_sliced_host
