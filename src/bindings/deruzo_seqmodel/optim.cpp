// Optimizer entries: optimizer_step (ten rules), adafactor_step and lamb_step. The
// interpreter lock is held throughout; every check precedes the first write to a caller
// buffer.
#include <cmath>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/module.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "sequence/adafactor.hpp"
#include "sequence/exec.hpp"
#include "sequence/recurrent.hpp"

namespace deruzo_seqmodel {

namespace bd = deruzo::bindings;
namespace seq = deruzo::sequence;
using deruzo::Refusal;
using seq::pyapi::fval;
using seq::pyapi::ival;
using bd::As;

namespace {

// The named float32 buffers of the optimizer steps: int() as the address, 0 refused with
// "sequence: null float32 buffer for <name>".
constexpr bd::AddressRule named(const char* text) { return {text, bd::IntRule::truncating, bd::Nulls::refused}; }
// The rules for params, grads and scalars serve both optimizer_step and lamb_step, so changing a
// text here changes the refusal of both entries.
constexpr bd::AddressRule kParams = named("sequence: null float32 buffer for params");
constexpr bd::AddressRule kGrads = named("sequence: null float32 buffer for grads");
constexpr bd::AddressRule kState1 = named("sequence: null float32 buffer for state1");
constexpr bd::AddressRule kState2 = named("sequence: null float32 buffer for state2");
constexpr bd::AddressRule kState3 = named("sequence: null float32 buffer for state3");
constexpr bd::AddressRule kScalars = named("sequence: null float32 buffer for scalars");
constexpr bd::AddressRule kExpAvg = named("sequence: null float32 buffer for exp_avg");
constexpr bd::AddressRule kExpAvgSq = named("sequence: null float32 buffer for exp_avg_sq");

}  // namespace

// Runs step t of the configured rule in place. The scalar state before step t is either replayed
// from step 1 or resumed from the caller's three floats, and the state after the step is stored
// back when that sixth address is given.
PyObject* optimizer_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 3);
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    PyObject* floats = args[2];
    const Py_ssize_t la = bd::seq_length(addrs);
    const Py_ssize_t li = bd::seq_length(ints);
    const Py_ssize_t lf = bd::seq_length(floats);
    // The lists are tied together: 5 addresses go with 4 integers and 6 with 5, because the fifth
    // integer is the step t0 that belongs to the scalars. Six addresses with 4 integers are
    // refused.
    if (la < 5 || la > 6 || li != la - 1 || lf != 6) {
      throw Refusal("optimizer_step: requires 5 (or 6) addresses, 4 (or 5) integer and 6 float parameters");
    }
    // The two items are held for the whole call, so each address is later converted from the same
    // object, even when params is converted twice.
    const bd::Item a0(addrs, 0), a1(addrs, 1);
    const std::int64_t n = ival(ints, 0), t = ival(ints, 3);
    if (n < 1 || t < 1) throw Refusal("optimizer_step: n and the one-based step t must be >= 1");
    bd::hostptr::checked_count(n, 1, "optimizer_step", 4);
    const seq::recurrent::OptConfig cfg = seq::pyapi::opt_of(ints, 1, floats, 1);
    // The default state and start = 1 stand for no earlier steps; they are replaced further down
    // when saved scalars can be resumed.
    seq::recurrent::OptState state;
    std::int64_t start = 1;
    float* scalars = nullptr;
    // The vectors as the step's footprint gives them; the scalars are read before the steps
    // and stored after them. A state vector the rule does not use is not read (its slot holds
    // params).
    bd::Buffers call(seq::pyapi::kArgs, "optimizer_step");
    if (la == 6) {
      // Registered as a write although it is also read: the same three floats are input when t0 >=
      // 1 and output after the step.
      scalars = call.write<float>({addrs, 5}, kScalars, 3);
      const std::int64_t t0 = ival(ints, 4);
      if (t0 < 0 || t0 >= t) throw Refusal("optimizer_step: the scalars' step t0 must satisfy 0 <= t0 < t");
      // With t0 = 0 the three floats are not read, so a first call may pass them unset; they are
      // still filled at the end.
      if (t0 >= 1) {
        state = {scalars[0], scalars[1], scalars[2]};
        start = t0 + 1;
      }
    } else {
      // The result is dropped. Converting params here refuses a null address before the learning
      // rate is read and the replay loop runs, the place where the other form converts its
      // scalars.
      seq::pyapi::kArgs.address(a0.get(), kParams);
    }
    const float lr = fval(floats, 0);
    // Advances the scalars through the steps before t, using this call's lr for each. With t = 5
    // and no scalars it runs s = 1 to 4; with t0 = 3 it runs s = 4 alone; with t0 = 4 it does not
    // run. A long history without saved scalars therefore costs t - 1 turns.
    for (std::int64_t s = start; s < t; ++s) state = seq::recurrent::opt_scalars(cfg, state, s, lr).state;
    // The lengths come from the rule's footprint rather than from n directly, so the extents
    // registered below agree with what the step is declared to touch.
    const seq::recurrent::OptStepFootprint f = seq::recurrent::opt_step_footprint(cfg, n);
    const seq::recurrent::OptUses uses = seq::recurrent::opt_uses(cfg);
    float* params = call.write<float>(a0.get(), kParams, f.params);
    const float* grads = call.read<float>(a1.get(), kGrads, f.grads);
    float* s1 = uses.state1 ? call.write<float>({addrs, 2}, kState1, f.state1) : params;
    float* s2 = uses.state2 ? call.write<float>({addrs, 3}, kState2, f.state2) : params;
    float* s3 = uses.state3 ? call.write<float>({addrs, 4}, kState3, f.state3) : params;
    // The step works on the caller's vectors themselves, so the plain placement is needed here;
    // reads_first fits entries that finish reading their inputs before they write.
    const deruzo::core::PlacedScope scope(call.placement());
    seq::exec::HostExec ex;
    const seq::recurrent::OptState next = seq::recurrent::opt_step(ex, cfg, state, t, lr, params, grads, s1, s2, s3, n);
    // What is stored is the state after step t, so the next call can pass t0 = t with step t + 1
    // and skip the replay.
    if (scalars != nullptr) {
      scalars[0] = next.beta1_pow;
      scalars[1] = next.beta2_pow;
      scalars[2] = next.mu_product;
    }
    return PyLong_FromLongLong(n);
  });
}

