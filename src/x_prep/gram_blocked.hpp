#pragma once
// Blocked Gram and per-class scatter matrices: a part pass of one partial per (row block,
// upper-triangle cell) and a fold over the blocks in block order. Each cell's partial is
// one unfused, flushed chain in row order, run on the GEMM engine's unfused steps: whole
// rows of a block together, the scatter's rows of each class gathered and centred first.
#include <cstdint>

namespace deruzo::x_prep::gram_blocked {

// The slots of an op 236 record, p0 first.
struct GbPartSlots {
  std::int32_t x;           // X, N rows × d, row-major
  std::int32_t rows;        // N
  std::int32_t dim;         // d
  std::int32_t partials;    // the partials (block b's d × d at partials + b·d²)
  std::int32_t unused;      // not read
  std::int32_t block_rows;  // B: the rows per block
};

// Op 236, item (b, r, c) = (i div d², (i div d) mod d, i mod d) (slots: GbPartSlots): for
// c >= r, Σ over the rows of block b of x_r·x_c, at partials + i.
void gb_part_unit(std::int64_t i, float* a, const std::int32_t* p);
void gb_part_range(std::int64_t begin, std::int64_t end, float* a, const std::int32_t* p);

// The slots of an op 238 record, p0 first.
struct GbFoldSlots {
  std::int32_t partials;  // op 236's partials
  std::int32_t blocks;    // nb: their blocks
  std::int32_t dim;       // d
  std::int32_t out;       // the Gram matrix, d × d
};

// Op 238, cell i of d × d (slots: GbFoldSlots): Σ over the nb blocks of partial (b, min, max),
// to out + i.
void gb_fold_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 239 record, p0 first.
struct QcbPartSlots {
  std::int32_t x;           // X, N rows × d, row-major
  std::int32_t rows;        // N
  std::int32_t dim;         // d
  std::int32_t labels;      // the row labels
  std::int32_t classes;     // K
  std::int32_t means;       // the class means, K × d
  std::int32_t partials;    // the partials ((b·K + k)·d + r)·d + c
  std::int32_t unused;      // not read
  std::int32_t block_rows;  // B: the rows per block
};

// Op 239, item (b, r, c) (slots: QcbPartSlots): for c >= r and every class k < K, Σ over the
// block's rows of class k of (x_r - m_kr)(x_c - m_kc), to partials + ((b·K + k)·d + r)·d + c.
void qcb_part_unit(std::int64_t i, float* a, const std::int32_t* p);
void qcb_part_range(std::int64_t begin, std::int64_t end, float* a, const std::int32_t* p);

// The slots of an op 240 record, p0 first.
struct QcbFoldSlots {
  std::int32_t partials;  // op 239's partials
  std::int32_t blocks;    // nb: their blocks
  std::int32_t classes;   // K
  std::int32_t dim;       // d
  std::int32_t divisors;  // the per-class divisors (class k at divisors + k)
  std::int32_t out;       // the K matrices, d × d each
};

// Op 240, cell i = (k, r, c) of K matrices d × d (slots: QcbFoldSlots): Σ over the nb blocks
// of the partial, over the class's divisor, to out + i.
void qcb_fold_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::gram_blocked
