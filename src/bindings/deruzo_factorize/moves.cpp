// deruzo_factorize: orderings, selections, index-driven moves and label counts.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/module.hpp"
#include "core/placement.hpp"
#include "x_decomp/moves.hpp"

namespace deruzo::x_decomp::api {
namespace {

using bindings::As;
using bindings::Buffers;
using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;

// Returns a new integer object, or NULL with the interpreter's exception set, which the entries
// hand straight on. It needs the interpreter lock, so the entries that release the lock close that
// block before they call it.
PyObject* count(std::int64_t v) { return PyLong_FromSsize_t(v); }

// How many table cells the indices reach: one past the largest.
std::int64_t table_extent(const std::int32_t* idx, std::int64_t n) {
  // Starting from 0 makes an empty list reach no cells at all. Indices {3, 0, 3} give 4, so the
  // table is declared with cells 0 to 3. The sum is formed in 64 bits because an index of 2^31 - 1
  // plus one would overflow int32.
  std::int64_t top = 0;
  for (std::int64_t i = 0; i < n; ++i) top = std::max<std::int64_t>(top, std::int64_t{idx[i]} + 1);
  return top;
}

}  // namespace

// x_decomp_gather(table, idx, n, out) -> n: out[i] = table[idx[i]].
PyObject* gather_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = ssize_truncating(args[2]);
    if (n < 0) throw Refusal("x_decomp: negative gather count");
    Buffers call(kArgs, "x_decomp");
    // Only the address is taken here. How many cells the table has is not an argument, so the
    // buffer can be declared only after idx has been scanned. Reading it now still refuses a null
    // table before a null idx or out.
    const std::int64_t table_at = _f(args[0]);
    const std::int32_t* idx = call.read<std::int32_t>(args[1], kI32, n);
    const std::int64_t out_at = _f(args[3]);
    // The count was checked only from below, so this refuses one whose float bytes overflow int64
    // before the scan in table_extent walks idx.
    _fits(n);
    {
      Unlocked nogil;
      // One pass on the calling thread; the table reaches as far as the largest index.
      const float* table = call.at<const float>(As::read, table_at, table_extent(idx, n));
      float* out = call.at<float>(As::write, out_at, n);
      const core::PlacedScope scope(call.placement());
      // The scope is built from call.placement() after idx, table and out have all been declared,
      // so the overlap decision covers the three of them. A new buffer has to be declared above
      // the scope as well.
      for (std::int64_t i = 0; i < n; ++i) out[i] = table[idx[i]];
    }
    return count(n);
  });
}

// x_decomp_scatter(table, idx, n, src) -> n: table[idx[i]] = src[i], the last i winning.
PyObject* scatter_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = ssize_truncating(args[2]);
    if (n < 0) throw Refusal("x_decomp: negative scatter count");
    Buffers call(kArgs, "x_decomp");
    const std::int64_t table_at = _f(args[0]);
    const std::int32_t* idx = call.read<std::int32_t>(args[1], kI32, n);
    const std::int64_t src_at = _f(args[3]);
    _fits(n);
    {
      Unlocked nogil;
      // The write range ends at the largest index, but cells that no index names keep their old
      // values. With idx {2, 0, 2} and src {5, 6, 7} the range is 3 cells: cell 2 ends as 7, cell
      // 0 as 6, and cell 1 is untouched.
      float* table = call.at<float>(As::write, table_at, table_extent(idx, n));
      const float* src = call.at<const float>(As::read, src_at, n);
      const core::PlacedScope scope(call.placement());
      // Ascending order on one thread is what makes the last duplicate win. Splitting this loop
      // over workers would leave the value of a repeated index to chance.
      for (std::int64_t i = 0; i < n; ++i) table[idx[i]] = src[i];
    }
    return count(n);
  });
}

