// deruzo_treetools entries of Platt and isotonic calibration and the out-of-bag scores.
#include "bindings/deruzo_treetools/module.hpp"
#include "bindings/hostptr.hpp"
#include "xtrees/ops.hpp"
#include "xtrees/oob.hpp"

namespace deruzo::xtrees::api {
namespace {

using bindings::check_arity;
using bindings::guarded;

}  // namespace

// Unlike platt_apply, an empty input is refused instead of answered with 0: a fit over no rows has
// no A and B to give. The result lands in the two values of args[2], and the returned n only
// echoes params[0].
PyObject* platt_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::string name = "x_trees_platt_fit";
    _need(args[3], 1, name);
    const std::int64_t n = bindings::int_truncating_item(args[3], 0);
    if (n < 1) throw Refusal(name + ": no rows");
    _count(n, name);
    Buffers call(kArgs, name.c_str());
    const auto* scores = call.read<const double>(args[0], kBuffers.f64, n);
    const auto* labels = call.read<const std::int32_t>(args[1], kBuffers.i32, n);
    // A and B
    auto* out = call.write<double>(args[2], kBuffers.f64, 2);
    // The kernel supplies its own reads-first declaration, and the placement is worked out with
    // it. It describes how ops::platt_fit orders its reads and writes, so a change to that order
    // in the kernel must be carried into the declaration.
    const PlacedScope scope(call.reads_first(ops::platt_fit_reads_first).placement());
    ops::platt_fit(scores, labels, n, out);
    return py_int(n);
  });
}

// The dense form runs the same kernel as the strided entry, with both strides fixed at 1 and no
// offsets. The buffer lengths come from ops::platt_apply_footprint, so what the kernel touches is
// stated beside the kernel and not repeated here.
PyObject* platt_apply_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_platt_apply";
    _need(args[2], 3, name);
    const std::int64_t n = _count(bindings::int_truncating_item(args[2], 0), name);
    // An empty call returns before the score and output addresses are looked at.
    if (n == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    const ops::PlattApplyFootprint f = ops::platt_apply_footprint(n);
    const auto* scores = call.read<const double>(args[0], kBuffers.f64, f.scores);
    const double A = _f(args[2], 1), B = _f(args[2], 2);
    auto* out = call.write<double>(args[1], kBuffers.f64, f.out);
    const PlacedScope scope(call.placement());
    ops::platt_apply(scores, 1, out, 1, n, A, B);
    return py_int(n);
  });
}

// params holds n, A, B, then length, stride and offset of the scores, then the same three for the
// output. Lengths, strides and offsets count float64 values, not bytes: n = 3 with stride 2 and
// offset 1 names elements 1, 3 and 5, which needs a length of at least 6.
PyObject* platt_apply_strided_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_platt_apply_strided";
    PyObject* p = args[2];
    _need(p, 9, name);
    const std::int64_t n = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t s_stride = bindings::int_truncating_item(p, 4), s_offset = bindings::int_truncating_item(p, 5),
                       o_stride = bindings::int_truncating_item(p, 7), o_offset = bindings::int_truncating_item(p, 8);
    const std::int64_t s_length = bindings::int_truncating_item(p, 3);
    // Both layouts are checked ahead of the n == 0 return, so an empty call has its layouts
    // examined too. The pointer arithmetic at the kernel call relies on these two checks having
    // run.
    _strided(s_length, s_stride, s_offset, n, name);
    const std::int64_t o_length = bindings::int_truncating_item(p, 6);
    _strided(o_length, o_stride, o_offset, n, name);
    if (n == 0) return py_int(0);
    // Each buffer holds its length of values, from its start.
    Buffers call(kArgs, name.c_str());
    // The whole s_length is declared, not just the n elements that the stride picks out, so the
    // placement is worked out from full buffers.
    const auto* scores = call.read<const double>(args[0], kBuffers.f64, s_length);
    const double A = _f(p, 1), B = _f(p, 2);
    auto* out = call.write<double>(args[1], kBuffers.f64, o_length);
    const PlacedScope scope(call.placement());
    // The offsets are added only here, after the buffers were declared from their starts. Adding
    // them earlier would shift the declared ranges.
    ops::platt_apply(scores + s_offset, s_stride, out + o_offset, o_stride, n, A, B);
    return py_int(n);
  });
}

