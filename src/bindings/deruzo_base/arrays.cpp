// deruzo_base entries of the typed array utilities: casts, equality and reductions, label
// encoding, byte-row copies and gathers, and the shard top-k merge. Every integer argument
// is converted as int() does; the lock is released only around the kernels.
#include <cstring>
#include <string>
#include <vector>

#include "bindings/deruzo_base/array_helpers/byte_rows.hpp"
#include "bindings/deruzo_base/array_helpers/shard_topk.hpp"
#include "bindings/deruzo_base/module.hpp"
#include "bindings/utility_args.hpp"
#include "bindings/hotpath_helpers/casts.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "bindings/hotpath_helpers/element_types.hpp"
#include "bindings/deruzo_base/hotpath_helpers/equality.hpp"
#include "bindings/deruzo_base/hotpath_helpers/labels.hpp"

namespace hp = deruzo::bindings::hotpath_helpers;
namespace ah = deruzo::bindings::array_helpers;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;
using deruzo::bindings::check_arity;
using deruzo::bindings::float_ctor_arg;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::PyFailure;
using deruzo::bindings::Unlocked;

namespace deruzo_base {
namespace {

using deruzo::bindings::utility::int_address;
using deruzo::bindings::utility::extent;
using deruzo::bindings::utility::py_float;
using deruzo::bindings::utility::py_int;
// Used where an address was converted with int_truncating, which lets 0 through, and is then
// tested by hand.
constexpr const char* kNull = deruzo::bindings::utility::kNullAddress;
// int() of an address that may be 0, as it is.
constexpr deruzo::bindings::AddressRule kMaybeNull{
    {}, deruzo::bindings::IntRule::truncating, deruzo::bindings::Nulls::allowed};

// The encode_labels family: (y, n, classes, max_classes, codes).
template <class T>
PyObject* encode_entry(PyObject* const* args, Py_ssize_t nargs) {
  check_arity(nargs, 5);
  // The two counts are converted and judged before the addresses, so a bad n is reported even when
  // a buffer address is zero as well.
  const std::int64_t n = int_truncating(args[1]);
  const std::int64_t max_classes = int_truncating(args[3]);
  if (n < 1) throw Refusal("encode_labels: n must be positive, got " + std::to_string(n));
  if (max_classes < 1) throw Refusal("encode_labels: max_classes must be positive");
  const std::int64_t y = kArgs.address(args[0], int_address());
  const std::int64_t classes = kArgs.address(args[2], int_address());
  const std::int64_t codes = kArgs.address(args[4], int_address());
  extent("encode_labels", n, 1, 8);
  extent("encode_labels", max_classes, 1, 8);
  // The labels, up to max_classes classes and the n codes.
  Buffers call(kArgs, "encode_labels");
  const T* labels = call.at<const T>(As::read, y, n);
  // The class buffer is listed for max_classes elements, so the caller must provide that many even
  // if fewer classes turn up.
  T* class_list = call.at<T>(As::write, classes, max_classes);
  auto* code_list = call.at<std::int32_t>(As::write, codes, n);
  // Declared outside the unlocked block because the refusal and the Python integer below are made
  // from it once the lock is held again.
  std::int64_t k;
  {
    Unlocked nogil;
    // Built after nogil and therefore destroyed before it, so the placement ends while the lock is
    // still released.
    const PlacedScope scope(call.placement());
    k = hp::_encode_labels_host<T>(labels, n, class_list, max_classes, code_list);
  }
  // Only -2 becomes an exception; whatever else the kernel returns reaches the caller as the
  // result.
  if (k == -2) throw Refusal("deruzo: y contains a NaN label; NaN is not a class");
  return py_int(k);
}

}  // namespace

PyObject* gather_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The lambda reports failure by throwing, and a C++ exception must not escape into the
  // interpreter's C code, so the whole body runs inside guarded.
  return guarded([&]() -> PyObject* {
    return deruzo::bindings::gather_entry<std::int32_t, std::int32_t>(args, nargs, "gather_i32",
                                                    "gather_i32: n must be non-negative and the table non-empty",
                                                    kNull, "gather_i32: code out of range");
  });
}