// x_decomp_triu_nonzero(a, n, i_out, j_out) -> entries found.
PyObject* triu_nonzero_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = ssize_truncating(args[1]);
    // 46340 is the largest n whose square stays below 2^31: 46340 squared is 2147395600, while
    // 46341 squared is 2147488281. The limit also keeps the n * n and n * (n - 1) / 2 below exact.
    if (n < 0 || n > 46340) throw Refusal("x_decomp: triu_nonzero exceeds the Int32 index bound");
    Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, n * n);
    // Both outputs need room for every pair above the diagonal, since the number found is known
    // only after the scan. For n = 4 that is 6 entries each, and the returned count says how many
    // of them hold results.
    std::int32_t* io = call.write<std::int32_t>(args[2], kI32, n * (n - 1) / 2);
    std::int32_t* jo = call.write<std::int32_t>(args[3], kI32, n * (n - 1) / 2);
    std::int64_t found = 0;
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      found = moves::triu_nonzero(a, n, io, jo);
    }
    return count(found);
  });
}

// x_decomp_argsort_f32(src, n, dst) -> n.
PyObject* argsort_f32_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = ssize_truncating(args[1]);
    Buffers call(kArgs, "x_decomp");
    const float* src = call.read<const float>(args[0], kF32, n);
    std::int32_t* dst = call.write<std::int32_t>(args[2], kI32, n);
    // n has no upper limit of its own here, so the byte count is checked before the sort touches
    // either buffer.
    _fits(n);
    const core::PlacedScope scope(call.placement());
    moves::argsort_f32(src, n, dst);
    return count(n);
  });
}

// x_decomp_iso_order(x, y, order, n, out) -> n.
PyObject* iso_order_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = ssize_truncating(args[3]);
    Buffers call(kArgs, "x_decomp");
    const float* x = call.read<const float>(args[0], kF32, n);
    const float* y = call.read<const float>(args[1], kF32, n);
    const std::int32_t* order = call.read<const std::int32_t>(args[2], kI32, n);
    std::int32_t* out = call.write<std::int32_t>(args[4], kI32, n);
    // The four buffers share the count n and have 4-byte elements, so one check covers them all.
    _fits(n);
    const core::PlacedScope scope(call.placement());
    moves::iso_order(x, y, order, n, out);
    return count(n);
  });
}

// x_decomp_move(src, aux, dst, (op, n, w, b, c, e, s0, src_len, dst_len, aux_len)) -> n.
PyObject* move_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* p = args[3];
    moves::MoveGeometry g{};
    g.op = ssize_truncating_item(p, 0);
    // The fields are read out of tuple order on purpose: n and the two lengths come first because
    // src and dst are declared with those lengths. Each goes through _n, so it lies in [0, 2^31)
    // and the products below fit in 64 bits.
    g.n = _n(p, 1);
    g.src_len = _n(p, 7);
    g.dst_len = _n(p, 8);
    Buffers call(kArgs, "x_decomp");
    const float* src = call.read<const float>(args[0], kF32, g.src_len);
    // Held back as a bare address, because aux_len is read later and the index list is declared
    // only once the checks on it have passed.
    const std::int64_t aux_at = _f(args[1]);
    float* dst = call.write<float>(args[2], kF32, g.dst_len);
    g.w = _n(p, 2);
    g.b = _n(p, 3);
    g.c = _n(p, 4);
    g.e = _n(p, 5);
    g.s0 = _n(p, 6);
    g.aux_len = _n(p, 9);
    // The left side is the last aux position the operation reads. With n = 10, w = 4, e = 2 and s0
    // = 1 it is (9 / 4) * 2 + 1 = 5, so aux needs at least 6 entries. Raising w to at least 1
    // avoids a division by zero.
    if (g.op == 0 && g.n >= 1 && ((g.n - 1) / std::max<std::int64_t>(g.w, 1)) * g.e + g.s0 >= g.aux_len)
      throw Refusal("x_decomp: take_rows reads past its index list");
    // Column numbers are read from aux[0 .. min(n, w)): keep them inside the list too.
    if (g.op == 4 && g.n >= 1 && g.w > 0 && std::min(g.n, g.w) > g.aux_len)
      throw Refusal("x_decomp: take_cols reads past its index list");
    const float* aux = call.at<const float>(As::read, aux_at, g.aux_len);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      moves::move_host(g, src, aux, dst);
    }
    return count(g.n);
  });
}

