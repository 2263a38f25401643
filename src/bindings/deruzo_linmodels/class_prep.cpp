// x_linear_class_prep: class counts, balanced class weights and row weights.
#include "bindings/buffers.hpp"
#include "bindings/deruzo_linmodels/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "x_linear/class_prep.hpp"

using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;

namespace deruzo_linmodels {

PyObject* x_linear_class_prep_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    using deruzo::Refusal;
    using deruzo::bindings::int_truncating;
    namespace hostptr = deruzo::bindings::hostptr;
    check_arity(nargs, 5);
    std::int64_t dims[4];
    for (Py_ssize_t i = 0; i < 4; ++i) {
      deruzo::bindings::Item it(args[3], i);
      dims[i] = int_truncating(it.get());
    }
    const std::int64_t n = dims[0], k = dims[1];
    const bool balanced = dims[2] != 0, weighted = dims[3] != 0;
    const std::int64_t codes_a = int_truncating(args[0]), sw_a = int_truncating(args[1]),
                       cw_a = int_truncating(args[2]), rw_a = int_truncating(args[4]);
    if (n < 1 || k < 1 || codes_a == 0 || cw_a == 0) {
      throw Refusal("x_linear class prep: n > 0, k > 0, codes and class weights required");
    }
    if (weighted && sw_a == 0) throw Refusal("x_linear class prep: weighted counts need sample weights");
    hostptr::checked_count(n, 1, "x_linear");
    hostptr::checked_count(k, 1, "x_linear");
    using deruzo::bindings::As;
    deruzo::bindings::Buffers call(kArgs, "x_linear");
    const std::int32_t* codes = call.at<const std::int32_t>(As::read, codes_a, n);
    const float* sw_in = call.at<const float>(As::read, sw_a, n);
    float* class_weight = call.at<float>(balanced ? As::write : As::read, cw_a, k);
    const float* sw = sw_a != 0 ? sw_in : class_weight;
    float* rw = rw_a != 0 ? call.at<float>(As::write, rw_a, n) : class_weight;
    std::int64_t result = 0;
    {
      deruzo::bindings::Unlocked nogil;
      // The codes are checked, then read again as the row weights are written: from a copy
      // when an output meets an input, so the code checked is the code used.
      const deruzo::core::HeldInput<std::int32_t> held(codes, n, !call.apart());
      codes = held.get();
      // Row weights read class_weight[code]: every code must name a class, checked before
      // anything is written.
      if (rw_a != 0) {
        for (std::int64_t i = 0; i < n; ++i) {
          if (codes[i] < 0 || codes[i] >= k) {
            throw Refusal("x_linear class prep: code " + std::to_string(codes[i]) + " of row " + std::to_string(i) +
                          " is outside 0 .. k-1");
          }
        }
      }
      result = deruzo::x_linear::class_prep_host(codes, sw, sw_a != 0, class_weight, n, k, balanced, weighted, rw,
                                                 rw_a != 0);
    }
    return PyLong_FromLongLong(result);
  });
}

}  // namespace deruzo_linmodels
