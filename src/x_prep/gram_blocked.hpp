#pragma once
// Blocked Gram and per-class scatter matrices: a part pass of one partial per (row block,
// upper-triangle cell) and a fold over the blocks in block order. Each cell's partial is
// one unfused, flushed chain in row order, run on the GEMM engine's unfused steps: whole
// rows of a block together, the scatter's rows of each class gathered and centred first.
#include <cstdint>

namespace deruzo::x_prep::gram_blocked {

// Op 236, item (b, r, c) = (i div d², (i div d) mod d, i mod d): for c >= r, Σ over the
// rows of block b (B = p5 rows; X p0, N p1, d p2) of x_r·x_c, at p3 + i.
void gb_part_unit(std::int64_t i, float* a, const std::int32_t* p);
void gb_part_range(std::int64_t begin, std::int64_t end, float* a, const std::int32_t* p);
// Op 238, cell i of d × d (d = p2): Σ over the nb = p1 blocks of partial (b, min, max) at p0,
// to p3 + i.
void gb_fold_unit(std::int64_t i, float* a, const std::int32_t* p);
// Op 239, item (b, r, c): for c >= r and every class k < K = p4, Σ over the block's rows (B
// = p8) of class k (labels p3) of (x_r - m_kr)(x_c - m_kc), means p5, to p6 + ((b·K + k)·d
// + r)·d + c.
void qcb_part_unit(std::int64_t i, float* a, const std::int32_t* p);
void qcb_part_range(std::int64_t begin, std::int64_t end, float* a, const std::int32_t* p);
// Op 240, cell i = (k, r, c) of K = p2 matrices d × d (d = p3): Σ over nb = p1 blocks of the
// partial at p0, over the divisor p4 + k, to p5 + i.
void qcb_fold_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::gram_blocked
