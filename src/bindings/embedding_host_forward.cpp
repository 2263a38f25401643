#include "bindings/embedding_host_forward.hpp"

#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "embedding/host/embedding_host.hpp"

namespace deruzo::bindings {

namespace eo = embedding::checks::embedding_oracle;
namespace eh = embedding::host::embedding_host;

namespace {
// The forward reads its addresses itself (int(), then each refusal in its place) and lists
// them through this reader's placement.
constexpr Readers kForwardArgs{"embedding_forward"};

}  // namespace

eo::EmbConfig embedding_host_config(std::int64_t V, std::int64_t d, std::int64_t padding_idx, bool accumulate) {
  if (padding_idx == -1 || (padding_idx >= 0 && padding_idx < V)) return eo::EmbConfig{V, d, padding_idx, accumulate};
  throw Refusal("embedding: padding_idx = " + std::to_string(padding_idx) + " is outside [0, " + std::to_string(V) +
                ") REFUSED (contract 8; -1 means no padding row)");
}

PyObject* embedding_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::entry_head(nargs, args,
                                 {3, "embedding_forward: addrs must contain 3 addresses (weight, ids, y_out), got "},
                                 {3, "embedding_forward: params must contain 3 values (V, d, T), got "});
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const std::int64_t V = int_truncating_item(params, 0), d = int_truncating_item(params, 1),
                       T = int_truncating_item(params, 2);
    const eo::EmbConfig cfg{V, d, -1, false};
    eo::emb_refuse_shape(cfg, T);
    // Each address is read before its count is checked, and listed once it is. The ids are
    // copied before anything is written; listed as read all the same, y over them only
    // sends the gather to the table's copy (the same bytes).
    Buffers call(kForwardArgs, "embedding_forward");
    const std::int64_t w_addr = int_truncating_item(addrs, 0);
    const std::int64_t w_count = hostptr::checked_count(V, d, "embedding_forward");
    hostptr::require_address(w_addr, "float32");
    const std::int64_t ids_addr = int_truncating_item(addrs, 1);
    const std::vector<std::int32_t> ids = hostptr::copy_i32(call.at<const std::int32_t>(As::read, ids_addr, T), T);
    eo::emb_refuse_ids(ids, cfg);
    const std::span<const float> W_caller(call.at<const float>(As::read, w_addr, w_count),
                                          static_cast<std::size_t>(w_count));
    eo::refuse_nonfinite("W", W_caller);
    const std::int64_t y_out = int_truncating_item(addrs, 2);
    if (y_out == 0) throw Refusal("deruzo: null float32 buffer address");
    const std::int64_t count = hostptr::checked_count(T, d, "embedding_forward");
    float* y = call.at<float>(As::write, y_out, count);
    {
      Unlocked nogil;
      // The gather writes y_out while it reads W (the ids are a copy): it reads the caller's
      // table in place when the two are apart, and a copy of it otherwise, so that every
      // task gathers the table as passed.
      std::vector<float> W_copy;
      std::span<const float> W = W_caller;
      if (!call.apart()) {
        W_copy = hostptr::copy_f32(W_caller.data(), w_count);
        W = W_copy;
      }
      eh::host_embedding_forward(W, ids, T, cfg, y);
    }
    return PyLong_FromLongLong(count);
  });
}

}  // namespace deruzo::bindings
