// deruzo_treetools entries of the class, code and probability utilities.
#include "bindings/deruzo_treetools/module.hpp"
#include "bindings/hostptr.hpp"
#include "xtrees/glue_device.hpp"
#include "xtrees/ops.hpp"

namespace deruzo::xtrees::api {
namespace {

using bindings::check_arity;
using bindings::guarded;

// Arity, params length and params[0] as a count.
std::int64_t head(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t arity, Py_ssize_t n_params,
                  const std::string& name) {
  // Arity goes first because args[arity - 1], the params sequence, may only be read once nargs is
  // known to match. A count of 0 passes, so each caller decides for itself what an empty input
  // means.
  check_arity(nargs, arity);
  _need(args[arity - 1], n_params, name);
  return _count(bindings::int_truncating_item(args[arity - 1], 0), name);
}

// T and null_message must agree, since the message names the element type that T reads. The score
// address is taken early, but its range is declared only after the row and column product has been
// checked.
template <class T>
PyObject* argmax_rows(PyObject* const* args, Py_ssize_t nargs, const std::string& name, const char* null_message) {
  const std::int64_t n_rows = head(args, nargs, 3, 2, name);
  if (n_rows == 0) return py_int(0);
  const std::int64_t scores_at = kArgs.address(args[0], int_address(null_message));
  const std::int64_t n_cols = bindings::int_truncating_item(args[2], 1);
  const ops::MapFootprint f = ops::argmax_rows_footprint(n_rows, n_cols);
  Buffers call(kArgs, name.c_str());
  auto* out = call.write<std::int32_t>(args[1], kBuffers.i32, f.out);
  // Below two columns every row's answer is column 0 and no score is read.
  if (n_cols >= 2) _product(n_rows, n_cols, name);
  const T* scores = call.at<T>(scores_at, f.src);
  const PlacedScope scope(call.placement());
  ops::argmax_rows(scores, n_rows, n_cols, out);
  return py_int(n_rows);
}

// Shared body of the entries that rewrite a float64 matrix in its own buffer. Kernel is called as
// kernel(buf, n_rows, n_cols), and n_rows is returned whatever the kernel does.
template <class Kernel>
PyObject* rows_in_place(PyObject* const* args, Py_ssize_t nargs, const std::string& name, Kernel kernel) {
  const std::int64_t n_rows = head(args, nargs, 2, 2, name);
  if (n_rows == 0) return py_int(0);
  const std::int64_t buf_at = kArgs.address(args[0], kBuffers.f64);
  const std::int64_t n_cols = bindings::int_truncating_item(args[1], 1);
  // Called for its overflow check alone; the product is dropped and the length comes from the
  // footprint. An n_cols of 0 or less skips the check and reaches the footprint and the kernel as
  // it is.
  if (n_cols > 0) _product(n_rows, n_cols, name);
  Buffers call(kArgs, name.c_str());
  auto* buf = call.at<double>(buf_at, ops::rows_in_place_footprint(n_rows, n_cols).buf);
  const PlacedScope scope(call.placement());
  kernel(buf, n_rows, n_cols);
  return py_int(n_rows);
}

}  // namespace

// Takes the codes as float32, where code_counts_binding takes int32. There is no early return for
// n == 0: the kernel still runs over the k counts, and the return value is k, not n.
PyObject* class_counts_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_class_counts";
    const std::int64_t n = head(args, nargs, 3, 2, name);
    const std::int64_t k = bindings::int_truncating_item(args[2], 1);
    if (k < 1) throw Refusal(name + ": needs k >= 1");
    _count(k, name);
    Buffers call(kArgs, name.c_str());
    const auto* codes = call.read<const float>(args[0], kBuffers.f32, n);
    auto* counts = call.write<std::int32_t>(args[1], kBuffers.i32, k);
    const PlacedScope scope(call.placement());
    ops::class_counts(codes, n, k, counts);
    return py_int(k);
  });
}

// The int32 counterpart of class_counts_binding, with the same params and the same return of k,
// but counted by the glue_device host routine. Here too n == 0 goes through to the counting.
PyObject* code_counts_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_code_counts";
    const std::int64_t n = head(args, nargs, 3, 2, name);
    const std::int64_t k = bindings::int_truncating_item(args[2], 1);
    if (k < 1) throw Refusal(name + ": needs k >= 1");
    _count(k, name);
    Buffers call(kArgs, name.c_str());
    const auto* codes = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    auto* counts = call.write<std::int32_t>(args[1], kBuffers.i32, k);
    const PlacedScope scope(call.placement());
    glue_device::code_counts_host(codes, n, k, counts);
    return py_int(k);
  });
}

