// The deruzo_embedpred module: the embedding forward entry alone, with its own probes.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/embedding_host_forward.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

#define DERUZO_EMBEDPRED_ENTRIES(X)                                                                  \
  X(embedding_infer_host_numeric_mode) X(embedding_infer_host_vendor) X(embedding_infer_host_column) \
  X(embedding_infer_host_sabotage) X(embedding_vendor) X(embedding_numeric_mode)                     \
  X(embedding_forward, deruzo::bindings::embedding_forward)

namespace deruzo_embedpred {
DERUZO_EMBEDPRED_ENTRIES(DERUZO_DECLARE_ENTRY)

PyObject* embedding_infer_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_int(n, 1);
}
PyObject* embedding_infer_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* embedding_infer_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* embedding_infer_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* embedding_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* embedding_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

}  // namespace deruzo_embedpred

PyMODINIT_FUNC PyInit_deruzo_embedpred() {
  using namespace deruzo_embedpred;
  static const deruzo::bindings::Entry entries[] = {DERUZO_EMBEDPRED_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_embedpred", entries, std::size(entries));
}
