// deruzo_treetools entries of the array kernels: gathers, scatters, moves, scaling and
// float64 accumulations. Counts are checked before any address; a zero count returns 0.
#include <vector>

#include "bindings/deruzo_treetools/module.hpp"
#include "xtrees/ops.hpp"

namespace deruzo::xtrees::api {
namespace {

using bindings::check_arity;
using bindings::guarded;

// The common head of an entry: arity, params length, and params[slot] as a count.
struct Head {
  // Plain pointer to the caller's last argument; no reference is taken here, so a Head must not
  // outlive the call it was built in.
  PyObject* params;
  std::string name;
  // Converts the slot afresh at each call and passes the entry name to _count, so a refusal can
  // say which entry it came from. Slots that may legally be zero or negative are read with
  // int_truncating_item directly instead.
  std::int64_t count(Py_ssize_t slot) const { return _count(bindings::int_truncating_item(params, slot), name); }
};

// Params is by convention the last argument, so args[arity - 1] may be read only after check_arity
// has accepted nargs. The params length is checked next, before a caller can ask for a slot.
Head head(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t arity, Py_ssize_t n_params, const char* name) {
  check_arity(nargs, arity);
  Head h{args[arity - 1], name};
  _need(h.params, n_params, h.name);
  return h;
}

// out[c * rows + r] = src[r * cols + c].
template <class T>
PyObject* transpose(PyObject* const* args, Py_ssize_t nargs, const char* name, const char* null_message) {
  // Shared body of the two transpose entries, which differ in element type, name and null message.
  // With rows 2 and cols 3, src[1 * 3 + 0] = src[3] lands in out[0 * 2 + 1] = out[1].
  const Head h = head(args, nargs, 3, 2, name);
  const std::int64_t rows = h.count(0), cols = h.count(1);
  const std::int64_t cells = _product(rows, cols, h.name);
  // Returning here, ahead of the two address reads, lets an empty matrix come with whatever
  // addresses the caller has.
  if (cells == 0) return py_int(0);
  const ops::MapFootprint f = ops::transpose_footprint(rows, cols);
  Buffers call(kArgs, name);
  const T* src = call.template read<T>(args[0], int_address(null_message), f.src);
  T* out = call.template write<T>(args[1], int_address(null_message), f.out);
  // Built once both buffers are listed, because placement() is asked of the same call object that
  // recorded them. The kernel must run while this scope is alive; the other entries keep the same
  // order.
  const PlacedScope scope(call.placement());
  ops::transpose(src, rows, cols, out);
  return py_int(cells);
}

}  // namespace

PyObject* gather_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Refusal is thrown as a C++ exception, so the body runs as a lambda inside guarded instead of
  // directly under the Python caller. The other entries do the same.
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 5, 4, "x_trees_gather_f32");
    const std::int64_t n_rows = h.count(2), n_cols = h.count(3);
    // The output is n_rows by n_cols: 2 rows and 3 columns give 6 cells, which is also the value
    // returned.
    const std::int64_t cells = _product(n_rows, n_cols, h.name);
    if (cells == 0) return py_int(0);
    // The address is taken before the source shape is read, and turned into a pointer by call.at
    // once the length is known. Moving it changes which error a caller with several bad arguments
    // sees.
    const std::int64_t src_at = kArgs.address(args[0], kBuffers.f32);
    const std::int64_t src_rows = bindings::int_truncating_item(h.params, 0),
                       src_cols = bindings::int_truncating_item(h.params, 1);
    // The source shape is not passed through count(), so either side may be zero or negative. Such
    // a shape lists 0 cells and keeps negative factors out of _product; the row and column checks
    // below still receive the raw sizes.
    const std::int64_t src_cells = src_rows > 0 && src_cols > 0 ? _product(src_rows, src_cols, h.name) : 0;
    Buffers call(kArgs, h.name.c_str());
    const auto* src = call.at<const float>(As::read, src_at, src_cells);
    const auto* rows = call.read<const std::int32_t>(args[1], kBuffers.i32, n_rows);
    const auto* cols = call.read<const std::int32_t>(args[2], kBuffers.i32, n_cols);
    auto* out = call.write<float>(args[3], kBuffers.f32, cells);
    const PlacedScope scope(call.placement());
    // The check works on the pointer it is handed, r, and the kernel later reads held_rows.get().
    // Using rows in either place would bypass the copy made when the output shares memory with the
    // indices, and values could change after being checked.
    const core::HeldInput<std::int32_t> held_rows(rows, n_rows, scope.shared(), [&](const std::int32_t* r) {
      ops::check_gather_rows(r, n_rows, src_rows);
    });
    // Same arrangement for the column indices, held separately because either list may overlap the
    // output by itself.
    const core::HeldInput<std::int32_t> held_cols(cols, n_cols, scope.shared(), [&](const std::int32_t* c) {
      ops::check_gather_cols(c, n_cols, src_cols);
    });
    ops::gather_f32(src, src_rows, src_cols, held_rows.get(), n_rows, held_cols.get(), n_cols, out);
    return py_int(cells);
  });
}

