/*
 * Runs one stateless backward pass on raw addresses handed over from Python. The scalars are read
 * while Python objects may still be touched; then, without the interpreter lock, the weights, the
 * input and the output gradient are copied, the host backward runs on the copies, and the results
 * are written out. One Buffers object collects the listed ranges, so its verdict must be asked
 * after the last listing.
 */
#include "bindings/deruzo_attention/backward.hpp"

#include <string>
#include <utility>

#include "bindings/args.hpp"
#include "bindings/deruzo_attention/readers.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "transformer/host/transformer_block_host.hpp"

namespace deruzo_attention {

namespace th = deruzo::transformer::host::transformer_block_host;
using deruzo::Refusal;
using deruzo::bindings::hostptr::checked_count;

deruzo::transformer::checks::transformer_fixture::TransformerWeights _default_weights_from(
    const std::vector<std::int64_t>& a, std::size_t first, std::int64_t d, std::int64_t H, std::int64_t K,
    std::int64_t hd, std::int64_t I, std::int64_t L, const char* prefix, deruzo::bindings::Buffers& call) {
  // A negative size skips the product check and is left for the copy to refuse.
  auto one = [&](std::int64_t n) { return n < 0 ? n : checked_count(n, 1, prefix); };
  auto ln1 = listed_copy_f32(call, a[first + 0], one(d));
  auto ln2 = listed_copy_f32(call, a[first + 1], one(d));
  // The q and o matrices follow H, while k and v follow K: with d = 32, hd = 8, H = 4 and K = 2, q
  // has 1024 floats and k has 512.
  auto q = listed_copy_f32(call, a[first + 2], checked_count(H, d, hd, prefix));
  auto k = listed_copy_f32(call, a[first + 3], checked_count(K, d, hd, prefix));
  auto v = listed_copy_f32(call, a[first + 4], checked_count(K, d, hd, prefix));
  auto o = listed_copy_f32(call, a[first + 5], checked_count(H, d, hd, prefix));
  auto gate = listed_copy_f32(call, a[first + 6], checked_count(I, d, prefix));
  auto up = listed_copy_f32(call, a[first + 7], checked_count(I, d, prefix));
  auto down = listed_copy_f32(call, a[first + 8], checked_count(I, d, prefix));
  return th::transformer_host_weights(d, H, K, hd, I, L, std::move(ln1), std::move(ln2), std::move(q), std::move(k),
                                      std::move(v), std::move(o), std::move(gate), std::move(up), std::move(down));
}

void write_gradients(deruzo::bindings::Buffers& call, const std::vector<std::int64_t>& addrs, std::size_t first,
                     const std::vector<std::vector<float>>& grads) {
  // Listing has its own loop because the verdict must cover all destinations; a refusal at a later
  // slot also leaves the earlier gradients unwritten.
  std::vector<float*> out(grads.size());
  for (std::size_t i = 0; i < grads.size(); ++i)
    out[i] = call.at<float>(deruzo::bindings::As::write, addrs[first + i], static_cast<std::int64_t>(grads[i].size()));
  const deruzo::core::PlacedScope scope(call.reads_first().placement());
  for (std::size_t i = 0; i < grads.size(); ++i) _write(out[i], grads[i]);
}

PyObject* transformer_backward_run(PyObject* addrs_obj, PyObject* params) {
  constexpr const char* kName = "transformer backward";
  const std::vector<std::int64_t> a = _addrs(addrs_obj, 21, kName);
  deruzo::bindings::require_count(
      params, {8,
               "transformer backward: expected 21 addresses and 8 scalars (B, L, d_model, n_heads, n_kv_heads, "
               "head_dim, intermediate, window)",
               false});
  std::int64_t p[8];
  for (Py_ssize_t i = 0; i < 8; ++i) p[i] = deruzo::bindings::int_truncating_item(params, i);
  const std::int64_t B = p[0], L = p[1], d = p[2], H = p[3], K = p[4], hd = p[5], I = p[6], window = p[7];
  if (B < 1 || L < 1 || d < 1) throw Refusal("transformer backward: B, L and d_model must be positive");
  {
    // No Python object may be touched in this block: addresses and scalars became plain integers
    // before it, and the result object is made after it.
    deruzo::bindings::Unlocked nogil;
    deruzo::bindings::Buffers call(kArgs, kName);
    // Slot 0 is x, 1 to 9 the weights, 10 the output gradient, 11 to 20 the results.
    const auto w = _default_weights_from(a, 1, d, H, K, hd, I, L, kName, call);
    const std::int64_t n = checked_count(B, L, d, kName);
    const auto x = listed_copy_f32(call, a[0], n);
    const auto d_out = listed_copy_f32(call, a[10], n);
    const auto grads = th::transformer_host_backward(w, x, d_out, B, L, window);
    write_gradients(call, a, 11, grads);
  }
  return PyLong_FromLong(0);
}

}  // namespace deruzo_attention
