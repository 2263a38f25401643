// Entries of the label, mask and array conversions, fills, transposes, the sparse row sort
// and the compaction of positive entries.
#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/p2v.hpp"

namespace deruzo_proximity {

namespace p2v = deruzo::x_neighbors::p2v;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

// Reads n labels and writes k float counts and one flag.
PyObject* p2v_class_counts_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t labels = _a(addrs, 0), counts = _a(addrs, 1), flag = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), k = _n(sizes, 1);
    fits("xn_p2v_class_counts", n, 1);
    // Checked at 8 bytes a class, twice the width of the float32 counts declared below.
    fits("xn_p2v_class_counts", k, 1, 8);
    Unlocked nogil;
    Buffers call(kArgs, "xn_p2v_class_counts");
    const std::int32_t* L = call.at<const std::int32_t>(As::read, labels, n);
    float* C = call.at<float>(As::write, counts, k);
    // With k = 0 no flag element is declared, so the operation has no flag to write in that case.
    std::int32_t* F = call.at<std::int32_t>(As::write, flag, k >= 1 ? 1 : 0);
    const PlacedScope scope(call.placement());
    p2v::class_counts(L, C, F, n, k);
  });
}

// Reduces the whole n × d matrix to a single int32, declared even when the matrix is empty.
PyObject* p2v_const_cols_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), flag = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1);
    const std::int64_t nd = fits("xn_p2v_const_cols", n, d);
    Unlocked nogil;
    Buffers call(kArgs, "xn_p2v_const_cols");
    const float* X = call.at<const float>(As::read, x, nd);
    std::int32_t* F = call.at<std::int32_t>(As::write, flag, 1);
    // reads_first() has to come before placement(), because the scope is built from the placement
    // that the chain ends in. No other entry here passes such a hint.
    const PlacedScope scope(call.reads_first(p2v::const_cols_reads_first).placement());
    p2v::const_cols(X, F, n, d);
  });
}

// Turns n codes into two n × c matrices and one int32 per row. With n = 5 and c = 3 that is 5
// codes read, 15 floats written to each matrix and 5 values to unl.
PyObject* p2v_lp_labels_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t codes = _a(addrs, 0), ld = _a(addrs, 1), ys = _a(addrs, 2), unl = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), c = _n(sizes, 1), u = _n(sizes, 2);
    const float scale = _f(floats, 0);
    const std::int64_t cells = fits("xn_p2v_lp_labels", n, c);
    Unlocked nogil;
    // With c = 0 both matrices are empty, so the per-row buffers are declared empty too: n = 5 and
    // c = 0 gives 0 for all four.
    const std::int64_t rows = c >= 1 ? n : 0;
    Buffers call(kArgs, "xn_p2v_lp_labels");
    const std::int32_t* C = call.at<const std::int32_t>(As::read, codes, rows);
    float* L = call.at<float>(As::write, ld, cells);
    float* Y = call.at<float>(As::write, ys, cells);
    std::int32_t* U = call.at<std::int32_t>(As::write, unl, rows);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_lp_labels(C, L, Y, U, n, c, u, scale);
  });
}

// The result has g + h columns, for the g columns of cur and the h listed columns of src. With n =
// 4, d = 6, g = 2 and h = 3, it reads 24, 8 and 3 values and writes 4 × 5 = 20.
PyObject* p2v_nan_indicator_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t src = _a(addrs, 0), cur = _a(addrs, 1), cols = _a(addrs, 2), res = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), g = _n(sizes, 2), h = _n(sizes, 3);
    const std::int64_t nd = fits("xn_p2v_nan_indicator", n, d);
    const std::int64_t ng = fits("xn_p2v_nan_indicator", n, g);
    // With n = 0 the products say nothing about g and h, so each is checked alone. This also comes
    // before g + h, so the sum is formed only from values that were accepted.
    fits("xn_p2v_nan_indicator", g, 1);
    fits("xn_p2v_nan_indicator", h, 1);
    const std::int64_t cells = fits("xn_p2v_nan_indicator", n, g + h);
    Unlocked nogil;
    // Without rows no column number is needed, so the list counts as empty.
    const std::int64_t listed = n >= 1 ? h : 0;
    Buffers call(kArgs, "xn_p2v_nan_indicator");
    // src is declared only if at least one column is listed. With h = 0 the result is made from
    // cur alone.
    const float* S = call.at<const float>(As::read, src, listed >= 1 ? nd : 0);
    const float* C = call.at<const float>(As::read, cur, ng);
    const std::int32_t* I = call.at<const std::int32_t>(As::read, cols, listed);
    float* R = call.at<float>(As::write, res, cells);
    const PlacedScope scope(call.placement());
    // The operation gets the column numbers through the holder and not through I.
    const Held<std::int32_t> columns(scope, I, listed);
    p2v::op_p2v_nan_indicator(S, C, columns.get(), R, n, d, g, h);
  });
}