// (src, dst, idx, n_rows, n_take, row_bytes)
PyObject* gather_rows_bytes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n_rows = int_truncating(args[3]);
    const std::int64_t n_take = int_truncating(args[4]);
    const std::int64_t row_bytes = int_truncating(args[5]);
    // Tested before the empty shortcut, so a negative n_rows is refused even when n_take is 0.
    if (n_rows < 0 || n_take < 0 || row_bytes < 0) throw Refusal("gather_rows_bytes: dimensions must be non-negative");
    // An empty gather ends before the addresses are converted, so its buffers may be null.
    if (n_take == 0 || row_bytes == 0) return py_int(0);
    constexpr const char* kMsg = "gather_rows_bytes: null buffer address";
    // The helper lists the three buffers once their byte counts are checked.
    deruzo::bindings::Buffers call(kArgs, "gather_rows_bytes");
    const auto src = call.declare<const std::uint8_t>(As::read, args[0], int_address(kMsg));
    const auto dst = call.declare<std::uint8_t>(As::write, args[1], int_address(kMsg));
    const auto idx = call.declare<const std::int64_t>(As::read, args[2], int_address(kMsg));
    extent("gather_rows_bytes", n_take, 1, 8);
    {
      Unlocked nogil;
      // The declared buffers are handed over unresolved, together with call, because the helper is
      // what turns them into pointers. It runs without the lock, so it must not touch Python
      // objects.
      ah::gather_rows_bytes(call, src, dst, idx, n_rows, n_take, row_bytes);
    }
    return py_int(0);
  });
}

// (src, src_code, dst, dst_code, n)
PyObject* cast_elements_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = int_truncating(args[4]);
    if (n < 0) throw Refusal("cast_elements: n must be non-negative, got " + std::to_string(n));
    // Nothing else is looked at for n = 0: the addresses and even unknown dtype codes pass.
    if (n == 0) return py_int(0);
    // int_truncating accepts a zero address here; the null test is left to cast_elements_checks,
    // which gets both addresses.
    const std::int64_t src = int_truncating(args[0]);
    const std::int64_t dst = int_truncating(args[2]);
    const std::int64_t src_code = int_truncating(args[1]);
    const std::int64_t dst_code = int_truncating(args[3]);
    // Only the source code is tested here, and it has to be known before the footprint is computed
    // from it; the destination code goes to cast_elements_checks.
    if (!hp::known_dtype(src_code)) {
      throw Refusal("cast_elements: unknown source dtype code " + std::to_string(src_code));
    }
    hp::cast_elements_checks(src, dst, dst_code);
    extent("cast_elements", n, 1, 8);
    // The byte extents depend on both dtype codes, and the footprint also carries the kind of
    // access, which is why the at calls below name no As value.
    const hp::CastFromFootprint f = hp::cast_from_footprint(src_code, dst_code, n);
    Buffers call(kArgs, "cast_elements");
    const auto* from = call.at<const std::uint8_t>(src, f.src);
    auto* to = call.at<std::uint8_t>(dst, f.dst);
    bool stopped;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      stopped = hp::_cast_from(src_code, from, dst_code, to, n);
    }
    // An early stop is a normal result, 1, and not an exception, so the caller has to look at the
    // returned value.
    return py_int(stopped ? 1 : 0);
  });
}

