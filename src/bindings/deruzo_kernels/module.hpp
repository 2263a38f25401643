#pragma once
// The deruzo_kernels module: kernel ridge regression, the Nystroem approximation and random
// Fourier features, fits and transforms, plus two functions shared with the support-vector
// module. Integers (sizes, codes, seeds, addresses) are read as int() reads them, reals by
// the float protocol; every entry copies its inputs with the interpreter lock held and
// writes its outputs only after the host routine succeeded.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>

#include "bindings/args.hpp"
#include "core/placement.hpp"

// Registration order of the module's functions: X(name) for the module's own entries,
// X(name, deruzo::bindings::fn) for those bound to a shared unit's fn_binding.
#define DERUZO_KERNELS_ENTRIES(X)                                 \
  X(kernel_methods_host_numeric_mode)                             \
  X(kernel_methods_host_vendor)                                   \
  X(kernel_methods_host_column)                                   \
  X(kernel_methods_host_sabotage)                                 \
  X(kernel_methods_vendor)                                        \
  X(kernel_methods_numeric_mode)                                  \
  X(kernel_ridge_fit)                                             \
  X(kernel_ridge_predict)                                         \
  X(nystroem_fit)                                                 \
  X(nystroem_transform)                                           \
  X(rbf_sampler_fit)                                              \
  X(rbf_sampler_transform)                                        \
  X(scale_gamma_limbs, deruzo::bindings::scale_gamma_limbs_host)  \
  X(py2dizu_linear_flags, deruzo::bindings::py2dizu_linear_flags)

namespace deruzo_kernels {

DERUZO_KERNELS_ENTRIES(DERUZO_DECLARE_ENTRY)

// Runs the kernel ridge fit and, on success, writes the n*t dual coefficients to dual_out
// and 0.0 to scalars_out[0] (as with one worker when `placed`, the call's buffers, meet);
// a refusal propagates with nothing written. Called without the interpreter lock.
void _kernel_ridge_fit_run(std::span<const float> x, std::span<const float> y, std::int64_t n, std::int64_t d,
                           std::int64_t t, std::int64_t kernel, std::int64_t degree, double gamma, double coef0,
                           float alpha, float* dual_out, double* scalars_out, std::span<const float> factors,
                           const deruzo::core::Placement& placed);

// Runs the Nystroem fit and, on success, writes q*d components, q indices, q*q
// normalization, q eigenvalues, q*q eigenvectors and the sweep count (as float64) to the
// six outputs (as with one worker when `placed` meets); returns the sweep count. A refusal
// propagates with nothing written. Called without the interpreter lock.
std::int64_t _nystroem_fit_run(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t kernel,
                               std::int64_t degree, double gamma, double coef0, std::int64_t q, std::uint64_t seed,
                               float* components_out, std::int32_t* indices_out, float* normalization_out,
                               float* eigenvalues_out, float* eigenvectors_out, double* scalars_out,
                               const deruzo::core::Placement& placed);

}  // namespace deruzo_kernels