// One value in and one out per element. It shares its footprint with the sign and negate entries
// below, so a change to that footprint reaches all three.
PyObject* p2v_mask_value_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), res = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0);
    const float v = _f(floats, 0);
    // Must stay ahead of p2v_map_footprint, which works from n without knowing whether it was
    // accepted.
    fits("xn_p2v_mask_value", n, 1);
    Unlocked nogil;
    const p2v::P2vMapFootprint f = p2v::p2v_map_footprint(n);
    Buffers call(kArgs, "xn_p2v_mask_value");
    const float* X = call.at<const float>(x, f.x);
    float* R = call.at<float>(res, f.res);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_mask_value(X, R, n, v);
  });
}

PyObject* p2v_sign_label_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t x = _a(addrs, 0), res = _a(addrs, 1);
    // mode is an integer and so comes with the sizes, while the threshold-like t comes with the
    // floats.
    const std::int64_t n = _n(sizes, 0), mode = _n(sizes, 1);
    const float t = _f(floats, 0);
    fits("xn_p2v_sign_label", n, 1);
    Unlocked nogil;
    const p2v::P2vMapFootprint f = p2v::p2v_map_footprint(n);
    Buffers call(kArgs, "xn_p2v_sign_label");
    const float* X = call.at<const float>(x, f.x);
    // The output is int32, yet the footprint made for float results still serves, as both types
    // take 4 bytes.
    std::int32_t* R = call.at<std::int32_t>(res, f.res);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_sign_label(X, R, n, mode, t);
  });
}

PyObject* p2v_zero_cols_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), flags = _a(addrs, 1), res = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1);
    // The product is not kept, because the footprint works out its own extents from n and d. The
    // call is here to refuse sizes before that happens.
    fits("xn_p2v_zero_cols", n, d);
    Unlocked nogil;
    const p2v::P2vZeroColsFootprint f = p2v::p2v_zero_cols_footprint(n, d);
    Buffers call(kArgs, "xn_p2v_zero_cols");
    const float* X = call.at<const float>(x, f.x);
    // The flags are an input here: they are read beside X, and the result goes to a buffer of its
    // own.
    const std::int32_t* F = call.at<const std::int32_t>(flags, f.flags);
    float* R = call.at<float>(res, f.res);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_zero_cols(X, F, R, n, d);
  });
}

PyObject* p2v_relabel_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t labels = _a(addrs, 0), codes = _a(addrs, 1), summary = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0);
    // Checked at two values a label, though labels and codes hold n each.
    fits("xn_p2v_relabel", n, 2);
    Unlocked nogil;
    // Labels are tested and then used as positions in every pass: read once.
    Buffers call(kArgs, "xn_p2v_relabel");
    const std::int32_t* L = call.at<const std::int32_t>(As::read, labels, n);
    std::int32_t* C = call.at<std::int32_t>(As::write, codes, n);
    // The summary has two values when there are labels and one when there are none, so a caller
    // must not expect a second value for n = 0.
    std::int32_t* S = call.at<std::int32_t>(As::write, summary, n >= 1 ? 2 : 1);
    const PlacedScope scope(call.placement());
    // The labels are not wrapped in Held as other index lists are. The operation is told instead
    // whether the scope is shared.
    p2v::relabel(L, C, S, n, scope.shared());
  });
}

