#pragma once
// The interpreter's own array building blocks: stable grouping by code (count, column
// scan, vector scan, scatter), row gather, bounded draws, column compaction counts, row
// scans, transposition, value flags and column normalisation.
#include <cmath>

#include "core/record_slots.hpp"
#include "core/splitmix64.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::py2dizu {

// The slots of an op 200 or 203 record, p0 first (op 200 reads values .. counters).
struct P2vCodeSlots {
  std::int32_t values;    // the codes (as float32 values)
  std::int32_t count;     // their count
  std::int32_t codes;     // valid codes are 0 <= c < codes
  std::int32_t chunk;     // elements per chunk
  std::int32_t counters;  // int32 counter (or cursor) of chunk i, code c at counters + i·codes + c
  std::int32_t starts;    // int32 start of each code's group
  std::int32_t out;       // int32 element indices out
};

// Op 200 (slots: P2vCodeSlots), item = chunk i of `chunk` elements among `count`: each
// valid code 0 <= c < codes of the values adds one to the int32 counter
// counters + i·codes + c.
inline void p2v_code_count_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vCodeSlots>(p);
  const auto [b, e] = block_of(i, rec.count, rec.chunk);
  for (int64_t j = b; j < e; ++j) {
    const int64_t c = fcode(a[int64_t{rec.values} + j]);
    if (c >= 0 && c < rec.codes) {
      const int64_t slot = int64_t{rec.counters} + i * rec.codes + c;
      seti(a, slot, static_cast<int32_t>(getu(a, slot) + 1u));
    }
  }
}

// Running int32 totals over `count` slots `stride` apart from `first`; the total goes to `total`.
inline void exclusive_scan(float* a, int64_t first, int64_t count, int64_t stride, int64_t total) {
  std::uint32_t run = 0;
  for (int64_t k = 0; k < count; ++k) {
    const int64_t s = first + k * stride;
    const std::uint32_t v = getu(a, s);
    seti(a, s, static_cast<int32_t>(run));
    run += v;
  }
  seti(a, total, static_cast<int32_t>(run));
}

// The slots of an op 201 record, p0 first.
struct P2vColScanSlots {
  std::int32_t counts;  // the int32 matrix, scanned in place
  std::int32_t rows;    // its rows
  std::int32_t stride;  // its row stride
  std::int32_t totals;  // column totals out
};

// Op 201, item = column i of the int32 matrix (slots: P2vColScanSlots); total at
// totals + i.
inline void p2v_col_scan_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vColScanSlots>(p);
  exclusive_scan(a, int64_t{rec.counts} + i, rec.rows, rec.stride, int64_t{rec.totals} + i);
}

// The slots of an op 202 record, p0 first.
struct P2vVecScanSlots {
  std::int32_t values;   // the int32 values
  std::int32_t count;    // their count
  std::int32_t out;      // running totals out
  std::int32_t numbers;  // the values as float32 numbers out (negative: none)
};

// Op 202, whole op (slots: P2vVecScanSlots): running totals of the `count` int32 values
// into out (slot k read before it is written); when numbers >= 0 each value as a float32
// number at numbers + k.
inline void p2v_vec_scan_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vVecScanSlots>(p);
  std::uint32_t run = 0;
  for (int64_t k = 0; k < rec.count; ++k) {
    const int32_t v = geti(a, int64_t{rec.values} + k);
    seti(a, int64_t{rec.out} + k, static_cast<int32_t>(run));
    if (rec.numbers >= 0) a[int64_t{rec.numbers} + k] = static_cast<float>(v);
    run += static_cast<std::uint32_t>(v);
  }
}

// Op 203 (slots: P2vCodeSlots), chunks as op 200: element j with valid code c goes to
// out + I[starts + c] + cursor, the cursor being the int32 at counters + i·codes + c, then
// advanced.
inline void p2v_code_scatter_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vCodeSlots>(p);
  const auto [b, e] = block_of(i, rec.count, rec.chunk);
  for (int64_t j = b; j < e; ++j) {
    const int64_t c = fcode(a[int64_t{rec.values} + j]);
    if (c < 0 || c >= rec.codes) continue;
    const int64_t cur = int64_t{rec.counters} + i * rec.codes + c;
    const int32_t pos = geti(a, cur);
    seti(a, int64_t{rec.out} + geti(a, int64_t{rec.starts} + c) + pos, static_cast<int32_t>(j));
    seti(a, cur, static_cast<int32_t>(static_cast<std::uint32_t>(pos) + 1u));
  }
}

// The slots of an op 204 record, p0 first.
struct P2vRowGatherSlots {
  std::int32_t x;        // the matrix
  std::int32_t cols;     // its columns m
  std::int32_t indices;  // int32 row indices
  std::int32_t out;      // the gathered rows out
};

// Op 204, item (row, col) = split(i, m = cols) (slots: P2vRowGatherSlots): bits of
// x + I[indices + row]·m + col to out + i.
inline void p2v_row_gather_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vRowGatherSlots>(p);
  const auto [row, col] = split(i, rec.cols);
  const int64_t r = geti(a, int64_t{rec.indices} + row);
  copy_bits(a, int64_t{rec.out} + i, int64_t{rec.x} + r * rec.cols + col);
}

// A 64-bit value held in the slot pair k (low word), k + 1 (high word).
inline std::uint64_t get_u64(const float* a, int64_t k) {
  return static_cast<std::uint64_t>(getu(a, k)) | (static_cast<std::uint64_t>(getu(a, k + 1)) << 32);
}

