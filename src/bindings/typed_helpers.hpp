#pragma once
// Typed helpers of the host array utilities that several modules register under the same
// names with the same behaviour (deruzo_base, deruzo_treeinfer). Integer arguments are
// read as int() does; the interpreter lock is released around each loop only.
#include <cstdint>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/gathers.hpp"
#include "bindings/utility_args.hpp"

namespace deruzo::bindings {

// all_finite_f32/f64(address, n) -> 1 when the n values are all finite, else 0.
PyObject* all_finite_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* all_finite_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// cast_f64_to_f32(src, dst, n) -> 0.
PyObject* cast_f64_to_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// argmax_rows_f32/f64(src, n_rows, n_cols, out int64) -> 0; the first maximum of each row.
PyObject* argmax_rows_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* argmax_rows_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// gather_i64/f64(table, n_table, codes int64, n, out) -> 0; every code checked first.
PyObject* gather_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gather_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// The body of the typed gathers (table, n_table, codes, n, out): sizes first, then the
// three addresses, then every code, before anything is written. With the buffers apart (or
// the output exactly over the codes, each code read before its own store) the gather runs
// split over the codes; an output meeting them otherwise runs it in order over the live
// codes and table, every code each step will read checked first.
template <class T, class C>
PyObject* gather_entry(PyObject* const* args, Py_ssize_t nargs, const char* fn, const char* size_message,
                       const char* null_message, const char* range_message) {
  using utility::int_address;
  using utility::extent;
  check_arity(nargs, 5);
  const std::int64_t n = int_truncating(args[3]);
  const std::int64_t n_table = int_truncating(args[1]);
  if (n < 0 || n_table < 1) throw Refusal(size_message);
  if (n == 0) return utility::py_int(0);
  Buffers call(utility::kArgs, fn);
  const std::int64_t table = utility::kArgs.address(args[0], int_address(null_message));
  const std::int64_t codes = utility::kArgs.address(args[2], int_address(null_message));
  const std::int64_t out = utility::kArgs.address(args[4], int_address(null_message));
  extent(fn, n, 1, 8);
  extent(fn, n_table, 1, 8);
  {
    Unlocked nogil;
    const hotpath_helpers::GatherFootprint f = hotpath_helpers::gather_footprint(n_table, n);
    const T* from = call.at<const T>(table, f.table);
    const C* code = call.at<const C>(codes, f.idx);
    T* dst = call.at<T>(out, f.out);
    const core::PlacedScope scope(!call.apart());
    if (scope.shared())
      hotpath_helpers::gather_codes_in_order<T, C>(from, n_table, code, n, dst, range_message);
    else
      hotpath_helpers::gather_codes<T, C>(from, n_table, code, n, dst, range_message);
  }
  return utility::py_int(0);
}

}  // namespace deruzo::bindings
