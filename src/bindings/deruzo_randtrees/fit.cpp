// deruzo_randtrees: the ten fit calls.
#include <string>
#include <vector>

#include "bindings/deruzo_randtrees/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "common/refusal.hpp"
#include "extratrees/host_estimator.hpp"

namespace deruzo_randtrees {

using deruzo::Refusal;
using deruzo::bindings::Item;
using deruzo::bindings::Unlocked;
using deruzo::extratrees::estimator::ExtraTreesConfig;
namespace hostptr = deruzo::bindings::hostptr;
namespace et = deruzo::extratrees;

namespace {

// The required length of params, and also the size of the slot arrays, so a slot number indexes
// them directly.
constexpr Py_ssize_t kParams = 22;

double float_slot(PyObject* params, Py_ssize_t i) {
  Item item(params, i);
  return deruzo::bindings::float_arg(item.get());
}

// Slots 3..19 and 21 as converted, before any range is known to fit the config's fields.
struct RawSlots {
  // Each slot is stored in only one of the two arrays, under its own number; the other keeps 0
  // there. Slot 7, for example, lands in floats[7] and ints[7] stays 0.
  std::int64_t ints[kParams] = {};
  double floats[kParams] = {};
};

// Converts slots 3, 4, ..., 19 and then 21 in that order; the first failure is raised.
RawSlots _read_slots(PyObject* params) {
  RawSlots r;
  // True at slots 7, 9, 10 and 15, the same four that _config_from takes from floats. A slot that
  // changes type must change in both places, or the config silently receives 0.
  constexpr bool is_float[kParams] = {false, false, false, false, false, false, false, true, false, true, true,
                                      false, false, false, false, true,  false, false, false, false, false, false};
  for (Py_ssize_t i = 3; i <= 21; ++i) {
    // Slot 20 is checked by _et_fit before this function is called, and no config field takes it.
    if (i == 20) continue;
    if (is_float[i]) r.floats[i] = float_slot(params, i);
    else
      r.ints[i] = _index_item(params, i);
  }
  return r;
}

// Starts from the estimator's own starting config, so a field not assigned here keeps the value it
// came with. The int32 casts do no checking themselves: check_int32_slots must have run first.
ExtraTreesConfig _config_from(const RawSlots& r, ExtraTreesConfig c) {
  auto i32 = [&](int slot) { return static_cast<std::int32_t>(r.ints[slot]); };
  c.n_estimators = i32(3);
  c.max_depth = i32(4);
  c.min_samples_split = i32(5);
  c.min_samples_leaf = i32(6);
  c.min_weight_fraction_leaf = r.floats[7];
  c.max_features = r.ints[8];
  c.max_features_fraction = r.floats[9];
  c.min_impurity_decrease = static_cast<float>(r.floats[10]);
  c.bootstrap = r.ints[11] != 0;
  c.oob_score = r.ints[12] != 0;
  c.seed = r.ints[13];
  c.warm_start = r.ints[14] != 0;
  c.ccp_alpha = r.floats[15];
  c.class_weight = r.ints[16] != 0;
  c.monotonic_cst = r.ints[17] != 0;
  c.max_samples = r.ints[18];
  c.max_leaf_nodes = i32(19);
  c.criterion = i32(21);
  return c;
}

// The estimators count in int32: a slot that would be narrowed is refused, not wrapped.
void check_int32_slots(const std::string& fn, const std::int64_t (&ints)[kParams]) {
  auto refuse = [&](int slot) {
    throw Refusal(fn + ": params slot " + std::to_string(slot) + " must fit int32, got " +
                  std::to_string(ints[slot]));
  };
  // Slot 21 is also narrowed but is absent here, because _et_fit has already held it to a few
  // small values. Slots 0 to 2 are the shape, which the caller must have put into ints beforehand.
  // A slot 3 of 2147483648 is refused here; the cast would turn it into -2147483648.
  for (int slot : {0, 1, 2, 3, 4, 5, 6, 18, 19}) {
    const std::int64_t v = ints[slot];
    if (v > 2147483647) refuse(slot);
    // Slot 18 is assigned to the config without the int32 cast, so only its upper bound is
    // enforced here and negative values pass.
    if (slot != 18 && v < -2147483648LL) refuse(slot);
  }
}

// Returns an owned column-major copy. The product of the two sizes is not checked here, so the
// caller must have bounded it. For 2 rows of 3 features, row 1, column 0 moves from index 3 to
// index 1. Row-major input needs two full matrices in memory while it is transposed.
std::vector<float> _read_x_col_major(const float* rows, std::int64_t n_rows, std::int64_t n_features,
                                     bool row_major) {
  std::vector<float> x = hostptr::copy_f32(rows, n_rows * n_features);
  if (!row_major) return x;
  std::vector<float> t(x.size(), 0.0f);
  for (std::int64_t i = 0; i < n_rows; ++i)
    for (std::int64_t j = 0; j < n_features; ++j) t[i + n_rows * j] = x[i * n_features + j];
  return t;
}

// The one body behind all ten fit calls. CLASSIFIER picks the checks, the starting config and the
// estimator; EXPORT returns a registry record instead of lists; ROWMAJOR transposes X; SHARD
// expects a fourth argument, the first tree id, which is otherwise 0. Every Python object is
// converted before the interpreter lock is released.
template <bool CLASSIFIER, bool EXPORT, bool ROWMAJOR, bool SHARD>
PyObject* _et_fit(PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, SHARD ? 4 : 3);
    const std::string fn = CLASSIFIER ? "et_classifier_fit" : "et_regressor_fit";
    std::int64_t first_tree_id = 0;
    if constexpr (SHARD) first_tree_id = _index(args[3]);
    PyObject* params = args[2];
    deruzo::bindings::require_length(params, kParams, fn + ": params");
    std::int64_t head[3];
    for (int i = 0; i < 3; ++i) head[i] = _index_item(params, i);
    const std::int64_t n_rows = head[0], n_features = head[1], n_classes = head[2];
    if (!CLASSIFIER && n_classes != 0) throw Refusal("et_regressor_fit: n_classes (slot 2) must be 0");
    // Judged before the remaining slots are converted, so a wrong device is reported ahead of a
    // bad value in slot 3.
    if (float_slot(params, 20) != 1.0)
      throw Refusal(fn +
                    ": device (slot 20) must be 1, the value the wrapper sends; the host binding fits the same "
                    "forest the GPU fits");
    RawSlots raw = _read_slots(params);
    // Compared at full 64-bit width, before the config narrows it, so a large value cannot wrap
    // into an accepted one.
    const std::int64_t criterion = raw.ints[21];
    if (CLASSIFIER && criterion != 0 && criterion != 1)
      throw Refusal("et_classifier_fit: criterion (slot 21) must be GINI (0) or ENTROPY (1); got " +
                    std::to_string(criterion));
    if (!CLASSIFIER && criterion != 2 && criterion != 4 && criterion != 5 && criterion != 6)
      throw Refusal(
          "et_regressor_fit: criterion (slot 21) must be MSE (2), POISSON (4), GAMMA (5) or INVERSE_GAUSSIAN (6); "
          "got " +
          std::to_string(criterion));
    if (n_rows < 1 || n_features < 1) throw Refusal(fn + ": n_rows and n_features must be >= 1");
    // _read_slots starts at slot 3, so the shape is filled in here for the int32 check that
    // follows.
    for (int i = 0; i < 3; ++i) raw.ints[i] = head[i];
    check_int32_slots(fn, raw.ints);
    // Comes after the lower bounds and the int32 check. The copy of X multiplies the same two
    // sizes again and relies on this check.
    const std::int64_t x_count = hostptr::checked_count(n_rows, n_features, fn.c_str(), sizeof(float));
    const ExtraTreesConfig config =
        _config_from(raw, CLASSIFIER ? et::estimator::classifier_start() : et::estimator::regressor_start());
    const std::int64_t x_addr = _index(args[0]);
    const std::int64_t y_addr = _index(args[1]);
    // Both are copied before the fit; nothing of the caller's is written.
    deruzo::bindings::Buffers call(kArgs, fn.c_str());
    const float* const x_at = call.at<const float>(deruzo::bindings::As::read, x_addr, x_count);
    // y is read as float32 for both estimators, class labels included, with one value per row.
    const float* const y_at = call.at<const float>(deruzo::bindings::As::read, y_addr, n_rows);
    // Declared outside the unlocked block because the Python return value is built from it once
    // the lock is held again.
    FitResult result;
    {
      Unlocked nogil;
      std::vector<float> x = _read_x_col_major(x_at, n_rows, n_features, ROWMAJOR);
      const std::vector<float> y = hostptr::copy_f32(y_at, n_rows);
      // Both values were held to the int32 range above, so the casts keep them unchanged.
      const auto r32 = static_cast<std::int32_t>(n_rows), f32 = static_cast<std::int32_t>(n_features);
      if constexpr (CLASSIFIER)
        result = et::host_estimator::fit_extra_trees_classifier_host_exact(
            x, y, r32, f32, static_cast<std::int32_t>(n_classes), config, first_tree_id);
      else
        result = et::host_estimator::fit_extra_trees_regressor_host_exact(x, y, r32, f32, config, first_tree_id);
    }
    // An exported result is moved into the registry and lives on under its handle; otherwise its
    // values are copied into lists and it is dropped on return.
    if constexpr (EXPORT) return _retain_et_export(std::move(result));
    else return _forest_out(result);
  });
}

}  // namespace

PyObject* et_classifier_fit_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<true, false, false, false>(a, n);
}
PyObject* et_classifier_fit_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<true, true, false, false>(a, n);
}
PyObject* et_classifier_fit_rowmajor_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<true, false, true, false>(a, n);
}
PyObject* et_classifier_fit_rowmajor_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<true, true, true, false>(a, n);
}
// Takes the first tree id as a fourth argument, reads X as column-major and returns lists, as the
// regressor's shard call does.
PyObject* et_classifier_fit_shard_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<true, false, false, true>(a, n);
}
PyObject* et_regressor_fit_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<false, false, false, false>(a, n);
}
PyObject* et_regressor_fit_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<false, true, false, false>(a, n);
}
PyObject* et_regressor_fit_rowmajor_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<false, false, true, false>(a, n);
}
PyObject* et_regressor_fit_rowmajor_export_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<false, true, true, false>(a, n);
}
PyObject* et_regressor_fit_shard_binding(PyObject*, PyObject* const* a, Py_ssize_t n) {
  return _et_fit<false, false, false, true>(a, n);
}

}  // namespace deruzo_randtrees
