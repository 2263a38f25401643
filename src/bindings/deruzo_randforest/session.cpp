// deruzo_randforest: data sessions, the fits on a session's X, and the fit on the X and
// negative gradients of a DART session of deruzo_treetools.
#include "bindings/deruzo_randforest/module.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "bindings/utility_args.hpp"
#include "common/refusal.hpp"
#include "ensemble/host_layout.hpp"
#include "runtime/runtime.hpp"
#include "xtrees/dart_host.hpp"

namespace deruzo_randforest {

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::Unlocked;
namespace utility = deruzo::bindings::utility;

namespace {

// One open data session: X column-major (row r, column c at c * n_rows + r), no NaN.
struct RfHostSession {
  std::int64_t handle = 0;
  std::vector<float> x;
  std::int64_t n_rows = 0;
  std::int64_t n_cols = 0;
};

// Sessions in order of opening; handles from 1, never reused. Lock held on every access.
struct RfHostSessionRegistry {
  std::vector<RfHostSession> sessions;
  std::int64_t next_handle = 1;

  std::size_t find(std::int64_t handle) const {
    for (std::size_t i = 0; i < sessions.size(); ++i)
      if (sessions[i].handle == handle) return i;
    throw Refusal("unknown or closed forest data session handle");
  }
};

// The session's X and the gather's row ids, 0 refused.
constexpr deruzo::bindings::AddressRule kSessionX{"deruzo: null float32 buffer address"};
constexpr deruzo::bindings::AddressRule kRowIds{"deruzo: null int32 buffer address"};

RfHostSessionRegistry& session_registry() {
  return deruzo::named_global<RfHostSessionRegistry>("DizuRFDataSessionHost");
}

// The 16 params and the criterion of a session or DART fit, checked as `name`.
RfHostParams _session_params(const std::string& name, PyObject* params, PyObject* criterion_obj, bool classifier) {
  check_params_length(name, params);
  check_n_classes(name, params, classifier);
  const std::int64_t criterion = _index(criterion_obj);
  deruzo::ensemble::host::_check_criterion(name, criterion, classifier);
  return _params_from(params, criterion);
}

// A copy of the session's X after its shape is compared with the params' shape.
std::vector<float> _session_x(const std::string& name, std::int64_t handle, std::int64_t n_rows, std::int64_t n_cols) {
  RfHostSessionRegistry& reg = session_registry();
  const RfHostSession& s = reg.sessions[reg.find(handle)];
  if (s.n_rows != n_rows || s.n_cols != n_cols)
    throw Refusal(name + ": params name " + std::to_string(n_rows) + " x " + std::to_string(n_cols) +
                  ", the session holds " + std::to_string(s.n_rows) + " x " + std::to_string(s.n_cols));
  return s.x;
}

// The regression fit on an owned column-major matrix, kept for export.
PyObject* fit_regressor_export(std::vector<float> x, const float* y, std::int64_t n_rows, std::int64_t n_cols,
                               const RfHostParams& p) {
  RfHostForest forest;
  {
    Unlocked nogil;
    forest = _rf_fit_regressor(std::move(x), y, n_rows, n_cols, p, 0, false);
  }
  return _retain_rf_export(std::move(forest));
}

}  // namespace

PyObject* rf_data_session_open_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 2);
    constexpr const char* fn = "rf_data_session_open";
    PyObject* params = args[1];
    deruzo::bindings::require_count(params, {4, "rf_data_session_open: params must hold 4 values", false});
    std::int64_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = _index_item(params, i);
    const std::int64_t n_rows = p[0], n_cols = p[1];
    if (n_rows <= 0 || n_cols <= 0) throw Refusal("rf_data_session_open: invalid shape");
    if (p[3] != 0)
      throw Refusal(
          "rf_data_session_open: shared quantile tables are a FAST option; an IDENTICAL member draws its own sample");
    Buffers call(kArgs, fn);
    const auto x_at = call.declare<const float>(As::read, args[0], kSessionX);
    // A session exists to be fitted, and the fits take int32 shapes.
    const std::int64_t cells = check_fit_extent(fn, n_rows, n_cols);
    const float* x_in = call.resolve(x_at, cells);
    if (deruzo::ensemble::has_nan_f32_threaded(x_in, cells))
      throw Refusal(
          "rf_data_session_open: X contains NaN; the forest has no missing-value arm (a NaN bins left but partitions "
          "right, and the fit would not terminate)");
    std::vector<float> x;
    {
      Unlocked nogil;
      x = _read_x_col_major(x_in, n_rows, n_cols, p[2] != 0);
    }
    RfHostSessionRegistry& reg = session_registry();
    const std::int64_t handle = reg.next_handle++;
    reg.sessions.push_back(RfHostSession{handle, std::move(x), n_rows, n_cols});
    return utility::py_int(handle);
  });
}

