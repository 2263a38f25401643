// Entries of the graph algorithms: PageRank, connected components, label propagation.
#include <bit>

#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/cc_sparse.hpp"
#include "x_neighbors/graph_host.hpp"
#include "x_neighbors/lp_knn.hpp"
#include "x_neighbors/pr_host.hpp"

namespace deruzo_proximity {

namespace cc = deruzo::x_neighbors::cc_sparse;
namespace lp = deruzo::x_neighbors::lp_knn;
using deruzo::bindings::Unlocked;
using deruzo::core::Placement;
using deruzo::core::PlacedScope;

PyObject* pr_csr_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    std::int64_t a[7], z[10];
    for (Py_ssize_t i = 0; i < 7; ++i) a[i] = _a(addrs, i);
    for (Py_ssize_t i = 0; i < 10; ++i) z[i] = _n(sizes, i);
    const float alpha = _f(floats, 0);
    const std::int64_t n = z[0], nnz = z[1];
    fits("xn_pr_csr", n, 1, 8);
    fits("xn_pr_csr", nnz, 2, 8);  // two int64 sort keys per entry
    Unlocked nogil;
    // The start, personalisation and dangling vectors are read unless asked uniform; the
    // ranks are written last, after every read.
    Placement placed;
    placed.read(at<const std::int32_t>(a[0]), n + 1).read(at<const std::int32_t>(a[1]), nnz);
    placed.read(at<const float>(a[2]), z[2] != 0 ? nnz : 0);
    if (z[7] != 0)
      placed.write(at<float>(a[3]), n);
    else
      placed.update(at<float>(a[3]), n);
    placed.read(at<const float>(a[4]), z[8] != 0 ? 0 : n).read(at<const float>(a[5]), z[9] != 0 ? 0 : n);
    placed.write(at<std::int32_t>(a[6]), 2);
    const PlacedScope scope(placed);
    deruzo::x_neighbors::graph_host::op_pr_csr(
        at<const std::int32_t>(a[0]), at<const std::int32_t>(a[1]), at<const float>(a[2]), at<float>(a[3]),
        at<const float>(a[4]), at<const float>(a[5]), at<std::int32_t>(a[6]), n, nnz, z[2], z[3], z[4], z[5], z[6],
        z[7], z[8], z[9], alpha);
  });
}

PyObject* pr_iterate_sparse_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t m = _a(addrs, 0), ranks = _a(addrs, 1), pers = _a(addrs, 2), dang = _a(addrs, 3),
                       info = _a(addrs, 4);
    const std::int64_t n = _n(sizes, 0), max_iter = _n(sizes, 1), hi = _n(sizes, 2), lo = _n(sizes, 3),
                       unweighted = _n(sizes, 4);
    const float alpha = _f(floats, 0);
    fits("xn_pr_iterate_sparse", n, n);
    fits("xn_pr_iterate_sparse", n, 1, 8);
    const double tol =
        std::bit_cast<double>((static_cast<std::uint64_t>(hi) << 32) + static_cast<std::uint64_t>(lo));
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(m), n * n).update(at<float>(ranks), n).read(at<const float>(pers), n);
    placed.read(at<const float>(dang), n).write(at<std::int32_t>(info), 2);
    const PlacedScope scope(placed);
    deruzo::x_neighbors::graph_host::pr_iterate_cpu(at<const float>(m), at<float>(ranks), at<const float>(pers),
                                                    at<const float>(dang), at<std::int32_t>(info), n, max_iter,
                                                    tol, unweighted, alpha);
  });
}

PyObject* pr_iterate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t m = _a(addrs, 0), ranks = _a(addrs, 1), pers = _a(addrs, 2), dang = _a(addrs, 3),
                       flags = _a(addrs, 4), info = _a(addrs, 5);
    const std::int64_t n = _n(sizes, 0), max_iter = _n(sizes, 1), hi = _n(sizes, 2), lo = _n(sizes, 3);
    const float alpha = _f(floats, 0);
    fits("xn_pr_iterate", n, n);
    fits("xn_pr_iterate", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(m), n * n).update(at<float>(ranks), n).read(at<const float>(pers), n);
    placed.read(at<const float>(dang), n).read(at<const std::int32_t>(flags), n).write(at<std::int32_t>(info), 2);
    const PlacedScope scope(placed);
    deruzo::x_neighbors::pr_host::op_pr_iterate(at<const float>(m), at<float>(ranks), at<const float>(pers),
                                                at<const float>(dang), at<const std::int32_t>(flags),
                                                at<std::int32_t>(info), n, max_iter, hi, lo, alpha);
  });
}

PyObject* cc_iterate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t m = _a(addrs, 0), labels = _a(addrs, 1), rounds = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_cc_iterate", n, n);
    fits("xn_cc_iterate", n, 1, 8);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(m), n * n).update(at<std::int32_t>(labels), n).write(at<std::uint32_t>(rounds), 1);
    const PlacedScope scope(placed);
    cc::cc_iterate_dense(at<const float>(m), at<std::int32_t>(labels), at<std::uint32_t>(rounds), n);
  });
}

