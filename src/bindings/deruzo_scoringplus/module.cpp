// The deruzo_scoringplus module: metric programs over one float32 arena, the epilogue
// functions that finish their scores, and the module's probes.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/deruzo_scoringplus/contingency.hpp"
#include "bindings/deruzo_scoringplus/curves.hpp"
#include "bindings/deruzo_scoringplus/helpers.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "common/refusal.hpp"
#include "x_metrics/host/program.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::Unlocked;
namespace hostptr = deruzo::bindings::hostptr;

#define DERUZO_SCORINGPLUS_ENTRIES(X)                                                              \
  X(x_metrics_host_numeric_mode, host_numeric_mode) X(x_metrics_host_vendor, host_vendor)          \
  X(x_metrics_host_column, host_vendor) X(x_metrics_host_sabotage, host_sabotage) X(x_metrics_run) \
  X(x_metrics_run_out) X(x_metrics_curve_roc) X(x_metrics_expected_mi) X(x_metrics_row_sum_range)  \
  X(x_metrics_scatter_rows) X(x_metrics_encode_small_i64) X(x_metrics_first_rows)                  \
  X(x_metrics_ovo_pair) X(x_metrics_expected_mi_tasks) X(x_metrics_row_sum_range_tasks)            \
  X(x_metrics_curve_pr) X(x_metrics_curve_det) X(x_metrics_ndcg_mean) X(x_metrics_class_sums)      \
  X(x_metrics_auc_xy) X(x_metrics_mi_contingency) X(x_metrics_contingency_stats)                   \
  X(x_metrics_centroids) X(x_metrics_ch_extra) X(x_metrics_db_score)                               \
  X(x_metrics_numeric_mode, host_numeric_mode) X(x_metrics_vendor, host_vendor)                    \
  X(x_metrics_py2dizu_core, host_numeric_mode) X(x_metrics_idn_fam2, host_numeric_mode)

namespace deruzo_scoringplus {
DERUZO_SCORINGPLUS_ENTRIES(DERUZO_DECLARE_ENTRY)

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

constexpr const char* kBadBuffers = "x_metrics: invalid program buffers";
// The addresses are plain ints; this reader words the listing's texts and reads the output
// descriptors' address (0 refused with the other bad buffers).
constexpr deruzo::bindings::Readers kArgs{"x_metrics"};
constexpr deruzo::bindings::AddressRule kDescriptors{{}, deruzo::bindings::IntRule::truncating,
                                                     deruzo::bindings::Nulls::allowed};

PyObject* host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }

// n * elem_bytes must be a byte count int64 can hold.
void require_bytes(std::int64_t n, std::int64_t elem_bytes) {
  try {
    hostptr::checked_count(n, elem_bytes, "x_metrics", 1);
  } catch (const Refusal&) {
    throw Refusal(kBadBuffers);
  }
}

// Reads the first `count` arguments with the interpreter's integer protocol (booleans count
// as 0 and 1), in order.
void read_ints(PyObject* const* args, Py_ssize_t count, std::int64_t* out) {
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = deruzo::bindings::int_truncating(args[i]);
}

// `call`: the call's buffers, holding the output descriptors x_metrics_run_out has checked.
PyObject* run_common(Buffers& call, std::int64_t arena, std::int64_t arena_len, std::int64_t program,
                     std::int64_t n_records) {
  {
    Unlocked nogil;
    namespace prog = deruzo::x_metrics::host::program;
    const std::int64_t words = n_records * 16;  // fits: the caller checked its bytes
    float* cells = call.at<float>(As::write, arena, arena_len);
    const auto* records = call.at<const std::int32_t>(As::read, program, words);
    // An arena over the program would change op codes and slots between their check and
    // their use: the program is then checked where it lies, record by record up to its first
    // refusal, and only a program that passed is copied and run from the copy. The run then
    // reads and writes the arena alone, as with its buffers apart, and keeps its workers.
    const deruzo::core::HeldInput<std::int32_t> held(records, words, !call.apart(),
                                                           [&](const std::int32_t* p) {
                                                             prog::check_program_host(p, n_records, arena_len);
                                                           });
    prog::run_program_host_ptr(cells, arena_len, held.get(), n_records, 0, 0);
  }
  return PyLong_FromLongLong(n_records);
}

PyObject* x_metrics_run_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 4);
    std::int64_t v[4];
    read_ints(args, 4, v);
    const std::int64_t arena = v[0], arena_len = v[1], program = v[2], n_records = v[3];
    if (arena == 0 || program == 0 || arena_len < 0 || n_records < 0) throw Refusal(kBadBuffers);
    require_bytes(n_records, 64);
    require_bytes(arena_len, 4);
    Buffers call(kArgs, "x_metrics");
    return run_common(call, arena, arena_len, program, n_records);
  });
}

PyObject* x_metrics_run_out_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 6);
    // The descriptors' address is read in its place; they are checked where the listing points.
    std::int64_t v[4];
    read_ints(args, 4, v);
    Buffers call(kArgs, "x_metrics");
    const auto outputs_at = call.declare<const std::int32_t>(As::read, args[4], kDescriptors);
    const std::int64_t n_outputs = deruzo::bindings::int_truncating(args[5]);
    const std::int64_t arena = v[0], arena_len = v[1], program = v[2], n_records = v[3];
    if (arena == 0 || program == 0 || !outputs_at.given() || arena_len < 0 || n_records < 0 || n_outputs < 0) {
      throw Refusal(kBadBuffers);
    }
    require_bytes(n_records, 64);
    require_bytes(arena_len, 4);
    require_bytes(n_outputs, 16);
    const std::int32_t* outputs = call.resolve(outputs_at, 4 * n_outputs);
    for (std::int64_t i = 0; i < n_outputs; ++i) {
      const std::int64_t begin = outputs[4 * i], end = outputs[4 * i + 1], slot = outputs[4 * i + 2];
      if (begin < 0 || end < begin || end > arena_len || slot >= arena_len) {
        throw Refusal("x_metrics: output range outside the arena");
      }
    }
    return run_common(call, arena, arena_len, program, n_records);
  });
}


}  // namespace deruzo_scoringplus

PyMODINIT_FUNC PyInit_deruzo_scoringplus() {
  using namespace deruzo_scoringplus;
  static const deruzo::bindings::Entry entries[] = {DERUZO_SCORINGPLUS_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_scoringplus", entries, std::size(entries));
}
