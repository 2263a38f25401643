// Entries of the k-nearest-neighbour selections and graph, the local outlier factor steps and
// the nearest-neighbour imputation.
#include <string>

#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/host_ops.hpp"

namespace deruzo_proximity {

namespace ops = deruzo::x_neighbors::host_ops;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

namespace {

// Neighbour indices are written as int32.
void require_int32_candidates(const char* name, std::int64_t m) {
  // The largest m let through is 2147483647, whose last index, 2147483646, fits an int32. The
  // shift is done in 64 bits because 2^31 itself does not fit a signed 32-bit int.
  if (m >= (std::int64_t{1} << 31))
    throw deruzo::Refusal(std::string(name) + ": m must be below 2^31, got " + std::to_string(m));
}

// Shared body of the plain and the tiled search. Both read the same slots and write n × k
// distances and n × k indices, so only the reported name and the chosen operation differ.
PyObject* knn_sq_entry(const char* name, bool tiled, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t q = _a(addrs, 0), r = _a(addrs, 1), dist = _a(addrs, 2), idx = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), d = _n(sizes, 2), k = _n(sizes, 3);
    // The flag travels in a size slot, and any value but 0 turns it on.
    const bool exclude = _n(sizes, 4) != 0;
    const std::int64_t nd = fits(name, n, d);
    const std::int64_t md = fits(name, m, d);
    const std::int64_t nk = fits(name, n, k);
    // Checked for its refusal only; the product is not kept. The division rounds up without
    // forming m + 15, which could overflow: m = 33 gives 2 + 1 = 3 groups of sixteen. The 64 is a
    // size in bytes, that of sixteen float32 values.
    fits(name, m / 16 + (m % 16 != 0), d, 64);
    fits(name, 64, m);
    require_int32_candidates(name, m);
    // The slots have all been read into plain integers by now. Nothing below this line may touch
    // addrs or sizes, as the interpreter lock is released.
    Unlocked nogil;
    Buffers call(kArgs, name);
    const float* Q = call.at<const float>(As::read, q, nd);
    const float* R = call.at<const float>(As::read, r, md);
    float* D = call.at<float>(As::write, dist, nk);
    std::int32_t* I = call.at<std::int32_t>(As::write, idx, nk);
    // The placement is asked for after the last at(), so that it covers all four buffers. The
    // scope must then stay alive across the operation, which also takes its form from it.
    const PlacedScope scope(call.placement());
    (tiled ? ops::op_knn_sq_tiled : ops::op_knn_sq)(Q, R, D, I, n, m, d, k, exclude, form_of(scope));
  });
}

// Shared body of the full and the listed imputation. The listed form has one more address in front
// and one more size at the end.
PyObject* impute_entry(const char* name, bool listed, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t cells = listed ? _a(addrs, 0) : 0;
    // Shifts the common addresses past the cell list: x, f and out sit in slots 1, 2 and 3 when
    // listed, and in 0, 1 and 2 otherwise.
    const int o = listed ? 1 : 0;
    const std::int64_t x = _a(addrs, o), f = _a(addrs, o + 1), out = _a(addrs, o + 2);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), d = _n(sizes, 2), k = _n(sizes, 3);
    const std::int64_t weights = _n(sizes, 4);
    // Slot 5 is read only for the listed form, so a plain call need not carry it.
    const std::int64_t count = listed ? _n(sizes, 5) : 0;
    const std::int64_t nd = fits(name, n, d);
    const std::int64_t md = fits(name, m, d);
    fits(name, k, 1, 12);  // one task's neighbour slots: a float32 distance and an int64 donor
    if (listed) fits(name, count, 1);
    Unlocked nogil;
    Buffers call(kArgs, name);
    // In the plain form this declares address 0 with a count of 0, and C is not used afterwards.
    const std::int32_t* C = call.at<const std::int32_t>(As::read, cells, count);
    const float* X = call.at<const float>(As::read, x, nd);
    const float* F = call.at<const float>(As::read, f, md);
    // The output has the shape of X, n × d, whatever the number of rows in F.
    float* O = call.at<float>(As::write, out, nd);
    const PlacedScope scope(call.placement());
    if (listed) {
      // The operation takes the cells through this holder and not through C, so the holder has to
      // live until the call returns.
      const Held<std::int32_t> listed_cells(scope, C, count);
      ops::op_knn_impute_cells(listed_cells.get(), X, F, O, n, m, d, k, weights, count);
    } else {
      ops::op_knn_impute(X, F, O, n, m, d, k, weights);
    }
  });
}

}  // namespace

PyObject* knn_sq_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return knn_sq_entry("xn_knn_sq", false, args, nargs);
}

PyObject* knn_sq_tiled_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return knn_sq_entry("xn_knn_sq_tiled", true, args, nargs);
}