// C = 0 selects the form without a column vector: row then holds R values of variance and the
// fourth address is not converted. With C = 1 the column address is converted and copied both
// ways, though the element count is still R.
PyObject* adafactor_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 3);
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    PyObject* floats = args[2];
    const char* lengths = "adafactor_step: requires 4 addresses, 3 integer and 6 float parameters";
    bd::require_count(addrs, {4, lengths, false});
    bd::require_count(ints, {3, lengths, false});
    bd::require_count(floats, {6, lengths, false});
    const std::int64_t R = ival(ints, 0), C = ival(ints, 1), t = ival(ints, 2);
    if (R < 1 || C < 0 || t < 1) throw Refusal("adafactor_step: R >= 1, C >= 0 and the one-based step t >= 1");
    // With R = 4 and C = 3 this gives 12 elements; with C = 0 or C = 1 it gives 4.
    const std::int64_t n = bd::hostptr::checked_count(C > 1 ? C : 1, R, "adafactor_step", 4);
    // Every vector is copied in before the step and copied out after it: only outputs over
    // each other meet.
    bd::Buffers call(seq::pyapi::kArgs, "adafactor_step");
    // param, row and col are both input and output. Each is registered once as a write, and the
    // same pointer serves as the upload source and the download target.
    float* param = call.write<float>({addrs, 0}, DERUZO_SEQ_F32("param"), n);
    float* row = call.write<float>({addrs, 2}, DERUZO_SEQ_F32("row_var / variance"), R);
    seq::exec::HostExec ex;
    float* X = ex.alloc(n);
    float* G = ex.alloc(n);
    float* rowb = ex.alloc(R);
    // Holds at least one float, so adafactor_core gets a real pointer even when there is no column
    // vector.
    float* colb = ex.alloc(C > 1 ? C : 1);
    ex.upload(X, param, n);
    ex.upload(G, call.read<float>({addrs, 1}, DERUZO_SEQ_F32("grad"), n), n);
    ex.upload(rowb, row, R);
    float* col = C >= 1 ? call.write<float>({addrs, 3}, DERUZO_SEQ_F32("col_var"), C) : nullptr;
    if (C >= 1) ex.upload(colb, col, C);
    seq::adafactor::AdafactorFloats f;
    // Slots are matched by index, not by the order of these lines: weight decay is slot 5 but is
    // read before slots 3 and 4. The first two stay in double.
    f.max_rel_step = bd::f64_item(floats, 0);
    f.decay_exponent = bd::f64_item(floats, 1);
    f.eps1 = fval(floats, 2);
    f.weight_decay = fval(floats, 5);
    f.eps2 = fval(floats, 3);
    f.clip_threshold = fval(floats, 4);
    seq::adafactor::adafactor_core(ex, X, G, rowb, colb, R, C, t, f);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    ex.download(param, X, n);
    ex.download(row, rowb, R);
    if (C >= 1) ex.download(col, colb, C);
    return PyLong_FromLongLong(n);
  });
}

