#pragma once
// Dense neighbour graphs of the embeddings (n × n float32 matrices, 0 no edge, 1e-10 an edge
// of length zero): k-nearest selection, graphs from neighbour lists and radii, geodesics
// through radius neighbours, I - W, connected components and the edges joining them.
// Serial on the calling thread; callers check sizes, addresses and index ranges first.
#include <cstdint>

namespace deruzo::x_decomp::graph_host {

// Float32 bits 0x2EDBE6FF: the weight that keeps a zero-length edge visible.
inline constexpr float kZeroEdge = 1e-10f;

// Per row of d (rows × cols): the K = k + self smallest flushed values (ties to the lower
// column, a value equal to the K-th not taken); written to idx / dist (rows × k) in order,
// the row's own column passed over when self. cols >= K (checked by the caller).
void knn(const float* d, float* idx, float* dist, std::int64_t rows, std::int64_t cols, std::int64_t k, bool self);
// out (n × n) zero-filled, then out[i][trunc(idx[i][j])] = dist[i][j] (1e-10 when zero or
// subnormal); negative indices passed over, the later of repeated ones wins. Indices < n.
void knn_dense(const float* idx, const float* dist, float* out, std::int64_t n, std::int64_t k);
// out (n × n): D[i][j] where flush(D[i][j]) <= r off the diagonal (1e-10 for a zero), else 0.
void radius(const float* d, float* out, std::int64_t n, float r);
// out (n × m): min over t with flush(Q[i][t]) <= r of flush(Q[i][t] + G[t][j]), 0 when none.
void radius_geo(const float* q, const float* g, float* out, std::int64_t n, std::int64_t m, float r);
// out (n × n) = I - W with W's rows scattered from (idx, w) (n × k); repeats accumulate,
// negative indices passed over. Indices < n.
void lle_iw(const float* idx, const float* w, float* out, std::int64_t n, std::int64_t k);
// Labels (n) of the connected components of a (n × n, any non-zero an edge in either
// direction), numbered by their smallest node. Returns the count.
std::int64_t components(const float* a, float* labels, std::int64_t n);
// Writes, for every pair of components a < b (labels truncated, in [0, h)), the shortest
// d-edge between them into graph both ways (1e-10 for a zero). h <= 1 writes nothing.
void join(float* graph, const float* d, const float* labels, std::int64_t n, std::int64_t h);

}  // namespace deruzo::x_decomp::graph_host
