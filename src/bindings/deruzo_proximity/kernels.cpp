// Entries of the kernel matrices, the blocked kernel product and the elementwise maps.
#include <algorithm>

#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/iter_host.hpp"

namespace deruzo_proximity {

namespace ops = deruzo::x_neighbors::host_ops;
namespace iter = deruzo::x_neighbors::iter_host;
using deruzo::bindings::Unlocked;
using deruzo::core::Placement;
using deruzo::core::PlacedScope;

PyObject* kernel_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1), out = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), d = _n(sizes, 2), kind = _n(sizes, 3);
    const float gamma = _f(floats, 0), coef0 = _f(floats, 1);
    const std::int64_t degree = _n(sizes, 4);
    fits("xn_kernel", n, d);
    fits("xn_kernel", m, d);
    fits("xn_kernel", n, m);
    fits("xn_kernel", m / 16 + (m % 16 != 0), d, 64);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(x), n * d).read(at<const float>(y), m * d).write(at<float>(out), n * m);
    const PlacedScope scope(placed);
    ops::op_kernel(at<const float>(x), at<const float>(y), at<float>(out), n, m, d, kind, gamma, coef0, degree,
                   scope.shared());
  });
}

PyObject* kernel_matmul_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1), v = _a(addrs, 2), out = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), d = _n(sizes, 2), c = _n(sizes, 3);
    const std::int64_t kind = _n(sizes, 4), degree = _n(sizes, 5);
    const float gamma = _f(floats, 0), coef0 = _f(floats, 1);
    const char* name = "xn_kernel_matmul";
    fits(name, n, d);
    fits(name, m, d);
    fits(name, m, c);
    fits(name, n, c);
    fits(name, m / 16 + (m % 16 != 0), d, 64);
    fits(name, iter::kernel_block_rows(n, m), std::max<std::int64_t>(m, 1));
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(x), n * d).read(at<const float>(y), m * d).read(at<const float>(v), m * c);
    placed.write(at<float>(out), n * c);
    const PlacedScope scope(placed);
    iter::op_kernel_matmul(at<const float>(x), at<const float>(y), at<const float>(v), at<float>(out), n, m, d, c,
                           kind, degree, gamma, coef0, scope.shared());
  });
}

PyObject* unary_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t in = _a(addrs, 0), out = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), code = _n(sizes, 1);
    const float a = _f(floats, 0), b = _f(floats, 1);
    fits("xn_unary", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.lane_read(at<const float>(in), n).lane_write(at<float>(out), n);
    const PlacedScope scope(placed);
    ops::op_unary(at<const float>(in), at<float>(out), n, code, a, b);
  });
}

}  // namespace deruzo_proximity
