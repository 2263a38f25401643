// The deruzo_proximity module: init, registration table, the slot readers, the count checks
// and the constant probes and flags.
#include "bindings/deruzo_proximity/module.hpp"

#include <iterator>
#include <string>

#include "bindings/hostptr.hpp"
#include "core/parallel.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_proximity {

// Turns Python slots into checked C++ values for the compute entries, answers the constant probes,
// and builds the module on import. The readers and count checks report failure by throwing, so
// they have to run inside a guarded body such as the one compute_entry sets up.
std::int64_t _a(PyObject* seq, Py_ssize_t i) { return kArgs.address_item(seq, i, kAddress); }

std::int64_t _n(PyObject* seq, Py_ssize_t i) {
  // Truncation comes before the sign test, so -0.5 becomes 0 and is accepted, while -1 is refused.
  const std::int64_t v = deruzo::bindings::int_truncating_item(seq, i);
  if (v < 0) throw deruzo::Refusal("x_neighbors: a negative size was passed");
  return v;
}

// No range test is made, so infinities and NaN reach the operation.
float _f(PyObject* seq, Py_ssize_t i) { return deruzo::bindings::f32_item(seq, i); }

// Three numbers after the entry name select this overload, the third being the element size and
// not a third factor: fits(name, n, 1, 8) checks n elements of 8 bytes.
std::int64_t fits(const char* entry, std::int64_t a, std::int64_t b, std::int64_t elem_bytes) {
  return deruzo::bindings::hostptr::checked_count(a, b, entry, elem_bytes);
}

// elem_bytes has no default here; with one, a call passing three numbers would be ambiguous
// between the two overloads.
std::int64_t fits(const char* entry, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t elem_bytes) {
  return deruzo::bindings::hostptr::checked_count(a, b, c, entry, elem_bytes);
}

// The probes take no buffers and bypass compute_entry; they pass only the argument count on to the
// helper and ignore the arguments themselves.
PyObject* x_neighbors_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_neighbors_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_neighbors_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_neighbors_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* x_neighbors_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_neighbors_py2dizu_off_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 0); }
PyObject* x_neighbors_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* classical_graph_normalization_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 0); }
PyObject* lp_fast_resident_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 0); }
PyObject* purity_flags_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 3); }
PyObject* kpca_resident_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 0); }

}  // namespace deruzo_proximity

PyMODINIT_FUNC PyInit_deruzo_proximity() {
  using namespace deruzo_proximity;
  // The table is built by expanding the entry list with DERUZO_ENTRY, so a new name is added to
  // that list and not here. Being static, it outlives this call.
  static const deruzo::bindings::Entry entries[] = {DERUZO_PROXIMITY_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_proximity", entries, std::size(entries), "");
}
