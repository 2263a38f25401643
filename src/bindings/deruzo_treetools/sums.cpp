// deruzo_treetools entries of the exact sums.
#include <cmath>

#include "bindings/deruzo_treetools/module.hpp"
#include "xtrees/exact_sum.hpp"

namespace deruzo::xtrees::api {

using bindings::check_arity;
using bindings::guarded;

namespace {
constexpr std::int64_t kMaxTerms = std::int64_t{1} << 30;
}  // namespace

// (values f32[n], out f64[1 or n + 1], flags i32[7], params [n, normalise]) -> 8.
PyObject* exact_sum_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::string name = "x_trees_exact_sum";
    _need(args[3], 2, name);
    const std::int64_t n = _count(bindings::int_truncating_item(args[3], 0), name);
    if (n > kMaxTerms) throw Refusal(name + ": more than 2^30 entries");
    const bool normalise = bindings::int_truncating_item(args[3], 1) != 0;
    Buffers call(kArgs, name.c_str());
    const auto* values = call.read<const float>(args[0], kBuffers.f32, n);
    // The sum, then the n normalised values when asked.
    auto* out = call.write<double>(args[1], kBuffers.f64, normalise ? n + 1 : 1);
    auto* flags = call.write<std::int32_t>(args[2], kBuffers.i32, 7);
    const PlacedScope scope(call.placement());
    exact_sum::exact_sum_host(values, n, out, flags, normalise);
    return py_int(8);
  });
}

// (values f32[n], params [n]) -> the 10 raw limbs (unit 2^-149), or None for a non-finite
// value or more than 2^30 values.
PyObject* exact_sum_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::string name = "x_trees_exact_sum_f32";
    _need(args[1], 1, name);
    const std::int64_t n = _count(bindings::int_truncating_item(args[1], 0), name);
    Buffers call(kArgs, name.c_str());
    const auto* values = call.read<const float>(args[0], kBuffers.f32, n);
    if (n > kMaxTerms) Py_RETURN_NONE;
    const PlacedScope scope(call.placement());
    std::int64_t limbs[10] = {};
    for (std::int64_t i = 0; i < n; ++i) {
      if (!std::isfinite(values[i])) Py_RETURN_NONE;
      exact_sum::exact_add_f32(limbs, values[i]);
    }
    bindings::Owned list(PyList_New(10));
    for (int k = 0; k < 10; ++k) PyList_SET_ITEM(list.get(), k, py_int(limbs[k]));
    return list.release();
  });
}

}  // namespace deruzo::xtrees::api
