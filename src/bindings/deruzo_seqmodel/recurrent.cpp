// Recurrent network entries: rnn_n_params, rnn_predict and rnn_fit. Every check, size
// product included, comes before the first allocation; the caller's outputs are written
// only at the end.
#include <cmath>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/module.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "sequence/exec.hpp"
#include "sequence/recurrent.hpp"

namespace deruzo_seqmodel {

namespace bd = deruzo::bindings;
namespace seq = deruzo::sequence;
using deruzo::Refusal;
using seq::pyapi::fval;
using seq::pyapi::ival;

PyObject* rnn_n_params_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 1);
    const seq::recurrent::Net net = seq::pyapi::net_of(args[0]);
    return PyLong_FromLongLong(seq::recurrent::param_count(net, "rnn_n_params"));
  });
}

// The address items are X, params, out and seq. The integer items are the network in 0..4, then
// task, N, T, chunk and the sequence flag in 5..9. A change in this order must be made in the
// caller's packing as well, since the items have no names and only the two lengths are checked.
PyObject* rnn_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const char* lengths = "rnn_predict: requires 4 addresses and 10 integer parameters";
    bd::require_count(addrs, {4, lengths, false});
    bd::require_count(ints, {10, lengths, false});
    const bd::Item aX(addrs, 0), aP(addrs, 1), aO(addrs, 2), aS(addrs, 3);
    const seq::recurrent::Net net = seq::pyapi::net_of(ints);
    const std::int64_t task = ival(ints, 5), N = ival(ints, 6), T = ival(ints, 7), chunk = ival(ints, 8);
    const bool want_seq = ival(ints, 9) != 0;
    if (N < 1 || T < 1 || chunk < 1 || N >= 16777216) {
      throw Refusal("rnn_predict: N, T and chunk must be >= 1 and N < 2^24");
    }
    const char* pre = "rnn_predict";
    const std::int64_t P = seq::recurrent::param_count(net, pre);
    const std::int64_t NTI = bd::hostptr::checked_count(N, T, net.input_size, pre, 4);
    const std::int64_t NO = bd::hostptr::checked_count(N, net.outputs, pre, 4);
    const std::int64_t NTH = want_seq ? bd::hostptr::checked_count(N, T, net.hidden_size, pre, 4) : 0;
    // The batch given to the size check is the smaller of chunk and N: chunk 64 with N 10 is
    // checked as 10, so an oversized chunk is not refused for work that no batch would need.
    seq::recurrent::check_work_sizes(net, T, chunk < N ? chunk : N, false, pre);
    bd::Buffers call(seq::pyapi::kArgs, pre);
    // Without the sequence output, out's address is refused first, and the sequence slot is
    // never stored.
    float* s = nullptr;
    if (want_seq) {
      s = call.write<float>(aS.get(), DERUZO_SEQ_F32("seq"), NTH);
    } else {
      // Only the refusal matters here, and the returned address is dropped. A null out is
      // therefore reported before a null X or params, and the slot is read again when out is
      // listed for writing below.
      seq::pyapi::kArgs.address(aO.get(), DERUZO_SEQ_F32("out"));
    }
    const float* X = call.read<float>(aX.get(), DERUZO_SEQ_F32("X"), NTI);
    const float* params = call.read<float>(aP.get(), DERUZO_SEQ_F32("params"), P);
    float* out = call.write<float>(aO.get(), DERUZO_SEQ_F32("out"), NO);
    // The scope is a named local so that it lasts through the run; an unnamed temporary would end
    // at this statement.
    const deruzo::core::PlacedScope scope(call.reads_first(seq::recurrent::rnn_predict_reads_first).placement());
    seq::exec::HostExec ex;
    seq::recurrent::rnn_predict(ex, net, task, X, N, T, params, out, s, want_seq, chunk);
    // The result counts the floats of out (N × outputs) and leaves the sequence output uncounted.
    return PyLong_FromLongLong(NO);
  });
}

