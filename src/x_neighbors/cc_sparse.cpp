/*
 * Turns a dense float matrix or a CSR matrix into two adjacency lists, one by row and one by
 * column, then lowers every vertex's label to the smallest among itself and its neighbours until a
 * round changes nothing. The lists are built by counting, prefix sum and fill, and the fill relies
 * on finding exactly the entries that were counted. Workers own disjoint vertex ranges, so they
 * share the lists and labels without locks. The entry points do their checks and list building
 * first, and _cc_rounds stores labels and rounds at its very end.
 */
#include "x_neighbors/cc_sparse.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "common/refusal.hpp"
#include "core/parallel.hpp"

namespace deruzo::x_neighbors::cc_sparse {

namespace {

// First value that no longer fits int32. Tests use >=, so n = 2^31 - 1 still passes.
constexpr std::int64_t kI32 = std::int64_t{1} << 31;
constexpr const char* kTooLarge = "connected components: the graph is too large for int32 indices";

// NaN is an edge; only the two zeros are not.
inline bool edge(float v) { return !(v == 0.0f); }

// Charges each vertex two passes over n entries, count and fill. For n = 256 that is 131072 units,
// just enough for two tasks; n = 255 stays serial.
std::int64_t dense_tasks(std::int64_t n) {
  return _cc_tasks(n, core::host_sat_mul(n, std::max<std::int64_t>(core::host_sat_mul(2, n), 1)));
}

// Serial exclusive prefix of the counts into start (n + 1 values); refuses past int32.
void prefix(const std::vector<std::int64_t>& count, _Adj& a, std::int64_t n) {
  // Counts {2, 0, 3} give start {0, 2, 2, 5}; an empty list shows as two equal neighbours.
  a.start.assign(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t i = 0; i < n; ++i) a.start[i + 1] = a.start[i] + count[i];
  // Tested before the index array is allocated, so an oversized graph costs no further memory.
  if (a.start[n] >= kI32) throw Refusal(kTooLarge);
  a.indices.assign(static_cast<std::size_t>(std::max<std::int64_t>(a.start[n], 1)), 0);
}

}  // namespace

std::int64_t _cc_tasks(std::int64_t n, std::int64_t work) {
  // The cutoff is twice the 65536 units per task below, so work that passes it allows at least two
  // tasks.
  if (n < 2 || work < 131072) return 1;
  return core::host_task_count(n, std::min<std::int64_t>(work / 65536, 1024));
}

_Adj _row_adj(const float* M, std::int64_t n) {
  if (n >= kI32) throw Refusal(kTooLarge);
  const std::int64_t tasks = dense_tasks(n);
  std::vector<std::int64_t> count(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0);
  core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const float* row = M + i * n;
      std::int64_t c = 0;
      // Adds the test as 0 or 1, so the count needs no branch per element.
      for (std::int64_t j = 0; j < n; ++j) c += edge(row[j]);
      count[i] = c;
    }
  });
  _Adj a;
  prefix(count, a, n);
  core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const float* row = M + i * n;
      // The prefix sum gives each row its own slice of indices, so workers can fill at the same
      // time without meeting.
      std::int64_t p = a.start[i];
      for (std::int64_t j = 0; j < n; ++j)
        if (edge(row[j])) a.indices[p++] = static_cast<std::int32_t>(j);
    }
  });
  return a;
}

_Adj _col_adj(const float* M, std::int64_t n) {
  if (n >= kI32) throw Refusal(kTooLarge);
  const std::int64_t tasks = dense_tasks(n);
  std::vector<std::int64_t> count(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0);
  // Workers split the columns, yet each one walks all rows in memory order. Every count[i]
  // therefore has a single writer.
  core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = 0; r < n; ++r) {
      const float* row = M + r * n;
      for (std::int64_t i = b; i < e; ++i) count[i] += edge(row[i]);
    }
  });
  _Adj a;
  prefix(count, a, n);
  core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
    // Next free slot of each column in [b, e), indexed from b. It is a copy because a.start must
    // keep the list beginnings for the rounds.
    std::vector<std::int64_t> cursor(a.start.begin() + b, a.start.begin() + e);
    for (std::int64_t r = 0; r < n; ++r) {
      const float* row = M + r * n;
      for (std::int64_t i = b; i < e; ++i)
        if (edge(row[i])) a.indices[cursor[i - b]++] = static_cast<std::int32_t>(r);
    }
  });
  return a;
}