PyObject* gather_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 4, 2, "x_trees_gather_i32");
    const std::int64_t n = h.count(1);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, h.name.c_str());
    const std::int64_t src_at = kArgs.address(args[0], kBuffers.i32);
    const std::int64_t src_n = bindings::int_truncating_item(h.params, 0);
    // Called only for its refusal; the result is dropped. A zero or negative src_n skips it and
    // goes unchanged to the footprint and the kernel.
    if (src_n > 0) _count(src_n, h.name);
    const ops::GatherI32Footprint f = ops::gather_i32_footprint(src_n, n);
    const auto* src = call.at<const std::int32_t>(src_at, f.src);
    const auto* idx = call.read<std::int32_t>(args[1], kBuffers.i32, f.idx);
    auto* out = call.write<std::int32_t>(args[2], kBuffers.i32, f.out);
    const PlacedScope scope(call.placement());
    ops::gather_i32(src, src_n, idx, n, out);
    return py_int(n);
  });
}

PyObject* scatter_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 4, 5, "x_trees_scatter");
    const std::int64_t dst_rows = bindings::int_truncating_item(h.params, 0),
                       dst_width = bindings::int_truncating_item(h.params, 1);
    // width and col0 are bounded by dst_width below, so only their sign is checked here.
    const std::int64_t n = h.count(2), width = bindings::int_truncating_item(h.params, 3),
                       col0 = bindings::int_truncating_item(h.params, 4);
    if (width < 0 || col0 < 0) throw Refusal(h.name + ": negative count");
    std::int64_t end = 0;
    // The overflow test comes first because a wrapped sum would be negative and slip past the
    // comparison. With dst_width 10 and col0 7, width 3 ends at 10 and is accepted, while width 4
    // ends at 11 and is refused.
    if (__builtin_add_overflow(col0, width, &end) || end > dst_width) {
      throw Refusal("x_trees_scatter: columns out of range");
    }
    Buffers call(kArgs, h.name.c_str());
    // Stays null when n is 0; that case has zero cells and returns before the pointer is used.
    const std::int32_t* rows = nullptr;
    if (n > 0) {
      rows = call.read<std::int32_t>(args[2], kBuffers.i32, n);
      // Runs before the zero-cell return, so a bad row is refused even when width is 0. With
      // dst_rows zero or negative no row can pass, hence dst_rows is positive once the loop has
      // finished.
      for (std::int64_t i = 0; i < n; ++i) {
        if (rows[i] < 0 || rows[i] >= dst_rows) throw Refusal("x_trees_scatter: row out of range");
      }
    }
    const std::int64_t cells = _product(n, width, h.name);
    if (cells == 0) return py_int(0);
    // The whole destination is listed, since the rows may land anywhere in it: 4 rows of width 10
    // count as 40 cells even if only 6 are scattered. Both factors are positive here, as end <=
    // dst_width and width is not 0.
    const std::int64_t dst_cells = _product(dst_rows, dst_width, h.name);
    auto* dst = call.write<double>(args[0], kBuffers.f64, dst_cells);
    const auto* src = call.read<const float>(args[1], kBuffers.f32, cells);
    // Nothing was written since the rows were checked, all of them: copied when dst meets them.
    const PlacedScope scope(call.placement());
    const core::HeldInput<std::int32_t> held(rows, n, scope.shared(), [](const std::int32_t*) {});
    ops::scatter(dst, dst_width, src, held.get(), n, width, col0);
    return py_int(cells);
  });
}