PyObject* rf_data_session_close_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 1);
    RfHostSessionRegistry& reg = session_registry();
    const std::size_t at = reg.find(_index(args[0]));
    reg.sessions.erase(reg.sessions.begin() + static_cast<std::ptrdiff_t>(at));
    Py_RETURN_NONE;
  });
}

PyObject* rf_regressor_fit_session_export_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 4);
    const std::string name = "rf_regressor_fit_session";
    const RfHostParams p = _session_params(name, args[2], args[3], false);
    const std::int64_t n_rows = _index_item(args[2], 0);
    const std::int64_t n_cols = _index_item(args[2], 1);
    const std::int64_t handle = _index(args[0]);
    std::vector<float> x = _session_x(name, handle, n_rows, n_cols);
    Buffers call(kArgs, name.c_str());
    const float* y = call.read<float>(args[1], kCopied, n_rows);
    return fit_regressor_export(std::move(x), y, n_rows, n_cols, p);
  });
}

PyObject* rf_regressor_fit_session_rows_export_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 5);
    const std::string name = "rf_regressor_fit_session_rows";
    const RfHostParams p = _session_params(name, args[3], args[4], false);
    const std::int64_t n = _index_item(args[3], 0);
    const std::int64_t n_cols = _index_item(args[3], 1);
    if (n <= 0) throw Refusal("rf_regressor_fit_session_rows: no rows");
    Buffers call(kArgs, name.c_str());
    const std::int32_t* ids = call.read<std::int32_t>(args[1], kRowIds, n);
    RfHostSessionRegistry& reg = session_registry();
    const RfHostSession& s = reg.sessions[reg.find(_index(args[0]))];
    if (s.n_cols != n_cols) throw Refusal("rf_regressor_fit_session_rows: the session holds another column count");
    // n is the caller's count of ids (repeats allowed), so the gather's size is checked here.
    const std::int64_t cells = check_fit_extent(name.c_str(), n, n_cols);
    for (std::int64_t i = 0; i < n; ++i)
      if (ids[i] < 0 || ids[i] >= s.n_rows)
        throw Refusal("rf_regressor_fit_session_rows: a row id is outside the session's X");
    std::vector<float> g(static_cast<std::size_t>(cells));
    for (std::int64_t c = 0; c < n_cols; ++c) {
      const float* col = s.x.data() + c * s.n_rows;
      float* dst = g.data() + c * n;
      for (std::int64_t i = 0; i < n; ++i) dst[i] = col[ids[i]];
    }
    const float* y = call.read<float>(args[2], kCopied, n);
    return fit_regressor_export(std::move(g), y, n, n_cols, p);
  });
}

PyObject* rf_classifier_fit_weighted_session_export_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 5);
    const std::string name = "rf_classifier_fit_weighted_session";
    const RfHostParams p = _session_params(name, args[2], args[3], true);
    const std::int64_t n_rows = _index_item(args[2], 0);
    const std::int64_t n_cols = _index_item(args[2], 1);
    const std::int64_t n_classes = _index_item(args[2], 2);
    Buffers call(kArgs, name.c_str());
    const auto weights_at = call.declare<const float>(As::read, args[4], kWeightsRequired);
    // The weights are read before the session's shape is compared, so their count is checked first.
    if (n_rows > 0) check_fit_extent(name.c_str(), n_rows, 1);
    const std::vector<float> weights = _read_weights(call.resolve(weights_at, n_rows), n_rows);
    std::vector<float> x = _session_x(name, _index(args[0]), n_rows, n_cols);
    const std::int32_t* y = call.read<std::int32_t>(args[1], kCopied, n_rows);
    RfHostForest forest;
    {
      Unlocked nogil;
      forest = _rf_fit_classifier(std::move(x), y, n_rows, n_cols, n_classes, p, weights, 0, false);
    }
    return _retain_rf_export(std::move(forest));
  });
}

