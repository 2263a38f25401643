#pragma once
// Squared Euclidean distances of gathered rows, eight rows to a vector: each lane is one
// (query, row) pair whose chain runs over the features in ascending order, acc = +0, then
// diff = flush(q[j] - flush(x[j])), acc = flush(fma(diff, diff, acc)) with the query already
// flushed: the arithmetic of the k-NN graph rows and the CAGRA walk. Rows are read in place
// (row-major) and moved into lanes by in-register transposes, so no packed copy is made.
#include <cstdint>

namespace deruzo::x_ann::host {

// Eight rows against one query. A group of fewer rows repeats one of them; its extra lanes
// are computed and never read.
struct RowGroup {
  const float* query;    // d values, flushed
  const float* rows[8];  // d values each
  float* out;            // 8 distances, lane l for rows[l]
};

// Writes every group's 8 distances (d >= 1). With `plain` the flushes are dropped, which gives
// the same bits when every query and row value passes core::host_tile_flush_free (no flush
// of the chain can then fire). Runs the 16-lane form where core::wide_kernels() holds.
void row_group_distances(const RowGroup* groups, std::int64_t count, std::int64_t d, bool plain);

// The 16-lane form (row_groups_wide.cpp), for hosts where core::wide_kernels() holds: groups
// 2i and 2i + 1 share a vector, fastest when the two share their query. Same bits.
void wide_row_group_distances(const RowGroup* groups, std::int64_t count, std::int64_t d, bool plain);

}  // namespace deruzo::x_ann::host
