// deruzo_models: qn_fit, qn_decision_function, qn_predict_binary, qn_sigmoid and qn_softmax.
#include <algorithm>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_models/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/classical_host_predict.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "glm/host/qn_oracle.hpp"

namespace deruzo_models {
namespace {

namespace hp = deruzo::bindings::hostptr;
namespace core = deruzo::core;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;

}  // namespace

// Arguments are X, y, the coefficient output, the info output and params. The fit result is
// written to the two outputs, and the k it reports comes back as a Python integer.
PyObject* qn_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[4];
    const Py_ssize_t len = seq_length(params);
    // The length is kept because it also decides below which optional fields exist. They are
    // positional, so svr_eps can only be given together with a loss id.
    if (len < 13 || len > 15) {
      throw Refusal(
          "qn_fit: params must carry the 13 qn_params fields, plus an optional 14th, the loss id, and an optional "
          "15th, svr_eps");
    }
    const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t y_addr = kArgs.int_no_bool(args[1]);
    const std::int64_t coef_addr = kArgs.int_no_bool(args[2]);
    // Both output addresses are judged as soon as they are read, while x_addr and y_addr are only
    // converted here and judged after the counts.
    hp::require_address(coef_addr, "float32");
    const std::int64_t info_addr = kArgs.int_no_bool(args[3]);
    hp::require_address(info_addr, "float32");
    const std::int64_t n_rows = kArgs.int_no_bool_item(params, 0);
    const std::int64_t n_features = kArgs.int_no_bool_item(params, 1);
    const std::int64_t n_classes = kArgs.int_no_bool_item(params, 2);
    const double l1 = float_item(params, 3);
    const double l2 = float_item(params, 4);
    const double gradient_tol = float_item(params, 5);
    const double change_tol = float_item(params, 6);
    const std::int64_t max_iter = kArgs.int_no_bool_item(params, 7);
    const std::int64_t max_ls = kArgs.int_no_bool_item(params, 8);
    const std::int64_t history = kArgs.int_no_bool_item(params, 9);
    const bool fit_intercept = kArgs.int_no_bool_item(params, 10) != 0;
    const bool normalize = kArgs.int_no_bool_item(params, 11) != 0;
    const bool has_weight = kArgs.int_no_bool_item(params, 12) != 0;
    // With 13 fields the loss is 0 and svr_eps is 0.0; with 14 only the loss is read; with 15 both
    // are.
    const std::int64_t loss = len >= 14 ? kArgs.int_no_bool_item(params, 13) : 0;
    const double svr_eps = len == 15 ? float_item(params, 14) : 0.0;
    std::int64_t k = 0;
    {
      Unlocked nogil;
      // Both counts must be positive before any product is formed from them.
      positive(n_rows, "n_rows");
      positive(n_features, "n_features");
      const std::int64_t cells = hp::checked_count(n_rows, n_features, "qn_fit");
      // A class count of zero or less skips these products. The results are dropped, as the calls
      // serve only to refuse sizes that do not fit. The + 1 leaves room for an intercept whether
      // or not one is fitted: 3 classes over 4 features are checked as 3 * 5 = 15.
      if (n_classes > 0) {
        hp::checked_count(n_rows, n_classes, "qn_fit");
        hp::checked_count(n_classes, n_features + 1, "qn_fit");
      }
      // The L-BFGS memory keeps `history` pairs of coefficient vectors.
      if (history > 0) hp::checked_count(history, n_features + 1, std::max<std::int64_t>(n_classes, 1), "qn_fit");
      // Refused here, before anything is listed; the copies below then cannot refuse.
      hp::require_address(x_addr, "float32");
      hp::require_address(y_addr, "float32");
      // X is read where it lies and y copied, both before the first store: the
      // coefficients and the two info values are stored after the fit, in that order.
      Buffers call(kArgs, "qn_fit");
      // Holds because neither output is stored before the fit has returned.
      call.reads_first();
      // X is only a view, so the caller's matrix must stay in place and unchanged until the fit
      // returns. y is an owned copy, which is why it can be moved into the fit.
      const std::span<const float> X = hp::view_f32(call.at<const float>(As::read, x_addr, cells), cells);
      std::vector<float> y = hp::copy_f32(call.at<const float>(As::read, y_addr, n_rows), n_rows);
      const deruzo::glm::host::QnFitResult r = deruzo::glm::host::host_qn_fit(
          X, std::move(y), n_rows, n_features, n_classes, l1, l2, gradient_tol, change_tol, max_iter,
          max_ls, history, fit_intercept, normalize, has_weight, loss, svr_eps);
      // The outputs are listed after the fit, not with the inputs, because the number of
      // coefficients is known only from r.coef. The info buffer needs room for two floats.
      float* const coef = call.at<float>(As::write, coef_addr, static_cast<std::int64_t>(r.coef.size()));
      float* const info = call.at<float>(As::write, info_addr, 2);
      const core::PlacedScope scope(call.placement());
      hp::store(coef, r.coef);
      // info[0] receives the final fx and info[1] the outcome code converted to float, so a reader
      // of the buffer has to turn the second value back into a code.
      hp::store(info, std::vector<float>{r.fx, static_cast<float>(r.outcome)});
      // Carried out of the block in a plain integer, since the Python result can only be built
      // once the lock is held again.
      k = r.k;
    }
    return PyLong_FromLongLong(k);
  });
}