// The integer items are the network in 0..4, task, N, T, epochs and B in 5..9, the optimizer's
// kind and flag in 10 and 11, shuffle in 12, and the seed's low and high words in 13 and 14.
// Floats 0..4 belong to the optimizer and float 5 is init2.
PyObject* rnn_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 3);
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    PyObject* floats = args[2];
    const char* lengths = "rnn_fit: requires 5 addresses, 15 integer and 6 float parameters";
    bd::require_count(addrs, {5, lengths, false});
    bd::require_count(ints, {15, lengths, false});
    bd::require_count(floats, {6, lengths, false});
    const bd::Item aX(addrs, 0), aY(addrs, 1), aP(addrs, 2), aL(addrs, 3), aR(addrs, 4);
    const seq::recurrent::Net net = seq::pyapi::net_of(ints);
    const std::int64_t task = ival(ints, 5), N = ival(ints, 6), T = ival(ints, 7), epochs = ival(ints, 8),
                       B = ival(ints, 9), shuffle = ival(ints, 12), hi = ival(ints, 14), lo = ival(ints, 13);
    if (task != 0 && task != 1) throw Refusal("rnn_fit: task must be 0 (mse) or 1 (cross-entropy)");
    if (task == 1 && net.outputs < 2) throw Refusal("rnn_fit: cross-entropy needs at least two classes");
    std::int64_t runs = 0;
    // An epochs·N product past int64 is past the limit too.
    if (N < 1 || T < 1 || epochs < 1 || B < 1 || N >= 16777216 || __builtin_mul_overflow(epochs, N, &runs) ||
        runs >= 2147483647) {
      throw Refusal("rnn_fit: N, T, epochs and batch size must be >= 1, N < 2^24 and epochs * N < 2^31 - 1");
    }
    if (lo < 0 || lo > 4294967295LL || hi < 0 || hi > 4294967295LL) {
      throw Refusal("rnn_fit: the seed words must be non-negative 32-bit values");
    }
    const seq::recurrent::OptConfig cfg = seq::pyapi::opt_of(ints, 10, floats, 0);
    const char* pre = "rnn_fit";
    const std::int64_t P = seq::recurrent::param_count(net, pre);
    const std::int64_t NTI = bd::hostptr::checked_count(N, T, net.input_size, pre, 4);
    const std::int64_t NO = bd::hostptr::checked_count(N, net.outputs, pre, 4);
    seq::recurrent::check_work_sizes(net, T, B < N ? B : N, true, pre);
    // The labels are checked before any other buffer is read.
    bd::Buffers call(seq::pyapi::kArgs, pre);
    const float* labels = nullptr;
    if (task == 1) {
      labels = call.read<float>(aY.get(), DERUZO_SEQ_F32("y"), N);
      for (std::int64_t i = 0; i < N; ++i) {
        const float v = labels[i];
        // The range tests come first because converting an out-of-range float or a NaN to an
        // integer is undefined; NaN fails both comparisons. With 3 classes, 2.0 passes, 3.0 is out
        // of range, and 1.5 and -0.5 fail because truncation changes them.
        const bool ok = v > -1.0f && v < static_cast<float>(net.outputs) &&
                        static_cast<float>(static_cast<std::int64_t>(v)) == v;
        if (!ok) throw Refusal("rnn_fit: a label is not a class index below the class count");
      }
    }
    // One step is one batch, and a short last batch counts: N 10 with B 4 gives 9 / 4 + 1 = 3
    // batches, so 5 epochs make 15 steps. Batches per epoch never exceed N, so the product stays
    // under the epochs * N limit checked above. losses and lrs each hold one float per step.
    const std::int64_t steps = epochs * ((N - 1) / B + 1);
    const float* X = call.read<float>(aX.get(), DERUZO_SEQ_F32("X"), NTI);
    // For task 1, y holds N class indices and is already listed in the call; for task 0 it holds N
    // × outputs targets.
    const float* y = task == 1 ? labels : call.read<float>(aY.get(), DERUZO_SEQ_F32("y"), NO);
    float* params = call.write<float>(aP.get(), DERUZO_SEQ_F32("params"), P);
    float* losses = call.write<float>(aL.get(), DERUZO_SEQ_F32("losses"), steps);
    const float* lrs = call.read<float>(aR.get(), DERUZO_SEQ_F32("lrs"), steps);
    const float init2 = fval(floats, 5);
    // The words' range check keeps the halves apart: hi 1 and lo 2 give 4294967298, while a
    // negative lo would sign-extend over the high half.
    const std::uint64_t seed = (static_cast<std::uint64_t>(hi) << 32) | static_cast<std::uint64_t>(lo);
    const deruzo::core::PlacedScope scope(call.reads_first(seq::recurrent::rnn_fit_reads_first).placement());
    seq::exec::HostExec ex;
    seq::recurrent::rnn_fit(ex, net, task, X, y, N, T, epochs, B, shuffle != 0, seed, params, losses, lrs, cfg,
                            init2);
    return PyLong_FromLongLong(seq::recurrent::param_count(net, pre));
  });
}

}  // namespace deruzo_seqmodel
