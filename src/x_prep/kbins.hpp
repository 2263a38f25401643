#pragma once
// The discretiser: per-column bin edges (uniform, eleven quantile definitions, k-means,
// and the weighted quantile and k-means fits), near-equal edges collapsed, bin codes of
// values and bin centres of codes. Sums run in ascending row (position) order, so a
// column's edges do not depend on the worker count.
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::kbins {

// The slots of an op 25 record, p0 first.
struct KbinsEdgesSlots {
  std::int32_t sorted;      // sorted column block, N per column
  std::int32_t rows;        // N
  std::int32_t cols;        // d
  std::int32_t bins;        // float32 bin count n_i per column
  std::int32_t max_bins;    // S - 1: edge stride max_bins + 1, centre stride max_bins
  std::int32_t strategy;    // 0 uniform, 1, 2, 4..10 quantiles, 3 or < 0 k-means, 11 collapse the row
  std::int32_t stats;       // statistics block (rows 2, 3, 4: variance, min, max)
  std::int32_t edges_out;   // edge row per column
  std::int32_t counts_out;  // float32 edge count per column
  std::int32_t labels;      // k-means labels, N per column
  std::int32_t centres;     // k-means centres
};

// Op 25, item = column i (slots: KbinsEdgesSlots): the column's bin edges and their count.
void kbins_edges(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 26 record, p0 first.
struct KbinsCodesSlots {
  std::int32_t x;            // the values, row-major
  std::int32_t unused;       // not read
  std::int32_t cols;         // d
  std::int32_t edges;        // edge row per column
  std::int32_t edge_stride;  // the edge rows' stride
  std::int32_t counts;       // float32 edge count per column
  std::int32_t codes_out;    // float32 bin code per element
};

// Op 26, item = element i (column c = i mod cols) of x (slots: KbinsCodesSlots): the number
// of interior edges (row c of edges) at or below the value, at codes_out + i; NaN gives 0.
void kbins_codes_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 80 record, p0 first.
struct KbinsInverseSlots {
  std::int32_t codes;        // float32 bin codes, row-major
  std::int32_t unused;       // not read
  std::int32_t cols;         // d
  std::int32_t edges;        // edge row per column
  std::int32_t edge_stride;  // the edge rows' stride
  std::int32_t out;          // bin centre per element
};

// Op 80, item = element i of the codes (column i mod cols) (slots: KbinsInverseSlots): the
// centre of the code's bin from the column's edges, at out + i; a negative code gives NaN.
void kbins_inverse_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 96 record, p0 first.
struct KbinsGwSlots {
  std::int32_t positions;    // float32 position code per element, rows × cols
  std::int32_t rows;         // N
  std::int32_t cols;         // d
  std::int32_t weights;      // row weights
  std::int32_t weights_out;  // weight row per column, N apart
};

// Op 96, item = column i (slots: KbinsGwSlots): adds row k's weight (weights + k) into the
// weight row weights_out + i·N at the row's position code (positions + i + k·d), k = 0 ..
// N - 1. A position outside [0, N) is skipped.
void kbins_gw_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 97 record, p0 first.
struct KbinsWqSlots {
  std::int32_t sorted;     // sorted values (column i at i·N), then their weights ((d + i)·N)
  std::int32_t rows;       // N
  std::int32_t cols;       // d
  std::int32_t lens;       // float32 leading value count e_i per column
  std::int32_t bins;       // float32 bin count n_i per column
  std::int32_t max_bins;   // the level and edge rows' stride is max_bins + 1
  std::int32_t levels;     // level rows (percent)
  std::int32_t average;    // != 0: average with the next positive-weight value
  std::int32_t edges_out;  // edge rows
};

// Op 97, item = column i (slots: KbinsWqSlots): weighted quantile edges at the levels
// levels + i·(max_bins + 1) + r, r = 0 .. n_i, over the e_i leading sorted values and
// weights; written to edges_out + i·(max_bins + 1) + r.
void kbins_wq_unit(std::int64_t i, float* a, const std::int32_t* p);

// The slots of an op 98 record, p0 first.
struct KbinsWkmSlots {
  std::int32_t sorted;     // sorted values (column i at i·N), then their weights ((d + i)·N)
  std::int32_t rows;       // N
  std::int32_t cols;       // d
  std::int32_t lens;       // float32 leading value count e_i per column
  std::int32_t bins;       // float32 bin count n_i per column
  std::int32_t max_bins;   // edge stride max_bins + 1, centre stride max_bins
  std::int32_t variances;  // statistics block with the variances in row 2
  std::int32_t extremes;   // statistics block with the min and max in rows 3 and 4
  std::int32_t edges_out;  // edge rows
  std::int32_t centres;    // k-means centres
  std::int32_t labels;     // k-means labels, N per column
};

// Op 98, item = column i (slots: KbinsWkmSlots): weighted k-means edges into edges_out +
// i·(max_bins + 1); a constant column writes nothing.
void kbins_wkm_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::kbins
