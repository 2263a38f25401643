// The four model calls: logits, next byte, loss and one AdamW training step. Each converts
// its arguments in a fixed order, copies the caller's buffers, computes, and writes results
// only after the computation, so outputs may alias inputs; each lists its buffers as read
// first (only outputs meeting each other count).
#include <bit>
#include <cstring>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/deruzo_charmodel/module.hpp"
#include "bindings/optimizer_hyperparameters.hpp"
#include "common/refusal.hpp"
#include "core/host_lanes.hpp"
#include "core/placement.hpp"
#include "training/byte_lm_host.hpp"
#include "training/byte_lm_host_backward.hpp"
#include "training/byte_lm_host_fast.hpp"

namespace deruzo_charmodel {

namespace bc = deruzo::training::byte_lm_config;
namespace hp = deruzo::bindings::hostptr;
namespace bh = deruzo::training::byte_lm_host;
namespace bb = deruzo::training::byte_lm_host_backward;
namespace oc = deruzo::training::checks::optimizer_contract;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::Declared;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::seq_length;

namespace {

constexpr const char* kNullF32 = "deruzo: null float32 buffer address";
constexpr const char* kNullI32 = "deruzo: null int32 buffer address";
// An address read as _index_item reads it, as a pointer: each entry refuses a null one in its
// own place, and lists it once its count is known.
constexpr deruzo::bindings::AddressRule kAddress{
    {}, deruzo::bindings::IntRule::no_bool, deruzo::bindings::Nulls::allowed};


// Values other than 0 and 1 are refused rather than read as true, so the callers may compare with
// 1.
std::int64_t threaded_flag(PyObject* obj) {
  const std::int64_t t = _index(obj);
  if (t != 0 && t != 1) throw Refusal("byte LM host: threaded must be 0 or 1");
  return t;
}

// Checks the range and hands the request on unchanged, 0 included; turning it into a worker count
// is left to the model code.
std::int64_t thread_request(PyObject* obj) {
  const std::int64_t t = _index(obj);
  if (t < 0 || t > 1024) throw Refusal("byte LM host: threads must be in [0, 1024] (0: one per physical core)");
  return t;
}

// The batch and length of a dims-based call, refused with `message` outside [1, 2^20] and
// [1, configured length].
void call_dims(PyObject* dims, const ByteConfig& cfg, const char* message, std::int64_t& batch,
               std::int64_t& length) {
  // Both integers are converted before either is compared, so a length that is not an integer is
  // reported ahead of a batch out of range.
  batch = _index_item(dims, 0);
  length = _index_item(dims, 1);
  if (batch < 1 || batch > bc::MAX_FIELD || length < 1 || length > cfg.length) throw Refusal(message);
}

PyObject* loss_bits(float loss) { return PyLong_FromUnsignedLong(std::bit_cast<std::uint32_t>(loss)); }

}  // namespace

// Settles shape, flags, list lengths and dims first, then converts the three addresses, and copies
// the inputs into local vectors. The logits are built in a vector of their own and reach the
// caller's buffer in one copy at the end. Returns the number of floats written.
PyObject* byte_lm_host_logits_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const ByteConfig cfg = _host_config(args[2]);
    const std::int64_t threaded = threaded_flag(args[3]);
    const std::int64_t threads = thread_request(args[4]);
    const char* lengths = "byte LM host: expected 3 addresses and 2 dims";
    deruzo::bindings::require_count(args[0], {3, lengths, false});
    deruzo::bindings::require_count(args[1], {2, lengths, false});
    std::int64_t batch = 0, length = 0;
    call_dims(args[1], cfg, "byte LM host: batch in [1, 2^20] and length in [1, configured length]", batch, length);
    // Dividing the limit by vocab avoids forming the product of three factors. With vocab 256 the
    // limit is 268435456 / 256 = 1048576 positions, so batch 1024 with length 1024 passes and
    // length 1025 is refused.
    if (batch * length > 268435456 / cfg.vocab) throw Refusal("byte LM host: logits exceed the admitted span");
    Buffers call(kArgs, "byte LM host");
    call.reads_first();
    // Declaring converts the address; the element count follows at resolve. All three addresses
    // are converted before the first buffer is copied, so a bad output address stops the call
    // early.
    const auto params_at = call.declare<const float>(As::read, {args[0], 0}, kAddress);
    const auto ids_at = call.declare<const std::int32_t>(As::read, {args[0], 1}, kAddress);
    const auto out_at = call.declare<float>(As::write, {args[0], 2}, kAddress);
    bc::validate(cfg);
    const std::int64_t total = bc::n_total(cfg);
    const std::vector<float> params = hp::copy_f32(call.resolve(params_at, total), total);
    const std::vector<std::int32_t> ids = hp::copy_i32(call.resolve(ids_at, batch * length), batch * length);
    std::vector<float> logits;
    if (threaded == 1) {
      // This branch calls the row routine directly, so it runs the input check itself, before any
      // worker count is chosen.
      bh::_validate_logits_inputs(params, ids, batch, length, cfg);
      const std::int64_t workers = bh::byte_host_worker_count(threads);
      logits = bh::_threaded_rows(params, ids, batch, length, cfg, workers);
    } else {
      logits = bh::byte_host_logits(params, ids, batch, length, cfg);
    }
    // A null output is refused after the computation, so a refusal raised by the model code is the
    // one the caller sees first.
    if (!out_at.given()) throw Refusal(kNullF32);
    float* out = call.resolve(out_at, static_cast<std::int64_t>(logits.size()));
    // The placement is taken once all three buffers have been resolved with their counts, since
    // the verdict depends on which ranges meet. Here the scope covers the write-back alone.
    const deruzo::core::PlacedScope scope(call.placement());
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!logits.empty()) std::memcpy(out, logits.data(), logits.size() * sizeof(float));
    return PyLong_FromLongLong(static_cast<long long>(logits.size()));
  });
}

