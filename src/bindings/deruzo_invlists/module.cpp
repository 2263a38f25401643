// The deruzo_invlists module: every IVF-Flat call, the build and build-and-search included.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>
#include <string>

#include "bindings/args.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/ivf_host_search.hpp"
#include "bindings/ivf_index_arrays.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"

namespace s = deruzo::bindings::ivf_host_search;
namespace hostptr = deruzo::bindings::hostptr;
using deruzo::Refusal;
using namespace deruzo::bindings;
using namespace deruzo::bindings::ivf_index_arrays;

// The list is expanded twice, once for declarations and once for the method table, so a new entry
// is added here only. A name with one argument is served by the function of that name plus
// _binding defined below; a second argument names a shared implementation, and several names may
// point at the same one. The alias s must be visible wherever the list is expanded.
#define DERUZO_INVLISTS_ENTRIES(X)                                                                   \
  X(ivf_host_numeric_mode, s::ivf_numeric_mode) X(ivf_host_vendor, s::ivf_vendor)                    \
  X(ivf_host_column, s::ivf_host_column) X(ivf_host_sabotage, s::ivf_host_sabotage)                  \
  X(ivf_vendor, s::ivf_vendor) X(ivf_numeric_mode, s::ivf_numeric_mode) X(ivf_flat_build_and_search) \
  X(ivf_flat_build) X(ivf_flat_search, s::ivf_flat_search) X(ivf_flat_extend, s::ivf_flat_extend)    \
  X(ivf_flat_partial_search, s::ivf_flat_partial_search)                                             \
  X(ivf_finalize_distances, s::ivf_finalize_distances)                                               \
  X(ivf_flat_index_prepare, s::ivf_flat_index_prepare)                                               \
  X(ivf_flat_index_search, s::ivf_flat_index_search)                                                 \
  X(ivf_flat_index_release, s::ivf_flat_index_release)                                               \
  X(ivf_merge_shards, deruzo::bindings::ivf_index_arrays::ivf_merge_shards_host)                     \
  X(ivf_shard_plan, deruzo::bindings::ivf_index_arrays::ivf_shard_plan_host)

