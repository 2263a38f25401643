/*
 * Builds an inverted-file index on the CPU and searches it exactly within the probed lists. The
 * build clusters a strided sample of the rows, assigns every row to its nearest centre and groups
 * the rows by list; packing then lays each list out in blocks of eight rows for the vector tile. A
 * search first picks the nearest centres of each query and counts the candidates behind them,
 * refuses queries that cannot be served, and only then scans the lists. Both phases keep 64-bit
 * keys with the distance in the upper half and the id in the lower, so ties go to the lower id.
 * Parallel tasks write results for their own queries and share only a small per-list state.
 */
#include "ivf/host/ivf_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "checks/fixed_point.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/host_top_k.hpp"
#include "core/knn_host_search.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "ivf/checks/list_layout.hpp"
#include "ivf/impl/neighbors/ivf_common.hpp"

namespace deruzo::ivf::host {

namespace km = deruzo::cluster::host;
using impl::neighbors::postprocess_distances;
using impl::neighbors::postprocess_distances_is_identity;
using impl::neighbors::ivf_flat::ivf_validate_data;

namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }
std::string s(std::int64_t v) { return std::to_string(v); }

// Upper limit for both k and n_probes in one selection. It also bounds the search scratch to 1024
// keys per query.
constexpr std::int64_t kSelectCapacity = 1024;

// The search's distance is the shared tile's unfused squared-difference kind.
constexpr int kSquaredKind = 5;
// Queries and packed blocks of one tile call.
constexpr int kTileQueries = 8;
// The array out[8][4] in scan_blocks has the extents of these two constants, so they have to
// change together.
constexpr int kTileBlocks = 4;
// Queries whose probes are grouped by list at a time in the list scan: at least 512, and as
// many as 768 KiB of query rows hold, so that each list block read from the shared cache
// serves more of them. With 512, 4 probes into 1024 lists gave about two queries a list a
// batch; 50000 queries of 96 dimensions on 32 workers (a task's whole range a batch) took
// 0.067-0.072 s against 0.075-0.078 s.
constexpr std::int64_t kQueryBatchLeast = 512, kQueryBatchBytes = std::int64_t{768} << 10;
// At d = 96 a row takes 384 bytes and the batch is 2048 queries; at d = 1024 only 192 rows would
// fit, so the least of 512 applies. The inner max avoids a division by zero for d = 0.
std::int64_t query_batch(std::int64_t d) {
  return std::max(kQueryBatchLeast, kQueryBatchBytes / (std::max<std::int64_t>(d, 1) * std::int64_t{sizeof(float)}));
}

// Squared distances of nq (1..8) flushed query rows to `rows` rows packed in ceil(rows / 8)
// blocks at `packed`: for each block, lanes_of(r0, valid) picks the lanes to keep (rows
// r0 .. r0 + valid - 1), then emit(t, r0, distances, lanes) runs for every query t. plain:
// every query and block value passes core::host_tile_flush_free, so the tile without its
// flushes gives the same bits in a third of the operations.
template <class Lanes, class Emit>
void scan_blocks(const float* const* qrow, int nq, const float* packed, std::int64_t rows, std::int64_t d, bool plain,
                 Lanes&& lanes_of, Emit&& emit) {
  // Rounds up: 20 rows take 3 blocks, the last with 4 valid lanes. Zero rows give no blocks, so
  // neither callback runs.
  const std::int64_t blocks = (rows + 7) / 8;
  __m256 out[8][4];
  for (std::int64_t b0 = 0; b0 < blocks; b0 += kTileBlocks) {
    const int nb = static_cast<int>(std::min<std::int64_t>(kTileBlocks, blocks - b0));
    if (plain) {
      core::_host_tile_span_plain(kSquaredKind, qrow, nq, packed + b0 * 8 * d, nb, d, out);
    } else {
      core::_host_tile_span(kSquaredKind, qrow, nq, packed + b0 * 8 * d, nb, d, 0.0f, out);
    }
    for (int i = 0; i < nb; ++i) {
      const std::int64_t r0 = (b0 + i) * 8;
      // valid is below 8 only in the last block. lanes_of has to leave out the lanes past it,
      // because they hold padding that would otherwise be offered as rows.
      const unsigned lanes = lanes_of(r0, static_cast<int>(std::min<std::int64_t>(8, rows - r0)));
      // A block whose rows are all left out is skipped for every query at once.
      if (lanes == 0) continue;
      for (int t = 0; t < nq; ++t) {
        // A sum that is not positive is +0.
        const __m256 acc = out[t][i];
        // The comparison also holds for -0, whose sign bit would otherwise reach the keys built
        // from these bits. It is false for NaN, which passes through unchanged.
        emit(t, r0, _mm256_andnot_ps(_mm256_cmp_ps(acc, _mm256_setzero_ps(), _CMP_LE_OQ), acc), lanes);
      }
    }
  }
}