// (data, dtype_code, n, reduction)
PyObject* reduce_stat_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = int_truncating(args[2]);
    if (n < 1) throw Refusal("reduce_stat: n must be positive, got " + std::to_string(n));
    const std::int64_t reduction = int_truncating(args[3]);
    // Valid reductions are 0 to 5. Two of them restrict the dtype below: 2 is the float sum and 5
    // the integer sum.
    if (reduction < 0 || reduction > 5) throw Refusal("reduce_stat: unknown reduction " + std::to_string(reduction));
    const std::int64_t code = int_truncating(args[1]);
    const std::int64_t data = int_truncating(args[0]);
    // The pairing is tested before the code itself, so reduction 2 with an unknown code gets this
    // message and not the one about an unknown dtype.
    if (reduction == 2 && code != 0 && code != 1 && code != 8) {
      throw Refusal("reduce_stat: the float sum takes a float buffer");
    }
    if (reduction == 5 && (code < 2 || code > 7)) throw Refusal("reduce_stat: the integer sum takes an integer buffer");
    // Catches unknown codes for the reductions without a dtype rule of their own, and must come
    // before dtype_bytes is asked for the element size.
    if (!hp::known_dtype(code)) throw Refusal("reduce_stat: unknown dtype code " + std::to_string(code));
    if (data == 0) throw Refusal(kNull);
    extent("reduce_stat", n, 1, 8);
    Buffers call(kArgs, "reduce_stat");
    // The length is in bytes: n elements times the size that belongs to the dtype code.
    const auto* values = call.at<const std::uint8_t>(As::read, data, n * hp::dtype_bytes(code));
    hp::ReduceResult r;
    {
      Unlocked nogil;
      r = hp::_reduce(code, values, n, reduction);
    }
    // The kernel chooses the kind, which decides whether Python sees a float, an int or a tuple.
    // The objects are created here, after the lock is back.
    switch (r.kind) {
      case hp::ReduceResult::Kind::Float:
        return py_float(r.f);
      case hp::ReduceResult::Kind::Int:
        return py_int(r.i);
      case hp::ReduceResult::Kind::Triple:
      default: {
        // The low word is handed over as two 32-bit halves after the signed high part: lo =
        // 0x0000000500000007 gives 5 and 7 as the second and third items.
        PyObject* t = Py_BuildValue("(LKK)", static_cast<long long>(r.hi),
                                    static_cast<unsigned long long>(r.lo >> 32),
                                    static_cast<unsigned long long>(r.lo & 0xffffffffu));
        // Py_BuildValue has already set the Python error when it returns null, so PyFailure
        // carries no message of its own.
        if (!t) throw PyFailure{};
        return t;
      }
    }
  });
}

// (a, b, dtype_code, n, out)
PyObject* equal_elements_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = int_truncating(args[3]);
    if (n < 0) throw Refusal("equal_elements: n must be non-negative");
    // Returns with out untouched and before the code and addresses are converted, so an empty
    // comparison may pass null buffers.
    if (n == 0) return py_int(0);
    const std::int64_t code = int_truncating(args[2]);
    const std::int64_t a = int_truncating(args[0]);
    const std::int64_t b = int_truncating(args[1]);
    const std::int64_t out = int_truncating(args[4]);
    // The range reaches one past the codes given to dtype_bytes, since 9 names a mixed pair and
    // has no single element type.
    if (code < 0 || code > 9) throw Refusal("equal_elements: unknown dtype code " + std::to_string(code));
    if (a == 0 || b == 0 || out == 0) throw Refusal(kNull);
    extent("equal_elements", n, 1, 8);
    // Code 9 compares int64 with float64 elements.
    const std::int64_t bytes = code == 9 ? 8 : hp::dtype_bytes(code);
    Buffers call(kArgs, "equal_elements");
    const auto* lhs = call.at<const std::uint8_t>(As::read, a, n * bytes);
    const auto* rhs = call.at<const std::uint8_t>(As::read, b, n * bytes);
    // The result takes one byte per element, whatever the input dtype.
    auto* equal = call.at<std::uint8_t>(As::write, out, n);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      hp::_equal(code, lhs, rhs, n, equal);
    }
    return py_int(0);
  });
}

// The label type is fixed by the entry point, as encode_entry receives no dtype code; the caller
// must pick the entry that matches both its label and its class buffer.
PyObject* encode_labels_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return encode_entry<float>(args, nargs); });
}
PyObject* encode_labels_f64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return encode_entry<double>(args, nargs); });
}
PyObject* encode_labels_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return encode_entry<std::int32_t>(args, nargs); });
}
PyObject* encode_labels_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return encode_entry<std::int64_t>(args, nargs); });
}
PyObject* encode_labels_u32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return encode_entry<std::uint32_t>(args, nargs); });
}
// Byte labels have at most 256 distinct values, yet the class buffer is still listed for the full
// max_classes.
PyObject* encode_labels_u8_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] { return encode_entry<std::uint8_t>(args, nargs); });
}

