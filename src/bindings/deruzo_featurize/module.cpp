// The deruzo_featurize module: init, registration table, probes and the program runner.
#include "bindings/deruzo_featurize/module.hpp"

#include <iterator>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_prep/host/program.hpp"

using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_featurize {

// Only a Refusal is caught and reworded with the caller's text, so an entry gives one message for
// its bad shapes, whichever product failed. An exception of another type passes through unchanged.
std::int64_t counted(std::int64_t a, std::int64_t b, const char* text, std::int64_t elem_bytes) {
  try {
    // With a = 3 records, b = 16 words and 4 bytes a word, the count is 48 and the size that has
    // to fit is 192 bytes. The count returned is in elements, not bytes.
    return deruzo::bindings::hostptr::checked_count(a, b, "x_prep", elem_bytes);
  } catch (const deruzo::Refusal&) {
    throw deruzo::Refusal(text);
  }
}

// The probes from here to run_binding answer with fixed values and read none of their arguments:
// only the argument count is passed on to the helper.
PyObject* x_prep_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_prep_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_prep_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_prep_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* x_prep_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_prep_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
// The names from here on lack the x_prep_ prefix: the header's entry list pairs each with its
// Python name, as in X(x_prep_py2dizu, py2dizu).
PyObject* py2dizu_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* label_present_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* idn_int_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 3); }
PyObject* idn_fam_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 31); }
PyObject* classical_shared_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 0); }
PyObject* c08_routes_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 0); }
PyObject* idn_fam2_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 0x0800005F); }

// x_prep_run(arena_addr, arena_len, prog_addr, n_ops) -> n_ops.
PyObject* run_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t arena = int_truncating(args[0]);
    const std::int64_t arena_len = int_truncating(args[1]);
    const std::int64_t prog = int_truncating(args[2]);
    const std::int64_t n_ops = int_truncating(args[3]);
    constexpr const char* kInvalid = "x_prep: invalid program buffers";
    // A zero address is refused even when its length is 0, while a zero arena_len or n_ops passes
    // this test.
    if (arena == 0 || prog == 0 || arena_len < 0 || n_ops < 0) throw deruzo::Refusal(kInvalid);
    const std::int64_t words = counted(n_ops, 16, kInvalid, 4);  // the records' bytes must fit int64
    {
      // The Python arguments are plain integers by now, so nothing in this block needs the
      // interpreter lock.
      deruzo::bindings::Unlocked nogil;
      namespace program = deruzo::x_prep::host::program;
      using deruzo::bindings::As;
      deruzo::bindings::Buffers call(kArgs, "x_prep");
      float* cells = call.at<float>(As::write, arena, arena_len);
      const auto* records = call.at<const std::int32_t>(As::read, prog, words);
      // Placement is asked for only after both buffers are listed, since it depends on whether
      // they meet.
      const deruzo::core::PlacedScope scope(call.placement());
      // An arena over the program would change op codes and slots between their check and
      // their use: the program is then validated where it lies, record by record up to its
      // first refusal, and only a program that passed is copied and run from the copy.
      const deruzo::core::HeldInput<std::int32_t> held(records, words, scope.shared(),
                                                             [&](const std::int32_t* p) {
                                                               // The throw leaves the constructor of held, so a
                                                               // refused program never reaches the run below.
                                                               if (auto refusal = program::validate_program(p, n_ops))
                                                                 throw deruzo::Refusal(*refusal);
                                                             });
      // The run takes held.get(), not records: when the buffers are shared, a store into the arena
      // could otherwise rewrite operations still to come.
      program::run_program_host_ptr(cells, arena_len, held.get(), n_ops);
    }
    // Building the Python integer needs the interpreter lock, hence it comes after the unlocked
    // block has closed.
    return PyLong_FromLongLong(n_ops);
  });
}

}  // namespace deruzo_featurize

PyMODINIT_FUNC PyInit_deruzo_featurize() {
  using namespace deruzo_featurize;
  // The table comes from the same list macro that the header uses, so an entry is added in that
  // list and defined in one of the units.
  static const deruzo::bindings::Entry entries[] = {DERUZO_FEATURIZE_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_featurize", entries, std::size(entries), "");
}