// The lowest `valid` bits: 3 gives 0b111, 8 gives 0xff.
unsigned first_lanes(std::int64_t, int valid) { return (1u << valid) - 1u; }

// The build's final assignment: each row's nearest centre by the expanded squared L2,
// ties to the lower list; the distances are dropped.
std::vector<std::uint32_t> assign_to_centres(std::span<const float> x, std::int64_t n, std::span<const float> centers,
                                             std::span<const float> center_norms, std::int64_t n_lists,
                                             std::int64_t dim, std::int64_t metric) {
  const std::vector<float> row_norms = km::host_row_norms(x, n, dim, false);
  std::vector<std::uint32_t> labels(sz(n), 0);
  std::vector<float> dist(sz(n), 0.0f);
  km::host_assign(x, n, row_norms, centers, n_lists, center_norms, dim, metric == 1, labels, dist);
  return labels;
}

}  // namespace

// Scalar form of the search distance: both inputs and every intermediate result are flushed, and
// product and sum are rounded separately. The terms are added in ascending j, and another order
// could round differently. For (1, 2) and (4, 6) the result is 9 + 16 = 25.
float ivf_l2_distance(const float* a, const float* b, std::int64_t dim) {
  float acc = 0.0f;
  for (std::int64_t j = 0; j < dim; ++j) {
    const float diff = flush(flush(a[j]) - flush(b[j]));
    acc = flush(acc + flush(diff * diff));
  }
  return acc <= 0.0f ? 0.0f : acc;
}

// Picks the smallest untaken value k times and returns the indices in that order, at a cost of n
// steps per pick. The strict comparison leaves ties with the lower index: values {3, 1, 1} with k
// = 2 give {1, 2}.
std::vector<std::uint32_t> host_select_top_k(std::span<const float> values, std::int64_t n, std::int64_t k) {
  if (k > kSelectCapacity) {
    throw Refusal("ivf_flat: selection k exceeds the mode's bounded rank capacity " + s(kSelectCapacity));
  }
  // With n >= k each round still finds an untaken element, so best is never -1 when it is used as
  // an index below.
  if (n < k) {
    throw Refusal("ivf_flat: a selection of k = " + s(k) + " over a row of " + s(n) +
                  " elements. The implemented radix selector cannot take k > len -- no bucket satisfies "
                  "`prev_count < k <= cur_count`, every later pass drops every element, and last_filter reads a "
                  "buffer nothing wrote (knn_brute_force's own note).");
  }
  std::vector<std::uint8_t> taken(sz(std::max<std::int64_t>(n, 0)), 0);
  std::vector<std::uint32_t> out;
  for (std::int64_t r = 0; r < k; ++r) {
    std::int64_t best = -1;
    for (std::int64_t i = 0; i < n; ++i) {
      if (taken[sz(i)]) continue;
      if (best < 0 || values[sz(best)] > values[sz(i)]) best = i;
    }
    taken[sz(best)] = 1;
    out.push_back(static_cast<std::uint32_t>(best));
  }
  return out;
}

// Insertion sort of the slots [start, start + count), moving distance and id together. The pairs
// (2, 7), (1, 9), (2, 3) become (1, 9), (2, 3), (2, 7). A count of 0 or 1 changes nothing.
void host_sort_slots_by_distance_then_index(std::span<float> distances, std::span<std::uint32_t> ids,
                                            std::int64_t start, std::int64_t count) {
  for (std::int64_t c = 1; c < count; ++c) {
    const float e = distances[sz(start + c)];
    const std::uint32_t f = ids[sz(start + c)];
    std::int64_t pos = start + c;
    while (pos > start) {
      const float h = distances[sz(pos - 1)];
      const std::uint32_t g = ids[sz(pos - 1)];
      // Stops at the first neighbour that does not have to come after the held pair; on equal
      // distances the id decides.
      if (e > h || (e == h && g <= f)) break;
      distances[sz(pos)] = h;
      ids[sz(pos)] = g;
      --pos;
    }
    distances[sz(pos)] = e;
    ids[sz(pos)] = f;
  }
}

