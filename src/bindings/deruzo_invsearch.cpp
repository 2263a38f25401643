// The deruzo_invsearch module: the IVF-Flat search calls without the build.
#include <iterator>

#include "bindings/ivf_host_search.hpp"

namespace s = deruzo::bindings::ivf_host_search;

// The import system finds this function by name, so the suffix after PyInit_ must stay equal to
// the module name given to create_module.
PyMODINIT_FUNC PyInit_deruzo_invsearch() {
  // Nine names cover seven functions: the vendor and numeric-mode probes are each registered
  // twice, with and without the search_host part.
  static const deruzo::bindings::Entry entries[] = {
      {"ivf_search_host_numeric_mode", &s::ivf_numeric_mode_binding},
      {"ivf_search_host_vendor", &s::ivf_vendor_binding},
      {"ivf_search_host_column", &s::ivf_host_column_binding},
      {"ivf_search_host_sabotage", &s::ivf_host_sabotage_binding},
      {"ivf_vendor", &s::ivf_vendor_binding},
      {"ivf_numeric_mode", &s::ivf_numeric_mode_binding},
      {"ivf_flat_search", &s::ivf_flat_search_binding},
      {"ivf_flat_partial_search", &s::ivf_flat_partial_search_binding},
      {"ivf_finalize_distances", &s::ivf_finalize_distances_binding},
  };
  return deruzo::bindings::create_module("deruzo_invsearch", entries, std::size(entries));
}
