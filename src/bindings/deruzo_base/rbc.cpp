// deruzo_base entries of the ball-cover k-NN query and the two-call radius query.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/deruzo_base/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "common/text.hpp"
#include "core/rbc_host.hpp"
#include "neighbors/impl/ball_cover/common.hpp"

using deruzo::Refusal;
using deruzo::bindings::AddressRule;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::Declared;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_no_bool;
using deruzo::bindings::int_no_bool_item;
using deruzo::bindings::IntRule;
using deruzo::bindings::Nulls;
using deruzo::bindings::f32_item;
using deruzo::bindings::PyFailure;
using deruzo::bindings::require_length;
using deruzo::bindings::Unlocked;
using deruzo::neighbors::impl::ball_cover::rbc_validate_metric;
namespace hostptr = deruzo::bindings::hostptr;

namespace deruzo_base {
namespace {

// Limit for both neighbour ids and row pointers, held as int64 so that comparisons with int64
// counts need no narrowing.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// An input matrix the entries copy: declared where its address is read (null passed on, for
// the copy to refuse), listed when its count is checked.
constexpr AddressRule kCopied{{}, IntRule::no_bool, Nulls::allowed};

// The shape rules shared by the ball-cover entries; `name` prefixes the messages.
void _radius_check_shapes(std::int64_t n_index, std::int64_t n_queries, std::int64_t n_features, float radius,
                          const char* name) {
  const std::string n(name);
  if (n_index < 1) throw Refusal(n + ": n_index must be positive, got " + std::to_string(n_index));
  if (n_queries < 1) throw Refusal(n + ": n_queries must be positive, got " + std::to_string(n_queries));
  if (n_features < 1) throw Refusal(n + ": n_features must be positive, got " + std::to_string(n_features));
  // The negated comparison also refuses NaN, for which radius > 0 is false; infinity passes that
  // comparison and needs its own test.
  if (!(radius > 0.0f) || radius == std::numeric_limits<float>::infinity()) {
    throw Refusal(n + ": radius must be positive and finite, got " + deruzo::fmt_f32(radius) +
                  ". A radius of zero returns each query's exact duplicates only, which the index is not built "
                  "to answer, and a negative or NaN radius has no neighbourhood at all.");
  }
  // Neighbour ids are written as int32.
  if (n_index > kInt32Max) {
    // Ids run from 0 to n_index - 1. An index of 2147483647 points is accepted and one of
    // 2147483648 is refused.
    throw Refusal(n + ": n_index must be below 2^31 (int32 neighbour ids), got " + std::to_string(n_index));
  }
}

// rows x n_features float32 values listed in `call` and copied in, the count checked first.
std::vector<float> read_rows(Buffers& call, const Declared<const float>& from, std::int64_t rows,
                             std::int64_t n_features, const char* name) {
  // The product is checked before it is used as a length, so the range listed in the call and the
  // number of values copied are the same count. The returned vector belongs to the caller of this
  // function, which no longer depends on the input memory.
  const std::int64_t count = hostptr::checked_count(rows, n_features, name);
  return hostptr::copy_f32(call.resolve(from, count), count);
}

// Exact Python integer a * b (the pair count may pass int64 in principle).
PyObject* py_product(std::int64_t a, std::int64_t b) {
  // Needs the interpreter lock, so callers use it after their unlocked block has ended.
  // Multiplying as Python integers keeps the result exact: 2^33 queries against 2^30 points give
  // 2^63, one more than int64 can hold.
  PyObject* pa = PyLong_FromLongLong(a);
  if (!pa) throw PyFailure{};
  PyObject* pb = PyLong_FromLongLong(b);
  if (!pb) {
    // pa is already owned here and has to be released before the throw.
    Py_DECREF(pa);
    throw PyFailure{};
  }
  PyObject* r = PyNumber_Multiply(pa, pb);
  // Both operands are released before the result is tested, so the failure path leaks neither.
  Py_DECREF(pa);
  Py_DECREF(pb);
  if (!r) throw PyFailure{};
  return r;
}

}  // namespace

// Finds k neighbours for each query and returns the number of query-index pairs, n_queries *
// n_index. Arguments are converted under the interpreter lock; checks, copies, search and stores
// then run without it. The caller's output lists are written only after the search has finished,
// so a refusal before that leaves them untouched.
PyObject* rbc_knn_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    // Checked first because items 0 to 5 are read by position below.
    require_length(args[4], 6, "rbc_knn_search: params");
    Buffers call(kArgs, "rbc_knn_search");
    // The matrix sizes are still unknown here, so only the address is declared; read_rows resolves
    // it once the count has been checked.
    const auto index_at = call.declare<const float>(As::read, args[0], kCopied);
    const auto query_at = call.declare<const float>(As::read, args[1], kCopied);
    const std::int64_t nbr_addr = int_no_bool(args[2]);
    hostptr::require_address(nbr_addr, "int32");
    const std::int64_t dist_addr = int_no_bool(args[3]);
    hostptr::require_address(dist_addr, "float32");
    const std::int64_t n_index = int_no_bool_item(args[4], 0);
    const std::int64_t n_queries = int_no_bool_item(args[4], 1);
    const std::int64_t n_features = int_no_bool_item(args[4], 2);
    const std::int64_t k = int_no_bool_item(args[4], 3);
    const std::int64_t metric = int_no_bool_item(args[4], 4);
    const float p = f32_item(args[4], 5);
    {
      // No Python object may be touched inside this scope, which is why every argument was
      // converted to a plain value above it.
      Unlocked nogil;
      // This search has no radius; 1.0f simply satisfies the shared radius rule so that only the
      // shape checks can refuse.
      _radius_check_shapes(n_index, n_queries, n_features, 1.0f, "rbc_knn_search");
      rbc_validate_metric(metric, p);
      if (k < 1) throw Refusal("rbc_knn_search: k must be at least 1, got " + std::to_string(k));
      // Runs after the shape check, so n_index is known to be at least 1. With 3 indexed points, k
      // = 3 passes and k = 4 is refused.
      if (k > n_index) {
        throw Refusal("rbc_knn_search: k = " + std::to_string(k) + " exceeds the " + std::to_string(n_index) +
                      " points in the index. Refused rather than padded: a padded answer is indistinguishable "
                      "from a complete one.");
      }
      if (k > deruzo::core::RBC_KNN_MAX_K) {
        throw Refusal("rbc_knn_search: k = " + std::to_string(k) + " exceeds RBC_KNN_MAX_K = " +
                      std::to_string(deruzo::core::RBC_KNN_MAX_K) +
                      ". Use knn_search, whose selector is sized per launch.");
      }
      std::vector<float> x = read_rows(call, index_at, n_index, n_features, "rbc_knn_search");
      std::vector<float> q = read_rows(call, query_at, n_queries, n_features, "rbc_knn_search");
      // One slot per query and neighbour: 4 queries with k = 3 need 12 ids and 12 distances.
      const std::int64_t count = hostptr::checked_count(n_queries, k, "rbc_knn_search");
      std::vector<std::int32_t> out_idx(static_cast<std::size_t>(count), -1);
      std::vector<float> out_dist(static_cast<std::size_t>(count), 0.0f);
      deruzo::core::host_rbc_knn_search(x, n_index, q, n_queries, n_features, k, metric, p, out_idx, out_dist, 0);
      x = {};
      q = {};
      // Both matrices were copied and searched: the two lists are stored now, in order.
      std::int32_t* const nbr = call.at<std::int32_t>(As::write, nbr_addr, count);
      float* const dist = call.at<float>(As::write, dist_addr, count);
      // Comes after both output ranges are listed and before the first store. The search worked on
      // private copies, so an output lying over an input matrix cannot change the answer.
      call.reads_first();
      hostptr::store(nbr, out_idx);
      hostptr::store(dist, out_dist);
    }
    // Outside the unlocked scope, because building the Python integer needs the lock.
    return py_product(n_queries, n_index);
  });
}

