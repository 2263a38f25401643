/*
 * Runs small array loops on raw addresses passed from Python: finiteness tests, the argmax of each
 * row, a float64 to float32 cast and table lookups. The exported functions mostly just choose
 * element type, kernel and error texts, while shared templates convert the arguments, check sizes
 * and run the kernel without the interpreter lock. Those templates throw on bad input and depend
 * on the guarded call around them, so a new entry needs that wrapper as well.
 */
#include "bindings/typed_helpers.hpp"

#include <string>

#include "bindings/host_helpers/finite.hpp"
#include "bindings/host_helpers/row_stats.hpp"
#include "bindings/hotpath_helpers/casts.hpp"

namespace deruzo::bindings {
namespace {

namespace hh = host_helpers;
using utility::int_address;
using utility::extent;
using utility::int_at;
using utility::py_int;

constexpr const char* kNullF32 = "deruzo: null float32 buffer address";
constexpr const char* kNullF64 = "deruzo: null float64 buffer address";

template <class T, class Kernel>
PyObject* argmax_rows(PyObject* const* args, Py_ssize_t nargs, const char* fn, const char* null_src,
                      Kernel kernel) {
  check_arity(nargs, 4);
  const std::int64_t n_rows = int_at(args, 1), n_cols = int_at(args, 2);
  if (n_rows < 0 || n_cols < 1) {
    throw Refusal(std::string(fn) + ": n_rows must be non-negative and n_cols positive");
  }
  // No rows means no work: this returns before an address is converted, so null buffers are
  // accepted here.
  if (n_rows == 0) return py_int(0);
  // Has to come before the footprint is formed from the same two sizes. The byte count is tested
  // as well as the element count: 2^31 rows of 2^31 doubles are 2^62 elements, which fit int64,
  // but 2^65 bytes, which do not.
  extent(fn, n_rows, n_cols, sizeof(T));
  const hh::ArgmaxRowsFootprint f = hh::argmax_rows_footprint(n_rows, n_cols);
  Buffers call(utility::kArgs, fn);
  const auto* src = call.read<const T>(args[0], int_address(null_src), f.src);
  // int_address takes a view of this text and does not own it, so the string has to live until
  // call.write has returned.
  const std::string null_out = std::string(fn) + ": null buffer address";
  // The output has one int64 for each row, whatever T is, hence 8 bytes and not sizeof(T).
  extent(fn, n_rows, 1, 8);
  auto* out = call.write<std::int64_t>(args[3], int_address(null_out), f.out);
  {
    Unlocked nogil;
    const core::PlacedScope scope(call.placement());
    kernel(src, n_rows, n_cols, out);
  }
  return py_int(0);
}

template <class T, class Kernel>
PyObject* all_finite(PyObject* const* args, Py_ssize_t nargs, const char* null_message, const char* fn,
                     Kernel kernel) {
  check_arity(nargs, 2);
  // The address is converted ahead of n, so a null address is refused even when n is 0, unlike in
  // argmax_rows and the cast.
  const std::int64_t src_at = utility::kArgs.address(args[0], int_address(null_message));
  const std::int64_t n = int_at(args, 1);
  if (n < 0) throw Refusal(std::string(fn) + ": n must be non-negative, got " + std::to_string(n));
  extent(fn, n, 1, sizeof(T));
  Buffers call(utility::kArgs, fn);
  const auto* src = call.at<const T>(As::read, src_at, n);
  // Declared outside the block so that the result outlives it: the Python int may be created only
  // once the lock is held again.
  bool finite;
  {
    Unlocked nogil;
    const core::PlacedScope scope(call.placement());
    finite = kernel(src, n);
  }
  return py_int(finite ? 1 : 0);
}

}  // namespace

PyObject* all_finite_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return all_finite<float>(args, nargs, kNullF32, "all_finite_f32", hh::all_finite_f32);
  });
}

PyObject* all_finite_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return all_finite<double>(args, nargs, kNullF64, "all_finite_f64", hh::all_finite_f64);
  });
}

PyObject* cast_f64_to_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = int_truncating(args[2]);
    if (n < 0) throw Refusal("cast_f64_to_f32: n must be non-negative, got " + std::to_string(n));
    // Tested after the sign of n and before the addresses, so an empty cast accepts null buffers
    // while a negative n still refuses.
    if (n == 0) return py_int(0);
    const std::int64_t src = utility::kArgs.address(args[0], int_address(kNullF64));
    const std::int64_t dst = utility::kArgs.address(args[1], int_address(kNullF32));
    // Checked with 8 bytes, the wider of the two element types, so one test covers the float64
    // source and the float32 destination.
    extent("cast_f64_to_f32", n, 1, 8);
    Buffers call(utility::kArgs, "cast_f64_to_f32");
    const double* from = call.at<const double>(As::read, src, n);
    float* to = call.at<float>(As::write, dst, n);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // The float64 -> float32 pair of cast_elements: every value fits, so it never stops.
      hotpath_helpers::_cast_from(1, from, 0, to, n);
    }
    return py_int(0);
  });
}

PyObject* argmax_rows_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return argmax_rows<float>(args, nargs, "argmax_rows_f32", kNullF32, hh::argmax_rows_f32);
  });
}

PyObject* argmax_rows_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return argmax_rows<double>(args, nargs, "argmax_rows_f64", kNullF64, hh::argmax_rows_f64);
  });
}

PyObject* gather_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    // The first type is that of the table and the output, the second that of the codes.
    // gather_entry checks its sizes with a fixed 8 bytes per element, so types used here must not
    // be wider. A table of 10, 20, 30 with codes 2, 0 gives 30, 10.
    return gather_entry<std::int64_t, std::int64_t>(
        args, nargs, "gather_i64", "gather_i64: n must be non-negative and the table non-empty",
        "gather_i64: null buffer address", "gather_i64: code out of range");
  });
}

PyObject* gather_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    // Only the value type changes: the codes stay int64. Both types take 8 bytes, so an output
    // placed exactly over the codes still lines up element by element.
    return gather_entry<double, std::int64_t>(args, nargs, "gather_f64",
                                              "gather_f64: n must be non-negative and the table non-empty",
                                              "gather_f64: null buffer address", "gather_f64: code out of range");
  });
}

}  // namespace deruzo::bindings
