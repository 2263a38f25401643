// layer_norm: forward over M × D rows and, on request, the backward pass, on copies in a
// per-call executor. Every output address is converted before the first download.
#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_seqmodel/module.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "sequence/exec.hpp"
#include "sequence/layernorm.hpp"

namespace deruzo_seqmodel {

namespace bd = deruzo::bindings;
namespace seq = deruzo::sequence;
using deruzo::Refusal;
using seq::pyapi::ival;

namespace {

// Used for y in the backward path alone, where address 0 becomes a null pointer that is tested
// before the copy out. The forward path converts the same slot under the ordinary y rule, because
// y is the one result it hands back.
constexpr bd::AddressRule kOptionalY{{}, bd::IntRule::truncating, bd::Nulls::allowed};

}  // namespace

PyObject* layer_norm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bd::guarded([&]() -> PyObject* {
    bd::require_counts(args, nargs, {{8, -1}, {5, -1}, {1, -1}},
        "layer_norm: requires 8 addresses, 5 integer and 1 float parameters");
    seq::exec::HostExec ex;
    PyObject* addrs = args[0];
    PyObject* ints = args[1];
    PyObject* floats = args[2];
    const std::int64_t M = ival(ints, 0), D = ival(ints, 1);
    const bool hw = ival(ints, 2) != 0, hb = ival(ints, 3) != 0, backward = ival(ints, 4) != 0;
    if (M < 1 || D < 1) throw Refusal("layer_norm: M and D must be >= 1");
    const std::int64_t MD = bd::hostptr::checked_count(M, D, "layer_norm", 4);
    // Every input is copied in before the first output is copied out: only outputs over each
    // other meet.
    bd::Buffers call(seq::pyapi::kArgs, "layer_norm");
    float* x = ex.alloc(MD);
    ex.upload(x, call.read<float>({addrs, 0}, DERUZO_SEQ_F32("x"), MD), MD);
    // Both buffers are allocated at D floats even when the caller has no weight or bias, so the
    // slots below hold real pointers. Their contents are then not uploaded, and has_weight and
    // has_bias tell the kernel which ones count.
    float* w = ex.alloc(D);
    float* b = ex.alloc(D);
    if (hw) ex.upload(w, call.read<float>({addrs, 1}, DERUZO_SEQ_F32("weight"), D), D);
    if (hb) ex.upload(b, call.read<float>({addrs, 2}, DERUZO_SEQ_F32("bias"), D), D);
    float* y = ex.alloc(MD);
    // One value per row. The forward launch gets these as slots and layer_norm_bwd_core takes them
    // as inputs, so the forward pass has to run first even when the caller wants just the
    // gradients.
    float* mean = ex.alloc(M);
    float* rstd = ex.alloc(M);
    const seq::layernorm::LnFwdSlots s{
        .p = {.x = x, .weight = w, .bias = b, .y = y, .mean = mean, .rstd = rstd},
        .i = {.cols = D, .has_weight = hw ? 1 : 0, .has_bias = hb ? 1 : 0},
        .f = {.eps = seq::pyapi::fval(floats, 0)}};
    // The launch count is M, one item per row, not MD: with M = 2 and D = 3 there are two items
    // over six floats.
    ex.launch<seq::kernel::ln_fwd>(seq::ops::record_of(s, x), M);
    if (!backward) {
      float* out_y = call.write<float>({addrs, 3}, DERUZO_SEQ_F32("y"), MD);
      const deruzo::core::PlacedScope scope(call.reads_first().placement());
      ex.download(out_y, y, MD);
      return PyLong_FromLongLong(MD);
    }
    // Slots 4 to 7 are converted from here on, so a forward call must still pass 8 addresses but
    // those four are not looked at.
    float* dy = ex.alloc(MD);
    ex.upload(dy, call.read<float>({addrs, 4}, DERUZO_SEQ_F32("dy"), MD), MD);
    float* dx = ex.alloc(MD);
    float* dw = ex.alloc(D);
    float* db = ex.alloc(D);
    // hw is passed but hb is not: db is a real buffer either way, and whether it reaches the
    // caller is decided at out_db.
    seq::layernorm::layer_norm_bwd_core(ex, x, w, dy, dx, dw, db, mean, rstd, M, D, hw);
    float* out_dx = call.write<float>({addrs, 5}, DERUZO_SEQ_F32("dx"), MD);
    float* out_dw = hw ? call.write<float>({addrs, 6}, DERUZO_SEQ_F32("dweight"), D) : nullptr;
    float* out_db = hb ? call.write<float>({addrs, 7}, DERUZO_SEQ_F32("dbias"), D) : nullptr;
    // y is optional here: address 0 skips it.
    float* out_y = call.write<float>({addrs, 3}, kOptionalY, MD);
    const deruzo::core::PlacedScope scope(call.reads_first().placement());
    ex.download(out_dx, dx, MD);
    if (out_dw != nullptr) ex.download(out_dw, dw, D);
    if (out_db != nullptr) ex.download(out_db, db, D);
    if (out_y != nullptr) ex.download(out_y, y, MD);
    return PyLong_FromLongLong(MD);
  });
}

}  // namespace deruzo_seqmodel
