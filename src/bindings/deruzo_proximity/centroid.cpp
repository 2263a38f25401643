// Entries of the nearest-centroid statistics, shrinkage and decision.
#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/centroid.hpp"

namespace deruzo_proximity {

namespace nc = deruzo::x_neighbors::centroid;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

// Addresses and sizes are taken from the Python lists and the products checked before the GIL is
// released; after that come listing the buffers, asking for the placement and running the kernel.
// The other entries here keep the same order.
PyObject* nc_stats_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1);
    _a(addrs, 2);  // read and refused when null; not used
    const std::int64_t cent = _a(addrs, 3), sd = _a(addrs, 4), mean = _a(addrs, 5);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2);
    // fits returns the checked product, which is then used as an element count. Calls whose result
    // is dropped are made for the refusal alone.
    const std::int64_t nd = fits("xn_nc_stats", n, d);
    fits("xn_nc_stats", d, 1);
    fits("xn_nc_stats", k, 1, 8);
    const std::int64_t kd = fits("xn_nc_stats", k, d);
    fits("xn_nc_stats", k + 1, d);
    Unlocked nogil;
    // Nothing is read or written without a feature.
    const std::int64_t rows = d >= 1 ? n : 0;
    Buffers call(kArgs, "xn_nc_stats");
    const float* X = call.at<const float>(As::read, x, nd);
    const std::int32_t* Y = call.at<const std::int32_t>(As::read, y, rows);
    float* C = call.at<float>(As::write, cent, kd);
    float* S = call.at<float>(As::write, sd, d);
    float* M = call.at<float>(As::write, mean, d);
    // The verdict depends on the buffers listed so far, so all of them must be listed above this
    // line.
    const PlacedScope scope(call.placement());
    // The kernel reads the labels through this holder, not through Y. It is built from the scope
    // and must stay alive until the kernel returns.
    const Held<std::int32_t> labels(scope, Y, rows);
    nc::op_nc_stats(X, labels.get(), C, S, M, n, d, k);
  });
}

// Here the centroids are an input, k x d values computed beforehand, and the one result is d
// values in sd.
PyObject* nc_std_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1), cent = _a(addrs, 2), sd = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2);
    const std::int64_t nd = fits("xn_nc_std", n, d);
    const std::int64_t kd = fits("xn_nc_std", k, d);
    fits("xn_nc_std", d, 1);
    Unlocked nogil;
    // With d 0 there are no X values, so the labels are listed as zero rows too: n 100 and d 0
    // give rows 0, while d 4 gives rows 100.
    const std::int64_t rows = d >= 1 ? n : 0;
    Buffers call(kArgs, "xn_nc_std");
    const float* X = call.at<const float>(As::read, x, nd);
    const std::int32_t* Y = call.at<const std::int32_t>(As::read, y, rows);
    const float* C = call.at<const float>(As::read, cent, kd);
    float* S = call.at<float>(As::write, sd, d);
    const PlacedScope scope(call.placement());
    const Held<std::int32_t> labels(scope, Y, rows);
    nc::nc_std(X, labels.get(), C, S, n, d, k);
  });
}

// off holds k + 1 class offsets, one more than there are classes, and med receives k x d medians.
// P and steps are passed to the kernel unchanged.
PyObject* nc_median_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1), off = _a(addrs, 2), med = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2), P = _n(sizes, 3), steps = _n(sizes, 4);
    const std::int64_t nd = fits("xn_nc_median", n, d);
    const std::int64_t kd = fits("xn_nc_median", k, d);
    fits("xn_nc_median", k, 1);
    fits("xn_nc_median", n, 1, 12);  // one sort key per row and feature worker
    Unlocked nogil;
    // Nothing is read without a median to find.
    const std::int64_t rows = kd >= 1 ? n : 0, classes = kd >= 1 ? k + 1 : 0;
    Buffers call(kArgs, "xn_nc_median");
    const float* X = call.at<const float>(As::read, x, kd >= 1 ? nd : 0);
    const std::int32_t* Y = call.at<const std::int32_t>(As::read, y, rows);
    const std::int32_t* O = call.at<const std::int32_t>(As::read, off, classes);
    float* M = call.at<float>(As::write, med, kd);
    const PlacedScope scope(call.placement());
    // The offsets are held by the kernel: its size checks come before it reads them.
    nc::op_nc_median(X, Y, O, M, n, d, k, P, steps, scope.shared());
  });
}

// Reduces m values to an output that is always listed as two floats, whatever m is.
PyObject* nc_med_std_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t s = _a(addrs, 0), out = _a(addrs, 1);
    const std::int64_t m = _n(sizes, 0), P = _n(sizes, 1), steps = _n(sizes, 2);
    fits("xn_nc_med_std", m, 1);
    fits("xn_nc_med_std", P, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_nc_med_std");
    const float* S = call.at<const float>(As::read, s, m);
    float* O = call.at<float>(As::write, out, 2);
    // The kernel's own constant says whether it reads its input before writing. It has to be
    // recorded on the call before placement() is asked, since it bears on how a shared input and
    // output are treated.
    const PlacedScope scope(call.reads_first(nc::nc_med_std_reads_first).placement());
    nc::nc_med_std(S, O, m, P, steps);
  });
}