// Fits knots to the pairs (x[i], y[i]) and returns what the kernel returns rather than n. The
// caller has to provide room for n values in each of kx and ky, as the number of knots is not
// known before the fit.
PyObject* isotonic_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::string name = "x_trees_isotonic_fit";
    _need(args[4], 1, name);
    const std::int64_t n = bindings::int_truncating_item(args[4], 0);
    // An n of 0 or less skips the count check and is neither refused nor answered here: it goes on
    // to the buffers and the kernel, whose result is returned.
    if (n > 0) _count(n, name);
    Buffers call(kArgs, name.c_str());
    const auto* x = call.read<const double>(args[0], kBuffers.f64, n);
    const auto* y = call.read<const double>(args[1], kBuffers.f64, n);
    // Up to n knots.
    auto* kx = call.write<double>(args[2], kBuffers.f64, n);
    auto* ky = call.write<double>(args[3], kBuffers.f64, n);
    const PlacedScope scope(call.reads_first(ops::isotonic_fit_reads_first).placement());
    return py_int(ops::isotonic_fit(x, y, n, kx, ky));
  });
}

// params holds k, the number of knots, and m, the number of points to predict. The contiguous case
// uses the strided kernel with strides of 1, so both entries compute through the same code.
PyObject* isotonic_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::string name = "x_trees_isotonic_predict";
    _need(args[4], 2, name);
    const std::int64_t k = bindings::int_truncating_item(args[4], 0);
    // Knots are required even when there is nothing to predict: k = 0 with m = 0 is refused, not
    // answered with 0.
    if (k < 1) throw Refusal(name + ": no knots");
    _count(k, name);
    const std::int64_t m = _count(bindings::int_truncating_item(args[4], 1), name);
    if (m == 0) return py_int(0);
    const ops::IsotonicPredictStridedFootprint f = ops::isotonic_predict_strided_footprint(k, m);
    Buffers call(kArgs, name.c_str());
    const auto* kx = call.read<double>(args[0], kBuffers.f64, f.kx);
    const auto* ky = call.read<double>(args[1], kBuffers.f64, f.ky);
    const auto* x = call.read<double>(args[2], kBuffers.f64, f.x);
    auto* out = call.write<double>(args[3], kBuffers.f64, f.out);
    const PlacedScope scope(call.placement());
    ops::isotonic_predict_strided(kx, ky, k, x, 1, m, out, 1);
    return py_int(m);
  });
}

// params holds k, m, then length, stride and offset of x, then the same three for the output. The
// knots have no layout of their own and must be contiguous, k values in kx and k in ky.
PyObject* isotonic_predict_strided_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::string name = "x_trees_isotonic_predict_strided";
    PyObject* p = args[4];
    _need(p, 8, name);
    const std::int64_t k = bindings::int_truncating_item(p, 0);
    if (k < 1) throw Refusal(name + ": no knots");
    _count(k, name);
    const std::int64_t m = _count(bindings::int_truncating_item(p, 1), name);
    const std::int64_t x_stride = bindings::int_truncating_item(p, 3), x_offset = bindings::int_truncating_item(p, 4),
                       o_stride = bindings::int_truncating_item(p, 6), o_offset = bindings::int_truncating_item(p, 7);
    const std::int64_t x_length = bindings::int_truncating_item(p, 2);
    // As in platt_apply_strided_binding, the layouts are checked before the m == 0 return and
    // before the offsets are added to the pointers.
    _strided(x_length, x_stride, x_offset, m, name);
    const std::int64_t o_length = bindings::int_truncating_item(p, 5);
    _strided(o_length, o_stride, o_offset, m, name);
    if (m == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    const auto* kx = call.read<const double>(args[0], kBuffers.f64, k);
    const auto* ky = call.read<const double>(args[1], kBuffers.f64, k);
    // Each strided buffer holds its length of values, from its start.
    const auto* x = call.read<const double>(args[2], kBuffers.f64, x_length);
    auto* out = call.write<double>(args[3], kBuffers.f64, o_length);
    const PlacedScope scope(call.placement());
    ops::isotonic_predict_strided(kx, ky, k, x + x_offset, x_stride, m, out + o_offset, o_stride);
    return py_int(m);
  });
}

