// deruzo_base: array conversions, label encoding and the k-NN affinity graph. These entries
// work on the caller's buffers in place.
#include <cstdint>
#include <string>

#include "bindings/args.hpp"
#include "bindings/deruzo_base/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "bindings/utility_args.hpp"
#include "core/dense_coo.hpp"
#include "core/dense_coo_host.hpp"
#include "core/label_encode.hpp"

using deruzo::Refusal;
using namespace deruzo::bindings;
using deruzo::core::PlacedScope;
using hostptr::require_address;

namespace deruzo_base {
namespace {

// Exclusive limit for sizes whose positions are stored as int32. A dimension of 2147483647 is
// accepted because its largest index, 2147483646, still fits. The two fill entries and
// unique_inverse refuse 2^31 and above.
constexpr std::int64_t kInt32Limit = std::int64_t{1} << 31;

// Column-major copy of a rows × cols row-major matrix, element by element.
template <class Src, class Dst>
PyObject* transpose_entry(PyObject* const* args, Py_ssize_t nargs, const char* name, const char* src_type) {
  // The whole body runs inside guarded because the checks report by throwing Refusal, and a C++
  // exception must not escape into the Python interpreter that calls these entries.
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t rows = int_no_bool(args[2]);
    const std::int64_t cols = int_no_bool(args[3]);
    if (rows < 0) throw Refusal(std::string(name) + ": rows must be non-negative, got " + std::to_string(rows));
    if (cols < 0) throw Refusal(std::string(name) + ": cols must be non-negative, got " + std::to_string(cols));
    // An empty matrix returns before either address is converted, so the caller may pass a null or
    // meaningless address when rows or cols is 0.
    if (rows == 0 || cols == 0) return PyLong_FromLong(0);
    const std::int64_t src = int_no_bool(args[0]);
    require_address(src, src_type);
    const std::int64_t dst = int_no_bool(args[1]);
    require_address(dst, "float32");
    {
      Unlocked nogil;
      // Every index j * rows + i below must be formable, in elements and in bytes.
      const std::int64_t count = deruzo::bindings::utility::extent(name, rows, cols, sizeof(Src));
      Buffers call(kArgs, name);
      const Src* s = call.at<const Src>(As::read, src, count);
      Dst* d = call.at<Dst>(As::write, dst, count);
      const PlacedScope scope(call.placement());
      for (std::int64_t j = 0; j < cols; ++j) {
        // The row and column strides swap between the two sides. For a 2 x 3 matrix stored as 1 2
        // 3 4 5 6, cell i = 0, j = 1 is read from s[1] and stored in d[2], giving 1 4 2 5 3 6.
        // Values would be overwritten before they are read if s and d shared memory, so this loop
        // depends on separate buffers.
        for (std::int64_t i = 0; i < rows; ++i) d[j * rows + i] = static_cast<Dst>(s[i * cols + j]);
      }
    }
    return PyLong_FromLong(0);
  });
}

// Shared body of the two nonzero counts. The converter is a parameter because the float32 entry
// takes its integers through int_truncating and the float64 entry through int_no_bool. The same
// converter serves both the length and the address, so one entry never mixes the two rules.
template <class T>
PyObject* count_entry(PyObject* const* args, Py_ssize_t nargs, const char* name, const char* type,
                      std::int64_t (*convert)(PyObject*)) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t n = convert(args[1]);
    if (n < 0) throw Refusal(std::string(name) + ": n must be non-negative, got " + std::to_string(n));
    // The length is converted and tested first, so an empty array gives 0 without its address
    // being looked at.
    if (n == 0) return PyLong_FromLong(0);
    const std::int64_t src = convert(args[0]);
    require_address(src, type);
    // Called only for its check that n values of T can be sized in bytes; the product is not
    // needed, because the buffer is declared in elements.
    hostptr::checked_count(n, 1, name, sizeof(T));
    Buffers call(kArgs, name);
    const T* values = call.at<const T>(As::read, src, n);
    // Declared outside the block so that the result outlives the Unlocked scope: the Python
    // integer is built only after that scope has closed.
    std::int64_t count = 0;
    {
      Unlocked nogil;
      count = deruzo::core::dense_coo::count_nonzero(values, n);
    }
    return PyLong_FromLongLong(count);
  });
}