PyObject* qn_decision_function_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    // Accepts three or four values; the length is kept to tell whether n_classes was given.
    const Py_ssize_t len = deruzo::bindings::require_count(
        params,
        {3, "qn_decision_function: params must contain n_rows, n_features, fit_intercept and an optional n_classes",
         false, 4});
    const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t coef_addr = kArgs.int_no_bool(args[1]);
    const std::int64_t out_addr = kArgs.int_no_bool(args[2]);
    hp::require_address(out_addr, "float32");
    const std::int64_t n_rows = kArgs.int_no_bool_item(params, 0);
    const std::int64_t n_features = kArgs.int_no_bool_item(params, 1);
    const bool fit_intercept = kArgs.int_no_bool_item(params, 2) != 0;
    // Without a fourth value the count is 1. Counts below 3, including 2, take the single-score
    // kernel, and from 3 on the multi-class kernel runs.
    const std::int64_t n_classes = len == 4 ? kArgs.int_no_bool_item(params, 3) : 1;
    {
      Unlocked nogil;
      positive(n_rows, "n_rows");
      positive(n_features, "n_features");
      hp::checked_count(n_rows, n_features, "qn_decision_function");
      // Only the multi-class kernel has one score per row and class and one weight row per class,
      // so only that path needs these products checked.
      if (n_classes >= 3) {
        hp::checked_count(n_rows, n_classes, "qn_decision_function");
        hp::checked_count(n_classes, n_features + 1, "qn_decision_function");
      }
      // The inputs are judged after the counts, whereas the output address was judged before the
      // params were read.
      hp::require_address(x_addr, "float32");
      hp::require_address(coef_addr, "float32");
      // Listed by the footprint of the kernel the class count selects.
      Buffers call(kArgs, "qn_decision_function");
      const std::int64_t workers = core::host_task_count(n_rows);
      if (n_classes >= 3) {
        // The extents come from the footprint, which is given the same shape and fit_intercept as
        // the kernel call. A change to one call's arguments has to be made in the other too, or
        // the listed ranges no longer match what is touched.
        const core::QnDecisionMultiFootprint f =
            core::qn_decision_multi_footprint(n_rows, n_features, n_classes, fit_intercept);
        const float* x = call.at<const float>(x_addr, f.X);
        const float* w = call.at<const float>(coef_addr, f.weights);
        float* out = call.at<float>(out_addr, f.out);
        // The scope is built from the placement only once X, the weights and the output are all
        // listed, and it stays open while the kernel runs.
        const core::PlacedScope scope(call.placement());
        core::host_qn_decision_multi_into(x, w, out, n_rows, n_features, n_classes, fit_intercept, workers,
                                          scope.shared());
      } else {
        // The single-score kernel needs no class count, and unlike the multi-class one it is not
        // passed scope.shared().
        const core::QnDecisionFootprint f = core::qn_decision_footprint(n_rows, n_features, fit_intercept);
        const float* x = call.at<const float>(x_addr, f.X);
        const float* w = call.at<const float>(coef_addr, f.weights);
        float* out = call.at<float>(out_addr, f.out);
        const core::PlacedScope scope(call.placement());
        core::host_qn_decision_into(x, w, out, n_rows, n_features, fit_intercept, workers);
      }
    }
    return PyLong_FromLong(0);
  });
}

