// Perceptron and mixture-of-experts entries: mlp_predict, moe_forward. Integer checks and size products before any address is
// converted; the output is written only at the end.
#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/module.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "core/placement.hpp"
#include "sequence/exec.hpp"
#include "sequence/mlp_fit.hpp"

namespace deruzo_seqmodel {

namespace bd = deruzo::bindings;
namespace seq = deruzo::sequence;
using deruzo::Refusal;
using seq::pyapi::ival;

PyObject* mlp_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const char* lengths = "mlp_predict: requires 3 addresses and >= 7 integer parameters";
    bd::require_count(addrs, {3, lengths, false});
    if (bd::seq_length(ints) < 7) throw Refusal(lengths);
    const std::int64_t N = ival(ints, 0), D = ival(ints, 1), O = ival(ints, 2), chunk = ival(ints, 5);
    if (N < 1 || D < 1 || O < 1 || chunk < 1) throw Refusal("mlp_predict: N, D, O, chunk >= 1");
    const std::int64_t hidden = ival(ints, 3), output = ival(ints, 4);
    const seq::mlp_fit::MLPNet net = seq::pyapi::_mlp_net(ints, 6, D, O, hidden, output);
    const auto n_sizes = static_cast<std::int64_t>(net.sizes.size());
    bool two = false;
    if (static_cast<std::int64_t>(bd::seq_length(ints)) == n_sizes + 6) two = O == 1 && ival(ints, n_sizes + 5) == 1;
    const seq::mlp_fit::MLPSizes sizes = seq::mlp_fit::check_sizes(net, N, "mlp_predict");
    // N x D inputs and N x O outputs as the check formed them; two columns hold (1 - p, p).
    const std::int64_t n_out = two ? 2 * N : sizes.outputs;
    bd::Buffers call(seq::pyapi::kArgs, "mlp_predict");
    const float* X = call.read<float>({addrs, 0}, DERUZO_SEQ_F32("X"), sizes.inputs);
    const float* params = call.read<float>({addrs, 1}, DERUZO_SEQ_F32("params"), sizes.params);
    float* out = call.write<float>({addrs, 2}, DERUZO_SEQ_F32("out"), n_out);
    const deruzo::core::PlacedScope scope(call.reads_first(seq::mlp_fit::mlp_predict_reads_first).placement());
    seq::exec::HostExec ex;
    seq::mlp_fit::mlp_predict(ex, net, X, N, params, out, chunk, two);
    return PyLong_FromLongLong(n_out);
  });
}

}  // namespace deruzo_seqmodel

#include <string>

#include "bindings/hostptr.hpp"
#include "sequence/moe.hpp"

namespace deruzo_seqmodel {

PyObject* moe_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const char* lengths = "moe_forward: requires 8 addresses and 6 integer parameters";
    bd::require_count(addrs, {8, lengths, false});
    bd::require_count(ints, {6, lengths, false});
    const std::int64_t T = ival(ints, 0), D = ival(ints, 1), F = ival(ints, 2), E = ival(ints, 3), k = ival(ints, 4);
    if (T < 1 || D < 1 || F < 1 || E < 1 || k < 1 || k > E) {
      throw Refusal("moe_forward: T, D, F, E >= 1 and 1 <= k <= E");
    }
    // Expert indices travel as float32: above 2^24 a chosen index could round past E.
    if (E > 16777216) throw Refusal("moe_forward: E must be at most 2^24, got " + std::to_string(E));
    const char* pre = "moe_forward";
    const std::int64_t ED = bd::hostptr::checked_count(E, D, pre, 4);
    const std::int64_t GU = bd::hostptr::checked_count(ED, bd::hostptr::checked_count(2, F, pre, 4), pre, 4);
    const std::int64_t DN = bd::hostptr::checked_count(ED, F, pre, 4);
    const std::int64_t TD = bd::hostptr::checked_count(T, D, pre, 4);
    const std::int64_t TE = bd::hostptr::checked_count(T, E, pre, 4);
    const std::int64_t TK = bd::hostptr::checked_count(T, k, pre, 4);
    bd::hostptr::checked_count(TK, F, pre, 4);
    // The outputs are computed into owned buffers and copied out after the whole computation,
    // so no store meets an input while it is read: the inputs (200 MB of weights at large
    // sizes) are read in place, and only outputs over each other meet.
    bd::Buffers call(seq::pyapi::kArgs, pre);
    seq::exec::HostExec ex;
    const float* router = call.read<float>({addrs, 1}, DERUZO_SEQ_F32("router"), ED);
    const float* gate_up = call.read<float>({addrs, 2}, DERUZO_SEQ_F32("gate_up_proj"), GU);
    const float* down = call.read<float>({addrs, 3}, DERUZO_SEQ_F32("down_proj"), DN);
    const bool renormalize = ival(ints, 5) != 0;
    const float* x = call.read<float>({addrs, 0}, DERUZO_SEQ_F32("x"), TD);
    // Every output address is converted before the computation, so a null one writes nothing.
    float* out_y = call.write<float>({addrs, 4}, DERUZO_SEQ_F32("y"), TD);
    float* out_logits = call.write<float>({addrs, 5}, DERUZO_SEQ_F32("logits"), TE);
    float* out_selected = call.write<float>({addrs, 6}, DERUZO_SEQ_F32("selected"), TK);
    float* out_weights = call.write<float>({addrs, 7}, DERUZO_SEQ_F32("weights"), TK);
    float* y = ex.alloc(TD);
    float* logits = ex.alloc(TE);
    float* selected = ex.alloc(TK);
    float* weights = ex.alloc(TK);
    seq::moe::moe_forward_core(ex, x, y, logits, selected, weights, T, D, F, E, k, renormalize, router, gate_up,
                               down);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    ex.download(out_y, y, TD);
    ex.download(out_logits, logits, TE);
    ex.download(out_selected, selected, TK);
    ex.download(out_weights, weights, TK);
    return PyLong_FromLongLong(TD);
  });
}

}  // namespace deruzo_seqmodel