// Sizes and raw integer addresses for one fill call. The fill bindings set every field and check
// signs, the int32 range and null addresses before passing it on; fill_entry relies on that and
// adds only the byte-size checks.
struct FillArgs {
  std::int64_t src, rows, cols, capacity, out_rows, out_cols, out_vals;
};

// Second half of both fill entries: turns the checked integers into typed buffers, runs the kernel
// and returns how many entries it wrote. A caller can size the outputs by first running the
// matching count entry over rows * cols values: a 2 x 3 matrix holding 0 5 0 7 0 0 has two
// nonzeros, so a capacity of 2 is enough.
template <class T>
PyObject* fill_entry(const FillArgs& a, const char* name, const char* count_name) {
  // The source holds rows × cols values and each output `capacity` 4-byte entries.
  const std::int64_t src_count = hostptr::checked_count(a.rows, a.cols, name, sizeof(T));
  // One check at 4 bytes serves all three outputs, because int32 and float entries have the same
  // width.
  hostptr::checked_count(a.capacity, 1, name, 4);
  // The source, and up to capacity entries of each output.
  Buffers call(kArgs, name);
  const T* src = call.at<const T>(As::read, a.src, src_count);
  auto* out_rows = call.at<std::int32_t>(As::write, a.out_rows, a.capacity);
  auto* out_cols = call.at<std::int32_t>(As::write, a.out_cols, a.capacity);
  auto* out_vals = call.at<float>(As::write, a.out_vals, a.capacity);
  std::int64_t written = 0;
  {
    Unlocked nogil;
    const PlacedScope scope(call.placement());
    // Capacity goes to the kernel along with the buffers because the number of nonzeros is not
    // known here. Both entry names travel with it for use in messages.
    written = deruzo::core::dense_coo::nonzero_fill(src, a.rows, a.cols, out_rows, out_cols, out_vals, a.capacity, name,
                                                    count_name);
  }
  return PyLong_FromLongLong(written);
}

}  // namespace

PyObject* transpose_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return transpose_entry<float, float>(args, nargs, "transpose_f32", "float32");
}

// Reads doubles in row-major order and stores floats in column-major order, so each value is
// narrowed to float precision on the way.
PyObject* cast_colmajor_f64_to_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return transpose_entry<double, float>(args, nargs, "cast_colmajor_f64_to_f32", "float64");
}

PyObject* nonzero_f32_count_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return count_entry<float>(args, nargs, "nonzero_f32_count", "float32", &int_truncating);
}

PyObject* nonzero_f64_count_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // A lambda without captures converts to the plain function pointer that count_entry expects.
  return count_entry<double>(args, nargs, "nonzero_f64_count", "float64",
                             [](PyObject* o) { return int_no_bool(o); });
}

