// The deruzo_predictts module: init, registration table and probes. The ARIMA, Holt-Winters
// and KPSS entries live in shared binding units.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_predictts/arima_host_predict.hpp"
#include "bindings/holtwinters_host_predict.hpp"
#include "bindings/kpss_host_test.hpp"

using deruzo::bindings::probe_str;
using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;

#define DERUZO_PREDICTTS_ENTRIES(X)                                                                   \
  X(forecast_host_numeric_mode) X(forecast_host_vendor) X(forecast_host_column)                       \
  X(forecast_host_sabotage) X(arima_vendor) X(arima_numeric_mode) X(arima_predict, ar::arima_predict) \
  X(arima_forecast, ar::arima_forecast) X(tsa_vendor)                                                 \
  X(holtwinters_forecast, hw::holtwinters_forecast) X(holtwinters_predict, hw::holtwinters_predict)   \
  X(kpss_test, kp::kpss_test) X(select_d, kp::select_d_host)

namespace deruzo_predictts {
DERUZO_PREDICTTS_ENTRIES(DERUZO_DECLARE_ENTRY)

PyObject* forecast_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* forecast_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* forecast_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* forecast_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* arima_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* arima_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* tsa_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }

}  // namespace deruzo_predictts

PyMODINIT_FUNC PyInit_deruzo_predictts() {
  using namespace deruzo_predictts;
  namespace hw = deruzo::bindings::holtwinters_host_predict;
  namespace kp = deruzo::bindings::kpss_host_test;
  namespace ar = deruzo::bindings::arima_host_predict;
  static const deruzo::bindings::Entry entries[] = {DERUZO_PREDICTTS_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_predictts", entries, std::size(entries));
}
