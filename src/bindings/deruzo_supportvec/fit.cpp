// svc_fit and svr_fit: check the settings and data, run the SMO solver once, write the
// fitted model into the caller's four buffers.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_supportvec/module.hpp"
#include "bindings/hostptr.hpp"
#include "svm/host/finite_scan.hpp"
#include "svm/host/smo_oracle.hpp"
#include "svm/impl/svc_impl.hpp"
#include "svm/impl/svm_parameter.hpp"

namespace deruzo_supportvec {
namespace {

namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::f64_item;
using deruzo::svm::impl::KernelParams;
using deruzo::svm::impl::SvmParameter;

struct Outputs {
  std::int64_t X, y, dual_coef, support, support_vectors, fit_info;
};

// Converts the six addresses in argument order, refusing each null output as it comes.
Outputs read_addresses(PyObject* const* args) {
  Outputs o{};
  o.X = kArgs.address(args[0], kBuffers.f32);
  o.y = _index(args[1]);
  o.dual_coef = kArgs.address(args[2], kBuffers.f32);
  o.support = kArgs.address(args[3], kBuffers.i32);
  o.support_vectors = kArgs.address(args[4], kBuffers.f32);
  o.fit_info = kArgs.address(args[5], kBuffers.f64);
  return o;
}

// X and the model outputs as the call lists them; count is the checked n * k.
struct Listed {
  const float* X;
  std::int64_t count;
  float* dual_coef;
  std::int32_t* support;
  float* support_vectors;
  double* fit_info;
};

// The part of a fit shared by both problems, run without the interpreter lock: scope
// and data checks, the solve, the result checks, then the writes. Returns n_support.
std::int64_t fit_and_write(const char* name, const Listed& o, std::int64_t n, std::int64_t k,
                           const SvmParameter& param, std::int64_t kernel, double gamma, std::int64_t degree,
                           double coef0, std::vector<float>& y, const std::vector<float>& bounds, bool classify) {
  const KernelParams kp = deruzo::svm::impl::_kernel_params(kernel, gamma, degree, coef0);
  deruzo::svm::impl::check_rung1_scope(param, kp);
  if (kp.kernel == deruzo::svm::impl::PRECOMPUTED && k != n) {
    // The solver reads K[i][j] at i*k + j for every pair of rows.
    throw Refusal(std::string(name) + ": kernel='precomputed' needs X with one column per training row");
  }
  const std::int64_t count = o.count;
  deruzo::svm::host::check_finite_ptr(o.X, count, "X");
  deruzo::svm::impl::check_finite_list(y, "labels");
  float class_low = 0.0f, class_high = 0.0f;
  if (classify) {
    const std::vector<float> classes = deruzo::svm::impl::unique_labels_sorted(y);
    if (classes.size() != 2) {
      throw Refusal("Only binary classification is implemented at the moment (got " + std::to_string(classes.size()) +
                    " classes)");
    }
    class_low = classes[0];
    class_high = classes[1];
    for (float& v : y) v = v == class_high ? 1.0f : -1.0f;
  }
  const std::vector<float> x(o.X, o.X + count);  // X is not null and count >= 1
  const deruzo::svm::host::SmoFitResult r = deruzo::svm::host::smo_oracle_fit(x, y, n, k, param, kp, bounds);
  if (std::isnan(r.b)) {
    throw Refusal(
        "SMO error: NaN found during fitting (DEVIATION 637: the intercept b is NaN, floating point overflow in f)");
  }
  const std::int64_t n_support = static_cast<std::int64_t>(r.support.size());
  if (static_cast<std::int64_t>(r.dual_coef.size()) != n_support || n_support > n) {
    throw Refusal(std::string(name) + ": the host oracle returned support of an unexpected length; nothing written");
  }
  for (const std::int32_t s : r.support) {
    if (s < 0 || s >= n) {
      throw Refusal(std::string(name) + ": the host oracle returned a support index out of range; nothing written");
    }
  }
  float* dual = o.dual_coef;
  std::int32_t* support = o.support;
  float* sv = o.support_vectors;
  for (std::int64_t s = 0; s < n_support; ++s) {
    dual[s] = r.dual_coef[s];
    support[s] = r.support[s];
    std::memcpy(sv + s * k, x.data() + static_cast<std::int64_t>(r.support[s]) * k, static_cast<std::size_t>(k) * 4);
  }
  double* info = o.fit_info;
  info[0] = static_cast<double>(r.b);
  info[1] = static_cast<double>(n_support);
  info[2] = static_cast<double>(r.n_inner);
  if (classify) {
    info[3] = static_cast<double>(class_low);
    info[4] = static_cast<double>(class_high);
  }
  return n_support;
}

// Both entries: the slots shared by the two layouts (n_rows, n_features, kernel, gamma, C),
// then C-SVC: tol, limits, degree, coef0, bounds at 10; epsilon-SVR: epsilon, tol, limits,
// bounds at 9, degree and coef0 at 10 and 11 when 12 values are given.
PyObject* fit_entry(PyObject* const* args, Py_ssize_t nargs, bool svr) {
  const char* name = svr ? "svr_fit" : "svc_fit";
  deruzo::bindings::check_arity(nargs, 7);
  PyObject* params = args[6];
  const Py_ssize_t len = deruzo::bindings::seq_length(params);
  if (!svr && len != 10 && len != 11) {
    throw Refusal("svc_fit: params must contain 10 values (11 with the per-row bounds), got " + std::to_string(len));
  }
  if (svr && len != 9 && len != 10 && len != 12) {
    throw Refusal("svr_fit: params must contain 9 values (10 with the per-row bounds, 12 with degree and coef0), got " +
                  std::to_string(len));
  }
  const Outputs o = read_addresses(args);
  const std::int64_t n = _index_item(params, 0);
  const std::int64_t k = _index_item(params, 1);
  const std::int64_t kernel = _index_item(params, 2);
  const double gamma = f64_item(params, 3);
  SvmParameter param;
  param.C = f64_item(params, 4);
  const Py_ssize_t at = svr ? 6 : 5;  // tol; the two limits follow
  if (svr) {
    param.svmType = deruzo::svm::impl::EPSILON_SVR;
    param.epsilon = f64_item(params, 5);
  }
  param.tol = f64_item(params, at);
  param.inner_iter_limit = _index_item(params, at + 1);
  param.stall_steps = _index_item(params, at + 2);
  std::int64_t degree = 3;
  double coef0 = 0.0;
  if (!svr) {
    degree = _index_item(params, 8);
    coef0 = f64_item(params, 9);
  }
  if (n < 1 || k < 1) throw Refusal(std::string(name) + ": n_rows and n_features must both be positive");
  const std::int64_t count = hp::checked_count(n, k, name);
  // A null label address is refused here, before the bounds slot is read; the labels are
  // copied once listed.
  hp::require_address(o.y, "float32");
  const std::int64_t bounds_at = _c_rows_at(params, svr ? 9 : 10);
  if (svr && len == 12) {
    degree = _index_item(params, 10);
    coef0 = f64_item(params, 11);
  }
  // X is checked and copied, the labels and bounds copied, before the solve; the model is
  // stored once it has been solved: up to n support rows, and the fit summary (intercept,
  // support count, steps, and the two classes of a classifier). The labels and bounds are
  // used from their copies.
  Buffers call(kArgs, name);
  const float* X = call.at<const float>(As::read, o.X, count);
  std::vector<float> y = hp::copy_f32(call.at<const float>(As::read, o.y, n), n);
  const float* const bounds_in = call.at<const float>(As::read, bounds_at, n);
  const std::vector<float> bounds = bounds_in == nullptr ? std::vector<float>{} : hp::copy_f32(bounds_in, n);
  float* dual_coef = call.at<float>(As::write, o.dual_coef, n);
  std::int32_t* support = call.at<std::int32_t>(As::write, o.support, n);
  float* support_vectors = call.at<float>(As::write, o.support_vectors, count);
  double* fit_info = call.at<double>(As::write, o.fit_info, svr ? 3 : 5);
  const Listed listed{X, count, dual_coef, support, support_vectors, fit_info};
  std::int64_t n_support = 0;
  {
    deruzo::bindings::Unlocked nogil;
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    n_support = fit_and_write(name, listed, n, k, param, kernel, gamma, degree, coef0, y, bounds, !svr);
  }
  return PyLong_FromLongLong(n_support);
}

}  // namespace

PyObject* svc_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&] { return fit_entry(args, nargs, false); });
}

PyObject* svr_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&] { return fit_entry(args, nargs, true); });
}

}  // namespace deruzo_supportvec