void _cc_rounds(const _Adj& rows, const _Adj& cols, std::int32_t* labels, std::uint32_t* rounds, std::int64_t n) {
  const std::size_t len = static_cast<std::size_t>(std::max<std::int64_t>(n, 1));
  // Two label buffers: a round reads cur and writes next, so no vertex sees a label lowered in the
  // same round.
  std::vector<std::int32_t> cur(len, 0), next(len, 0);
  if (n > 0) std::memcpy(cur.data(), labels, static_cast<std::size_t>(n) * sizeof(std::int32_t));
  const std::int64_t E = core::host_sat_add(rows.start[n], cols.start[n]);
  // Estimated cost per vertex from the mean list length. With n = 1000 and E = 10000 it is 22, so
  // the work is 22000 units and one task runs.
  const std::int64_t per = core::host_sat_mul(2, E) / std::max<std::int64_t>(n, 1) + 2;
  const std::int64_t tasks = _cc_tasks(n, core::host_sat_mul(n, per));
  std::uint32_t count = 0;
  for (;;) {
    std::atomic<bool> changed{false};
    core::parallel_split(n, tasks, [&](std::int64_t b, std::int64_t e) {
      bool moved = false;
      for (std::int64_t i = b; i < e; ++i) {
        // Starting from the vertex's own label means labels can only fall, and a vertex without
        // neighbours keeps its own.
        std::int32_t m = cur[i];
        for (std::int64_t p = rows.start[i]; p < rows.start[i + 1]; ++p) m = std::min(m, cur[rows.indices[p]]);
        for (std::int64_t p = cols.start[i]; p < cols.start[i + 1]; ++p) m = std::min(m, cur[cols.indices[p]]);
        next[i] = m;
        moved |= m != cur[i];
      }
      // Relaxed order is enough for the flag: workers only ever set it to true, and it is tested
      // after parallel_split.
      if (moved) changed.store(true, std::memory_order_relaxed);
    });
    // On the path 0-1-2 with labels 0, 1, 2 the rounds give 0, 0, 1, then 0, 0, 0, then no change,
    // so count ends at 3.
    ++count;
    if (!changed.load()) break;
    cur.swap(next);
  }
  if (n > 0) std::memcpy(labels, cur.data(), static_cast<std::size_t>(n) * sizeof(std::int32_t));
  rounds[0] = count;
}

void cc_iterate_dense(const float* M, std::int32_t* labels, std::uint32_t* rounds, std::int64_t n) {
  const _Adj rows = _row_adj(M, n);
  const _Adj cols = _col_adj(M, n);
  _cc_rounds(rows, cols, labels, rounds, n);
}

void cc_iterate_csr(const std::int32_t* row_ptr, const std::int32_t* cols, std::int32_t* labels,
                    std::uint32_t* rounds, std::int64_t n, std::int64_t nnz) {
  if (n >= kI32) throw Refusal(kTooLarge);
  // With both ends fixed and no step down in between, every row range lies within the nnz entries.
  bool ok = row_ptr[0] == 0 && row_ptr[n] <= nnz;
  for (std::int64_t i = 0; ok && i < n; ++i) ok = row_ptr[i] <= row_ptr[i + 1];
  if (!ok) throw Refusal("connected components: the CSR row pointers must run non-decreasing from 0 to at most nnz");
  const std::int64_t stored = row_ptr[n];
  // Must precede the counting below, which uses each column as an array index. Entries past
  // row_ptr[n] belong to no row and are not looked at.
  for (std::int64_t e = 0; e < stored; ++e)
    if (cols[e] < 0 || cols[e] >= n) throw Refusal("connected components: a column index of the CSR adjacency is outside [0, n)");
  _Adj r;
  r.start.assign(row_ptr, row_ptr + n + 1);
  r.indices.assign(static_cast<std::size_t>(std::max<std::int64_t>(stored, 1)), 0);
  if (stored > 0) std::memcpy(r.indices.data(), cols, static_cast<std::size_t>(stored) * sizeof(std::int32_t));
  _Adj c;
  c.start.assign(static_cast<std::size_t>(n) + 1, 0);
  // Counts one slot to the right so that the running sum leaves list beginnings. Columns {1, 1, 0}
  // with n = 2 give {0, 1, 2}, then {0, 1, 3}.
  for (std::int64_t e = 0; e < stored; ++e) ++c.start[cols[e] + 1];
  for (std::int64_t i = 0; i < n; ++i) c.start[i + 1] += c.start[i];
  c.indices.assign(static_cast<std::size_t>(std::max<std::int64_t>(stored, 1)), 0);
  std::vector<std::int64_t> cursor(c.start.begin(), c.start.end() - 1);
  // Rows are visited in ascending order, so each column's list is ascending too. Duplicate entries
  // are kept; they cannot change a minimum.
  for (std::int64_t h = 0; h < n; ++h)
    for (std::int64_t p = r.start[h]; p < r.start[h + 1]; ++p)
      c.indices[cursor[r.indices[p]]++] = static_cast<std::int32_t>(h);
  _cc_rounds(r, c, labels, rounds, n);
}

}  // namespace deruzo::x_neighbors::cc_sparse
