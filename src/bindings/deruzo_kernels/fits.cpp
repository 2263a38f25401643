// The fit and transform entries of deruzo_kernels. The transforms are the bodies shared with
// deruzo_models, run with int() integer reading.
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

double float_at(PyObject* seq, Py_ssize_t i) { return b::f64_item(seq, i); }

// Addresses are read by int(); a null one is refused with its buffer type's text.
constexpr b::Readers kArgs{"kernel methods"};
constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::truncating);

// Refuses a positive product that cannot be a buffer size; a zero or negative factor
// copies nothing and is left to the host routine's checks.
void check_product(std::int64_t a, std::int64_t c, const char* prefix) {
  if (a > 0 && c > 0) hostptr::checked_count(a, c, prefix);
}

// a * c when both are positive (the product checked before), else 0.
std::int64_t cells(std::int64_t a, std::int64_t c) { return a > 0 && c > 0 ? a * c : 0; }

// The a x c values at `address`, copied and listed.
std::vector<float> read_rows(Buffers& call, std::int64_t address, std::int64_t a, std::int64_t c) {
  std::vector<float> v = hostptr::read_f32(address, cells(a, c));
  call.at<float>(As::read, address, cells(a, c));
  return v;
}

}  // namespace

void _kernel_ridge_fit_run(std::span<const float> x, std::span<const float> y, std::int64_t n, std::int64_t d,
                           std::int64_t t, std::int64_t kernel, std::int64_t degree, double gamma, double coef0,
                           float alpha, std::int64_t dual_out, std::int64_t scalars_out,
                           std::span<const float> factors, const deruzo::core::Placement& placed) {
  const std::vector<float> dual = km::kmh_kernel_ridge_fit(x, y, n, d, t, kernel, degree, gamma, coef0, alpha, factors);
  const PlacedScope scope(placed);
  hostptr::write_out(dual_out, dual);
  *hostptr::caller_ptr<double>(scalars_out) = 0.0;
}

std::int64_t _nystroem_fit_run(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t kernel,
                               std::int64_t degree, double gamma, double coef0, std::int64_t q, std::uint64_t seed,
                               std::int64_t components_out, std::int64_t indices_out, std::int64_t normalization_out,
                               std::int64_t eigenvalues_out, std::int64_t eigenvectors_out,
                               std::int64_t scalars_out, const deruzo::core::Placement& placed) {
  const km::NystroemHostFit fit = km::kmh_nystroem_fit(x, n, d, kernel, degree, gamma, coef0, q, seed);
  const PlacedScope scope(placed);
  hostptr::write_out(components_out, fit.components);
  hostptr::write_out(indices_out, fit.component_indices);
  hostptr::write_out(eigenvalues_out, fit.eigenvalues);
  hostptr::write_out(normalization_out, fit.normalization);
  hostptr::write_out(eigenvectors_out, fit.eigenvectors);
  *hostptr::caller_ptr<double>(scalars_out) = static_cast<double>(fit.sweeps);
  return fit.sweeps;
}

PyObject* kernel_ridge_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::guarded([&]() -> PyObject* {
    b::check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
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
    const std::int64_t dual_out = kArgs.address_item(addrs, 2, kBuffers.f32);
    const std::int64_t scalars_out = kArgs.address_item(addrs, 3, kBuffers.f64);
    const std::int64_t n = b::int_truncating_item(params, 0), d = b::int_truncating_item(params, 1),
                       t = b::int_truncating_item(params, 2);
    const std::int64_t kernel = b::int_truncating_item(params, 3), degree = b::int_truncating_item(params, 4);
    const double gamma = float_at(params, 5), coef0 = float_at(params, 6), alpha64 = float_at(params, 7);
    // The copies, the dual coefficients, the weights and the n x n kernel must all be sizable.
    check_product(n, d, "kernel_ridge_fit");
    check_product(n, t, "kernel_ridge_fit");
    check_product(n, n, "kernel_ridge_fit");
    const std::vector<float> x = read_rows(call, b::int_truncating_item(addrs, 0), n, d);
    const std::vector<float> y = read_rows(call, b::int_truncating_item(addrs, 1), n, t);
    std::vector<float> factors;
    if (n_addrs == 5) {
      const std::int64_t sw = b::int_truncating_item(addrs, 4);
      hostptr::require_address(sw, "float64");
      const double* w = call.at<const double>(As::read, sw, n);
      factors.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
      for (std::int64_t i = 0; i < n; ++i) factors[i] = static_cast<float>(std::sqrt(w[i]));
    }
    call.at<float>(As::write, dual_out, cells(n, t));
    call.at<double>(As::write, scalars_out, 1);
    const float alpha = static_cast<float>(alpha64);
    {
      b::Unlocked nogil;
      _kernel_ridge_fit_run(x, y, n, d, t, kernel, degree, gamma, coef0, alpha, dual_out, scalars_out, factors,
                            call.placement());
    }
    return PyLong_FromLong(0);
  });
}

PyObject* kernel_ridge_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::kernel_ridge_predict_entry(args, nargs, b::int_truncating);
}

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
    const auto seed = static_cast<std::uint64_t>(b::int_truncating_item(params, 7));
    check_product(n, d, "nystroem_fit");
    check_product(q, d, "nystroem_fit");
    check_product(q, q, "nystroem_fit");
    const std::vector<float> x = read_rows(call, b::int_truncating_item(addrs, 0), n, d);
    const std::int64_t q1 = q > 0 ? q : 0;
    call.at<float>(As::write, components_out, cells(q, d));
    call.at<std::int32_t>(As::write, indices_out, q1);
    call.at<float>(As::write, normalization_out, cells(q, q));
    call.at<float>(As::write, eigenvalues_out, q1);
    call.at<float>(As::write, eigenvectors_out, cells(q, q));
    call.at<double>(As::write, scalars_out, 1);
    std::int64_t sweeps = 0;
    {
      b::Unlocked nogil;
      sweeps = _nystroem_fit_run(x, n, d, kernel, degree, gamma, coef0, q, seed, components_out, indices_out,
                                 normalization_out, eigenvalues_out, eigenvectors_out, scalars_out, call.placement());
    }
    return PyLong_FromLongLong(sweeps);
  });
}

PyObject* nystroem_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::nystroem_transform_entry(args, nargs, b::int_truncating);
}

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
    const auto gamma = static_cast<float>(float_at(params, 2));
    const auto seed = static_cast<std::uint64_t>(b::int_truncating_item(params, 3));
    check_product(d, q, "rbf_sampler_fit");
    call.at<float>(As::write, weights_out, cells(d, q));
    call.at<float>(As::write, offset_out, q > 0 ? q : 0);
    call.at<double>(As::write, scalars_out, 2);
    {
      b::Unlocked nogil;
      const km::RbfSamplerHostFit fit = km::kmh_rbf_sampler_fit(d, q, gamma, seed);
      const PlacedScope scope(call.placement());
      hostptr::write_out(weights_out, fit.weights);
      hostptr::write_out(offset_out, fit.offsets);
      double* scalars = hostptr::caller_ptr<double>(scalars_out);
      scalars[0] = static_cast<double>(fit.sigma);
      scalars[1] = static_cast<double>(fit.scale);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* rbf_sampler_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return b::rbf_sampler_transform_entry(args, nargs, b::int_truncating);
}

}  // namespace deruzo_kernels
