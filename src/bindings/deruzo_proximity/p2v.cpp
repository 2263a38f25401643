// Entries of the label, mask and array conversions, fills, transposes, the sparse row sort
// and the compaction of positive entries.
#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/p2v.hpp"

namespace deruzo_proximity {

namespace p2v = deruzo::x_neighbors::p2v;
using deruzo::bindings::Unlocked;
using deruzo::core::Placement;
using deruzo::core::PlacedScope;

PyObject* p2v_class_counts_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t labels = _a(addrs, 0), counts = _a(addrs, 1), flag = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), k = _n(sizes, 1);
    fits("xn_p2v_class_counts", n, 1);
    fits("xn_p2v_class_counts", k, 1, 8);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const std::int32_t>(labels), n).write(at<float>(counts), k);
    placed.write(at<std::int32_t>(flag), k >= 1 ? 1 : 0);
    const PlacedScope scope(placed);
    p2v::class_counts(at<const std::int32_t>(labels), at<float>(counts), at<std::int32_t>(flag), n, k);
  });
}

PyObject* p2v_const_cols_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), flag = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1);
    fits("xn_p2v_const_cols", n, d);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(x), n * d).write(at<std::int32_t>(flag), 1);
    const PlacedScope scope(placed);
    p2v::const_cols(at<const float>(x), at<std::int32_t>(flag), n, d);
  });
}

PyObject* p2v_lp_labels_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t codes = _a(addrs, 0), ld = _a(addrs, 1), ys = _a(addrs, 2), unl = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), c = _n(sizes, 1), u = _n(sizes, 2);
    const float scale = _f(floats, 0);
    fits("xn_p2v_lp_labels", n, c);
    Unlocked nogil;
    const std::int64_t rows = c >= 1 ? n : 0;
    Placement placed;
    placed.read(at<const std::int32_t>(codes), rows).write(at<float>(ld), n * c).write(at<float>(ys), n * c);
    placed.write(at<std::int32_t>(unl), rows);
    const PlacedScope scope(placed);
    p2v::op_p2v_lp_labels(at<const std::int32_t>(codes), at<float>(ld), at<float>(ys), at<std::int32_t>(unl), n, c,
                          u, scale);
  });
}

PyObject* p2v_nan_indicator_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t src = _a(addrs, 0), cur = _a(addrs, 1), cols = _a(addrs, 2), res = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), g = _n(sizes, 2), h = _n(sizes, 3);
    fits("xn_p2v_nan_indicator", n, d);
    fits("xn_p2v_nan_indicator", n, g);
    fits("xn_p2v_nan_indicator", g, 1);
    fits("xn_p2v_nan_indicator", h, 1);
    fits("xn_p2v_nan_indicator", n, g + h);
    Unlocked nogil;
    const std::int64_t listed = n >= 1 ? h : 0;
    Placement placed;
    placed.read(at<const float>(src), listed >= 1 ? n * d : 0).read(at<const float>(cur), n * g);
    placed.read(at<const std::int32_t>(cols), listed).write(at<float>(res), n * (g + h));
    const PlacedScope scope(placed);
    const Held<std::int32_t> columns(scope, at<const std::int32_t>(cols), listed);
    p2v::op_p2v_nan_indicator(at<const float>(src), at<const float>(cur), columns.get(), at<float>(res), n, d, g, h);
  });
}

PyObject* p2v_mask_value_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), res = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0);
    const float v = _f(floats, 0);
    fits("xn_p2v_mask_value", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.lane_read(at<const float>(x), n).lane_write(at<float>(res), n);
    const PlacedScope scope(placed);
    p2v::op_p2v_mask_value(at<const float>(x), at<float>(res), n, v);
  });
}

PyObject* p2v_sign_label_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), res = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), mode = _n(sizes, 1);
    const float t = _f(floats, 0);
    fits("xn_p2v_sign_label", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.lane_read(at<const float>(x), n).lane_write(at<std::int32_t>(res), n);
    const PlacedScope scope(placed);
    p2v::op_p2v_sign_label(at<const float>(x), at<std::int32_t>(res), n, mode, t);
  });
}

PyObject* p2v_zero_cols_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), flags = _a(addrs, 1), res = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1);
    fits("xn_p2v_zero_cols", n, d);
    Unlocked nogil;
    Placement placed;
    placed.lane_read(at<const float>(x), n * d).read(at<const std::int32_t>(flags), n * d >= 1 ? d : 0);
    placed.lane_write(at<float>(res), n * d);
    const PlacedScope scope(placed);
    p2v::op_p2v_zero_cols(at<const float>(x), at<const std::int32_t>(flags), at<float>(res), n, d);
  });
}