PyObject* put_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 3, 2, "x_trees_put_f32");
    const std::int64_t n = h.count(1);
    if (n == 0) return py_int(0);
    const std::int64_t dst_at = kArgs.address(args[0], kBuffers.f32);
    // Read only when there is something to put, so a call with n of 0 returns without looking at
    // the offset.
    const std::int64_t offset = h.count(0);
    std::int64_t end = 0;
    // The sum itself is not used further; it is formed to refuse an offset + n that does not fit
    // before the footprint is computed from the same pair. Offset 5 with n 3 ends at 8, so
    // elements 5 to 7 are the ones filled.
    if (__builtin_add_overflow(offset, n, &end)) throw Refusal(h.name + ": size product overflows int64");
    Buffers call(kArgs, h.name.c_str());
    // The destination holds offset + n values, from its start.
    const ops::MapFootprint f = ops::put_f32_footprint(offset, n);
    auto* dst = call.at<float>(dst_at, f.out);
    const auto* src = call.read<float>(args[1], kBuffers.f32, f.src);
    const PlacedScope scope(call.placement());
    ops::put_f32(dst, offset, src, n);
    return py_int(n);
  });
}

PyObject* transpose_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return transpose<float>(args, nargs, "x_trees_transpose_f32", kNullF32); });
}

PyObject* transpose_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() { return transpose<double>(args, nargs, "x_trees_transpose_f64", kNullF64); });
}

PyObject* stack_w64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 3, 1, "x_trees_stack_w64");
    const std::int64_t n = h.count(0);
    // The column count comes from the sequence, not from params, which holds just the shared
    // length n.
    const std::int64_t k = bindings::seq_length(args[0]);
    if (k == 0) return py_int(0);
    // Each column's n words, listed as its address is read.
    Buffers call(kArgs, h.name.c_str());
    // Holds addresses only; the words stay in the caller's columns. It must live until the kernel
    // returns, as columns.data() is passed to it.
    std::vector<const std::uint64_t*> columns;
    // Placed ahead of the n == 0 return, so the column addresses are read even when the columns
    // are empty, whereas the output address is not.
    for (std::int64_t j = 0; j < k; ++j)
      columns.push_back(call.read<std::uint64_t>({args[0], static_cast<Py_ssize_t>(j)},
                                                 int_address("x_trees_stack_w64: null column address"), n));
    if (n == 0) return py_int(0);
    const std::int64_t out_at = kArgs.address(args[1], kBuffers.f64);
    const std::int64_t cells = _product(n, k, h.name);
    // Typed as 64-bit words although the address was read under the f64 message. Both are 8 bytes
    // wide, so n * k counts the same memory either way: 3 columns of 5 words give 15 cells.
    auto* out = call.at<std::uint64_t>(As::write, out_at, cells);
    const PlacedScope scope(call.placement());
    ops::stack_w64(columns.data(), k, n, out);
    return py_int(cells);
  });
}

PyObject* column_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 3, 3, "x_trees_column_f64");
    const std::int64_t n = h.count(0);
    const std::int64_t width = bindings::int_truncating_item(h.params, 1),
                       col = bindings::int_truncating_item(h.params, 2);
    // Tested before the n == 0 return, so a bad column is refused even with no rows. A width of 4
    // admits columns 0 to 3.
    if (col >= width || col < 0 || width <= 0) throw Refusal("x_trees_column_f64: column out of range");
    if (n == 0) return py_int(0);
    // The product is dropped; the call is there to refuse an n * width that overflows before the
    // footprint is derived from the same two numbers.
    _product(n, width, h.name);
    const ops::MapFootprint f = ops::column_f64_footprint(n, width);
    Buffers call(kArgs, h.name.c_str());
    const auto* src = call.read<double>(args[0], kBuffers.f64, f.src);
    auto* out = call.write<double>(args[1], kBuffers.f64, f.out);
    const PlacedScope scope(call.placement());
    ops::column_f64(src, n, width, col, out);
    return py_int(n);
  });
}