// Counts into counts, an array with one entry per row, how the m entries of rows fall, and returns
// m. The entries serve as indices into counts, which is why they are range checked first.
PyObject* count_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_count_rows";
    _need(args[2], 2, name);
    const std::int64_t n_rows = _count(bindings::int_truncating_item(args[2], 0), name);
    const std::int64_t m = _count(bindings::int_truncating_item(args[2], 1), name);
    // Nothing is read or written on this path, so with m == 0 the counts keep whatever they held;
    // they are not set to zero.
    if (n_rows == 0 || m == 0) return py_int(m);
    Buffers call(kArgs, name.c_str());
    auto* counts = call.write<std::int32_t>(args[0], kBuffers.i32, n_rows);
    const auto* rows = call.read<const std::int32_t>(args[1], kBuffers.i32, m);
    // Every row is checked before the first count is stored, and read again by the counting:
    // when the counts meet the rows, the counting reads a copy of the rows that passed.
    const PlacedScope scope(call.placement());
    // The check goes through r, the pointer it is handed, and not through rows. With n_rows = 4 it
    // accepts 0 to 3 and refuses -1 and 4.
    const core::HeldInput<std::int32_t> held(rows, m, scope.shared(), [&](const std::int32_t* r) {
      for (std::int64_t j = 0; j < m; ++j) {
        if (r[j] < 0 || r[j] >= n_rows) throw Refusal("x_trees count_rows: row out of range");
      }
    });
    oob::count_rows_host(counts, n_rows, held.get(), m);
    return py_int(m);
  });
}

// The six addresses come as one sequence in args[0], and params in args[1] holds n alone.
PyObject* oob_r2_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::string name = "x_trees_oob_r2";
    _need(args[1], 1, name);
    bindings::require_count(args[0], {6, name + ": bufs must hold 6 addresses", false});
    const std::int64_t n = _count(bindings::int_truncating_item(args[1], 0), name);
    // _count accepts 0, so the empty case is refused here, along with anything above 1073741824
    // rows.
    if (n == 0 || n > (std::int64_t{1} << 30)) throw Refusal(name + ": needs 1 <= n <= 2^30");
    // The entries run parallel to the addresses in a and must match the element types given to
    // call.at below: f64 sums, i32 counts, f32 targets, f64 predictions, f64 results, i32 flags.
    const char* null_of[6] = {kNullF64, kNullI32, kNullF32, kNullF64, kNullF64, kNullI32};
    std::int64_t a[6];
    // All six addresses are converted and tested before the first buffer is declared. The first
    // zero in order picks the message, so a zero at index 2 is reported as a null float32 buffer.
    for (int i = 0; i < 6; ++i) {
      bindings::Item item(args[0], i);
      a[i] = bindings::int_truncating(item.get());
      if (a[i] == 0) throw Refusal(null_of[i]);
    }
    // The sums, counts, targets and predictions of n rows; the four results and four flags.
    Buffers call(kArgs, name.c_str());
    const auto* pred_sum = call.at<const double>(As::read, a[0], n);
    const auto* counts = call.at<const std::int32_t>(As::read, a[1], n);
    const auto* y = call.at<const float>(As::read, a[2], n);
    auto* pred = call.at<double>(As::write, a[3], n);
    auto* result = call.at<double>(As::write, a[4], 4);
    auto* flags = call.at<std::int32_t>(As::write, a[5], 4);
    const PlacedScope scope(call.placement());
    oob::oob_r2_host(pred_sum, counts, y, n, pred, result, flags);
    return py_int(n);
  });
}

}  // namespace deruzo::xtrees::api
