// The fit and transform entries of deruzo_kernels. The transforms are the bodies shared with
// deruzo_models, run with int() integer reading.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_kernels/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/kernel_method_entries.hpp"
#include "kernel_methods/host/km_host_oracle.hpp"

namespace deruzo_kernels {

namespace {

namespace b = deruzo::bindings;
namespace hostptr = deruzo::bindings::hostptr;
namespace km = deruzo::kernel_methods::host;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;

// Gives the real at full double precision; a caller that needs float32 narrows it itself, as the
// bindings do for alpha and for the sampler's gamma.
double float_at(PyObject* seq, Py_ssize_t i) { return b::f64_item(seq, i); }

// Addresses are read by int(); a null one is refused with its buffer type's text.
constexpr b::Readers kArgs{"kernel methods"};
constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::truncating);

// a * c when both are positive, a positive product that cannot be a buffer size refused;
// else 0: a zero or negative factor copies nothing and is left to the host routine's checks.
std::int64_t cells(std::int64_t a, std::int64_t c, const char* prefix) {
  // Both signs are tested before multiplying, so cells(3, 4) gives 12 while cells(-3, -4) gives 0
  // and not 12.
  return a > 0 && c > 0 ? hostptr::checked_count(a, c, prefix) : 0;
}

// A result's values into the caller's buffer (a plain copy).
template <class T>
void store(const std::vector<T>& values, T* out) {
  // Copies values.size() elements with no look at the room behind out, so the count a binding
  // claims for a buffer must match the length of the host routine's vector.
  std::copy(values.begin(), values.end(), out);
}

}  // namespace

void _kernel_ridge_fit_run(std::span<const float> x, std::span<const float> y, std::int64_t n, std::int64_t d,
                           std::int64_t t, std::int64_t kernel, std::int64_t degree, double gamma, double coef0,
                           float alpha, float* dual_out, double* scalars_out, std::span<const float> factors,
                           const deruzo::core::Placement& placed) {
  // The fit works on the copied inputs and returns an owned vector, so it runs before the scope
  // opens and only the stores below fall under it.
  const std::vector<float> dual = km::kmh_kernel_ridge_fit(x, y, n, d, t, kernel, degree, gamma, coef0, alpha, factors);
  const PlacedScope scope(placed);
  store(dual, dual_out);
  *scalars_out = 0.0;
}

std::int64_t _nystroem_fit_run(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t kernel,
                               std::int64_t degree, double gamma, double coef0, std::int64_t q, std::uint64_t seed,
                               float* components_out, std::int32_t* indices_out, float* normalization_out,
                               float* eigenvalues_out, float* eigenvectors_out, double* scalars_out,
                               const deruzo::core::Placement& placed) {
  // All five result arrays are held in fit before the first store, so no output buffer can disturb
  // the computation.
  const km::NystroemHostFit fit = km::kmh_nystroem_fit(x, n, d, kernel, degree, gamma, coef0, q, seed);
  const PlacedScope scope(placed);
  // The order of the stores is visible when outputs overlap: the later one wins. Eigenvalues go
  // before normalization here, unlike the parameter order, and the sweep count goes last.
  store(fit.components, components_out);
  store(fit.component_indices, indices_out);
  store(fit.eigenvalues, eigenvalues_out);
  store(fit.normalization, normalization_out);
  store(fit.eigenvectors, eigenvectors_out);
  *scalars_out = static_cast<double>(fit.sweeps);
  // The same count that was just stored as a double, handed back as an integer for the binding's
  // return value.
  return fit.sweeps;
}

