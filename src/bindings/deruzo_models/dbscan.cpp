// deruzo_models: dbscan_fit, dbscan_fit_core and dbscan_core_arrays.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_models/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "bindings/deruzo_models/py2dizu_cluster_est.hpp"
#include "dbscan/host/dbscan_oracle.hpp"

namespace deruzo_models {
namespace {

namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::Item;
using deruzo::bindings::Owned;
using deruzo::bindings::PyFailure;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;

// The two fits: core_addr 0 writes no core flags.
PyObject* dbscan_fit_run(PyObject* x_obj, PyObject* labels_obj, PyObject* weight_obj, std::int64_t core_addr,
                         PyObject* params) {
  // The length is checked first, so the fixed positions 0 to 7 read below all exist.
  deruzo::bindings::require_count(params, {8, "dbscan_fit: params must contain 8 values, got "});
  const std::int64_t x_addr = kArgs.address(x_obj, kNullLater);
  const std::int64_t labels_addr = kArgs.address(labels_obj, kBuffers.i32);
  // Address 0 is a legal value here and means an unweighted fit.
  const std::int64_t w_addr = kArgs.int_no_bool(weight_obj);
  const std::int64_t n = kArgs.int_no_bool_item(params, 0);
  const std::int64_t d = kArgs.int_no_bool_item(params, 1);
  const double eps = float_item(params, 2);
  const std::int64_t min_samples = kArgs.int_no_bool_item(params, 3);
  const std::int64_t max_mbytes = kArgs.int_no_bool_item(params, 4);
  const std::int64_t max_iterations = kArgs.int_no_bool_item(params, 5);
  const std::int64_t method = kArgs.int_no_bool_item(params, 6);
  const std::int64_t metric = kArgs.int_no_bool_item(params, 7);
  // Any nonzero value is refused, negative ones included; only 0 goes on to the fit.
  if (max_mbytes != 0) {
    throw Refusal(
        "deruzo: no CPU implementation of DBSCAN.fit with max_mbytes_per_batch yet; the host runs one batch of every "
        "row and does not size a device it does not have");
  }
  std::int64_t passes = 0;
  {
    // Everything Python owns has been turned into integers and doubles by now, so this block needs
    // no interpreter objects. The passes count is declared outside it because the result object is
    // made after the lock is back.
    Unlocked nogil;
    if (n < 1 || d < 1) {
      throw Refusal("dbscan_fit needs n_samples and n_features >= 1: got " + std::to_string(n) + ", " +
                    std::to_string(d));
    }
    // Element count of X, with the product checked before it sizes the copy: n = 100 and d = 3
    // give 300 floats.
    const std::int64_t cells = hp::checked_count(n, d, "dbscan_fit");
    // Refused here, before anything is listed; the copies below then cannot refuse.
    hp::require_address(x_addr, "float32");
    // X and the weights are copied before the fit; labels, then the core mask, are stored
    // after it.
    deruzo::bindings::Buffers call(kArgs, "dbscan_fit");
    call.reads_first();
    const std::vector<float> X = hp::copy_f32(call.at<const float>(deruzo::bindings::As::read, x_addr, cells), cells);
    // Address 0: no weights, and nothing listed.
    const float* const w_p = call.at<const float>(deruzo::bindings::As::read, w_addr, n);
    const std::vector<float> w = w_p != nullptr ? hp::copy_f32(w_p, n) : std::vector<float>();
    std::int32_t* labels = call.at<std::int32_t>(deruzo::bindings::As::write, labels_addr, n);
    std::uint8_t* core = call.at<std::uint8_t>(deruzo::bindings::As::write, core_addr, n);
    // The last argument tells the fit whether weights were given, apart from the vector, which is
    // empty without them. Nothing is stored in caller memory before this returns, so a fit that
    // throws leaves labels and mask untouched.
    const deruzo::dbscan::host::DbscanResult r = deruzo::dbscan::host::host_dbscan_fit(
        X, n, d, eps, min_samples, max_iterations, method, metric, w, w_addr != 0);
    // Lives until the end of the block, so it covers both stores below.
    const deruzo::core::PlacedScope scope(call.placement());
    std::copy(r.labels.begin(), r.labels.end(), labels);
    // The pointer is null when the call came through dbscan_fit, which passes core address 0.
    if (core != nullptr) std::copy(r.core.begin(), r.core.end(), core);
    passes = r.passes;
  }
  return PyLong_FromLongLong(passes);
}

}  // namespace

PyObject* dbscan_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    return dbscan_fit_run(args[0], args[1], args[2], 0, args[3]);
  });
}

PyObject* dbscan_fit_core_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t core_addr = kArgs.int_no_bool(args[3]);
    // dbscan_fit_run takes 0 as "no mask wanted", so without this refusal the call would succeed
    // and write no flags.
    if (core_addr == 0) throw Refusal("dbscan_fit_core: core_addr must be an array address, got 0");
    return dbscan_fit_run(args[0], args[1], args[2], core_addr, args[4]);
  });
}