// Trains the centres on a sample, then labels all n rows against the finished centres. It needs n
// >= n_lists >= 1, which host_ivf_check_build_sizes establishes for the build.
CoarseQuantizer host_ivf_quantize(std::span<const float> x, std::int64_t n, std::int64_t dim, std::int64_t n_lists,
                                  std::int64_t kmeans_n_iters, std::int64_t metric, std::uint64_t seed) {
  // The sample aims at 256 rows per list but at most half the data, with a floor of 39 rows per
  // list or all rows. One million rows and 1024 lists give a target of 262144, a stride of 3 and
  // 333333 training rows; 1000 rows and 100 lists give a target of 1000, so every row is used.
  const std::int64_t target = std::max({std::min(n / 2, 256 * n_lists), std::min(n, 39 * n_lists), n_lists});
  const std::int64_t stride = std::max<std::int64_t>(1, n / target);
  // Since the stride is rounded down, n_train is never below target, and so never below n_lists.
  const std::int64_t n_train = n / stride;
  std::vector<float> copy;
  if (stride >= 2) {
    copy.resize(sz(n_train * dim));
    for (std::int64_t i = 0; i < n_train; ++i) {
      std::memcpy(copy.data() + i * dim, x.data() + i * stride * dim, sz(dim) * sizeof(float));
    }
  }
  // With a stride of 1 the training rows are x itself and nothing is copied. Otherwise this is a
  // view into copy, which has to stay alive until the fit returns.
  const std::span<const float> train = stride >= 2 ? std::span<const float>(copy) : x.first(sz(n * dim));
  const float feature_scale = static_cast<float>(km::host_plan_sum_scale(train, n_train, dim));
  // Every training weight is 1, so the weights add up to n_train, the magnitude the scale is
  // chosen for.
  const float weight_scale =
      static_cast<float>(deruzo::checks::fixed_point::choose_scale(static_cast<double>(n_train), n_train));
  const std::vector<float> weights(sz(n_train), 1.0f);
  std::vector<float> start(sz(n_lists * dim));
  for (std::int64_t l = 0; l < n_lists; ++l) {
    // Start centres are training rows spread evenly over the sample: 10 rows and 4 lists pick rows
    // 0, 2, 5 and 7. With n_train >= n_lists no row is picked twice, though two picked rows may
    // hold equal values.
    const std::int64_t row = (l * n_train) / n_lists;
    std::memcpy(start.data() + l * dim, train.data() + row * dim, sz(dim) * sizeof(float));
  }
  std::vector<std::uint32_t> train_labels(sz(n_train), 0);
  // INIT_ARRAY goes with the start rows chosen above, which are moved into the fit and cannot be
  // used afterwards.
  const km::KMeansParams params{.max_iter = kmeans_n_iters,
                                .tol = 1e-4,
                                .seed = seed,
                                .n_init = 1,
                                .init = km::INIT_ARRAY,
                                .metric = metric,
                                .oversampling_factor = 2.0,
                                .sparse_shift_check = true};
  km::FitMainResult fit = km::host_fit_main<true>(train, n_train, dim, weights, n_lists, std::move(start),
                                                  train_labels, params, feature_scale, weight_scale,
                                                  km::trace_from_env(), "ivf.quantizer.", kmeans_n_iters);
  // Frees the sample before the pass over all rows. From here on train may point to released
  // memory and must not be read.
  copy = {};
  CoarseQuantizer q;
  q.centers = std::move(fit.centroids);
  // The norms belong to the final centres, so they are taken after the fit, and the assignment
  // below uses the same pair.
  q.center_norms = km::host_row_norms(q.centers, n_lists, dim, false);
  // The labels of the fit cover only the sample and are dropped; the ones kept here cover all n
  // rows.
  q.labels = assign_to_centres(x, n, q.centers, q.center_norms, n_lists, dim, metric);
  return q;
}

