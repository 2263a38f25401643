#pragma once
// IVF-Flat build and list search on the host. Rows and queries are row-major float32.
#include <cstdint>
#include <span>
#include <vector>

#include "ivf/impl/neighbors/ivf_flat/ivf_flat_index.hpp"

namespace deruzo::ivf::host {

using impl::neighbors::ivf_flat::IvfHostIndex;

// The coarse quantiser: n_lists centres fitted by the shared k-means (given start rows
// spread over a strided subsample, one run, tol 1e-4, trace prefix "ivf.quantizer."),
// their squared norms and each row's nearest centre (ties to the lower list). Takes
// checked sizes (1 <= n_lists <= n, dim >= 1, kmeans_n_iters >= 1, metric 0 or 1) and
// validated rows; passes the k-means refusals on. The seed does not enter the result.
struct CoarseQuantizer {
  std::vector<float> centers;        // n_lists × dim
  std::vector<float> center_norms;   // n_lists
  std::vector<std::uint32_t> labels;  // n
};
CoarseQuantizer host_ivf_quantize(std::span<const float> x, std::int64_t n, std::int64_t dim, std::int64_t n_lists,
                                  std::int64_t kmeans_n_iters, std::int64_t metric, std::uint64_t seed);

// The build's size checks, in order: empty dataset, n_lists < 1, n < n_lists,
// kmeans_n_iters < 1 ("ivf_flat build: ...").
void host_ivf_check_build_sizes(std::int64_t n, std::int64_t dim, std::int64_t n_lists,
                                std::int64_t kmeans_n_iters);

// Builds an index from x (n × dim). Refuses, in order: empty dataset, n_lists < 1,
// n < n_lists, kmeans_n_iters < 1, metric other than 0/1 ("ivf_flat build: ..."), the
// "dataset" value rule, then the k-means and layout refusals.
IvfHostIndex host_ivf_build(std::span<const float> x, std::int64_t n, std::int64_t dim, std::int64_t n_lists,
                            std::int64_t kmeans_n_iters, std::int64_t metric, std::uint64_t seed);

struct IvfSearchResult {
  std::vector<float> distances;          // n_queries × k
  std::vector<std::uint32_t> neighbours;  // n_queries × k
  std::vector<std::int32_t> n_candidates;  // n_queries
};

// An index in the form the list search scans: the centres packed in blocks of 8 rows
// (core::host_pack_index) and each list packed in blocks of its own, list l's first block
// at block_start[l]. Holds no row-major list data.
struct IvfPackedIndex {
  std::int64_t n_lists = 0;
  std::int64_t dim = 0;
  std::int64_t n_rows = 0;
  std::int64_t metric = 0;
  std::vector<float> packed_centers;
  std::vector<std::int32_t> list_offsets;
  std::vector<std::uint32_t> list_indices;
  std::vector<std::int64_t> block_start;  // n_lists + 1
  std::vector<float> packed_lists;
};

// Packs a validated index (parallel over lists; the bits do not depend on the split).
IvfPackedIndex host_ivf_pack(const IvfHostIndex& index);

// host_ivf_pack in two steps, for lists packed into room the caller holds: the layout
// (everything but packed_lists, which stays empty), then the lists themselves from rows
// (n_rows × dim in slot order: the index's list data, or the same values where the caller
// keeps them) into `lists` (block_start[n_lists] · 8 · dim floats, any prior contents),
// each block written whole (padding lanes +0).
IvfPackedIndex host_ivf_pack_layout(const IvfHostIndex& index);
void host_ivf_pack_rows(const IvfPackedIndex& layout, std::span<const float> rows, float* lists);

// The k nearest rows of the n_probes nearest lists for each query (n_queries × dim),
// ordered by (distance, row id); distances are exact squared L2 (feature order, no
// fusing), square-rooted for metric 1 unless partial. filter: empty or n_rows flags by
// row id. A partial search pads queries with fewer than k candidates with (+0, 0). Every
// refusal ("ivf_flat search: ...", the selector's capacity) comes before any work in
// parallel; the bits do not depend on the worker count.
IvfSearchResult host_ivf_search(const IvfHostIndex& index, std::span<const float> queries, std::int64_t n_queries,
                                std::int64_t k, std::int64_t n_probes, bool partial,
                                std::span<const std::int32_t> filter);

// host_ivf_search on an index packed once (the same checks, order and bits).
IvfSearchResult host_ivf_search_packed(const IvfPackedIndex& index, std::span<const float> queries,
                                       std::int64_t n_queries, std::int64_t k, std::int64_t n_probes, bool partial,
                                       std::span<const std::int32_t> filter);

// host_ivf_search_packed with the packed lists at `lists` (a layout's, host_ivf_pack_rows).
IvfSearchResult host_ivf_search_lists(const IvfPackedIndex& index, const float* lists, std::span<const float> queries,
                                      std::int64_t n_queries, std::int64_t k, std::int64_t n_probes, bool partial,
                                      std::span<const std::int32_t> filter);

// The list of each new row (n_new × dim, validated): the build's final assignment against
// the centres (n_lists × dim) with norms recomputed from them, ties to the lower list; a
// row with no finite distance gets 2^32 - 1.
std::vector<std::uint32_t> host_ivf_extend_labels(std::span<const float> centers, std::int64_t n_lists,
                                                  std::int64_t dim, std::span<const float> new_x, std::int64_t n_new,
                                                  std::int64_t metric);

// host_ivf_build, then the full search without a filter.
IvfSearchResult host_ivf_build_and_search(std::span<const float> x, std::int64_t n, std::int64_t dim,
                                          std::int64_t n_lists, std::span<const float> queries, std::int64_t m,
                                          std::int64_t k, std::int64_t n_probes, std::int64_t kmeans_n_iters,
                                          std::int64_t metric, std::uint64_t seed);

// The exact squared distance of the search: acc = flush(acc + flush(d·d)) with
// d = flush(flush(a_j) − flush(b_j)) in feature order from +0; +0 when not positive.
float ivf_l2_distance(const float* a, const float* b, std::int64_t dim);

// Positions of the k smallest of values[0..n) by ascending value, ties to the earlier
// position (a NaN best is never replaced). Refuses k > 1024 ("ivf_flat: selection k
// exceeds the mode's bounded rank capacity 1024") and n < k.
std::vector<std::uint32_t> host_select_top_k(std::span<const float> values, std::int64_t n, std::int64_t k);

// Stable insertion sort of slots [start, start + count) of both arrays by (distance, id).
void host_sort_slots_by_distance_then_index(std::span<float> distances, std::span<std::uint32_t> ids,
                                            std::int64_t start, std::int64_t count);

}  // namespace deruzo::ivf::host
