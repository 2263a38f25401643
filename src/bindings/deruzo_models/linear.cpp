// deruzo_models: ols_fit, ridge_fit and ols_predict.
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_models/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/classical_host_predict.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "glm/host/glm_oracle.hpp"

namespace deruzo_models {
namespace {

namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Unlocked;

// The two fits share their argument steps; `ridge` selects the third slot and the solver.
PyObject* fit(PyObject* const* args, Py_ssize_t nargs, bool ridge) {
  const char* entry = ridge ? "ridge_fit" : "ols_fit";
  // Both fits take x, y, coef and params, so the arity is the same; what differs is the length of
  // params.
  check_arity(nargs, 4);
  PyObject* params = args[3];
  deruzo::bindings::require_count(params, {ridge ? 3 : 2,
                                           ridge ? "ridge_fit: params must contain n_rows, n_features, alpha"
                                                 : "ols_fit: params must contain n_rows, n_features",
                                           false});
  // x and y are just converted at this point, while a zero coef address is refused at once. With
  // both x and coef null, the refusal is therefore about coef.
  const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
  const std::int64_t y_addr = kArgs.int_no_bool(args[1]);
  const std::int64_t coef_addr = kArgs.int_no_bool(args[2]);
  hp::require_address(coef_addr, "float32");
  const std::int64_t n = kArgs.int_no_bool_item(params, 0);
  const std::int64_t d = kArgs.int_no_bool_item(params, 1);
  // Slot 2 exists for ridge alone; the OLS params end after n_features.
  const double alpha = ridge ? float_item(params, 2) : 0.0;
  {
    Unlocked nogil;
    // Both counts must be at least 1 before they are multiplied, otherwise -2 and -3 would give a
    // plausible 6 cells.
    positive(n, "n_rows");
    positive(d, "n_features");
    const std::int64_t cells = hp::checked_count(n, d, entry);
    // Refused here, before anything is listed; the copies below then cannot refuse.
    hp::require_address(x_addr, "float32");
    hp::require_address(y_addr, "float32");
    // Both are copied before the fit; the coefficients are stored after it.
    deruzo::bindings::Buffers call(kArgs, entry);
    // This holds because X and Y are full copies taken before the solve, and coef_p is not written
    // until hp::store. Reading x or y in place later in this function would make the declaration
    // false.
    call.reads_first();
    const std::vector<float> X = hp::copy_f32(call.at<const float>(deruzo::bindings::As::read, x_addr, cells), cells);
    const std::vector<float> Y = hp::copy_f32(call.at<const float>(deruzo::bindings::As::read, y_addr, n), n);
    float* const coef_p = call.at<float>(deruzo::bindings::As::write, coef_addr, d);
    std::vector<float> coef;
    if (ridge) {
      // The solver gets alpha as float32, so 0.1 arrives as roughly 0.10000000149.
      coef = deruzo::glm::host::host_ridge_fit(X, Y, n, d, static_cast<float>(alpha));
    } else {
      // A single row passes the positive check above but is refused for OLS. Ridge has no such row
      // minimum in this function.
      if (n < 2) throw Refusal("olsFit: number of rows cannot be less than two");
      // A square problem still goes through: 5 rows with 5 features is solved, 3 rows with 5
      // features is refused.
      if (d > n) {
        throw Refusal(
            "olsFit: n_cols > n_rows selects lstsq_min_norm (DEVIATION 550), which has no CPU restatement yet; the "
            "host OLS fit covers the tall shape (lstsq_eig) only.");
      }
      coef = deruzo::glm::host::host_lstsq_eig(X, Y, n, d);
    }
    // The placement is taken after the last buffer is listed, and the scope opens after the solve,
    // so it covers just the store.
    const deruzo::core::PlacedScope scope(call.placement());
    hp::store(coef_p, coef);
  }
  return PyLong_FromLong(0);
}

}  // namespace

// Expects two params and runs the shared steps with alpha at 0.0; the coefficients go to the
// caller's buffer and the return value is 0.
PyObject* ols_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return fit(args, nargs, false); });
}

// Expects alpha as a third param. The OLS shape limits do not apply on this path.
PyObject* ridge_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return fit(args, nargs, true); });
}

// Unlike the fits, prediction works directly on the caller's x and coef without copying them, so
// those buffers must stay alive and unchanged while the lock is released.
PyObject* ols_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    deruzo::bindings::require_count(params,
                                    {3, "ols_predict: params must contain n_rows, n_features, intercept", false});
    const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t coef_addr = kArgs.int_no_bool(args[1]);
    const std::int64_t out_addr = kArgs.int_no_bool(args[2]);
    hp::require_address(out_addr, "float32");
    const std::int64_t n = kArgs.int_no_bool_item(params, 0);
    const std::int64_t d = kArgs.int_no_bool_item(params, 1);
    const double intercept = float_item(params, 2);
    {
      Unlocked nogil;
      positive(n, "n_rows");
      positive(d, "n_features");
      // Called for its refusal alone; the product is dropped because the footprint below supplies
      // the extents.
      hp::checked_count(n, d, "ols_predict");
      hp::require_address(x_addr, "float32");
      hp::require_address(coef_addr, "float32");
      // One extent per buffer comes from the kernel's own footprint, so the listing follows what
      // the kernel declares instead of sizes repeated here.
      const deruzo::core::OlsPredictFootprint f = deruzo::core::ols_predict_footprint(n, d);
      deruzo::bindings::Buffers call(kArgs, "ols_predict");
      const float* x = call.at<const float>(x_addr, f.X);
      const float* coef = call.at<const float>(coef_addr, f.coefficients);
      float* out = call.at<float>(out_addr, f.out);
      const deruzo::core::PlacedScope scope(call.placement());
      // Work is divided by rows, and the intercept is narrowed to float32 before it is added.
      deruzo::core::host_ols_predict_into(x, coef, out, n, d, static_cast<float>(intercept),
                                          deruzo::core::host_task_count(n));
    }
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_models
