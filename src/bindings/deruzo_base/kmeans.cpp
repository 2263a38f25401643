// deruzo_base: kmeans_fit, kmeans_predict and kmeans_transform.
#include <span>
#include <string>
#include <vector>

#include "bindings/deruzo_base/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "cluster/host/kmeans_oracle.hpp"

namespace deruzo_base {
namespace {

namespace km = deruzo::cluster::host;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::AddressRule;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::float_arg;
using deruzo::bindings::guarded;
using deruzo::bindings::int_no_bool;
using deruzo::bindings::IntRule;
using deruzo::bindings::Item;
using deruzo::bindings::Nulls;
using deruzo::bindings::PyFailure;
using deruzo::bindings::require_length;
using deruzo::bindings::require_count;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;

// An input matrix the entries copy: declared where its address is read (null passed on, for
// the copy to refuse), listed when its count is checked.
constexpr AddressRule kCopied{{}, IntRule::no_bool, Nulls::allowed};

// Takes over the caller's reference to item. PyList_Append adds its own reference, so this one is
// released whether or not the append succeeds. A null item means its creation failed with the
// Python error already set.
void append_owned(PyObject* list, PyObject* item) {
  if (item == nullptr) throw PyFailure{};
  const int rc = PyList_Append(list, item);
  Py_DECREF(item);
  if (rc != 0) throw PyFailure{};
}

}  // namespace

// Reads every Python argument first, fits on private vectors, stores centroids and labels, and
// only then builds the result list of inertia, iteration count, feature scale and weight scale.
PyObject* kmeans_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[4];
    const Py_ssize_t len = require_count(params, {10, "kmeans_fit: params must hold 10 or 11 values, got ", true, 11});
    // Every input is read before the first store: the centroids and labels are stored after the fit.
    Buffers call(kArgs, "kmeans_fit");
    const auto x_at = call.declare<const float>(As::read, args[0], kCopied);
    const auto c_at = call.declare<float>(As::write, args[1], kCopied);  // read first too, for an initial array
    const std::int64_t label_addr = int_no_bool(args[2]);
    hp::require_address(label_addr, "uint32");
    const auto w_at = call.declare<const float>(As::read, args[3], kCopied);
    std::int64_t v[10] = {};
    double tol = 0.0;
    for (Py_ssize_t i = 0; i < 10; ++i) {
      Item item(params, i);
      // Slot 5 is the only float among the first ten; v[5] stays 0 and is not used.
      if (i == 5) {
        tol = float_arg(item.get());
      } else {
        v[i] = int_no_bool(item.get());
      }
    }
    // Stands when params holds ten values; an eleventh replaces it.
    double oversampling = 2.0;
    if (len == 11) oversampling = float_arg(Item(params, 10).get());
    const std::int64_t n = v[0], d = v[1], k = v[2], n_weights = v[3];
    const km::KMeansParams p{.max_iter = v[4],
                             .tol = tol,
                             .seed = static_cast<std::uint64_t>(v[6]),
                             .n_init = v[7],
                             .init = v[8],
                             .metric = v[9],
                             .oversampling_factor = oversampling,
                             .sparse_shift_check = false};
    // Declared outside the block below because the Python results are built from it after that
    // block ends.
    km::KMeansFitResult res;
    {
      // No Python object may be touched in this block, so the arguments have already been
      // converted to plain integers and doubles.
      Unlocked nogil;
      // Runs before the sizes are multiplied or used to allocate vectors.
      km::host_kmeans_validate(n, d, k, n_weights);
      const std::int64_t nd = hp::checked_count(n, d, "kmeans_fit");
      // The fit stores nothing until it is done, so it reads the samples where they are.
      const std::span<const float> x = hp::view_f32(call.resolve(x_at, nd), nd);
      const std::int64_t kd = hp::checked_count(k, d, "kmeans_fit");
      float* const c_out = call.resolve(c_at, kd);
      // The caller's centroids are read only when the init mode is INIT_ARRAY; the other modes
      // start from zeros and use that buffer for output alone.
      std::vector<float> centroids =
          p.init == km::INIT_ARRAY ? hp::copy_f32(c_out, kd) : std::vector<float>(static_cast<std::size_t>(kd), 0.0f);
      const float* const w_in = call.resolve(w_at, n_weights);
      // n_weights of 0 means unweighted: the vector stays empty and w_in is not read.
      const std::vector<float> weights = n_weights != 0 ? hp::copy_f32(w_in, n_weights) : std::vector<float>();
      std::vector<std::uint32_t> labels(static_cast<std::size_t>(n), 0u);
      res = km::host_kmeans_fit(x, n, d, k, centroids, labels, weights, n_weights, p);
      // kCopied lets a null address through, and only the INIT_ARRAY copy would have met it, so
      // the output pointer is checked here before the store.
      hp::require_pointer(c_out, "float32");
      std::uint32_t* const labels_out = call.at<std::uint32_t>(As::write, label_addr, n);
      // Placed after the last read of caller memory and before the first store; a new read or
      // store has to keep to its side of this call.
      call.reads_first();
      hp::store(c_out, centroids);
      hp::store(labels_out, labels);
    }
    PyObject* out = PyList_New(0);
    if (out == nullptr) throw PyFailure{};
    // The list is owned here until it is returned, so a failed append must release it before the
    // exception goes on.
    try {
      append_owned(out, PyFloat_FromDouble(res.inertia));
      append_owned(out, PyLong_FromLongLong(res.n_iter));
      append_owned(out, PyFloat_FromDouble(res.feature_scale));
      append_owned(out, PyFloat_FromDouble(res.weight_scale));
    } catch (...) {
      Py_DECREF(out);
      throw;
    }
    return out;
  });
}