PyObject* p2v_relabel_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t labels = _a(addrs, 0), codes = _a(addrs, 1), summary = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_p2v_relabel", n, 2);
    Unlocked nogil;
    // Labels are tested and then used as positions in every pass: read once.
    Placement placed;
    placed.read(at<const std::int32_t>(labels), n).write(at<std::int32_t>(codes), n);
    placed.write(at<std::int32_t>(summary), n >= 1 ? 2 : 1);
    const PlacedScope scope(placed);
    p2v::relabel(at<const std::int32_t>(labels), at<std::int32_t>(codes), at<std::int32_t>(summary), n,
                 scope.shared());
  });
}

PyObject* p2v_fill_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t res = _a(addrs, 0);
    const std::int64_t n = _n(sizes, 0);
    const float v = _f(floats, 0);
    fits("xn_p2v_fill", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.write(at<float>(res), n);
    const PlacedScope scope(placed);
    p2v::op_p2v_fill(at<float>(res), n, v);
  });
}

PyObject* p2v_iota_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t res = _a(addrs, 0);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_p2v_iota", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.write(at<std::int32_t>(res), n);
    const PlacedScope scope(placed);
    p2v::op_p2v_iota(at<std::int32_t>(res), n);
  });
}

PyObject* p2v_negate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), res = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_p2v_negate", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.lane_read(at<const float>(x), n).lane_write(at<float>(res), n);
    const PlacedScope scope(placed);
    p2v::op_p2v_negate(at<const float>(x), at<float>(res), n);
  });
}

PyObject* p2v_transpose_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t src = _a(addrs, 0), res = _a(addrs, 1);
    const std::int64_t r = _n(sizes, 0), c = _n(sizes, 1);
    fits("xn_p2v_transpose", r, c);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(src), r * c).write(at<float>(res), r * c);
    const PlacedScope scope(placed);
    p2v::op_p2v_transpose(at<const float>(src), at<float>(res), r, c);
  });
}

PyObject* p2v_transpose_i_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t src = _a(addrs, 0), res = _a(addrs, 1);
    const std::int64_t r = _n(sizes, 0), c = _n(sizes, 1);
    fits("xn_p2v_transpose_i", r, c);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const std::int32_t>(src), r * c).write(at<std::int32_t>(res), r * c);
    const PlacedScope scope(placed);
    p2v::op_p2v_transpose_i(at<const std::int32_t>(src), at<std::int32_t>(res), r, c);
  });
}

PyObject* p2v_row_sort_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t off = _a(addrs, 0), cols = _a(addrs, 1), vals = _a(addrs, 2), oc = _a(addrs, 3),
                       ov = _a(addrs, 4);
    const std::int64_t m = _n(sizes, 0), e = _n(sizes, 1), P = _n(sizes, 2), S = _n(sizes, 3);
    fits("xn_p2v_row_sort", m, 1);
    fits("xn_p2v_row_sort", e, 1);
    fits("xn_p2v_row_sort", P, 1);
    Unlocked nogil;
    const std::int64_t entries = e >= 1 ? e : 0;
    Placement placed;
    placed.read(at<const std::int32_t>(off), entries >= 1 ? m : 0).read(at<const std::int32_t>(cols), entries);
    placed.read(at<const float>(vals), entries).write(at<std::int32_t>(oc), entries).write(at<float>(ov), entries);
    const PlacedScope scope(placed);
    p2v::op_p2v_row_sort(at<const std::int32_t>(off), at<const std::int32_t>(cols), at<const float>(vals),
                         at<std::int32_t>(oc), at<float>(ov), m, e, P, S);
  });
}

PyObject* pos_compact_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), pos = _a(addrs, 1), vals = _a(addrs, 2), count = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_pos_compact", n, 1);
    Unlocked nogil;
    Placement placed;
    placed.read(at<const float>(x), n).write(at<std::int32_t>(pos), n).write(at<float>(vals), n);
    placed.write(at<std::int32_t>(count), 1);
    const PlacedScope scope(placed);
    p2v::pos_compact(at<const float>(x), at<std::int32_t>(pos), at<float>(vals), at<std::int32_t>(count), n);
  });
}

}  // namespace deruzo_proximity
