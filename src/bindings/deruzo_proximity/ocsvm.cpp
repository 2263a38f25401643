// Entries of the one-class SVM: the solver, and the two weight functions that read their
// slots their own way and keep the interpreter lock.
#include "bindings/deruzo_proximity/module.hpp"
#include "common/refusal.hpp"
#include "x_neighbors/ocsvm_host.hpp"

namespace deruzo_proximity {

namespace oc = deruzo::x_neighbors::ocsvm_host;
using deruzo::Refusal;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

namespace {
// The two weight functions do not go through _a and _n, so they test their slots themselves and
// throw these texts.
constexpr const char* kNull = "x_neighbors: null buffer address";
constexpr const char* kNegative = "x_neighbors: a negative size was passed";
}  // namespace

// The matrix is square, n × n, and alpha is changed in place. Two single values, rho and iters,
// come back beside it.
PyObject* ocsvm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t K = _a(addrs, 0), C = _a(addrs, 1), alpha = _a(addrs, 2), rho = _a(addrs, 3),
                       iters = _a(addrs, 4);
    const std::int64_t n = _n(sizes, 0);
    const float eps = _f(floats, 0);
    const std::int64_t max_iter = _n(sizes, 1);
    // Kept in 64 bits: n = 46341 already gives 2147488281 elements, more than an int32 holds.
    const std::int64_t nn = fits("xn_ocsvm", n, n);
    Unlocked nogil;
    Buffers call(kArgs, "xn_ocsvm");
    const float* k = call.at<const float>(As::read, K, nn);
    const float* c = call.at<const float>(As::read, C, n);
    // Declared as an update, not a write, because the values already in alpha matter to the solver
    // and must be kept on the way in.
    float* a = call.at<float>(As::update, alpha, n);
    // One element each for rho and iters, whatever n is, so both are declared even for n = 0.
    float* r = call.at<float>(As::write, rho, 1);
    std::int32_t* it = call.at<std::int32_t>(As::write, iters, 1);
    const PlacedScope scope(call.placement());
    oc::op_ocsvm(k, c, a, r, it, n, eps, max_iter);
  });
}

// Runs under guarded instead of compute_entry, so it checks the argument count and returns None
// itself.
PyObject* ocsvm_alpha_init_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 3);
    const std::int64_t w = int_truncating_item(args[0], 0), alpha = int_truncating_item(args[0], 1);
    const std::int64_t n = int_truncating_item(args[1], 0);
    if (n < 0) throw Refusal(kNegative);
    // Null addresses pass when n = 0, as no element is then declared. The sign of n is tested
    // first, so a negative size is what gets reported when both are wrong.
    if (n >= 1 && (w == 0 || alpha == 0)) throw Refusal(kNull);
    const double nu = deruzo::bindings::f64_item(args[2], 0);
    fits("x_neighbors_ocsvm_alpha_init", n, 1);
    const float nu_hi = static_cast<float>(nu);
    // Splits nu into two floats whose sum keeps more digits than one float can. For nu = 0.1,
    // nu_hi is about 0.10000000149 and nu_lo about -1.49e-9. The subtraction has to be done in
    // double, before the narrowing, or the remainder would be lost.
    const float nu_lo = static_cast<float>(nu - static_cast<double>(nu_hi));
    Buffers call(kArgs, "x_neighbors_ocsvm_alpha_init");
    const float* weights = call.at<const float>(As::read, w, n);
    float* a = call.at<float>(As::write, alpha, n);
    const PlacedScope scope(call.placement());
    oc::op_ocsvm_alpha_init(weights, a, n, nu_hi, nu_lo);
    // Touches a Python object, which is allowed here because the lock was not released.
    Py_RETURN_NONE;
  });
}

PyObject* unit_ff_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 3);
    const std::int64_t w = int_truncating_item(args[0], 0), u = int_truncating_item(args[0], 1),
                       flags = int_truncating_item(args[0], 2);
    const std::int64_t n = int_truncating_item(args[1], 0);
    if (n < 0) throw Refusal(kNegative);
    // flags must be given even for n = 0, since its two values are declared whatever n is. The
    // addresses w and u matter only once there is an element.
    if (flags == 0 || (n >= 1 && (w == 0 || u == 0))) throw Refusal(kNull);
    fits("x_neighbors_unit_ff", n, 1);
    Buffers call(kArgs, "x_neighbors_unit_ff");
    const float* weights = call.at<const float>(As::read, w, n);
    float* unit = call.at<float>(As::write, u, n);
    std::int32_t* f = call.at<std::int32_t>(As::write, flags, 2);
    const PlacedScope scope(call.placement());
    oc::op_unit_ff(weights, unit, f, n);
    Py_RETURN_NONE;
  });
}

}  // namespace deruzo_proximity