// First half of the radius query: counts the neighbours of each query, writes the n_queries + 1
// row pointers and returns their total. The caller sizes its edge arrays from that total and
// passes it, with the same row pointers, to radius_neighbors_fill_binding as the capacity.
PyObject* radius_neighbors_count_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    require_length(args[3], 6, "radius_neighbors_count: params");
    Buffers call(kArgs, "radius_neighbors_count");
    const auto index_at = call.declare<const float>(As::read, args[0], kCopied);
    const auto query_at = call.declare<const float>(As::read, args[1], kCopied);
    const std::int64_t indptr_addr = int_no_bool(args[2]);
    hostptr::require_address(indptr_addr, "int32");
    const std::int64_t n_index = int_no_bool_item(args[3], 0);
    const std::int64_t n_queries = int_no_bool_item(args[3], 1);
    const std::int64_t n_features = int_no_bool_item(args[3], 2);
    const float radius = f32_item(args[3], 3);
    const std::int64_t metric = int_no_bool_item(args[3], 4);
    const float p = f32_item(args[3], 5);
    // Declared outside the unlocked scope because the return value is built after the scope ends.
    std::int64_t total = 0;
    {
      Unlocked nogil;
      const char* name = "radius_neighbors_count";
      _radius_check_shapes(n_index, n_queries, n_features, radius, name);
      rbc_validate_metric(metric, p);
      std::vector<float> x = read_rows(call, index_at, n_index, n_features, name);
      std::vector<float> q = read_rows(call, query_at, n_queries, n_features, name);
      std::vector<std::int32_t> counts(static_cast<std::size_t>(n_queries), 0);
      deruzo::core::host_rbc_radius_counts(x, n_index, q, n_queries, n_features, radius, metric, p, counts, 0);
      x = {};
      q = {};
      // Row i owns the edges from indptr[i] up to indptr[i + 1]. Counts of 2, 0 and 3 give the
      // pointers 0, 2, 2, 5 and a total of 5.
      std::vector<std::int32_t> indptr(counts.size() + 1, 0);
      for (std::size_t i = 0; i < counts.size(); ++i) {
        total += counts[i];
        // The sum is kept in int64 and only the stored copy is narrowed. A pointer that wraps here
        // never reaches the caller, because the total is tested before anything is stored.
        indptr[i + 1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(total));
      }
      // The row pointers are int32: a larger total would wrap them.
      if (total > kInt32Max) {
        throw Refusal("radius_neighbors_count: the " + std::to_string(total) +
                      " neighbours found exceed 2147483647, the most that int32 row pointers can address; use a "
                      "smaller radius or fewer queries per call");
      }
      std::int32_t* const indptr_out = call.at<std::int32_t>(As::write, indptr_addr, n_queries + 1);
      call.reads_first();
      hostptr::store(indptr_out, indptr);
    }
    return PyLong_FromLongLong(total);
  });
}

