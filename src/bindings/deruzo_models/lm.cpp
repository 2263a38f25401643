// deruzo_models: linear_gram_fit and the linear-model finishing helpers (lm_col_sums,
// lm_col_sums_pair, lm_means_finish, lm_intercept, lm_center, lm_scale_rows).
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_models/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "glm/host/center_host.hpp"
#include "glm/host/gram_solve_host.hpp"
#include "glm/impl/lm_finish.hpp"

namespace deruzo_models {
namespace {

namespace hp = deruzo::bindings::hostptr;
namespace gh = deruzo::glm::host;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::float_arg;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Item;
using deruzo::bindings::Unlocked;

// rows and cols of the elementwise helpers, which touch memory once both are positive.
struct Shape {
  std::int64_t rows, cols;
};

Shape read_shape(PyObject* params, const char* message) {
  deruzo::bindings::require_count(params, {2, message, false});
  return Shape{int_truncating_item(params, 0), int_truncating_item(params, 1)};
}

// lm_center and lm_scale_rows: `scale` selects the row factors.
PyObject* elementwise(PyObject* const* args, Py_ssize_t nargs, bool scale) {
  const char* entry = scale ? "lm_scale_rows" : "lm_center";
  check_arity(nargs, 4);
  const std::int64_t x = int_truncating(args[0]), v = int_truncating(args[1]), out = int_truncating(args[2]);
  const Shape s = read_shape(args[3], scale ? "lm_scale_rows: params must contain rows, cols"
                                           : "lm_center: params must contain rows, cols");
  // Negative counts with a positive product would walk memory backwards.
  if (s.rows < 0 || s.cols < 0) {
    throw Refusal(std::string(entry) + ": rows and cols must not be negative, got " + std::to_string(s.rows) + " x " +
                  std::to_string(s.cols));
  }
  if (s.rows == 0 || s.cols == 0) return PyLong_FromLong(0);
  hp::checked_count(s.rows, s.cols, entry);
  for (std::int64_t a : {x, v, out}) hp::require_address(a, "float32");
  // x, v (the means or the row factors, `by` in the kernel's footprint) and out listed by the
  // footprint, then the kernel: out exactly over x runs in place, an output over v in the one
  // order.
  Buffers call(kArgs, entry);
  const auto run = [&](const auto& f, const deruzo::core::ReadExtent& by, auto kernel) {
    const float* px = call.at<float>(x, f.x);
    const float* pv = call.at<float>(v, by);
    float* po = call.at<float>(out, f.out);
    Unlocked nogil;
    const deruzo::core::PlacedScope scope(call.placement());
    kernel(px, pv, po, s.rows, s.cols);
  };
  if (scale) {
    const gh::ScaleRowsFootprint f = gh::scale_rows_footprint(s.rows, s.cols);
    run(f, f.s, &gh::scale_rows_on_cpu);
  } else {
    const gh::CenterFootprint f = gh::center_footprint(s.rows, s.cols);
    run(f, f.mean, &gh::center_on_cpu);
  }
  return PyLong_FromLong(0);
}

// The column sums' checks: the kernel's count rule, the size product, the two addresses.
// Returns the element count of x.
std::int64_t check_sums(std::int64_t x, std::int64_t out, std::int64_t rows, std::int64_t cols, const char* entry) {
  if (rows < 1 || cols < 1) throw Refusal("col_sums: rows and cols must be positive");
  const std::int64_t cells = hp::checked_count(rows, cols, entry);
  hp::require_address(x, "float32");
  hp::require_address(out, "float64");
  return cells;
}

}  // namespace

PyObject* linear_gram_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    PyObject* params = args[5];
    deruzo::bindings::require_count(
        params, {4, "linear_gram_fit: params must contain n_rows, n_features, alpha, center", false});
    const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t y_addr = kArgs.int_no_bool(args[1]);
    const std::int64_t coef_addr = kArgs.int_no_bool(args[2]);
    hp::require_address(coef_addr, "float32");
    const std::int64_t xm_addr = kArgs.int_no_bool(args[3]);
    hp::require_address(xm_addr, "float32");
    const std::int64_t ym_addr = kArgs.int_no_bool(args[4]);
    hp::require_address(ym_addr, "float64");
    const std::int64_t n = kArgs.int_no_bool_item(params, 0);
    const std::int64_t d = kArgs.int_no_bool_item(params, 1);
    const double alpha = float_item(params, 2);
    const bool center = kArgs.int_no_bool_item(params, 3) != 0;
    int status = 1;
    {
      Unlocked nogil;
      positive(n, "n_rows");
      positive(d, "n_features");
      if (alpha > 0x1p-150 && d == 1) return PyLong_FromLong(1);
      // X and y are read in place: the fit only reads them, and a copy of X costs as much as the Gram.
      const std::int64_t nx = hp::checked_count(n, d, "linear_gram_fit");
      hp::require_address(x_addr, "float32");
      hp::require_address(y_addr, "float32");
      // The means are stored before the Gram pass reads X again: an output over X or y runs
      // the fit as one worker.
      Buffers call(kArgs, "linear_gram_fit");
      const std::span<const float> X(call.at<const float>(As::read, x_addr, nx), static_cast<std::size_t>(nx));
      const std::span<const float> y(call.at<const float>(As::read, y_addr, n), static_cast<std::size_t>(n));
      float* coef = call.at<float>(As::write, coef_addr, d);
      float* xm = call.at<float>(As::write, xm_addr, d);
      double* ym = call.at<double>(As::write, ym_addr, 1);
      const deruzo::core::PlacedScope scope(call.placement());
      status = gh::host_linear_gram_fit(X, y, n, d, static_cast<float>(alpha), center, coef, xm, ym);
    }
    return PyLong_FromLong(status);
  });
}

