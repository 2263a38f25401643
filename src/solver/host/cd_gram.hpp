#pragma once
// The Gram matrix of the coordinate-descent fit, computed in register tiles of cells over
// each group of eight leaves. Every cell keeps the leaf chains and the fold of cd_dot, so
// the tiles change which loads feed a chain, never a chain's operations.
#include <cstdint>

namespace deruzo::solver::host {

// Rows per task below which a pass stays on the calling thread: the task start costs more
// than the pass. Only the split changes, never an operation.
inline constexpr std::int64_t kCdRowsPerTask = 16384;

// Rows held in groups of eight interleaved leaves of length L among k (see cd_leaf_layout).
inline std::int64_t cd_grouped_rows(std::int64_t k, std::int64_t L) { return (k / L / 8) * 8 * L; }

// G[a·n_cols + b] = G[b·n_cols + a] = cd_dot(column a, column b, k) bit for bit, for every
// pair of the n_cols flushed columns in the leaf layout (column j at X + j·k). Cell tiles
// run on the parallel-for.
void cd_gram(const float* X, std::int64_t k, std::int64_t n_cols, float* G);

// Whether cd_gram takes its tiles (the shapes cd_gram_natural serves) rather than one
// cd_dot per cell.
bool cd_gram_tiled(std::int64_t k, std::int64_t n_cols);

// cd_gram of the n_cols + 1 columns [c_0 .. c_{n_cols-1}, y] laid out, without laying them
// out: c_j is column j of X in row order (at X + j·k), each value taken as
// flush(flush(x) - means[j]), or flush(x) when means is null; y holds its k values
// already in the leaf layout and flushed. G is (n_cols + 1)². Only where cd_gram_tiled.
void cd_gram_natural(const float* X, const float* means, const float* y, std::int64_t k, std::int64_t n_cols,
                     float* G);

namespace detail {

// Positions [lo, hi) (of L) of the eight leaf chains of the group of rows [base, base + 8·L)
// (position p at a[i] + base + 8·p: base may be negative when a[i] holds only [lo, hi)) of every cell of a tile, cell (i, j) of column a[i] and column b[j] at slot i·tb + j. The
// chains start from +0.0 when lo is 0, else from the values at carry + slot·8. With folded
// null they are stored back there; otherwise (hi = L) the first three levels of the balanced
// fold of the cell's eight leaves go to folded[slot] and carry is left as it was. Each
// width has its own tile shape.
using GramTileKernel = void (*)(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                                std::int64_t hi, float* carry, float* folded);
inline constexpr int kTileA8 = 3, kTileB8 = 4;
// r[i] = flush(fma(x[i], w, r[i])) for i < n, sixteen lanes at a time (AVX-512 hosts).
void axpy_rows_wide(const float* x, float w, float* r, std::int64_t n);
inline constexpr int kTileA16 = 6, kTileB16 = 8;
void gram_tile_wide(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                    std::int64_t hi, float* carry, float* folded);
// The same chains with no flush: bit for bit gram_tile_wide wherever no chain value is
// subnormal.
void gram_tile_wide_unflushed(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                              std::int64_t hi, float* carry, float* folded);
// The same two over a natural slice's paired columns (cd_gram.cpp's slice_offset): each
// pointer at position lo, a position's eight values every sixteen floats, and at the even
// places of b the start of a pair, read sixteen at once; base unused.
void gram_tile_wide_paired(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                           std::int64_t hi, float* carry, float* folded);
void gram_tile_wide_paired_unflushed(const float* const* a, const float* const* b, std::int64_t base,
                                     std::int64_t lo, std::int64_t hi, float* carry, float* folded);

}  // namespace detail

}  // namespace deruzo::solver::host
