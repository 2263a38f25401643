// ce_loss: the reference cross-entropy forward (and backward on request) over caller logits.
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "training/checks/loss_contract.hpp"
#include "training/checks/loss_oracle.hpp"
#include "training/loss_host_rows.hpp"

namespace deruzo_trainer {

namespace hp = deruzo::bindings::hostptr;
namespace lc = deruzo::training::checks::loss_contract;
namespace lo = deruzo::training::checks::loss_oracle;
namespace lhr = deruzo::training::loss_host_rows;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::f32_item;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;

PyObject* ce_loss_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    PyObject* params = args[5];
    const Py_ssize_t len = seq_length(params);
    if (len != 7) throw Refusal("ce_loss: params must contain 7 values, got " + std::to_string(seq_length(params)));
    std::int64_t addr[5];
    for (int s = 0; s < 5; ++s) {
      addr[s] = _index(args[s]);
      if (s < 3 && addr[s] == 0) throw Refusal("deruzo: null float32 buffer address");
    }
    std::int64_t slot[6];
    for (int i = 0; i < 6; ++i) {
      Item it(params, i);
      slot[i] = _index(it.get());
    }
    const float ls = f32_item(params, 6);
    const std::int64_t n_rows = slot[0], vocab = slot[1], reduction = slot[3];
    const bool want_grad = slot[5] != 0;
    std::int64_t count = 0;
    {
      Unlocked nogil;
      if (static_cast<std::uint64_t>(reduction) > 2)
        throw Refusal("deruzo training: reduction must be 0 (none), 1 (sum) or 2 (mean), got " +
                      std::to_string(reduction));
      if (want_grad && reduction == 0)
        throw Refusal(
            "deruzo training: REDUCTION_NONE has no backward (loss contract section 11); ask for a gradient with"
            " reduction 'sum' or 'mean'");
      if (n_rows < 1) throw Refusal("deruzo training: n_rows must be at least 1, got " + std::to_string(n_rows));
      if (vocab < 1) throw Refusal("deruzo training: vocab must be at least 1, got " + std::to_string(vocab));
      // The contract's extents bound n_rows·vocab, so they come before the copy is sized.
      lc::ce_refuse_extents(vocab, n_rows);
      // The forward reads the logits once, before anything is written, and the outputs
      // are written only after both passes: reading the caller's logits in place gives the
      // result a copy would give (outputs may still alias them).
      const std::int64_t count_nv = hp::checked_count(n_rows, vocab, "ce_loss");
      // Listed before the forward reads them: the row losses are one a row.
      Buffers call(kArgs, "ce_loss");
      call.reads_first();
      float* loss_out = call.at<float>(As::write, addr[0], 1);
      float* row_loss = call.at<float>(As::write, addr[1], n_rows);
      float* grad = call.at<float>(As::write, addr[2], want_grad ? count_nv : 0);
      const std::span<const float> logits = hp::view_f32(call.at<const float>(As::read, addr[3], count_nv), count_nv);
      const std::vector<std::int32_t> targets =
          hp::copy_i32(call.at<const std::int32_t>(As::read, addr[4], n_rows), n_rows);
      const lc::CeConfig cfg{vocab, slot[2], reduction, slot[4], ls};
      // A gradient apart from the logits and from the other outputs is stored row by row as
      // the forward finishes each row; the forward alone never writes before it has read.
      const bool fused =
          !want_grad || (call.apart() && !deruzo::core::span(grad, 0, count_nv).meets(
                                              deruzo::core::span(logits.data(), 0, count_nv)));
      if (fused) {
        const lhr::CeRows rows = lhr::ce_rows_into(logits, targets, cfg, want_grad ? grad : nullptr);
        const deruzo::core::PlacedScope scope(call.placement());
        _write_f32(rows.row_loss, row_loss);
        const float loss = reduction == 0 ? 0.0f : rows.loss;
        _write_f32(std::span<const float>(&loss, 1), loss_out);
        count = rows.count;
      } else {
        lo::CeStages st = lo::ce_forward_oracle(logits, targets, cfg, false);
        // The backward's refusals come before any write; its gradient then goes straight into
        // the caller's buffer (it reads only the stages, never the logits).
        if (want_grad) lo::ce_backward_refusals(st, cfg);
        const deruzo::core::PlacedScope scope(call.placement());
        _write_f32(st.row_loss, row_loss);
        const float loss = reduction == 0 ? 0.0f : st.loss[0];
        _write_f32(std::span<const float>(&loss, 1), loss_out);
        if (want_grad)
          lo::ce_backward_into(st, targets, cfg, std::span<float>(grad, static_cast<std::size_t>(count_nv)));
        count = st.count;
      }
    }
    return PyLong_FromLongLong(count);
  });
}

}  // namespace deruzo_trainer