// Works like the logits call but handles its addresses one at a time: the parameters are copied
// before the ids address is converted, and the output address is looked at last. Returns batch,
// the number of int32 values written.
PyObject* byte_lm_host_next_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const ByteConfig cfg = _host_config(args[2]);
    const std::int64_t threads = thread_request(args[3]);
    const char* lengths = "byte LM host next: expected 3 addresses and 2 dims";
    deruzo::bindings::require_count(args[0], {3, lengths, false});
    deruzo::bindings::require_count(args[1], {2, lengths, false});
    std::int64_t batch = 0, length = 0;
    call_dims(args[1], cfg, "byte LM host next: batch in [1, 2^20] and length in [1, configured length]", batch,
              length);
    Buffers call(kArgs, "byte LM host next");
    call.reads_first();
    const auto params_at = call.declare<const float>(As::read, {args[0], 0}, kAddress);
    bc::validate(cfg);
    const std::int64_t total = bc::n_total(cfg);
    const std::vector<float> params = hp::copy_f32(call.resolve(params_at, total), total);
    const auto ids_at = call.declare<const std::int32_t>(As::read, {args[0], 1}, kAddress);
    const std::vector<std::int32_t> ids = hp::copy_i32(call.resolve(ids_at, batch * length), batch * length);
    const std::vector<std::int32_t> next = bh::byte_host_next_threaded(params, ids, batch, length, cfg, threads);
    // Converted after the computation, so an output address of the wrong type is reported when the
    // whole forward run is already done. Moving this line up would change which error wins.
    const auto out_at = call.declare<std::int32_t>(As::write, {args[0], 2}, kAddress);
    if (!out_at.given()) throw Refusal(kNullI32);
    std::int32_t* out = call.resolve(out_at, batch);
    const deruzo::core::PlacedScope scope(call.placement());
    // Exactly batch values are copied, one per row, whatever the length of the rows.
    std::memcpy(out, next.data(), static_cast<std::size_t>(batch) * sizeof(std::int32_t));
    return PyLong_FromLongLong(static_cast<long long>(batch));
  });
}

// Checks the address count ahead of the two thread arguments, the reverse of the logits call. No
// caller buffer is written; the loss is the return value, as its bits.
PyObject* byte_lm_host_loss_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const ByteConfig cfg = _host_config(args[1]);
    deruzo::bindings::require_count(args[0], {2, "byte LM host: expected 2 addresses", false});
    const std::int64_t threaded = threaded_flag(args[2]);
    const std::int64_t threads = thread_request(args[3]);
    Buffers call(kArgs, "byte LM host");  // reads only
    const auto params_at = call.declare<const float>(As::read, {args[0], 0}, kAddress);
    bc::validate(cfg);
    const std::int64_t total = bc::n_total(cfg);
    const std::vector<float> params = hp::copy_f32(call.resolve(params_at, total), total);
    const auto ids_at = call.declare<const std::int32_t>(As::read, {args[0], 1}, kAddress);
    // Each row holds one id more than the configured length: batch 2 and length 32 need 2 * 33 =
    // 66 ids.
    const std::int64_t n_ids = cfg.batch * (cfg.length + 1);
    const std::vector<std::int32_t> ids = hp::copy_i32(call.resolve(ids_at, n_ids), n_ids);
    // With no write-back in this call, the scope has to surround the computation itself.
    const deruzo::core::PlacedScope scope(call.placement());
    return loss_bits(bh::byte_host_loss(params, ids, cfg, threaded == 1, threads));
  });
}