// The order of the tests decides which message a caller sees. Once they pass, the sampling
// arithmetic in host_ivf_quantize has no zero divisor.
void host_ivf_check_build_sizes(std::int64_t n, std::int64_t dim, std::int64_t n_lists,
                                std::int64_t kmeans_n_iters) {
  if (n < 1 || dim < 1) {
    throw Refusal("ivf_flat build: empty dataset (n_rows=" + s(n) + ", dim=" + s(dim) +
                  "), their RAFT_EXPECTS at ivf_flat_build.cuh:403");
  }
  if (n_lists < 1) throw Refusal("ivf_flat build: n_lists must be at least 1, got " + s(n_lists));
  if (n < n_lists) {
    throw Refusal("ivf_flat build: number of rows (" + s(n) + ") can't be less than n_lists (" + s(n_lists) +
                  "), their RAFT_EXPECTS at ivf_flat_build.cuh:404");
  }
  if (kmeans_n_iters < 1) throw Refusal("ivf_flat build: kmeans_n_iters must be at least 1, got " + s(kmeans_n_iters));
}

IvfHostIndex host_ivf_build(std::span<const float> x, std::int64_t n, std::int64_t dim, std::int64_t n_lists,
                            std::int64_t kmeans_n_iters, std::int64_t metric, std::uint64_t seed) {
  host_ivf_check_build_sizes(n, dim, n_lists, kmeans_n_iters);
  // A negative metric becomes a huge unsigned value, so this one comparison lets only 0 and 1
  // through.
  if (static_cast<std::uint64_t>(metric) > 1) {
    const std::string name = metric == 2 ? "CosineExpanded" : "<unknown metric " + s(metric) + ">";
    throw Refusal("ivf_flat build: metric " + name +
                  " is not implemented; this implementation carries L2Expanded and L2SqrtExpanded "
                  "(ivf_flat_search.cuh:110-129's arm).");
  }
  ivf_validate_data(x, n, dim, "dataset");
  CoarseQuantizer q = host_ivf_quantize(x, n, dim, n_lists, kmeans_n_iters, metric, seed);
  // The labels serve only this grouping and are not stored in the index. The vectors are copied
  // into slot order, so a list's rows lie next to each other for packing.
  checks::ListLayout layout = checks::build_list_layout(q.labels, x, n, dim, n_lists, true);
  // The values are matched to the fields by position, so their order has to follow the declaration
  // of IvfHostIndex.
  return IvfHostIndex{n_lists,
                      dim,
                      n,
                      metric,
                      std::move(q.centers),
                      std::move(q.center_norms),
                      std::move(layout.offsets),
                      std::move(layout.ids),
                      std::move(layout.data)};
}

// Prepares everything except the packed rows, so that they can go into packed_lists or into a
// buffer the caller supplies to host_ivf_pack_rows and host_ivf_search_lists.
IvfPackedIndex host_ivf_pack_layout(const IvfHostIndex& index) {
  const std::int64_t d = index.dim, nl = index.n_lists;
  IvfPackedIndex p{nl, d, index.n_rows, index.metric, core::host_pack_index(index.centers, nl, d),
                   index.list_offsets, index.list_indices, {}, {}};
  p.block_start.assign(sz(nl) + 1, 0);
  for (std::int64_t l = 0; l < nl; ++l) {
    const std::int64_t rows = index.list_offsets[sz(l) + 1] - index.list_offsets[sz(l)];
    // Counts blocks, not rows or floats: lists of 5, 8, 0 and 9 rows give {0, 1, 2, 2, 4}. Each
    // list begins on a block of its own, so a list can be scanned without touching its neighbours'
    // rows.
    p.block_start[sz(l) + 1] = p.block_start[sz(l)] + (rows + 7) / 8;
  }
  return p;
}

