// Entries of the nearest-centroid statistics, shrinkage and decision.
#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/centroid.hpp"

namespace deruzo_proximity {

namespace nc = deruzo::x_neighbors::centroid;
using deruzo::bindings::Unlocked;
using deruzo::core::Placement;
using deruzo::core::PlacedScope;

PyObject* nc_stats_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1);
    _a(addrs, 2);  // read and refused when null; not used
    const std::int64_t cent = _a(addrs, 3), sd = _a(addrs, 4), mean = _a(addrs, 5);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2);
    fits("xn_nc_stats", n, d);
    fits("xn_nc_stats", d, 1);
    fits("xn_nc_stats", k, 1, 8);
    fits("xn_nc_stats", k, d);
    fits("xn_nc_stats", k + 1, d);
    Unlocked nogil;
    // Nothing is read or written without a feature.
    const std::int64_t rows = d >= 1 ? n : 0;
    Placement placed;
    placed.read(at<const float>(x), n * d).read(at<const std::int32_t>(y), rows);
    placed.write(at<float>(cent), k * d).write(at<float>(sd), d).write(at<float>(mean), d);
    const PlacedScope scope(placed);
    const Held<std::int32_t> labels(scope, at<const std::int32_t>(y), rows);
    nc::op_nc_stats(at<const float>(x), labels.get(), at<float>(cent), at<float>(sd), at<float>(mean), n, d, k);
  });
}

PyObject* nc_std_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1), cent = _a(addrs, 2), sd = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2);
    fits("xn_nc_std", n, d);
    fits("xn_nc_std", k, d);
    fits("xn_nc_std", d, 1);
    Unlocked nogil;
    const std::int64_t rows = d >= 1 ? n : 0;
    Placement placed;
    placed.read(at<const float>(x), n * d).read(at<const std::int32_t>(y), rows).read(at<const float>(cent), k * d);
    placed.write(at<float>(sd), d);
    const PlacedScope scope(placed);
    const Held<std::int32_t> labels(scope, at<const std::int32_t>(y), rows);
    nc::nc_std(at<const float>(x), labels.get(), at<const float>(cent), at<float>(sd), n, d, k);
  });
}

PyObject* nc_median_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1), off = _a(addrs, 2), med = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2), P = _n(sizes, 3), steps = _n(sizes, 4);
    fits("xn_nc_median", n, d);
    fits("xn_nc_median", k, d);
    fits("xn_nc_median", k, 1);
    fits("xn_nc_median", n, 1, 12);  // one sort key per row and feature worker
    Unlocked nogil;
    // Nothing is read without a median to find.
    const std::int64_t rows = k * d >= 1 ? n : 0, classes = k * d >= 1 ? k + 1 : 0;
    Placement placed;
    placed.read(at<const float>(x), rows * d).read(at<const std::int32_t>(y), rows);
    placed.read(at<const std::int32_t>(off), classes).write(at<float>(med), k * d);
    const PlacedScope scope(placed);
    // The offsets are held by the kernel: its size checks come before it reads them.
    nc::op_nc_median(at<const float>(x), at<const std::int32_t>(y), at<const std::int32_t>(off), at<float>(med), n, d,
                     k, P, steps, scope.shared());
  });
}

PyObject* nc_med_std_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t s = _a(addrs, 0), out = _a(addrs, 1);
    const std::int64_t m = _n(sizes, 0), P = _n(sizes, 1), steps = _n(sizes, 2);
    fits("xn_nc_med_std", m, 1);
    fits("xn_nc_med_std", P, 1);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(s), m).write(at<float>(out), 2);
    const PlacedScope scope(placed);
    nc::nc_med_std(at<const float>(s), at<float>(out), m, P, steps);
  });
}

PyObject* group_mean_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), g = _a(addrs, 1), means = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2);
    fits("xn_group_mean", n, d);
    fits("xn_group_mean", k, d);
    fits("xn_group_mean", k, 1, 8);
    fits("xn_group_mean", d, 1);
    Unlocked nogil;
    const std::int64_t rows = k * d >= 1 ? n : 0;
    Placement placed;
    placed.read(at<const float>(x), rows * d).read(at<const std::int32_t>(g), rows).write(at<float>(means), k * d);
    const PlacedScope scope(placed);
    const Held<std::int32_t> groups(scope, at<const std::int32_t>(g), rows);
    nc::group_mean(at<const float>(x), groups.get(), at<float>(means), n, d, k);
  });
}

PyObject* variance_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), out = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_variance", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(x), n).write(at<float>(out), 1);
    const PlacedScope scope(placed);
    nc::variance(at<const float>(x), at<float>(out), n);
  });
}

namespace {

using ShrinkOp = void (*)(const float*, const float*, const float*, const float*, float*, float*, std::int64_t,
                          std::int64_t, std::int64_t, std::int64_t, float, float);

// X (n × d) or g (d), C (k × d), N (k), s (d), R and D (k × d).
PyObject* shrink_entry(const char* name, ShrinkOp op, bool means_given, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), c = _a(addrs, 1), N = _a(addrs, 2), s = _a(addrs, 3), r = _a(addrs, 4),
                       dv = _a(addrs, 5);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2), shrink = _n(sizes, 3);
    const float s0 = _f(floats, 0), t = _f(floats, 1);
    if (!means_given) fits(name, n, d);
    fits(name, k, d);
    fits(name, d, 1);
    fits(name, k, 1);
    Unlocked nogil;
    // Nothing is read or written without a cell.
    const std::int64_t kd = k * d, cols = kd >= 1 ? d : 0, classes = kd >= 1 ? k : 0;
    Placement placed;
    placed.read(at<const float>(x), kd < 1 ? 0 : means_given ? d : n * d).read(at<const float>(c), kd);
    placed.read(at<const float>(N), classes).read(at<const float>(s), cols);
    placed.write(at<float>(r), kd).write(at<float>(dv), kd);
    const PlacedScope scope(placed);
    op(at<const float>(x), at<const float>(c), at<const float>(N), at<const float>(s), at<float>(r), at<float>(dv), n,
       d, k, shrink, s0, t);
  });
}

}  // namespace

PyObject* nc_shrink_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shrink_entry("xn_nc_shrink", nc::op_nc_shrink, false, args, nargs);
}

PyObject* nc_shrink_d_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return shrink_entry("xn_nc_shrink_d", nc::op_nc_shrink_d, true, args, nargs);
}

PyObject* nc_decision_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t q = _a(addrs, 0), c = _a(addrs, 1), s = _a(addrs, 2), prior = _a(addrs, 3), out = _a(addrs, 4);
    const std::int64_t m = _n(sizes, 0), d = _n(sizes, 1), k = _n(sizes, 2);
    fits("xn_nc_decision", m, d);
    fits("xn_nc_decision", k, d);
    fits("xn_nc_decision", m, k);
    fits("xn_nc_decision", k / 16 + (k % 16 != 0), d, 64);
    fits("xn_nc_decision", d, 1);
    fits("xn_nc_decision", k, 1);
    fits("xn_nc_decision", 64, d + k, 4);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(q), m * d).read(at<const float>(c), k * d).read(at<const float>(s), d);
    placed.read(at<const float>(prior), k).write(at<float>(out), m * k);
    const PlacedScope scope(placed);
    nc::op_nc_decision(at<const float>(q), at<const float>(c), at<const float>(s), at<const float>(prior),
                       at<float>(out), m, d, k, scope.shared());
  });
}

}  // namespace deruzo_proximity