// Copies parameters and moments into local vectors, lets the step consume them, and then writes
// gradient and new state to the four output slots. Because the inputs were copied first, an output
// may be the same buffer as its input, which gives an update in place. Returns the bits of the
// loss.
PyObject* byte_lm_host_train_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const ByteConfig cfg = _host_config(args[1]);
    deruzo::bindings::require_count(args[0], {8, "byte LM host: train step expects 8 addresses", false});
    deruzo::bindings::require_count(args[2], {5, "byte LM host: train step expects 5 optimizer scalars", false});
    // The number of steps finished before this one, so 0 is valid for the first step.
    const std::int64_t completed = _index(args[3]);
    if (completed < 0) throw Refusal("byte LM host: completed_steps must not be negative");
    bc::validate(cfg);
    const std::int64_t total = bc::n_total(cfg);
    // Every slot is converted and null-checked before any buffer is read, so a refused call
    // writes nothing (a null output met during the write-back would leave the outputs
    // before it written beside stale ones).
    // Slots 0 .. 2: parameters and moments in; 3: the ids; 4 .. 7: gradient, parameters and
    // moments out.
    Buffers call(kArgs, "byte LM host");
    call.reads_first();
    Declared<const float> state_in[3];
    for (Py_ssize_t i = 0; i < 3; ++i) state_in[i] = call.declare<const float>(As::read, {args[0], i}, kAddress);
    const auto ids_at = call.declare<const std::int32_t>(As::read, {args[0], 3}, kAddress);
    Declared<float> state_at[4];
    for (Py_ssize_t i = 0; i < 4; ++i) state_at[i] = call.declare<float>(As::write, {args[0], 4 + i}, kAddress);
    // All eight addresses are converted before this first null check, so a slot 7 of the wrong
    // type is reported ahead of a null slot 0.
    for (const auto& p : state_in)
      if (!p.given()) throw Refusal(kNullF32);
    if (!ids_at.given()) throw Refusal(kNullI32);
    for (const auto& p : state_at)
      if (!p.given()) throw Refusal(kNullF32);
    // These three vectors are not const because they are moved into the training step below.
    std::vector<float> params = _read_f32_rows(call.resolve(state_in[0], total), total);
    std::vector<float> m = _read_f32_rows(call.resolve(state_in[1], total), total);
    std::vector<float> v = _read_f32_rows(call.resolve(state_in[2], total), total);
    const std::int64_t n_ids = cfg.batch * (cfg.length + 1);
    const std::vector<std::int32_t> ids = hp::copy_i32(call.resolve(ids_at, n_ids), n_ids);
    double s[5];
    // The order is fixed: rate, beta1, beta2, eps, weight decay. They are read after the buffers
    // have been copied, so a bad scalar is reported after a bad buffer.
    for (Py_ssize_t i = 0; i < 5; ++i) s[i] = deruzo::bindings::f64_item(args[2], i);
    oc::OptimizerConfig opt;
    opt.kind = oc::KIND_ADAMW;
    // The scalars are narrowed to float before the refusal check, so the check sees the values the
    // step will use. A beta of 0.99999999999 is below 1 as a double but becomes exactly 1 as a
    // float.
    opt.lr = static_cast<float>(s[0]);
    opt.beta1 = static_cast<float>(s[1]);
    opt.beta2 = static_cast<float>(s[2]);
    opt.eps = static_cast<float>(s[3]);
    opt.weight_decay = static_cast<float>(s[4]);
    // A NaN rate or a beta at 1 would store NaN or infinite parameters and moments.
    deruzo::bindings::_host_refuse_hyperparameters(opt);
    // The moved vectors must not be read after this call; the new state is in r.
    bb::TrainStepResult r =
        bb::byte_host_train_step(std::move(params), std::move(m), std::move(v), ids, cfg, opt, completed);
    float* state_out[4];
    // All four outputs are resolved before the first write, so a refusal here leaves every one of
    // them untouched.
    for (int i = 0; i < 4; ++i) state_out[i] = call.resolve(state_at[i], total);
    const deruzo::core::PlacedScope scope(call.placement());
    // This order must match slots 4 to 7. The pointers refer to members of r, which has to live
    // until the copies are done.
    const std::vector<float>* results[4] = {&r.grad, &r.params, &r.m, &r.v};
    for (int i = 0; i < 4; ++i) deruzo::core::host_lanes::host_f32_copy(state_out[i], results[i]->data(), total);
    return loss_bits(r.loss);
  });
}

}  // namespace deruzo_charmodel