// Selects from a ready n × m matrix, so no d is passed. With n = 4, m = 10 and k = 3 it reads 40
// values and writes 12 distances and 12 indices.
PyObject* knn_select_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t dmat = _a(addrs, 0), dist = _a(addrs, 1), idx = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), k = _n(sizes, 2);
    const bool exclude = _n(sizes, 3) != 0;
    const std::int64_t nm = fits("xn_knn_select", n, m);
    const std::int64_t nk = fits("xn_knn_select", n, k);
    require_int32_candidates("xn_knn_select", m);
    Unlocked nogil;
    Buffers call(kArgs, "xn_knn_select");
    const float* D = call.at<const float>(As::read, dmat, nm);
    // Named dist_p because D is the input matrix here, while in knn_sq_entry D is the distance
    // output.
    float* dist_p = call.at<float>(As::write, dist, nk);
    std::int32_t* I = call.at<std::int32_t>(As::write, idx, nk);
    const PlacedScope scope(call.placement());
    ops::op_knn_select(D, dist_p, I, n, m, k, exclude);
  });
}

// Goes from indices back to a dense matrix: with n = 3, m = 5 and k = 2, 6 indices are read and 15
// floats are written.
PyObject* knn_graph_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t idx = _a(addrs, 0), conn = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), k = _n(sizes, 2);
    const std::int64_t nk = fits("xn_knn_graph", n, k);
    const std::int64_t nm = fits("xn_knn_graph", n, m);
    Unlocked nogil;
    Buffers call(kArgs, "xn_knn_graph");
    const std::int32_t* I = call.at<const std::int32_t>(As::read, idx, nk);
    float* G = call.at<float>(As::write, conn, nm);
    const PlacedScope scope(call.placement());
    // With m = 0 there is no column an index could name, so none is held even if nk is positive.
    const Held<std::int32_t> listed(scope, I, m >= 1 ? nk : 0);
    ops::op_knn_graph(listed.get(), G, n, m, k);
  });
}

PyObject* lof_lrd_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    // The reference rows' address is needed before their count, which it helps to find.
    Buffers call(kArgs, "xn_lof_lrd");
    const std::int64_t dist = _a(addrs, 0), idx = _a(addrs, 1);
    // Only the slot is declared here. The extent follows in resolve(), once the indices are at
    // hand.
    const auto ref = call.declare<const float>(As::read, {addrs, 2}, kAddress);
    const std::int64_t lrd = _a(addrs, 3);
    // k comes before n in these slots, unlike in the search entries above.
    const std::int64_t k = _n(sizes, 0), n = _n(sizes, 1);
    _n(sizes, 2);  // read for its refusal only
    const std::int64_t nk = fits("xn_lof_lrd", n, k);
    // With k = 0 the product above is 0 whatever n is, yet lrd still takes n values, so n is
    // checked on its own.
    fits("xn_lof_lrd", n, 1);
    Unlocked nogil;
    const float* D = call.at<const float>(As::read, dist, nk);
    const std::int32_t* I = call.at<const std::int32_t>(As::read, idx, nk);
    float* L = call.at<float>(As::write, lrd, n);
    // The reference rows are as many as the indices reach: the call is given no count.
    const float* ref_p =
        call.resolve(ref, [&](const float* base) { return rows_reached(base, k, sizeof(float), I, nk, L, 4 * n); });
    // Must follow resolve(): until then the extent of ref is unknown to the call.
    const PlacedScope scope(call.placement());
    const Held<std::int32_t> neighbours(scope, I, nk);
    ops::op_lof_lrd(D, neighbours.get(), ref_p, L, k, n);
  });
}

PyObject* lof_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    Buffers call(kArgs, "xn_lof_score");
    const std::int64_t idx = _a(addrs, 0);
    const auto ref = call.declare<const float>(As::read, {addrs, 1}, kAddress);
    const std::int64_t lrd = _a(addrs, 2), score = _a(addrs, 3);
    const std::int64_t k = _n(sizes, 0), n = _n(sizes, 1);
    _n(sizes, 2);  // read for its refusal only
    // nk bounds the index walk and the held copy of the list below, while the declared extents
    // come from the footprint.
    const std::int64_t nk = fits("xn_lof_score", n, k);
    fits("xn_lof_score", n, 1);
    Unlocked nogil;
    // Worked out only after the checks on n and k have passed. The at() calls that take a member
    // of f name no As of their own.
    const ops::LofScoreFootprint f = ops::lof_score_footprint(k, n);
    const std::int32_t* I = call.at<const std::int32_t>(idx, f.idx);
    // Declared ahead of resolve(), whose callback needs S and its length in bytes, 4 * n.
    float* S = call.at<float>(score, f.score);
    // The reference densities are as many as the indices reach: the call is given no count.
    const float* ref_p =
        call.resolve(ref, [&](const float* base) { return rows_reached(base, 1, sizeof(float), I, nk, S, 4 * n); });
    // The callback does not need lrd, so it can come after resolve(), but it must come before
    // placement().
    const float* L = call.at<const float>(lrd, f.lrd);
    const PlacedScope scope(call.placement());
    const Held<std::int32_t> neighbours(scope, I, nk);
    ops::op_lof_score(neighbours.get(), ref_p, L, S, k, n);
  });
}

PyObject* knn_impute_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return impute_entry("xn_knn_impute", false, args, nargs);
}

// Registered as xn_knn_impute_cells and xn_knn_impute_tiled.
PyObject* knn_impute_cells_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Refusals carry this name under either registered name.
  return impute_entry("xn_knn_impute_cells", true, args, nargs);
}

}  // namespace deruzo_proximity
