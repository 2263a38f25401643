#pragma once
// The scaler entry bodies shared by every module that registers the scaler transforms
// (deruzo_scalers, deruzo_models), and the fits' argument steps. The modules differ only in
// their integer readers, passed in as `reader`.
//
// Order of every call: params length ("<name>: requires <k> parameters"), slot conversion,
// validation, the X copy and the vector copies ("preprocessing: null Float32 pointer"), the
// output address, then with the lock released: flags, input finiteness, positive scales,
// the kernel, result finiteness and (min-max fit) scale underflow. The output is written
// once, after every check.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/args.hpp"

namespace deruzo::bindings::scalers {

// n >= 1, 1 <= d <= 2147483647, n <= floor(2147483647 / d), then both flags 0 or 1.
void validate_standard(std::int64_t n, std::int64_t d, std::int64_t centre, std::int64_t scale);
// The same dimension test, then a finite increasing float32 feature range.
void validate_dimensions(std::int64_t n, std::int64_t d, float low, float high);

// standard_transform(X, means, scales, out, params[n, d, inverse, centre, scale]) -> n*d.
PyObject* standard_transform_entry(PyObject* const* args, const Readers& reader);
// minmax_transform(X, scales, offsets, out, params[n, d, inverse, clip, low, high]) -> n*d.
PyObject* minmax_transform_entry(PyObject* const* args, const Readers& reader);
// standard_fit(X, out, params[n, d, centre, scale]) -> 3d.
PyObject* standard_fit_entry(PyObject* const* args, const Readers& reader);
// minmax_fit(X, out, params[n, d, low, high]) -> 5d.
PyObject* minmax_fit_entry(PyObject* const* args, const Readers& reader);

}  // namespace deruzo::bindings::scalers