// Has no input buffer: the value comes in a float slot, and res is declared as write only, so its
// old contents do not count.
PyObject* p2v_fill_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t res = _a(addrs, 0);
    const std::int64_t n = _n(sizes, 0);
    const float v = _f(floats, 0);
    fits("xn_p2v_fill", n, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_p2v_fill");
    float* R = call.at<float>(As::write, res, n);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_fill(R, n, v);
  });
}

// Also write only; the values depend on nothing but n, and they are int32.
PyObject* p2v_iota_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t res = _a(addrs, 0);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_p2v_iota", n, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_p2v_iota");
    std::int32_t* R = call.at<std::int32_t>(As::write, res, n);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_iota(R, n);
  });
}

PyObject* p2v_negate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), res = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_p2v_negate", n, 1);
    Unlocked nogil;
    // The at() calls below take both extents from this footprint, so neither states a count or a
    // direction of its own.
    const p2v::P2vMapFootprint f = p2v::p2v_map_footprint(n);
    Buffers call(kArgs, "xn_p2v_negate");
    const float* X = call.at<const float>(x, f.x);
    float* R = call.at<float>(res, f.res);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_negate(X, R, n);
  });
}

PyObject* p2v_transpose_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t src = _a(addrs, 0), res = _a(addrs, 1);
    const std::int64_t r = _n(sizes, 0), c = _n(sizes, 1);
    // One product serves both sides, as r × c and c × r hold the same number of elements: a 2 × 3
    // input and its 3 × 2 result have 6 each.
    const std::int64_t rc = fits("xn_p2v_transpose", r, c);
    Unlocked nogil;
    Buffers call(kArgs, "xn_p2v_transpose");
    const float* S = call.at<const float>(As::read, src, rc);
    float* R = call.at<float>(As::write, res, rc);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_transpose(S, R, r, c);
  });
}

// The int32 counterpart of p2v_transpose_binding, with the same slots and checks. A change to one
// usually belongs in the other.
PyObject* p2v_transpose_i_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t src = _a(addrs, 0), res = _a(addrs, 1);
    const std::int64_t r = _n(sizes, 0), c = _n(sizes, 1);
    const std::int64_t rc = fits("xn_p2v_transpose_i", r, c);
    Unlocked nogil;
    Buffers call(kArgs, "xn_p2v_transpose_i");
    const std::int32_t* S = call.at<const std::int32_t>(As::read, src, rc);
    std::int32_t* R = call.at<std::int32_t>(As::write, res, rc);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_transpose_i(S, R, r, c);
  });
}

// Sorts out of place: cols and vals are only read, and the results go to oc and ov, which hold as
// many entries as the inputs.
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
    Buffers call(kArgs, "xn_p2v_row_sort");
    // off is declared with m values, and with none when there are no entries: m = 3 and e = 0
    // leaves all five buffers empty. The total e is passed to the operation separately.
    const std::int32_t* O = call.at<const std::int32_t>(As::read, off, entries >= 1 ? m : 0);
    const std::int32_t* C = call.at<const std::int32_t>(As::read, cols, entries);
    const float* V = call.at<const float>(As::read, vals, entries);
    std::int32_t* out_cols = call.at<std::int32_t>(As::write, oc, entries);
    float* out_vals = call.at<float>(As::write, ov, entries);
    const PlacedScope scope(call.placement());
    p2v::op_p2v_row_sort(O, C, V, out_cols, out_vals, m, e, P, S);
  });
}

// Writes positions and values side by side, and the number found to count. For {2, 0, -1, 3, 0.5}
// three entries are positive.
PyObject* pos_compact_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), pos = _a(addrs, 1), vals = _a(addrs, 2), count = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_pos_compact", n, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_pos_compact");
    const float* X = call.at<const float>(As::read, x, n);
    // Both outputs are declared at the full n, since the number of positive entries is known only
    // after the pass and may be n. A caller has to go by count.
    std::int32_t* P = call.at<std::int32_t>(As::write, pos, n);
    float* V = call.at<float>(As::write, vals, n);
    // One element even for n = 0, so that an empty input can still report its count.
    std::int32_t* K = call.at<std::int32_t>(As::write, count, 1);
    const PlacedScope scope(call.placement());
    p2v::pos_compact(X, P, V, K, n);
  });
}

}  // namespace deruzo_proximity