// n sizes no buffer here: counts and out are both sized from k, and n is only a number handed to
// the kernel.
PyObject* class_priors_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_class_priors";
    const std::int64_t n = head(args, nargs, 3, 2, name);
    const std::int64_t k = bindings::int_truncating_item(args[2], 1);
    // head lets n = 0 through, so it has to be refused here, before the kernel is given it as the
    // row total.
    if (n < 1 || k < 1) throw Refusal(name + ": needs n >= 1 and k >= 1");
    _count(k, name);
    Buffers call(kArgs, name.c_str());
    const ops::MapFootprint f = ops::lane_map_footprint(k);
    const auto* counts = call.read<std::int32_t>(args[0], kBuffers.i32, f.src);
    auto* out = call.write<double>(args[1], kBuffers.f64, f.out);
    const PlacedScope scope(call.placement());
    ops::class_priors(counts, k, n, out);
    return py_int(k);
  });
}

// Each code selects a row of the table for the output, so a code outside the k classes would read
// outside the table. That makes the check of the codes a precondition of the copying.
PyObject* class_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_class_rows";
    const std::int64_t n = head(args, nargs, 4, 2, name);
    const std::int64_t k = bindings::int_truncating_item(args[3], 1);
    if (k < 1) throw Refusal(name + ": needs k >= 1");
    _count(k, name);
    if (n == 0) return py_int(0);
    const glue_device::ClassRowsHostFootprint f = glue_device::class_rows_host_footprint(n, k);
    Buffers call(kArgs, name.c_str());
    const auto* codes = call.read<std::int32_t>(args[0], kBuffers.i32, f.codes);
    // The table and the output are float32 buffers, hence the f32 address kind, but they are
    // handled as 32-bit words. The host routine therefore receives bit patterns and no float
    // values.
    const auto* table = call.read<std::uint32_t>(args[1], kBuffers.f32, f.table);
    auto* out = call.write<std::uint32_t>(args[2], kBuffers.f32, f.out);
    const PlacedScope scope(call.placement());
    // The codes are checked before class_rows_host stores anything. When an output shares memory
    // with them, the routine works from a held copy, so its own writes cannot turn a checked code
    // into another index.
    const core::HeldInput<std::int32_t> held(codes, n, scope.shared(), [&](const std::int32_t* c) {
      glue_device::check_class_codes(c, n, k);
    });
    glue_device::class_rows_host(held.get(), n, k, table, out);
    return py_int(n);
  });
}

// Fills an int32 output and, if the caller gives one, a float64 output from a comparison value in
// params[1]. An address of 0 in args[2] means that the float64 output is not wanted.
PyObject* indicator_codes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_indicator_codes";
    const std::int64_t n = head(args, nargs, 4, 2, name);
    // Read as a plain integer and not through kArgs.address, which takes a null message: 0 is a
    // valid value here. It is converted before the n == 0 return, so an argument that is no
    // integer fails on an empty call too.
    const auto out_f64_addr = bindings::int_truncating(args[2]);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    // Both outputs' element j from code j alone: element lanes.
    const ops::IndicatorCodesFootprint f = ops::indicator_codes_footprint(n);
    const auto* codes = call.read<std::int32_t>(args[0], kBuffers.i32, f.codes);
    const std::int64_t code = bindings::int_truncating_item(args[3], 1);
    auto* out = call.write<std::int32_t>(args[1], kBuffers.i32, f.out);
    auto* out_f64 = call.at<double>(out_f64_addr, f.out_f64);
    const PlacedScope scope(call.placement());
    // Whether the second output exists is decided by the address the caller passed, not by the
    // pointer that call.at returned for it.
    ops::indicator_codes(codes, n, code, out, out_f64_addr != 0 ? out_f64 : nullptr);
    return py_int(n);
  });
}

PyObject* positive_codes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::int64_t n = head(args, nargs, 3, 1, "x_trees_positive_codes");
    if (n == 0) return py_int(0);
    Buffers call(kArgs, "x_trees_positive_codes");
    const ops::MapFootprint f = ops::lane_map_footprint(n);
    const auto* x = call.read<double>(args[0], kBuffers.f64, f.src);
    auto* out = call.write<std::int32_t>(args[1], kBuffers.i32, f.out);
    const PlacedScope scope(call.placement());
    ops::positive_codes(x, n, out);
    return py_int(n);
  });
}

// Returns the number of positions at which the two arrays agree, not n: {1, 2, 2} against {1, 0,
// 2} gives 2. Nothing is written, so the arrays may be one and the same.
PyObject* count_equal_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::int64_t n = head(args, nargs, 3, 1, "x_trees_count_equal");
    if (n == 0) return py_int(0);
    Buffers call(kArgs, "x_trees_count_equal");
    const auto* a = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    const auto* b = call.read<const std::int32_t>(args[1], kBuffers.i32, n);
    const PlacedScope scope(call.placement());
    std::int64_t same = 0;
    for (std::int64_t j = 0; j < n; ++j) same += a[j] == b[j] ? 1 : 0;
    return py_int(same);
  });
}

