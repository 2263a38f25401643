// Expected mutual information from marginals, contingency statistics from bucket boundaries
// and mutual information of a count table. Sizes whose byte counts int64 cannot hold are
// refused, and so are null addresses of buffers the call reads or writes.
#include "bindings/deruzo_scoringplus/contingency.hpp"

#include <cstdint>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "core/placement.hpp"
#include "common/refusal.hpp"
#include "x_metrics/epilogue_contingency.hpp"

namespace hostptr = deruzo::bindings::hostptr;
namespace epi = deruzo::x_metrics::epilogue;
using deruzo::Refusal;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;

namespace deruzo_scoringplus {
namespace {

// The module's addresses are plain ints; this reader only words the listing's texts.
constexpr deruzo::bindings::Readers kReaders{"x_metrics epilogue"};

// Shared body of the two expected-MI entries, which differ only in the kernel chosen by Tasks. The
// arguments are the row sums and their count, the column sums and their count, and the total N.
template <bool Tasks>
PyObject* expected_mi_common(PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 5);
    std::int64_t v[5];
    // Converts the five arguments before judging them, so a value that is not a number is reported
    // ahead of a refused size.
    for (Py_ssize_t i = 0; i < 5; ++i) v[i] = int_truncating(args[i]);
    const std::int64_t rows = v[0], R = v[1], cols = v[2], C = v[3], N = v[4];
    // N must lie between 1 and the largest int32; an empty table is refused here and never reaches
    // the kernel.
    if (N < 1 || N > 2147483647) throw Refusal("x_metrics epilogue: expected MI size goes the Python way");
    // A side without entries skips both checks, so its address may be null; the kernel then gets a
    // count below 1 for it.
    if (R >= 1) {
      hostptr::checked_count(R, 1, "x_metrics epilogue", 8);
      hostptr::require_address(rows, "int64");
    }
    if (C >= 1) {
      hostptr::checked_count(C, 1, "x_metrics epilogue", 8);
      hostptr::require_address(cols, "int64");
    }
    Buffers call(kReaders, "x_metrics epilogue");
    const auto* a = call.at<const std::int64_t>(As::read, rows, R);
    const auto* b = call.at<const std::int64_t>(As::read, cols, C);
    const double r = Tasks ? epi::expected_mi_tasks(a, R, b, C, N) : epi::expected_mi(a, R, b, C, N);
    return PyFloat_FromDouble(r);
  });
}

}  // namespace

PyObject* x_metrics_expected_mi_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return expected_mi_common<false>(args, nargs);
}

PyObject* x_metrics_expected_mi_tasks_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return expected_mi_common<true>(args, nargs);
}

// Takes the boundary address, the sizes (R, C, K), an addend and six output addresses. Results go
// into those buffers; the returned 0 carries none of them.
PyObject* x_metrics_contingency_stats_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 4);
    const std::int64_t bounds = int_truncating(args[0]);
    const std::int64_t R = int_truncating_item(args[1], 0), C = int_truncating_item(args[1], 1),
                       K = int_truncating_item(args[1], 2);
    const double addend = deruzo::bindings::float_arg(args[2]);
    std::int64_t out[6];
    for (Py_ssize_t i = 0; i < 6; ++i) out[i] = int_truncating_item(args[3], i);
    std::int64_t codes = 0, span = 0, cells = 0;
    // K, the code base, may equal R or C but not be smaller. The shifts keep byte counts within
    // int64: by 2 for the int32 boundaries, by 3 for the 8-byte outputs. With R = 2, C = 3 and K =
    // 3 there are 6 codes, a span of 10 and 6 cells. Since span is at least codes + 1, the
    // boundary count taken further down fits as well.
    if (K < R || R < 0 || C < 0 || K < C || __builtin_mul_overflow(R, K, &codes) ||
        __builtin_add_overflow(codes, C + 1, &span) || __builtin_mul_overflow(R, C, &cells) ||
        cells > (INT64_MAX >> 3) || span > (INT64_MAX >> 2) || R > (INT64_MAX >> 3) || C > (INT64_MAX >> 3)) {
      throw Refusal("x_metrics contingency_stats: invalid sizes");
    }
    // One non-empty side is enough to require these buffers. The float copy, out[1], is left out
    // of the test because it may be absent.
    if (R >= 1 || C >= 1) {
      hostptr::require_address(bounds, "int32");
      hostptr::require_address(out[0], "int64");
      hostptr::require_address(out[2], "int64");
      hostptr::require_address(out[3], "int64");
    }
    // Required even for an empty table, as their sizes, 4 and 2, do not depend on R or C.
    hostptr::require_address(out[4], "int64");
    hostptr::require_address(out[5], "float64");
    // The boundaries of R x K codes (code base K); the cells, their float copy, the sums, the
    // four pair counts and the two entropies (no boundary is read without a row or a column).
    Buffers call(kReaders, "x_metrics contingency_stats");
    // There is one boundary more than there are codes, for instance 7 for 6 codes. When R and C
    // are both 0 the count is forced to 0, because codes + 1 would still claim one element at an
    // address that may be null.
    const auto* b = call.at<const std::int32_t>(As::read, bounds, R >= 1 || C >= 1 ? codes + 1 : 0);
    auto* cell_counts = call.at<std::int64_t>(As::write, out[0], cells);
    auto* float_cells = call.at<double>(As::write, out[1], cells);  // optional: null when absent
    auto* row_sums = call.at<std::int64_t>(As::write, out[2], R);
    auto* col_sums = call.at<std::int64_t>(As::write, out[3], C);
    auto* pair_counts = call.at<std::int64_t>(As::write, out[4], 4);
    auto* entropies = call.at<double>(As::write, out[5], 2);
    // Built after the boundaries and the six outputs are listed, so that the placement it receives
    // covers them.
    const deruzo::core::PlacedScope scope(call.placement());
    epi::contingency_stats(b, R, C, K, cell_counts, float_cells, addend, row_sums, col_sums, pair_counts, entropies);
    return PyLong_FromLong(0);
  });
}

PyObject* x_metrics_mi_contingency_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 3);
    const std::int64_t counts = int_truncating(args[0]), R = int_truncating(args[1]), C = int_truncating(args[2]);
    std::int64_t RC = 0;
    // The signs are tested before the product, because two negative sizes would multiply to a
    // plausible count: -2 by -3 gives 6. A zero size passes, and the null-address test below is
    // then skipped.
    if (R < 0 || C < 0 || __builtin_mul_overflow(R, C, &RC) || RC > (INT64_MAX >> 3)) {
      throw Refusal("x_metrics epilogue: contingency size goes the Python way");
    }
    if (RC >= 1) hostptr::require_address(counts, "int64");
    Buffers call(kReaders, "x_metrics epilogue");
    const auto* table = call.at<const std::int64_t>(As::read, counts, RC);
    return PyFloat_FromDouble(epi::mi_contingency(table, R, C));
  });
}

}  // namespace deruzo_scoringplus
