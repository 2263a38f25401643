#pragma once
// Internal to the host Cholesky: the blocked schedule of its panel rule and the kernels it
// runs. The rule fixes, for every entry, which reductions it takes and in which order (the
// trailing updates of the 32-column panels before it, in panel order, each a fused chain
// of 32 from +0 subtracted from the entry; then the entry's own panel step); any schedule
// that keeps those orders gives the same bits, so the panels are grouped into blocks of
// 256 columns whose trailing updates run as one product on the GEMM engine, and the
// factorisation of the next block runs beside the current block's trailing update.
#include <cstdint>

namespace deruzo::cholesky::host::blocked {

using i64 = std::int64_t;

inline constexpr i64 kPanel = 32;   // the rule's panel width
inline constexpr i64 kBlock = 256;  // columns factored between trailing updates

// Factors w (n × n, row-major; the jitter already on the diagonal) in place by the panel
// rule, on the lower triangle only. Returns 0, or the failed pivot's info (j + 1); then w
// holds exactly the state the rule has reached when it stops. Runs parallel tasks.
i64 factor_in_place(float* w, i64 n);

// The diagonal block of the panel [p, p + m) (m <= 32) by the rule's step: columns in
// order, each pivot the fused flushed chain from W[j, j] over k = p … j − 1, its square
// root by portable_sqrtf, then the block's rows below the pivot each by its chain and one
// flushed division. Returns 0, or p + j + 1 for the first pivot that is not above zero (the
// block then as the rule leaves it). The rows run in vector lanes, 8 or 16 at a time; the
// block's lower triangle is read into `x` transposed (x[k·32 + i] = W[p + i, p + k], zero
// past m) and written back from it.
i64 diag_panel_narrow(float* w, i64 n, i64 p, i64 m);
i64 diag_panel_wide(float* w, i64 n, i64 p, i64 m);
void panel_in(const float* w, i64 n, i64 p, i64 m, float* x);
void panel_out(const float* x, i64 m, float* w, i64 n, i64 p);

// For tests only: the rows and columns of one trailing-update unit (0 restores the
// default), so that small matrices reach every shape of the schedule. Set it between calls.
void _set_units_for_tests(i64 strip, i64 chunk);

// The panel step for rows [r0, r1) below the panel [p0, p0 + m) (its diagonal block
// already factored): W[i, j] = flush(flush(s) / W[j, j]) with s = W[i, j] less the fused,
// flushed chain over k = p0 … j − 1 of W[i, k]·W[j, k], columns j in order. Rows are
// independent; vector lanes run one row each.
void trsm_rows(float* w, i64 n, i64 p0, i64 m, i64 r0, i64 r1);
// Its 16-lane form, for AVX-512 hosts.
void trsm_rows_wide(float* w, i64 n, i64 p0, i64 m, i64 r0, i64 r1);

}  // namespace deruzo::cholesky::host::blocked