// Returns 0 to Python; the results travel through the output addresses. Everything that touches
// Python objects is done first, then the fit runs unlocked on copies.
PyObject* kernel_ridge_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::guarded([&]() -> PyObject* {
    b::check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // The count is kept because it decides below whether a weight address is present: 4 means
    // unweighted, 5 means weighted.
    const Py_ssize_t n_addrs = b::require_count(
        addrs,
        {4, "kernel_ridge_fit: addrs must contain 4 addresses (x, y, dual_out, scalars_out) and optionally sw, got ",
         true, 5});
    b::require_count(params,
                     {8,
                      "kernel_ridge_fit: params must contain 8 values (n, d, t, kernel, degree, gamma, coef0, alpha), "
                      "got "});
    // x, y and the weights are copied before the first store, and the results are plain
    // copies at the end: only results over results take the scope.
    Buffers call(kArgs, "kernel_ridge_fit");
    call.reads_first();
    // Output addresses are read before any input is copied, so a null output is refused before
    // that work is spent.
    const std::int64_t dual_out = kArgs.address_item(addrs, 2, kBuffers.f32);
    const std::int64_t scalars_out = kArgs.address_item(addrs, 3, kBuffers.f64);
    const std::int64_t n = b::int_truncating_item(params, 0), d = b::int_truncating_item(params, 1),
                       t = b::int_truncating_item(params, 2);
    const std::int64_t kernel = b::int_truncating_item(params, 3), degree = b::int_truncating_item(params, 4);
    const double gamma = float_at(params, 5), coef0 = float_at(params, 6), alpha64 = float_at(params, 7);
    // The copies, the dual coefficients, the weights and the n x n kernel must all be sizable.
    const std::int64_t nd = cells(n, d, "kernel_ridge_fit");
    // With n = 100, d = 5 and t = 2, nd is 500 and nt is 200; nt sizes both the targets and the
    // dual coefficients.
    const std::int64_t nt = cells(n, t, "kernel_ridge_fit");
    // Called only for its refusal, the product is not kept. With n = 2^32 and d = t = 1 the two
    // products above fit in int64, but n * n = 2^64 does not.
    cells(n, n, "kernel_ridge_fit");
    const std::vector<float> x = listed_copy_f32(call, b::int_truncating_item(addrs, 0), nd);
    const std::vector<float> y = listed_copy_f32(call, b::int_truncating_item(addrs, 1), nt);
    std::vector<float> factors;
    // With four addresses factors stays empty and is passed to the fit that way.
    if (n_addrs == 5) {
      const std::int64_t sw = b::int_truncating_item(addrs, 4);
      hostptr::require_address(sw, "float64");
      const double* w = call.at<const double>(As::read, sw, n);
      // A negative n would turn into a huge size_t, so it is clamped to 0; the loop then does
      // nothing either.
      factors.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
      // The fit receives square roots of the weights, not the weights: 2.25 becomes 1.5. The root
      // is taken in double and only then narrowed to float.
      for (std::int64_t i = 0; i < n; ++i) factors[i] = static_cast<float>(std::sqrt(w[i]));
    }
    float* dual = call.at<float>(As::write, dual_out, nt);
    double* scalars = call.at<double>(As::write, scalars_out, 1);
    // Only alpha is narrowed; gamma and coef0 reach the fit as doubles.
    const float alpha = static_cast<float>(alpha64);
    {
      // The block must close before the return below, because creating a Python integer needs the
      // interpreter lock.
      b::Unlocked nogil;
      _kernel_ridge_fit_run(x, y, n, d, t, kernel, degree, gamma, coef0, alpha, dual, scalars, factors,
                            call.placement());
    }
    return PyLong_FromLong(0);
  });
}

// The shared body takes its integer reader as an argument; int_truncating makes a size of 3.7 read
// as 3.
PyObject* kernel_ridge_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::kernel_ridge_predict_entry(args, nargs, b::int_truncating);
}

