#pragma once
// The prediction entries shared by both Gaussian-process modules, their kernel rebuilder
// and the constant probes the two modules both register. Every entry takes an address
// sequence first and a parameter sequence second; integers are read by int(), floats by
// float() rounded once to float32.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "gaussian_process/host/gpr_oracle.hpp"

namespace deruzo::bindings::gp_host_predict {

using gaussian_process::host::GPHostKernelSpec;

// Builds the kernel from the front end's four arrays, read in place: kinds (int32),
// kparams (float32) and ls_len (int32) of n_nodes entries, ls (float32, n_ls) consumed by
// the RBF/Matern leaves in node order. Refuses, in order: n_nodes < 1, n_ls < 0, a null
// address (kinds, kparams, ls_len, ls), node by node (parameters, slices, operand counts,
// unknown kinds), the final stack size, a table not consumed exactly. `who` leads the
// structural messages. The four tables are listed in the call's placement once their
// counts and addresses are checked, and read through the listed pointers.
GPHostKernelSpec _rebuild_kernel_spec(Buffers& call, std::int64_t kinds, std::int64_t kparams, std::int64_t ls_len,
                                      std::int64_t ls, std::int64_t n_nodes, std::int64_t n_ls, const std::string& who);
// The kernel from addrs[first .. first + 3] (kinds, kparams, ls_len, ls), read by int() in
// that order, and its four tables listed in the call's placement.
GPHostKernelSpec rebuild_listed(Buffers& call, PyObject* addrs, Py_ssize_t first, std::int64_t n_nodes,
                                std::int64_t n_ls, const std::string& who);
// addrs[slot] read by int(), the buffer listed, and `count` values copied from the listed
// pointer (hostptr::copy_f32 and copy_i32 refuse a null address, then a negative count).
std::vector<float> copy_f32(Buffers& call, PyObject* addrs, Py_ssize_t slot, std::int64_t count);
std::vector<std::int32_t> copy_i32(Buffers& call, PyObject* addrs, Py_ssize_t slot, std::int64_t count);

// Regression prediction from caller arrays (copied) into the listed outputs: mean, and
// with return_std the variance, standard deviation and clamp flags. Refuses a failed fit
// (info != 0), n_star < 1, non-finite query rows and the kernel-matrix refusals before any
// write; a null mean_out, then a null var/std/clamped output, only when about to write it.
// The writes run as with one worker when `outputs_meet` (the call's placement verdict).
// Returns the number of variances raised to zero.
std::int64_t _gpr_predict_run(std::span<const float> xtrain, std::span<const float> l, std::span<const float> dual,
                              const GPHostKernelSpec& spec, std::span<const float> xstar, std::int64_t n_train,
                              std::int64_t n_features, std::int64_t n_star, std::int64_t info, bool return_std,
                              float* mean_out, float* var_out, float* std_out, std::int32_t* clamped_out,
                              bool normalize_y, float y_std, float y_mean, bool outputs_meet);

// Binary Laplace classification prediction: latent mean, and with want_proba the latent
// variance and the float64 class-1 probability. Refusals before any write, in order:
// n_star, the X_train and X_star checks, the kernel, the targets, the fitted array lengths;
// the null outputs only when about to write them. The writes run as with one worker when
// `outputs_meet`.
std::int64_t _gpc_predict_run(std::span<const float> xtrain, std::span<const float> y, std::span<const float> pi,
                              std::span<const float> wsr, std::span<const float> l, const GPHostKernelSpec& spec,
                              std::span<const float> xstar, std::int64_t n_train, std::int64_t n_features,
                              std::int64_t n_star, bool want_proba, float* mean_out, float* var_out, double* proba_out,
                              bool outputs_meet);

PyObject* gpr_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gpc_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gpc_ovr_combine_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// The element count of an a x b buffer: 0 when either is negative; a product past int64 is
// refused with "<who>: size product overflows int64".
std::int64_t gp_count(std::int64_t a, std::int64_t b, const char* who);
// Output addresses are read by int(); 0 is refused with "deruzo: null <type> buffer address".
inline constexpr Readers kArgs{"gp"};
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::truncating);

// Constant probes: gp_vendor() -> "cpu", gp_numeric_mode() -> 1, gp_py2dizu() -> 1, and the
// build probe that answers False; each module registers them under its own probe names too.
PyObject* gp_vendor_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gp_numeric_mode_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gp_py2dizu_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gp_sabotage_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// A probe body: refuses any argument, then builds a new object.
template <class Make>
PyObject* gp_probe(Py_ssize_t nargs, Make make);

}  // namespace deruzo::bindings::gp_host_predict

template <class Make>
PyObject* deruzo::bindings::gp_host_predict::gp_probe(Py_ssize_t nargs, Make make) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 0);
    PyObject* r = make();
    if (!r) throw PyFailure{};
    return r;
  });
}