PyObject* iota_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 2, 1, "x_trees_iota_i32");
    const std::int64_t n = h.count(0);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, h.name.c_str());
    // The length comes from the footprint function in ops, so the kernel's extent is stated in one
    // place; the entries below that use footprints follow the same pattern.
    auto* out = call.write<std::int32_t>(args[0], kBuffers.i32, ops::fill_footprint(n).out);
    const PlacedScope scope(call.placement());
    ops::iota_i32(out, n);
    return py_int(n);
  });
}

PyObject* remap_cols_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 3, 2, "x_trees_remap_cols");
    const std::int64_t n = h.count(0), m = h.count(1);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, h.name.c_str());
    const auto* sampled = call.read<const std::int32_t>(args[1], kBuffers.i32, m);
    // Each column replaced in place by the sampled column it names.
    auto* cols = call.update<std::int32_t>(args[0], kBuffers.i32, n);
    const PlacedScope scope(call.placement());
    // With sampled {7, 9, 4}, cols {2, 0} becomes {4, 7}. The two lengths are independent: m
    // bounds the values in cols, n counts them.
    ops::remap_cols(cols, n, sampled, m);
    return py_int(n);
  });
}

PyObject* scale_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 2, 2, "x_trees_scale");
    const std::int64_t n = h.count(0);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, h.name.c_str());
    auto* buf = call.write<double>(args[0], kBuffers.f64, ops::in_place_footprint(n).buf);
    // The factor is converted before the kernel is called, so a value that cannot be converted
    // ends the call with nothing scaled.
    const double d = _f(h.params, 1);
    const PlacedScope scope(call.placement());
    ops::scale(buf, n, d);
    return py_int(n);
  });
}

PyObject* scale_to_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 3, 2, "x_trees_scale_to_f32");
    const std::int64_t n = h.count(0);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, h.name.c_str());
    const ops::MapFootprint f = ops::lane_map_footprint(n);
    const auto* src = call.read<double>(args[0], kBuffers.f64, f.src);
    // Sits between the two address reads, so a bad factor is reported after a bad source but
    // before a bad output.
    const double s = _f(h.params, 1);
    auto* out = call.write<float>(args[1], kBuffers.f32, f.out);
    const PlacedScope scope(call.placement());
    ops::scale_to_f32(src, n, s, out);
    return py_int(n);
  });
}

PyObject* mul_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 4, 1, "x_trees_mul_f32");
    const std::int64_t n = h.count(0);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, h.name.c_str());
    const ops::MulF32Footprint f = ops::mul_f32_footprint(n);
    const auto* a = call.read<float>(args[0], kBuffers.f32, f.a);
    const auto* b = call.read<float>(args[1], kBuffers.f32, f.b);
    auto* out = call.write<float>(args[2], kBuffers.f32, f.out);
    const PlacedScope scope(call.placement());
    ops::mul_f32(a, b, n, out);
    return py_int(n);
  });
}

PyObject* accumulate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 3, 2, "x_trees_accumulate");
    const std::int64_t n = h.count(0);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, h.name.c_str());
    // One footprint covers two element widths: for n of 4, acc spans 32 bytes as float64 and src
    // 16 bytes as float32.
    const ops::AccumulateFootprint f = ops::accumulate_footprint(n);
    auto* acc = call.write<double>(args[0], kBuffers.f64, f.acc);
    const auto* src = call.read<float>(args[1], kBuffers.f32, f.src);
    const double w = _f(h.params, 1);
    const PlacedScope scope(call.placement());
    ops::accumulate(acc, src, n, w);
    return py_int(n);
  });
}

