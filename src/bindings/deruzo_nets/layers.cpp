// The reference layer entries (embedding, linear, RMS norm) and the fixed 8-16-3 MLP:
// arguments converted with the lock held, then the copies (sized by overflow-checked
// products), the kernel and one write of the result after the last check.
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_nets/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "training/host/mlp_oracle.hpp"
#include "training/host/samba_ops_oracle.hpp"

namespace deruzo_nets {

namespace hp = deruzo::bindings::hostptr;
namespace so = deruzo::training::host::samba_ops_oracle;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::Unlocked;

namespace {

// Throws at the first value below 1, so {4, 0, 8} is refused at the 0. The message speaks for the
// whole shape and does not say which dimension failed. Callers run this before they form any
// product from the dimensions.
void positive(std::initializer_list<std::int64_t> dims, const char* message) {
  for (const std::int64_t v : dims)
    if (v < 1) throw Refusal(message);
}

// Every input of these entries is copied (listed_copy_f32) before the one write of the
// result, so only outputs over each other could meet.

// The one write of the result, after the verdict of the call's buffers.
void write_listed(Buffers& call, std::int64_t address, std::span<const float> values, std::int64_t n) {
  // The destination is listed after the inputs, which the entry has already listed through the
  // same `call`, so the placement taken next takes account of all of them.
  float* const dst = call.at<float>(As::write, address, n);
  // A named local, so the scope is still in force while _write copies in parallel tasks.
  const deruzo::core::PlacedScope scope(call.reads_first().placement());
  _write(dst, values, n);
}

}  // namespace

// The addresses are the result, the V by d table and the T int32 ids, in that order; the return
// value is the number of floats written. With T = 4, V = 100 and d = 8 the call reads 800 floats
// and 4 ids and writes 32 floats.
PyObject* embedding_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "embedding_forward";
    check_arity(nargs, 2);
    const std::vector<std::int64_t> a = _addrs(args[0], 3, name);
    // The length is checked before the subscripts below, so a list of the wrong size is refused
    // with this text and not with an index error.
    deruzo::bindings::require_count(args[1],
                                    {3, "embedding_forward: params must be [n_positions, vocab, width]", false});
    const std::int64_t T = _index_item(args[1], 0), V = _index_item(args[1], 1),
                       d = _index_item(args[1], 2);
    positive({T, V, d}, "embedding_forward: the embedding shape must be positive");
    std::int64_t out = 0;
    {
      // No Python object may be touched until this block closes; everything used inside is already
      // a plain integer. `out` is declared outside so it can be turned into a Python integer once
      // the lock is held again.
      Unlocked nogil;
      out = hp::checked_count(T, d, name);
      Buffers call(kArgs, name);
      const std::vector<float> table = listed_copy_f32(call, a[1], hp::checked_count(V, d, name));
      const std::vector<std::int32_t> ids = hp::copy_i32(call.at<const std::int32_t>(As::read, a[2], T), T);
      // The kernel's result is a temporary that lives until the end of this full expression, so
      // the span write_listed receives stays valid during the copy.
      write_listed(call, a[0], so::host_samba_embedding_forward(table, ids, T, V, d), out);
    }
    return PyLong_FromSsize_t(out);
  });
}

// The addresses are the result (m by n), x (m by k) and W (n by k). With m = 2, n = 3 and k = 4
// the call reads 8 and 12 floats and writes 6.
PyObject* linear_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "linear_forward";
    check_arity(nargs, 2);
    const std::vector<std::int64_t> a = _addrs(args[0], 3, name);
    deruzo::bindings::require_count(args[1], {3, "linear_forward: params must be [m, n, k]", false});
    const std::int64_t m = _index_item(args[1], 0), n = _index_item(args[1], 1),
                       k = _index_item(args[1], 2);
    positive({m, n, k}, "linear_forward: the shape must be positive");
    std::int64_t out = 0;
    {
      Unlocked nogil;
      out = hp::checked_count(m, n, name);
      // All three products are formed before the first address is listed, so a shape that
      // overflows is refused before any caller memory is read.
      const std::int64_t nx = hp::checked_count(m, k, name), nw = hp::checked_count(n, k, name);
      Buffers call(kArgs, name);
      const std::vector<float> x = listed_copy_f32(call, a[1], nx);
      const std::vector<float> W = listed_copy_f32(call, a[2], nw);
      write_listed(call, a[0], so::host_samba_linear_forward(x, W, m, n, k), out);
    }
    return PyLong_FromSsize_t(out);
  });
}

