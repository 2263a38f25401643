// The imputer row helpers: rows of one flag column, gather, clipped scatter, change norm.

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_featurize/module.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_prep/user_host.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::check_arity;
using deruzo::bindings::f64_item;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;

namespace deruzo_featurize {

namespace {

// The listed rows lie inside X, so X holds (largest row + 1)·d elements: a shape whose
// such extent cannot be sized in int64 describes no buffer and is refused. Returns that
// extent.
std::int64_t check_row_extent(const std::int32_t* rows, std::int64_t m, std::int64_t d, const char* text) {
  std::int64_t top = 0;
  for (std::int64_t r = 0; r < m; ++r) top = rows[r] + std::int64_t{1} > top ? rows[r] + std::int64_t{1} : top;
  return counted(top, d, text);
}

}  // namespace

// x_prep_ii_rows(flags, out, (n, d, j, want_set)) -> rows taken.
PyObject* ii_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t flags = int_truncating(args[0]), out = int_truncating(args[1]);
    const std::int64_t n = int_truncating_item(args[2], 0), d = int_truncating_item(args[2], 1),
                       j = int_truncating_item(args[2], 2);
    constexpr const char* kInvalid = "x_prep ii_rows: invalid buffers or shape";
    if (flags == 0 || out == 0 || n < 0 || d < 1 || j < 0 || j >= d) throw Refusal(kInvalid);
    const std::int64_t cells = counted(n, d, kInvalid);
    const bool want_set = int_truncating_item(args[2], 3) != 0;
    // At most n rows taken.
    deruzo::bindings::Buffers call(kArgs, "x_prep");
    const float* f = call.at<const float>(As::read, flags, cells);
    std::int32_t* o = call.at<std::int32_t>(As::write, out, n);
    const deruzo::core::PlacedScope scope(call.placement());
    std::int64_t count = 0;
    for (std::int64_t r = 0; r < n; ++r) {
      const float v = f[r * d + j];
      // Unflushed: NaN and subnormals are set, -0.0 is clear.
      if (want_set ? !(v == 0.0f) : v == 0.0f) o[count++] = static_cast<std::int32_t>(r);
    }
    return PyLong_FromLongLong(count);
  });
}

// x_prep_ii_gather(x, rows, cols, out, target, (d, m, k, j)) -> m.
PyObject* ii_gather_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t d = int_truncating_item(args[5], 0), m = int_truncating_item(args[5], 1),
                       k = int_truncating_item(args[5], 2), j = int_truncating_item(args[5], 3);
    const std::int64_t x = int_truncating(args[0]), rows = int_truncating(args[1]), cols = int_truncating(args[2]),
                       out = int_truncating(args[3]), target = int_truncating(args[4]);
    constexpr const char* kInvalid = "x_prep ii_gather: invalid buffers or shape";
    if (cols == 0 || rows == 0 || x == 0 || out == 0 || j >= d || m < 0 || k < 0 || d <= 0 ||
        (target == 0 && j >= 0))
      throw Refusal(kInvalid);
    const std::int64_t gathered = counted(m, k, kInvalid);
    counted(m, 1, kInvalid);
    // The indices are listed as they are read: the rows' values size X.
    deruzo::bindings::Buffers call(kArgs, "x_prep");
    const std::int32_t* r = call.at<const std::int32_t>(As::read, rows, m);
    const std::int64_t cells = check_row_extent(r, m, d, kInvalid);
    const std::int32_t* c = call.at<const std::int32_t>(As::read, cols, k);
    for (std::int64_t t = 0; t < k; ++t)
      if (c[t] < 0 || c[t] >= d) throw Refusal("x_prep ii_gather: a column is out of range");
    const float* X = call.at<const float>(As::read, x, cells);
    float* o = call.at<float>(As::write, out, gathered);
    float* y = call.at<float>(As::write, target, j >= 0 ? m : 0);
    const deruzo::core::PlacedScope scope(call.placement());
    // The indices as checked (the row extent read every row, every column passed): held
    // when the buffers meet, so that an output over them cannot change one before its use.
    const deruzo::bindings::HeldInput<std::int32_t> held_rows(scope, r, m), held_cols(scope, c, k);
    deruzo::x_prep::user_host::ii_gather(X, d, held_rows.get(), m, held_cols.get(), k, j, o, y);
    return PyLong_FromLongLong(m);
  });
}

// x_prep_ii_scatter(x, rows, values, (d, m, j, clip), (lo, hi)) -> m.
PyObject* ii_scatter_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t d = int_truncating_item(args[3], 0), m = int_truncating_item(args[3], 1),
                       j = int_truncating_item(args[3], 2);
    const std::int64_t x = int_truncating(args[0]), rows = int_truncating(args[1]), values = int_truncating(args[2]);
    constexpr const char* kInvalid = "x_prep ii_scatter: invalid buffers or shape";
    if (j < 0 || j >= d || m < 0 || d <= 0 || x == 0 || values == 0 || rows == 0) throw Refusal(kInvalid);
    counted(m, 1, kInvalid, 8);
    deruzo::bindings::Buffers call(kArgs, "x_prep");
    const std::int32_t* r = call.at<const std::int32_t>(As::read, rows, m);
    const std::int64_t cells = check_row_extent(r, m, d, kInvalid);
    const double lo = f64_item(args[4], 0), hi = f64_item(args[4], 1);
    const bool clip = int_truncating_item(args[3], 3) != 0;
    float* X = call.at<float>(As::write, x, cells);
    const double* v = call.at<const double>(As::read, values, m);
    // The rows as checked, held when the buffers meet (an output over them is written).
    const deruzo::bindings::HeldInput<std::int32_t> held_rows(r, m, !call.apart());
    r = held_rows.get();
    for (std::int64_t i = 0; i < m; ++i) {
      double y = v[i];
      if (clip) {
        const double t = lo > y ? lo : y;
        y = hi < t ? hi : t;
      }
      X[std::int64_t{r[i]} * d + j] = static_cast<float>(y);
    }
    return PyLong_FromLongLong(m);
  });
}

// x_prep_ii_conv(new, old, (n, d, compensated)) -> float.
PyObject* ii_conv_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t now = int_truncating(args[0]), old = int_truncating(args[1]);
    const std::int64_t n = int_truncating_item(args[2], 0), d = int_truncating_item(args[2], 1);
    constexpr const char* kInvalid = "x_prep ii_conv: invalid buffers or shape";
    if (now == 0 || old == 0 || n < 1 || d < 1) throw Refusal(kInvalid);
    const std::int64_t cells = counted(n, d, kInvalid);
    const std::int64_t compensated = int_truncating_item(args[2], 2);
    deruzo::bindings::Buffers call(kArgs, "x_prep");
    const float* a = call.at<const float>(As::read, now, cells);
    const float* b = call.at<const float>(As::read, old, cells);
    double result = 0.0;
    {
      deruzo::bindings::Unlocked nogil;
      result = deruzo::x_prep::user_host::ii_conv(a, b, n, d, compensated);
    }
    return PyFloat_FromDouble(result);
  });
}

}  // namespace deruzo_featurize