// X rows and columns gathered from the DART session's caller buffer (borrowed by that
// session), targets from its class-k negative gradients as the last DART step left them.
PyObject* rf_regressor_fit_dart_export_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 6);
    const std::string name = "rf_regressor_fit_dart";
    const RfHostParams p = _session_params(name, args[4], args[5], false);
    const std::int64_t n_rows = _index_item(args[4], 0);
    const std::int64_t n_cols = _index_item(args[4], 1);
    const std::int64_t dart_handle = _index(args[0]);
    const std::int64_t k = _index(args[1]);
    // The ids (address 0: every row, every column), and the DART session's X that its caller
    // lent it.
    Buffers call(kArgs, name.c_str());
    const std::int32_t* row_id = call.read<std::int32_t>(args[2], kCopied, n_rows);
    const std::int32_t* col_id = call.read<std::int32_t>(args[3], kCopied, n_cols);
    auto& reg = deruzo::xtrees::dart_host::dart_registry();
    const auto& s = *reg.sessions[reg.find(dart_handle)];
    if (k < 0 || k >= s.classes) throw Refusal("rf_regressor_fit_dart: class out of range");
    if (n_rows <= 0 || n_cols <= 0) throw Refusal("rf_regressor_fit_dart: invalid shape");
    if ((row_id == nullptr && n_rows != s.rows) || (col_id == nullptr && n_cols != s.features))
      throw Refusal("rf_regressor_fit_dart: params name a shape the DART session does not hold");
    if (col_id != nullptr && n_cols > s.features) throw Refusal("rf_regressor_fit_dart: more columns than X holds");
    // Repeated row ids may name more rows than the session holds: the gather's size is checked.
    const std::int64_t cells = check_fit_extent(name.c_str(), n_rows, n_cols);
    std::vector<std::int64_t> R(static_cast<std::size_t>(n_rows)), C(static_cast<std::size_t>(n_cols));
    for (std::int64_t i = 0; i < n_rows; ++i) {
      R[i] = row_id == nullptr ? i : row_id[i];
      if (R[i] < 0 || R[i] >= s.rows) throw Refusal("rf_regressor_fit_dart: a row id is outside the DART session's X");
    }
    for (std::int64_t j = 0; j < n_cols; ++j) {
      C[j] = col_id == nullptr ? j : col_id[j];
      if (C[j] < 0 || C[j] >= s.features)
        throw Refusal("rf_regressor_fit_dart: a column id is outside the DART session's X");
    }
    if (s.x_address == 0) throw Refusal("deruzo: null float32 buffer address");
    // The session's rows and features were checked when it was opened.
    const float* x = call.at<const float>(As::read, s.x_address, s.rows * s.features);
    std::vector<float> g(static_cast<std::size_t>(cells));
    for (std::int64_t j = 0; j < n_cols; ++j)
      for (std::int64_t i = 0; i < n_rows; ++i) g[j * n_rows + i] = x[R[i] * s.features + C[j]];
    std::vector<float> t(static_cast<std::size_t>(n_rows));
    const float* gradient = s.neg_gradient.data() + k * s.rows;
    for (std::int64_t i = 0; i < n_rows; ++i) t[i] = gradient[R[i]];
    RfHostForest forest;
    {
      Unlocked nogil;
      forest = _rf_fit_targets(std::move(g), std::move(t), n_rows, n_cols, p, 0, false);
    }
    return _retain_rf_export(std::move(forest));
  });
}

}  // namespace deruzo_randforest
