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
using deruzo::core::PlacedScope;

PyObject* pr_csr_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    // Seven addresses and ten sizes are copied out by position before the lock is released. z[0]
    // and z[1] are the vertex and entry counts; z[2], z[7], z[8] and z[9] also decide below which
    // buffers are read, so a shifted slot would change buffer lengths as well as op parameters.
    std::int64_t a[7], z[10];
    for (Py_ssize_t i = 0; i < 7; ++i) a[i] = _a(addrs, i);
    for (Py_ssize_t i = 0; i < 10; ++i) z[i] = _n(sizes, i);
    const float alpha = _f(floats, 0);
    const std::int64_t n = z[0], nnz = z[1];
    // Checked at eight bytes per vertex before n + 1 is formed for the row pointers.
    fits("xn_pr_csr", n, 1, 8);
    fits("xn_pr_csr", nnz, 2, 8);  // two int64 sort keys per entry
    Unlocked nogil;
    // The start, personalisation and dangling vectors are read unless asked uniform.
    Buffers call(kArgs, "xn_pr_csr");
    // Row pointers number one more than the rows, so even n = 0 needs one element; n = 4 needs 5.
    const std::int32_t* rp = call.at<const std::int32_t>(As::read, a[0], n + 1);
    const std::int32_t* cols = call.at<const std::int32_t>(As::read, a[1], nnz);
    // The weights count as read only when z[2] is nonzero; otherwise their length is 0, and the op
    // is given the same z[2].
    const float* w = call.at<const float>(As::read, a[2], z[2] != 0 ? nnz : 0);
    // If z[7] is zero the buffer holds the start vector and is both read and written, hence
    // update. Otherwise its old content is not used and it is a plain output.
    float* ranks = call.at<float>(z[7] != 0 ? As::write : As::update, a[3], n);
    // The sense is the opposite of the weights flag: a nonzero z[8] or z[9] means the vector is
    // not read.
    const float* pers = call.at<const float>(As::read, a[4], z[8] != 0 ? 0 : n);
    const float* dang = call.at<const float>(As::read, a[5], z[9] != 0 ? 0 : n);
    std::int32_t* info = call.at<std::int32_t>(As::write, a[6], 2);
    const PlacedScope scope(call.reads_first(deruzo::x_neighbors::graph_host::op_pr_csr_reads_first).placement());
    deruzo::x_neighbors::graph_host::op_pr_csr(rp, cols, w, ranks, pers, dang, info, n, nnz, z[2], z[3], z[4], z[5],
                                               z[6], z[7], z[8], z[9], alpha);
  });
}

PyObject* pr_iterate_sparse_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t m = _a(addrs, 0), ranks = _a(addrs, 1), pers = _a(addrs, 2), dang = _a(addrs, 3),
                       info = _a(addrs, 4);
    const std::int64_t n = _n(sizes, 0), max_iter = _n(sizes, 1), hi = _n(sizes, 2), lo = _n(sizes, 3),
                       unweighted = _n(sizes, 4);
    const float alpha = _f(floats, 0);
    const std::int64_t nn = fits("xn_pr_iterate_sparse", n, n);
    fits("xn_pr_iterate_sparse", n, 1, 8);
    // Rebuilds a double from its two 32-bit halves, so the tolerance arrives bit for bit through
    // integer slots. hi = 1072693248 (0x3FF00000) with lo = 0 gives 1.0. lo has to lie in 0 to
    // 2^32 - 1, because anything larger would carry into the high half.
    const double tol =
        std::bit_cast<double>((static_cast<std::uint64_t>(hi) << 32) + static_cast<std::uint64_t>(lo));
    Unlocked nogil;
    Buffers call(kArgs, "xn_pr_iterate_sparse");
    const float* M = call.at<const float>(As::read, m, nn);
    // Registered as update because the ranks are the starting point as well as the result. The
    // caller has to fill them before the call.
    float* r = call.at<float>(As::update, ranks, n);
    const float* p = call.at<const float>(As::read, pers, n);
    const float* dv = call.at<const float>(As::read, dang, n);
    std::int32_t* i = call.at<std::int32_t>(As::write, info, 2);
    const PlacedScope scope(call.reads_first(deruzo::x_neighbors::graph_host::pr_iterate_cpu_reads_first).placement());
    deruzo::x_neighbors::graph_host::pr_iterate_cpu(M, r, p, dv, i, n, max_iter, tol, unweighted, alpha);
  });
}

