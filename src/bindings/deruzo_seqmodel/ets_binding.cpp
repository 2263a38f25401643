// ets(addrs, ints, floats) -> B·h. On the sequence executor, kernel 48 per series.
#include <cstddef>
#include <cstdint>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/deruzo_seqmodel/smoothing.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "sequence/ets.hpp"
#include "sequence/ets_team.hpp"
#include "sequence/exec.hpp"

namespace deruzo_seqmodel {

using deruzo::Refusal;
using deruzo::bindings::seq_length;
using deruzo::bindings::hostptr::checked_count;
using deruzo::bindings::hostptr::checked_sum;
using deruzo::sequence::ets::EtsSlots;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::pyapi::fval;
using deruzo::sequence::pyapi::ival;

PyObject* ets_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    const std::vector<Py_ssize_t> len =
        deruzo::bindings::require_counts(args, nargs, {{4, -1}, {9, 10}, {4, 5}},
                                         "ets: requires 4 addresses, 9 (or 10) integer and 4 (or 5) float parameters");
    const Py_ssize_t ni = len[1], nf = len[2];
    HostExec exec;
    const std::int64_t B = ival(args[1], 0), n = ival(args[1], 1), h = ival(args[1], 2), sk = ival(args[1], 7);
    const std::int64_t m = sk != 0 ? ival(args[1], 8) : 1;
    if (B < 1 || n < 4 || h < 1) throw Refusal("ets: B >= 1, n >= 4 and h >= 1");
    if (static_cast<std::uint64_t>(sk) > 2 || (sk != 0 && (m < 2 || m > 58 || n <= m)))
      throw Refusal("ets: a season needs 2 <= m <= 58 and n > m");
    // Every count is formed before the first allocation: a wrapped one would size short buffers.
    const char* who = "ets";
    const std::int64_t p = m >= 2 ? m : 1;
    const std::int64_t kp = p + 5 > 8 ? p + 5 : 8;
    const std::int64_t W =
        checked_sum(checked_count(6, n, who, 4), 2 * m + p + (p + 10) * (p + 5) + 3 * kp + 14, who);
    const std::int64_t ny = checked_count(B, n, who, 4);
    const std::int64_t nh = checked_count(B, h, who, 4);
    const std::int64_t ninfo = checked_count(B, 10, who, 4);
    const std::int64_t nw = checked_count(B, W, who, 4);
    const std::int64_t ns = checked_count(B, m, who, 4);
    // The series are copied in first and the outputs copied out at the end: only outputs
    // over each other meet.
    deruzo::bindings::Buffers call(deruzo::sequence::pyapi::kArgs, who);
    float* y = exec.alloc(ny);
    exec.upload(y, call.read<float>({args[0], 0}, DERUZO_SEQ_F32("y"), ny), ny);
    float* fc = exec.alloc(nh);
    float* info = exec.alloc(ninfo);
    float* ws = exec.alloc(nw);
    float* states = exec.alloc(ns);
    // Read in the entry's order (four ints, four floats, then the optional pair), so the first
    // bad item is the one refused, whatever the slot order.
    const std::int64_t error_kind = ival(args[1], 3), trend_kind = ival(args[1], 4), damped = ival(args[1], 5),
                       fixed = ival(args[1], 6);
    const float alpha = fval(args[2], 0), beta = fval(args[2], 1), phi = fval(args[2], 2), gamma = fval(args[2], 3);
    const std::int64_t carried_i = ni == 10 ? ival(args[1], 9) : 0;
    const float carried_f = nf == 5 ? fval(args[2], 4) : 1e-6f;
    const EtsSlots s{.p = {.y = y, .forecast = fc, .info = info, .work = ws, .seasonal_init = states},
                     .i = {.n = n, .h = h, .error_kind = error_kind, .trend_kind = trend_kind, .damped = damped,
                           .fixed = fixed, .season_kind = sk, .m = m, .work_per_series = W, .carried = carried_i},
                     .f = {.alpha = alpha, .beta = beta, .phi = phi, .gamma = gamma, .carried = carried_f}};
    // A non-null address of no caller buffer: the kernels never read these slots.
    std::max_align_t hold{};
    void* const unused = &hold;
    exec.launch<deruzo::sequence::kernel::ets_chunk>(deruzo::sequence::ops::record_of(s, unused), B);
    // Every output is converted before any is written: a bad later address leaves the
    // caller's earlier outputs as they were.
    float* out_fc = call.write<float>({args[0], 1}, DERUZO_SEQ_F32("forecast"), nh);
    float* out_info = call.write<float>({args[0], 2}, DERUZO_SEQ_F32("info"), ninfo);
    float* out_states = sk != 0 ? call.write<float>({args[0], 3}, DERUZO_SEQ_F32("seasonal states"), ns) : nullptr;
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    exec.download(out_fc, fc, nh);
    exec.download(out_info, info, ninfo);
    if (sk != 0) exec.download(out_states, states, ns);
    return PyLong_FromLongLong(nh);
  });
}

}  // namespace deruzo_seqmodel
