// The small MLP steps and the batched MLP sessions. The small steps convert every integer
// with _index (booleans refused) and copy their inputs; the sessions read int() values and
// leave every buffer test to the host routine. Each lists its buffers (all inputs copied
// before the first store).
#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "training/host/mlp_oracle.hpp"
#include "training/neural_session_mlp_host.hpp"

namespace deruzo_trainer {

namespace hp = deruzo::bindings::hostptr;
namespace mo = deruzo::training::host::mlp_oracle;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;

namespace {

// params of exactly `count` _index values, then the block limits.
std::vector<std::int64_t> small_params(PyObject* params, Py_ssize_t count, const char* message) {
  // The count is tested first, so the fixed indexes p[0] and p[1] below, and p[2] in the caller
  // that asks for three values, always exist.
  deruzo::bindings::require_count(params, {count, message, false});
  std::vector<std::int64_t> p;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Item it(params, i);
    p.push_back(_index(it.get()));
  }
  // Only the two dimensions are limited here; a third value is left to the caller. The limits keep
  // p[0] * p[1] at or below 256 * 64 = 16384, so the plain products in the entries below cannot
  // overflow.
  if (p[0] < 1 || p[0] > 256 || p[1] < 1 || p[1] > 64)
    throw Refusal("small MLP operations require rows 1..256 and cols 1..64");
  return p;
}

constexpr deruzo::bindings::BufferRules kBuffers = deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);
// An input read as _index reads it: address 0 is refused by the copy, after the lock is released.
constexpr deruzo::bindings::AddressRule kInput{
    {}, deruzo::bindings::IntRule::no_bool, deruzo::bindings::Nulls::allowed};

}  // namespace

// Reads rows * cols floats and writes one float per column, so the output extent and the returned
// count are both cols: params [3,2] read 6 floats, write 2 and return 2.
PyObject* mlp_sum_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const auto p = small_params(args[2], 2, "mlp_sum_rows params must be [rows,cols]");
    Buffers call(kArgs, "mlp_sum_rows");
    // This entry copies x in full before its first store, so an output laid over the input cannot
    // change what is summed. Keep the copy ahead of the write if this declaration stays.
    call.reads_first();
    const float* x = call.read<float>(args[0], kInput, p[0], p[1]);
    float* out = call.write<float>(args[1], kBuffers.f32, p[1]);
    {
      // From here to the end of the block the interpreter lock is released: use only p and the raw
      // pointers, no Python object. A Refusal thrown inside leaves the block first, which ends
      // this scope before guarded handles it.
      Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());
      const std::vector<float> xs = hp::copy_f32(x, p[0] * p[1]);
      _write_f32(mo::host_mlp_sum_rows(xs, p[0], p[1]), out);
    }
    return PyLong_FromLongLong(p[1]);
  });
}

PyObject* mlp_bias_activation_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const auto p = small_params(args[3], 3, "mlp_bias_activation params must be [rows,cols,relu_flag]");
    // The flag is tested before any address is converted, so a bad flag is reported ahead of a bad
    // buffer.
    if (p[2] != 0 && p[2] != 1) throw Refusal("mlp_bias_activation relu_flag must be 0 or 1");
    Buffers call(kArgs, "mlp_bias_activation");
    call.reads_first();
    const float* x = call.read<float>(args[0], kInput, p[0], p[1]);
    const float* bias = call.read<float>(args[1], kInput, p[1]);
    float* out = call.write<float>(args[2], kBuffers.f32, p[0], p[1]);
    {
      Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());
      const std::vector<float> xs = hp::copy_f32(x, p[0] * p[1]);
      const std::vector<float> bs = hp::copy_f32(bias, p[1]);
      // The result is complete in its own vector before out is touched, so a refusal from the
      // copies or the step leaves the caller's output unchanged.
      _write_f32(mo::host_mlp_bias_activation(xs, bs, p[0], p[1], p[2]), out);
    }
    return PyLong_FromLongLong(p[0] * p[1]);
  });
}

// Both inputs and the output have the same rows * cols extent, and both inputs are copied before
// the store, so out may be the very buffer passed as either input.
PyObject* mlp_relu_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const auto p = small_params(args[3], 2, "mlp_relu_backward params must be [rows,cols]");
    Buffers call(kArgs, "mlp_relu_backward");
    call.reads_first();
    const float* y = call.read<float>(args[0], kInput, p[0], p[1]);
    const float* dy = call.read<float>(args[1], kInput, p[0], p[1]);
    float* out = call.write<float>(args[2], kBuffers.f32, p[0], p[1]);
    {
      Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());
      const std::vector<float> ys = hp::copy_f32(y, p[0] * p[1]);
      const std::vector<float> ds = hp::copy_f32(dy, p[0] * p[1]);
      _write_f32(mo::host_mlp_relu_backward(ys, ds, p[0], p[1]), out);
    }
    return PyLong_FromLongLong(p[0] * p[1]);
  });
}

