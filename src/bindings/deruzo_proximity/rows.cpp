// Entries of the row-wise normalisations, row and column sums and gathers.
#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/row_ops.hpp"

namespace deruzo_proximity {

namespace rows = deruzo::x_neighbors::row_ops;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

namespace {

// The signature the row operations share: input, output, n, d. Out is the element type of the
// result, float or int32 in this file.
template <class Out>
using RowOp = void (*)(const float*, Out*, std::int64_t, std::int64_t);

// How an operation's output covers X (n × d): a row of Y per row of X, one value per row, or
// one per column (row_ops.hpp's footprints of each).
enum class RowOut { rows, per_row, per_col };

// Shared body of the seven row and column entries below. Each supplies its name, its operation and
// the shape of its output. The shape decides which extents are declared, so it must match what the
// operation writes.
template <class Out>
PyObject* row_entry(const char* name, RowOp<Out> op, RowOut shape, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1);
    fits(name, n, d);
    // With d = 0 the product n × d is 0 whatever n is, but there is still one result per row, so n
    // is checked alone.
    if (shape == RowOut::per_row) fits(name, n, 1);
    Unlocked nogil;
    // For n = 4 and d = 3, Y covers 12 values as rows, 4 as per_row and 3 as per_col.
    const rows::RowsFootprint f = shape == RowOut::rows      ? rows::row_map_footprint(n, d)
                                  : shape == RowOut::per_row ? rows::row_fold_footprint(n, d)
                                                             : rows::col_fold_footprint(n, d);
    Buffers call(kArgs, name);
    const float* X = call.at<const float>(x, f.X);
    // The same footprints serve float and int32 results, as both take 4 bytes an element.
    Out* Y = call.at<Out>(y, f.Y);
    const PlacedScope scope(call.placement());
    op(X, Y, n, d);
  });
}

}  // namespace

PyObject* softmax_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_softmax", rows::op_softmax, RowOut::rows, args, nargs);
}

PyObject* log_softmax_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_log_softmax", rows::op_log_softmax, RowOut::rows, args, nargs);
}

PyObject* row_normalize_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_row_normalize", rows::op_row_normalize, RowOut::rows, args, nargs);
}

// The result is a column number per row, hence int32 and one value per row.
PyObject* row_argmax_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<std::int32_t>("xn_row_argmax", rows::op_row_argmax, RowOut::per_row, args, nargs);
}

PyObject* row_all_zero_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<std::int32_t>("xn_row_all_zero", rows::op_row_all_zero, RowOut::per_row, args, nargs);
}

PyObject* rowsum_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_rowsum", rows::op_rowsum, RowOut::per_row, args, nargs);
}

// The one entry here with a value per column, so its output length follows d and not n.
PyObject* colsum_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_entry<float>("xn_colsum", rows::op_colsum, RowOut::per_col, args, nargs);
}

PyObject* take_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    // X's address is needed before its count, which it helps to find.
    Buffers call(kArgs, "xn_take_rows");
    const auto x = call.declare<const float>(As::read, {addrs, 0}, kAddress);
    const std::int64_t idx = _a(addrs, 1), y = _a(addrs, 2);
    // m counts the rows to take, not the rows of X, and sizes the output together with d.
    const std::int64_t m = _n(sizes, 0), d = _n(sizes, 1), rows_x = _n(sizes, 2);
    const std::int64_t md = fits("xn_take_rows", m, d);
    Unlocked nogil;
    const std::int32_t* I = call.at<const std::int32_t>(As::read, idx, m);
    float* Y = call.at<float>(As::write, y, md);
    // The rows of X are as many as the row numbers reach: the call is given no count.
    const float* X = call.resolve(
        x, [&](const float* base) { return md >= 1 ? rows_reached(base, d, sizeof(float), I, m, Y, 4 * md) : 0; });
    const PlacedScope scope(call.placement());
    // m can be positive while md is 0, when d = 0. Nothing is copied out then, so no row numbers
    // are held.
    const Held<std::int32_t> taken(scope, I, md >= 1 ? m : 0);
    rows::op_take_rows(X, taken.get(), Y, m, d, rows_x);
  });
}

// X has a known extent here, n × d, so it is declared directly, without the two steps of
// take_rows_binding. With n = 4, d = 6 and m = 2 it reads 24 values and 2 column numbers and
// writes 8.
PyObject* take_cols_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), idx = _a(addrs, 1), y = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), m = _n(sizes, 2);
    const std::int64_t nd = fits("xn_take_cols", n, d);
    const std::int64_t nm = fits("xn_take_cols", n, m);
    Unlocked nogil;
    Buffers call(kArgs, "xn_take_cols");
    const float* X = call.at<const float>(As::read, x, nd);
    const std::int32_t* I = call.at<const std::int32_t>(As::read, idx, m);
    float* Y = call.at<float>(As::write, y, nm);
    const PlacedScope scope(call.placement());
    // The m column numbers are declared even for n = 0, but they are held only if there is output
    // to fill.
    const Held<std::int32_t> taken(scope, I, nm >= 1 ? m : 0);
    rows::op_take_cols(X, taken.get(), Y, n, d, m);
  });
}

}  // namespace deruzo_proximity
