#include "bindings/kernel_method_entries.hpp"

#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/flush.hpp"
#include "kernel_methods/host/km_host_oracle.hpp"

namespace deruzo::bindings {

namespace {

namespace km = kernel_methods::host;
using core::PlacedScope;

// The addresses go by the module's to_int; this reader only words the listing's texts.
constexpr Readers kListing{"kernel methods"};

// seq[i] read by the entry's own integer rule.
std::int64_t item_by(PyObject* seq, Py_ssize_t i, IntConversion to_int) {
  Item it(seq, i);
  return to_int(it.get());
}

double float_item(PyObject* seq, Py_ssize_t i) {
  Item it(seq, i);
  return float_arg(it.get());
}

// A copy of a*b values, listed as read; a product that is negative copies nothing (a null
// address is still refused), one that overflows is refused by name.
std::vector<float> read_rows(Buffers& call, std::int64_t address, std::int64_t a, std::int64_t b, const char* entry) {
  const std::int64_t n = a < 0 || b < 0 ? 0 : hostptr::checked_count(a, b, entry);
  return hostptr::copy_f32(call.at<const float>(As::read, address, n), n);
}

}  // namespace

PyObject* kernel_ridge_predict_entry(PyObject* const* args, Py_ssize_t nargs, IntConversion to_int) {
  return guarded([&]() -> PyObject* {
    entry_head(nargs, args,
               {4, "kernel_ridge_predict: addrs must contain 4 addresses (x_fit, dual, x_new, out), got "},
               {10,
                "kernel_ridge_predict: params must contain 10 values (n, d, t, kernel, degree, gamma, coef0, "
                "alpha, info, q), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // Every input is copied before the one result is written: it meets nothing.
    Buffers call(kListing, "kernel_ridge_predict");
    call.reads_first();
    const std::int64_t out_addr = item_by(addrs, 3, to_int);
    hostptr::require_address(out_addr, "float32");
    const std::int64_t n = item_by(params, 0, to_int), d = item_by(params, 1, to_int),
                       t = item_by(params, 2, to_int);
    const std::int64_t kernel = item_by(params, 3, to_int), degree = item_by(params, 4, to_int);
    const double gamma = float_item(params, 5), coef0 = float_item(params, 6);
    const std::int64_t q = item_by(params, 9, to_int);
    // With no training rows or targets there is nothing to predict from; a negative size
    // would reach the allocations.
    if (n <= 0 || t <= 0) {
      throw Refusal("kernel_ridge_predict: n and t must be positive, got " + std::to_string(n) + ", " +
                    std::to_string(t));
    }
    // No rows to predict list nothing.
    const std::int64_t qt = q > 0 ? hostptr::checked_count(q, t, "kernel_ridge_predict") : 0;
    float* const out_p = call.at<float>(As::write, out_addr, qt);
    const std::vector<float> x_fit = read_rows(call, item_by(addrs, 0, to_int), n, d, "kernel_ridge_predict");
    const std::vector<float> dual = read_rows(call, item_by(addrs, 1, to_int), n, t, "kernel_ridge_predict");
    const std::vector<float> x_new = read_rows(call, item_by(addrs, 2, to_int), q, d, "kernel_ridge_predict");
    {
      Unlocked nogil;
      const std::vector<float> out = km::kmh_kernel_ridge_predict(x_fit, dual, n, d, t, kernel, degree, gamma, coef0,
                                                                  x_new, q);
      const PlacedScope scope(call.placement());
      hostptr::store(out_p, out);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* nystroem_transform_entry(PyObject* const* args, Py_ssize_t nargs, IntConversion to_int) {
  return guarded([&]() -> PyObject* {
    entry_head(nargs, args,
               {7,
                "nystroem_transform: addrs must contain 7 addresses (components, indices, normalization, eigenvalues, "
                "eigenvectors, x, out), got "},
               {9,
                "nystroem_transform: params must contain 9 values (q, d, kernel, degree, gamma, coef0, seed, sweeps, "
                "m), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const std::int64_t q = item_by(params, 0, to_int), d = item_by(params, 1, to_int);
    const std::int64_t kernel = item_by(params, 2, to_int), degree = item_by(params, 3, to_int);
    const double gamma = float_item(params, 4), coef0 = float_item(params, 5);
    const std::int64_t m = item_by(params, 8, to_int);
    if (q < 0) throw Refusal("nystroem_transform: q must not be negative, got " + std::to_string(q));
    const std::int64_t mq = m > 0 ? hostptr::checked_count(m, q, "nystroem_transform") : 0;
    // Every input is copied before the one result is written: it meets nothing. Slots 1, 3
    // and 4 are never read.
    Buffers call(kListing, "nystroem_transform");
    call.reads_first();
    const std::vector<float> components = read_rows(call, item_by(addrs, 0, to_int), q, d, "nystroem_transform");
    const std::vector<float> normalization =
        read_rows(call, item_by(addrs, 2, to_int), q, q, "nystroem_transform");
    const std::vector<float> x = read_rows(call, item_by(addrs, 5, to_int), m, d, "nystroem_transform");
    const std::int64_t out_addr = item_by(addrs, 6, to_int);
    hostptr::require_address(out_addr, "float32");
    float* const out_p = call.at<float>(As::write, out_addr, mq);
    {
      Unlocked nogil;
      // Written in place: the refusals come before the first result, and the inputs are
      // copies, so the caller's buffer cannot overlap them.
      const PlacedScope scope(call.placement());
      km::kmh_nystroem_transform_into(components, normalization, q, d, kernel, degree, gamma, coef0, x, m, out_p);
    }
    return PyLong_FromLong(0);
  });
}

PyObject* rbf_sampler_transform_entry(PyObject* const* args, Py_ssize_t nargs, IntConversion to_int) {
  return guarded([&]() -> PyObject* {
    entry_head(nargs, args,
               {4, "rbf_sampler_transform: addrs must contain 4 addresses (weights, offset, x, out), got "},
               {7, "rbf_sampler_transform: params must contain 7 values (d, q, gamma, seed, sigma, scale, m), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const std::int64_t d = item_by(params, 0, to_int), q = item_by(params, 1, to_int);
    const float scale = static_cast<float>(float_item(params, 5));
    const std::int64_t m = item_by(params, 6, to_int);
    if (q < 0) throw Refusal("rbf_sampler_transform: q must not be negative, got " + std::to_string(q));
    const std::int64_t mq = m > 0 ? hostptr::checked_count(m, q, "rbf_sampler_transform") : 0;
    Buffers call(kListing, "rbf_sampler_transform");
    call.reads_first();
    const std::vector<float> weights = read_rows(call, item_by(addrs, 0, to_int), q, d, "rbf_sampler_transform");
    const std::vector<float> offset = read_rows(call, item_by(addrs, 1, to_int), q, 1, "rbf_sampler_transform");
    const std::vector<float> x = read_rows(call, item_by(addrs, 2, to_int), m, d, "rbf_sampler_transform");
    const std::int64_t out_addr = item_by(addrs, 3, to_int);
    hostptr::require_address(out_addr, "float32");
    float* out = call.at<float>(As::write, out_addr, mq);
    {
      Unlocked nogil;
      // Written in place: the only refusal comes before the first result, and the inputs
      // are copies, so the caller's buffer cannot overlap them (reads_first: the one output
      // meets nothing).
      const PlacedScope scope(call.placement());
      km::kmh_rbf_sampler_transform_into(weights, offset, d, q, scale, x, m, out);
    }
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo::bindings
