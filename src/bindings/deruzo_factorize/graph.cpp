// deruzo_factorize: the neighbour-graph and shortest-path entries.
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/manifold.hpp"
#include "core/placement.hpp"
#include "x_decomp/graph_host.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/indices.hpp"

namespace deruzo::x_decomp::graph_host {

namespace {

using bindings::As;
using bindings::Buffers;
using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;

constexpr const char* kNull = "x_decomp: null float32 buffer address";
constexpr const char* kNeighbour = "x_decomp: graph neighbour index out of range";

// The zero-address check of the buffers a call touches (a buffer with no element to read
// or write may stay 0), in argument order.
void require_addresses(std::initializer_list<std::pair<std::int64_t, bool>> buffers) {
  for (const auto& [address, touched] : buffers)
    if (touched && address == 0) throw Refusal(kNull);
}

// Narrowed to float32 so that the radius has the precision of the distances. 0.1 becomes 0.1f, the
// value a float32 distance of 0.1 holds; kept as a double it would be slightly smaller than that
// distance.
float radius_arg(PyObject* obj) { return static_cast<float>(bindings::float_arg(obj)); }

// Shared body of the two entries that turn neighbour rows into a dense n × n matrix.
template <class Kernel>
PyObject* neighbour_matrix(PyObject* const* args, Py_ssize_t nargs, Kernel kernel) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _ni(args[3], 0), k = _ni(args[3], 1);
    const std::int64_t idx = _f(args[0]), val = _f(args[1]), out = _f(args[2]);
    // _ni caps both factors at 2^31 - 1, so this product and n * n below stay under 2^62 and
    // cannot overflow.
    const std::int64_t nk = n * k;
    // The output counts as touched even when k = 0, because the matrix has n * n cells however few
    // neighbours there are. With n = 5 and k = 0, idx and val may be 0 but out may not.
    require_addresses({{idx, nk > 0}, {val, nk > 0}, {out, n > 0}});
    Buffers call(kArgs, "x_decomp");
    const float* idx_p = call.at<const float>(As::read, idx, nk);
    const float* val_p = call.at<const float>(As::read, val, nk);
    float* out_p = call.at<float>(As::write, out, n * n);
    {
      Unlocked nogil;
      // Asked after all three buffers are registered, since the answer depends on how they lie
      // relative to one another. The one result steers both the held indices and the placement
      // scope.
      const bool shared = !call.apart();
      // The rows run on the neighbour indices checked, whatever the output overwrites.
      const core::HeldInput<float> held(idx_p, nk, shared);
      // Runs before the kernel, so a refusal leaves the output unwritten. The exception then
      // unwinds held and nogil, in that order, before it leaves the lambda.
      indices::require_indices(held.get(), nk, n, true, kNeighbour);
      const core::PlacedScope scope(shared);
      // The kernel gets the held indices but the caller's own val buffer.
      kernel(held.get(), val_p, out_p, n, k);
    }
    return PyLong_FromSsize_t(n);
  });
}

}  // namespace

// Reads an address without a null test. The entries here pass the result to require_addresses,
// which knows from the shape whether a zero matters.
std::int64_t _f(PyObject* obj) { return ssize_truncating(obj); }

// Reads element i of a shape sequence and holds it to 0 .. 2^31 - 1, the range that the int64 size
// products in this namespace rely on.
std::int64_t _ni(PyObject* seq, Py_ssize_t i) {
  bindings::Item item(seq, i);
  const std::int64_t v = ssize_truncating(item.get());
  // The unsigned cast lets one comparison refuse both ends: -1 turns into 18446744073709551615,
  // far above the limit.
  if (static_cast<std::uint64_t>(v) > 2147483647u) throw Refusal("x_decomp: graph dimension out of range");
  return v;
}

// x_decomp_graph_knn(D, idx_out, dist_out, (rows, cols, k, self)) -> rows.
PyObject* graph_knn_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t rows = _ni(args[3], 0), cols = _ni(args[3], 1), k = _ni(args[3], 2);
    const bool self = ssize_truncating_item(args[3], 3) != 0;
    // With self set, a row needs one column more than the k neighbours stored for it. For k = 5,
    // cols = 5 is then refused and cols = 6 accepted.
    const std::int64_t K = self ? k + 1 : k;
    // Column numbers are written to a float32 buffer, and capping cols at 2^24 - 1 keeps them
    // exact there. Both failures share one message.
    if (cols > 16777215 || cols < K) throw Refusal("x_decomp: knn asks for more neighbors than columns");
    const std::int64_t d = _f(args[0]), idx = _f(args[1]), dist = _f(args[2]);
    const std::int64_t rk = rows * k;
    // D is judged by K but the outputs by k: with k = 0 and self set, K is 1, so D must have an
    // address while idx and dist may be 0.
    require_addresses({{d, rows > 0 && K > 0}, {idx, rk > 0}, {dist, rk > 0}});
    Buffers call(kArgs, "x_decomp");
    const float* d_p = call.at<const float>(As::read, d, rows * cols);
    float* idx_p = call.at<float>(As::write, idx, rk);
    float* dist_p = call.at<float>(As::write, dist, rk);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      knn(d_p, idx_p, dist_p, rows, cols, k, self);
    }
    return PyLong_FromSsize_t(rows);
  });
}

// x_decomp_graph_knn_dense(idx, dist, out, (n, k)) -> n.
PyObject* graph_knn_dense_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return neighbour_matrix(args, nargs, &knn_dense);
}