// n counts pairs, not values: n = 3 stands for a buffer of 6 doubles. The kernel works inside that
// single buffer, and the return value is again the number of pairs.
PyObject* complement_pairs_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_complement_pairs";
    const std::int64_t n = head(args, nargs, 2, 1, name);
    if (n == 0) return py_int(0);
    const std::int64_t pairs = _product(n, 2, name);
    Buffers call(kArgs, name.c_str());
    auto* buf = call.write<double>(args[0], kBuffers.f64, ops::in_place_footprint(pairs).buf);
    const PlacedScope scope(call.placement());
    ops::complement_pairs(buf, n);
    return py_int(n);
  });
}

PyObject* binary_proba_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_binary_proba";
    const std::int64_t n = head(args, nargs, 3, 1, name);
    if (n == 0) return py_int(0);
    // Only the check matters here: 2n must be representable before the footprint is computed from
    // n.
    _product(n, 2, name);
    const ops::MapFootprint f = ops::binary_proba_footprint(n);
    Buffers call(kArgs, name.c_str());
    const auto* p = call.read<float>(args[0], kBuffers.f32, f.src);
    auto* out = call.write<double>(args[1], kBuffers.f64, f.out);
    const PlacedScope scope(call.placement());
    ops::binary_proba(p, n, out);
    return py_int(n);
  });
}

// Returns the number of cells, n * k, so n = 4 and k = 3 give 12. Either count may be 0; the
// result is then 0 and neither address is looked at.
PyObject* fill_class_major_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::string name = "x_trees_fill_class_major_f64";
    const std::int64_t n = head(args, nargs, 3, 2, name);
    const std::int64_t k = _count(bindings::int_truncating_item(args[2], 1), name);
    const std::int64_t total = _product(n, k, name);
    if (total < 1) return py_int(total);
    Buffers call(kArgs, name.c_str());
    const ops::MapFootprint f = ops::fill_class_major_footprint(n, k);
    const auto* src = call.read<double>(args[0], kBuffers.f64, f.src);
    auto* dst = call.write<double>(args[1], kBuffers.f64, f.out);
    const PlacedScope scope(call.placement());
    ops::fill_class_major(src, n, k, dst);
    return py_int(total);
  });
}

// Returns a status instead of a count: 0 for usable weights, 1 if some weight is negative, NaN or
// infinite, 2 if no weight is above zero. {0, 2} gives 0, {0, 0} gives 2 and {1, -1} gives 1.
PyObject* check_weights_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::int64_t n = head(args, nargs, 2, 1, "x_trees_check_weights_f32");
    // No weights at all gives the same status as weights that are all zero.
    if (n == 0) return py_int(2);
    Buffers call(kArgs, "x_trees_check_weights_f32");
    const auto* w = call.read<const float>(args[0], kBuffers.f32, n);
    const PlacedScope scope(call.placement());
    bool positive = false;
    for (std::int64_t i = 0; i < n; ++i) {
      // The test is written as a negated range because comparisons with NaN are false: w < 0 || w
      // > max would let NaN pass. The upper bound is the largest finite float, so infinity fails.
      // Returning at once lets a bad weight win over status 2, even after positive ones.
      if (!(w[i] >= 0.0f && w[i] <= 3.4028234663852886e38f)) return py_int(1);
      positive = positive || w[i] > 0.0f;
    }
    return py_int(positive ? 0 : 2);
  });
}

// args[0] is both input and output: the values are replaced in place, so a caller that still needs
// the probabilities must keep a copy.
PyObject* logit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const std::int64_t n = head(args, nargs, 2, 1, "x_trees_logit");
    if (n == 0) return py_int(0);
    Buffers call(kArgs, "x_trees_logit");
    auto* buf = call.write<double>(args[0], kBuffers.f64, ops::in_place_footprint(n).buf);
    const PlacedScope scope(call.placement());
    ops::logit(buf, n);
    return py_int(n);
  });
}

PyObject* softmax_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return rows_in_place(args, nargs, "x_trees_softmax_rows", ops::softmax_rows); });
}

PyObject* normalize_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return rows_in_place(args, nargs, "x_trees_normalize_rows", ops::normalize_rows); });
}

// The two argmax entries differ only in T and the null message, which have to be changed together.
PyObject* argmax_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return argmax_rows<double>(args, nargs, "x_trees_argmax_rows", kNullF64); });
}

PyObject* argmax_rows_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return argmax_rows<float>(args, nargs, "x_trees_argmax_rows_f32", kNullF32); });
}

}  // namespace deruzo::xtrees::api
