// Entries of Louvain community detection, dense and CSR.
#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/graph_lv.hpp"

namespace deruzo_proximity {

using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

// Runs Louvain on a graph given either as a dense n by n matrix or as CSR arrays, writing one
// int32 label per node and two float statistics. Both entries check their working memory as well
// as their buffers before releasing the lock, and both hand the listing a constant belonging to
// the operation before asking for placement.
PyObject* louvain_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t adj = _a(addrs, 0), labels = _a(addrs, 1), stats = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), max_levels = _n(sizes, 1);
    const float resolution = _f(floats, 0), tol = _f(floats, 1);
    const std::int64_t nn = fits("xn_louvain", n, n);
    fits("xn_louvain", n, 1, 8);
    Unlocked nogil;
    Buffers call(kArgs, "xn_louvain");
    const float* A = call.at<const float>(As::read, adj, nn);
    std::int32_t* L = call.at<std::int32_t>(As::write, labels, n);
    float* S = call.at<float>(As::write, stats, 2);
    const PlacedScope scope(call.reads_first(deruzo::x_neighbors::graph_host::op_louvain_reads_first).placement());
    deruzo::x_neighbors::graph_host::op_louvain(A, L, S, n, max_levels, resolution, tol);
  });
}

PyObject* louvain_csr_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    std::int64_t a[5], z[4];
    for (Py_ssize_t i = 0; i < 5; ++i) a[i] = _a(addrs, i);
    for (Py_ssize_t i = 0; i < 4; ++i) z[i] = _n(sizes, i);
    const float resolution = _f(floats, 0), tol = _f(floats, 1);
    // Besides the working memory, this bounds the row count below 2^60, so z[0] + 1 further down
    // cannot overflow.
    fits("xn_louvain_csr", z[0], 1, 8);
    fits("xn_louvain_csr", z[1], 2, 8);  // two int64 sort keys per entry
    Unlocked nogil;
    Buffers call(kArgs, "xn_louvain_csr");
    // CSR row offsets have one more entry than there are rows: 3 rows take 4 offsets, the last one
    // closing the final row.
    const std::int32_t* rp = call.at<const std::int32_t>(As::read, a[0], z[0] + 1);
    const std::int32_t* cols = call.at<const std::int32_t>(As::read, a[1], z[1]);
    // z[2] tells whether weights are used. When it is 0 the buffer is listed as empty, though its
    // address slot is still read and must not be null.
    const float* w = call.at<const float>(As::read, a[2], z[2] != 0 ? z[1] : 0);
    std::int32_t* L = call.at<std::int32_t>(As::write, a[3], z[0]);
    float* S = call.at<float>(As::write, a[4], 2);
    const PlacedScope scope(call.reads_first(deruzo::x_neighbors::graph_host::op_louvain_csr_reads_first).placement());
    deruzo::x_neighbors::graph_host::op_louvain_csr(rp, cols, w, L, S, z[0], z[1], z[2], z[3], resolution, tol);
  });
}

}  // namespace deruzo_proximity
