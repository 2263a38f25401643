#pragma once
// The host graph executor and the PageRank programs that run on it. A launch's items are
// independent (each writes its own outputs, or the same flag value), so large launches are
// split over workers and small ones run on the calling thread, with the same bits.
#include <cstdint>
#include <vector>

#include "x_neighbors/graph_par.hpp"

namespace deruzo::x_neighbors::graph_host {

class GraphCpu {
 public:
  // mat: an external n × n float32 matrix for the dense kernels, or nullptr.
  explicit GraphCpu(const float* mat = nullptr);
  // Frees the current arena and allocates zeroed regions for the layout.
  graph_par::GA alloc(const graph_par::Lay& lay);
  // Kernel kind over items 0 .. n-1; kinds without a body here (the community-detection
  // kernels) and kinds outside 0 .. 49 do nothing.
  void run(std::int64_t kind, std::int64_t n, graph_par::GA ga);
  std::int32_t get_i(std::int64_t slot, std::int64_t j);
  float get_f(std::int64_t slot, std::int64_t j);
  std::vector<std::int32_t> get_is(std::int64_t slot, std::int64_t count);
  std::vector<float> get_fs(std::int64_t slot, std::int64_t count);
  void up_f(std::int64_t slot, const float* src, std::int64_t count);
  void up_i(std::int64_t slot, const std::int32_t* src, std::int64_t count);
  void down_i(std::int64_t slot, std::int32_t* dst, std::int64_t count);

 private:
  void items(std::int64_t kind, std::int64_t begin, std::int64_t end, const graph_par::GA& ga) const;
  std::int64_t at(std::int64_t slot, std::int64_t j, std::int64_t count, std::size_t region) const;
  std::vector<float> f_;
  std::vector<std::int32_t> i_;
  std::vector<std::int64_t> l_;
  std::vector<std::int64_t> off_;
  const float* mat_;
};

// PageRank on a CSR graph (rows are sources): row_ptr (n + 1 int32), cols (nnz int32),
// weights (nnz float32, read when weights_present), ranks (n, start when read, result),
// pers, dang (n), info (2 int32) = [updates, converged]. Tolerance bits tol_high·2^32 +
// tol_low. Refuses, in order, before ranks or info are written:
//   "PageRank: the graph is too large for int32 indices" (n ≥ 2^31),
//   "PageRank: the CSR row pointers must run non-decreasing from 0 to nnz",
//   "PageRank: a column index of the CSR adjacency is outside [0, n)",
//   "PageRank: the CSR adjacency's columns must be strictly ascending within every row
//    (scipy: A.sort_indices(), and no duplicate entries)".
void op_pr_csr(const std::int32_t* row_ptr, const std::int32_t* cols, const float* weights, float* ranks,
               const float* pers, const float* dang, std::int32_t* info, std::int64_t n, std::int64_t nnz,
               std::int64_t weights_present, std::int64_t max_iter, std::int64_t tol_high, std::int64_t tol_low,
               std::int64_t unweighted, std::int64_t uniform_start, std::int64_t uniform_pers,
               std::int64_t uniform_dang, float alpha);
// Every input is checked and uploaded to the graph program before the ranks and info are
// stored, last.
inline constexpr bool op_pr_csr_reads_first = true;

// PageRank on a dense n × n adjacency (an entry not 0 is an edge, NaN included), compressed
// into destination-major form first; ranks, pers and dang all read from the caller.
// Refuses "PageRank: the graph is too large for int32 indices" for n ≥ 2^31 or 2^31 or
// more edges, before anything is written.
void pr_iterate_cpu(const float* adjacency, float* ranks, const float* pers, const float* dang, std::int32_t* info,
                    std::int64_t n, std::int64_t max_iter, double tol, std::int64_t unweighted, float alpha);
// The adjacency becomes the program's graph, and the vectors are uploaded, before the ranks
// and info are stored, last.
inline constexpr bool pr_iterate_cpu_reads_first = true;

}  // namespace deruzo::x_neighbors::graph_host
