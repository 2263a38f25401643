#pragma once
// The permutation tests, resampling indices and Monte Carlo entries of deruzo_bootstrap.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <span>

#include "resample/host/resample_host.hpp"

namespace deruzo_bootstrap {

// The independent-samples test over x (n_x) pooled with y (n_y): every check in the
// module's order, then the null distribution of replicates r_first .. r_first + R - 1
// (tag 2), the observed statistic, the p-value and the counts.
deruzo::resample::host::resample_host::PermutationResult _permutation_run(
    std::span<const float> x, std::span<const float> y, std::int64_t statistic, std::int64_t n_resamples,
    std::uint64_t seed, std::int64_t alternative, std::int64_t r_first);

// [estimate, mean, volume, closed form] of integrand f_id (0 const, 1 x0 + x1, 2 x0 · x1)
// over the box, from the points i_first .. i_first + n_samples - 1 (tag 3).
std::array<double, 4> _mc_run(std::int64_t f_id, std::span<const float> lower, std::span<const float> upper,
                              std::int64_t n_samples, std::uint64_t seed, std::int64_t i_first);

PyObject* permutation_test_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* permutation_samples_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* resample_indices_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* monte_carlo_integrate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_bootstrap
