// Entries of the kernel matrices, the blocked kernel product and the elementwise maps.
#include <algorithm>

#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/iter_host.hpp"

namespace deruzo_proximity {

namespace ops = deruzo::x_neighbors::host_ops;
namespace iter = deruzo::x_neighbors::iter_host;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

// Reads addresses, sizes and floats from the Python slots, then runs one numeric operation
// straight on the caller's memory. Size products are checked while the interpreter lock is still
// held; after its release the buffers are listed, and placement is worked out from the finished
// list. The two kernel entries turn that placement into the form their operation runs in, while
// the elementwise map depends on the scope object alone.
PyObject* kernel_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1), out = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), d = _n(sizes, 2), kind = _n(sizes, 3);
    const float gamma = _f(floats, 0), coef0 = _f(floats, 1);
    const std::int64_t degree = _n(sizes, 4);
    const std::int64_t nd = fits("xn_kernel", n, d);
    const std::int64_t md = fits("xn_kernel", m, d);
    const std::int64_t nm = fits("xn_kernel", n, m);
    fits("xn_kernel", m / 16 + (m % 16 != 0), d, 64);
    Unlocked nogil;
    Buffers call(kArgs, "xn_kernel");
    const float* X = call.at<const float>(As::read, x, nd);
    const float* Y = call.at<const float>(As::read, y, md);
    float* K = call.at<float>(As::write, out, nm);
    const PlacedScope scope(call.placement());
    ops::op_kernel(X, Y, K, n, m, d, kind, gamma, coef0, degree, form_of(scope));
  });
}

PyObject* kernel_matmul_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1), v = _a(addrs, 2), out = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), d = _n(sizes, 2), c = _n(sizes, 3);
    const std::int64_t kind = _n(sizes, 4), degree = _n(sizes, 5);
    const float gamma = _f(floats, 0), coef0 = _f(floats, 1);
    const char* name = "xn_kernel_matmul";
    const std::int64_t nd = fits(name, n, d);
    const std::int64_t md = fits(name, m, d);
    const std::int64_t mc = fits(name, m, c);
    const std::int64_t nc = fits(name, n, c);
    // Working memory is counted in blocks of 16 rows of Y at 64 bytes per column, a partial block
    // counting as a whole one: m = 33 gives 33 / 16 + 1 = 3. Testing the remainder avoids m + 15,
    // which could overflow for a huge m.
    fits(name, m / 16 + (m % 16 != 0), d, 64);
    // With m = 0 the block is counted as one column wide, so the block height itself still has to
    // fit.
    fits(name, iter::kernel_block_rows(n, m), std::max<std::int64_t>(m, 1));
    Unlocked nogil;
    Buffers call(kArgs, name);
    const float* X = call.at<const float>(As::read, x, nd);
    const float* Y = call.at<const float>(As::read, y, md);
    const float* V = call.at<const float>(As::read, v, mc);
    float* KV = call.at<float>(As::write, out, nc);
    const PlacedScope scope(call.placement());
    iter::op_kernel_matmul(X, Y, V, KV, n, m, d, c, kind, degree, gamma, coef0, form_of(scope));
  });
}

PyObject* unary_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t in = _a(addrs, 0), out = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), code = _n(sizes, 1);
    const float a = _f(floats, 0), b = _f(floats, 1);
    fits("xn_unary", n, 1);
    Unlocked nogil;
    // The listing below takes its extents from this footprint instead of an As mode and a count,
    // so a change to what op_unary touches has to be matched in unary_footprint.
    const ops::UnaryFootprint f = ops::unary_footprint(n);
    Buffers call(kArgs, "xn_unary");
    const float* src = call.at<const float>(in, f.in);
    float* dst = call.at<float>(out, f.out);
    // Not passed to op_unary, but it has to stay alive until the operation returns.
    const PlacedScope scope(call.placement());
    ops::op_unary(src, dst, n, code, a, b);
  });
}

}  // namespace deruzo_proximity
