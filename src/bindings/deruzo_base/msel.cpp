// deruzo_base entries of the model-selection byte store and its row and table operations.
#include <optional>

#include "bindings/deruzo_base/module.hpp"
#include "bindings/deruzo_base/msel_host.hpp"
#include "bindings/utility_args.hpp"
#include "core/msel_host.hpp"

namespace ms = deruzo::bindings::msel_host;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::Unlocked;
using deruzo::bindings::utility::py_int;

namespace deruzo_base {

// The five store entries keep the interpreter lock throughout and obtain the store before
// converting their arguments.

PyObject* msel_live_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  // The body runs inside guarded because the ms:: services throw Refusal, and a C++ exception must
  // not unwind into the interpreter's C frames.
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 0);
    return py_int(ms::live());
  });
}

PyObject* msel_alloc_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    // The returned reference is dropped on purpose. The call makes a failure to obtain the store
    // come before an error from converting the argument; ms::alloc fetches the store again for
    // itself.
    deruzo::core::msel_host::msel_store();
    const std::int64_t nbytes = int_truncating(args[0]);
    return py_int(ms::alloc(nbytes));
  });
}

PyObject* msel_put_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    deruzo::core::msel_host::msel_store();
    // The address is converted before the byte count, so when both arguments are bad the address
    // error is the one reported.
    const std::int64_t address = int_truncating(args[0]);
    const std::int64_t nbytes = int_truncating(args[1]);
    return py_int(ms::put(address, nbytes));
  });
}

PyObject* msel_read_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    deruzo::core::msel_host::msel_store();
    const std::int64_t id = int_truncating(args[0]);
    const std::int64_t address = int_truncating(args[1]);
    const std::int64_t nbytes = int_truncating(args[2]);
    // Id, address and size reach the service unchecked by this entry; it only converts them in
    // argument order.
    ms::read(id, address, nbytes);
    return py_int(0);
  });
}

PyObject* msel_free_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    deruzo::core::msel_host::msel_store();
    const std::int64_t id = int_truncating(args[0]);
    // The id must not be used again by the caller once this returns. The 0 is a plain success
    // value, since failures leave by exception.
    ms::free_block(id);
    return py_int(0);
  });
}

PyObject* msel_take_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    std::int64_t a[6];
    for (int i = 0; i < 6; ++i) a[i] = int_truncating(args[i]);
    // Slots are source block id, n_rows, row_bytes, index block id, n_take and destination
    // address. Only the three sizes are checked here; the two ids are looked up later, in the run,
    // under the store's own lock.
    ms::take_rows_checks(a[1], a[2], a[4]);
    {
      // The inner braces end the unlocked section before py_int, which creates a Python object and
      // so needs the interpreter lock again.
      Unlocked nogil;
      ms::take_rows_run(a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    return py_int(0);
  });
}

PyObject* msel_scatter_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 8);
    std::int64_t a[8];
    for (int i = 0; i < 8; ++i) a[i] = int_truncating(args[i]);
    // Slots are block id, n_rows, block code, source address, source code, n, width and index
    // block id. Slots 0 and 7 name store blocks and are left for the run to resolve.
    ms::scatter_rows_checks(a[1], a[2], a[3], a[4], a[5], a[6]);
    {
      Unlocked nogil;
      // This can still throw, for example on a row index out of bounds. Unwinding then destroys
      // nogil before the exception reaches guarded.
      ms::scatter_rows_run(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    }
    return py_int(0);
  });
}

PyObject* msel_proba_column_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    std::int64_t a[6];
    for (int i = 0; i < 6; ++i) a[i] = int_truncating(args[i]);
    // Both halves take the same six values: source address, element code, n_rows, n_cols, column
    // and destination address.
    ms::proba_column_checks(a[0], a[1], a[2], a[3], a[4], a[5]);
    {
      Unlocked nogil;
      ms::proba_column_run(a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    return py_int(0);
  });
}

PyObject* msel_rebase_offsets_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    std::int64_t a[6];
    for (int i = 0; i < 6; ++i) a[i] = int_truncating(args[i]);
    // Declared outside the unlocked block because listed.lens is a pointer obtained from held.
    // Ending held's life before the run finishes could leave that pointer dangling.
    std::optional<deruzo::core::HeldInput<std::int64_t>> held;
    // This check reads the part lengths themselves, not just the sizes, so it touches caller
    // memory while the interpreter lock is still held.
    const ms::RebaseBuffers listed = ms::rebase_offsets_checks(a[0], a[1], a[2], a[3], a[4], a[5], held);
    {
      Unlocked nogil;
      ms::rebase_offsets_run(listed, a[3]);
    }
    return py_int(0);
  });
}

// (order, m, n_first, n_next, sizes, table, totals): sizes first, then the addresses.
PyObject* msel_split_table_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    // Sizes are converted and checked before the addresses are converted, so a bad size is
    // reported even when an address argument is bad as well. Moving the conversions together would
    // change which error the caller sees.
    const std::int64_t m = int_truncating(args[1]);
    const std::int64_t n_first = int_truncating(args[2]);
    const std::int64_t n_next = int_truncating(args[3]);
    ms::split_table_size_checks(m, n_first, n_next);
    const std::int64_t order = int_truncating(args[0]);
    const std::int64_t sizes = int_truncating(args[4]);
    const std::int64_t table = int_truncating(args[5]);
    const std::int64_t totals = int_truncating(args[6]);
    // Must follow the size checks: it adds n_first and n_next without an overflow test of its own.
    ms::split_table_address_checks(order, n_first, n_next, sizes, table, totals);
    {
      Unlocked nogil;
      ms::split_table_run(order, m, n_first, n_next, sizes, table, totals);
    }
    return py_int(0);
  });
}

// (sizes, m, n_folds, perm, fold, fold_sizes): sizes first, then the addresses.
PyObject* msel_group_fold_perm_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    // As in the split entry, the size refusal takes precedence over errors in slots 0, 3, 4 and 5.
    const std::int64_t m = int_truncating(args[1]);
    const std::int64_t n_folds = int_truncating(args[2]);
    ms::group_fold_size_checks(m, n_folds);
    const std::int64_t sizes = int_truncating(args[0]);
    const std::int64_t perm = int_truncating(args[3]);
    const std::int64_t fold = int_truncating(args[4]);
    const std::int64_t fold_sizes = int_truncating(args[5]);
    ms::group_fold_address_checks(sizes, perm, fold, fold_sizes);
    {
      Unlocked nogil;
      ms::group_fold_run(sizes, m, n_folds, perm, fold, fold_sizes);
    }
    return py_int(0);
  });
}

}  // namespace deruzo_base
