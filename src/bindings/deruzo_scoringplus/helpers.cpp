// Row, class, NDCG and cluster-score epilogues. The kernels refuse sizes whose products
// int64 cannot hold; the bindings refuse null addresses of buffers a call reads or writes
// (the shared null-address text) and counts whose byte sizes int64 cannot hold.
#include "bindings/deruzo_scoringplus/helpers.hpp"

#include <algorithm>
#include <cstdint>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_metrics/epilogue_helpers.hpp"

namespace hostptr = deruzo::bindings::hostptr;
namespace epi = deruzo::x_metrics::epilogue;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::core::PlacedScope;

namespace deruzo_scoringplus {
namespace {

constexpr const char* kPrefix = "x_metrics epilogue";

// Reads `count` integer arguments after the arity check.
template <Py_ssize_t Count>
void ints(PyObject* const* args, Py_ssize_t nargs, std::int64_t (&v)[Count]) {
  deruzo::bindings::check_arity(nargs, Count);
  for (Py_ssize_t i = 0; i < Count; ++i) v[i] = int_truncating(args[i]);
}

// A buffer of `count` elements is touched: its address must not be null.
void needs(std::int64_t address, std::int64_t count, const char* type) {
  if (count >= 1) hostptr::require_address(address, type);
}
template <class T>
void needs(const deruzo::bindings::Declared<T>& buffer, std::int64_t count, const char* type) {
  if (count >= 1 && !buffer.given()) hostptr::require_address(0, type);
}

// The module's address arguments are plain ints, read before the counts are checked: listed
// in the call's placement once they are, and the kernels given the pointers listed. A byte
// count past int64 lists as far as a buffer can reach (the kernel refuses such sizes).
constexpr deruzo::bindings::Readers kReaders{kPrefix};
std::int64_t bytes(std::int64_t rows, std::int64_t row_bytes) {
  std::int64_t b = 0;
  return rows < 1 || row_bytes < 1 ? 0 : __builtin_mul_overflow(rows, row_bytes, &b) ? INT64_MAX : b;
}

// ints() of an arena entry, whose argument 0 is the arena: declared in its place, its tables
// listed at their offsets from it (Span); v[0] is left 0.
constexpr deruzo::bindings::AddressRule kArena{{}, deruzo::bindings::IntRule::truncating,
                                               deruzo::bindings::Nulls::allowed};
using Arena = deruzo::bindings::Declared<const float>;
template <Py_ssize_t Count>
Arena arena_ints(Buffers& call, PyObject* const* args, Py_ssize_t nargs, std::int64_t (&v)[Count]) {
  deruzo::bindings::check_arity(nargs, Count);
  const Arena arena = call.declare<const float>(As::read, args[0], kArena);
  v[0] = 0;
  for (Py_ssize_t i = 1; i < Count; ++i) v[i] = int_truncating(args[i]);
  return arena;
}

// The arena words [first, first + count) of one table the call reads, at an offset the
// caller gives; several tables of one arena are listed as the span that holds them all.
struct Span {
  std::int64_t lo = 0, hi = 0;
  bool any = false;
  void add(std::int64_t first, std::int64_t count) {
    std::int64_t end = 0;
    if (count < 1 || __builtin_add_overflow(first, count, &end)) return;  // no arena reaches that far
    lo = any ? std::min(lo, first) : first;
    hi = any ? std::max(hi, end) : end;
    any = true;
  }
  // The arena listed as this span, and the pointer its kernel is given.
  [[nodiscard]] const float* resolve(Buffers& call, const Arena& arena) const {
    std::int64_t n = 0;
    if (!any || __builtin_sub_overflow(hi, lo, &n)) return call.resolve(arena, 0);
    return call.resolve(arena, deruzo::bindings::Window{lo, n});
  }
};

template <bool Tasks>
PyObject* row_sum_common(PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    std::int64_t v[4];
    ints(args, nargs, v);
    const std::int64_t data = v[0], rows = v[1], cols = v[2], out = v[3];
    epi::require_row_sizes(rows, cols);
    const std::int64_t cells = rows >= 1 ? rows * cols : 0;  // fits: checked just above
    needs(data, cells, "float32");
    needs(out, 2, "float64");
    Buffers call(kReaders, kPrefix);
    const float* x = call.at<const float>(As::read, data, cells);
    double* range = call.at<double>(As::write, out, 2);
    const PlacedScope scope(
        call.reads_first(Tasks ? epi::row_sum_range_tasks_reads_first : epi::row_sum_range_reads_first).placement());
    (Tasks ? epi::row_sum_range_tasks : epi::row_sum_range)(x, rows, cols, range);
    return PyLong_FromLong(0);
  });
}

}  // namespace

PyObject* x_metrics_row_sum_range_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_sum_common<false>(args, nargs);
}

PyObject* x_metrics_row_sum_range_tasks_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return row_sum_common<true>(args, nargs);
}