// rows holds the vectors in slot order, and lists needs room for block_start[n_lists] * 8 * dim
// floats. Lists occupy separate blocks, so tasks can fill them without locks.
void host_ivf_pack_rows(const IvfPackedIndex& layout, std::span<const float> rows, float* lists) {
  const std::int64_t d = layout.dim;
  core::parallel_ranges(layout.n_lists, [&](std::int64_t l0, std::int64_t l1) {
    for (std::int64_t l = l0; l < l1; ++l) {
      const std::int64_t a = layout.list_offsets[sz(l)];
      const std::int64_t n = layout.list_offsets[sz(l) + 1] - a;
      float* out = lists + layout.block_start[sz(l)] * 8 * d;
      // The lanes past the list's end of its last block.
      if (n % 8 != 0) {
        // Inside a block, value j of lane t lies at j * 8 + t. For a list of 10 rows the last
        // block starts at 8 * d and its lanes 2 to 7 are zeroed for every j. The padding has to be
        // defined because the flush test during a search reads whole blocks.
        float* last = out + (n / 8) * 8 * d;
        for (std::int64_t j = 0; j < d; ++j) std::fill(last + j * 8 + n % 8, last + j * 8 + 8, 0.0f);
      }
      core::host_pack_index_into(rows.subspan(sz(a * d), sz(n * d)), n, d, out);
    }
  });
}

IvfPackedIndex host_ivf_pack(const IvfHostIndex& index) {
  IvfPackedIndex p = host_ivf_pack_layout(index);
  // Each list packed in place in one buffer whose pages the workers fault in.
  p.packed_lists = core::large_zeros(p.block_start[sz(p.n_lists)] * 8 * p.dim);
  host_ivf_pack_rows(p, index.list_data, p.packed_lists.data());
  return p;
}

// Packs the whole index on every call. For repeated searches, pack once with host_ivf_pack and
// call host_ivf_search_packed.
IvfSearchResult host_ivf_search(const IvfHostIndex& index, std::span<const float> queries, std::int64_t n_queries,
                                std::int64_t k, std::int64_t n_probes, bool partial,
                                std::span<const std::int32_t> filter) {
  return host_ivf_search_packed(host_ivf_pack(index), queries, n_queries, k, n_probes, partial, filter);
}

IvfSearchResult host_ivf_search_packed(const IvfPackedIndex& index, std::span<const float> queries,
                                       std::int64_t n_queries, std::int64_t k, std::int64_t n_probes, bool partial,
                                       std::span<const std::int32_t> filter) {
  return host_ivf_search_lists(index, index.packed_lists.data(), queries, n_queries, k, n_probes, partial, filter);
}

