// croston(addrs, ints) -> B; croston_forecast(addrs, ints) -> B·h. On the sequence executor.
#include <cstdint>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/deruzo_seqmodel/smoothing.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "sequence/croston.hpp"
#include "sequence/exec.hpp"

namespace deruzo_seqmodel {

using deruzo::Refusal;
using deruzo::bindings::hostptr::checked_count;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::pyapi::ival;

// Takes two addresses (y in, mean out) and the integers B, n and variant. The work is done in the
// executor's own buffers with one launch item per series, so the caller's mean is touched only by
// the final copy and a refusal before it leaves that buffer as it was.
PyObject* croston_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{2, -1}, {3, -1}},
                                     "croston: requires 2 addresses and 3 integer parameters");
    HostExec exec;
    const std::int64_t B = ival(args[1], 0), n = ival(args[1], 1), variant = ival(args[1], 2);
    if (B < 1 || n < 1 || variant < 0 || variant > 2)
      throw Refusal("croston: B, n >= 1 and variant 0 (classic), 1 (optimized) or 2 (SBA)");
    // Every count is formed before the first allocation: a wrapped one would size short buffers.
    const std::int64_t ny = checked_count(B, n, "croston", 4);
    // Two scratch floats per observation: B = 3 and n = 24 give ny = 72 and nw = 144. Building on
    // the checked ny means both factors of the product are already known to fit.
    const std::int64_t nw = checked_count(2, ny, "croston", 4);
    // The series are copied in first and the means copied out at the end.
    deruzo::bindings::Buffers call(deruzo::sequence::pyapi::kArgs, "croston");
    float* y = exec.alloc(ny);
    exec.upload(y, call.read<float>({args[0], 0}, DERUZO_SEQ_F32("y"), ny), ny);
    float* mean = exec.alloc(B);
    float* work = exec.alloc(nw);
    const deruzo::sequence::croston::CrostonSlots s{.p = {.y = y, .mean = mean, .work = work},
                                                    .i = {.n = n, .variant = variant}};
    exec.launch<deruzo::sequence::kernel::croston>(deruzo::sequence::ops::record_of(s), B);
    // The output address is converted only now, so a bad one is refused after the kernel has run
    // but before a float is written. It has to be declared before the placement below is asked
    // for.
    float* out = call.write<float>({args[0], 1}, DERUZO_SEQ_F32("mean"), B);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(out, mean, B);
    return PyLong_FromLongLong(B);
  });
}

// Repeats each series' level over h steps, so the forecast is flat. It takes no series, only the B
// means that croston wrote, and returns the number of floats written, B·h.
PyObject* croston_forecast_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{2, -1}, {2, -1}},
                                     "croston_forecast: requires 2 addresses and 2 integer parameters");
    HostExec exec;
    const std::int64_t B = ival(args[1], 0), h = ival(args[1], 1);
    if (B < 1 || h < 1) throw Refusal("croston_forecast: B >= 1 and h >= 1");
    const std::int64_t nf = checked_count(B, h, "croston_forecast", 4);
    // The levels are copied in first and the forecasts copied out at the end.
    deruzo::bindings::Buffers call(deruzo::sequence::pyapi::kArgs, "croston_forecast");
    float* levels = exec.alloc(B);
    exec.upload(levels, call.read<float>({args[0], 0}, DERUZO_SEQ_F32("mean"), B), B);
    float* fc = exec.alloc(nf);
    namespace cat = deruzo::sequence::catalogue;
    // Filling with 1 and then multiplying in place yields the repeated levels without a kernel of
    // its own. With B = 2, h = 3 and levels 4 and 7, six ones become 4, 4, 4, 7, 7, 7.
    const cat::FillSlots ones{.p = {.out = fc}, .f = {.value = 1.0f}};
    exec.launch<deruzo::sequence::kernel::fill>(deruzo::sequence::ops::record_of(ones), nf);
    // The group of h makes h neighbouring outputs share one level, which fixes the layout: all
    // steps of series 0, then those of series 1. A group of B would mix the series.
    const cat::ScaleBySlots by{.p = {.x = fc, .by = levels}, .i = {.n = 0, .group = h}};
    exec.launch<deruzo::sequence::kernel::scale_by>(deruzo::sequence::ops::record_of(by), nf);
    float* out = call.write<float>({args[0], 1}, DERUZO_SEQ_F32("forecast"), nf);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(out, fc, nf);
    return PyLong_FromLongLong(nf);
  });
}

}  // namespace deruzo_seqmodel
