// theta(addrs, ints, floats) -> B·h. On the sequence executor, kernel 46 per series.
#include <cstdint>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/deruzo_seqmodel/smoothing.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "sequence/exec.hpp"
#include "sequence/theta.hpp"

namespace deruzo_seqmodel {

using deruzo::Refusal;
using deruzo::bindings::hostptr::checked_count;
using deruzo::bindings::hostptr::checked_sum;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::pyapi::fval;
using deruzo::sequence::pyapi::ival;

PyObject* theta_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{3, -1}, {7, -1}, {3, -1}},
                                     "theta: requires 3 addresses, 7 integer and 3 float parameters");
    HostExec exec;
    const std::int64_t B = ival(args[1], 0), n = ival(args[1], 1), h = ival(args[1], 2), m = ival(args[1], 3),
                       model = ival(args[1], 4);
    if (B < 1 || n < 4 || h < 1 || m < 1 || model < -1 || model > 3)
      throw Refusal("theta: B >= 1, n > 3 (the reference refuses tiny series), h >= 1, season_length >= 1");
    // Every count is formed before the first allocation: a wrapped one would size short buffers.
    const char* who = "theta";
    const std::int64_t ny = checked_count(B, n, who, 4);
    const std::int64_t nh = checked_count(B, h, who, 4);
    const std::int64_t ninfo = checked_count(B, 8, who, 4);
    const std::int64_t K = checked_sum(checked_sum(checked_count(8, n, who, 4), checked_count(6, h, who, 4), who),
                                       checked_sum(m, 76, who), who);
    const std::int64_t nw = checked_count(B, K, who, 4);
    // The series are copied in first and the outputs copied out at the end: only outputs
    // over each other meet.
    deruzo::bindings::Buffers call(deruzo::sequence::pyapi::kArgs, who);
    float* y = exec.alloc(ny);
    exec.upload(y, call.read<float>({args[0], 0}, DERUZO_SEQ_F32("y"), ny), ny);
    float* fc = exec.alloc(nh);
    float* info = exec.alloc(ninfo);
    float* ws = exec.alloc(nw);
    // Braced members are read in order: the parameters as before, decomposition first.
    const deruzo::sequence::theta::ThetaSlots s{
        .p = {.y = y, .forecast = fc, .info = info, .work = ws},
        .i = {.n = n, .h = h, .m = m, .model = model, .decomposition = ival(args[1], 5), .fixed = ival(args[1], 6),
              .work_per_series = K},
        .f = {.l0 = fval(args[2], 0), .alpha = fval(args[2], 1), .theta = fval(args[2], 2)}};
    exec.launch<deruzo::sequence::kernel::theta>(deruzo::sequence::ops::record_of(s), B);
    // Both outputs are converted before either is written: a bad info address leaves the
    // caller's forecasts as they were.
    float* out_fc = call.write<float>({args[0], 1}, DERUZO_SEQ_F32("forecast"), nh);
    float* out_info = call.write<float>({args[0], 2}, DERUZO_SEQ_F32("info"), ninfo);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(out_fc, fc, nh);
    exec.download(out_info, info, ninfo);
    return PyLong_FromLongLong(nh);
  });
}

}  // namespace deruzo_seqmodel
