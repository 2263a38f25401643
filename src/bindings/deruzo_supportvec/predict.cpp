// svc_predict and svr_predict: decision values (or labels) of a fitted model.
#include <cmath>
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_supportvec/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/text.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "svm/host/smo_oracle.hpp"
#include "svm/impl/svm_parameter.hpp"

namespace deruzo_supportvec {
namespace {

namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::svm::impl::KernelParams;

using deruzo::bindings::f64_item;

// Holds the call's settings as plain numbers and addresses, filled while the interpreter lock is
// held, so the work after its release touches no Python object. The defaults matter: degree 3 and
// coef0 0 stand when svr_predict gets 7 values, and the two model addresses stay 0 when there are
// no support vectors.
struct Predict {
  const char* entry;  // "svc_predict" or "svr_predict"
  std::int64_t X = 0, dual_coef = 0, support_vectors = 0, out = 0;
  std::int64_t n_rows = 0, n_features = 0, n_support = 0;
  std::int64_t x_count = 0, sv_count = 0;  // n_rows and n_support times n_features, checked
  double b = 0.0, cache_size = 0.0, gamma = 0.0, coef0 = 0.0;
  std::int64_t kernel = 0, degree = 3;
};

// Checks common to both entries once the slots are read (lock still held): sizes, then
// the two model addresses when there is a model.
void check_sizes_and_model(Predict& p, PyObject* const* args) {
  const std::string e = p.entry;
  if (p.n_rows < 1 || p.n_features < 1) throw Refusal(e + ": n_rows and n_features must both be positive");
  if (p.n_support < 0) throw Refusal(e + ": n_support cannot be negative");
  // Both products are checked before a buffer is listed, because listed_buffers uses them as
  // lengths.
  p.x_count = hp::checked_count(p.n_rows, p.n_features, p.entry);
  p.sv_count = hp::checked_count(p.n_support, p.n_features, p.entry);
  // An empty model leaves args[1] and args[2] unread, so the caller may pass anything there.
  if (p.n_support >= 1) {
    p.dual_coef = _index(args[1]);
    p.support_vectors = _index(args[2]);
  }
}

// Settings checks after the lock is released.
KernelParams check_settings(const Predict& p) {
  const std::string e = p.entry;
  // Column s of a precomputed X belongs to support vector s, so a model with 5 of them needs 5
  // columns. An empty model has nothing to match and skips the test.
  if (p.kernel == deruzo::svm::impl::PRECOMPUTED && p.n_support >= 1 && p.n_features != p.n_support) {
    throw Refusal(e + "_host: kernel='precomputed' needs X with one column per support vector");
  }
  // Written as a negation so that a NaN is refused along with zero and negative sizes.
  if (!(p.cache_size > 0.0)) {
    throw Refusal(e + "_host: the predict buffer (cache_size) must be a positive number of MiB, got " +
                  deruzo::fmt_f64(p.cache_size));
  }
  return deruzo::svm::impl::_kernel_params(p.kernel, p.gamma, p.degree, p.coef0);
}

// Zero or one row is a single task, decided without asking the host for a count.
std::int64_t task_count(std::int64_t n_rows) { return n_rows < 2 ? 1 : deruzo::core::host_task_count(n_rows); }

// The model, the rows and the output as the call lists them, and whether a written buffer
// meets another.
struct Listed {
  const float *dual_coef, *support_vectors, *X;
  float* out;
  bool shared;
};

// The call's buffers, their addresses read before the sizes: rows, model and the n_rows outputs.
Listed listed_buffers(const Predict& p) {
  using deruzo::bindings::As;
  // The call object ends with this method, so the result carries raw pointers and the shared flag.
  // The caller must open a PlacedScope with that flag before computing.
  deruzo::bindings::Buffers call(kArgs, p.entry);
  const float* X = call.at<const float>(As::read, p.X, p.x_count);
  const float* dual_coef = call.at<const float>(As::read, p.dual_coef, p.n_support);
  const float* support_vectors = call.at<const float>(As::read, p.support_vectors, p.sv_count);
  float* out = call.at<float>(As::write, p.out, p.n_rows);
  // apart() is asked after all four buffers have been listed, so the output is compared with the
  // three inputs.
  return {dual_coef, support_vectors, X, out, !call.apart()};
}

// The output alone, as the call lists it when there is no model (nothing is read).
float* listed_output(const Predict& p) {
  deruzo::bindings::Buffers call(kArgs, p.entry);
  return call.at<float>(deruzo::bindings::As::write, p.out, p.n_rows);
}

// The destination is a separate argument because svc_predict sends the decisions either to the
// caller's output or to a scratch vector.
void decide(const Predict& p, const Listed& m, const KernelParams& kp, float b, float* out) {
  deruzo::svm::host::smo_oracle_decision_into(m.dual_coef, m.support_vectors, p.n_support, m.X, p.n_rows,
                                              p.n_features, kp, b, out, task_count(p.n_rows));
}

// The two addresses read first, then slots 0..3 (n_rows, n_features, n_support, b).
void read_head(Predict& p, PyObject* const* args, PyObject* params) {
  // The output is refused here when null, but X is only converted; each entry tests it later,
  // after the settings checks.
  p.X = _index(args[0]);
  p.out = kArgs.address(args[3], kBuffers.f32);
  p.n_rows = _index_item(params, 0);
  p.n_features = _index_item(params, 1);
  p.n_support = _index_item(params, 2);
  p.b = f64_item(params, 3);
}

}  // namespace

// Slots are read and sizes checked under the interpreter lock, then the settings checks, the null
// checks and the computation run without it. Both class values travel in params, since the
// decision sign only says which of the two a row belongs to.
PyObject* svc_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 5);
    PyObject* params = args[4];
    deruzo::bindings::require_count(params, {12, "svc_predict: params must contain 12 values, got "});
    Predict p{"svc_predict"};
    read_head(p, args, params);
    const double class_low = f64_item(params, 4);
    const double class_high = f64_item(params, 5);
    p.kernel = _index_item(params, 6);
    p.gamma = f64_item(params, 7);
    const std::int64_t want_labels = _index_item(params, 8);
    p.cache_size = f64_item(params, 9);
    p.degree = _index_item(params, 10);
    p.coef0 = f64_item(params, 11);
    check_sizes_and_model(p, args);
    {
      deruzo::bindings::Unlocked nogil;
      const KernelParams kp = check_settings(p);
      hp::require_address(p.X, "float32");
      // The intercept is narrowed to float once, so the constant answer of an empty model and the
      // computed decisions start from the same value.
      const float b = static_cast<float>(p.b);
      const float low = static_cast<float>(class_low), high = static_cast<float>(class_high);
      // Without support vectors the decision is b for each row: b = -0.5 gives -0.5, or the low
      // class when labels are wanted, and b = 0 gives the high class.
      if (p.n_support == 0) {
        float* out = listed_output(p);
        const float v = want_labels != 0 ? (b < 0.0f ? low : high) : b;
        for (std::int64_t r = 0; r < p.n_rows; ++r) out[r] = v;
      } else {
        hp::require_address(p.dual_coef, "float32");
        hp::require_address(p.support_vectors, "float32");
        const Listed model = listed_buffers(p);
        const deruzo::core::PlacedScope scope(model.shared);
        float* out = model.out;
        // Decision values go straight into the caller's buffer. Labels need a second step, so
        // their decisions are kept in dec until all rows have been tested.
        if (want_labels == 0) {
          decide(p, model, kp, b, out);
        } else {
          // A NaN decision value has no label: refused before any label is written.
          std::vector<float> dec(static_cast<std::size_t>(p.n_rows));
          decide(p, model, kp, b, dec.data());
          for (std::int64_t r = 0; r < p.n_rows; ++r) {
            if (std::isnan(dec[r])) {
              throw Refusal("svc_predict: the decision value of row " + std::to_string(r) + " is NaN, so it has no label");
            }
          }
          // A decision of exactly 0 takes the high class, as in the case without support vectors.
          for (std::int64_t r = 0; r < p.n_rows; ++r) out[r] = dec[r] < 0.0f ? low : high;
        }
      }
    }
    return PyLong_FromLongLong(p.n_rows);
  });
}

