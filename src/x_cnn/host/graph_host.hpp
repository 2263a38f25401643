#pragma once
// Graph layers over packed CSR arrays: SpMM in four modes, SAGE max aggregation and row L2
// normalisation (forward and backward), the CSR build from edge lists, self loops and the
// GCN normalisation. Every output item is one fixed sequence of flushed float32 operations,
// so any worker count gives the same bits.
//
// Packed CSR (int32, n + 1 + 2·nnz): row offsets rowptr[0..n] (0, ..., nnz, never
// decreasing), then the column of every edge position, then its row; ids in [0, n).
// Features are n × F float32, row-major. The callers check the CSR and every size first.
#include <cstdint>
#include <vector>

namespace deruzo::x_cnn::host::graph_host {

// mode 0: Σ w[e]·x[col[e]]; 1: Σ x[col[e]] / count; 2: Σ x[col[e]] / w[e]; 3: x[r] / count;
// a row without edges gives +0.0. Returns n·F values.
std::vector<float> spmm_host(const std::vector<float>& w, const std::vector<float>& x,
                             const std::vector<std::int32_t>& csr, std::int64_t n, std::int64_t F, std::int64_t mode);

// kind 0 SAGE max forward (c receives the maxima and tie counts, 2·n·F), 1 its backward
// (a = forward input, b = dy, c = the forward's maxima and counts), 2 L2 row normalisation
// forward (c receives the n clamped norms), 3 its backward (a = forward output, b = dy,
// c = the norms). Returns the n·F computed values followed by all of c.
std::vector<float> graph_op_host(const std::vector<float>& a, const std::vector<float>& b, std::vector<float> c,
                                 const std::vector<std::int32_t>& csr, std::int64_t n, std::int64_t F,
                                 std::int64_t kind);

// Stable counting sorts (destination, then source): out gets the packed CSR of the nnz edges,
// perm[p] the input index of the edge at CSR position p. Ids must lie in [0, n).
void csr_build_host(const std::int32_t* src, const std::int32_t* dst, std::int64_t nnz, std::int64_t n,
                    std::int32_t* out, std::int32_t* perm);

// Copies the edges that are not self loops, appends (j, j, fill) for every node j < n, then
// gives node i's loop the weight of its last input self loop. Returns the kept count (the
// outputs hold kept + n edges). Ids must lie in [0, n).
std::int64_t gcn_loops_host(const std::int32_t* src, const std::int32_t* dst, const float* w, std::int64_t nnz,
                            std::int64_t n, std::int32_t* src_out, float fill, std::int32_t* dst_out, float* w_out);

// w[e] · deg(col)^-1/2 · deg(row)^-1/2 for the nnz weights in CSR order; deg(r) is the flushed
// sum of row r's weights, a degree that is not positive gives the factor +0.0.
std::vector<float> gcn_norm_host(const std::vector<float>& w, const std::vector<std::int32_t>& csr, std::int64_t n,
                                 std::int64_t nnz);

}  // namespace deruzo::x_cnn::host::graph_host
