// The deruzo_invsearch module: the IVF-Flat search calls without the build.
#include <iterator>

#include "bindings/ivf_host_search.hpp"
#include "bindings/ivf_index_arrays.hpp"

namespace s = deruzo::bindings::ivf_host_search;

PyMODINIT_FUNC PyInit_deruzo_invsearch() {
  static const deruzo::bindings::Entry entries[] = {
      {"ivf_search_host_numeric_mode", &s::ivf_numeric_mode_binding},
      {"ivf_search_host_vendor", &s::ivf_vendor_binding},
      {"ivf_search_host_column", &s::ivf_host_column_binding},
      {"ivf_search_host_sabotage", &s::ivf_host_sabotage_binding},
      {"ivf_vendor", &s::ivf_vendor_binding},
      {"ivf_numeric_mode", &s::ivf_numeric_mode_binding},
      {"ivf_flat_search", &s::ivf_flat_search_binding},
      {"ivf_flat_extend", &s::ivf_flat_extend_binding},
      {"ivf_flat_partial_search", &s::ivf_flat_partial_search_binding},
      {"ivf_finalize_distances", &s::ivf_finalize_distances_binding},
      {"ivf_flat_index_prepare", &s::ivf_flat_index_prepare_binding},
      {"ivf_flat_index_search", &s::ivf_flat_index_search_binding},
      {"ivf_flat_index_release", &s::ivf_flat_index_release_binding},
      {"ivf_merge_shards", &deruzo::bindings::ivf_index_arrays::ivf_merge_shards_host_binding},
  };
  return deruzo::bindings::create_module("deruzo_invsearch", entries, std::size(entries));
}
