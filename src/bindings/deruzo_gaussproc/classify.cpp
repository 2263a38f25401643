// deruzo_gaussproc entry of the Laplace classification fit (binary and one class of a
// one-vs-rest fit).
#include <cstdint>
#include <vector>

#include "bindings/deruzo_gaussproc/module.hpp"
#include "bindings/gp_host_predict.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "gaussian_process/host/gpc_laplace.hpp"
#include "gaussian_process/unnorm.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::seq_length;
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

// Reads and copies the inputs under the interpreter lock, fits on those copies with the lock
// released, then stores the results and returns the iteration count.
PyObject* gpc_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const Py_ssize_t na = seq_length(addrs);
    // params is measured only when the address count is 10 or 11; otherwise np stays 0 and the
    // refusal below is about addrs.
    const Py_ssize_t np = na == 10 || na == 11 ? seq_length(params) : 0;
    // Eleven addresses are accepted only with six params, because the eleventh receives the
    // targets of a one-vs-rest class. Eleven with five params is refused here.
    if (na != 10 && !(na == 11 && np == 6)) {
      throw Refusal(
          "gpc_fit: addrs must contain 10 addresses (x, y, kinds, kparams, ls_len, ls, l_out, pi_out, wsr_out, "
          "scalars_out), got " +
          std::to_string(na));
    }
    if (np != 5 && np != 6) {
      throw Refusal(
          "gpc_fit: params must contain 5 values (n_train, n_features, n_nodes, n_ls, max_iter_predict), or 6 (+ the "
          "one-vs-rest class k, when addrs[1] is the n_train int32 class codes), got " +
          std::to_string(np));
    }
    // The kernel is read and x, y copied before the first store (the targets, then the fit's
    // arrays, all plain copies): only outputs over outputs take the scope.
    Buffers call(kArgs, "gpc_fit");
    call.reads_first();
    const std::int64_t l_out = kArgs.address_item(addrs, 6, kBuffers.f32),
                       pi_out = kArgs.address_item(addrs, 7, kBuffers.f32),
                       wsr_out = kArgs.address_item(addrs, 8, kBuffers.f32),
                       scalars_out = kArgs.address_item(addrs, 9, kBuffers.f64);
    const std::int64_t n = int_truncating_item(params, 0), d = int_truncating_item(params, 1),
                       n_nodes = int_truncating_item(params, 2), n_ls = int_truncating_item(params, 3),
                       max_iter = int_truncating_item(params, 4);
    const gph::GPHostKernelSpec spec = rebuild_listed(call, addrs, 2, n_nodes, n_ls, "gpc_fit");
    // For n = 100 and d = 3 this is 300 elements of x, while l_out takes 100 by 100, so 10000.
    const std::int64_t c_x = gp_count(n, d, "gpc_fit");
    const std::int64_t c_l = gp_count(n, n, "gpc_fit");  // l_out
    const std::vector<float> x = copy_f32(call, addrs, 0, c_x);
    // A negative n gives a length of 0 here, never a negative length for the buffers below.
    const std::int64_t rows = n > 0 ? n : 0;
    float* const l_at = call.at<float>(As::write, l_out, c_l);
    float* const pi_at = call.at<float>(As::write, pi_out, rows);
    float* const wsr_at = call.at<float>(As::write, wsr_out, rows);
    double* const scalars_at = call.at<double>(As::write, scalars_out, 3);
    std::vector<float> y;
    bool outputs_meet = false;
    // With five params, addrs[1] already holds float32 targets. With six it holds int32 class
    // codes, which are turned into targets for class k.
    if (np == 5) {
      y = copy_f32(call, addrs, 1, rows);
      // Asked only once every buffer of this branch is listed; the other branch has one more
      // output, so it asks after listing targets_out.
      outputs_meet = !call.apart();
    } else {
      const std::vector<std::int32_t> codes = copy_i32(call, addrs, 1, rows);
      y = deruzo::gaussian_process::gpc_ovr_targets(codes, rows, int_truncating_item(params, 5));
      const std::int64_t targets_out = na == 11 ? kArgs.address_item(addrs, 10, kBuffers.f32) : 0;
      float* const targets_at = call.at<float>(As::write, targets_out, rows);
      outputs_meet = !call.apart();
      // The targets go back before the fit, so the caller has them even when it refuses.
      if (na == 11) {
        // This scope closes before the fit starts; the fit's own results are stored under a second
        // one.
        const PlacedScope scope(outputs_meet);
        hostptr::store(targets_at, y);
      }
    }
    std::int64_t iterations = 0;
    {
      Unlocked nogil;
      // The fit works on local vectors only. If it throws, l_out, pi_out, wsr_out and scalars_out
      // have not been written by this function.
      const gph::GpcLaplaceFit fit = gph::gpc_host_laplace_fit(x, y, spec, n, d, max_iter);
      const PlacedScope scope(outputs_meet);
      hostptr::store(l_at, fit.lower);
      hostptr::store(pi_at, fit.pi);
      hostptr::store(wsr_at, fit.wsr);
      // The three float64 scalars are, in order, the lml, the iteration count and nb; this matches
      // the length of 3 given when scalars_out was listed.
      hostptr::store(scalars_at, std::vector<double>{fit.lml, static_cast<double>(fit.iterations),
                                                     static_cast<double>(fit.nb)});
      // Kept outside the block because fit ends with it, and the Python integer can be built only
      // once the lock is held again.
      iterations = fit.iterations;
    }
    return PyLong_FromLongLong(iterations);
  });
}

}  // namespace deruzo_gaussproc
