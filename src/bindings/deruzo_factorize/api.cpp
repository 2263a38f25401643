// deruzo_factorize: the argument readers and the dense building-block entries.
#include <span>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "x_decomp/host.hpp"

namespace deruzo::x_decomp::api {
namespace {

using bindings::check_arity;
using bindings::guarded;
using bindings::Item;
using bindings::Owned;
using bindings::PyFailure;
using bindings::Unlocked;

// Bounds single dimensions in _n and, in gemm and sqdist, the products of two dimensions as well.
constexpr std::int64_t kInt32Max = 2147483647;

}  // namespace

// This reader and the next two differ only in the buffer rule they hand to kArgs. They yield a
// bare integer address and know no element count, so extents have to be handled by the caller.
std::int64_t _f(PyObject* obj) { return kArgs.address(obj, kF32); }
std::int64_t _i(PyObject* obj) { return kArgs.address(obj, kI32); }
std::int64_t _d(PyObject* obj) { return kArgs.address(obj, kF64); }

// Reads one dimension as a value in 0..2147483647. Callers rely on that range: the product of two
// such values stays below 2^62, so it is exact in 64 bits.
std::int64_t _n(PyObject* seq, Py_ssize_t i) {
  Item item(seq, i);
  const std::int64_t v = ssize_truncating(item.get());
  // The unsigned compare tests both ends at once: -1 becomes 2^64 - 1 and is refused, 2147483647
  // passes and 2147483648 does not.
  if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(kInt32Max))
    throw Refusal("x_decomp: dimension dst of range");
  return v;
}

// Called only for its refusal, as the checked count is dropped. The factor of 1 turns the
// two-factor check into one on a single count and its element size; zero and negative counts skip
// it.
void _fits(std::int64_t count, std::int64_t elem_bytes) {
  if (count > 0) bindings::hostptr::checked_count(count, 1, "x_decomp", elem_bytes);
}

// Keeps the low 32 bits instead of refusing large or negative integers: 2^32 + 5 gives 5 and -1
// gives 4294967295.
std::uint32_t _u32(PyObject* seq, Py_ssize_t i) {
  Item item(seq, i);
  Owned as_long(PyNumber_Long(item.get()));
  const unsigned long long v = PyLong_AsUnsignedLongLongMask(as_long.get());
  // All ones is both the error value and the honest result for -1, so only a pending Python error
  // tells a failure from a real value.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyFailure{};
  return static_cast<std::uint32_t>(v);
}

// x_decomp_gemm(a, b, c, (m, k, n, transA, transB)) -> m*n.
PyObject* gemm_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t m = _n(args[3], 0), k = _n(args[3], 1), n = _n(args[3], 2);
    // Each dimension is below 2^31: the products are exact.
    const std::int64_t mn = m * n, mk = m * k, kn = k * n;
    // Bounds the products, not just the dimensions: 46340 x 46340 is 2147395600 and passes, 50000
    // x 50000 is 2500000000 and is refused. This comes before any address is read.
    if (mn > kInt32Max || mk > kInt32Max || kn > kInt32Max)
      throw Refusal("x_decomp: gemm exceeds the Int32 index bound");
    bindings::Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, mk);
    const float* b = call.read<const float>(args[1], kF32, kn);
    float* c = call.write<float>(args[2], kF32, mn);
    // The flags do not enter the extents: a holds m * k values and b holds k * n whether or not
    // they are transposed.
    const bool ta = ssize_truncating_item(args[3], 3) != 0, tb = ssize_truncating_item(args[3], 4) != 0;
    // Whether the inputs are read before c is written depends on the shape and on transA, so the
    // kernel is asked. The answer has to be set before placement() is taken below.
    call.reads_first(host::HostExec::gemm_reads_first(m, n, ta));
    {
      Unlocked nogil;
      // The placement comes from the buffers listed on call, so each read and write has to be
      // listed above this line; an overlap with an unlisted one could not hold the run to one
      // worker.
      const core::PlacedScope scope(call.placement());
      host::HostExec::gemm(std::span<const float>(a, static_cast<std::size_t>(mk)),
                           std::span<const float>(b, static_cast<std::size_t>(kn)),
                           std::span<float>(c, static_cast<std::size_t>(mn)), m, k, n, ta, tb);
    }
    // Building a Python integer needs the lock, so the unlocked block is closed first.
    return PyLong_FromSsize_t(mn);
  });
}