PyObject* accumulate_cols_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 4, 4, "x_trees_accumulate_cols");
    const std::int64_t n = h.count(0);
    if (n == 0) return py_int(0);
    Buffers call(kArgs, h.name.c_str());
    // Addresses are declared first and resolved later, because the lengths depend on params read
    // in between. Each resolve must use the handle of its own declare, which carries the element
    // type and access.
    const auto acc_at = call.declare<double>(As::write, args[0], kBuffers.f64);
    const auto src_at = call.declare<const float>(As::read, args[1], kBuffers.f32);
    const auto cols_at = call.declare<const std::int32_t>(As::read, args[2], kBuffers.i32);
    const std::int64_t acc_width = bindings::int_truncating_item(h.params, 1),
                       m = bindings::int_truncating_item(h.params, 2);
    const double w = _f(h.params, 3);
    // Without a column nothing is read or written.
    const std::int64_t src_cells = m > 0 ? _product(n, m, h.name) : 0;
    // With n 100, m 3 and acc_width 8, src has 300 cells and acc 800. The kernel gets acc_width
    // separately from m, since the columns named by cols may lie anywhere in an accumulator row.
    const std::int64_t acc_cells = m > 0 ? _product(n, acc_width, h.name) : 0;
    auto* acc = call.resolve(acc_at, acc_cells);
    const auto* src = call.resolve(src_at, src_cells);
    const std::int32_t* cols = call.resolve(cols_at, m);
    const PlacedScope scope(call.placement());
    // The columns are checked against acc_width through the held pointer, which the kernel then
    // reads, so writes into acc cannot alter an index after its check.
    const core::HeldInput<std::int32_t> held(cols, m, scope.shared(), [&](const std::int32_t* c) {
      ops::check_accumulate_cols(c, m, acc_width);
    });
    ops::accumulate_cols(acc, n, acc_width, src, held.get(), m, w);
    return py_int(n);
  });
}

PyObject* accumulate_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 4, 3, "x_trees_accumulate_rows");
    const std::int64_t acc_rows = h.count(0), width = h.count(1), n = h.count(2);
    const std::int64_t cells = _product(n, width, h.name);
    // Returns n rather than 0: 5 rows of width 0 yield 5, with no address read. The normal return
    // is n as well, not the number of cells.
    if (cells == 0) return py_int(n);
    // Sized by the accumulator's own row count, not by n: acc_rows 2, width 3 and n 5 give 6
    // accumulator cells against 15 source cells.
    const std::int64_t acc_cells = _product(acc_rows, width, h.name);
    Buffers call(kArgs, h.name.c_str());
    auto* acc = call.write<double>(args[0], kBuffers.f64, acc_cells);
    const auto* src = call.read<const double>(args[1], kBuffers.f64, cells);
    const auto* rows = call.read<const std::int32_t>(args[2], kBuffers.i32, n);
    const PlacedScope scope(call.placement());
    ops::accumulate_rows(acc, acc_rows, width, src, rows, n);
    return py_int(n);
  });
}

PyObject* accumulate_onehot_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Head h = head(args, nargs, 3, 4, "x_trees_accumulate_onehot");
    const std::int64_t n = h.count(0);
    if (n == 0) return py_int(0);
    // Read ahead of the codes and of k, then resolved last, when n * k is known.
    const std::int64_t acc_at = kArgs.address(args[0], kBuffers.f64);
    Buffers call(kArgs, h.name.c_str());
    const auto* codes = call.read<const std::int32_t>(args[1], kBuffers.i32, n);
    const std::int64_t k = bindings::int_truncating_item(h.params, 1);
    const double hot = _f(h.params, 2), cold = _f(h.params, 3);
    // A zero or negative k lists no accumulator cells, yet the kernel is still called and n
    // returned. For n 4 and k 3 the accumulator holds 12 cells, while codes has 4 entries, one for
    // each row.
    const std::int64_t cells = k > 0 ? _product(n, k, h.name) : 0;
    auto* acc = call.at<double>(As::update, acc_at, cells);
    const PlacedScope scope(call.placement());
    ops::accumulate_onehot(acc, n, k, codes, hot, cold);
    return py_int(n);
  });
}

}  // namespace deruzo::xtrees::api