// (scores, dtype_code, n, threshold, strict, label_below, label_above, out)
PyObject* threshold_labels_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 8);
    const std::int64_t n = int_truncating(args[2]);
    if (n < 0) throw Refusal("threshold_labels_i64: n must be non-negative");
    // With no scores the call succeeds without converting the threshold, the labels or either
    // address.
    if (n == 0) return py_int(0);
    const std::int64_t code = int_truncating(args[1]);
    // The threshold stays a double for float32 scores too; it is not narrowed to the score type
    // here.
    const double threshold = float_ctor_arg(args[3]);
    // Any non-zero integer means strict. The conversion truncates first, so 0.5 becomes 0 and
    // selects the non-strict comparison.
    const std::int64_t strict = int_truncating(args[4]);
    const std::int64_t below = int_truncating(args[5]);
    const std::int64_t above = int_truncating(args[6]);
    // Converted before the dtype code is judged, so a zero output address is reported ahead of an
    // unsupported code, while a zero scores address is reported after it.
    const std::int64_t out = kArgs.address(args[7], int_address());
    if (code != 0 && code != 1) throw Refusal("threshold_labels_i64: float32 or float64 scores only");
    // Scores are read for every n >= 1: a zero address is refused like the output's.
    const std::int64_t scores = kArgs.address(args[0], int_address());
    extent("threshold_labels_i64", n, 1, 8);
    // The bytes read depend on whether the scores are float32 or float64, so the code must have
    // passed the test above.
    const hp::ThresholdLabelsFootprint f = hp::threshold_labels_footprint(code, n);
    Buffers call(kArgs, "threshold_labels_i64");
    const auto* score = call.at<const std::uint8_t>(scores, f.scores);
    auto* labels = call.at<std::int64_t>(out, f.out);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      hp::threshold_labels_i64(score, code, n, threshold, strict != 0, below, above, labels);
    }
    return py_int(0);
  });
}

// (values, dtype_code, n, k, counts, keep_counts)
PyObject* bincount_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n = int_truncating(args[2]);
    const std::int64_t k = int_truncating(args[3]);
    const std::int64_t code = int_truncating(args[1]);
    // Code 2 is int32 and code 3 is int64. k must be at least 1, but n may be 0, which still
    // clears the bins below.
    if ((code != 2 && code != 3) || n < 0 || k < 1) {
      throw Refusal("bincount_i64: needs n >= 0, k >= 1 and int32 or int64 values");
    }
    // The bins (cleared here first unless kept), and the values the helper lists.
    deruzo::bindings::Buffers call(kArgs, "bincount_i64");
    const auto bins_at = call.declare<std::int64_t>(As::write, args[4], int_address());
    extent("bincount_i64", k, 1, 8);
    // Resolved here and not in the helper because the bins may have to be cleared even when there
    // are no values to count.
    std::int64_t* bins = call.resolve(bins_at, k);
    const std::int64_t keep = int_truncating(args[5]);
    // With keep_counts set, the helper starts from the counts already in the buffer, so a caller
    // can continue an earlier count; those bins must then hold valid numbers.
    if (keep == 0) {
      for (std::int64_t j = 0; j < k; ++j) bins[j] = 0;
    }
    // Has to follow the clearing: an empty input with keep_counts 0 still leaves k zeros behind.
    if (n == 0) return py_int(0);
    // Values are read for every n >= 1: a zero address is refused like the bins'.
    const auto values = call.declare<const std::uint8_t>(As::read, args[0], int_address());
    extent("bincount_i64", n, 1, 8);
    {
      Unlocked nogil;
      hp::bincount_i64(call, values, code, n, k, bins);
    }
    return py_int(0);
  });
}

// (table, n_table, idx, n, out)
PyObject* gather_keep_neg_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = int_truncating(args[3]);
    const std::int64_t n_table = int_truncating(args[1]);
    // An empty table is allowed, and so is a null one, as long as no index needs it.
    if (n < 0 || n_table < 0) throw Refusal("gather_keep_neg_i32: n and n_table must be non-negative");
    if (n == 0) return py_int(0);
    // The table may be null: the helper refuses it only when an index reads it, and lists the
    // three buffers.
    deruzo::bindings::Buffers call(kArgs, "gather_keep_neg_i32");
    // kMaybeNull in place of int_address lets a zero table address through this declaration; idx
    // and out get no such exception.
    const auto table = call.declare<const std::int32_t>(As::read, args[0], kMaybeNull);
    const auto idx = call.declare<const std::int32_t>(As::read, args[2], int_address());
    const auto out = call.declare<std::int32_t>(As::write, args[4], int_address());
    extent("gather_keep_neg_i32", n, 1, 8);
    extent("gather_keep_neg_i32", n_table, 1, 8);
    {
      Unlocked nogil;
      hp::gather_keep_neg_i32(call, table, n_table, idx, n, out);
    }
    return py_int(0);
  });
}