namespace {

// The shared body of the two sums: shape[0] rows, shape[1] cols, then x and out, listed by
// the kernel's footprint.
template <class Footprint, class Kernel>
PyObject* sum_entry(PyObject* const* args, Py_ssize_t nargs, bool columns, Footprint footprint, Kernel kernel) {
  // The footprint gives the extents to list for x and out, while the spans are sized from the
  // shape. With 2 rows and 3 columns, x spans 6 values; column sums write and return 3, row sums
  // 2.
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t rows = _n(args[2], 0), cols = _n(args[2], 1);
    const std::int64_t len = columns ? cols : rows;
    const auto f = footprint(rows, cols);
    bindings::Buffers call(kArgs, "x_decomp");
    const float* x = call.read<const float>(args[0], kF32, f.X);
    float* out = call.write<float>(args[1], kF32, f.out);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // The last argument tells the kernel whether the scope is shared, for kernels that have more
      // than one form.
      kernel(std::span<const float>(x, static_cast<std::size_t>(rows * cols)),
             std::span<float>(out, static_cast<std::size_t>(len)), rows, cols, scope.shared());
    }
    return PyLong_FromSsize_t(len);
  });
}

}  // namespace

PyObject* colsum_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The column sums have one form: under the one-worker scope it runs in one order.
  return sum_entry(args, nargs, true, &host::HostExec::colsum_footprint,
                   [](std::span<const float> X, std::span<float> out, std::int64_t rows, std::int64_t cols, bool) {
                     // Drops the shared flag, which this kernel has no parameter for; the lambda
                     // only adapts the signature to what sum_entry calls.
                     host::HostExec::colsum(X, out, rows, cols);
                   });
}

PyObject* rowsum_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // rowsum takes the shared flag itself, so it is passed without an adapter.
  return sum_entry(args, nargs, false, &host::HostExec::rowsum_footprint, &host::HostExec::rowsum);
}

// x_decomp_sqdist(a, b, out, (m, n, d[, metric[, p]])) -> m*n.
PyObject* sqdist_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    const std::int64_t m = _n(params, 0), n = _n(params, 1), d = _n(params, 2);
    // The trailing parameters are optional by position: three values give metric 0 and p 2, and p
    // can be given only after a metric. The metric goes through _n, so a negative one is refused
    // here.
    const std::int64_t metric = bindings::seq_length(params) >= 4 ? _n(params, 3) : 0;
    float p = 2.0f;
    if (bindings::seq_length(params) >= 5) {
      Item item(params, 4);
      p = static_cast<float>(bindings::float_arg(item.get()));
    }
    const std::int64_t mn = m * n;
    // Only the output size is held to the Int32 bound; m * d and n * d may exceed it and are still
    // exact in 64 bits.
    if (mn > kInt32Max) throw Refusal("x_decomp: sqdist exceeds the Int32 index bound");
    bindings::Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, m * d);
    const float* b = call.read<const float>(args[1], kF32, n * d);
    float* out = call.write<float>(args[2], kF32, mn);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::sqdist(std::span<const float>(a, static_cast<std::size_t>(m * d)),
                             std::span<const float>(b, static_cast<std::size_t>(n * d)),
                             std::span<float>(out, static_cast<std::size_t>(mn)), m, n, d, metric, p);
    }
    return PyLong_FromSsize_t(mn);
  });
}

// x_decomp_knn_select(dist, out_d, out_i, (rows, cols, k, exclude)) -> rows.
PyObject* knn_select_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t rows = _n(args[3], 0), cols = _n(args[3], 1), k = _n(args[3], 2), exclude = _n(args[3], 3);
    // Selected column indices are written to a float32 buffer, which holds integers exactly up to
    // 2^24. Beyond that, 16777217 would round to 16777216 and name the wrong column.
    if (cols >= (std::int64_t{1} << 24)) throw Refusal("x_decomp: knn_select columns exceed float32's exact integers");
    bindings::Buffers call(kArgs, "x_decomp");
    const float* dist = call.read<const float>(args[0], kF32, core::host_sat_mul(rows, cols));
    // Distances and indices go to two buffers of the same size, k values for each row, though the
    // entry returns rows and not rows * k.
    float* od = call.write<float>(args[1], kF32, core::host_sat_mul(rows, k));
    float* oi = call.write<float>(args[2], kF32, core::host_sat_mul(rows, k));
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::knn_select(std::span<const float>(dist, static_cast<std::size_t>(rows * cols)),
                                 std::span<float>(od, static_cast<std::size_t>(rows * k)),
                                 std::span<float>(oi, static_cast<std::size_t>(rows * k)), rows, cols, k,
                                 exclude != 0);
    }
    return PyLong_FromSsize_t(rows);
  });
}