// Adds up the row counts without touching a buffer. With width 8, the inputs (2, 8) and (3, 8)
// give 5, the same total that mlp_sessions multiplies by d_out to get its output extent.
PyObject* mlp_sessions_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    constexpr const char* kBad = "MLP sessions require at least one (rows, width) input";
    // The width is converted before the sequence is looked at, so a width that is no integer is
    // reported even when the input list is empty.
    const std::int64_t width = int_truncating(args[1]);
    const Py_ssize_t n = seq_length(args[0]);
    if (n == 0) throw Refusal(kBad);
    std::int64_t total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Item pair(args[0], i);
      if (seq_length(pair.get()) != 2) throw Refusal(kBad);
      const std::int64_t rows = int_truncating_item(pair.get(), 0);
      if (int_truncating_item(pair.get(), 1) != width) throw Refusal(kBad);
      // With negative counts refused the running total never falls, so a bad pair cannot cancel
      // the rows of a good one.
      if (rows < 0) throw Refusal(kBad);
      total = hp::checked_sum(total, rows, "mlp_sessions_rows");
    }
    return PyLong_FromLongLong(total);
  });
}

PyObject* mlp_sessions_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    // Slot order is out, w1, b1, w2, b2; the session inputs come separately in args[1]. A null in
    // one of these five slots is refused here.
    const std::vector<std::int64_t> a = _addrs(args[0], 5, "mlp_sessions");
    _params(args[3], 3, "mlp_sessions");
    const Py_ssize_t ns = seq_length(args[2]);
    deruzo::bindings::require_count(args[1], {ns, "neural MLP sessions: metadata length mismatch", false});
    std::vector<std::int64_t> addrs, rows;
    for (Py_ssize_t i = 0; i < ns; ++i) {
      // Every Python value is turned into a plain integer in this loop and just after it, because
      // the work below runs without the lock.
      addrs.push_back(int_truncating_item(args[1], i));
      Item pair(args[2], i);
      // Only the row count is taken from the pair; the input extents below use d_in as the width.
      rows.push_back(int_truncating_item(pair.get(), 0));
    }
    const std::int64_t d_in = int_truncating_item(args[3], 0), d_hidden = int_truncating_item(args[3], 1),
                       d_out = int_truncating_item(args[3], 2);
    std::int64_t written = 0;
    {
      Unlocked nogil;
      // The counts the host routine checks are taken saturated here, where a bad one lists
      // too much.
      using deruzo::core::host_sat_add;
      using deruzo::core::host_sat_mul;
      Buffers call(kArgs, "mlp_sessions");
      // Whether inputs are read before the first store is a property of the host routine, so its
      // own constant is passed on instead of a fixed answer.
      call.reads_first(deruzo::training::neural_session_mlp_host::nn_mlp_sessions_host_reads_first);
      std::int64_t total = 0;
      std::vector<const float*> inputs;
      inputs.reserve(addrs.size());
      for (std::size_t j = 0; j < addrs.size(); ++j) {
        inputs.push_back(call.at<const float>(As::read, addrs[j], host_sat_mul(rows[j], d_in)));
        // A negative count adds nothing, so it cannot shrink the listed output: rows 2, -1, 3 give
        // 5. The host routine still receives the counts as they came.
        if (rows[j] > 0) total = host_sat_add(total, rows[j]);
      }
      // The output can be listed only after the loop, when the total is known: 5 rows with d_out 4
      // make 20 floats.
      float* out = call.at<float>(As::write, a[0], host_sat_mul(total, d_out));
      const float* w1 = call.at<const float>(As::read, a[1], host_sat_mul(d_in, d_hidden));
      const float* b1 = call.at<const float>(As::read, a[2], d_hidden);
      const float* w2 = call.at<const float>(As::read, a[3], host_sat_mul(d_hidden, d_out));
      const float* b2 = call.at<const float>(As::read, a[4], d_out);
      // The placement depends on which listed buffers meet, so this must follow the last call.at
      // and stay alive while the host routine runs.
      const deruzo::core::PlacedScope scope(call.placement());
      written = deruzo::training::neural_session_mlp_host::nn_mlp_sessions_host(inputs, rows, w1, b1, w2, b2, out, d_in,
                                                                                d_hidden, d_out);
    }
    return PyLong_FromLongLong(written);
  });
}

}  // namespace deruzo_trainer