// x_decomp_graph_lle_iw(idx, w, out, (n, k)) -> n.
PyObject* graph_lle_iw_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return neighbour_matrix(args, nargs, &lle_iw);
}

// x_decomp_graph_radius(D, out, (n,), radius) -> n.
PyObject* graph_radius_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _ni(args[2], 0);
    const float r = radius_arg(args[3]);
    const std::int64_t d = _f(args[0]), out = _f(args[1]);
    require_addresses({{d, n > 0}, {out, n > 0}});
    Buffers call(kArgs, "x_decomp");
    const float* d_p = call.at<const float>(As::read, d, n * n);
    float* out_p = call.at<float>(As::write, out, n * n);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      radius(d_p, out_p, n, r);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_graph_radius_geo(Q, G, out, (n, m), radius) -> n.
PyObject* graph_radius_geo_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = _ni(args[3], 0), m = _ni(args[3], 1);
    const float r = radius_arg(args[4]);
    const std::int64_t q = _f(args[0]), g = _f(args[1]), out = _f(args[2]);
    // If either dimension is 0 the output has no cells, so no buffer is needed. The extents below
    // then drop to 0 as well; otherwise n = 0 with m = 3 would still claim 9 elements of G, whose
    // address may be 0.
    const bool touched = n > 0 && m > 0;
    require_addresses({{q, touched}, {g, touched}, {out, touched}});
    Buffers call(kArgs, "x_decomp");
    const float* q_p = call.at<const float>(As::read, q, touched ? n * m : 0);
    const float* g_p = call.at<const float>(As::read, g, touched ? m * m : 0);
    float* out_p = call.at<float>(As::write, out, touched ? n * m : 0);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      radius_geo(q_p, g_p, out_p, n, m, r);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_graph_components(A, labels_out, (n,)) -> number of components.
PyObject* graph_components_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = _ni(args[2], 0);
    const std::int64_t a = _f(args[0]), labels = _f(args[1]);
    require_addresses({{a, n > 0}, {labels, n > 0}});
    // Declared outside the block so that it outlives the unlocked section and can be turned into a
    // Python integer with the lock held.
    std::int64_t count;
    Buffers call(kArgs, "x_decomp");
    const float* a_p = call.at<const float>(As::read, a, n * n);
    float* labels_p = call.at<float>(As::write, labels, n);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      count = components(a_p, labels_p, n);
    }
    return PyLong_FromSsize_t(count);
  });
}

// x_decomp_graph_join(graph, D, labels, (n, h)) -> h.
PyObject* graph_join_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _ni(args[3], 0), h = _ni(args[3], 1);
    const std::int64_t graph = _f(args[0]), d = _f(args[1]), labels = _f(args[2]);
    // With fewer than two components there is nothing to connect, so graph and D are registered
    // with no elements and may be 0. The labels are still read and range-checked whenever n > 0.
    const bool joins = n > 0 && h > 1;
    require_addresses({{graph, joins}, {d, joins}, {labels, n > 0}});
    Buffers call(kArgs, "x_decomp");
    float* graph_p = call.at<float>(As::update, graph, joins ? n * n : 0);
    const float* d_p = call.at<const float>(As::read, d, joins ? n * n : 0);
    const float* labels_p = call.at<const float>(As::read, labels, n);
    {
      Unlocked nogil;
      // Same order as in neighbour_matrix: overlap is settled first, then the labels are held,
      // checked and used through one pointer. graph is updated in place, so an overlapping label
      // buffer could otherwise change after the check.
      const bool shared = !call.apart();
      // The joins run on the labels checked, whatever the graph's updates overwrite.
      const core::HeldInput<float> held(labels_p, n, shared);
      indices::require_indices(held.get(), n, h, false, "x_decomp: graph_join label out of range");
      const core::PlacedScope scope(shared);
      join(graph_p, d_p, held.get(), n, h);
    }
    return PyLong_FromSsize_t(h);
  });
}

// x_decomp_graph_dijkstra(A, out, (n,)) -> n.
PyObject* graph_dijkstra_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = _ni(args[2], 0);
    const std::int64_t a = _f(args[0]), out = _f(args[1]);
    require_addresses({{a, n > 0}, {out, n > 0}});
    Buffers call(kArgs, "x_decomp");
    const float* a_p = call.at<const float>(As::read, a, n * n);
    float* out_p = call.at<float>(As::write, out, n * n);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // The kernel needs n counters that this entry does not return, so they live in a local
      // buffer of at least one element and are dropped at the end. dijkstra_rows_py below takes
      // them from the caller instead.
      std::vector<float> counts(static_cast<std::size_t>(n > 1 ? n : 1));
      host::HostExec::dijkstra_rows(a_p, out_p, counts.data(), n);
    }
    return PyLong_FromSsize_t(n);
  });
}

}  // namespace deruzo::x_decomp::graph_host

namespace deruzo::x_decomp::api {

// x_decomp_dijkstra_rows(A, out, counts, (n,)) -> n.
PyObject* dijkstra_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bindings::guarded([&]() -> PyObject* {
    bindings::check_arity(nargs, 4);
    const std::int64_t n = _n(args[3], 0);
    bindings::Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, n * n);
    float* out = call.write<float>(args[1], kF32, n * n);
    // One float per row, filled by the same kernel that graph_dijkstra_py runs, but here left with
    // the caller.
    float* counts = call.write<float>(args[2], kF32, n);
    {
      bindings::Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::dijkstra_rows(a, out, counts, n);
    }
    return PyLong_FromSsize_t(n);
  });
}

}  // namespace deruzo::x_decomp::api
