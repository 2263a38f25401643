// The counter-based random number entry: arguments converted with the lock held; every
// range test is the generator's own.
#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "core/placement.hpp"
#include "mamba/host/gen/philox_neural.hpp"

namespace deruzo_trainer {

namespace pn = deruzo::mamba::host::gen::philox_neural;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::f32_item;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;

// Takes (addrs[2], params[8]) and returns params[0]. The addresses are the output, then the input;
// params holds six integers, then the floats fa and fb. Both buffers are v[0] floats long.
PyObject* neural_rng_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::vector<std::int64_t> a = _addrs(args[0], 2, "neural_rng");
    _params(args[1], 8, "neural_rng");
    std::int64_t v[6];
    for (Py_ssize_t i = 0; i < 6; ++i) v[i] = int_truncating_item(args[1], i);
    // Entries 6 and 7 follow the six integers, so the integer loop must stop at 6: read there, a
    // fraction such as 0.5 would be truncated to 0.
    const float fa = f32_item(args[1], 6);
    const float fb = f32_item(args[1], 7);
    {
      // From here to the end of the block only plain C++ values are used, since no Python object
      // may be touched without the lock.
      Unlocked nogil;
      Buffers call(kArgs, "neural_rng");
      call.reads_first(pn::neural_rng_host_reads_first);
      float* out = call.at<float>(As::write, a[0], v[0]);
      const float* in = call.at<const float>(As::read, a[1], v[0]);
      const deruzo::core::PlacedScope scope(call.placement());
      pn::neural_rng_host(deruzo::mamba::host::device_shim::DeviceContext{}, out, in, v[0], v[1], v[2], v[3], v[4],
                          v[5], fa, fb);
    }
    return PyLong_FromLongLong(v[0]);
  });
}

}  // namespace deruzo_trainer