// Second half of the radius query: recomputes the neighbours and writes their ids and distances
// into the layout given by indptr. The row pointers are validated before the search and the number
// found per row after it, so edges are stored only when the two calls agree on every row.
PyObject* radius_neighbors_fill_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    require_length(args[5], 8, "radius_neighbors_fill: params");
    Buffers call(kArgs, "radius_neighbors_fill");
    const auto index_at = call.declare<const float>(As::read, args[0], kCopied);
    const auto query_at = call.declare<const float>(As::read, args[1], kCopied);
    const auto indptr_at = call.declare<const std::int32_t>(As::read, args[2], kBuffers.i32);
    const std::int64_t n_index = int_no_bool_item(args[5], 0);
    const std::int64_t n_queries = int_no_bool_item(args[5], 1);
    const std::int64_t n_features = int_no_bool_item(args[5], 2);
    const float radius = f32_item(args[5], 3);
    const std::int64_t nnz_capacity = int_no_bool_item(args[5], 4);
    // Any nonzero integer selects square-rooted distances.
    const bool sqrt_distances = int_no_bool_item(args[5], 5) != 0;
    const std::int64_t metric = int_no_bool_item(args[5], 6);
    const float p = f32_item(args[5], 7);
    std::int64_t nbr_addr = 0;
    std::int64_t dist_addr = 0;
    // With a capacity of 0 the two output arguments are not even converted, so a caller expecting
    // no edges need not supply usable addresses. A negative capacity skips this too and is refused
    // below.
    if (nnz_capacity > 0) {
      nbr_addr = int_no_bool(args[3]);
      dist_addr = int_no_bool(args[4]);
    }
    std::int64_t total = 0;
    {
      Unlocked nogil;
      const char* name = "radius_neighbors_fill";
      _radius_check_shapes(n_index, n_queries, n_features, radius, name);
      rbc_validate_metric(metric, p);
      // Must precede the vectors sized by nnz_capacity: a negative value cast to size_t would
      // become a huge length.
      if (nnz_capacity < 0) {
        throw Refusal("radius_neighbors_fill: nnz_capacity must not be negative, got " +
                      std::to_string(nnz_capacity));
      }
      std::vector<float> x = read_rows(call, index_at, n_index, n_features, name);
      std::vector<float> q = read_rows(call, query_at, n_queries, n_features, name);
      // n_queries + 1 cannot overflow: n_queries * n_features values were just copied.
      const std::vector<std::int32_t> indptr = hostptr::copy_i32(call.resolve(indptr_at, n_queries + 1), n_queries + 1);
      // Together with the ordering check below, this keeps every row pointer within 0 and
      // nnz_capacity, so no row's range reaches outside cols or dists. It also bounds the capacity
      // by the int32 range.
      if (indptr[0] != 0 || indptr[n_queries] != nnz_capacity) {
        throw Refusal(
            "radius_neighbors_fill: indptr must start at zero and end at nnz_capacity; call "
            "radius_neighbors_count first");
      }
      // The end points alone are not enough: 0, 3, 2, 5 with capacity 5 passes them, but row 1
      // would have a length of -1 and is refused here.
      for (std::int64_t i = 0; i < n_queries; ++i) {
        if (indptr[i + 1] < indptr[i]) throw Refusal("radius_neighbors_fill: indptr must be nondecreasing");
      }
      std::vector<std::int32_t> cols(static_cast<std::size_t>(nnz_capacity), 0);
      std::vector<float> dists(static_cast<std::size_t>(nnz_capacity), 0.0f);
      // Receives the number of edges found in each row, kept apart from indptr so that the two can
      // be compared afterwards.
      std::vector<std::int32_t> counts(static_cast<std::size_t>(n_queries), 0);
      deruzo::core::host_rbc_radius_fill_rows(x, n_index, q, n_queries, n_features, radius, sqrt_distances, metric,
                                              p, indptr, counts, cols, dists, 0);
      x = {};
      q = {};
      for (std::int64_t r = 0; r < n_queries; ++r) {
        // For the pointers 0, 2, 2, 5, row 2 expects 5 - 2 = 3 edges. Finding 2 or 4 refuses the
        // call, since either would make the row pointers describe the wrong edges.
        const std::int64_t expected = std::int64_t{indptr[r + 1]} - indptr[r];
        const std::int64_t found = counts[r];
        total += found;
        if (found != expected) {
          throw Refusal("radius_neighbors_fill: query row " + std::to_string(r) + " changed from " +
                        std::to_string(expected) + " to " + std::to_string(found) +
                        " edges between the count and fill calls. Re-run radius_neighbors_count against the "
                        "arrays this call was given rather than returning a stale CSR layout.");
        }
      }
      // Every input was copied and the rows checked against the layout: the edges are stored
      // now, up to the capacity the row pointers end at.
      std::int32_t* const nbr = call.at<std::int32_t>(As::write, nbr_addr, nnz_capacity);
      float* const dist = call.at<float>(As::write, dist_addr, nnz_capacity);
      // All row checks have passed and both output ranges are listed by now, so the stores are the
      // last step and a refused layout leaves the caller's arrays unchanged.
      call.reads_first();
      // Null addresses are refused only when there is something to write; an empty result finishes
      // with both addresses still 0.
      if (total >= 1) {
        hostptr::require_address(nbr_addr, "int32");
        hostptr::require_address(dist_addr, "float32");
        // Every row matched its expected length, so total equals indptr[n_queries], which is
        // nnz_capacity, and both lists keep their full length.
        cols.resize(static_cast<std::size_t>(total));
        dists.resize(static_cast<std::size_t>(total));
        hostptr::store(nbr, cols);
        hostptr::store(dist, dists);
      }
    }
    // Equals the capacity that was passed in, since any disagreement has already been refused.
    return PyLong_FromLongLong(total);
  });
}

}  // namespace deruzo_base
