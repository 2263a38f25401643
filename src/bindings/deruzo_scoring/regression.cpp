// deruzo_scoring: mean absolute, mean squared and root mean squared error, r2 and
// weighted r2.
#include <string>

#include "bindings/deruzo_scoring/module.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "metrics/host/classification_oracle.hpp"
#include "metrics/host/metrics_oracle.hpp"

using deruzo::Refusal;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Unlocked;
namespace mh = deruzo::metrics::host;

namespace deruzo_scoring {

// The shared body of the three errors; reads the caller's buffers in place.
PyObject* _regression_error_entry(PyObject* y_true_arg, PyObject* y_pred_arg, PyObject* params, bool absolute,
                                  bool root) {
  _want("regression_error", params, 1);
  const std::int64_t n = _sized(_index_item(params, 0), "regression_error");
  // Read in place, nothing written: the buffers are listed for the verdict only.
  Buffers call(kArgs, "regression_error");
  const float* yt = call.read<const float>(y_true_arg, kBuffers.f32, n);
  const float* yp = call.read<const float>(y_pred_arg, kBuffers.f32, n);
  float r;
  {
    Unlocked nogil;
    _check_positive(n);
    for (std::int64_t i = 0; i < n; ++i)
      if (deruzo::nonfinite(yt[i]) || deruzo::nonfinite(yp[i]))
        throw Refusal("regression_error: inputs must be finite Float32");
    r = mh::host_regression_error_ptr(yt, yp, n, absolute, root);
  }
  return PyFloat_FromDouble(r);
}

PyObject* mean_absolute_error_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    return _regression_error_entry(args[0], args[1], args[2], true, false);
  });
}

PyObject* mean_squared_error_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    return _regression_error_entry(args[0], args[1], args[2], false, false);
  });
}

PyObject* root_mean_squared_error_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    return _regression_error_entry(args[0], args[1], args[2], false, true);
  });
}

PyObject* r2_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    _want("r2_score", args[2], 1);
    const std::int64_t n = _sized(_index_item(args[2], 0), "r2_score");
    // Copied, nothing written: the buffers are listed for the verdict only.
    Buffers call(kArgs, "r2_score");
    const auto yt = _copy_f32(call, _index(args[0]), n);
    const auto yp = _copy_f32(call, _index(args[1]), n);
    float r;
    {
      Unlocked nogil;
      _check_float_pair(yt, yp, n);
      r = mh::host_r2_score(yt, yp, n);
    }
    return PyFloat_FromDouble(r);
  });
}

PyObject* r2_score_weighted_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    _want("r2_score_weighted", args[3], 1);
    const std::int64_t n = _sized(_index_item(args[3], 0), "r2_score_weighted");
    // Copied, nothing written: the buffers are listed for the verdict only.
    Buffers call(kArgs, "r2_score_weighted");
    const auto yt = _copy_f32(call, _index(args[0]), n);
    const auto yp = _copy_f32(call, _index(args[1]), n);
    const auto w = _copy_f32(call, _index(args[2]), n);
    float r;
    {
      Unlocked nogil;
      r = mh::host_weighted_r2(yt, yp, w, n);
    }
    return PyFloat_FromDouble(r);
  });
}

}  // namespace deruzo_scoring
