// The deruzo_clustering module: init, probes, and x_cluster_call, the one entry of the
// clustering family, which dispatches by code and returns [f32 arrays, i32 arrays, scalars].
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <cstring>
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "x_cluster/entries.hpp"

#define DERUZO_CLUSTERING_ENTRIES(X)                                                         \
  X(x_cluster_host_numeric_mode) X(x_cluster_host_vendor) X(x_cluster_host_column)           \
  X(x_cluster_host_sabotage) X(x_cluster_call, call) X(x_cluster_numeric_mode, numeric_mode) \
  X(x_cluster_vendor, vendor) X(x_cluster_py2dizu, py2dizu)

namespace deruzo_clustering {
DERUZO_CLUSTERING_ENTRIES(DERUZO_DECLARE_ENTRY)

using namespace deruzo::bindings;
using deruzo::x_cluster::out::ClusterOut;

constexpr Readers kArgs{"x_cluster"};

PyObject* x_cluster_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_cluster_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_cluster_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_cluster_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* py2dizu_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

// Any object with a length and integer indexing from 0; a length below 1 gives nothing.
std::vector<std::int64_t> py_ints(PyObject* obj) {
  const Py_ssize_t n = seq_length(obj);
  std::vector<std::int64_t> out;
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(int_truncating_item(obj, i));
  return out;
}

std::vector<double> py_floats(PyObject* obj) {
  const Py_ssize_t n = seq_length(obj);
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(f64_item(obj, i));
  return out;
}

// A Python array of `typecode` created zero-filled at its final size, then filled by one
// block copy into its buffer.
PyObject* py_array(PyObject* array_module, const char* typecode, const void* data, Py_ssize_t byte_count) {
  Owned builtins(PyImport_ImportModule("builtins"));
  Owned bytes_type(PyObject_GetAttrString(builtins.get(), "bytes"));
  Owned zeros(PyObject_CallFunction(bytes_type.get(), "n", byte_count));
  Owned code(PyUnicode_DecodeUTF8(typecode, static_cast<Py_ssize_t>(std::strlen(typecode)), "strict"));
  Owned array_type(PyObject_GetAttrString(array_module, "array"));
  Owned arr(PyObject_CallFunctionObjArgs(array_type.get(), code.get(), zeros.get(), nullptr));
  if (byte_count >= 1) {
    // The array's own buffer, through the buffer protocol (no address travels as an integer).
    Py_buffer view;
    if (PyObject_GetBuffer(arr.get(), &view, PyBUF_WRITABLE) != 0) throw PyFailure{};
    std::memcpy(view.buf, data, static_cast<std::size_t>(byte_count));
    PyBuffer_Release(&view);
  }
  return arr.release();
}

void append(PyObject* list, PyObject* item_new_ref) {
  Owned item(item_new_ref);
  Owned r(PyObject_CallMethod(list, "append", "O", item.get()));
}

PyObject* to_py(const ClusterOut& out) {
  Owned array_module(PyImport_ImportModule("array"));
  Owned l1(PyList_New(0));
  for (const auto& a : out.f32_arrays) {
    append(l1.get(), py_array(array_module.get(), "f", a.data(), static_cast<Py_ssize_t>(4 * a.size())));
  }
  Owned l2(PyList_New(0));
  for (const auto& a : out.i32_arrays) {
    append(l2.get(), py_array(array_module.get(), "i", a.data(), static_cast<Py_ssize_t>(4 * a.size())));
  }
  Owned l3(PyList_New(0));
  for (double v : out.scalars) append(l3.get(), PyFloat_FromDouble(v));
  Owned r(PyList_New(0));
  append(r.get(), l1.release());
  append(r.get(), l2.release());
  append(r.get(), l3.release());
  return r.release();
}

PyObject* call_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const std::int64_t entry = int_truncating(args[0]);
    const std::int64_t x_len = int_truncating(args[2]);
    const std::int64_t y_len = int_truncating(args[4]);
    // A length no buffer can have is refused before the copy allocates for it.
    if (x_len >= 1) hostptr::checked_count(x_len, 1, "x_cluster_call");
    if (y_len >= 1) hostptr::checked_count(y_len, 1, "x_cluster_call");
    // Both inputs are copied and the results go to new arrays: the buffers are listed so that
    // the call's verdict names them, and only ever read.
    Buffers call(kArgs, "x_cluster_call");
    std::vector<float> x, y;
    if (x_len >= 1) {
      const std::int64_t at = int_truncating(args[1]);
      x = hostptr::copy_f32(call.at<const float>(As::read, at, x_len), x_len);
    }
    if (y_len >= 1) {
      const std::int64_t at = int_truncating(args[3]);
      y = hostptr::copy_f32(call.at<const float>(As::read, at, y_len), y_len);
    }
    std::vector<std::int64_t> ints = py_ints(args[5]);
    std::vector<double> floats = py_floats(args[6]);
    ClusterOut out;
    {
      Unlocked nogil;
      deruzo::x_cluster::host::host_ops::HostOps ops;
      out = deruzo::x_cluster::entries::run_entry(ops, entry, x, y, ints, floats);
      std::vector<float>().swap(x);
      std::vector<float>().swap(y);
    }
    return to_py(out);
  });
}

}  // namespace deruzo_clustering

PyMODINIT_FUNC PyInit_deruzo_clustering() {
  using namespace deruzo_clustering;
  static const deruzo::bindings::Entry entries[] = {DERUZO_CLUSTERING_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_clustering", entries, std::size(entries));
}
