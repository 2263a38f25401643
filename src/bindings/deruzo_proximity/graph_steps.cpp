// Entries of the single graph steps: normalised affinity, degrees, symmetry flags,
// component round, label clamps and the PageRank step.
#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/graph_steps.hpp"

namespace deruzo_proximity {

namespace ops = deruzo::x_neighbors::host_ops;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

PyObject* ls_laplacian_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), L = _a(addrs, 1), n = _n(sizes, 0);
    // The count is dropped because the footprint supplies the buffer lengths. The check stands
    // first so that the footprint is computed from an n whose square is known to fit.
    fits("xn_ls_laplacian", n, n);
    Unlocked nogil;
    const ops::LsLaplacianFootprint f = ops::ls_laplacian_footprint(n);
    Buffers call(kArgs, "xn_ls_laplacian");
    // The footprint field takes the place of the As mode and count used by other entries. If the
    // op's extents change, the change belongs in its footprint, not here.
    const float* a = call.at<const float>(A, f.A);
    float* l = call.at<float>(L, f.L);
    const PlacedScope scope(call.placement());
    ops::op_ls_laplacian(a, l, n);
  });
}

// Takes the degrees as a further input, between the matrix and the output in the address list. The
// order A, d, L has to match the caller's, since a swapped address cannot be noticed here.
PyObject* ls_laplacian_deg_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), d = _a(addrs, 1), L = _a(addrs, 2), n = _n(sizes, 0);
    fits("xn_ls_laplacian_deg", n, n);
    Unlocked nogil;
    const ops::LsLaplacianDegFootprint f = ops::ls_laplacian_deg_footprint(n);
    Buffers call(kArgs, "xn_ls_laplacian_deg");
    const float* a = call.at<const float>(A, f.A);
    const float* deg = call.at<const float>(d, f.d);
    float* l = call.at<float>(L, f.L);
    const PlacedScope scope(call.placement());
    ops::op_ls_laplacian_deg(a, deg, l, n);
  });
}

PyObject* col_degree_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), d = _a(addrs, 1), n = _n(sizes, 0);
    // The square is kept this time, as the length of the matrix: n = 100 registers 10000 floats
    // for A and 100 for the degrees.
    const std::int64_t nn = fits("xn_col_degree", n, n);
    Unlocked nogil;
    Buffers call(kArgs, "xn_col_degree");
    const float* a = call.at<const float>(As::read, A, nn);
    float* deg = call.at<float>(As::write, d, n);
    const PlacedScope scope(call.placement());
    ops::op_col_degree(a, deg, n);
  });
}

PyObject* graph_symmetry_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), flags = _a(addrs, 1), n = _n(sizes, 0);
    const std::int64_t nn = fits("xn_graph_symmetry", n, n);
    Unlocked nogil;
    // Every cell is read before the two flags are stored.
    Buffers call(kArgs, "xn_graph_symmetry");
    const float* M = call.at<const float>(As::read, A, nn);
    std::int32_t* f = call.at<std::int32_t>(As::write, flags, 2);
    // reads_first holds here because the loop below gathers its answers in two locals and touches
    // f only afterwards. Storing a flag inside the loop would break that, and flags lying over A
    // could then change cells still to be read.
    const PlacedScope scope(call.reads_first().placement());
    // Both start at 0, so an empty graph (n = 0) reports neither asymmetry nor an edge.
    std::int32_t asym = 0, any = 0;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        // Indexing is row-major. For the 2 × 2 matrix 0, 1, 2, 0 the pair i = 0, j = 1 compares 1
        // with 2, so both flags end up as 1.
        const float v = M[i * n + j];
        // A NaN compares unequal to zero and so counts as an entry; negative zero does not.
        if (v != 0.0f) any = 1;
        // Each off-diagonal pair is compared once, from its upper cell. Written as !(a == b),
        // which is also true when either side is NaN, so a NaN off the diagonal marks the matrix
        // asymmetric even if its mirror cell is NaN too. A NaN on the diagonal leaves this flag
        // alone.
        if (i < j && !(v == M[j * n + i])) asym = 1;
      }
    f[0] = asym;
    f[1] = any;
  });
}

