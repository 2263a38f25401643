// Perceptron entries: mlp_predict. Integer checks and size products before any address is
// converted; the output is written only at the end.
#include "bindings/args.hpp"
#include "bindings/deruzo_seqmodel/module.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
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
    seq::exec::HostExec ex;
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    const char* lengths = "mlp_predict: requires 3 addresses and >= 7 integer parameters";
    if (bd::seq_length(addrs) != 3) throw Refusal(lengths);
    if (bd::seq_length(ints) < 7) throw Refusal(lengths);
    const std::int64_t N = ival(ints, 0), D = ival(ints, 1), O = ival(ints, 2), chunk = ival(ints, 5);
    if (N < 1 || D < 1 || O < 1 || chunk < 1) throw Refusal("mlp_predict: N, D, O, chunk >= 1");
    const std::int64_t hidden = ival(ints, 3), output = ival(ints, 4);
    const seq::mlp_fit::MLPNet net = seq::pyapi::_mlp_net(ints, 6, D, O, hidden, output);
    const auto n_sizes = static_cast<std::int64_t>(net.sizes.size());
    bool two = false;
    if (static_cast<std::int64_t>(bd::seq_length(ints)) == n_sizes + 6) two = O == 1 && ival(ints, n_sizes + 5) == 1;
    seq::mlp_fit::check_sizes(net, N, "mlp_predict");
    const float* X = seq::pyapi::fptr_item(addrs, 0, "X");
    const float* params = seq::pyapi::fptr_item(addrs, 1, "params");
    float* out = seq::pyapi::fptr_item(addrs, 2, "out");
    seq::mlp_fit::mlp_predict(ex, net, X, N, params, out, chunk, two);
    return PyLong_FromLongLong(two ? 2 * N : N * O);
  });
}

}  // namespace deruzo_seqmodel
