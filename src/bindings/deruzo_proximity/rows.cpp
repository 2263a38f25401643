// Entries of the row-wise normalisations, row and column sums and gathers.
#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/row_ops.hpp"

namespace deruzo_proximity {

namespace rows = deruzo::x_neighbors::row_ops;
using deruzo::bindings::Unlocked;

namespace {

template <class Out>
using RowOp = void (*)(const float*, Out*, std::int64_t, std::int64_t);

// X (n × d) into Y: n × d float32, or n int32 (matrix_out false).
template <class Out>
PyObject* row_entry(const char* name, RowOp<Out> op, bool matrix_out, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1);
    fits(name, n, d);
    if (!matrix_out) fits(name, n, 1);
    Unlocked nogil;
    op(at<const float>(x), at<Out>(y), n, d);
  });
}

}  // namespace

PyObject* softmax_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_softmax", rows::op_softmax, true, args, nargs);
}

PyObject* log_softmax_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_log_softmax", rows::op_log_softmax, true, args, nargs);
}

PyObject* row_normalize_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_row_normalize", rows::op_row_normalize, true, args, nargs);
}

PyObject* row_argmax_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<std::int32_t>("xn_row_argmax", rows::op_row_argmax, false, args, nargs);
}

PyObject* row_all_zero_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<std::int32_t>("xn_row_all_zero", rows::op_row_all_zero, false, args, nargs);
}

PyObject* rowsum_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_rowsum", rows::op_rowsum, false, args, nargs);
}

PyObject* colsum_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_colsum", rows::op_colsum, true, args, nargs);
}

PyObject* take_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), idx = _a(addrs, 1), y = _a(addrs, 2);
    const std::int64_t m = _n(sizes, 0), d = _n(sizes, 1), rows_x = _n(sizes, 2);
    fits("xn_take_rows", m, d);
    Unlocked nogil;
    rows::op_take_rows(at<const float>(x), at<const std::int32_t>(idx), at<float>(y), m, d, rows_x);
  });
}

PyObject* take_cols_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), idx = _a(addrs, 1), y = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), m = _n(sizes, 2);
    fits("xn_take_cols", n, d);
    fits("xn_take_cols", n, m);
    Unlocked nogil;
    rows::op_take_cols(at<const float>(x), at<const std::int32_t>(idx), at<float>(y), n, d, m);
  });
}

}  // namespace deruzo_proximity
