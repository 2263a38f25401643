#pragma once
// The layout stage of a UMAP fit: synchronous epochs of sampled attraction along the graph's
// edges and Philox-sampled repulsion, each epoch reading only the previous epoch's
// positions, each vertex writing only its own row. The bits do not depend on the worker
// count or on the order in which vertices are updated.
#include <cstdint>
#include <span>
#include <vector>

#include "umap/sparse_graph_cells.hpp"

namespace deruzo::umap::host {

// embedding: n_samples × n_components float32 (row-major); the graph's symmetrised CSR
// (validated here) gives the edges, rate = weight / largest weight. Refuses, in order, the
// "UMAP optimizer ..." checks (sizes, finite scalars, epochs and rate, sampling, curve, the
// graph's validation, a positive edge, a finite start), "UMAP device optimizer requires
// symmetric weights", then the checks of host_optimize_csr_layout. Returns a new list.
std::vector<float> host_optimize_sparse_layout(std::span<const float> embedding, const SparseFuzzySimplicialGraph& graph,
                                               std::int64_t n_samples, std::int64_t n_components,
                                               std::int64_t n_epochs, float learning_rate,
                                               std::int64_t negative_sample_rate, float repulsion_strength, float a,
                                               float b, std::uint64_t seed);

// The epochs over a filtered CSR (row_offsets: n + 1 uint32, columns and rates per edge).
// Refuses with the "UMAP device optimizer ..." messages (1 <= d <= 32, n >= 2, sizes, a
// non-empty edge list, scalars within int32, edges within uint32, positive epochs and rate).
std::vector<float> host_optimize_csr_layout(std::span<const float> embedding, std::span<const std::uint32_t> row_offsets,
                                            std::span<const std::uint32_t> columns, std::span<const float> rates,
                                            std::int64_t n, std::int64_t d, std::int64_t n_epochs,
                                            float learning_rate, std::int64_t negative_sample_rate,
                                            float repulsion_strength, float a, float b, std::uint64_t seed);

// The update of one vertex in one epoch: reads positions_in (n × D), writes row `vertex` of
// positions_out. D = 2 or 3 keep the coordinates in scalars; host_umap_vertex_rt takes any
// d in 1..32 in fixed 32-slot arrays. All forms give the same bits.
template <int D>
void host_umap_vertex(const float* positions_in, const std::uint32_t* row_offsets, const std::uint32_t* columns,
                      const float* rates, float* positions_out, std::int64_t vertex, std::int64_t n,
                      std::int64_t epoch, float alpha, std::int64_t negative_sample_rate, float cA, float cR, float a,
                      float b, std::uint64_t seed);
void host_umap_vertex_rt(const float* positions_in, const std::uint32_t* row_offsets, const std::uint32_t* columns,
                         const float* rates, float* positions_out, std::int64_t vertex, std::int64_t n,
                         std::int64_t epoch, float alpha, std::int64_t negative_sample_rate, float cA, float cR,
                         float a, float b, std::uint64_t seed, std::int64_t d);

// pow(D, b) of the layout for D > 0: portable_expf(b · portable_logf(D)); 1 for b = 0.
float umap_pow(float D, float b);

}  // namespace deruzo::umap::host
