// Learning-rate schedule tables of deruzo_base.
#include "bindings/deruzo_base/module.hpp"
#include "bindings/deruzo_base/lr_table_helpers.hpp"

namespace deruzo_base {
namespace {
namespace lt = deruzo::bindings::lr_table_helpers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
}  // namespace

// Returns 0 once both tables are filled, or 1 when the float64 formulas do not cover the inputs;
// warm-up entries may already be written by then.
PyObject* lr_schedule_values_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    return lt::lr_schedule_values(args[0], args[1], args[2]);
  });
}

// Steps the formula cannot vouch for get NaN as value and bound, which lr_decide then leaves
// unsettled.
PyObject* lr_onecycle_fill_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    return lt::lr_onecycle_fill(args[0], args[1], args[2]);
  });
}

// An entry settles only if value - bound and value + bound round to the same float32; returns the
// number left undecided.
PyObject* lr_decide_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    return lt::lr_decide(args[0], args[1], args[2], args[3], args[4]);
  });
}

PyObject* lr_schedule_exact_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    return lt::lr_schedule_exact(args[0], args[1]);
  });
}

// The step is used as given, whereas the block variant subtracts one from its start.
PyObject* lr_onecycle_exact_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    return lt::lr_onecycle_exact(args[0], args[1]);
  });
}

// The power is recomputed only when floor((offset + j) / period) changes: offset 5, period 3 gives
// exponents 1, 2, 2, 2, 3.
PyObject* lr_pow_values_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    return lt::lr_pow_values(args[0], args[1], args[2]);
  });
}

// Skips entries flagged as decided; a failure returns [status, j], with earlier entries already
// stored.
PyObject* lr_schedule_exact_block_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    return lt::lr_schedule_exact_block(args[0], args[1], args[2], args[3]);
  });
}

PyObject* lr_onecycle_exact_block_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    return lt::lr_onecycle_exact_block(args[0], args[1], args[2], args[3]);
  });
}

}  // namespace deruzo_base
