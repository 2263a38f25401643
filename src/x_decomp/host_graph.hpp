#pragma once
// Shortest paths over a dense graph matrix (n × n float32, 0 no edge): its undirected edge
// list and the per-source heap search that the shortest-path entries run row by row.
#include <cstdint>
#include <vector>

namespace deruzo::x_decomp::host_graph {

// Compressed rows of the graph: for i != u, with a = flush(A[i][u]) and b = flush(A[u][i]),
// the edge i -> u has the smaller of the non-zero directions (one non-zero direction is
// enough; NaN counts as non-zero). Targets of a row ascend.
struct EdgeList {
  EdgeList(const float* matrix, std::int64_t n);
  std::vector<std::int64_t> offsets;  // n + 1
  std::vector<std::int64_t> targets;
  std::vector<float> weights;
};

// Row `source` of out (n × n): the shortest flushed-sum distances from source, -1 where no
// path settles (a negative or NaN tentative distance may stay). Ties between equal keys settle
// the lower node first. Returns the settled count, the source included. Writes that row only.
float dijkstra_heap_row(const EdgeList& edges, float* out, std::int64_t source, std::int64_t n);

}  // namespace deruzo::x_decomp::host_graph