PyObject* nonzero_f32_fill_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    FillArgs a{};
    a.rows = int_truncating(args[1]);
    a.cols = int_truncating(args[2]);
    a.capacity = int_truncating(args[4]);
    if (a.rows < 0 || a.cols < 0 || a.capacity < 0) {
      throw Refusal("nonzero_f32_fill: rows, cols and capacity must be non-negative");
    }
    // The output list must hold three addresses even for an empty matrix, since its length is
    // tested before the early return. The addresses themselves are converted only after it.
    deruzo::bindings::require_count(args[3], {3, "nonzero_f32_fill: outs must hold 3 addresses, got "});
    if (a.rows == 0 || a.cols == 0) return PyLong_FromLong(0);
    // Row and column numbers are written as int32, so each dimension is limited separately. The
    // product may be larger: 100000 x 100000 passes here, and whether its bytes can be formed is
    // settled in fill_entry.
    if (a.rows >= kInt32Limit || a.cols >= kInt32Limit) {
      throw Refusal("nonzero_f32_fill: rows and cols must be below 2^31 (int32 indices), got " +
                    std::to_string(a.rows) + " x " + std::to_string(a.cols));
    }
    a.src = int_truncating(args[0]);
    require_address(a.src, "float32");
    // The temporary Item lives until the end of the statement, so the pointer from get() is good
    // for this conversion only and must not be kept.
    a.out_rows = int_truncating(Item(args[3], 0).get());
    require_address(a.out_rows, "int32");
    a.out_cols = int_truncating(Item(args[3], 1).get());
    require_address(a.out_cols, "int32");
    a.out_vals = int_truncating(Item(args[3], 2).get());
    require_address(a.out_vals, "float32");
    return fill_entry<float>(a, "nonzero_f32_fill", "nonzero_f32_count");
  });
}

// Same sequence as the float32 fill, but integers go through int_no_bool and the refusals quote
// the offending sizes. The values are still written as float32; only the source is float64.
PyObject* nonzero_f64_fill_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    FillArgs a{};
    a.rows = int_no_bool(args[1]);
    a.cols = int_no_bool(args[2]);
    a.capacity = int_no_bool(args[4]);
    if (a.rows < 0 || a.cols < 0) {
      throw Refusal("nonzero_f64_fill: rows and cols must be non-negative, got " + std::to_string(a.rows) + " x " +
                    std::to_string(a.cols));
    }
    if (a.capacity < 0) {
      throw Refusal("nonzero_f64_fill: capacity must be non-negative, got " + std::to_string(a.capacity));
    }
    deruzo::bindings::require_count(args[3], {3, "nonzero_f64_fill: outs must hold 3 addresses, got "});
    if (a.rows == 0 || a.cols == 0) return PyLong_FromLong(0);
    if (a.rows >= kInt32Limit || a.cols >= kInt32Limit) {
      throw Refusal("nonzero_f64_fill: rows and cols must be below 2^31 (int32 indices), got " +
                    std::to_string(a.rows) + " x " + std::to_string(a.cols));
    }
    a.src = int_no_bool(args[0]);
    require_address(a.src, "float64");
    a.out_rows = int_no_bool(Item(args[3], 0).get());
    require_address(a.out_rows, "int32");
    a.out_cols = int_no_bool(Item(args[3], 1).get());
    require_address(a.out_cols, "int32");
    a.out_vals = int_no_bool(Item(args[3], 2).get());
    require_address(a.out_vals, "float32");
    return fill_entry<double>(a, "nonzero_f64_fill", "nonzero_f64_count");
  });
}

PyObject* unique_inverse_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = int_truncating(args[1]);
    const std::int64_t kind = int_truncating(args[2]);
    // Zero labels are refused here, unlike the count and fill entries, which treat an empty input
    // as a normal case and return 0.
    if (n <= 0) throw Refusal("unique_inverse: n must be positive, got " + std::to_string(n));
    if (kind != 0 && kind != 1) throw Refusal("unique_inverse: kind must be 0 (float64) or 1 (int64)");
    if (n >= kInt32Limit) {
      throw Refusal("unique_inverse: n must be below 2^31 (int32 inverse), got " + std::to_string(n));
    }
    std::int64_t addr[3];
    for (int i = 0; i < 3; ++i) {
      // The addresses are not adjacent in the arguments: i = 0, 1, 2 picks args[0], args[3] and
      // args[4], skipping the length and the kind in between.
      addr[i] = int_truncating(args[i == 0 ? 0 : i + 2]);
      if (addr[i] == 0) throw Refusal("unique_inverse: null buffer address");
    }
    // The labels; up to n unique values and the n inverse codes.
    Buffers call(kArgs, "unique_inverse");
    // Labels are passed as raw 64-bit words for both kinds, since float64 and int64 have the same
    // width. The kernel is told through kind how to read them, and the unique values come back as
    // words of the same kind.
    const auto* labels = call.at<const std::uint64_t>(As::read, addr[0], n);
    auto* uniques = call.at<std::uint64_t>(As::write, addr[1], n);
    auto* inverse = call.at<std::int32_t>(As::write, addr[2], n);
    std::int64_t n_unique = 0;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      n_unique = deruzo::core::label_encode::host_unique_inverse(labels, n, kind, uniques, inverse);
    }
    // The kernel reports a NaN label as -2. It is turned into a refusal here, after the Unlocked
    // scope has ended, so a caller does not take it for a class count.
    if (n_unique == -2) throw Refusal("deruzo: y contains a NaN label; NaN is not a class");
    return PyLong_FromLongLong(n_unique);
  });
}

