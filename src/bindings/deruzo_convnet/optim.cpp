// Optimizer entries of deruzo_convnet: one SGD or Adam step over one tensor or a list.
#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_cnn/host/ops_host.hpp"

namespace deruzo_convnet {
namespace {

namespace oh = deruzo::x_cnn::host::ops_host;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::Slot;
using deruzo::core::PlacedScope;
using deruzo::bindings::check_arity;
using deruzo::bindings::f32_item;
using deruzo::bindings::guarded;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using deruzo::bindings::hostptr::checked_count;

// Arguments are parameters, gradients, states, counts and hyper. When the first is a list, the
// step runs once per tensor and the tensor count is returned; otherwise it runs once and the
// element count is returned. Empty lists thus return 0, though hyper is still checked.
PyObject* optimizer_step(PyObject* const* args, Py_ssize_t nargs, bool adam) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* hyper = args[4];
    const Py_ssize_t len = seq_length(hyper);
    if (adam && len != 9) throw Refusal("x_cnn adam: hyper has 9 entries");
    if (!adam && (len < 3 || len > 6))
      throw Refusal("x_cnn sgd: hyper is [lr, momentum, weight_decay(, dampening, nesterov, first)]");
    // Zero-filled so that optional SGD entries left out read as 0: a hyper of length 3 sets
    // words[0..2] and leaves dampening, nesterov and first at 0.
    std::vector<float> words(adam ? 9 : 6, 0.0f);
    for (Py_ssize_t j = 0; j < len; ++j) words[j] = f32_item(hyper, j);
    // Adam's state holds 2n values.
    const std::int64_t per = adam ? 2 : 1;
    const char* prefix = adam ? "x_cnn adam" : "x_cnn sgd";
    // Each step's buffers by its kernel's footprint (Adam's state as its two moment halves).
    auto step = [&](Slot ps, Slot gs, Slot ss, std::int64_t n) {
      // A new Buffers for each tensor, so the placement weighs that tensor's own buffers and not
      // those of earlier steps.
      Buffers call(kArgs, prefix);
      if (adam) {
        const oh::AdamFootprint f = oh::adam_footprint(n);
        float* p = call.write<float>(ps, kLayerF32, f.param);
        const float* g = call.read<float>(gs, kLayerF32, f.grad);
        float* s = call.resolve(call.declare<float>(As::write, ss, kLayerF32), f.first, n, f.second);
        // The addresses are resolved above, with the interpreter lock held. The scope is declared
        // after the unlock, so it is destroyed first and the lock is taken back last.
        Unlocked nogil;
        const PlacedScope scope(call.placement());
        oh::adam_run(p, g, s, words.data(), n, !scope.shared());
        return;
      }
      // The footprint depends on momentum, words[1], so hyper has to be read before the buffers
      // are sized.
      const oh::SgdFootprint f = oh::sgd_footprint(n, words[1]);
      float* p = call.write<float>(ps, kLayerF32, f.param);
      const float* g = call.read<float>(gs, kLayerF32, f.grad);
      float* s = call.write<float>(ss, kLayerF32, f.buf);
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      oh::sgd_run(p, g, s, words.data(), n);
    };
    if (!_is_list(args[0])) {
      const std::int64_t n = _count(args[3]);
      checked_count(n, per, prefix, 4);
      step(args[0], args[1], args[2], n);
      return PyLong_FromLongLong(n);
    }
    const std::vector<std::int64_t> counts = _list_counts(args[0], args[1], args[2], args[3]);
    // All counts are checked before the first step, so an oversized count for the last tensor is
    // refused while the first is still unchanged. With Adam, n = 1000 means 2000 state values,
    // 8000 bytes.
    for (std::int64_t n : counts) checked_count(n, per, prefix, 4);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const Py_ssize_t at = static_cast<Py_ssize_t>(i);
      step({args[0], at}, {args[1], at}, {args[2], at}, counts[i]);
    }
    return PyLong_FromSsize_t(static_cast<Py_ssize_t>(counts.size()));
  });
}

}  // namespace

PyObject* sgd_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return optimizer_step(args, nargs, false);
}

PyObject* adam_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return optimizer_step(args, nargs, true);
}

}  // namespace deruzo_convnet