// The slots of an op 205 record, p0 first.
struct P2vRandBelowSlots {
  std::int32_t seed;   // 64-bit seed (slot pair)
  std::int32_t bound;  // draws below it (0: all 0)
  std::int32_t out;    // int32 draws out
};

// Op 205 (slots: P2vRandBelowSlots): mix(seed + (i + 1)·G) mod bound as an int32 at
// out + i (bound = 0 stores 0).
inline void p2v_rand_below_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vRandBelowSlots>(p);
  const std::uint64_t z =
      core::splitmix64_mix(get_u64(a, rec.seed) + static_cast<std::uint64_t>(i + 1) * core::kSplitMix64Gamma);
  const auto bound = static_cast<std::uint64_t>(static_cast<int64_t>(rec.bound));
  seti(a, int64_t{rec.out} + i, bound == 0 ? 0 : static_cast<int32_t>(static_cast<std::uint32_t>(z % bound)));
}

// The slots of an op 206 or 208 record, p0 first (op 206 reads x .. counts).
struct P2vSelSlots {
  std::int32_t x;       // the matrix
  std::int32_t rows;    // its rows
  std::int32_t stride;  // its row stride
  std::int32_t chunk;   // rows per chunk
  std::int32_t chunks;  // chunks per column
  std::int32_t mode;    // 0: non-NaN values; else values with a positive int32 pattern
  std::int32_t counts;  // int32 per item: op 206's counts out, op 208's starts
  std::int32_t out;     // op 208's packed area (out + col·rows + start)
};

// Op 206 (slots: P2vSelSlots), item (column c, chunk b) = split(i, chunks), rows
// [b·chunk, min(b·chunk + chunk, rows)): the entries not NaN (and, when mode != 0, with a
// positive int32 pattern) as an int32 at counts + i.
inline void p2v_sel_count_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vSelSlots>(p);
  const auto [c, b] = split(i, rec.chunks);
  const auto [lo, hi] = block_of(b, rec.rows, rec.chunk);
  int32_t count = 0;
  for (int64_t r = lo; r < hi; ++r) {
    const int64_t k = int64_t{rec.x} + r * rec.stride + c;
    count += !std::isnan(a[k]) && (rec.mode == 0 || geti(a, k) > 0) ? 1 : 0;
  }
  seti(a, int64_t{rec.counts} + i, count);
}

// The slots of an op 207 record, p0 first.
struct P2vRowScanSlots {
  std::int32_t counts;  // the int32 matrix, scanned in place
  std::int32_t cols;    // entries per row
  std::int32_t totals;  // row totals out
};

// Op 207, item = row i of the int32 matrix (slots: P2vRowScanSlots); total at totals + i.
inline void p2v_row_scan_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vRowScanSlots>(p);
  exclusive_scan(a, int64_t{rec.counts} + i * rec.cols, rec.cols, 1, int64_t{rec.totals} + i);
}

// The slots of an op 209 record, p0 first.
struct P2vTransposeSlots {
  std::int32_t x;       // the matrix
  std::int32_t rows;    // its rows m
  std::int32_t stride;  // its row stride
  std::int32_t out;     // the transpose out
};

// Op 209, item (c, r) = split(i, m = rows) (slots: P2vTransposeSlots): bits of
// x + r·stride + c to out + i.
inline void p2v_transpose_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vTransposeSlots>(p);
  const auto [c, r] = split(i, rec.rows);
  copy_bits(a, int64_t{rec.out} + i, int64_t{rec.x} + r * rec.stride + c);
}

// The slots of an op 210 record, p0 first.
struct P2vHasValueSlots {
  std::int32_t x;       // the matrix
  std::int32_t unused;  // not read
  std::int32_t cols;    // its columns m
  std::int32_t value;   // the value sought (as float32)
  std::int32_t mask;    // column mask (negative: none)
  std::int32_t out;     // flags out
};

// Op 210, item = row i of m = cols values (slots: P2vHasValueSlots): 1.0 at out + i when a
// flushed entry equals float32(value) (NaN never) where the mask (mask >= 0) is nonzero
// after flushing, else 0.0.
inline void p2v_has_value_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vHasValueSlots>(p);
  const int64_t m = rec.cols;
  bool hit = false;
  if (m > 0) {
    const float v = static_cast<float>(rec.value);
    for (int64_t k = 0; k < m && !hit; ++k)
      hit = flush(a[int64_t{rec.x} + i * m + k]) == v &&
            (rec.mask < 0 || !(flush(a[int64_t{rec.mask} + k]) == 0.0f));
  }
  a[int64_t{rec.out} + i] = hit ? 1.0f : 0.0f;
}

// The slots of an op 212 record, p0 first.
struct P2vColNormSlots {
  std::int32_t x;    // the m × m matrix, normalised in place
  std::int32_t dim;  // m
};

// Op 212, item = column i of the m × m matrix (m = dim; slots: P2vColNormSlots), in place:
// with sum the float32 running sum of the flushed entries in row order, a positive sum
// turns every entry x into flush(flush(x) / sum).
inline void p2v_col_norm_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vColNormSlots>(p);
  const int64_t m = rec.dim;
  if (m <= 0) return;
  float sum = 0.0f;
  for (int64_t k = 0; k < m; ++k) sum += flush(a[int64_t{rec.x} + k * m + i]);
  if (!(sum > 0.0f)) return;
  for (int64_t k = 0; k < m; ++k) {
    float& x = a[int64_t{rec.x} + k * m + i];
    x = flush(flush(x) / sum);
  }
}

}  // namespace deruzo::x_prep::py2dizu
