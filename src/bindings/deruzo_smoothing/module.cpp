// The deruzo_smoothing module: the Holt-Winters fit, with the forecast, prediction and KPSS
// entries it shares with deruzo_predictts, and its probes.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/holtwinters_host_predict.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/kpss_host_test.hpp"
#include "common/refusal.hpp"
#include "holtwinters/host/hw_oracle.hpp"
#include "holtwinters/impl/runner.hpp"
#include "holtwinters/impl/tsa/holtwinters_params.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;
namespace hostptr = deruzo::bindings::hostptr;
namespace hw = deruzo::holtwinters;

#define DERUZO_SMOOTHING_ENTRIES(X)                                                                    \
  X(tsa_host_numeric_mode) X(tsa_host_vendor) X(tsa_host_column, tsa_host_vendor) X(tsa_host_sabotage) \
  X(tsa_vendor, tsa_host_vendor) X(holtwinters_fit) X(holtwinters_forecast, hwp::holtwinters_forecast) \
  X(holtwinters_predict, hwp::holtwinters_predict) X(kpss_test, kp::kpss_test)                         \
  X(select_d, kp::select_d_host)

namespace deruzo_smoothing {

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"tsa host"};

// The integer converter of holtwinters_fit: booleans refused with "tsa host: integers
// expected, not booleans", otherwise operator.index(obj) read as int64.
std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

namespace {
DERUZO_SMOOTHING_ENTRIES(DERUZO_DECLARE_ENTRY)

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;
using std::to_string;

PyObject* tsa_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* tsa_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* tsa_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }

// A null address refused with its buffer type's text.
constexpr deruzo::bindings::BufferRules kBuffers = deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);

// The per-task scratch of the estimated fit, frequency + P (frequency + 2P + 9) floats with
// P = frequency + 5, must be a representable count.
void check_estimate_scratch(std::int64_t frequency) {
  const __int128 f = frequency, p = f + 5, len = f + p * (f + 2 * p + 9);
  if (len > INT64_MAX) throw Refusal("holtwinters_fit: size product overflows int64");
}

PyObject* holtwinters_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 6);
    PyObject* params = args[4];
    const Py_ssize_t np = deruzo::bindings::require_count(
        params, {5,
                 "holtwinters_fit: params must contain 5 or 6 values (n, batch_size, frequency, start_periods, "
                 "eps[, init_method]), got ",
                 true, 6});
    // y is copied before the first store, and the fit is written by plain copies at the end:
    // only outputs over outputs take the scope.
    Buffers call(kArgs, "holtwinters_fit");
    call.reads_first();
    const std::int64_t endog = _index(args[0]);
    const std::int64_t components = kArgs.address(args[1], kBuffers.f32), stats = kArgs.address(args[2], kBuffers.f32),
                       counts = kArgs.address(args[3], kBuffers.i32);
    std::int64_t v[4];
    for (Py_ssize_t i = 0; i < 4; ++i) {
      deruzo::bindings::Item item(params, i);
      v[i] = _index(item.get());
    }
    const std::int64_t n = v[0], batch = v[1], frequency = v[2], start_periods = v[3];
    const float eps = deruzo::bindings::f32_item(params, 4);
    std::int64_t init_method = 0;
    if (np == 6) {
      deruzo::bindings::Item item(params, 5);
      init_method = _index(item.get());
      if (static_cast<std::uint64_t>(init_method) > 1u) {
        throw Refusal("holtwinters_fit: init_method must be 0 (heuristic) or 1 (estimated), got " +
                      to_string(init_method));
      }
    }
    deruzo::bindings::Owned text(PyObject_Str(args[5]));
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (!utf8) throw deruzo::bindings::PyFailure{};
    const std::string seasonal = utf8;
    std::int64_t L = 0;
    {
      Unlocked nogil;
      if (batch < 1) {
        throw Refusal("holtwinters fit: batch_size must be >= 1 (batch_size=" + to_string(batch) +
                      "); the input read is batch_size * n cells");
      }
      if (n < 1) {
        throw Refusal("holtwinters fit: n must be >= 1 (n=" + to_string(n) + "); the input read is batch_size * n cells");
      }
      std::int64_t cells = 0;
      if (__builtin_mul_overflow(batch, n, &cells)) {
        throw Refusal("holtwinters fit: batch_size * n overflowed (batch_size=" + to_string(batch) + ", n=" +
                      to_string(n) + ")");
      }
      hostptr::checked_count(cells, 1, "holtwinters_fit");  // the copy of y
      const float* series = call.at<const float>(As::read, endog, cells);
      hostptr::require_address(endog, "float32");
      const std::vector<float> y(series, series + cells);
      const std::int64_t code =
          hw::impl::tsa::seasonal_from_name(seasonal) == hw::impl::tsa::Seasonal::additive ? 0 : 1;
      hw::impl::runner::holtwinters_validate_params(n, batch, frequency, start_periods, eps);
      hw::impl::runner::holtwinters_validate_data(y, n, batch, code);
      L = (n - frequency) * batch;
      const std::int64_t parts = hostptr::checked_count(3, L, "holtwinters_fit");
      if (init_method == 1) check_estimate_scratch(frequency);
      const hw::host::hw_oracle::HWOracleFit fit =
          hw::host::hw_oracle::oracle_fit(y, n, batch, frequency, start_periods, code, eps, 0, true, -1, -1,
                                          init_method);
      const auto ul = static_cast<std::size_t>(L), ub = static_cast<std::size_t>(batch);
      if (fit.level.size() != ul || fit.trend.size() != ul || fit.season.size() != ul || fit.sse.size() != ub ||
          fit.alpha.size() != ub || fit.beta.size() != ub || fit.gamma.size() != ub || fit.nit.size() != ub ||
          fit.crit.size() != ub) {
        throw Refusal("holtwinters_fit: the host oracle returned components of an unexpected length; nothing written");
      }
      float* comp = call.at<float>(As::write, components, parts);
      float* st = call.at<float>(As::write, stats, 4 * batch);
      std::int32_t* ct = call.at<std::int32_t>(As::write, counts, 2 * batch);
      const PlacedScope scope(call.placement());
      std::copy(fit.level.begin(), fit.level.end(), comp);
      std::copy(fit.trend.begin(), fit.trend.end(), comp + L);
      std::copy(fit.season.begin(), fit.season.end(), comp + 2 * L);
      for (std::int64_t i = 0; i < batch; ++i) {
        st[i] = fit.sse[i];
        st[batch + i] = fit.alpha[i];
        st[2 * batch + i] = fit.beta[i];
        st[3 * batch + i] = fit.gamma[i];
        ct[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(fit.nit[i]));
        ct[batch + i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(fit.crit[i]));
      }
    }
    return PyLong_FromLongLong(L);
  });
}

}  // namespace
}  // namespace deruzo_smoothing

PyMODINIT_FUNC PyInit_deruzo_smoothing() {
  namespace hwp = deruzo::bindings::holtwinters_host_predict;
  namespace kp = deruzo::bindings::kpss_host_test;
  using namespace deruzo_smoothing;
  static const deruzo::bindings::Entry entries[] = {DERUZO_SMOOTHING_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_smoothing", entries, std::size(entries));
}