// Works in two passes over the mask: the first checks and counts core rows, which fixes the exact
// array sizes, and the second fills them. Returns a list of row indices, row values and labels, in
// that order. With n = 4, d = 2 and mask {0, 1, 0, 1}, the indices are {1, 3}, the rows hold 4
// floats and the labels 2 items. The lock is held throughout.
PyObject* dbscan_core_arrays_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    const Py_ssize_t len = seq_length(params);
    if (len != 2) throw Refusal("dbscan_core_arrays: params must be [n, d], got " + std::to_string(len) + " values");
    std::int64_t n = int_truncating(Item(params, 0).get());
    const std::int64_t d = int_truncating(Item(params, 1).get());
    // A negative n is treated as no rows, so neither loop over the mask runs.
    if (n < 0) n = 0;
    const std::int64_t x_addr = int_truncating(args[0]);
    const std::int64_t labels_addr = int_truncating(args[1]);
    const std::int64_t core_addr = int_truncating(args[2]);
    // Positions are int32; a zero address with rows to read would be dereferenced.
    if (n > 2147483647) {
      throw Refusal("dbscan_core_arrays: n " + std::to_string(n) + " exceeds the int32 row indices it returns; "
                    "refused by name");
    }
    // X is n x d even when no row is core and none of it is read.
    const std::int64_t x_cells = d >= 0 ? hp::checked_count(n, d, "dbscan_core_arrays", 4) : 0;
    // Only the mask address is required up front, since the counting pass reads it whenever there
    // are rows. The other two wait until a core row is found.
    if (n > 0) hp::require_address(core_addr, "uint8");
    // Caller memory is only read; the three arrays filled below are the entry's own.
    deruzo::bindings::Buffers call(kArgs, "dbscan_core_arrays");
    const std::uint8_t* core = call.at<const std::uint8_t>(deruzo::bindings::As::read, core_addr, n);
    std::int64_t n_core = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      // The sum below equals the number of rows the fill loop stores only if each flag is 0 or 1;
      // a 2 would make the arrays longer than what is written.
      if (core[i] > 1) throw Refusal("deruzo DBSCAN: the fit's core mask holds a value other than 0 or 1");
      n_core += core[i];
    }
    // The rows array's byte count; a negative one (negative d) is refused by the interpreter
    // when the array is made, one that does not fit int64 here.
    std::int64_t row_bytes = 0;
    // 4 * n_core cannot overflow itself, as n_core is at most n, which fits int32. Two core rows
    // with d = 3 give 24 bytes.
    if (__builtin_mul_overflow(4 * n_core, d, &row_bytes))
      throw Refusal("dbscan_core_arrays: size product overflows int64");
    if (n_core > 0) {
      hp::require_address(x_addr, "float32");
      hp::require_address(labels_addr, "int32");
    }
    Owned array_module(PyImport_ImportModule("array"));
    // Sizes are passed in bytes, 4 for each int32 or float item.
    Owned indices(deruzo::bindings::_new_array(array_module.get(), "i", 4 * n_core));
    Owned rows(deruzo::bindings::_new_array(array_module.get(), "f", row_bytes));
    Owned labels(deruzo::bindings::_new_array(array_module.get(), "i", 4 * n_core));
    // Without core rows the X and label addresses may be 0, so neither is touched and the arrays
    // stay empty.
    if (n_core > 0) {
      using deruzo::bindings::As;
      auto* ip = call.at<std::int32_t>(As::write, deruzo::bindings::_array_addr(indices.get()), n_core);
      auto* rp = call.at<float>(As::write, deruzo::bindings::_array_addr(rows.get()), row_bytes / 4);  // n_core x d
      auto* lp = call.at<std::int32_t>(As::write, deruzo::bindings::_array_addr(labels.get()), n_core);
      const float* X = call.at<const float>(As::read, x_addr, x_cells);
      const std::int32_t* lab = call.at<const std::int32_t>(As::read, labels_addr, n);
      std::int64_t k = 0;
      // Here i walks the caller's rows and k the output slots, so results keep ascending row order
      // and k ends at n_core.
      for (std::int64_t i = 0; i < n; ++i) {
        if (!core[i]) continue;
        ip[k] = static_cast<std::int32_t>(i);
        lp[k] = lab[i];
        // For the second core row at i = 3 with d = 2, floats 6 and 7 of X land in slots 2 and 3.
        // With d = 0 there is nothing to copy.
        if (d > 0) std::memcpy(rp + k * d, X + i * d, static_cast<std::size_t>(d) * sizeof(float));
        ++k;
      }
    }
    Owned list(PyList_New(0));
    for (PyObject* a : {indices.get(), rows.get(), labels.get()}) {
      // append takes its own reference to the array, so the Owned handles can drop theirs on
      // return; r holds the call's own result just long enough to release it.
      Owned r(PyObject_CallMethod(list.get(), "append", "O", a));
    }
    // Passes the list's reference to the caller instead of dropping it when the handle goes out of
    // scope.
    return list.release();
  });
}

}  // namespace deruzo_models
