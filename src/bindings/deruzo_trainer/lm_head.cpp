// The chunked LM head entries. The reference computes every result before anything is
// written, so the inputs are read in the caller's memory and outputs may alias them.
#include <cstring>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "training/checks/chunked_lm_head_oracle.hpp"

namespace deruzo_trainer {

namespace hp = deruzo::bindings::hostptr;
namespace lh = deruzo::training::checks::chunked_lm_head_oracle;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;

namespace {

// Shared body of both entries. Slots 0 to 2 are loss, row_max and row_sum. Training adds d_hidden
// and d_weight as slots 3 and 4, and hidden, weight and targets follow as the last three. The
// return value is the number of rows.
PyObject* run(PyObject* const* args, Py_ssize_t nargs, bool train) {
  const char* name = train ? "chunked_lm_head_v2_train" : "chunked_lm_head_v2_loss";
  check_arity(nargs, 2);
  const std::vector<std::int64_t> a = _addrs(args[0], train ? 8 : 6, name);
  _params(args[1], 3, name);
  const std::int64_t rows = int_truncating_item(args[1], 0), vocab = int_truncating_item(args[1], 1),
                     width = int_truncating_item(args[1], 2);
  {
    Unlocked nogil;
    if (rows < 1 || vocab < 2 || width < 1)
      throw Refusal("chunked lm head v2: rows/width must be positive and vocab >= 2");
    // First input slot, just past the outputs: 5 when training, 3 otherwise. The targets at `in +
    // 2` are then slot 7 of 8 or slot 5 of 6, so this must change together with the count given to
    // _addrs.
    const std::size_t in = train ? 5 : 3;
    // With rows = 2, vocab = 10 and width = 4, hidden and d_hidden hold 8 floats, weight and
    // d_weight hold 40, and row_max and row_sum hold 2 each.
    const std::int64_t n_hidden = hp::checked_count(rows, width, name),
                       n_weight = hp::checked_count(vocab, width, name);
    // Every buffer is listed before the reference reads the inputs: the results have the
    // lengths listed (rows, then the two gradients' shapes).
    Buffers call(kArgs, name);
    // Picks the constant that belongs to the oracle function called below; the two choices on
    // `train` must agree.
    call.reads_first(train ? lh::chunked_lm_head_v2_oracle_reads_first
                           : lh::chunked_lm_head_v2_oracle_forward_reads_first);
    float* loss = call.at<float>(As::write, a[0], 1);
    float* row_max = call.at<float>(As::write, a[1], rows);
    float* row_sum = call.at<float>(As::write, a[2], rows);
    // A loss call has no gradient slots: a[3] and a[4] are its hidden and weight inputs there. The
    // pointers stay null and the writes at the end stand under the same flag.
    float* d_hidden = train ? call.at<float>(As::write, a[3], n_hidden) : nullptr;
    float* d_weight = train ? call.at<float>(As::write, a[4], n_weight) : nullptr;
    const std::span<const float> hidden = hp::view_f32(call.at<const float>(As::read, a[in], n_hidden), n_hidden);
    const std::span<const float> weight = hp::view_f32(call.at<const float>(As::read, a[in + 1], n_weight), n_weight);
    const std::vector<std::int32_t> targets = hp::copy_i32(call.at<const std::int32_t>(As::read, a[in + 2], rows), rows);
    // The result is held locally, so a throw in the computation leaves the outputs unwritten.
    const lh::LmHeadV2Result r = train ? lh::chunked_lm_head_v2_oracle(hidden, weight, targets, rows, vocab, width)
                                       : lh::chunked_lm_head_v2_oracle_forward(hidden, weight, targets, rows, vocab,
                                                                               width);
    const deruzo::core::PlacedScope scope(call.placement());
    std::memcpy(loss, &r.loss, sizeof(float));
    _write_f32(r.row_max, row_max);
    _write_f32(r.row_sum, row_sum);
    if (train) {
      _write_f32(r.d_hidden, d_hidden);
      _write_f32(r.d_weight, d_weight);
    }
  }
  // Stands after the unlocked block because creating a Python integer needs the lock.
  return PyLong_FromLongLong(rows);
}

}  // namespace

// Expects six addresses and writes no gradients.
PyObject* chunked_lm_head_v2_loss_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* { return run(args, nargs, false); });
}

// Expects eight addresses; the two extra ones receive the gradients.
PyObject* chunked_lm_head_v2_train_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* { return run(args, nargs, true); });
}

}  // namespace deruzo_trainer
