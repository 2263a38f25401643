#pragma once
// Connected components by synchronous label minimisation. Every stored entry (i, j) joins
// i and j both ways, so the result is the weakly connected components; each vertex ends
// with the smallest starting label of its component. Rounds read only the previous round's
// labels, so labels and round count are the same for every worker count.
#include <cstdint>
#include <vector>

namespace deruzo::x_neighbors::cc_sparse {

// Compressed adjacency: the neighbours of vertex i are indices[start[i] .. start[i+1]);
// start has n + 1 values from 0, indices at least one element.
struct _Adj {
  std::vector<std::int64_t> start;
  std::vector<std::int32_t> indices;
};

// Out-neighbours (row adjacency) and in-neighbours (column adjacency, rows ascending) of
// the dense n × n float32 matrix M (row-major); an entry is an edge when it is not 0 (NaN
// is). Refuses "connected components: the graph is too large for int32 indices" when
// n ≥ 2^31 or the matrix holds 2^31 or more nonzeros.
_Adj _row_adj(const float* M, std::int64_t n);
_Adj _col_adj(const float* M, std::int64_t n);

// Runs the rounds from labels (n int32, in/out) and writes the round count, the final
// round that changed nothing included.
void _cc_rounds(const _Adj& rows, const _Adj& cols, std::int32_t* labels, std::uint32_t* rounds, std::int64_t n);

// Dense form: both adjacencies of M, then the rounds. Every refusal comes before labels
// or rounds are written.
void cc_iterate_dense(const float* M, std::int32_t* labels, std::uint32_t* rounds, std::int64_t n);
// The adjacency lists and a copy of the labels are built before labels and rounds are
// stored, last.
inline constexpr bool cc_iterate_dense_reads_first = true;

// CSR form: row_ptr (n + 1 int32), cols (nnz int32); every stored entry is an edge.
// Refuses, in this order and before anything is written:
//   "connected components: the graph is too large for int32 indices" (n ≥ 2^31),
//   "connected components: the CSR row pointers must run non-decreasing from 0 to at most nnz",
//   "connected components: a column index of the CSR adjacency is outside [0, n)".
void cc_iterate_csr(const std::int32_t* row_ptr, const std::int32_t* cols, std::int32_t* labels,
                    std::uint32_t* rounds, std::int64_t n, std::int64_t nnz);
// The lists are checked and copied, with the labels, before labels and rounds are stored,
// last.
inline constexpr bool cc_iterate_csr_reads_first = true;

// Task count of a pass over n vertices costing `work` units in all: 1 below 131072 units
// or for n < 2, else the requested workers clamped to [1, min(n, work / 65536, 1024)].
std::int64_t _cc_tasks(std::int64_t n, std::int64_t work);

}  // namespace deruzo::x_neighbors::cc_sparse