// (src, idx, n, row_bytes, dst, n_rows)
PyObject* scatter_rows_bytes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    // The argument order differs from gather_rows_bytes: idx comes second, dst fifth and n_rows
    // last.
    const std::int64_t n = int_truncating(args[2]);
    const std::int64_t row_bytes = int_truncating(args[3]);
    const std::int64_t n_rows = int_truncating(args[5]);
    if (n < 0 || row_bytes < 0 || n_rows < 0) throw Refusal("scatter_rows_bytes: dimensions must be non-negative");
    // With nothing to copy the indices are not examined, so out-of-range rows go unreported in
    // that case.
    if (n == 0 || row_bytes == 0) return py_int(0);
    // The helper lists the three buffers once their byte counts are checked.
    deruzo::bindings::Buffers call(kArgs, "scatter_rows_bytes");
    const auto src = call.declare<const std::uint8_t>(As::read, args[0], int_address());
    const auto dst = call.declare<std::uint8_t>(As::write, args[4], int_address());
    const auto idx = call.declare<const std::int64_t>(As::read, args[1], int_address());
    extent("scatter_rows_bytes", n, 1, 8);
    {
      Unlocked nogil;
      // n_rows is passed on because it is the number of destination rows, the range the indices
      // refer to.
      ah::scatter_rows_bytes(call, src, idx, n, row_bytes, dst, n_rows);
    }
    return py_int(0);
  });
}

// (codes, n, k, remapped, counts); keeps the interpreter lock throughout.
PyObject* first_seen_i32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = int_truncating(args[1]);
    const std::int64_t k = int_truncating(args[2]);
    if (n < 0 || k < 1) throw Refusal("first_seen_i32: n >= 0, k >= 1");
    // Codes are read for every n >= 1: a zero address is refused like the outputs'.
    const std::int64_t codes = n > 0 ? kArgs.address(args[0], int_address()) : int_truncating(args[0]);
    const std::int64_t remapped = kArgs.address(args[3], int_address());
    const std::int64_t counts = kArgs.address(args[4], int_address());
    extent("first_seen_i32", n, 1, 8);
    extent("first_seen_i32", k, 1, 8);
    Buffers call(kArgs, "first_seen_i32");
    const auto* code = call.at<const std::int32_t>(As::read, codes, n);
    auto* order = call.at<std::int32_t>(As::write, remapped, n);
    // counts is sized by k and remapped by n, so the two output buffers generally differ in length
    // as well as in element type.
    auto* count = call.at<std::int64_t>(As::write, counts, k);
    const PlacedScope scope(call.placement());
    return py_int(hp::first_seen_i32(code, n, k, order, count));
  });
}

// (src, dst, meta, ndim, itemsize)
PyObject* strided_copy_bytes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t ndim = int_truncating(args[3]);
    if (ndim < 1) throw Refusal("strided_copy_bytes: ndim must be positive");
    const std::int64_t itemsize = int_truncating(args[4]);
    // The caller's descriptor, listed once its count is checked: it holds 3 × ndim + 2 values.
    Buffers call(kArgs, "strided_copy_bytes");
    const auto meta_at = call.declare<const std::int64_t>(As::read, args[2], int_address());
    // The limit is found by division so that the test itself cannot overflow. Any ndim that passes
    // keeps (3 * ndim + 2) * 8 bytes within int64; for ndim = 2 that is 8 values or 64 bytes.
    if (ndim > (INT64_MAX / 8 - 2) / 3) throw Refusal("strided_copy_bytes: size product overflows int64");
    const auto words = static_cast<std::size_t>(3 * ndim + 2);
    const std::int64_t* caller_meta = call.resolve(meta_at, static_cast<std::int64_t>(words));
    const std::int64_t count = ah::strided_item_count(caller_meta, ndim);
    // An empty copy returns before src, dst and itemsize are judged, so null buffers and any item
    // size are accepted for it.
    if (count == 0) return py_int(0);
    // The copy walks its own copy of the descriptor: a destination laid over the caller's
    // cannot change a shape, stride or offset once they are checked.
    std::int64_t inline_meta[3 * 8 + 2];
    std::vector<std::int64_t> more_meta;
    std::int64_t* meta = inline_meta;
    if (words > sizeof(inline_meta) / sizeof(inline_meta[0])) {
      more_meta.resize(words);
      meta = more_meta.data();
    }
    // Must precede the copy and use the same word count that was resolved for the caller's
    // descriptor.
    std::memcpy(meta, caller_meta, words * sizeof(std::int64_t));
    constexpr const char* kMsg = "strided_copy_bytes: null buffer address";
    const auto src = call.declare<const std::uint8_t>(As::read, args[0], int_address(kMsg));
    const auto dst = call.declare<std::uint8_t>(As::write, args[1], int_address(kMsg));
    if (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8) {
      throw Refusal("strided_copy_bytes: itemsize must be 1, 2, 4 or 8");
    }
    {
      Unlocked nogil;
      ah::strided_copy(call, src, dst, meta, ndim, itemsize, count);
    }
    // Returns the number of items, not bytes; an empty copy returned 0 above.
    return py_int(count);
  });
}