// Steps n tensors laid end to end in one vector; the offsets in the integers mark where each
// begins and the last one is the total length N. A fifth address carries the two bias-correction
// scalars, with their step t0 as a seventh float.
PyObject* lamb_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 3);
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    PyObject* floats = args[2];
    const char* lengths = "lamb_step: requires 4 (or 5) addresses, >= 5 integer and 6 (or 7) float parameters";
    const Py_ssize_t la = bd::require_count(addrs, {4, lengths, false, 5});
    // Four addresses go with 6 floats and five with 7, so the scalars and their step t0 must be
    // given together.
    if (bd::seq_length(floats) != la + 2) throw Refusal(lengths);
    const Py_ssize_t li = bd::seq_length(ints);
    if (li < 5) throw Refusal(lengths);
    const std::int64_t n = ival(ints, 0), t = ival(ints, 1), flags = ival(ints, 2);
    // The list holds three leading integers and n + 1 offsets, n + 4 in all: two tensors need 6.
    // Subtracting 4 from the known length avoids adding to a caller's n that could be near the
    // int64 limit.
    if (n < 1 || t < 1 || li - 4 != n) throw Refusal("lamb_step: n_tensors >= 1, t >= 1 and n_tensors + 1 offsets");
    const std::vector<std::int64_t> offsets = seq::pyapi::lamb_offsets(ints, 3, n);
    const std::int64_t N = offsets.back();
    const seq::adafactor::LambTable table = seq::adafactor::lamb_table(offsets);
    const bool five = la == 5;
    const bool bias = (flags & 8) != 0;
    std::int64_t t0 = 0;
    float* scalars = nullptr;
    // The vectors as the step's footprint gives them; the scalars are read before and stored
    // after (and neither read nor stored without the bias correction).
    bd::Buffers call(seq::pyapi::kArgs, "lamb_step");
    if (five && bias) {
      // t0 arrives as a double, so it must be shown to be whole and in range before the cast;
      // converting an out-of-range double to int64 is undefined. The cast stands last in the chain
      // for that reason. With t = 3, 2.0 passes, while 2.5 and 3.0 are refused.
      const double d = bd::f64_item(floats, 6);
      // 2^63 bounds the int64 range; NaN fails every comparison.
      if (!(d >= 0.0 && d < 9223372036854775808.0 && d == std::trunc(d) && static_cast<std::int64_t>(d) < t)) {
        throw Refusal("lamb_step: the scalars' step t0 must be an integer with 0 <= t0 < t");
      }
      t0 = static_cast<std::int64_t>(d);
      scalars = call.write<float>({addrs, 4}, kScalars, 2);
    } else if (five) {
      // Without the bias correction the scalars are neither read nor stored: their address
      // is only refused when 0.
      seq::pyapi::kArgs.address_item(addrs, 4, kScalars);
    } else {
      // Refuses a null params address before the betas are read; the pointer itself is taken later
      // with its length.
      seq::pyapi::kArgs.address_item(addrs, 0, kParams);
    }
    const float beta1 = fval(floats, 1), beta2 = fval(floats, 2);
    const seq::adafactor::LambBias bc = seq::adafactor::lamb_bias(flags, t, t0, scalars, five, beta1, beta2);
    const seq::adafactor::LambCoreFootprint f = seq::adafactor::lamb_core_footprint(N);
    // Starts with null pointers. The four caller vectors are set first, then lamb_scratch receives
    // the struct along with the executor.
    seq::adafactor::LambBuffers b{};
    b.params = call.write<float>({addrs, 0}, kParams, f.params);
    b.exp_avg = call.write<float>({addrs, 2}, kExpAvg, f.exp_avg);
    b.exp_avg_sq = call.write<float>({addrs, 3}, kExpAvgSq, f.exp_avg_sq);
    b.grads = call.read<float>({addrs, 1}, kGrads, f.grads);
    const deruzo::core::PlacedScope scope(call.placement());
    seq::exec::HostExec ex;
    seq::adafactor::lamb_scratch(ex, table, N, n, b);
    seq::adafactor::LambScalars s{};
    s.lr = fval(floats, 0);
    s.eps = fval(floats, 3);
    s.weight_decay = fval(floats, 4);
    s.max_grad_norm = fval(floats, 5);
    s.beta1 = beta1;
    s.beta2 = beta2;
    s.bc1 = bc.bc1;
    s.bc2 = bc.bc2;
    seq::adafactor::lamb_core(ex, b, N, n, table.blocks, flags, s);
    // The condition must match the one under which scalars was set, because the pointer is null
    // otherwise. The values come from lamb_bias but are stored after lamb_core, so a refusal in
    // between leaves the caller's scalars as they were.
    if (five && bias) {
      scalars[0] = bc.p1;
      scalars[1] = bc.p2;
    }
    // Returns the number of elements over all tensors, not the tensor count n.
    return PyLong_FromLongLong(N);
  });
}

}  // namespace deruzo_seqmodel