PyObject* x_metrics_scatter_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    std::int64_t v[6];
    ints(args, nargs, v);
    const std::int64_t src = v[0], dst = v[1], index = v[2], n = v[3], m = v[4], row_bytes = v[5];
    if (n >= 1) {
      hostptr::checked_count(n, 1, kPrefix, 8);
      needs(index, n, "int64");
      needs(src, n, "uint8");
      needs(dst, m, "uint8");
    }
    Buffers call(kReaders, kPrefix);
    const auto* from = call.at<const std::uint8_t>(As::read, src, bytes(n, row_bytes));
    const auto* rows = call.at<const std::int64_t>(As::read, index, n);
    auto* to = call.at<std::uint8_t>(As::write, dst, bytes(m, row_bytes));
    epi::scatter_rows(from, to, rows, n, m, row_bytes, !call.apart());
    return PyLong_FromLong(0);
  });
}

PyObject* x_metrics_class_sums_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    std::int64_t v[5];
    ints(args, nargs, v);
    const std::int64_t codes = v[0], weights = v[1], n = v[2], k = v[3], out = v[4];
    if (k >= 1) {
      hostptr::checked_count(k, 1, kPrefix, 8);
      needs(out, k, "float64");
    }
    if (n >= 1) {
      hostptr::checked_count(n, 1, kPrefix, 8);
      needs(codes, n, "int32");
    }
    // A count below 1 lists nothing; absent weights are address 0.
    Buffers call(kReaders, kPrefix);
    const auto* c = call.at<const std::int32_t>(As::read, codes, n);
    const auto* w = call.at<const float>(As::read, weights, n);
    double* sums = call.at<double>(As::write, out, k);
    const PlacedScope scope(call.placement());
    epi::class_sums(c, w, n, k, sums);
    return PyLong_FromLong(0);
  });
}

PyObject* x_metrics_encode_small_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    std::int64_t v[5];
    ints(args, nargs, v);
    const std::int64_t values = v[0], n = v[1], classes = v[2], max_classes = v[3], codes = v[4];
    if (n >= 1 && max_classes >= 1) {
      hostptr::checked_count(n, 1, kPrefix, 8);
      hostptr::checked_count(max_classes, 1, kPrefix, 8);
      needs(values, n, "int64");
      needs(classes, max_classes, "int64");
      needs(codes, n, "int32");
    }
    // Listed only when both counts are positive (a count of 0 lists nothing).
    const bool any = n >= 1 && max_classes >= 1;
    Buffers call(kReaders, kPrefix);
    const auto* x = call.at<const std::int64_t>(As::read, values, any ? n : 0);
    auto* found = call.at<std::int64_t>(As::write, classes, any ? max_classes : 0);
    auto* coded = call.at<std::int32_t>(As::write, codes, any ? n : 0);
    return PyLong_FromLongLong(epi::encode_small_i64(x, n, found, max_classes, coded, !call.apart()));
  });
}

PyObject* x_metrics_first_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    std::int64_t v[4];
    ints(args, nargs, v);
    const std::int64_t codes = v[0], n = v[1], k = v[2], out = v[3];
    if (k >= 1 && n >= 0) {
      hostptr::checked_count(k, 1, kPrefix, 8);
      hostptr::checked_count(n, 1, kPrefix, 8);
      needs(out, k, "int64");
      needs(codes, n, "int32");
    }
    // Listed only with classes and a row count of 0 or more (a count of 0 lists nothing).
    const bool any = k >= 1 && n >= 0;
    Buffers call(kReaders, kPrefix);
    const auto* c = call.at<const std::int32_t>(As::read, codes, any ? n : 0);
    auto* first = call.at<std::int64_t>(As::write, out, any ? k : 0);
    const PlacedScope scope(call.placement());
    epi::first_rows_i32(c, n, k, first);
    return PyLong_FromLong(0);
  });
}

PyObject* x_metrics_ovo_pair_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 4);
    const std::int64_t codes = int_truncating(args[0]), data = int_truncating(args[1]);
    std::int64_t s[4], o[5];
    for (Py_ssize_t i = 0; i < 4; ++i) s[i] = int_truncating_item(args[2], i);
    for (Py_ssize_t i = 0; i < 5; ++i) o[i] = int_truncating_item(args[3], i);
    const std::int64_t n = s[0], k = s[1], capacity = o[4];
    std::int64_t cells = 0;
    if (n >= 1 && k >= 1 && (__builtin_mul_overflow(n, k, &cells) || cells > (INT64_MAX >> 2))) {
      throw deruzo::Refusal("x_metrics ovo_pair: invalid sizes");
    }
    if (n >= 1 && k >= 1) {
      needs(codes, n, "int32");
      needs(data, n, "uint32");
    }
    if (capacity >= 1) {
      hostptr::checked_count(capacity, 1, kPrefix, 4);
      for (int j = 0; j < 4; ++j) needs(o[j], capacity, j < 2 ? "uint32" : "int32");
    }
    // The inputs listed only with rows and classes (cells is 0 without them).
    Buffers call(kReaders, kPrefix);
    const auto* c = call.at<const std::int32_t>(As::read, codes, n >= 1 && k >= 1 ? n : 0);
    const auto* x = call.at<const std::uint32_t>(As::read, data, cells);
    // Up to capacity rows of each output.
    auto* o0 = call.at<std::uint32_t>(As::write, o[0], capacity);
    auto* o1 = call.at<std::uint32_t>(As::write, o[1], capacity);
    auto* o2 = call.at<std::int32_t>(As::write, o[2], capacity);
    auto* o3 = call.at<std::int32_t>(As::write, o[3], capacity);
    const PlacedScope scope(call.placement());
    return PyLong_FromLongLong(epi::ovo_pair(c, x, n, k, s[2], s[3], o0, o1, o2, o3, capacity));
  });
}

