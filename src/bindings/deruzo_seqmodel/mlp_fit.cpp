// The perceptron training entry mlp_fit. Every check (size products and class codes too)
// comes before the first allocation; params and the loss curve are written only by training.
#include <cstdint>
#include <cstring>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/module.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "sequence/exec.hpp"
#include "sequence/mlp_fit.hpp"

namespace deruzo_seqmodel {

namespace bd = deruzo::bindings;
namespace seq = deruzo::sequence;
using deruzo::Refusal;
using seq::pyapi::fval;
using seq::pyapi::ival;

// Works on the caller's X, Y, params and loss_curve directly instead of on copies, so refusals
// have to come before the training call, and the integer layout must be settled before any length
// is trusted.
PyObject* mlp_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 3);
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    PyObject* floats = args[2];
    const char* lengths = "mlp_fit: requires 4 addresses, >= 15 integer and 8 float parameters";
    bd::require_count(addrs, {4, lengths, false});
    bd::require_count(floats, {8, lengths, false});
    if (bd::seq_length(ints) < 15) throw Refusal(lengths);
    const std::int64_t N = ival(ints, 0), D = ival(ints, 1), O = ival(ints, 2);
    if (N < 1 || N >= 16777216 || D < 1 || O < 1) throw Refusal("mlp_fit: N, D, O >= 1 and N < 2^24");
    const std::int64_t hidden = ival(ints, 3), output = ival(ints, 4);
    const seq::mlp_fit::MLPNet net = seq::pyapi::_mlp_net(ints, 14, D, O, hidden, output);
    const auto c = static_cast<std::int64_t>(net.sizes.size());
    const auto n_ints = static_cast<std::int64_t>(bd::seq_length(ints));
    std::int64_t codes = 0;
    // The flag is an optional last integer, found by the total count. With c = 3 sizes, 16
    // integers mean no flag, so codes stays 0, and 17 put the flag at index 16.
    if (n_ints == c + 14) {
      codes = ival(ints, c + 13);
    } else if (n_ints != c + 13) {
      throw Refusal("mlp_fit: the hidden layer count does not match the sizes given");
    }
    // The unsigned cast folds two tests into one: -1 becomes 2^64 - 1, which is above 2, so
    // negative flags are refused too.
    if (static_cast<std::uint64_t>(codes) > 2 || (codes == 2 && O != 1)) {
      throw Refusal("mlp_fit: the target-codes flag must be 0, 1 or 2 (2 with one output)");
    }
    const std::int64_t batch = ival(ints, 9), max_iter = ival(ints, 10);
    if (batch < 1 || max_iter < 1) throw Refusal("mlp_fit: batch_size and max_iter must be >= 1");
    const char* pre = "mlp_fit";
    // A batch holds at most N rows, so the sizes are checked for the smaller count: batch 200 with
    // N = 150 is checked at 150. Training still receives batch as given.
    const std::int64_t n_params = seq::mlp_fit::check_sizes(net, batch < N ? batch : N, pre).params;
    const std::int64_t ND = bd::hostptr::checked_count(N, D, pre, 4);
    const std::int64_t NO = bd::hostptr::checked_count(N, O, pre, 4);
    // The product is dropped; the call is made for its refusal, as loss_curve takes max_iter
    // floats.
    bd::hostptr::checked_count(max_iter, 1, pre, 4);
    // Codes (and a single output's values) are one float32 or int32 a row.
    bd::Buffers call(seq::pyapi::kArgs, pre);
    const float* X = call.read<float>({addrs, 0}, DERUZO_SEQ_F32("X"), ND);
    // With N = 100 and O = 3 this is 300 floats of targets, or 100 class codes when the flag is 1.
    // The pointer is kept as void because the same 4-byte items may be int32.
    const void* Y = call.read<float>({addrs, 1}, DERUZO_SEQ_F32("Y"), codes != 0 ? N : NO);
    float* params = call.write<float>({addrs, 2}, DERUZO_SEQ_F32("params"), n_params);
    float* curve = call.write<float>({addrs, 3}, DERUZO_SEQ_F32("loss_curve"), max_iter);
    const std::int64_t loss_kind = ival(ints, 5), solver = ival(ints, 6), schedule = ival(ints, 7);
    const bool nesterov = ival(ints, 8) != 0, shuffle = ival(ints, 11) != 0;
    // A negative seed is accepted and wraps modulo 2^64.
    const auto seed = static_cast<std::uint64_t>(ival(ints, 12));
    const std::int64_t patience = ival(ints, 13);
    const float lr0 = fval(floats, 0), beta1 = fval(floats, 1), beta2 = fval(floats, 2), eps = fval(floats, 3),
                momentum = fval(floats, 4);
    // decay_power and tol stay in double, while the other six floats are narrowed to float32.
    const double decay_power = bd::f64_item(floats, 5);
    const float alpha = fval(floats, 6);
    const double tol = bd::f64_item(floats, 7);
    // An out-of-range code would silently train toward an all-zero target row.
    if (codes == 1) {
      for (std::int64_t i = 0; i < N; ++i) {
        std::int32_t k = 0;
        // Copying the 4 bytes reads the int32 without going through the float type under which Y
        // was converted. With O = 3 the codes 0, 1 and 2 pass; 3 and -1 are refused.
        std::memcpy(&k, static_cast<const char*>(Y) + i * 4, 4);
        if (k < 0 || k >= O) throw Refusal("mlp_fit: a class code is not an index below the output count");
      }
    }
    // Opened before training and kept to the end of the call, since mlp_fit receives the caller's
    // own pointers.
    const deruzo::core::PlacedScope scope(call.reads_first(seq::mlp_fit::mlp_fit_reads_first).placement());
    seq::exec::HostExec ex;
    const std::int64_t epochs =
        seq::mlp_fit::mlp_fit(ex, net, X, Y, N, params, curve, loss_kind, solver, schedule, nesterov, batch, max_iter,
                              shuffle, seed, patience, lr0, beta1, beta2, eps, momentum, decay_power, alpha, tol, codes);
    return PyLong_FromLongLong(epochs);
  });
}

}  // namespace deruzo_seqmodel