// Unlike pr_iterate_sparse_binding, this entry takes a per-vertex integer flags buffer and leaves
// the two tolerance halves, hi and lo, apart for the op. The addresses therefore shift: info sits
// in slot 5 here and in slot 4 there.
PyObject* pr_iterate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t m = _a(addrs, 0), ranks = _a(addrs, 1), pers = _a(addrs, 2), dang = _a(addrs, 3),
                       flags = _a(addrs, 4), info = _a(addrs, 5);
    const std::int64_t n = _n(sizes, 0), max_iter = _n(sizes, 1), hi = _n(sizes, 2), lo = _n(sizes, 3);
    const float alpha = _f(floats, 0);
    const std::int64_t nn = fits("xn_pr_iterate", n, n);
    fits("xn_pr_iterate", n, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_pr_iterate");
    const float* M = call.at<const float>(As::read, m, nn);
    float* r = call.at<float>(As::update, ranks, n);
    const float* p = call.at<const float>(As::read, pers, n);
    const float* dv = call.at<const float>(As::read, dang, n);
    const std::int32_t* f = call.at<const std::int32_t>(As::read, flags, n);
    std::int32_t* i = call.at<std::int32_t>(As::write, info, 2);
    // The flag handed over must be the one that belongs to the op called on the next line. A flag
    // borrowed from another op would describe a different read order to the placement.
    const PlacedScope scope(call.reads_first(deruzo::x_neighbors::pr_host::op_pr_iterate_reads_first).placement());
    deruzo::x_neighbors::pr_host::op_pr_iterate(M, r, p, dv, f, i, n, max_iter, hi, lo, alpha);
  });
}

PyObject* cc_iterate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t m = _a(addrs, 0), labels = _a(addrs, 1), rounds = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0);
    const std::int64_t nn = fits("xn_cc_iterate", n, n);
    // A second check on n alone, at eight bytes per vertex, since the n · n check above works with
    // the default element size.
    fits("xn_cc_iterate", n, 1, 8);
    Unlocked nogil;
    Buffers call(kArgs, "xn_cc_iterate");
    const float* M = call.at<const float>(As::read, m, nn);
    // The labels are read and then overwritten, so the caller supplies the starting labels in this
    // same buffer. The round count goes to a separate single unsigned value.
    std::int32_t* L = call.at<std::int32_t>(As::update, labels, n);
    std::uint32_t* R = call.at<std::uint32_t>(As::write, rounds, 1);
    const PlacedScope scope(call.reads_first(cc::cc_iterate_dense_reads_first).placement());
    cc::cc_iterate_dense(M, L, R, n);
  });
}

PyObject* cc_iterate_csr_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t rp = _a(addrs, 0), cols = _a(addrs, 1), labels = _a(addrs, 2), rounds = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), nnz = _n(sizes, 1);
    fits("xn_cc_iterate_csr", n, 1, 8);  // the row pointers are held as int64 beside the caller's
    // Bounds the entries on their own, because nnz comes from the caller and is not derived from
    // n.
    fits("xn_cc_iterate_csr", nnz, 1, 8);
    Unlocked nogil;
    // The columns are read up to the last row pointer, at most nnz.
    Buffers call(kArgs, "xn_cc_iterate_csr");
    const std::int32_t* R = call.at<const std::int32_t>(As::read, rp, n + 1);
    const std::int32_t* C = call.at<const std::int32_t>(As::read, cols, nnz);
    std::int32_t* L = call.at<std::int32_t>(As::update, labels, n);
    std::uint32_t* count = call.at<std::uint32_t>(As::write, rounds, 1);
    const PlacedScope scope(call.reads_first(cc::cc_iterate_csr_reads_first).placement());
    cc::cc_iterate_csr(R, C, L, count, n, nnz);
  });
}

PyObject* lp_knn_graph_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t nb = _a(addrs, 0), idx = _a(addrs, 1), w = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), n_ref = _n(sizes, 1), k = _n(sizes, 2), variant = _n(sizes, 3);
    const std::int64_t nk = fits("xn_lp_knn_graph", n, k);
    fits("xn_lp_knn_graph", n, 1, 8);
    // The reference count is checked for variant 1 alone. It sizes no buffer in this entry: the
    // neighbours, indices and weights all hold n · k elements, so n = 1000 and k = 7 give 7000
    // each.
    if (variant == 1) fits("xn_lp_knn_graph", n_ref, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_lp_knn_graph");
    const std::int32_t* N = call.at<const std::int32_t>(As::read, nb, nk);
    std::int32_t* I = call.at<std::int32_t>(As::write, idx, nk);
    float* W = call.at<float>(As::write, w, nk);
    const PlacedScope scope(call.placement());
    // The op reads the neighbours through this holder and not through N, so writing the indices or
    // weights over the caller's list does not disturb what is still to be read.
    const Held<std::int32_t> listed(scope, N, nk);
    lp::op_lp_knn_graph(listed.get(), I, W, n, n_ref, k, variant);
  });
}

