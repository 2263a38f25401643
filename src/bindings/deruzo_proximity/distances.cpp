// Entries of the pairwise distances, products, the L1 difference sum and the missing-cell
// list.
#include <string>

#include "bindings/deruzo_proximity/module.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/nan_cells.hpp"

namespace deruzo_proximity {

namespace ops = deruzo::x_neighbors::host_ops;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

namespace {

using deruzo::x_neighbors::Form;

// The last argument asks for the in-order form (out meets X or Y).
using PairOp = void (*)(const float*, const float*, float*, std::int64_t, std::int64_t, std::int64_t, Form);

// Gives the op the PairOp signature so that pair_entry can take it as a plain function pointer. Of
// the three adapters here, this is the one that passes form on, so the choice made by form_of
// reaches the op.
void sqdist(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d, Form form) {
  ops::op_sqdist(X, Y, out, n, m, d, form);
}

// One form only: every cell reads its two rows as it runs.
void nan_sqdist(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d, Form) {
  ops::op_nan_sqdist(X, Y, out, n, m, d);
}

// The op takes no form, so the parameter stays unnamed and is dropped; it is there to match
// PairOp.
void l1dist(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d, Form) {
  ops::op_l1dist(X, Y, out, n, m, d);
}

// X (n × d), Y (m × d), out (n × m); `packs` adds the 16-row packing of Y (squared cells).
PyObject* pair_entry(const char* name, PairOp op, bool packs, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), y = _a(addrs, 1), out = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), d = _n(sizes, 2);
    const std::int64_t nd = fits(name, n, d);
    const std::int64_t md = fits(name, m, d);
    const std::int64_t nm = fits(name, n, m);
    // Counts the packed blocks by rounding up without forming m + 15, which could overflow: m = 33
    // gives 2 + 1 = 3 blocks, m = 32 gives 2. A block holds 16 floats per column, hence the 64
    // bytes. The result is dropped because the call is made for its check.
    if (packs) fits(name, m / 16 + (m % 16 != 0), d, 64);
    // Python objects may not be touched without the GIL, so the addresses and sizes are all read
    // above this line. Locals die in reverse order: scope goes first, then call, and nogil last.
    Unlocked nogil;
    Buffers call(kArgs, name);
    const float* X = call.at<const float>(As::read, x, nd);
    const float* Y = call.at<const float>(As::read, y, md);
    float* out_p = call.at<float>(As::write, out, nm);
    // Taken after the three buffers are registered, because the form depends on how they lie to
    // each other. Register any further buffer above this line.
    const PlacedScope scope(call.placement());
    op(X, Y, out_p, n, m, d, form_of(scope));
  });
}

}  // namespace

PyObject* sqdist_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pair_entry("xn_sqdist", sqdist, true, args, nargs);
}

PyObject* nan_sqdist_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pair_entry("xn_nan_sqdist", nan_sqdist, false, args, nargs);
}

PyObject* l1dist_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pair_entry("xn_l1dist", l1dist, false, args, nargs);
}

// The sizes come as n, k, m, with the shared dimension in the middle, unlike the n, m, d of
// pair_entry. With n = 2, k = 3, m = 4 the buffers hold 6, 12 and 8 floats.
PyObject* matmul_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t a = _a(addrs, 0), b = _a(addrs, 1), c = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), k = _n(sizes, 1), m = _n(sizes, 2);
    const std::int64_t nk = fits("xn_matmul", n, k);
    const std::int64_t km = fits("xn_matmul", k, m);
    const std::int64_t nm = fits("xn_matmul", n, m);
    Unlocked nogil;
    Buffers call(kArgs, "xn_matmul");
    const float* A = call.at<const float>(As::read, a, nk);
    const float* B = call.at<const float>(As::read, b, km);
    float* C = call.at<float>(As::write, c, nm);
    const PlacedScope scope(call.placement());
    ops::op_matmul(A, B, C, n, k, m, form_of(scope));
  });
}

PyObject* absdiff_sum_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t a = _a(addrs, 0), b = _a(addrs, 1), out = _a(addrs, 2);
    const std::int64_t N = _n(sizes, 0);
    fits("xn_absdiff_sum", N, 1);
    Unlocked nogil;
    Buffers call(kArgs, "xn_absdiff_sum");
    const float* A = call.at<const float>(As::read, a, N);
    const float* B = call.at<const float>(As::read, b, N);
    float* sum = call.at<float>(As::write, out, 1);
    // The flag is declared beside the op and handed over before the placement is taken. It
    // describes the op's own read order, so it has to change together with the op.
    const PlacedScope scope(call.reads_first(ops::op_absdiff_sum_reads_first).placement());
    ops::op_absdiff_sum(A, B, sum, N);
  });
}

PyObject* nan_cells_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t x = _a(addrs, 0), cells = _a(addrs, 1), counts = _a(addrs, 2), total = _a(addrs, 3);
    const std::int64_t rows = _n(sizes, 0), cols = _n(sizes, 1);
    // The largest flat index is one less than this count. For example, 50000 × 42949 = 2147450000
    // cells pass the limit below, while 50000 × 42950 = 2147500000 are refused.
    const std::int64_t cells_count = fits("xn_nan_cells", rows, cols);
    // Cells are listed as int32 flat indices.
    if (cells_count >= (std::int64_t{1} << 31))
      throw deruzo::Refusal("xn_nan_cells: rows * cols must be below 2^31, got " + std::to_string(cells_count));
    Unlocked nogil;
    Buffers call(kArgs, "xn_nan_cells");
    const float* X = call.at<const float>(As::read, x, cells_count);
    // Sized for the worst case in which every cell is missing, since the number found is known
    // only after the scan.
    std::int32_t* found = call.at<std::int32_t>(As::write, cells, cols >= 1 ? cells_count : 0);
    std::int32_t* per_col = call.at<std::int32_t>(As::write, counts, cols);
    std::int32_t* sum = call.at<std::int32_t>(As::write, total, 1);
    const PlacedScope scope(call.placement());
    deruzo::x_neighbors::nan_cells::nan_cells_host(X, found, per_col, sum, rows, cols);
  });
}

}  // namespace deruzo_proximity
