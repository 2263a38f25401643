// The deruzo_embed module: the embedding layer's forward and backward entries and probes.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/embedding_host_forward.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "embedding/host/embedding_host.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

#define DERUZO_EMBED_ENTRIES(X)                                                    \
  X(embedding_host_numeric_mode) X(embedding_host_vendor) X(embedding_host_column) \
  X(embedding_host_sabotage) X(embedding_vendor) X(embedding_numeric_mode)         \
  X(embedding_forward, deruzo::bindings::embedding_forward) X(embedding_backward)

namespace deruzo_embed {
DERUZO_EMBED_ENTRIES(DERUZO_DECLARE_ENTRY)

namespace hp = deruzo::bindings::hostptr;
namespace eo = deruzo::embedding::checks::embedding_oracle;
namespace eh = deruzo::embedding::host::embedding_host;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::int_truncating_item;

// The backward reads its addresses itself (int(), each refusal in its place) and lists them
// by count through this reader.
constexpr deruzo::bindings::Readers kBackwardArgs{"embedding_backward"};

PyObject* embedding_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* embedding_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* embedding_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* embedding_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* embedding_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* embedding_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

// Checks and copies with the lock held; the scatter and the write into dw without it.
PyObject* embedding_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    deruzo::bindings::require_count(addrs,
                                    {3, "embedding_backward: addrs must contain 3 addresses (dy, ids, dw), got "});
    const Py_ssize_t np = deruzo::bindings::require_count(
        params,
        {5, "embedding_backward: params must contain 5 or 6 values (V, d, T, padding_idx, accumulate[, plan]), got ",
         true, 6});
    const std::int64_t V = int_truncating_item(params, 0), d = int_truncating_item(params, 1),
                       T = int_truncating_item(params, 2);
    const std::int64_t padding_idx = int_truncating_item(params, 3), accumulate = int_truncating_item(params, 4);
    std::int64_t plan = eh::PLAN_SCAN;
    if (np == 6) {
      plan = int_truncating_item(params, 5);
      if (plan != 0 && plan != 1)
        throw Refusal("embedding_backward: plan must be 0 (PLAN_SCAN) or 1 (PLAN_SORT), got " + std::to_string(plan));
    }
    if (accumulate != 0 && accumulate != 1)
      throw Refusal("embedding_backward: accumulate must be 0 or 1, got " + std::to_string(accumulate));
    const eo::EmbConfig cfg = deruzo::bindings::embedding_host_config(V, d, padding_idx, accumulate == 1);
    eo::emb_refuse_shape(cfg, T);
    // dY, the ids and the carried dW are copied before dW is written: only dW meets
    // nothing it could change.
    deruzo::bindings::Buffers call(kBackwardArgs, "embedding_backward");
    const std::int64_t dy_count = hp::checked_count(T, d, "embedding_backward");
    const std::int64_t dy_addr = int_truncating_item(addrs, 0);
    const std::vector<float> dY = hp::copy_f32(call.at<const float>(As::read, dy_addr, dy_count), dy_count);
    const std::int64_t ids_addr = int_truncating_item(addrs, 1);
    const std::vector<std::int32_t> ids = hp::copy_i32(call.at<const std::int32_t>(As::read, ids_addr, T), T);
    eo::emb_refuse_ids(ids, cfg);
    eo::refuse_nonfinite("dY", dY);
    const std::int64_t dw_addr = int_truncating_item(addrs, 2);
    if (dw_addr == 0) throw Refusal("deruzo: null float32 buffer address");
    const std::int64_t cells = hp::checked_count(V, d, "embedding_backward");
    float* const dw_at = call.at<float>(As::write, dw_addr, cells);
    std::vector<float> dW;
    if (accumulate == 1) {
      dW = hp::copy_f32(dw_at, cells);
      eo::refuse_nonfinite("the carried dW", dW);
    } else {
      dW.assign(static_cast<std::size_t>(cells), 0.0f);
    }
    {
      deruzo::bindings::Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.reads_first().placement());
      if (cells > 0) {
        dW = eh::host_embedding_backward(std::move(dW), dY, ids, T, cfg, plan);
        hp::store(dw_at, dW);
      }
    }
    return PyLong_FromLongLong(cells);
  });
}

}  // namespace deruzo_embed

PyMODINIT_FUNC PyInit_deruzo_embed() {
  using namespace deruzo_embed;
  static const deruzo::bindings::Entry entries[] = {DERUZO_EMBED_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_embed", entries, std::size(entries));
}
