// stl(addrs, ints) -> S·N: seasonal-trend decomposition of S series on the executor.
#include <cstdint>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/deruzo_seqmodel/stl_prophet.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "sequence/exec.hpp"
#include "sequence/stl.hpp"

namespace deruzo_seqmodel {

using deruzo::Refusal;
using deruzo::bindings::hostptr::checked_count;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::pyapi::ival;

PyObject* stl_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{5, -1}, {12, -1}},
        "stl: requires 5 addresses and 12 integer parameters");
    HostExec exec;
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const std::int64_t S = ival(ints, 0), N = ival(ints, 1), period = ival(ints, 2);
    if (S < 1 || N < 1) throw Refusal("stl: at least one series of at least one observation");
    if (period < 2) throw Refusal("stl: period must be a positive integer >= 2");
    // A phase without observations has nothing to smooth.
    if (N < period) throw Refusal("stl: N must be at least the period");
    for (int k = 3; k <= 5; ++k) {
      const std::int64_t w = ival(ints, k);
      if (w < 3 || w % 2 == 0) throw Refusal("stl: seasonal, trend and low_pass must be odd integers >= 3");
    }
    for (int k = 4; k <= 5; ++k) {
      if (ival(ints, k) <= period) throw Refusal("stl: trend and low_pass must exceed the period");
    }
    if (static_cast<std::uint64_t>(ival(ints, 6)) > 7) throw Refusal("stl: every degree must be 0 or 1");
    for (int k = 7; k <= 9; ++k) {
      if (ival(ints, k) < 1) throw Refusal("stl: every jump must be a positive integer");
    }
    const std::int64_t inner = ival(ints, 10), outer = ival(ints, 11);
    if (inner < 1 || outer < 0) throw Refusal("stl: inner_iter must be >= 1 and outer_iter >= 0");

    const std::int64_t count = checked_count(S, N, "stl", 4);
    // N >= period, so N + 2·period stays within 3·N.
    checked_count(3, N, "stl", 4);
    const std::int64_t L = N + 2 * period;
    const std::int64_t work = checked_count(5, S, L, "stl", 4);
    // The series are copied in first and the four outputs copied out at the end: only
    // outputs over each other meet.
    deruzo::bindings::Buffers call(deruzo::sequence::pyapi::kArgs, "stl");
    float* y = exec.alloc(count);
    exec.upload(y, call.read<float>({addrs, 0}, DERUZO_SEQ_F32("y"), count), count);
    float* out[4];
    for (float*& o : out) o = exec.alloc(count);
    float* block = exec.alloc(work);
    float* sorted = exec.alloc(count);
    // Braced members are read in order, so ints[3..11] are read as before.
    const deruzo::sequence::stl::StlSlots s{
        .p = {.y = y, .seasonal = out[0], .trend = out[1], .weights = out[2], .remainder = out[3], .work = block,
              .sorted = sorted},
        .i = {.n = N, .period = period, .seasonal_window = ival(ints, 3), .trend_window = ival(ints, 4),
              .lowpass_window = ival(ints, 5), .degrees = ival(ints, 6), .seasonal_jump = ival(ints, 7),
              .trend_jump = ival(ints, 8), .lowpass_jump = ival(ints, 9), .inner = ival(ints, 10),
              .outer = ival(ints, 11)}};
    exec.launch<deruzo::sequence::kernel::stl>(deruzo::sequence::ops::record_of(s), S);
    // Every output address is converted before the first copy out, so a refusal writes nothing.
    float* dst[4];
    for (int k = 0; k < 4; ++k) dst[k] = call.write<float>({addrs, k + 1}, DERUZO_SEQ_F32("output"), count);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    for (int k = 0; k < 4; ++k) exec.download(dst[k], out[k], count);
    return PyLong_FromLongLong(count);
  });
}

}  // namespace deruzo_seqmodel
