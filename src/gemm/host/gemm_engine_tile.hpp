#pragma once
// Internal to the GEMM units: the engine's packed layout, per-call job and the register
// tiles of its two vector widths (gemm_engine.cpp, gemm_engine_wide.cpp). Their scratch is
// kept per thread in core::KeptFloats' engine slots: fresh pages fault in one by one, and on
// moderate products those faults cost as much as the packing. Not a public interface.
#include <cstddef>
#include <cstdint>

#include "core/mxcsr.hpp"
#include "gemm/host/gemm_engine.hpp"

namespace deruzo::gemm::host::engine_detail {

using i64 = std::int64_t;

inline constexpr i64 kMr = 6;            // rows of a packed A block
inline constexpr i64 kNr = 16;           // columns of a packed B group
inline constexpr i64 kCell = kMr * kNr;  // floats of one slot cell (a block × a group)

using core::kDenormalFlag;
using core::kDenormalMask;
using core::read_csr;
using core::write_csr;

inline i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }

// Packed operands, segment by segment. A segment is a run of at most `seg` positions that
// never crosses a chain boundary; segment t is the s-th of chain c = t / spc. A: blocks of
// 6 rows, block b of segment t at (t·nblk + b)·seg·6, position-major (element (pp, r) at
// pp·6 + r), rows past m zero. B: groups of 16 columns, group g of segment t at
// (t·ng + g)·seg·16, element (pp, c) at pp·16 + c, columns past n zero. Every packed value
// is flushed, unless the product takes its operands as read (raw).
//
// Slot cells: each (block, group) of a task's window owns `1 + levels` cells of 6 × 16
// floats: the running chain value (parked between segments), then the fold's state (the
// in-order sum, or the binary-counter stack of the tree, level h at cell 1 + h).
struct Job {
  float* Ap;
  float* Bp;
  float* C;
  i64 crs, ccs;
  i64 m, n, k, kr;
  i64 chain, nchains, seg, spc, nseg;
  i64 nblk, ng;
  i64 levels;
  bool tree, accumulate;
  bool subtract;       // the chains are taken from flush(C) in order
  bool unfused;        // steps z = flush(flush(a·b) + z) instead of one fused multiply-add
  bool raw;            // operands packed as read, not flushed
  bool fast;           // the unflushed pass may be tried
  unsigned clean_csr;  // the caller's MXCSR with the denormal flag cleared
};

struct Segment {
  i64 chain, lo, len;  // len: positions below kr
  bool first, last, cut, empty;
};

inline Segment segment_of(const Job& j, i64 t) {
  Segment s{};
  s.chain = t / j.spc;
  const i64 within = t - s.chain * j.spc;
  const i64 chain_lo = s.chain * j.chain;
  const i64 chain_hi = chain_lo + j.chain < j.k ? chain_lo + j.chain : j.k;
  s.lo = chain_lo + within * j.seg;
  s.empty = s.lo >= chain_hi;
  const i64 hi = s.lo + j.seg < chain_hi ? s.lo + j.seg : chain_hi;
  const i64 hc = hi < j.kr ? hi : j.kr;
  s.len = hc > s.lo ? hc - s.lo : 0;
  s.first = within == 0;
  s.last = hi == chain_hi;
  s.cut = chain_hi > j.kr;
  return s;
}

// Rows and columns of block b and group g that lie inside C.
inline int real_rows(const Job& j, i64 b) { return static_cast<int>(j.m - b * kMr < kMr ? j.m - b * kMr : kMr); }
inline int real_cols(const Job& j, i64 g) { return static_cast<int>(j.n - g * kNr < kNr ? j.n - g * kNr : kNr); }

// flush(C) over block b × group g into `cell` (row r at r·stride), zeros outside C; and
// the cell's values back into C.
void output_cell(const Job& j, i64 b, i64 g, float* cell, i64 stride);
void store_cell(const Job& j, i64 b, i64 g, const float* cell, i64 stride = kNr);

inline float* a_slice(const Job& j, i64 t, i64 b) { return j.Ap + (t * j.nblk + b) * j.seg * kMr; }
inline float* b_slice(const Job& j, i64 t, i64 g) { return j.Bp + (t * j.ng + g) * j.seg * kNr; }

// The shape of the policy's product m × n × k (everything but the buffers and C's strides).
void shape_job(Job& j, const ChainPolicy& policy, i64 m, i64 n, i64 k, const EngineOptions& options);
// Floats of packed A (a multiple of 16) and of packed B for j.
i64 packed_a_floats(const Job& j);
i64 packed_b_floats(const Job& j);
// The engine's stages for drivers of their own: packing blocks [b0, b1) of A or groups
// [g0, g1) of B into j.Ap / j.Bp, and the tiles of blocks [b0, b1) × groups [g0, g1) (b0
// and g0 even) over all segments, on the calling thread, stored to j.C.
void run_tiles(const Job& j, i64 b0, i64 b1, i64 g0, i64 g1, bool strict);
// C (m × n) from `stored` partial products (part q at Z + q·m·n, row-major, free of
// subnormals) folded element by element in order from +0.0 (InOrder), by the balanced
// pairwise tree (Tree), or subtracted in order from flush(C) (Subtract); on up to `tasks`
// tasks. The tree's levels overwrite the partials.
void fold_parts(float* Z, i64 stored, i64 m, i64 n, ChainFold fold, Output C, i64 tasks);

// One register tile of one segment in the 16-lane form: rows 6·b … of blocks b and b + 1
// (rows: how many are real, 1 … 12), groups g and g + 1 (groups: 1 or 2). cells[h][q] is the
// park cell of block b + h and group g + q: the chain values on entry, on return their
// values after the segment's steps, flushed, with the bits of per-step flushing. With
// `whole_chain_tree` (a tree fold whose chains are one segment each) the chains start from
// +0.0 instead and their partials join the cells' tree stacks as end_chain would add them,
// so neither start_chain nor end_chain runs for them.
void wide_tile(const Job& j, i64 t, i64 len, i64 b, i64 g, int rows, int groups, float* const (&cells)[2][2],
               bool whole_chain_tree);

// Short chains folded in registers (gemm_engine_fold.cpp): when every chain is one packed
// segment, the fold is in order or subtracting, the steps are fused and no position is cut,
// a register tile keeps both the running chain and the element's fold, so no chain value
// is parked between chains.
bool fold_in_registers(const Job& j);
// Blocks [b0, b1) × groups [g0, g1) of C, under the MXCSR that tile_run prepared.
void fold_run(const Job& j, i64 b0, i64 b1, i64 g0, i64 g1);
// The 16-lane tile of that path: block b (6 rows) × groups g … g + groups − 1 (1 or 2).
// `start` holds the tile's start values (C, flushed on reading, or zeros; row r at r·ss);
// the results, flushed, go to `out` (row r at r·os), which may be `start` itself, with
// the bits of per-step flushing.
void wide_fold_tile(const Job& j, i64 b, i64 g, int groups, const float* start, i64 ss, float* out, i64 os);

}  // namespace deruzo::gemm::host::engine_detail
