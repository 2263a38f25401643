// Entries of the kernel PCA steps and the symmetric eigen-decomposition.
#include <string>

#include "bindings/deruzo_proximity/module.hpp"
#include "common/refusal.hpp"
#include "x_neighbors/kpca_host.hpp"

namespace deruzo_proximity {

namespace kp = deruzo::x_neighbors::kpca_host;
using deruzo::Refusal;
using deruzo::bindings::Unlocked;
using deruzo::core::Placement;
using deruzo::core::PlacedScope;

PyObject* kpca_center_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t K = _a(addrs, 0), cm = _a(addrs, 1), rm = _a(addrs, 2), g = _a(addrs, 3), out = _a(addrs, 4);
    const std::int64_t R = _n(sizes, 0), C = _n(sizes, 1);
    fits("xn_kpca_center", R, C);
    Unlocked nogil;
    // Cell i of out from cell i of K, its column's and its row's means and the grand mean.
    const std::int64_t cells = C >= 1 ? R * C : 0;
    Placement placed;
    placed.lane_read(at<const float>(K), cells).read(at<const float>(cm), cells >= 1 ? C : 0);
    placed.read(at<const float>(rm), cells >= 1 ? R : 0).read(at<const float>(g), cells >= 1 ? 1 : 0);
    placed.lane_write(at<float>(out), cells);
    const PlacedScope scope(placed);
    kp::op_kpca_center(at<const float>(K), at<const float>(cm), at<const float>(rm), at<const float>(g),
                       at<float>(out), R, C);
  });
}

PyObject* scale_div_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), out = _a(addrs, 1);
    const std::int64_t N = _n(sizes, 0);
    const float s = _f(floats, 0);
    fits("xn_scale_div", N, 1);
    Unlocked nogil;
    Placement placed;
    placed.lane_read(at<const float>(x), N).lane_write(at<float>(out), N);
    const PlacedScope scope(placed);
    kp::op_scale_div(at<const float>(x), at<float>(out), N, s);
  });
}

PyObject* svd_flip_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t U = _a(addrs, 0);
    const std::int64_t m = _n(sizes, 0), k = _n(sizes, 1);
    fits("xn_svd_flip", m, k);
    Unlocked nogil;
    Placement placed;
    placed.update(at<float>(U), m * k);
    const PlacedScope scope(placed);
    kp::op_svd_flip(at<float>(U), m, k);
  });
}

PyObject* kpca_alpha_scale_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), lam = _a(addrs, 1), out = _a(addrs, 2);
    const std::int64_t R = _n(sizes, 0), C = _n(sizes, 1), mode = _n(sizes, 2);
    fits("xn_kpca_alpha_scale", R, C);
    Unlocked nogil;
    const std::int64_t cells = C >= 1 ? R * C : 0;
    Placement placed;
    placed.lane_read(at<const float>(A), cells).read(at<const float>(lam), cells >= 1 ? C : 0);
    placed.lane_write(at<float>(out), cells);
    const PlacedScope scope(placed);
    kp::op_kpca_alpha_scale(at<const float>(A), at<const float>(lam), at<float>(out), R, C, mode);
  });
}

PyObject* kpca_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t Q = _a(addrs, 0), X = _a(addrs, 1), cm = _a(addrs, 2), g = _a(addrs, 3), P = _a(addrs, 4),
                       Y = _a(addrs, 5);
    const std::int64_t nq = _n(sizes, 0), nf = _n(sizes, 1), d = _n(sizes, 2), k = _n(sizes, 3),
                       kind = _n(sizes, 4), degree = _n(sizes, 5);
    const float gamma = _f(floats, 0), coef0 = _f(floats, 1), div = _f(floats, 2);
    const char* name = "xn_kpca_transform";
    if (kind == 100 && d != nf)
      throw Refusal(std::string(name) + ": kernel kind 100 needs d == nf, got d=" + std::to_string(d) +
                    ", nf=" + std::to_string(nf));
    fits(name, nq, d);
    fits(name, nf, d);
    fits(name, nf, k);
    fits(name, nq, k);
    fits(name, nf / 16 + (nf % 16 != 0), d, 64);
    fits(name, kp::kpca_block_rows(nq, nf), nf, 8);
    Unlocked nogil;
    // Kind 100 takes the kernel rows from Q and reads no fit rows.
    const bool work = nq >= 1 && k >= 1;
    Placement placed;
    placed.read(at<const float>(Q), work ? nq * d : 0).read(at<const float>(X), work && kind != 100 ? nf * d : 0);
    placed.read(at<const float>(cm), work ? nf : 0).read(at<const float>(g), work ? 1 : 0);
    placed.read(at<const float>(P), work ? nf * k : 0).write(at<float>(Y), nq * k);
    const PlacedScope scope(placed);
    kp::op_kpca_transform(at<const float>(Q), at<const float>(X), at<const float>(cm), at<const float>(g),
                          at<const float>(P), at<float>(Y), nq, nf, d, k, kind, degree, gamma, coef0, div,
                          scope.shared());
  });
}

// Returns 0; the lock is held for the n >= 1 test and released for the rest.
PyObject* eigh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 3);
    const std::int64_t A = _a(args[0], 0), w = _a(args[0], 1), V = _a(args[0], 2);
    const std::int64_t n = _n(args[1], 0);
    if (n < 1) throw Refusal("x_neighbors: eigh needs n >= 1");
    {
      Unlocked nogil;
      // Past 46340 rows the decomposition refuses before it reads anything.
      const std::int64_t cells = n <= 46340 ? n * n : 0;
      Placement placed;
      placed.read(at<const float>(A), cells).write(at<float>(w), cells >= 1 ? n : 0).write(at<float>(V), cells);
      const PlacedScope scope(placed);
      kp::op_eigh(at<const float>(A), at<float>(w), at<float>(V), n);
    }
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_proximity