// Takes n rows of d values with one group number per row, and writes k x d means.
PyObject* group_mean_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), g = _a(addrs, 1), means = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2);
    const std::int64_t nd = fits("xn_group_mean", n, d);
    const std::int64_t kd = fits("xn_group_mean", k, d);
    fits("xn_group_mean", k, 1, 8);
    fits("xn_group_mean", d, 1);
    Unlocked nogil;
    // The condition is on k x d, not on d alone: with n 50, d 3 and k 0 there is no mean to write,
    // so neither the values nor the group numbers are listed.
    const std::int64_t rows = kd >= 1 ? n : 0;
    Buffers call(kArgs, "xn_group_mean");
    const float* X = call.at<const float>(As::read, x, kd >= 1 ? nd : 0);
    const std::int32_t* G = call.at<const std::int32_t>(As::read, g, rows);
    float* M = call.at<float>(As::write, means, kd);
    const PlacedScope scope(call.placement());
    // As with the class labels, the group numbers reach the kernel through the holder.
    const Held<std::int32_t> groups(scope, G, rows);
    nc::group_mean(X, groups.get(), M, n, d, k);
  });
}

// Unlike the per-feature entries this one treats x as n plain values and writes a single float.
// That float is listed for any n, zero included.
PyObject* variance_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), out = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_variance", n, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_variance");
    const float* X = call.at<const float>(As::read, x, n);
    float* O = call.at<float>(As::write, out, 1);
    const PlacedScope scope(call.placement());
    nc::variance(X, O, n);
  });
}

namespace {

using ShrinkOp = void (*)(const float*, const float*, const float*, const float*, float*, float*, std::int64_t,
                          std::int64_t, std::int64_t, std::int64_t, float, float);

// X (n × d) or g (d), C (k × d), N (k), s (d), R and D (k × d).
PyObject* shrink_entry(const char* name, ShrinkOp op, bool means_given, PyObject* const* args, Py_ssize_t nargs) {
  // Shared body of the two shrinkage entries, which differ in the kernel, the name used in
  // refusals and whether x holds rows or ready means. Both read the same six addresses, four sizes
  // and two floats, so a change to the argument order affects both.
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), c = _a(addrs, 1), N = _a(addrs, 2), s = _a(addrs, 3), r = _a(addrs, 4),
                       dv = _a(addrs, 5);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2), shrink = _n(sizes, 3);
    const float s0 = _f(floats, 0), t = _f(floats, 1);
    // With means given, x holds d values instead of n x d, so the product with n plays no part and
    // is not checked.
    if (!means_given) fits(name, n, d);
    fits(name, k, d);
    fits(name, d, 1);
    fits(name, k, 1);
    Unlocked nogil;
    // The element ranges come from a footprint function beside each kernel, not from products
    // formed here. A kernel that begins to touch more of a buffer needs its footprint changed with
    // it, or the placement verdict is taken on the wrong ranges.
    const nc::NcShrinkFootprint f = means_given ? nc::nc_shrink_d_footprint(d, k) : nc::nc_shrink_footprint(n, d, k);
    Buffers call(kArgs, name);
    const float* X = call.at<const float>(x, f.X);
    const float* C = call.at<const float>(c, f.C);
    const float* counts = call.at<const float>(N, f.N);
    const float* S = call.at<const float>(s, f.s);
    float* R = call.at<float>(r, f.R);
    float* D = call.at<float>(dv, f.D);
    const PlacedScope scope(call.placement());
    // n is passed even when means are given, because both kernels share the ShrinkOp signature.
    op(X, C, counts, S, R, D, n, d, k, shrink, s0, t);
  });
}

}  // namespace

// Starts from the rows themselves, so n x d is among the checked products.
PyObject* nc_shrink_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shrink_entry("xn_nc_shrink", nc::op_nc_shrink, false, args, nargs);
}

// Starts from the d means already computed, so x is listed by the footprint that does not take n.
PyObject* nc_shrink_d_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shrink_entry("xn_nc_shrink_d", nc::op_nc_shrink_d, true, args, nargs);
}

// Scores m query rows against k centroids: one output per query and class, with one s value per
// feature and one prior per class.
PyObject* nc_decision_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t q = _a(addrs, 0), c = _a(addrs, 1), s = _a(addrs, 2), prior = _a(addrs, 3), out = _a(addrs, 4);
    const std::int64_t m = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2);
    const std::int64_t md = fits("xn_nc_decision", m, d);
    const std::int64_t kd = fits("xn_nc_decision", k, d);
    const std::int64_t mk = fits("xn_nc_decision", m, k);
    // Rounds k up to whole groups of 16 without forming k + 15, which could overflow: k 33 gives 2
    // + 1 = 3 groups, and with d 10 the checked product is 30.
    fits("xn_nc_decision", k / 16 + (k % 16 != 0), d, 64);
    fits("xn_nc_decision", d, 1);
    fits("xn_nc_decision", k, 1);
    // These three checks only guard sizes; none of the listed buffers uses their result.
    fits("xn_nc_decision", 64, d + k, 4);
    Unlocked nogil;
    Buffers call(kArgs, "xn_nc_decision");
    const float* Q = call.at<const float>(As::read, q, md);
    const float* C = call.at<const float>(As::read, c, kd);
    const float* S = call.at<const float>(As::read, s, d);
    const float* pr = call.at<const float>(As::read, prior, k);
    float* O = call.at<float>(As::write, out, mk);
    const PlacedScope scope(call.placement());
    // The placement verdict also picks the form the kernel runs in, so the scope must exist before
    // this call.
    nc::op_nc_decision(Q, C, S, pr, O, m, d, k, form_of(scope));
  });
}

}  // namespace deruzo_proximity
