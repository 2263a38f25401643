/*
 * Loads a dense or CSR adjacency into a GraphCpu arena as the starting graph of the Louvain level
 * program, then hands it to _lv_run, which writes the labels and stats. The dense entry derives
 * its row pointers in slot 0 with kernels, while the CSR entry uploads them and reads the results
 * of its list checks from the flags in slot 20. A refusal is thrown with the outputs unwritten.
 */
#include "x_neighbors/graph_lv.hpp"

#include "common/refusal.hpp"
#include "x_neighbors/graph_host.hpp"

namespace deruzo::x_neighbors::graph_host {

using graph_par::GA;
using graph_par::Lay;
using graph_par::launch;

namespace {

constexpr std::int64_t kI32 = std::int64_t{1} << 31;
constexpr const char* kTooLarge = "Louvain: the graph is too large for int32 indices";

void refuse_if(const std::optional<std::string>& r) {
  if (r) throw Refusal(*r);
}

}  // namespace

void op_louvain(const float* adjacency, std::int32_t* labels, float* stats, std::int64_t n, std::int64_t max_levels,
                float resolution, float tol) {
  // Testing n first also keeps n * n below 2^62, so the loop bound cannot overflow.
  if (n >= kI32) throw Refusal(kTooLarge);
  // Counted in int64 first: the int32 prefix sums of the program would wrap past 2^31 edges.
  std::int64_t edges = 0;
  for (std::int64_t j = 0; j < n * n; ++j) edges += adjacency[j] == 0.0f ? 0 : 1;
  if (edges >= kI32) throw Refusal(kTooLarge);
  GraphCpu ex(adjacency);
  const auto fill_rows = [&](GA ga) {
    ex.run(13, n, launch(ga, {.a0 = n}));
    graph_par::lv_detail::prefix(ex, ga, 0, n);
  };
  // This arena serves to learn the entry count m, which sizes the second one. The second alloc
  // starts from zeroes, so the rows are filled again.
  Lay first(34);
  first.i(0, n + 1).i(12, (n + 255) / 256 + 1).i(16, n);
  fill_rows(ex.alloc(first));
  const std::int64_t m = ex.get_i(0, n);
  Lay lay(34);
  const GA ga = ex.alloc(graph_par::_lv_layout(lay, n, m));
  fill_rows(ga);
  ex.run(14, n, launch(ga, {.a0 = n}));
  refuse_if(graph_par::_lv_run(ex, ga, n, m, max_levels, resolution, tol, labels, stats));
}

void op_louvain_csr(const std::int32_t* row_ptr, const std::int32_t* cols, const float* weights,
                    std::int32_t* labels, float* stats, std::int64_t n, std::int64_t nnz, std::int64_t weighted,
                    std::int64_t max_levels, float resolution, float tol) {
  if (n >= kI32 || nnz >= kI32) throw Refusal(kTooLarge);
  // The kernels walk rows by their pointers: they must stay inside [0, nnz].
  bool ok = row_ptr[0] == 0 && row_ptr[n] == nnz;
  for (std::int64_t r = 0; r < n && ok; ++r) ok = row_ptr[r] <= row_ptr[r + 1];
  if (!ok) throw Refusal("Louvain: the CSR row pointers must run non-decreasing from 0 to nnz");
  GraphCpu ex(nullptr);
  Lay lay(34);
  const GA ga = ex.alloc(graph_par::_lv_layout(lay, n, nnz));
  ex.up_i(0, row_ptr, n + 1);
  ex.up_i(2, cols, nnz);
  // Without weights slot 3 stays zeroed, and a1 = 1 tells kind 41 so.
  if (weighted != 0) ex.up_f(3, weights, nnz);
  ex.run(41, n, launch(ga, {.a0 = n, .a1 = weighted == 0 ? 1 : 0}));
  ex.run(42, n, ga);
  const std::vector<std::int32_t> flags = ex.get_is(20, 8);
  if (flags[3]) throw Refusal("Louvain: a column index of the CSR adjacency is outside [0, n)");
  if (flags[4])
    throw Refusal(
        "Louvain: the CSR adjacency's columns must be strictly ascending within every row (scipy: A.sort_indices(), "
        "and no duplicate entries)");
  if (flags[5]) throw Refusal("Louvain: the adjacency matrix must be symmetric (an undirected graph)");
  // This flag is tested the other way round: it is 0 after alloc and has to be raised by a kernel,
  // so n = 0 is refused here too.
  if (!flags[6]) throw Refusal("Louvain: the graph has no edges");
  refuse_if(graph_par::_lv_run(ex, ga, n, nnz, max_levels, resolution, tol, labels, stats));
}

}  // namespace deruzo::x_neighbors::graph_host