PyObject* knn_affinity_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::require_counts(args, nargs, {{6, -1}, {4, -1}},
        "knn_affinity_f32: needs 6 addresses and 4 parameters");
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    std::int64_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = int_truncating(Item(params, i).get());
    const std::int64_t n = p[0], k = p[1], nnz = p[2];
    // Any nonzero flag selects the coordinate-list form; zero selects the dense n x n form.
    const bool coo = p[3] != 0;
    if (n <= 0 || k < 0 || nnz < 0) throw Refusal("knn_affinity_f32: n must be positive, k and nnz non-negative");
    const std::int64_t affinity = int_truncating(Item(addrs, 4).get());
    require_address(affinity, "float32");
    const std::int64_t status = int_truncating(Item(addrs, 5).get());
    require_address(status, "int32");
    std::int64_t dense = 0, rows = 0, cols = 0, dists = 0;
    // Only the addresses of the chosen form are converted and tested. A coordinate input with nnz
    // = 0 needs none of them, and its lists are declared with length zero further down.
    if (!coo) {
      dense = int_truncating(Item(addrs, 0).get());
      require_address(dense, "float32");
    } else if (nnz >= 1) {
      rows = int_truncating(Item(addrs, 1).get());
      require_address(rows, "int32");
      cols = int_truncating(Item(addrs, 2).get());
      require_address(cols, "int32");
      dists = int_truncating(Item(addrs, 3).get());
      require_address(dists, "float32");
    }
    // The marks and the result are n × n and the entry lists nnz long: refuse sizes whose
    // byte count cannot be formed.
    const std::int64_t cells = hostptr::checked_count(n, n, "knn_affinity_f32");
    hostptr::checked_count(cells, 4, "knn_affinity_f32");
    hostptr::checked_count(nnz, 1, "knn_affinity_f32", 4);
    // Every input is read into the row marks before the affinity and the status are stored,
    // on the calling thread. The arrays of the input form not chosen are never read, not even
    // their addresses (their pointers stay null).
    Buffers call(kArgs, "knn_affinity_f32");
    const auto* dense_in = call.at<const float>(As::read, dense, coo ? 0 : cells);
    const auto* rows_in = call.at<const std::int32_t>(As::read, rows, coo ? nnz : 0);
    const auto* cols_in = call.at<const std::int32_t>(As::read, cols, coo ? nnz : 0);
    const auto* dists_in = call.at<const float>(As::read, dists, coo ? nnz : 0);
    auto* affinity_out = call.at<float>(As::write, affinity, cells);
    auto* status_out = call.at<std::int32_t>(As::write, status, 3);
    // Declares the order described above, so it must stay true of the kernel: storing part of the
    // affinity before the last input has been read would break it.
    call.reads_first();
    {
      Unlocked nogil;
      deruzo::core::dense_coo_host::knn_affinity_f32(dense_in, rows_in, cols_in, dists_in, nnz, coo, n, k, affinity_out,
                                                     status_out);
    }
    // The kernel call yields no value to Python, so success is always 0 here; the three int32
    // status slots are the kernel's own output and are the caller's to inspect.
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_base
