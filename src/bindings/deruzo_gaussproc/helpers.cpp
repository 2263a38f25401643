// deruzo_gaussproc entries of the hyper-parameter transforms: float64 logarithms, the float32
// exponentials of log-hyperparameters and the restart uniforms of the optimiser.
#include <cstdint>
#include <string>

#include "bindings/deruzo_gaussproc/module.hpp"
#include "bindings/gp_host_predict.hpp"
#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "gaussian_process/gp_optim_items.hpp"
#include "common/refusal.hpp"

using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Item;
using deruzo::bindings::Owned;
using deruzo::bindings::seq_length;

namespace deruzo_gaussproc {
namespace {

// A new list of f(float(seq[i])) for every element, in order.
template <class F>
PyObject* map_floats(PyObject* seq, F f) {
  const Py_ssize_t n = seq_length(seq);
  // Appended as the items are read: n is len()'s word, and an item may fail before it.
  Owned out(PyList_New(0));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Item it(seq, i);
    Owned as_float(PyNumber_Float(it.get()));
    const double v = deruzo::bindings::float_arg(as_float.get());
    Owned value(PyFloat_FromDouble(f(v)));
    // PyList_Append takes its own reference, so value still drops its own at the end of each pass.
    // A failed append or conversion leaves by exception, and out then frees the partly filled
    // list.
    if (PyList_Append(out.get(), value.get()) < 0) throw deruzo::bindings::PyFailure{};
  }
  return out.release();
}

}  // namespace

PyObject* gp_log64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    return map_floats(args[0], [](double v) { return deruzo::checks::numerics::portable_log64(v); });
  });
}

PyObject* gp_theta_params_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    // The work is done in float32: v is narrowed first, flush is applied to both the argument and
    // the result of the exponential, and the final widening to double is exact. Two doubles that
    // round to the same float32 therefore give the same parameter.
    return map_floats(args[0], [](double v) {
      return static_cast<double>(
          deruzo::flush(deruzo::checks::numerics::portable_expf(deruzo::flush(static_cast<float>(v)))));
    });
  });
}

PyObject* gp_restart_uniforms_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    PyObject* params = args[0];
    deruzo::bindings::require_count(
        params, {4, "gp_restart_uniforms: params must contain 4 values (n_restarts, n_dims, seed_lo, seed_hi), got "});
    const std::int64_t n_restarts = int_truncating_item(params, 0), n_dims = int_truncating_item(params, 1);
    // The low word comes from params[2] and the high word from params[3]: seed_lo = 5 and seed_hi
    // = 2 give 2 * 2^32 + 5 = 8589934597.
    const auto seed = static_cast<std::uint64_t>(int_truncating_item(params, 2)) |
                      (static_cast<std::uint64_t>(int_truncating_item(params, 3)) << 32);
    // The signs are tested before the product, because two negative sizes would multiply to a
    // plausible count: -2 and -3 give 6. Zero passes and yields an empty list.
    if (n_restarts < 0 || n_dims < 0) {
      throw Refusal("gp_restart_uniforms: n_restarts and n_dims cannot be negative");
    }
    const std::int64_t count = deruzo::bindings::gp_host_predict::gp_count(n_restarts, n_dims, "gp_restart_uniforms");
    // The list is created at full length with empty slots, so the loops below must fill every one
    // of the count positions before it is released to the caller.
    Owned out(PyList_New(static_cast<Py_ssize_t>(count)));
    for (std::int64_t r = 0; r < n_restarts; ++r)
      for (std::int64_t k = 0; k < n_dims; ++k) {
        const float u = deruzo::gaussian_process::gp_restart_uniform32(static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                                             r, k);
        // Row-major by restart: with n_dims = 3, r = 2 and k = 1 land in slot 7. The macro steals
        // the reference and checks no bounds, hence the release() and the need for count to equal
        // n_restarts * n_dims.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(r * n_dims + k), Owned(PyFloat_FromDouble(u)).release());
      }
    return out.release();
  });
}

}  // namespace deruzo_gaussproc