// Runs in three steps: a parallel coarse phase that picks probes and counts candidates, a serial
// pass that refuses queries, and a parallel scan of the lists. The buffer at `lists` has to follow
// index.block_start; it need not be index.packed_lists.
IvfSearchResult host_ivf_search_lists(const IvfPackedIndex& index, const float* lists, std::span<const float> queries,
                                      std::int64_t n_queries, std::int64_t k, std::int64_t n_probes, bool partial,
                                      std::span<const std::int32_t> filter) {
  const std::int64_t nl = index.n_lists, d = index.dim;
  if (n_probes < 1) {
    throw Refusal(
        "ivf_flat search: n_probes (number of clusters to probe) must be positive, their RAFT_EXPECTS at "
        "ivf_flat_search.cuh:329");
  }
  if (n_probes > nl) {
    throw Refusal("ivf_flat search: n_probes (" + s(n_probes) + ") exceeds n_lists (" + s(nl) +
                  "). Theirs clamps at ivf_flat_search.cuh:331; this implementation REFUSES, because n_probes is a "
                  "numeric parameter (DEVIATION 1787) and a clamped one is a card that does not say which "
                  "computation ran.");
  }
  if (n_queries < 1) throw Refusal("ivf_flat search: n_queries must be positive, got " + s(n_queries));
  if (k < 1) throw Refusal("ivf_flat search: k must be positive, got " + s(k));
  ivf_validate_data(queries, n_queries, d, "queries");
  // A partial search returns squared distances as they were computed and accepts queries with
  // fewer than k candidates.
  const bool finish = !postprocess_distances_is_identity(index.metric) && !partial;
  // An empty filter means that every row may be returned. Otherwise it holds one flag per row id,
  // not per slot, and zero leaves the row out.
  const bool filtered = !filter.empty();
  if (filtered && static_cast<std::int64_t>(filter.size()) != index.n_rows) {
    throw Refusal("ivf_flat search: the filter holds " + s(static_cast<std::int64_t>(filter.size())) +
                  " flags for an index of " + s(index.n_rows) + " rows");
  }
  // n_probes is at most n_lists by now, so this can only trigger on an index with more than 1024
  // lists.
  if (n_probes > kSelectCapacity) {
    throw Refusal("ivf_flat search: n_probes (" + s(n_probes) + ") exceeds the mode selection limit (" +
                  s(kSelectCapacity) +
                  "); the coarse selection runs through the same selector as the final one and inherits its "
                  "refusal.");
  }
  const std::vector<std::int32_t>& off = index.list_offsets;
  // Coarse phase and candidate counts: pure per query, so any split gives the same bits.
  // Each query keeps its n_probes nearest centres as (distance, list id) keys.
  const std::vector<float>& packed_centers = index.packed_centers;
  // Tested once for all centres; every task reads the answer.
  const bool centers_free = core::host_tile_flush_free(packed_centers);
  std::vector<std::uint32_t> probes(sz(n_queries * n_probes));
  std::vector<std::int32_t> counts(sz(n_queries), 0);
  core::parallel_ranges(n_queries, [&](std::int64_t q0, std::int64_t q1) {
    std::vector<float> rows(sz(kTileQueries * d));
    std::vector<std::uint64_t> best(sz(kTileQueries * n_probes));
    for (std::int64_t g = q0; g < q1; g += kTileQueries) {
      const int nq = static_cast<int>(std::min<std::int64_t>(kTileQueries, q1 - g));
      const float* qrow[kTileQueries];
      bool plain = centers_free;
      for (int t = 0; t < nq; ++t) {
        for (std::int64_t j = 0; j < d; ++j) rows[sz(t * d + j)] = flush(queries[sz((g + t) * d + j)]);
        qrow[t] = rows.data() + t * d;
        // The plain tile needs the centres and all queries of the group to pass, so one failing
        // query sends its whole group through the flushing tile.
        plain = plain && core::host_tile_flush_free(std::span<const float>(qrow[t], sz(d)));
      }
      // All ones is the largest 64-bit value, so an unfilled place ranks behind the real keys. The
      // buffer is reused and needs this reset for every group.
      std::fill(best.begin(), best.end(), ~std::uint64_t{0});
      scan_blocks(qrow, nq, packed_centers.data(), nl, d, plain, first_lanes,
                  [&](int t, std::int64_t r0, __m256 dist, unsigned lanes) {
                    core::host_top_k_offer(
                        dist, lanes, [r0](int i) { return static_cast<std::uint32_t>(r0 + i); },
                        best.data() + t * n_probes, n_probes);
                  });
      for (int t = 0; t < nq; ++t) {
        const std::int64_t q = g + t;
        std::int32_t c = 0;
        for (std::int64_t p = 0; p < n_probes; ++p) {
          // The cast keeps the lower half of the key, the list id.
          const std::uint32_t l = static_cast<std::uint32_t>(best[sz(t * n_probes + p)]);
          probes[sz(q * n_probes + p)] = l;
          if (!filtered) {
            c += off[l + 1] - off[l];
          } else {
            // Flags are looked up by the id a slot carries and count as 0 or 1 whatever their
            // value, so the count matches what the scan will keep.
            for (std::int32_t slot = off[l]; slot < off[l + 1]; ++slot) c += filter[index.list_indices[sz(slot)]] != 0;
          }
        }
        // Each query's probes and count are written by the one task that owns the query.
        counts[sz(q)] = c;
      }
    }
  });
  // The per-query refusals in query order, before the lists are scanned.
  for (std::int64_t q = 0; q < n_queries; ++q) {
    const std::int64_t c = counts[sz(q)];
    if (!partial && c < k) {
      throw Refusal("ivf_flat search: query " + s(q) + " probes " + s(n_probes) + " lists holding " + s(c) +
                    " vectors between them, fewer than k = " + s(k) + (filtered ? " (after the filter)" : "") +
                    ". Their kOutOfBoundsRecord short-fill (ivf_common.cuh:106-108) is not implemented. Raise "
                    "n_probes, or lower k, or rebuild with fewer lists.");
    }
    // The limit applies to the keys really kept: in a partial search k = 5000 with 300 candidates
    // is accepted.
    if (c > 0 && std::min(k, c) > kSelectCapacity) {
      throw Refusal("ivf_flat: selection k exceeds the mode's bounded rank capacity " + s(kSelectCapacity));
    }
  }
  IvfSearchResult res;
  // In a partial search a query may fill fewer than k places, and the rest stay 0. Only the first
  // min(k, n_candidates[q]) entries of a row are results, since 0 is also a valid row id.
  res.distances.assign(sz(n_queries * k), 0.0f);
  res.neighbours.assign(sz(n_queries * k), 0);
  res.n_candidates = counts;
  // After the checks above every kept list has min(k, count) <= 1024 keys.
  const std::int64_t stride = std::min(k, kSelectCapacity);
  // List scan: a batch's (list, query) probe pairs sorted by list, so each list block is
  // loaded once for up to eight queries; each query keeps its own top-k, so the grouping
  // does not change its result.
  const std::int64_t batch = query_batch(d);
  // Whether each list's packed values pass core::host_tile_flush_free (0: not yet looked at,
  // 1: they do, 2: they do not), taken when a task first scans the list: a small search reads
  // only the lists it probes. Two tasks that look at once store the same answer.
  const std::unique_ptr<std::atomic<std::uint8_t>[]> list_state(new std::atomic<std::uint8_t>[sz(nl)]);
  for (std::int64_t l = 0; l < nl; ++l) list_state[sz(l)].store(0, std::memory_order_relaxed);
  auto list_free = [&](std::uint32_t l) {
    // Relaxed order is enough because the state announces no other data: the packed lists are only
    // read during the search.
    std::uint8_t state = list_state[l].load(std::memory_order_relaxed);
    if (state == 0) {
      const std::int64_t values = (index.block_start[l + 1] - index.block_start[l]) * 8 * d;
      state = core::host_tile_flush_free(std::span<const float>(lists + index.block_start[l] * 8 * d, sz(values)))
                  ? 1
                  : 2;
      list_state[l].store(state, std::memory_order_relaxed);
    }
    return state == 1;
  };
  // Scratch rows and keys are indexed by u, the query's position in its batch, while counts,
  // probes and results are indexed by the global q.
  core::parallel_ranges(n_queries, [&](std::int64_t q0, std::int64_t q1) {
    std::vector<float> rows(sz(std::min(batch, q1 - q0) * d));
    std::vector<char> row_free(sz(std::min(batch, q1 - q0)));
    std::vector<std::uint64_t> best(sz(std::min(batch, q1 - q0) * stride));
    std::vector<std::uint64_t> pairs;
    for (std::int64_t b0 = q0; b0 < q1; b0 += batch) {
      const std::int64_t nb = std::min(batch, q1 - b0);
      pairs.clear();
      for (std::int64_t u = 0; u < nb; ++u) {
        const std::int64_t q = b0 + u;
        // Without candidates no pair is made, so the scratch row, which is left unset here, is
        // never read.
        if (counts[sz(q)] == 0) continue;
        for (std::int64_t j = 0; j < d; ++j) rows[sz(u * d + j)] = flush(queries[sz(q * d + j)]);
        row_free[sz(u)] = core::host_tile_flush_free(std::span<const float>(rows.data() + u * d, sz(d)));
        std::fill_n(best.begin() + u * stride, stride, ~std::uint64_t{0});
        for (std::int64_t p = 0; p < n_probes; ++p) {
          // The list id sits above the query position, so a plain integer sort groups by list and
          // orders queries within it. List 3 with query 5 sorts before list 4 with query 0.
          pairs.push_back((std::uint64_t{probes[sz(q * n_probes + p)]} << 32) | static_cast<std::uint64_t>(u));
        }
      }
      std::sort(pairs.begin(), pairs.end());
      for (std::size_t i = 0; i < pairs.size();) {
        const std::uint32_t l = static_cast<std::uint32_t>(pairs[i] >> 32);
        // Pairs i to e - 1 name the same list.
        std::size_t e = i;
        while (e < pairs.size() && (pairs[e] >> 32) == l) ++e;
        const std::int64_t rows_l = off[l + 1] - off[l];
        const std::uint32_t* ids = index.list_indices.data() + off[l];
        const float* packed = lists + index.block_start[l] * 8 * d;
        const bool list_plain = list_free(l);
        // Drops the padding lanes first, then the rows whose flag is zero. Only valid lanes are
        // looked up, since ids has no entries for the padding.
        auto lanes_of = [&](std::int64_t r0, int valid) {
          unsigned lanes = first_lanes(r0, valid);
          if (filtered) {
            for (int t = 0; t < valid; ++t) {
              if (filter[ids[r0 + t]] == 0) lanes &= ~(1u << t);
            }
          }
          return lanes;
        };
        for (std::size_t g = i; g < e; g += kTileQueries) {
          const int nq = static_cast<int>(std::min<std::size_t>(kTileQueries, e - g));
          const float* qrow[kTileQueries];
          std::uint64_t* qbest[kTileQueries];
          std::int64_t qk[kTileQueries];
          bool plain = list_plain;
          for (int t = 0; t < nq; ++t) {
            const std::int64_t u = static_cast<std::int64_t>(pairs[g + t] & 0xffffffffu);
            // Decided anew for each group of up to eight queries, so a failing query does not slow
            // down the other groups of this list.
            plain = plain && row_free[sz(u)] != 0;
            qrow[t] = rows.data() + u * d;
            qbest[t] = best.data() + u * stride;
            // Only as many keys are kept as the query has candidates. With 3 candidates and k = 10
            // three places are in use, so no unfilled key is left among the results.
            qk[t] = std::min<std::int64_t>(k, counts[sz(b0 + u)]);
          }
          scan_blocks(qrow, nq, packed, rows_l, d, plain, lanes_of,
                      [&](int t, std::int64_t r0, __m256 dist, unsigned lanes) {
                        // The key carries the row id rather than the slot, so ties go to the lower
                        // row id whatever order the lists are scanned in.
                        core::host_top_k_offer(dist, lanes, [ids, r0](int r) { return ids[r0 + r]; }, qbest[t], qk[t]);
                      });
        }
        i = e;
      }
      for (std::int64_t u = 0; u < nb; ++u) {
        const std::int64_t q = b0 + u;
        // The keys are written out in the order the selection holds them, with no further sort.
        const std::int64_t v = std::min<std::int64_t>(k, counts[sz(q)]);
        float* od = res.distances.data() + q * k;
        std::uint32_t* oi = res.neighbours.data() + q * k;
        for (std::int64_t j = 0; j < v; ++j) {
          const std::uint64_t key = best[sz(u * stride + j)];
          od[j] = core::host_float_of_image(static_cast<std::uint32_t>(key >> 32));
          oi[j] = static_cast<std::uint32_t>(key);
        }
        // Covers only the v entries found; the zeros behind them stay as they are.
        if (finish && v > 0) postprocess_distances(std::span<float>(od, sz(v)), index.metric);
      }
    }
  });
  return res;
}