PyObject* qn_predict_binary_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    deruzo::bindings::require_count(
        params, {3, "qn_predict_binary: params must contain n_rows, n_features, fit_intercept", false});
    const std::int64_t n_rows = kArgs.int_no_bool_item(params, 0);
    const std::int64_t n_features = kArgs.int_no_bool_item(params, 1);
    const bool fit_intercept = kArgs.int_no_bool_item(params, 2) != 0;
    // Here each address is judged as it is read, in the order output, X, coefficients, and before
    // the counts are examined. A bad address is therefore reported ahead of a bad count, the
    // reverse of what qn_decision_function does for its inputs.
    const std::int64_t out_addr = kArgs.int_no_bool(args[2]);
    hp::require_address(out_addr, "int64");
    const std::int64_t x_addr = kArgs.int_no_bool(args[0]);
    hp::require_address(x_addr, "float32");
    const std::int64_t coef_addr = kArgs.int_no_bool(args[1]);
    hp::require_address(coef_addr, "float32");
    {
      Unlocked nogil;
      positive(n_rows, "n_rows");
      positive(n_features, "n_features");
      const std::int64_t cells = hp::checked_count(n_rows, n_features, "qn_predict_binary");
      // The scores go to an owned list and the classes are stored after it: every input is
      // read before the first store.
      Buffers call(kArgs, "qn_predict_binary");
      call.reads_first();
      const float* x = call.at<const float>(As::read, x_addr, cells);
      // The weights hold one value per feature plus the intercept when there is one: 4 features
      // make 5 floats with it and 4 without.
      const float* w = call.at<const float>(As::read, coef_addr, n_features + (fit_intercept ? 1 : 0));
      // One int64 class per row, so this buffer takes 8 bytes a row, unlike the float32 inputs.
      std::int64_t* out = call.at<std::int64_t>(As::write, out_addr, n_rows);
      const core::PlacedScope scope(call.placement());
      // The worker count is derived from the rows alone, not from the feature count.
      core::host_qn_predict_binary_into(x, w, out, n_rows, n_features, fit_intercept, core::host_task_count(n_rows));
    }
    return PyLong_FromLong(0);
  });
}

PyObject* qn_sigmoid_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    PyObject* params = args[2];
    deruzo::bindings::require_count(params, {1, "qn_sigmoid: params must contain n_rows", false});
    const std::int64_t scores_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t out_addr = kArgs.int_no_bool(args[1]);
    hp::require_address(out_addr, "float64");
    const std::int64_t n_rows = kArgs.int_no_bool_item(params, 0);
    {
      Unlocked nogil;
      positive(n_rows, "n_rows");
      // The output has two doubles per row while the scores have one float: 1000 rows read 1000
      // floats and write 2000 doubles. The doubled count is checked for overflow before it is used
      // as an extent.
      const std::int64_t pairs = hp::checked_count(n_rows, 2, "qn_sigmoid");
      hp::require_address(scores_addr, "float32");
      Buffers call(kArgs, "qn_sigmoid");
      const float* scores = call.at<const float>(As::read, scores_addr, n_rows);
      double* out = call.at<double>(As::write, out_addr, pairs);
      // Both ranges must be listed before this line, since the scope is made from the placement
      // they build up.
      const core::PlacedScope scope(call.placement());
      core::host_qn_sigmoid_into(scores, out, n_rows, core::host_task_count(n_rows));
    }
    return PyLong_FromLong(0);
  });
}

PyObject* qn_softmax_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    PyObject* params = args[2];
    deruzo::bindings::require_count(params, {2, "qn_softmax: params must contain n_rows, n_classes", false});
    const std::int64_t scores_addr = kArgs.int_no_bool(args[0]);
    const std::int64_t out_addr = kArgs.int_no_bool(args[1]);
    hp::require_address(out_addr, "float64");
    const std::int64_t n_rows = kArgs.int_no_bool_item(params, 0);
    const std::int64_t n_classes = kArgs.int_no_bool_item(params, 1);
    // Refused before the row count is looked at, so 2 classes fail here even when n_rows is bad
    // too.
    if (n_classes <= 2) throw Refusal("qn_softmax: n_classes must be at least 3; the binary link is qn_sigmoid");
    {
      Unlocked nogil;
      positive(n_rows, "n_rows");
      // One count serves both matrices, though the element sizes differ: 10 rows of 3 classes are
      // 30 cells, read as 120 bytes of float32 and written as 240 bytes of float64.
      const std::int64_t cells = hp::checked_count(n_rows, n_classes, "qn_softmax");
      hp::require_address(scores_addr, "float32");
      Buffers call(kArgs, "qn_softmax");
      const float* scores = call.at<const float>(As::read, scores_addr, cells);
      double* out = call.at<double>(As::write, out_addr, cells);
      const core::PlacedScope scope(call.placement());
      core::host_qn_softmax_into(scores, out, n_rows, n_classes, core::host_task_count(n_rows));
    }
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_models