// x_decomp_order_f(src, n, dst) -> n.
PyObject* order_f_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = ssize_truncating(args[1]);
    // With nothing to order, the addresses are not even read, so null ones pass. The count is
    // still returned as given, a negative one included.
    if (n > 0) {
      Buffers call(kArgs, "x_decomp");
      const float* src = call.read<const float>(args[0], kF32, n);
      float* dst = call.write<float>(args[2], kF32, n);
      const core::PlacedScope scope(call.placement());
      moves::order_f(src, n, dst);
    }
    return count(n);
  });
}

// x_decomp_select_smallest(values, (n, k), out, mask) -> k.
PyObject* select_smallest_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _n(args[1], 0), k = _n(args[1], 1);
    if (n > 0) {
      Buffers call(kArgs, "x_decomp");
      const float* values = call.read<const float>(args[0], kF32, n);
      float* out = call.write<float>(args[2], kF32, k);
      // The mask has one int32 for each of the n values, while out has room for k floats, so the
      // two must not be sized alike.
      std::int32_t* mask = call.write<std::int32_t>(args[3], kI32, n);
      const core::PlacedScope scope(call.placement());
      moves::select_smallest(values, n, k, out, mask);
    }
    return count(k);
  });
}

// x_decomp_argmin_all(values, n, out) -> positions written.
PyObject* argmin_all_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = ssize_truncating(args[1]);
    if (n < 1) return count(0);
    Buffers call(kArgs, "x_decomp");
    const float* v = call.read<const float>(args[0], kF32, n);
    // Room for n positions is required because every value may equal the minimum.
    float* out = call.write<float>(args[2], kF32, n);
    _fits(n);
    const core::PlacedScope scope(call.placement());
    // One NaN anywhere means no positions are reported. This pass runs before the first store, so
    // out is left untouched in that case.
    for (std::int64_t i = 0; i < n; ++i)
      if (std::isnan(v[i])) return count(0);
    float m = v[0];
    for (std::int64_t i = 1; i < n; ++i)
      if (v[i] < m) m = v[i];
    std::int64_t t = 0;
    // A second pass is needed because the minimum is known only at the end of the first. Values
    // {2, 1, 1} store 1.0 and 2.0 and return 2; ties come out in ascending position.
    for (std::int64_t p = 0; p < n; ++p)
      if (v[p] == m) out[t++] = static_cast<float>(p);
    return count(t);
  });
}

// x_decomp_sign_labels(values, n, out) -> n: +1 for values >= 0, else -1 (NaN too).
PyObject* sign_labels_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = ssize_truncating(args[1]);
    if (n < 1) return count(n);
    // Element i from element i alone.
    Buffers call(kArgs, "x_decomp");
    // The lane forms declare that lane i of the output depends on lane i of the input and no
    // other. A change that looks at a neighbouring element would have to go back to the plain read
    // and write.
    const float* v = call.lane_read<const float>(args[0], kF32, n);
    std::int32_t* out = call.lane_write<std::int32_t>(args[2], kI32, n);
    _fits(n);
    const core::PlacedScope scope(call.placement());
    // Negative zero compares equal to zero and so gets +1.
    for (std::int64_t i = 0; i < n; ++i) out[i] = v[i] >= 0.0f ? 1 : -1;
    return count(n);
  });
}

// x_decomp_accuracy(labels_f64, labels_i32, weights, n) -> (matched, total).
PyObject* accuracy_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = ssize_truncating(args[3]);
    // The weights argument doubles as a flag: address 0 means unweighted, and it is tested here so
    // that the null refusal of the reader is not reached. For n below 1 the result stays (0.0,
    // 0.0).
    const std::int64_t w = ssize_truncating(args[2]);
    std::pair<double, double> r{0.0, 0.0};
    if (n >= 1) {
      Buffers call(kArgs, "x_decomp");
      const double* weights = w != 0 ? call.read<double>(args[2], kF64, n) : nullptr;
      const double* f = call.read<double>(args[0], kF64, n);
      const std::int32_t* l = call.read<std::int32_t>(args[1], kI32, n);
      // Eight bytes, for the widest elements involved, the doubles; the int32 labels then fit too.
      _fits(n, 8);
      r = moves::accuracy(f, l, weights, n);
    }
    return Py_BuildValue("(dd)", r.first, r.second);
  });
}