// x_decomp_ew(a, b, c, out, (op, n, width, -, b_mode, -, c_mode), s) -> n.
PyObject* ew_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    PyObject* p = args[4];
    const std::int64_t op = ssize_truncating_item(p, 0), n = _n(p, 1), width = _n(p, 2);
    // Slots 3 and 5 are read for their checks alone: the values are dropped, but each still has to
    // be a valid dimension or the call is refused.
    _n(p, 3);
    const std::int64_t b_mode = ssize_truncating_item(p, 4);
    _n(p, 5);
    const std::int64_t c_mode = ssize_truncating_item(p, 6);
    // _n has already refused negative widths, so this catches zero.
    if (width < 1) throw Refusal("x_decomp: ew needs a positive row width");
    const float s = static_cast<float>(bindings::float_arg(args[5]));
    // How much of b and c is touched depends on their modes, so the extents come from the kernel's
    // own footprint. op and the modes skip the range check of _n, and negative values reach these
    // calls.
    const host::HostExec::EwFootprint f = host::HostExec::ew_footprint(n, width, b_mode, c_mode);
    bindings::Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, f.a);
    const float* b = call.read<const float>(args[1], kF32, f.b);
    const float* c = call.read<const float>(args[2], kF32, f.c);
    float* out = call.write<float>(args[3], kF32, f.out);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::ew(op, a, b, b_mode, c, c_mode, out, n, width, s);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_lda_rows(X, Bt, gamma, E, steps, (docs, K, V, max_iter), (alpha, tol)) -> docs.
PyObject* lda_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const std::int64_t docs = _n(args[5], 0), K = _n(args[5], 1), V = _n(args[5], 2), max_iter = _n(args[5], 3);
    float scalars[2];
    // Slot 0 is alpha and slot 1 is tol; both are narrowed to float32. The kernel call below puts
    // max_iter between them, so keep that order when editing it.
    for (Py_ssize_t i = 0; i < 2; ++i) {
      Item item(args[6], i);
      scalars[i] = static_cast<float>(bindings::float_arg(item.get()));
    }
    bindings::Buffers call(kArgs, "x_decomp");
    const float* X = call.read<const float>(args[0], kF32, core::host_sat_mul(docs, V));
    const float* Bt = call.read<const float>(args[1], kF32, core::host_sat_mul(K, V));
    float* gamma = call.write<float>(args[2], kF32, core::host_sat_mul(docs, K));
    float* E = call.write<float>(args[3], kF32, core::host_sat_mul(docs, K));
    // steps holds one float32 for each document, unlike gamma and E with K values each. All three
    // are listed as written, so overlaps among the outputs count too.
    float* steps = call.write<float>(args[4], kF32, docs);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::lda_rows(X, Bt, gamma, E, steps, docs, K, V, scalars[0], max_iter, scalars[1]);
    }
    return PyLong_FromSsize_t(docs);
  });
}

// x_decomp_rand(out, (n, seed, stream, mode)) -> n.
PyObject* rand_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t n = _n(args[1], 0);
    // Seed and stream wrap modulo 2^32, so seeds 1 and 2^32 + 1 draw the same values. The count n
    // is range-checked instead, as it sizes the buffer.
    const std::uint32_t seed = _u32(args[1], 1), stream = _u32(args[1], 2);
    const std::int64_t mode = ssize_truncating_item(args[1], 3);
    bindings::Buffers call(kArgs, "x_decomp");
    float* out = call.write<float>(args[0], kF32, n);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::rand(std::span<float>(out, static_cast<std::size_t>(n)), n, seed, stream, mode);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_rand_gamma(out, (n, seed, stream), shape) -> n.
PyObject* rand_gamma_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = _n(args[1], 0);
    const std::uint32_t seed = _u32(args[1], 1), stream = _u32(args[1], 2);
    // The shape stays in binary64 until after its check, so the bound applies to the caller's
    // value: 0.99999998 passes and reaches the sampler as 1.0, 0.9999999 is refused. The negated
    // compare also refuses NaN.
    const double shape = bindings::float_arg(args[2]);
    // The smallest binary64 that narrows to the float32 1.0.
    if (!(shape >= 0.9999999701976776)) throw Refusal("x_decomp: the gamma sampler takes shape >= 1");
    bindings::Buffers call(kArgs, "x_decomp");
    float* out = call.write<float>(args[0], kF32, n);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::rand_gamma(std::span<float>(out, static_cast<std::size_t>(n)), n, seed, stream,
                                 static_cast<float>(shape));
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_absmax_sign(x, out, (rows, cols, per_column)) -> items.
PyObject* absmax_sign_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t rows = _n(args[2], 0), cols = _n(args[2], 1);
    const bool per_column = ssize_truncating_item(args[2], 2) != 0;
    // One result for each column or for each row: a 4 x 3 input gives 3 items with per_column set
    // and 4 without. This count sizes the output span and is returned.
    const std::int64_t items = per_column ? cols : rows;
    const host::HostExec::AbsmaxSignFootprint f = host::HostExec::absmax_sign_footprint(rows, cols, per_column);
    bindings::Buffers call(kArgs, "x_decomp");
    const float* x = call.read<const float>(args[0], kF32, f.x);
    float* out = call.write<float>(args[1], kF32, f.out);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::absmax_sign(std::span<const float>(x, static_cast<std::size_t>(rows * cols)),
                                  std::span<float>(out, static_cast<std::size_t>(items)), rows, cols, per_column);
    }
    return PyLong_FromSsize_t(items);
  });
}

}  // namespace deruzo::x_decomp::api
