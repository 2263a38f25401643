// The deruzo_invsearch module: the IVF-Flat search calls without the build.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/ivf_host_search.hpp"
#include "bindings/ivf_index_arrays.hpp"

namespace s = deruzo::bindings::ivf_host_search;

#define DERUZO_INVSEARCH_ENTRIES(X)                                                               \
  X(ivf_search_host_numeric_mode, s::ivf_numeric_mode) X(ivf_search_host_vendor, s::ivf_vendor)   \
  X(ivf_search_host_column, s::ivf_host_column) X(ivf_search_host_sabotage, s::ivf_host_sabotage) \
  X(ivf_vendor, s::ivf_vendor) X(ivf_numeric_mode, s::ivf_numeric_mode)                           \
  X(ivf_flat_search, s::ivf_flat_search) X(ivf_flat_extend, s::ivf_flat_extend)                   \
  X(ivf_flat_partial_search, s::ivf_flat_partial_search)                                          \
  X(ivf_finalize_distances, s::ivf_finalize_distances)                                            \
  X(ivf_flat_index_prepare, s::ivf_flat_index_prepare)                                            \
  X(ivf_flat_index_search, s::ivf_flat_index_search)                                              \
  X(ivf_flat_index_release, s::ivf_flat_index_release)                                            \
  X(ivf_merge_shards, deruzo::bindings::ivf_index_arrays::ivf_merge_shards_host)

PyMODINIT_FUNC PyInit_deruzo_invsearch() {
  static const deruzo::bindings::Entry entries[] = {DERUZO_INVSEARCH_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_invsearch", entries, std::size(entries));
}