namespace deruzo_invlists {
DERUZO_INVLISTS_ENTRIES(DERUZO_DECLARE_ENTRY)

namespace {
// The element count of a result list, as its output is listed.
template <class V>
std::int64_t count_of(const V& values) {
  // Counts are taken from the finished result, not from the requested sizes, so the extent listed
  // for an output is the length that store copies into it.
  return static_cast<std::int64_t>(values.size());
}
}  // namespace

// (addrs[6] = x, centers_out, center_norms_out, offsets_out, indices_out, list_data_out;
//  params[6] = n, dim, n_lists, kmeans_n_iters, metric, seed) -> 0. Holds the lock.
PyObject* ivf_flat_build_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The index is built completely in vectors of its own before an output address is even read, so
  // a build that throws leaves the caller's buffers untouched.
  return guarded([&]() -> PyObject* {
    deruzo::bindings::entry_head(
        nargs, args,
        {6,
         "ivf_flat_build: addrs must contain 6 addresses (x, centers_out, center_norms_out, offsets_out, "
         "indices_out, list_data_out), got "},
        {6, "ivf_flat_build: params must contain 6 values (n, dim, n_lists, kmeans_n_iters, metric, seed), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const std::int64_t n = ivf_extent_item(params, 0, "n");
    const std::int64_t dim = ivf_extent_item(params, 1, "dim");
    const std::int64_t n_lists = ivf_extent_item(params, 2, "n_lists");
    const std::int64_t x_cells = ivf_arrays_check_cells(n, dim, "n * dim");
    // Called only for its check, the result being dropped: the centers need n_lists * dim cells,
    // and that product has to be acceptable before the build starts.
    ivf_arrays_check_cells(n_lists, dim, "n_lists * dim");
    const std::int64_t kmeans_n_iters = int_truncating_item(params, 3);
    const std::int64_t metric = int_truncating_item(params, 4);
    // The cast wraps modulo 2^64, so a seed of -1 becomes 2^64 - 1 and is not refused here.
    const std::uint64_t seed = static_cast<std::uint64_t>(int_truncating_item(params, 5));
    Buffers call(kArgs, "ivf_flat_build");
    // The build works on this copy, so an output that overlaps x cannot change the data being
    // indexed.
    const std::vector<float> x = listed_copy_f32(call, int_truncating_item(addrs, 0), x_cells);
    const IvfHostIndex index = deruzo::ivf::host::host_ivf_build(x, n, dim, n_lists, kmeans_n_iters, metric, seed);
    std::int64_t out[5];
    // out[i] belongs to addrs[i + 1], since addrs[0] is x. Positions 2 and 3 are the offsets and
    // indices and are read as 32-bit integer addresses; the other three are float32.
    for (int i = 0; i < 5; ++i)
      out[i] = kArgs.address_item(addrs, i + 1, i == 2 || i == 3 ? kBuffers.i32 : kBuffers.f32);
    float* const centers = call.at<float>(As::write, out[0], count_of(index.centers));
    float* const center_norms = call.at<float>(As::write, out[1], count_of(index.center_norms));
    auto* const list_offsets = call.at<std::int32_t>(As::write, out[2], count_of(index.list_offsets));
    auto* const list_indices = call.at<std::uint32_t>(As::write, out[3], count_of(index.list_indices));
    float* const list_data = call.at<float>(As::write, out[4], count_of(index.list_data));
    // The verdict is taken from call, so all five outputs must be listed before this line. The
    // scope then lasts to the return and covers every store below.
    const deruzo::core::PlacedScope scope = ivf_verdict(call);
    hostptr::store(centers, index.centers);
    hostptr::store(center_norms, index.center_norms);
    hostptr::store(list_offsets, index.list_offsets);
    hostptr::store(list_indices, index.list_indices);
    // The list data must hold each row once, n * dim values: 1000 rows of dim 8 need 8000. The
    // test comes after four stores, so those outputs are already filled when it refuses.
    if (count_of(index.list_data) != x_cells) {
      throw Refusal("ivf_flat_build: the built index holds no list data");
    }
    hostptr::store(list_data, index.list_data);
    return PyLong_FromLong(0);
  });
}

// (addrs[5] = x, queries, dist_out, idx_out, cand_out; params[9] = n, dim, m, k, n_lists,
//  n_probes, kmeans_n_iters, metric, seed) -> 0. Build and search run without the lock.
PyObject* ivf_flat_build_and_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    static const char* const name = "ivf_flat_build_and_search";
    deruzo::bindings::entry_head(
        nargs, args,
        {5, "ivf_flat_build_and_search: addrs must contain 5 addresses (x, queries, dist_out, idx_out, cand_out), got "},
        {9, "ivf_flat_build_and_search: params must contain 9 values (n, dim, m, k, n_lists, n_probes, kmeans_n_iters, "
            "metric, seed), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    std::int64_t p[9];
    // All nine values are converted before any is judged, so a conversion error in a late item is
    // reported ahead of a size refusal. p[6], p[7] and p[8] are the iterations, metric and seed
    // passed on below.
    for (int i = 0; i < 9; ++i) p[i] = int_truncating_item(params, i);
    const std::int64_t n = p[0], dim = p[1], m = p[2], k = p[3], n_lists = p[4], n_probes = p[5];
    // Row ids and offsets of the layout are 32-bit.
    if (n >= (std::int64_t{1} << 31)) {
      throw Refusal(std::string(name) + ": n = " + std::to_string(n) +
                    " does not fit the int32 list layout (at most 2^31 - 1 rows)");
    }
    // A negative extent counts as 0 cells instead of being refused here: n = -1 with dim = 8
    // copies nothing, and the extent itself still goes to the search call unchanged. Without the
    // sign test, two negative extents would give a positive count.
    const auto cells = [&](std::int64_t a, std::int64_t b) {
      return a < 0 || b < 0 ? std::int64_t{0} : hostptr::checked_count(a, b, name);
    };
    const std::int64_t x_cells = cells(n, dim);
    const std::int64_t q_cells = cells(m, dim);
    Buffers call(kArgs, name);
    // Both inputs are copied while the lock is still held, so the search reads neither caller
    // buffer and results may be written over x or queries.
    const std::vector<float> x = listed_copy_f32(call, int_truncating_item(addrs, 0), x_cells);
    const std::vector<float> queries = listed_copy_f32(call, int_truncating_item(addrs, 1), q_cells);
    // The addresses are Python items and must be read before the lock is dropped. Their buffers
    // are listed only later, because the lengths come from the search result.
    const std::int64_t dist_out = kArgs.address_item(addrs, 2, kBuffers.f32);
    const std::int64_t idx_out = kArgs.address_item(addrs, 3, kBuffers.i32);
    const std::int64_t cand_out = kArgs.address_item(addrs, 4, kBuffers.i32);
    {
      // No Python object may be touched until this block closes; the return value is created after
      // it for that reason.
      Unlocked nogil;
      // The argument order differs from params: n_lists comes before the queries, and m, k and
      // n_probes follow them. These are plain integers, so a swapped pair would still compile.
      const IvfSearchResult r = deruzo::ivf::host::host_ivf_build_and_search(
          x, n, dim, n_lists, queries, m, k, n_probes, p[6], p[7], static_cast<std::uint64_t>(p[8]));
      float* const dist = call.at<float>(As::write, dist_out, count_of(r.distances));
      auto* const idx = call.at<std::uint32_t>(As::write, idx_out, count_of(r.neighbours));
      auto* const cand = call.at<std::int32_t>(As::write, cand_out, count_of(r.n_candidates));
      // Declared after the three outputs are listed and inside the unlocked block, so the scope
      // ends before the lock is taken back.
      const deruzo::core::PlacedScope scope = ivf_verdict(call);
      hostptr::store(dist, r.distances);
      hostptr::store(idx, r.neighbours);
      hostptr::store(cand, r.n_candidates);
    }
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_invlists

PyMODINIT_FUNC PyInit_deruzo_invlists() {
  using namespace deruzo_invlists;
  // Static storage keeps the table alive after the init function returns, and std::size takes its
  // length from the list, so no count needs updating when an entry is added.
  static const deruzo::bindings::Entry entries[] = {DERUZO_INVLISTS_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_invlists", entries, std::size(entries));
}
