// deruzo_gaussproc entries of the likelihood gradient and the hyper-parameter optimiser.
#include <cstdint>
#include <limits>
#include <vector>

#include "bindings/deruzo_gaussproc/module.hpp"
#include "bindings/gp_host_predict.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "gaussian_process/gp_optim_items.hpp"
#include "gaussian_process/host/gpr_grad_oracle.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::entry_head;
using deruzo::bindings::f32_item;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;
using deruzo::bindings::gp_host_predict::copy_f32;
using deruzo::bindings::gp_host_predict::copy_i32;
using deruzo::bindings::gp_host_predict::gp_count;
using deruzo::bindings::gp_host_predict::rebuild_listed;
using deruzo::bindings::gp_host_predict::kArgs;
using deruzo::bindings::gp_host_predict::kBuffers;
using deruzo::core::PlacedScope;
namespace hostptr = deruzo::bindings::hostptr;
namespace gph = deruzo::gaussian_process::host;

namespace deruzo_gaussproc {
namespace {

// The sizes, kernel and free flags both entries share: params 0..3 are n_train, n_features,
// n_nodes, n_ls (converted first); addrs 2..5 the kernel, addrs 6 the free flags.
struct GradInputs {
  std::int64_t n = 0, d = 0, n_nodes = 0, n_ls = 0;
  gph::GPHostKernelSpec spec;
  std::vector<std::int32_t> free;
};

GradInputs read_sizes(PyObject* params) {
  GradInputs in;
  in.n = int_truncating_item(params, 0);
  in.d = int_truncating_item(params, 1);
  in.n_nodes = int_truncating_item(params, 2);
  in.n_ls = int_truncating_item(params, 3);
  return in;
}

void read_kernel_and_flags(Buffers& call, PyObject* addrs, GradInputs& in, const char* who) {
  in.spec = rebuild_listed(call, addrs, 2, in.n_nodes, in.n_ls, who);
  in.free = copy_i32(call, addrs, 6, in.n_nodes > 0 ? in.n_nodes : 0);
}

// Copies of x (n x d) and y (n), with the n x d and n x n products checked.
std::pair<std::vector<float>, std::vector<float>> read_rows(Buffers& call, PyObject* addrs, const GradInputs& in,
                                                            const char* who) {
  const std::int64_t c_x = gp_count(in.n, in.d, who);
  gp_count(in.n, in.n, who);  // the kernel matrix and its inverse
  std::vector<float> x = copy_f32(call, addrs, 0, c_x);
  const std::int64_t c_y = gp_count(in.n, 1, who);
  return {std::move(x), copy_f32(call, addrs, 1, c_y)};
}

std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

}  // namespace

PyObject* gpr_lml_grad_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    entry_head(nargs, args,
               {9,
                "gpr_lml_grad: addrs must contain 9 addresses (x, y, kinds, kparams, ls_len, ls, free, grad_out, "
                "scalars_out), got "},
               {5, "gpr_lml_grad: params must contain 5 values (n_train, n_features, n_nodes, n_ls, alpha), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // Every input is read or copied before the first store, and the two results are plain
    // copies at the end: only results over results take the scope.
    Buffers call(kArgs, "gpr_lml_grad");
    call.reads_first();
    GradInputs in = read_sizes(params);
    const float alpha = f32_item(params, 4);
    read_kernel_and_flags(call, addrs, in, "gpr_lml_grad");
    const std::int64_t grad_out = kArgs.address_item(addrs, 7, kBuffers.f64),
                       scalars_out = kArgs.address_item(addrs, 8, kBuffers.f64);
    const auto [x, y] = read_rows(call, addrs, in, "gpr_lml_grad");
    double* const scalars_at = call.at<double>(As::write, scalars_out, 2);
    std::int64_t info = 0;
    {
      Unlocked nogil;
      const gph::GprLmlGrad r = gph::gpr_host_lml_grad(x, in.n, in.d, y, in.spec, in.free, alpha);
      // The gradient's length (n_free) is known from the result.
      double* const grad_at = call.at<double>(As::write, grad_out, static_cast<std::int64_t>(r.gradient.size()));
      const PlacedScope scope(call.placement());
      hostptr::store(grad_at, widen(r.gradient));
      hostptr::store(scalars_at, std::vector<double>{static_cast<double>(r.info), r.lml});
      info = r.info;
    }
    return PyLong_FromLongLong(info);
  });
}

PyObject* gpr_optimize_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    entry_head(
        nargs, args,
        {11,
         "gpr_optimize: addrs must contain 11 addresses (x, y, kinds, kparams, ls_len, ls, free, bounds, theta_out, "
         "values_out, runs_out), got "},
        {8,
         "gpr_optimize: params must contain 8 values (n_train, n_features, n_nodes, n_ls, alpha, n_restarts, seed_lo, "
         "seed_hi), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    // Every input is read or copied before the first store, and the three results are plain
    // copies at the end: only results over results take the scope.
    Buffers call(kArgs, "gpr_optimize");
    call.reads_first();
    GradInputs in = read_sizes(params);
    const float alpha = f32_item(params, 4);
    const std::int64_t n_restarts = int_truncating_item(params, 5);
    const auto seed_lo = static_cast<std::uint32_t>(int_truncating_item(params, 6));
    const auto seed_hi = static_cast<std::uint32_t>(int_truncating_item(params, 7));
    read_kernel_and_flags(call, addrs, in, "gpr_optimize");
    const std::int64_t n_free = gph::gp_free_count(in.spec.kinds, in.spec.ls_len, in.free);
    const std::vector<float> bounds = copy_f32(call, addrs, 7, gp_count(2, n_free, "gpr_optimize"));
    const std::int64_t theta_out = kArgs.address_item(addrs, 8, kBuffers.f64),
                       values_out = kArgs.address_item(addrs, 9, kBuffers.f64),
                       runs_out = kArgs.address_item(addrs, 10, kBuffers.f64);
    if (n_restarts >= std::numeric_limits<std::int64_t>::max() / 4) {
      throw Refusal("gpr_optimize: size product overflows int64");
    }
    double* const theta_at = call.at<double>(As::write, theta_out, n_free);
    double* const values_at = call.at<double>(As::write, values_out, n_free);
    double* const runs_at = call.at<double>(As::write, runs_out, n_restarts >= 0 ? 4 * (n_restarts + 1) : 0);
    const auto [x, y] = read_rows(call, addrs, in, "gpr_optimize");
    std::int64_t best = 0;
    {
      Unlocked nogil;
      const deruzo::gaussian_process::GpOptimizeResult r = deruzo::gaussian_process::_gpr_host_optimize(
          x, in.n, in.d, y, in.spec, in.free, bounds, alpha, n_restarts, seed_lo, seed_hi);
      const PlacedScope scope(call.placement());
      hostptr::store(theta_at, widen(r.theta));
      hostptr::store(values_at, widen(r.values));
      hostptr::store(runs_at, widen(r.runs));
      best = r.best_run;
    }
    return PyLong_FromLongLong(best);
  });
}

}  // namespace deruzo_gaussproc
