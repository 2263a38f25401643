// deruzo_models: labeled_reference_predict, cd_predict, the scaler transforms
// (standard_transform, minmax_transform) and the kernel-method transforms
// (kernel_ridge_predict, nystroem_transform, rbf_sampler_transform).
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_models/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "bindings/kernel_method_entries.hpp"
#include "bindings/scaler_bindings.hpp"
#include "core/labeled_reference_host_predict.hpp"

namespace deruzo_models {
namespace {

namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;

// Positions are written as int32.
constexpr std::int64_t kMaxReference = 2147483647;

}  // namespace

// Takes two sequences: addrs holds the reference, keys, labels and X addresses followed by the two
// outputs, and params holds n_ref, n_rows, n_features, metric, eps and use_eps. The results go to
// the two output addresses; the Python return value is just 0.
PyObject* labeled_reference_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::entry_head(nargs, args, {6, "labeled_reference_predict: addrs must contain 6 addresses, got "},
                                 {6, "labeled_reference_predict: params must contain 6 values, got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    std::int64_t a[6];
    for (Py_ssize_t i = 0; i < 6; ++i) {
      a[i] = kArgs.int_no_bool_item(addrs, i);
      // Only slots 4 and 5, the outputs, are judged while they are read. The four input addresses
      // wait until the counts have been validated, so a bad count is reported ahead of a bad input
      // address.
      if (i >= 4) hp::require_address(a[i], "int32");
    }
    const std::int64_t n_ref = kArgs.int_no_bool_item(params, 0);
    const std::int64_t n_rows = kArgs.int_no_bool_item(params, 1);
    const std::int64_t n_features = kArgs.int_no_bool_item(params, 2);
    const std::int64_t metric = kArgs.int_no_bool_item(params, 3);
    const double eps = float_item(params, 4);
    const bool use_eps = kArgs.int_no_bool_item(params, 5) != 0;
    // The kernel compares squared L2 distances, plain L1 sums, or squared distances of unit
    // rows (twice the cosine distance).
    const double radius = metric == 1 ? eps : metric == 2 ? 2.0 * eps : eps * eps;
    // With eps 0.5 the radius is 0.5 for metric 1, 2 * 0.5 = 1.0 for metric 2 and 0.5 * 0.5 = 0.25
    // otherwise, worked out in double and narrowed once. The 0.0f is a filler: use_eps travels
    // beside it, so a real radius of zero stays distinct from no radius.
    const float threshold = use_eps ? static_cast<float>(radius) : 0.0f;
    {
      // All Python objects were read into locals above, because they must not be touched while the
      // interpreter lock is released.
      Unlocked nogil;
      deruzo::core::labeled_reference_validate(n_ref, n_rows, n_features, metric);
      // A count equal to the limit is still accepted; only a larger one is refused.
      if (n_ref > kMaxReference) {
        throw Refusal("labeled_reference_predict: n_reference " + std::to_string(n_ref) +
                      " exceeds the int32 positions it reports; refused by name");
      }
      // The inputs' refusals in this order, before anything is listed (every count is at
      // least 1): the copies below then cannot refuse.
      const std::int64_t ref_cells = hp::checked_count(n_ref, n_features, "labeled_reference_predict");
      // The order is reference, X, keys, labels, not the slot order of addrs. It decides which
      // refusal a caller sees when several inputs are bad.
      hp::require_address(a[0], "float32");
      const std::int64_t cells = hp::checked_count(n_rows, n_features, "labeled_reference_predict");
      hp::require_address(a[3], "float32");
      hp::require_address(a[1], "int32");
      hp::require_address(a[2], "int32");
      // Every input is copied before the search; labels, then positions, are stored after it.
      using deruzo::bindings::As;
      deruzo::bindings::Buffers call(kArgs, "labeled_reference_predict");
      // This declaration rests on the four copies below: the search works on owned vectors, so no
      // caller input is read once storing begins.
      call.reads_first();
      const std::vector<float> ref = hp::copy_f32(call.at<const float>(As::read, a[0], ref_cells), ref_cells);
      const std::vector<std::int32_t> keys = hp::copy_i32(call.at<const std::int32_t>(As::read, a[1], n_ref), n_ref);
      const std::vector<std::int32_t> labels =
          hp::copy_i32(call.at<const std::int32_t>(As::read, a[2], n_ref), n_ref);
      const std::vector<float> X = hp::copy_f32(call.at<const float>(As::read, a[3], cells), cells);
      std::int32_t* const labels_out = call.at<std::int32_t>(As::write, a[4], n_rows);
      std::int32_t* const positions_out = call.at<std::int32_t>(As::write, a[5], n_rows);
      const deruzo::core::LabeledPrediction p = deruzo::core::host_labeled_reference_predict(
          ref, n_ref, keys, labels, X, n_rows, n_features, metric, threshold, use_eps);
      // Opened only after all six ranges are listed, and kept alive across both stores.
      const deruzo::core::PlacedScope scope(call.placement());
      hp::store(labels_out, p.labels);
      hp::store(positions_out, p.positions);
    }
    return PyLong_FromLong(0);
  });
}

// The argument count is handed on with args, and integers are converted by int_no_bool.
PyObject* cd_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::cd_predict_entry(args, nargs, [](PyObject* o) { return kArgs.int_no_bool(o); });
}

PyObject* standard_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    // The entry receives args without a count, so the arity has to be settled before it indexes
    // them.
    check_arity(nargs, 5);
    return deruzo::bindings::scalers::standard_transform_entry(args, kArgs);
  });
}

PyObject* minmax_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    // As for standard_transform, the entry cannot see nargs, so five arguments are required first.
    check_arity(nargs, 5);
    return deruzo::bindings::scalers::minmax_transform_entry(args, kArgs);
  });
}

// The three kernel-method entries convert integers with int_truncating, not the int_no_bool used
// by cd_predict; swapping the converter changes which argument values are accepted.
PyObject* kernel_ridge_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::kernel_ridge_predict_entry(args, nargs, deruzo::bindings::int_truncating);
}

PyObject* nystroem_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::nystroem_transform_entry(args, nargs, deruzo::bindings::int_truncating);
}

PyObject* rbf_sampler_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::rbf_sampler_transform_entry(args, nargs, deruzo::bindings::int_truncating);
}

}  // namespace deruzo_models
