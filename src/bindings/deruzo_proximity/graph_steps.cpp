// Entries of the single graph steps: normalised affinity, degrees, symmetry flags,
// component round, label clamps and the PageRank step.
#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/graph_steps.hpp"

namespace deruzo_proximity {

namespace ops = deruzo::x_neighbors::host_ops;
using deruzo::bindings::Unlocked;
using deruzo::core::Placement;
using deruzo::core::PlacedScope;

PyObject* ls_laplacian_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), L = _a(addrs, 1), n = _n(sizes, 0);
    fits("xn_ls_laplacian", n, n);
    Unlocked nogil;
    // The degrees are taken from all of A before any cell of L is stored; cell t then reads
    // A[t] alone, so L exactly over A is in place.
    Placement placed;
    placed.lane_read(at<const float>(A), n * n).lane_write(at<float>(L), n * n);
    const PlacedScope scope(placed);
    ops::op_ls_laplacian(at<const float>(A), at<float>(L), n);
  });
}

PyObject* ls_laplacian_deg_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), d = _a(addrs, 1), L = _a(addrs, 2), n = _n(sizes, 0);
    fits("xn_ls_laplacian_deg", n, n);
    Unlocked nogil;
    Placement placed;
    placed.lane_read(at<const float>(A), n * n).read(at<const float>(d), n).lane_write(at<float>(L), n * n);
    const PlacedScope scope(placed);
    ops::op_ls_laplacian_deg(at<const float>(A), at<const float>(d), at<float>(L), n);
  });
}

PyObject* col_degree_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), d = _a(addrs, 1), n = _n(sizes, 0);
    fits("xn_col_degree", n, n);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(A), n * n).write(at<float>(d), n);
    const PlacedScope scope(placed);
    ops::op_col_degree(at<const float>(A), at<float>(d), n);
  });
}

PyObject* graph_symmetry_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), flags = _a(addrs, 1), n = _n(sizes, 0);
    fits("xn_graph_symmetry", n, n);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(A), n * n).write(at<std::int32_t>(flags), 2);
    const PlacedScope scope(placed);
    const float* M = at<const float>(A);
    std::int32_t asym = 0, any = 0;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        const float v = M[i * n + j];
        if (v != 0.0f) any = 1;
        if (i < j && !(v == M[j * n + i])) asym = 1;
      }
    at<std::int32_t>(flags)[0] = asym;
    at<std::int32_t>(flags)[1] = any;
  });
}

PyObject* cc_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), lab = _a(addrs, 1), next = _a(addrs, 2), n = _n(sizes, 0);
    fits("xn_cc_step", n, n);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(A), n * n).read(at<const std::int32_t>(lab), n).write(at<std::int32_t>(next), n);
    const PlacedScope scope(placed);
    ops::op_cc_step(at<const float>(A), at<const std::int32_t>(lab), at<std::int32_t>(next), n);
  });
}

PyObject* lp_clamp_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t P = _a(addrs, 0), Y = _a(addrs, 1), mask = _a(addrs, 2), out = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), c = _n(sizes, 1);
    fits("xn_lp_clamp", n, c);
    Unlocked nogil;
    // Row i of out from row i of P or of Y alone, read whole before it is stored (rows as
    // lanes: out exactly over P or Y is in place); the mask is read per row.
    Placement placed;
    placed.lane_read(at<const float>(P), n * c).lane_read(at<const float>(Y), n * c);
    placed.read(at<const std::int32_t>(mask), n).lane_write(at<float>(out), n * c);
    const PlacedScope scope(placed);
    ops::op_lp_clamp(at<const float>(P), at<const float>(Y), at<const std::int32_t>(mask), at<float>(out), n, c);
  });
}

PyObject* ls_clamp_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t X = _a(addrs, 0), Y = _a(addrs, 1), out = _a(addrs, 2), m = _n(sizes, 0);
    const float alpha = _f(floats, 0);
    fits("xn_ls_clamp", m, 1);
    Unlocked nogil;
    Placement placed;
    placed.lane_read(at<const float>(X), m).lane_read(at<const float>(Y), m).lane_write(at<float>(out), m);
    const PlacedScope scope(placed);
    ops::op_ls_clamp(at<const float>(X), at<const float>(Y), at<float>(out), m, alpha);
  });
}

PyObject* pagerank_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    std::int64_t a[6];
    for (Py_ssize_t i = 0; i < 6; ++i) a[i] = _a(addrs, i);
    const std::int64_t n = _n(sizes, 0);
    const float alpha = _f(floats, 0);
    fits("xn_pagerank_step", n, n);
    Unlocked nogil;
    // Every vertex reads all of P, x and the mask; v[i] and w[i] only vertex i.
    Placement placed;
    placed.read(at<const float>(a[0]), n * n).read(at<const float>(a[1]), n);
    placed.lane_read(at<const float>(a[2]), n).lane_read(at<const float>(a[3]), n);
    placed.read(at<const std::int32_t>(a[4]), n).lane_write(at<float>(a[5]), n);
    const PlacedScope scope(placed);
    ops::op_pagerank_step(at<const float>(a[0]), at<const float>(a[1]), at<const float>(a[2]), at<const float>(a[3]),
                          at<const std::int32_t>(a[4]), at<float>(a[5]), n, alpha);
  });
}

}  // namespace deruzo_proximity
