// Entries of the kernel PCA steps and the symmetric eigen-decomposition.
#include <string>

#include "bindings/deruzo_proximity/module.hpp"
#include "common/refusal.hpp"
#include "x_neighbors/kpca_host.hpp"

namespace deruzo_proximity {

namespace kp = deruzo::x_neighbors::kpca_host;
using deruzo::Refusal;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

// Runs the kernel PCA steps and the eigen-decomposition on caller memory, the results landing in
// the caller's output buffers. The centering, scaling and division entries take their buffer
// extents from footprint functions kept with the operations; the others compute the counts here.
// The transform also narrows its listing to the buffers a given call really needs. The
// eigen-decomposition handles its own arity check and lock scope, because it returns a number
// instead of None.
PyObject* kpca_center_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t K = _a(addrs, 0), cm = _a(addrs, 1), rm = _a(addrs, 2), g = _a(addrs, 3), out = _a(addrs, 4);
    const std::int64_t R = _n(sizes, 0), C = _n(sizes, 1);
    // The product is discarded because only the refusal matters: it must come before the
    // footprint, which gets the same R and C. R = 2^31 with C = 2^30 gives 2^61 elements, which
    // fits, but at 4 bytes each that is 2^63, one past the int64 maximum, so it is refused.
    fits("xn_kpca_center", R, C);
    Unlocked nogil;
    const kp::KpcaCenterFootprint f = kp::kpca_center_footprint(R, C);
    Buffers call(kArgs, "xn_kpca_center");
    const float* kern = call.at<const float>(K, f.K);
    const float* col_means = call.at<const float>(cm, f.cm);
    const float* row_means = call.at<const float>(rm, f.rm);
    const float* grand = call.at<const float>(g, f.g);
    float* o = call.at<float>(out, f.out);
    const PlacedScope scope(call.placement());
    kp::op_kpca_center(kern, col_means, row_means, grand, o, R, C);
  });
}

PyObject* scale_div_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), out = _a(addrs, 1);
    const std::int64_t N = _n(sizes, 0);
    const float s = _f(floats, 0);
    fits("xn_scale_div", N, 1);
    Unlocked nogil;
    const kp::ScaleDivFootprint f = kp::scale_div_footprint(N);
    Buffers call(kArgs, "xn_scale_div");
    const float* X = call.at<const float>(x, f.x);
    float* o = call.at<float>(out, f.out);
    const PlacedScope scope(call.placement());
    kp::op_scale_div(X, o, N, s);
  });
}

PyObject* svd_flip_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t U = _a(addrs, 0);
    const std::int64_t m = _n(sizes, 0), k = _n(sizes, 1);
    const std::int64_t mk = fits("xn_svd_flip", m, k);
    Unlocked nogil;
    Buffers call(kArgs, "xn_svd_flip");
    // The one buffer is both input and output, so it is listed once as an update; the signs are
    // changed in place and no separate result is written.
    float* u = call.at<float>(As::update, U, mk);
    const PlacedScope scope(call.placement());
    kp::op_svd_flip(u, m, k);
  });
}

PyObject* kpca_alpha_scale_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), lam = _a(addrs, 1), out = _a(addrs, 2);
    const std::int64_t R = _n(sizes, 0), C = _n(sizes, 1), mode = _n(sizes, 2);
    fits("xn_kpca_alpha_scale", R, C);
    Unlocked nogil;
    const kp::KpcaAlphaScaleFootprint f = kp::kpca_alpha_scale_footprint(R, C);
    Buffers call(kArgs, "xn_kpca_alpha_scale");
    const float* alphas = call.at<const float>(A, f.A);
    const float* lambdas = call.at<const float>(lam, f.lam);
    float* o = call.at<float>(out, f.out);
    const PlacedScope scope(call.placement());
    // mode is handed on as read; the only check made on it here is the one in _n, which refuses
    // negatives.
    kp::op_kpca_alpha_scale(alphas, lambdas, o, R, C, mode);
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
    // For kind 100 each row of Q already holds kernel values against the nf fit rows, so its width
    // d has to equal nf. The test comes before the size products, so a mismatch is reported ahead
    // of an overflow.
    if (kind == 100 && d != nf)
      throw Refusal(std::string(name) + ": kernel kind 100 needs d == nf, got d=" + std::to_string(d) +
                    ", nf=" + std::to_string(nf));
    const std::int64_t qd = fits(name, nq, d);
    const std::int64_t fd = fits(name, nf, d);
    const std::int64_t fk = fits(name, nf, k);
    const std::int64_t qk = fits(name, nq, k);
    fits(name, nf / 16 + (nf % 16 != 0), d, 64);
    // The block of kernel rows is counted at 8 bytes per element, twice the size of the float32
    // inputs.
    fits(name, kp::kpca_block_rows(nq, nf), nf, 8);
    Unlocked nogil;
    // Kind 100 takes the kernel rows from Q and reads no fit rows.
    const bool work = nq >= 1 && k >= 1;
    Buffers call(kArgs, name);
    // With nq = 0 or k = 0 there are no scores to produce, so every input is listed with a count
    // of 0. For nq = 0, nf = 5, d = 3, k = 2 the fit rows would hold 15 values, yet none are
    // claimed.
    const float* queries = call.at<const float>(As::read, Q, work ? qd : 0);
    // Kind 100 claims nothing here even when there is work, so an output lying over X does not
    // count as meeting an input.
    const float* fit = call.at<const float>(As::read, X, work && kind != 100 ? fd : 0);
    const float* col_means = call.at<const float>(As::read, cm, work ? nf : 0);
    const float* grand = call.at<const float>(As::read, g, work ? 1 : 0);
    const float* alphas = call.at<const float>(As::read, P, work ? fk : 0);
    // Needs no work test: qk is nq * k and is already 0 when either factor is 0.
    float* scores = call.at<float>(As::write, Y, qk);
    const PlacedScope scope(call.placement());
    kp::op_kpca_transform(queries, fit, col_means, grand, alphas, scores, nq, nf, d, k, kind, degree, gamma, coef0,
                          div, form_of(scope));
  });
}

// Returns 0; the lock is held for the n >= 1 test and released for the rest.
PyObject* eigh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Calls guarded directly since compute_entry would return None. Three sequences are still
  // required, although the third is never read.
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 3);
    const std::int64_t A = _a(args[0], 0), w = _a(args[0], 1), V = _a(args[0], 2);
    const std::int64_t n = _n(args[1], 0);
    if (n < 1) throw Refusal("x_neighbors: eigh needs n >= 1");
    {
      // The inner block ends this guard before the return statement, because PyLong_FromLong
      // creates a Python object and needs the interpreter lock held.
      Unlocked nogil;
      // Past 46340 rows the decomposition refuses before it reads anything.
      const std::int64_t cells = n <= 46340 ? n * n : 0;
      // When cells is 0 all three buffers are listed as empty. The bound also keeps n * n from
      // overflowing: 46340 squared is 2147395600, just under the int32 maximum of 2147483647,
      // while 46341 squared is above it.
      Buffers call(kArgs, "x_neighbors eigh");
      const float* a = call.at<const float>(As::read, A, cells);
      float* values = call.at<float>(As::write, w, cells >= 1 ? n : 0);
      float* vectors = call.at<float>(As::write, V, cells);
      // The constant kept beside op_eigh must reach the listing before placement is asked for, so
      // that placement can take it into account. It has to be kept in step with op_eigh.
      const PlacedScope scope(call.reads_first(kp::op_eigh_reads_first).placement());
      kp::op_eigh(a, values, vectors, n);
    }
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_proximity