// Labels new rows by the same assignment as the build, with the centres left unchanged. The result
// has the form checks::extend_list_layout takes as new_labels.
std::vector<std::uint32_t> host_ivf_extend_labels(std::span<const float> centers, std::int64_t n_lists,
                                                  std::int64_t dim, std::span<const float> new_x, std::int64_t n_new,
                                                  std::int64_t metric) {
  // Norms recomputed from the centres: the caller's stored norms play no part.
  return assign_to_centres(new_x, n_new, centers, km::host_row_norms(centers, n_lists, dim, false), n_lists, dim,
                           metric);
}

// The index lives only for this call, and the search runs unfiltered and not partial, so a query
// with fewer than k candidates is refused.
IvfSearchResult host_ivf_build_and_search(std::span<const float> x, std::int64_t n, std::int64_t dim,
                                          std::int64_t n_lists, std::span<const float> queries, std::int64_t m,
                                          std::int64_t k, std::int64_t n_probes, std::int64_t kmeans_n_iters,
                                          std::int64_t metric, std::uint64_t seed) {
  const IvfHostIndex index = host_ivf_build(x, n, dim, n_lists, kmeans_n_iters, metric, seed);
  return host_ivf_search(index, queries, m, k, n_probes, false, {});
}

}  // namespace deruzo::ivf::host