PyObject* x_metrics_ndcg_mean_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    std::int64_t v[5];
    Buffers call(kReaders, kPrefix);
    const Arena arena_at = arena_ints(call, args, nargs, v);
    const std::int64_t n = v[3], weights = v[4];
    if (n >= 1) {
      hostptr::checked_count(n, 1, kPrefix, 8);
      needs(arena_at, n, "float32");
    }
    // The n dcg and n idcg values at their offsets, and the weights.
    Span span;
    span.add(v[1], n);
    span.add(v[2], n);
    const float* arena = span.resolve(call, arena_at);
    const float* w = call.at<const float>(As::read, weights, n);  // no weights: address 0
    return PyFloat_FromDouble(epi::ndcg_mean(arena, v[1], v[2], n, w));
  });
}

PyObject* x_metrics_centroids_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    std::int64_t v[6];
    Buffers call(kReaders, kPrefix);
    const Arena arena_at = arena_ints(call, args, nargs, v);
    const std::int64_t counts = v[2], k = v[3], d = v[4], out = v[5];
    epi::require_cluster_sizes(k, d);
    const std::int64_t cells = k >= 1 && d >= 1 ? k * d : 0;  // fits: checked just above
    if (k >= 1) {
      needs(counts, k, "int64");
      if (d >= 1) {
        needs(arena_at, cells, "float32");
        needs(out, cells, "float32");
      }
    }
    // Counts below 1 list nothing.
    const auto* sizes = call.at<const std::int64_t>(As::read, counts, k);
    Span span;
    span.add(v[1], cells);
    const float* arena = span.resolve(call, arena_at);
    float* centroids = call.at<float>(As::write, out, cells);
    const PlacedScope scope(call.reads_first(epi::centroids_f32_reads_first).placement());
    epi::centroids_f32(arena, v[1], sizes, k, d, centroids);
    return PyLong_FromLong(0);
  });
}

PyObject* x_metrics_ch_extra_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    std::int64_t v[7];
    Buffers call(kReaders, kPrefix);
    const Arena arena_at = arena_ints(call, args, nargs, v);
    const std::int64_t counts = v[3], k = v[4], d = v[5];
    epi::require_cluster_sizes(k, d);
    const std::int64_t cells = k >= 1 && d >= 1 ? k * d : 0;  // fits: checked just above
    if (k >= 1) {
      needs(counts, k, "int64");
      needs(arena_at, cells, "float32");
    }
    // The cluster sums and the d totals at their offsets, and the counts (nothing without a
    // cluster).
    const auto* sizes = call.at<const std::int64_t>(As::read, counts, k);
    Span span;
    span.add(v[1], cells);
    if (cells >= 1) span.add(v[2], d);
    const float* arena = span.resolve(call, arena_at);
    return PyFloat_FromDouble(epi::ch_extra(arena, v[1], v[2], sizes, k, d, v[6]));
  });
}

PyObject* x_metrics_db_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    std::int64_t v[6];
    Buffers call(kReaders, kPrefix);
    const Arena arena_at = arena_ints(call, args, nargs, v);
    const std::int64_t counts = v[2], k = v[3], d = v[4], intra = v[5];
    epi::require_cluster_sizes(k, d);
    const std::int64_t cells = k >= 1 && d >= 1 ? k * d : 0;  // fits: checked just above
    if (k >= 1) {
      needs(counts, k, "int64");
      needs(intra, k, "float64");
      needs(arena_at, cells, "float32");
    }
    // Nothing is listed without a cluster (counts below 1 list nothing).
    const auto* sizes = call.at<const std::int64_t>(As::read, counts, k);
    const auto* intra_d = call.at<const double>(As::read, intra, k);
    Span span;
    span.add(v[1], cells);
    const float* arena = span.resolve(call, arena_at);
    return PyFloat_FromDouble(epi::db_score(arena, v[1], sizes, k, d, intra_d));
  });
}

}  // namespace deruzo_scoringplus