// x_decomp_topn_desc(scores, (n, k), mask, out) -> indices written.
PyObject* topn_desc_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _n(args[1], 0), k = _n(args[1], 1);
    // Returns before the mask and buffer addresses are read, so an empty request may carry null
    // ones.
    if (n == 0 || k == 0) return count(0);
    const std::int64_t mask = ssize_truncating(args[2]);
    Buffers call(kArgs, "x_decomp");
    const float* scores = call.read<const float>(args[0], kF32, n);
    // A zero mask address selects the unmasked form, which the selection receives as a null
    // pointer.
    const float* m = mask != 0 ? call.read<const float>(args[2], kF32, n) : nullptr;
    std::int32_t* out = call.write<std::int32_t>(args[3], kI32, k);
    const core::PlacedScope scope(call.placement());
    return count(moves::topn_desc(scores, n, m, k, out));
  });
}

}  // namespace deruzo::x_decomp::api

namespace deruzo::x_decomp::select_ops {

// The item stays owned by the local holder while it is converted, so the value is complete before
// the sequence element is let go. The upper limit is inclusive at 2^31 - 1.
std::int64_t _cnt(PyObject* seq, Py_ssize_t i) {
  bindings::Item item(seq, i);
  const std::int64_t v = ssize_truncating(item.get());
  if (v < 0 || v > 2147483647) throw Refusal("x_decomp: dimension out of range");
  return v;
}

// x_decomp_reduce(values, out, (n, op)) -> 1: op 0 largest |value|, 1 largest, 2 smallest.
PyObject* reduce_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bindings::guarded([&]() -> PyObject* {
    bindings::check_arity(nargs, 3);
    const std::int64_t n = _cnt(args[2], 0);
    const std::int64_t op = ssize_truncating_item(args[2], 1);
    if (n < 1) throw Refusal("x_decomp: reduce needs at least one value");
    // The cast turns a negative op into a huge unsigned number, so one comparison refuses both
    // ends.
    if (static_cast<std::uint64_t>(op) > 2) throw Refusal("x_decomp: unknown reduce op");
    bindings::Buffers call(kArgs, "x_decomp");
    float* out = call.write<float>(args[1], kF32, 1);
    const float* v = call.read<const float>(args[0], kF32, n);
    const core::PlacedScope scope(call.placement());
    float r = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
      const float x = op == 0 ? std::fabs(v[i]) : v[i];
      // The first NaN becomes the result and ends the scan; ordinary comparisons with NaN are
      // false and would pass over it.
      if (std::isnan(x)) {
        r = x;
        break;
      }
      // The first element always replaces the starting 0, which would otherwise win over
      // all-negative values for op 1. For {-3, 2} the results are 3 for op 0, 2 for op 1 and -3
      // for op 2. The result is stored only after the loop.
      if (i == 0 || (op == 2 ? x < r : x > r)) r = x;
    }
    out[0] = r;
    return PyLong_FromSsize_t(1);
  });
}

// x_decomp_order_small(values, out, (n,)) -> n.
PyObject* order_small_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bindings::guarded([&]() -> PyObject* {
    bindings::check_arity(nargs, 3);
    const std::int64_t n = _cnt(args[2], 0);
    // Checked before the addresses are read. A count of 0 is accepted, but both addresses must
    // still be non-null.
    if (n > 65536) throw Refusal("x_decomp: order_small exceeds its bound");
    bindings::Buffers call(kArgs, "x_decomp");
    const float* v = call.read<const float>(args[0], kF32, n);
    float* out = call.write<float>(args[1], kF32, n);
    const core::PlacedScope scope(call.placement());
    moves::order_small(v, n, out);
    return PyLong_FromSsize_t(n);
  });
}

}  // namespace deruzo::x_decomp::select_ops