PyObject* lp_knn_product_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t idx = _a(addrs, 0), w = _a(addrs, 1), y = _a(addrs, 2), out = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), n_ref = _n(sizes, 1), k = _n(sizes, 2), C = _n(sizes, 3);
    // Three separate products, as the shapes differ: lists and weights are n × k, Y is n_ref × C
    // and the output n × C. With n = 1000, n_ref = 500, k = 7, C = 3 they hold 7000, 1500 and 3000
    // elements.
    const std::int64_t nk = fits("xn_lp_knn_product", n, k);
    const std::int64_t nC = fits("xn_lp_knn_product", n, C);
    const std::int64_t refC = fits("xn_lp_knn_product", n_ref, C);
    fits("xn_lp_knn_product", n, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_lp_knn_product");
    const std::int32_t* I = call.at<const std::int32_t>(As::read, idx, nk);
    const float* W = call.at<const float>(As::read, w, nk);
    const float* Y = call.at<const float>(As::read, y, refC);
    float* O = call.at<float>(As::write, out, nC);
    const PlacedScope scope(call.placement());
    // Held for the same reason as in lp_knn_graph_binding: the listed neighbours select rows of Y,
    // so they must not change while the output is being written.
    const Held<std::int32_t> listed(scope, I, nk);
    lp::op_lp_knn_product(listed.get(), W, Y, O, n, n_ref, k, C);
  });
}

// W is n × n, F and Y are n × C, and the mask has one integer per row. F carries the starting
// labels in and the result out, while Y is only read, so the two need separate storage if the
// caller wants Y kept.
PyObject* lp_iterate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t W = _a(addrs, 0), F = _a(addrs, 1), Y = _a(addrs, 2), mask = _a(addrs, 3), stats = _a(addrs, 4);
    const std::int64_t n = _n(sizes, 0), C = _n(sizes, 1), max_iter = _n(sizes, 2), spreading = _n(sizes, 3),
                       hi = _n(sizes, 4), lo = _n(sizes, 5);
    const float alpha = _f(floats, 0);
    const std::int64_t nn = fits("xn_lp_iterate", n, n);
    const std::int64_t nC = fits("xn_lp_iterate", n, C);
    fits("xn_lp_iterate", n, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_lp_iterate");
    const float* w = call.at<const float>(As::read, W, nn);
    float* f = call.at<float>(As::update, F, nC);
    const float* y = call.at<const float>(As::read, Y, nC);
    const std::int32_t* m = call.at<const std::int32_t>(As::read, mask, n);
    std::int32_t* st = call.at<std::int32_t>(As::write, stats, 2);
    const PlacedScope scope(call.reads_first(lp::op_lp_iterate_reads_first).placement());
    // hi and lo are passed on as two integers, not joined into a double as
    // pr_iterate_sparse_binding does.
    lp::op_lp_iterate(w, f, y, m, st, n, C, max_iter, spreading, hi, lo, alpha);
  });
}

// The neighbour-list counterpart of lp_iterate_binding: the n × n matrix is replaced by n × k
// indices and weights. For n = 10000 and k = 7 that is 70000 elements in each instead of
// 100000000. k takes the second size slot, so C and the sizes after it move up by one.
PyObject* lp_iterate_knn_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t idx = _a(addrs, 0), w = _a(addrs, 1), F = _a(addrs, 2), Y = _a(addrs, 3), mask = _a(addrs, 4),
                       stats = _a(addrs, 5);
    const std::int64_t n = _n(sizes, 0), k = _n(sizes, 1), C = _n(sizes, 2), max_iter = _n(sizes, 3),
                       spreading = _n(sizes, 4), hi = _n(sizes, 5), lo = _n(sizes, 6);
    const float alpha = _f(floats, 0);
    const std::int64_t nk = fits("xn_lp_iterate_knn", n, k);
    const std::int64_t nC = fits("xn_lp_iterate_knn", n, C);
    fits("xn_lp_iterate_knn", n, 1);
    Unlocked nogil;
    // The neighbour lists are read once, as they are.
    Buffers call(kArgs, "xn_lp_iterate_knn");
    const std::int32_t* I = call.at<const std::int32_t>(As::read, idx, nk);
    const float* W = call.at<const float>(As::read, w, nk);
    float* f = call.at<float>(As::update, F, nC);
    const float* y = call.at<const float>(As::read, Y, nC);
    const std::int32_t* m = call.at<const std::int32_t>(As::read, mask, n);
    std::int32_t* st = call.at<std::int32_t>(As::write, stats, 2);
    const PlacedScope scope(call.reads_first(lp::op_lp_iterate_knn_reads_first).placement());
    lp::op_lp_iterate_knn(I, W, f, y, m, st, n, k, C, max_iter, spreading, hi, lo, alpha);
  });
}

}  // namespace deruzo_proximity