// Follows the same path as svc_predict but has no classes or labels, so the decision value is the
// answer and goes directly to the output.
PyObject* svr_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 5);
    PyObject* params = args[4];
    const Py_ssize_t len = deruzo::bindings::require_count(
        params, {7, "svr_predict: params must contain 7 values (9 with degree and coef0), got ", true, 9});
    Predict p{"svr_predict"};
    read_head(p, args, params);
    p.kernel = _index_item(params, 4);
    p.gamma = f64_item(params, 5);
    p.cache_size = f64_item(params, 6);
    // The short layout keeps the defaults in Predict, degree 3 and coef0 0.
    if (len == 9) {
      p.degree = _index_item(params, 7);
      p.coef0 = f64_item(params, 8);
    }
    // Runs after the last slot is read, so a slot that cannot be converted is reported before a
    // bad size.
    check_sizes_and_model(p, args);
    {
      deruzo::bindings::Unlocked nogil;
      const KernelParams kp = check_settings(p);
      const float b = static_cast<float>(p.b);
      // A regression without support vectors predicts the intercept for each row and reads no
      // input buffer.
      if (p.n_support == 0) {
        float* out = listed_output(p);
        for (std::int64_t r = 0; r < p.n_rows; ++r) out[r] = b;
      } else {
        hp::require_address(p.dual_coef, "float32");
        hp::require_address(p.support_vectors, "float32");
        // X is tested for null only on this branch, since the constant answer above does not use
        // it.
        hp::require_address(p.X, "float32");
        const Listed model = listed_buffers(p);
        // The scope has to be open before decide, which chooses its task count and runs the
        // computation inside it.
        const deruzo::core::PlacedScope scope(model.shared);
        decide(p, model, kp, b, model.out);
      }
    }
    return PyLong_FromLongLong(p.n_rows);
  });
}

}  // namespace deruzo_supportvec
