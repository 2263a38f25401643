#pragma once
// The interpreter's own primitive units: index gather, and the block passes over one long
// sorted vector (distinct-value runs, heads, negative counts) with the scan between them.
#include <cmath>

#include "core/record_slots.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::prims {

// Run key of a float32: equal exactly when the bits are equal or both are NaN, so -0.0
// and +0.0 stay apart and no flush applies.
inline std::uint32_t order_key(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  if (std::isnan(x)) return 0xFFFFFFFFu;
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Does position j start a run of the vector at base (its predecessor may lie in the
// previous block)?
inline bool run_head(const float* a, int64_t base, int64_t j) {
  return j == 0 || order_key(a[base + j]) != order_key(a[base + j - 1]);
}

// The slots of an op 114 record, p0 first.
struct IndexGatherSlots {
  std::int32_t indices;      // the int32 indices (item i at indices + i)
  std::int32_t width;        // K: the items per output row, and the index bound
  std::int32_t first_row;    // the first output row of the table rows
  std::int32_t table;        // the table (row t at table + t·table_width)
  std::int32_t table_width;  // its row width
  std::int32_t values;       // the per-index values
  std::int32_t out;          // the output (K columns)
};

// Op 114, item (q, c) = split(i, K = width) (slots: IndexGatherSlots): t = int32 at
// indices + i; for 0 <= t < K, the value values + t goes to out + i and row t of the table to
// column c of output rows first_row + q·table_width + k.
inline void index_gather_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IndexGatherSlots>(p);
  const int64_t K = rec.width;
  const auto [q, c] = split(i, K);
  const int64_t t = geti(a, int64_t{rec.indices} + i);
  if (t < 0 || t >= K) return;
  copy_bits(a, int64_t{rec.out} + i, int64_t{rec.values} + t);
  for (int64_t k = 0; k < rec.table_width; ++k)
    copy_bits(a, int64_t{rec.out} + (int64_t{rec.first_row} + q * rec.table_width + k) * K + c,
              int64_t{rec.table} + t * rec.table_width + k);
}

// The slots of an op 120, 122 or 123 record, p0 first: blocks of one long sorted vector.
struct BlockPassSlots {
  std::int32_t x;          // the vector
  std::int32_t len;        // N: its length
  std::int32_t block;      // B: the block length
  std::int32_t per_block;  // an int32 per block (at per_block + i): ops 120, 123 counts out, op 122 offsets in
  std::int32_t heads;      // op 122: the run heads out
};

// Op 120, item = block i of the vector (slots: BlockPassSlots): its run heads as an int32 at
// per_block + i.
inline void block_runs_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<BlockPassSlots>(p);
  const auto [b, e] = block_of(i, rec.len, rec.block);
  int32_t count = 0;
  for (int64_t j = b; j < e; ++j) count += run_head(a, rec.x, j) ? 1 : 0;
  seti(a, int64_t{rec.per_block} + i, count);
}

// The slots of an op 121 record, p0 first.
struct BlockScanSlots {
  std::int32_t counts;   // the int32 counts
  std::int32_t m;        // their number
  std::int32_t offsets;  // the int32 exclusive prefix sums out
  std::int32_t total;    // the total's cell
};

// Op 121, whole op (slots: BlockScanSlots): exclusive int64 prefix sums of the m int32 counts,
// low 32 bits to offsets + k; the total as a flushed float32 (caller's rounding) at total.
inline void block_scan_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<BlockScanSlots>(p);
  int64_t r = 0;
  for (int64_t k = 0; k < rec.m; ++k) {
    seti(a, int64_t{rec.offsets} + k, static_cast<int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(r))));
    r += geti(a, int64_t{rec.counts} + k);
  }
  const volatile int64_t total = r;  // converted at run time, under the caller's rounding mode
  a[rec.total] = flush(static_cast<float>(total));
}

// Op 122, same blocks as op 120 (slots: BlockPassSlots): each run head's bits go to heads +
// position, position starting at the block's int32 offset at per_block + i.
inline void block_heads_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<BlockPassSlots>(p);
  const auto [b, e] = block_of(i, rec.len, rec.block);
  int64_t pos = geti(a, int64_t{rec.per_block} + i);
  for (int64_t j = b; j < e; ++j)
    if (run_head(a, rec.x, j)) copy_bits(a, int64_t{rec.heads} + pos++, int64_t{rec.x} + j);
}

// Op 123, same blocks (slots: BlockPassSlots): the values below 0.0 that are not subnormal,
// as an int32 at per_block + i.
inline void block_neg_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<BlockPassSlots>(p);
  const auto [b, e] = block_of(i, rec.len, rec.block);
  int32_t count = 0;
  for (int64_t j = b; j < e; ++j) {
    const float x = a[int64_t{rec.x} + j];
    count += (x < 0.0f && flush(x) != 0.0f) ? 1 : 0;
  }
  seti(a, int64_t{rec.per_block} + i, count);
}

}  // namespace deruzo::x_prep::prims