PyObject* lm_col_sums_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t x = int_truncating(args[0]), out = int_truncating(args[1]);
    const Shape s = read_shape(args[2], "lm_col_sums: params must contain rows, cols");
    {
      Unlocked nogil;
      const std::int64_t cells = check_sums(x, out, s.rows, s.cols, "lm_col_sums");
      Buffers call(kArgs, "lm_col_sums");
      call.reads_first(gh::col_sums_on_cpu_reads_first);
      const float* px = call.at<const float>(As::read, x, cells);
      double* po = call.at<double>(As::write, out, s.cols);
      const deruzo::core::PlacedScope scope(call.placement());
      gh::col_sums_on_cpu(px, po, s.rows, s.cols);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* lm_col_sums_pair_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t x = int_truncating(args[0]), y = int_truncating(args[1]);
    const std::int64_t xs = int_truncating(args[2]), ys = int_truncating(args[3]);
    const Shape s = read_shape(args[4], "lm_col_sums_pair: params must contain rows, cols");
    {
      Unlocked nogil;
      // Every check of both sums comes before the first is written.
      if (s.rows >= 1 && s.cols >= 1) {
        hp::require_address(y, "float32");
        hp::require_address(ys, "float64");
      }
      const std::int64_t x_cells = check_sums(x, xs, s.rows, s.cols, "lm_col_sums_pair");
      const std::int64_t y_cells = check_sums(y, ys, s.rows, 1, "lm_col_sums_pair");
      // Each sum reads its columns before it stores; the second reads y after the first
      // stored: an output over y runs both as one worker.
      Buffers call(kArgs, "lm_col_sums_pair");
      const float* px = call.at<const float>(As::read, x, x_cells);
      const float* py = call.at<const float>(As::read, y, y_cells);
      double* pxs = call.at<double>(As::write, xs, s.cols);
      double* pys = call.at<double>(As::write, ys, 1);
      const deruzo::core::PlacedScope scope(call.placement());
      gh::col_sums_on_cpu(px, pxs, s.rows, s.cols);
      gh::col_sums_on_cpu(py, pys, s.rows, 1);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* lm_means_finish_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[3];
    deruzo::bindings::require_count(params, {3, "lm_means_finish: params must contain cols, rows, weighted", false});
    const std::int64_t cols = int_truncating_item(params, 0);
    const double n = static_cast<double>(int_truncating_item(params, 1));
    const bool weighted = int_truncating_item(params, 2) != 0;
    const double w = float_arg(args[4]);
    if (cols < 1) return PyLong_FromLong(0);
    hp::checked_count(cols, 1, "lm_means_finish");
    const std::int64_t sums = int_truncating(args[0]);
    hp::require_address(sums, "float64");
    const std::int64_t m64 = int_truncating(args[1]);
    hp::require_address(m64, "float64");
    const std::int64_t m32 = int_truncating(args[2]);
    hp::require_address(m32, "float32");
    // One pass on the calling thread, element by element.
    Buffers call(kArgs, "lm_means_finish");
    const double* s = call.at<const double>(As::lane_read, sums, cols);
    double* o64 = call.at<double>(As::lane_write, m64, cols);
    float* o32 = call.at<float>(As::write, m32, cols);
    const deruzo::core::PlacedScope scope(call.placement());
    for (std::int64_t j = 0; j < cols; ++j) {
      double m = s[j] / n;
      if (weighted) m = (m * n) / w;
      o64[j] = m;
      o32[j] = static_cast<float>(m);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* lm_intercept_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[2];
    deruzo::bindings::require_count(params, {1, "lm_intercept: params must contain cols", false});
    const std::int64_t cols = int_truncating_item(params, 0);
    const double y_mean = float_arg(args[3]);
    if (cols < 1) return PyFloat_FromDouble(y_mean);
    hp::checked_count(cols, 1, "lm_intercept");
    const std::int64_t coef = int_truncating(args[0]);
    hp::require_address(coef, "float32");
    const std::int64_t mean = int_truncating(args[1]);
    hp::require_address(mean, "float32");
    // Only read: the list needs no verdict.
    Buffers call(kArgs, "lm_intercept");
    const float* c = call.at<const float>(As::read, coef, cols);
    const float* m = call.at<const float>(As::read, mean, cols);
    return PyFloat_FromDouble(deruzo::glm::impl::lm_intercept(c, m, cols, y_mean));
  });
}

PyObject* lm_center_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return elementwise(args, nargs, false); });
}

PyObject* lm_scale_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return elementwise(args, nargs, true); });
}

}  // namespace deruzo_models