namespace {

// kmeans_predict and kmeans_transform share their argument steps; `transform` selects
// the distance output.
PyObject* predict_like(PyObject* const* args, Py_ssize_t nargs, bool transform) {
  // Names the entry in the refusals below, so both callers can share this body and still report
  // their own name.
  const char* entry = transform ? "kmeans_transform" : "kmeans_predict";
  check_arity(nargs, 4);
  PyObject* params = args[3];
  require_length(params, 4, std::string(entry) + ": params");
  // Both matrices are copied; the answers are stored once computed.
  Buffers call(kArgs, entry);
  const auto x_at = call.declare<const float>(As::read, args[0], kCopied);
  const auto c_at = call.declare<const float>(As::read, args[1], kCopied);
  const std::int64_t out_addr = int_no_bool(args[2]);
  // The output address is tested before params is converted, which settles which refusal a call
  // with several bad arguments gets.
  hp::require_address(out_addr, transform ? "float32" : "uint32");
  std::int64_t v[4];
  for (Py_ssize_t i = 0; i < 4; ++i) v[i] = int_no_bool(Item(params, i).get());
  const std::int64_t n = v[0], d = v[1], k = v[2], metric = v[3];
  {
    Unlocked nogil;
    km::host_kmeans_check_sizes(entry, n, d, k);
    const std::int64_t nd = hp::checked_count(n, d, entry);
    const std::vector<float> x = hp::copy_f32(call.resolve(x_at, nd), nd);
    const std::int64_t kd = hp::checked_count(k, d, entry);
    const std::vector<float> c = hp::copy_f32(call.resolve(c_at, kd), kd);
    // Only the transform writes n x k distances; predict writes n labels and leaves this at 0.
    const std::int64_t nk = transform ? hp::checked_count(n, k, entry) : 0;
    float* dist_out = nullptr;
    std::uint32_t* labels_out = nullptr;
    if (transform) {
      dist_out = call.at<float>(As::write, out_addr, nk);
    } else {
      labels_out = call.at<std::uint32_t>(As::write, out_addr, n);
    }
    call.reads_first();
    // Either branch computes into a local vector and stores at the end, so a refusal during the
    // computation leaves the caller's output as it was.
    if (transform) {
      std::vector<float> out(static_cast<std::size_t>(nk), 0.0f);
      km::host_kmeans_transform(x, n, d, c, k, metric, out);
      hp::store(dist_out, out);
    } else {
      std::vector<std::uint32_t> labels(static_cast<std::size_t>(n), 0u);
      km::host_kmeans_predict(x, n, d, c, k, metric, labels);
      hp::store(labels_out, labels);
    }
  }
  // Both entries return the number of samples handled.
  return PyLong_FromLongLong(n);
}

}  // namespace

PyObject* kmeans_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* { return predict_like(args, nargs, false); });
}

PyObject* kmeans_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* { return predict_like(args, nargs, true); });
}

}  // namespace deruzo_base