PyObject* cc_iterate_csr_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t rp = _a(addrs, 0), cols = _a(addrs, 1), labels = _a(addrs, 2), rounds = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), nnz = _n(sizes, 1);
    fits("xn_cc_iterate_csr", n, 1, 8);  // the row pointers are held as int64 beside the caller's
    fits("xn_cc_iterate_csr", nnz, 1, 8);
    Unlocked nogil;
    // The columns are read up to the last row pointer, at most nnz.
    Placement placed;
    placed.read(at<const std::int32_t>(rp), n + 1).read(at<const std::int32_t>(cols), nnz);
    placed.update(at<std::int32_t>(labels), n).write(at<std::uint32_t>(rounds), 1);
    const PlacedScope scope(placed);
    cc::cc_iterate_csr(at<const std::int32_t>(rp), at<const std::int32_t>(cols), at<std::int32_t>(labels),
                       at<std::uint32_t>(rounds), n, nnz);
  });
}

PyObject* lp_knn_graph_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t nb = _a(addrs, 0), idx = _a(addrs, 1), w = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), n_ref = _n(sizes, 1), k = _n(sizes, 2), variant = _n(sizes, 3);
    fits("xn_lp_knn_graph", n, k);
    fits("xn_lp_knn_graph", n, 1, 8);
    if (variant == 1) fits("xn_lp_knn_graph", n_ref, 1);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const std::int32_t>(nb), n * k).write(at<std::int32_t>(idx), n * k).write(at<float>(w), n * k);
    const PlacedScope scope(placed);
    const Held<std::int32_t> listed(scope, at<const std::int32_t>(nb), n * k);
    lp::op_lp_knn_graph(listed.get(), at<std::int32_t>(idx), at<float>(w), n, n_ref, k, variant);
  });
}

PyObject* lp_knn_product_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t idx = _a(addrs, 0), w = _a(addrs, 1), y = _a(addrs, 2), out = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), n_ref = _n(sizes, 1), k = _n(sizes, 2), C = _n(sizes, 3);
    fits("xn_lp_knn_product", n, k);
    fits("xn_lp_knn_product", n, C);
    fits("xn_lp_knn_product", n_ref, C);
    fits("xn_lp_knn_product", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const std::int32_t>(idx), n * k).read(at<const float>(w), n * k).read(at<const float>(y), n_ref * C);
    placed.write(at<float>(out), n * C);
    const PlacedScope scope(placed);
    const Held<std::int32_t> listed(scope, at<const std::int32_t>(idx), n * k);
    lp::op_lp_knn_product(listed.get(), at<const float>(w), at<const float>(y), at<float>(out), n, n_ref, k, C);
  });
}

PyObject* lp_iterate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t W = _a(addrs, 0), F = _a(addrs, 1), Y = _a(addrs, 2), mask = _a(addrs, 3), stats = _a(addrs, 4);
    const std::int64_t n = _n(sizes, 0), C = _n(sizes, 1), max_iter = _n(sizes, 2), spreading = _n(sizes, 3),
                       hi = _n(sizes, 4), lo = _n(sizes, 5);
    const float alpha = _f(floats, 0);
    fits("xn_lp_iterate", n, n);
    fits("xn_lp_iterate", n, C);
    fits("xn_lp_iterate", n, 1);
    Unlocked nogil;
    // F is read whole at the start and written whole at the end.
    Placement placed;
    placed.read(at<const float>(W), n * n).update(at<float>(F), n * C).read(at<const float>(Y), n * C);
    placed.read(at<const std::int32_t>(mask), n).write(at<std::int32_t>(stats), 2);
    const PlacedScope scope(placed);
    lp::op_lp_iterate(at<const float>(W), at<float>(F), at<const float>(Y), at<const std::int32_t>(mask),
                      at<std::int32_t>(stats), n, C, max_iter, spreading, hi, lo, alpha);
  });
}

PyObject* lp_iterate_knn_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t idx = _a(addrs, 0), w = _a(addrs, 1), F = _a(addrs, 2), Y = _a(addrs, 3), mask = _a(addrs, 4),
                       stats = _a(addrs, 5);
    const std::int64_t n = _n(sizes, 0), k = _n(sizes, 1), C = _n(sizes, 2), max_iter = _n(sizes, 3),
                       spreading = _n(sizes, 4), hi = _n(sizes, 5), lo = _n(sizes, 6);
    const float alpha = _f(floats, 0);
    fits("xn_lp_iterate_knn", n, k);
    fits("xn_lp_iterate_knn", n, C);
    fits("xn_lp_iterate_knn", n, 1);
    Unlocked nogil;
    // The neighbour lists are checked and used before F and stats, the only outputs, are
    // written at the end: read once as they are.
    Placement placed;
    placed.read(at<const std::int32_t>(idx), n * k).read(at<const float>(w), n * k);
    placed.update(at<float>(F), n * C).read(at<const float>(Y), n * C).read(at<const std::int32_t>(mask), n);
    placed.write(at<std::int32_t>(stats), 2);
    const PlacedScope scope(placed);
    lp::op_lp_iterate_knn(at<const std::int32_t>(idx), at<const float>(w), at<float>(F), at<const float>(Y),
                          at<const std::int32_t>(mask), at<std::int32_t>(stats), n, k, C, max_iter, spreading, hi,
                          lo, alpha);
  });
}

}  // namespace deruzo_proximity