// Same order of work as kernel_ridge_fit_binding, but the return value is the sweep count rather
// than 0.
PyObject* nystroem_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::guarded([&]() -> PyObject* {
    b::entry_head(nargs, args,
                  {7,
                   "nystroem_fit: addrs must contain 7 addresses (x, components_out, indices_out, normalization_out, "
                   "eigenvalues_out, eigenvectors_out, scalars_out), got "},
                  {8,
                   "nystroem_fit: params must contain 8 values (n, d, kernel, degree, gamma, coef0, q, seed), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // x is copied before the first store, and the results are plain copies at the end:
    // only results over results take the scope.
    Buffers call(kArgs, "nystroem_fit");
    call.reads_first();
    // Items 1 to 6 are the outputs; item 0, x, is read later, once the sizes are known.
    const std::int64_t components_out = kArgs.address_item(addrs, 1, kBuffers.f32);
    const std::int64_t indices_out = kArgs.address_item(addrs, 2, kBuffers.i32);
    const std::int64_t normalization_out = kArgs.address_item(addrs, 3, kBuffers.f32);
    const std::int64_t eigenvalues_out = kArgs.address_item(addrs, 4, kBuffers.f32);
    const std::int64_t eigenvectors_out = kArgs.address_item(addrs, 5, kBuffers.f32);
    const std::int64_t scalars_out = kArgs.address_item(addrs, 6, kBuffers.f64);
    const std::int64_t n = b::int_truncating_item(params, 0), d = b::int_truncating_item(params, 1);
    const std::int64_t kernel = b::int_truncating_item(params, 2), degree = b::int_truncating_item(params, 3);
    const double gamma = float_at(params, 4), coef0 = float_at(params, 5);
    const std::int64_t q = b::int_truncating_item(params, 6);
    // A negative seed wraps modulo 2^64, so -1 becomes 18446744073709551615.
    const auto seed = static_cast<std::uint64_t>(b::int_truncating_item(params, 7));
    const std::int64_t nd = cells(n, d, "nystroem_fit");
    // With q = 3 and d = 5, qd is 15 for the components and qq is 9 for each of the two square
    // outputs.
    const std::int64_t qd = cells(q, d, "nystroem_fit");
    const std::int64_t qq = cells(q, q, "nystroem_fit");
    const std::vector<float> x = listed_copy_f32(call, b::int_truncating_item(addrs, 0), nd);
    // Indices and eigenvalues hold one value per component; a negative q claims 0 elements and is
    // left to the fit's own checks.
    const std::int64_t q1 = q > 0 ? q : 0;
    float* components = call.at<float>(As::write, components_out, qd);
    std::int32_t* indices = call.at<std::int32_t>(As::write, indices_out, q1);
    float* normalization = call.at<float>(As::write, normalization_out, qq);
    float* eigenvalues = call.at<float>(As::write, eigenvalues_out, q1);
    float* eigenvectors = call.at<float>(As::write, eigenvectors_out, qq);
    double* scalars = call.at<double>(As::write, scalars_out, 1);
    // Declared outside the unlocked block so the count survives until the lock is held again.
    std::int64_t sweeps = 0;
    {
      b::Unlocked nogil;
      sweeps = _nystroem_fit_run(x, n, d, kernel, degree, gamma, coef0, q, seed, components, indices, normalization,
                                 eigenvalues, eigenvectors, scalars, call.placement());
    }
    return PyLong_FromLongLong(sweeps);
  });
}

PyObject* nystroem_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::nystroem_transform_entry(args, nargs, b::int_truncating);
}

// Fits from the shape, gamma and seed alone, so there is nothing to copy in and the host routine
// is called right here.
PyObject* rbf_sampler_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::guarded([&]() -> PyObject* {
    b::entry_head(nargs, args,
                  {3, "rbf_sampler_fit: addrs must contain 3 addresses (weights_out, offset_out, scalars_out), got "},
                  {4, "rbf_sampler_fit: params must contain 4 values (d, q, gamma, seed), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // No inputs; the three results are plain copies at the end.
    Buffers call(kArgs, "rbf_sampler_fit");
    const std::int64_t weights_out = kArgs.address_item(addrs, 0, kBuffers.f32);
    const std::int64_t offset_out = kArgs.address_item(addrs, 1, kBuffers.f32);
    const std::int64_t scalars_out = kArgs.address_item(addrs, 2, kBuffers.f64);
    const std::int64_t d = b::int_truncating_item(params, 0), q = b::int_truncating_item(params, 1);
    // Narrowed to float before the fit, unlike the gamma of the two fits above.
    const auto gamma = static_cast<float>(float_at(params, 2));
    const auto seed = static_cast<std::uint64_t>(b::int_truncating_item(params, 3));
    float* weights = call.at<float>(As::write, weights_out, cells(d, q, "rbf_sampler_fit"));
    float* offsets = call.at<float>(As::write, offset_out, q > 0 ? q : 0);
    double* scalars = call.at<double>(As::write, scalars_out, 2);
    {
      b::Unlocked nogil;
      // Must stay ahead of the stores: if it throws, the caller's three buffers are still
      // untouched.
      const km::RbfSamplerHostFit fit = km::kmh_rbf_sampler_fit(d, q, gamma, seed);
      const PlacedScope scope(call.placement());
      store(fit.weights, weights);
      store(fit.offsets, offsets);
      // The caller finds sigma in slot 0 and the scale in slot 1, which is why two doubles were
      // claimed.
      scalars[0] = static_cast<double>(fit.sigma);
      scalars[1] = static_cast<double>(fit.scale);
    }
    return PyLong_FromLong(0);
  });
}

// No scaling or sizing is done here; argument checks and the transform itself belong to the shared
// entry.
PyObject* rbf_sampler_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::rbf_sampler_transform_entry(args, nargs, b::int_truncating);
}

}  // namespace deruzo_kernels