// One round only: the labels are read through a const pointer and the result goes to a buffer of
// its own. Repeating rounds is left to the caller, whereas cc_iterate_binding updates its labels
// in place.
PyObject* cc_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t A = _a(addrs, 0), lab = _a(addrs, 1), next = _a(addrs, 2), n = _n(sizes, 0);
    const std::int64_t nn = fits("xn_cc_step", n, n);
    Unlocked nogil;
    Buffers call(kArgs, "xn_cc_step");
    const float* a = call.at<const float>(As::read, A, nn);
    const std::int32_t* labels = call.at<const std::int32_t>(As::read, lab, n);
    std::int32_t* nx = call.at<std::int32_t>(As::write, next, n);
    const PlacedScope scope(call.placement());
    ops::op_cc_step(a, labels, nx, n);
  });
}

PyObject* lp_clamp_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t P = _a(addrs, 0), Y = _a(addrs, 1), mask = _a(addrs, 2), out = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), c = _n(sizes, 1);
    fits("xn_lp_clamp", n, c);
    Unlocked nogil;
    // The lengths of all four buffers, including the integer mask, are derived from n and c
    // together, after their product has been checked.
    const ops::LpClampFootprint f = ops::lp_clamp_footprint(n, c);
    Buffers call(kArgs, "xn_lp_clamp");
    const float* p = call.at<const float>(P, f.P);
    const float* y = call.at<const float>(Y, f.Y);
    const std::int32_t* m = call.at<const std::int32_t>(mask, f.mask);
    float* o = call.at<float>(out, f.out);
    const PlacedScope scope(call.placement());
    ops::op_lp_clamp(p, y, m, o, n, c);
  });
}

PyObject* ls_clamp_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t X = _a(addrs, 0), Y = _a(addrs, 1), out = _a(addrs, 2), m = _n(sizes, 0);
    const float alpha = _f(floats, 0);
    // The buffers are treated as flat, with m as a total element count; a caller with a matrix
    // passes rows times columns.
    fits("xn_ls_clamp", m, 1);
    Unlocked nogil;
    const ops::LsClampFootprint f = ops::ls_clamp_footprint(m);
    Buffers call(kArgs, "xn_ls_clamp");
    const float* x = call.at<const float>(X, f.X);
    const float* y = call.at<const float>(Y, f.Y);
    float* o = call.at<float>(out, f.out);
    const PlacedScope scope(call.placement());
    ops::op_ls_clamp(x, y, o, m, alpha);
  });
}

PyObject* pagerank_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    // The addresses are copied into a plain array while the Python objects may still be read. The
    // positions are P, x, v, w, mask, out, and the indices used below must keep to that order.
    std::int64_t a[6];
    for (Py_ssize_t i = 0; i < 6; ++i) a[i] = _a(addrs, i);
    const std::int64_t n = _n(sizes, 0);
    const float alpha = _f(floats, 0);
    // Checking n · n also bounds n itself, so the vectors of this step need no check of their own.
    fits("xn_pagerank_step", n, n);
    Unlocked nogil;
    const ops::PagerankStepFootprint f = ops::pagerank_step_footprint(n);
    Buffers call(kArgs, "xn_pagerank_step");
    const float* P = call.at<const float>(a[0], f.P);
    const float* x = call.at<const float>(a[1], f.x);
    const float* v = call.at<const float>(a[2], f.v);
    const float* w = call.at<const float>(a[3], f.w);
    const std::int32_t* mask = call.at<const std::int32_t>(a[4], f.mask);
    float* out = call.at<float>(a[5], f.out);
    const PlacedScope scope(call.placement());
    ops::op_pagerank_step(P, x, v, w, mask, out, n, alpha);
  });
}

}  // namespace deruzo_proximity
