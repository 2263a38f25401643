// deruzo_models: kde_score_samples.
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_models/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/device_fold.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "kde/host/kde_oracle.hpp"
#include "kde/impl/neighbors/kernel_density.hpp"

namespace deruzo_models {
namespace {

namespace hp = deruzo::bindings::hostptr;
namespace kn = deruzo::kde::impl::neighbors;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Owned;
using deruzo::bindings::PyFailure;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;

// Copies the UTF-8 bytes out of the temporary str that `s` owns, because that buffer goes away
// with the object. The returned string needs no Python object, so the names can be looked up later
// with the lock released.
std::string str_of(PyObject* obj) {
  Owned s(PyObject_Str(obj));
  Py_ssize_t len = 0;
  const char* u = PyUnicode_AsUTF8AndSize(s.get(), &len);
  // PyUnicode_AsUTF8AndSize has already set the Python error here, for example for a lone
  // surrogate, so PyFailure carries no text of its own.
  if (!u) throw PyFailure{};
  return std::string(u, static_cast<std::size_t>(len));
}

}  // namespace

// Takes train, query, weights, out, params, kernel and metric, in that order. Everything held in
// Python objects is converted before the Unlocked block, since none may be touched inside it.
PyObject* kde_score_samples_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    PyObject* params = args[4];
    const Py_ssize_t len =
        deruzo::bindings::require_count(params, {5, "kde_score_samples: params must contain 5 or 6 values, got ", true, 6});
    // The length test must come first: with five values there is no item 5 to read, and the total
    // is off.
    const bool return_total = len == 6 && kArgs.int_no_bool_item(params, 5) != 0;
    const std::int64_t train = kArgs.int_no_bool(args[0]);
    hp::require_address(train, "float32");
    const std::int64_t query = kArgs.int_no_bool(args[1]);
    hp::require_address(query, "float32");
    const std::int64_t out = kArgs.int_no_bool(args[3]);
    hp::require_address(out, "float32");
    const std::int64_t n_train = kArgs.int_no_bool_item(params, 0);
    const std::int64_t n_query = kArgs.int_no_bool_item(params, 1);
    const std::int64_t d = kArgs.int_no_bool_item(params, 2);
    // The narrowed value is what gets validated and used: 1e-50 is already 0 when kde_fit_validate
    // sees it.
    const float bandwidth = static_cast<float>(float_item(params, 3));
    const bool use_weights = kArgs.int_no_bool_item(params, 4) != 0;
    const std::string kernel_name = str_of(args[5]);
    const std::string metric_name = str_of(args[6]);
    // The weights are copied here, for the fit's checks, from their listing.
    deruzo::bindings::Buffers call(kArgs, "kde_score_samples");
    std::vector<float> weights;
    // With use_weights off, args[2] is not looked at and the vector stays empty.
    if (use_weights) {
      const auto weights_at = call.declare<const float>(deruzo::bindings::As::read, args[2], kNullLater);
      // n_train has not reached kde_fit_validate yet, so a negative count is clamped: -3 asks for
      // 0 weights here.
      const std::int64_t n_weights = hp::checked_count(std::max<std::int64_t>(n_train, 0), 1, "kde_score_samples");
      weights = hp::copy_f32(call.resolve(weights_at, n_weights), n_weights);
    }
    float* out_p = nullptr;
    {
      Unlocked nogil;
      const std::int64_t kernel = kn::kernel_from_name(kernel_name);
      const std::int64_t metric = kn::metric_from_name(metric_name);
      kn::kde_fit_validate(n_train, d, bandwidth, kernel, metric, weights, use_weights);
      // kde_fit_validate is not given n_query, so its lower bound is tested here, before it enters
      // a size product.
      if (n_query < 1) throw Refusal("kde: X must have at least one row (n_query)");
      using deruzo::bindings::As;
      const float* train_p = call.at<const float>(As::read, train, hp::checked_count(n_train, d, "kde_score_samples"));
      const float* query_p = call.at<const float>(As::read, query, hp::checked_count(n_query, d, "kde_score_samples"));
      kn::kde_validate_data_ptr(train_p, n_train, d, metric, "train");
      kn::kde_validate_data_ptr(query_p, n_query, d, metric, "query");
      // One float per query row, while train and query hold rows times d.
      out_p = call.at<float>(As::write, out, n_query);
      const deruzo::core::PlacedScope scope(call.placement());
      deruzo::kde::host::oracle_score_samples_into(train_p, query_p, weights, use_weights, n_train, n_query, d,
                                                   bandwidth, kernel, metric, out_p,
                                                   deruzo::core::host_task_count(n_query), 2.0f);
    }
    if (!return_total) return PyLong_FromLongLong(n_query);
    // The total is summed from the float32 scores as stored in the caller's buffer, after the
    // block has ended and the lock is held again.
    const std::vector<float> written(out_p, out_p + n_query);
    return PyFloat_FromDouble(deruzo::core::host_sum_f32_fixed(written, n_query));
  });
}

}  // namespace deruzo_models