PyObject* rms_norm_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "rms_norm_forward";
    check_arity(nargs, 2);
    const std::vector<std::int64_t> a = _addrs(args[0], 3, name);
    deruzo::bindings::require_count(args[1], {3, "rms_norm_forward: params must be [m, dm, eps]", false});
    const std::int64_t m = _index_item(args[1], 0), dm = _index_item(args[1], 1);
    // Read as a floating value, because _index_item goes through operator.index and would refuse a
    // Python float. It is narrowed to float32 only at the kernel call.
    const double eps = deruzo::bindings::f64_item(args[1], 2);
    positive({m, dm}, "rms_norm_forward: the shape must be positive");
    std::int64_t out = 0;
    {
      Unlocked nogil;
      out = hp::checked_count(m, dm, name);
      Buffers call(kArgs, name);
      // x has the same m by dm shape as the result, so `out` sizes both; the weight has one value
      // per column, dm in all.
      const std::vector<float> x = listed_copy_f32(call, a[1], out);
      const std::vector<float> w = listed_copy_f32(call, a[2], dm);
      const auto y = so::host_samba_rms_norm_forward(x, w, m, dm, static_cast<float>(eps));
      write_listed(call, a[0], std::span<const float>(y.data(), y.size()), out);
    }
    return PyLong_FromSsize_t(out);
  });
}

// Here the result address comes last, after x, W1, b1, W2 and b2, while the other entries above
// put it first. The fixed sizes follow from the 8-16-3 shape: W1 holds 16 * 8 = 128 values and W2
// holds 3 * 16 = 48.
PyObject* mlp_forward_logits_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  namespace mo = deruzo::training::host::mlp_oracle;
  namespace gh = deruzo::gemm::host;
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::vector<std::int64_t> a = _addrs(args[0], 6, "mlp_forward_logits");
    deruzo::bindings::require_count(args[1], {1, "mlp_forward_logits: params must be [rows]", false});
    const std::int64_t rows = _index_item(args[1], 0);
    // The upper bound keeps the plain products below small (at most 256 * 8 = 2048 inputs and 256
    // * 3 = 768 logits), which is why they need no checked_count.
    if (rows < 1 || rows > 256)
      throw Refusal("mlp_forward_logits: rows must be in [1, 256], got " + std::to_string(rows));
    {
      Unlocked nogil;
      Buffers call(kArgs, "mlp_forward_logits");
      const std::vector<float> x = listed_copy_f32(call, a[0], rows * 8);
      const std::vector<float> W1 = listed_copy_f32(call, a[1], 128);
      const std::vector<float> b1 = listed_copy_f32(call, a[2], 16);
      const std::vector<float> W2 = listed_copy_f32(call, a[3], 48);
      const std::vector<float> b2 = listed_copy_f32(call, a[4], 3);
      std::vector<float> h = gh::gemm_host_rows(x, W1, 1, rows, 16, 8, false);
      // Checked before the bias and activation are applied, so the refusal names the projection
      // that produced the value, and the caller's buffer is still untouched.
      _finite(h, "mlp_forward_logits: the first projection");
      h = mo::host_mlp_bias_activation(h, b1, rows, 16, 1);
      std::vector<float> z = gh::gemm_host_rows(h, W2, 1, rows, 3, 16, false);
      _finite(z, "mlp_forward_logits: the second projection");
      z = mo::host_mlp_bias_activation(z, b2, rows, 3, 0);
      write_listed(call, a[5], z, rows * 3);
    }
    return PyLong_FromSsize_t(rows * 3);
  });
}

}  // namespace deruzo_nets