// (lengths, n, max_len); keeps the interpreter lock throughout.
PyObject* check_lengths_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = int_truncating(args[1]);
    const std::int64_t max_len = int_truncating(args[2]);
    // An n below 1 gives -1 without looking at the lengths address, though max_len must still
    // convert to an integer.
    if (n < 1) return py_int(-1);
    const std::int64_t lengths = kArgs.address(args[0], int_address());
    extent("check_lengths_i64", n, 1, 8);
    Buffers call(kArgs, "check_lengths_i64");
    return py_int(ah::check_lengths_i64(call.at<const std::int64_t>(As::read, lengths, n), n, max_len));
  });
}

// (src, dst, lengths, n_rows, width, unit, mode)
PyObject* ragged_rows_bytes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    // All four integers are converted before the shortcut below, so a value that cannot be
    // converted raises even for an empty input.
    const std::int64_t n_rows = int_truncating(args[3]);
    const std::int64_t width = int_truncating(args[4]);
    const std::int64_t unit = int_truncating(args[5]);
    const std::int64_t mode = int_truncating(args[6]);
    // Negative sizes count as empty here and return 0, unlike the gather and scatter entries,
    // which refuse them.
    if (n_rows <= 0 || width <= 0) return py_int(0);
    // The helper lists the three buffers once the lengths are checked.
    deruzo::bindings::Buffers call(kArgs, "ragged_rows_bytes");
    // The lengths are declared first, then dst and src, so with several zero addresses it is the
    // lengths one that gets reported.
    const auto lengths = call.declare<const std::int64_t>(As::read, args[2], int_address());
    const auto dst = call.declare<std::uint8_t>(As::write, args[1], int_address());
    const auto src = call.declare<const std::uint8_t>(As::read, args[0], int_address());
    extent("ragged_rows_bytes", n_rows, 1, 8);
    {
      Unlocked nogil;
      // unit and mode reach the helper as given; nothing in this entry tests their values.
      ah::ragged_rows_bytes(call, src, dst, lengths, n_rows, width, unit, mode);
    }
    return py_int(0);
  });
}

// (shards, n_shards, n_queries, k, out_dist, out_ids) -> status 0, 1 or 2.
PyObject* shard_topk_merge_f32_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n_shards = int_truncating(args[1]);
    const std::int64_t n_queries = int_truncating(args[2]);
    const std::int64_t k = int_truncating(args[3]);
    // Establishes the helper's preconditions on n_shards and k. Zero queries are allowed and
    // return status 0 before the addresses are converted.
    if (n_shards < 1 || n_queries < 0 || k < 1) throw Refusal("shard_topk_merge_f32: bad dimensions");
    if (n_queries == 0) return py_int(0);
    // The helper lists the shard table, every shard's lists and the two outputs.
    Buffers call(kArgs, "shard_topk_merge_f32");
    const auto shards = call.declare<const std::uint8_t>(As::read, args[0], int_address());
    const auto out_dist = call.declare<float>(As::write, args[4], int_address());
    const auto out_ids = call.declare<std::uint32_t>(As::write, args[5], int_address());
    // 40 is the size of one shard record, five int64 values, and must follow any change to the
    // Shard struct.
    extent("shard_topk_merge_f32", n_shards, 1, 40);
    std::int64_t status;
    {
      Unlocked nogil;
      // Invalid rows and too few candidates come back as a status, while null list addresses and
      // overflowing sizes are thrown as Refusal. Such a throw leaves through nogil, whose scope
      // ends before guarded handles it.
      status = ah::shard_topk_merge_f32(call, shards, n_shards, n_queries, k, out_dist, out_ids);
    }
    return py_int(status);
  });
}

}  // namespace deruzo_base
