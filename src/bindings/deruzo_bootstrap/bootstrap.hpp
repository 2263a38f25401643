#pragma once
// The bootstrap entries of deruzo_bootstrap and the paired driver.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>

#include "bindings/args.hpp"
#include "resample/host/resample_host.hpp"

namespace deruzo_bootstrap {

// The one-sample (paired) bootstrap of an n × d sample: every check first, in the module's
// order (nothing is written on a refusal), then the replicates r_first .. r_first + R - 1,
// the sorted copy, the point estimate, the interval and the standard error.
deruzo::resample::host::resample_host::BootstrapResult _bootstrap_run(
    std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t statistic, std::int64_t n_resamples,
    std::uint64_t seed, std::int64_t method, float confidence_level, std::int64_t alternative, float q_or_prop,
    std::int64_t r_first);

// The (addrs, params) pair of a compute entry after the arity check and the two length
// checks, addrs first; a wrong length is refused with its message followed by the length.
struct EntryArgs {
  PyObject* addrs;
  PyObject* params;
};
EntryArgs entry_args(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t n_addrs, const char* addrs_message,
                     Py_ssize_t n_params, const char* params_message);

// The module's addresses are read by int(); a null one is refused with the message of its
// element type.
inline constexpr deruzo::bindings::Readers kArgs{"bootstrap"};
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::truncating);

PyObject* bootstrap_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* bootstrap_unpaired_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_bootstrap
