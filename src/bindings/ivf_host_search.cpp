/*
 * Runs IVF-Flat search, extension and distance finishing on host memory for Python callers, who
 * pass sequences of buffer addresses and extents. An entry that touches arrays lists its reads on
 * one Buffers object, computes from C++ copies, then lists its outputs on that same object and
 * stores them last. Index arrays may come with the call, or be packed once by prepare and found
 * again by handle until release. The searches themselves run with the interpreter lock released,
 * so whatever needs Python objects is done before or after that scope.
 */
#include "bindings/ivf_host_search.hpp"

#include <memory>
#include <span>
#include <string>

#include "bindings/hostptr.hpp"
#include "bindings/ivf_index_arrays.hpp"
#include "common/refusal.hpp"
#include "core/kept_floats.hpp"
#include "ivf/host/ivf_resident.hpp"
#include "ivf/impl/neighbors/ivf_flat/ivf_flat_index.hpp"
#include "ivf/impl/neighbors/ivf_common.hpp"

namespace deruzo::bindings::ivf_host_search {

namespace {

using namespace ivf_index_arrays;

// Slots 0 to 4 of addrs hold the index, 5 the queries, 6 to 8 the outputs and 9 the optional
// filter. `partial` does two jobs in the read below: it lets the index hold fewer rows, and it
// takes away the allowance for a tenth address.
PyObject* search_arrays(PyObject* addrs, PyObject* params, bool partial) {
  Buffers call(kArgs, "ivf_flat_search");
  std::span<const float> rows;
  // Passing &rows leaves index.list_data empty: the validated rows are only viewed in the caller's
  // array, so the packing below must take them from `rows`.
  const IvfHostIndex index =
      ivf_read_index_arrays(addrs, params, "ivf_flat_search", 9, 7, partial, !partial, call, &rows);
  std::vector<std::int32_t> filter;
  // The filter is read as n_rows int32 values; without a tenth address it stays empty.
  if (seq_length(addrs) >= 10) filter = ivf_read_i32(call, int_truncating_item(addrs, 9), index.n_rows);
  const SearchExtents e = ivf_search_extents(params);
  const std::vector<float> queries = listed_copy_f32(call, int_truncating_item(addrs, 5), e.m * index.dim);
  // The pack is the rows' copy: taken from the caller's array with the lock still held, as
  // the copy was, into room this thread keeps from call to call (no fresh pages).
  const ivf::host::IvfPackedIndex layout = ivf::host::host_ivf_pack_layout(index);
  // The room is sized from the layout alone: a last block_start of 3 with dim 4 asks for 3 * 8 * 4
  // = 96 floats.
  const core::KeptFloats lists(core::KeptSlot::Call, layout.block_start.back() * 8 * layout.dim);
  ivf::host::host_ivf_pack_rows(layout, rows, lists.data());
  IvfSearchResult result;
  {
    // Inside this scope only C++ values are used. `result` is declared outside it because the
    // writer needs it once the lock is held again, to read the output addresses from addrs.
    Unlocked nogil;
    result = ivf::host::host_ivf_search_lists(layout, lists.data(), queries, e.m, e.k, e.n_probes, partial, filter);
  }
  ivf_write_search_result(addrs, result, call);
  return PyLong_FromLong(0);
}

}  // namespace

PyObject* ivf_flat_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    return search_arrays(args[0], args[1], false);
  });
}

PyObject* ivf_flat_partial_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    return search_arrays(args[0], args[1], true);
  });
}

PyObject* ivf_flat_extend_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    Buffers call(kArgs, "ivf_flat_extend");
    const IvfHostIndex index = ivf_read_index_arrays(addrs, params, "ivf_flat_extend", 10, 5, false, false, call);
    const std::int64_t n = index.n_rows, dim = index.dim;
    const std::int64_t n_new = ivf_extent_item(params, 4, "n_new");
    if (n_new < 1) throw Refusal("ivf_flat_extend: n_new must be at least 1, got " + std::to_string(n_new));
    // Row ids are stored as int32, so the grown count may not pass 2^31 - 1. With n = 2^31 - 10
    // the right side is 9, so nine new rows pass and ten are refused.
    if (n_new > (std::int64_t{1} << 31) - 1 - n) {
      throw Refusal("ivf_flat_extend: n + n_new = " + std::to_string(n) + " + " + std::to_string(n_new) +
                    " would carry an id past 2^31 - 1");
    }
    // Bounding the grown total also bounds n_new * dim, the size of the copy taken next.
    ivf_arrays_check_cells(n + n_new, dim, "(n + n_new) * dim");
    const std::vector<float> new_x = listed_copy_f32(call, int_truncating_item(addrs, 5), n_new * dim);
    ivf::impl::neighbors::ivf_flat::ivf_validate_data(new_x, n_new, dim, "extension rows");
    // New rows are assigned to the centres as they stand. The centres are not among the outputs,
    // so extending does not move them.
    const std::vector<std::uint32_t> labels =
        ivf::host::host_ivf_extend_labels(index.centers, index.n_lists, dim, new_x, n_new, index.metric);
    // The grown lists are built in vectors of their own from the copied arrays, and the caller's
    // buffers are first written by the call after this one.
    const ivf::checks::ListLayout grown = ivf::checks::extend_list_layout(
        index.list_offsets, index.list_indices, index.list_data, n, dim, index.n_lists, labels, new_x);
    ivf_write_extended_arrays(addrs, grown, labels, call);
    return PyLong_FromLong(0);
  });
}

PyObject* ivf_flat_index_prepare_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const bool partial = int_truncating_item(args[1], 4) != 0;
    // Reads only: the verdict names the five arrays copied.
    Buffers call(kArgs, "ivf_flat_search");
    const IvfHostIndex index = ivf_read_index_arrays(args[0], args[1], "ivf_flat_search", 5, 5, partial, false, call);
    // The resident copy keeps `partial` beside the packed index, so that a later search can be
    // held to the mode it was validated for. The caller keeps the handle and ends its use through
    // the release entry.
    const std::int64_t handle =
        ivf::host::host_ivf_resident_prepare(ivf::host::HostIvfResident{ivf::host::host_ivf_pack(index), partial});
    return PyLong_FromLongLong(handle);
  });
}

PyObject* ivf_flat_index_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t handle = int_truncating(args[0]);
    PyObject* addrs = args[1];
    PyObject* params = args[2];
    require_count(
        params,
        {8, "ivf_flat_index_search: params must contain 8 values (n, dim, n_lists, metric, m, k, n_probes, partial)",
         false});
    // Our own reference: a release on another thread cannot free the lists under the search.
    const std::shared_ptr<const ivf::host::HostIvfResident> resident = ivf::host::host_ivf_resident_find(handle);
    const ivf::host::IvfPackedIndex& index = resident->index;
    const bool partial = int_truncating_item(params, 7) != 0;
    const std::int64_t named[3] = {index.n_rows, index.dim, index.n_lists};
    bool same = true;
    // The loop stops at the first difference, leaving later extents unread. A handle prepared with
    // n = 100 refuses a call that names n = 101, and line up metric and partial must match as
    // well.
    for (int i = 0; i < 3 && same; ++i) same = int_truncating_item(params, i) == named[i];
    if (same) same = int_truncating_item(params, 3) == index.metric && partial == resident->partial;
    if (!same) throw Refusal("ivf_flat_index_search: the handle holds another index than the call names");
    const SearchExtents e = ivf_search_extents(params);
    Buffers call(kArgs, "ivf_flat_index_search");
    // Slot 0 holds the queries here, since no index arrays are passed; outputs follow in slots 1
    // to 3 and the filter in 4. The dim used is the resident one, already matched to the call's.
    const std::vector<float> queries = listed_copy_f32(call, int_truncating_item(addrs, 0), index.dim * e.m);
    const std::vector<std::int32_t> filter = ivf_read_resident_filter(addrs, index.n_rows, call);
    IvfSearchResult result;
    {
      Unlocked nogil;
      result = ivf::host::host_ivf_search_packed(index, queries, e.m, e.k, e.n_probes, partial, filter);
    }
    ivf_write_resident_result(addrs, result, call);
    return PyLong_FromLong(0);
  });
}

PyObject* ivf_flat_index_release_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    ivf::host::host_ivf_resident_release(int_truncating(args[0]));
    return PyLong_FromLong(0);
  });
}

PyObject* ivf_finalize_distances_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t count = int_truncating(args[1]);
    if (count < 0) throw Refusal("distance count must be nonnegative");
    // A zero address is refused first, as the copy would; then a count no buffer can hold.
    const std::int64_t source = int_truncating(args[0]);
    hostptr::require_address(source, "float32");
    hostptr::checked_count(count, 1, "ivf_finalize_distances", sizeof(float));
    // Copied, finished and copied back: the copy is read whole before the store.
    Buffers call(kArgs, "ivf_finalize_distances");
    std::vector<float> values = listed_copy_f32(call, source, count);
    const std::int64_t metric = int_truncating(args[2]);
    ivf::impl::neighbors::postprocess_distances(values, metric);
    // The address is converted from the argument a second time, so the check made on `source` does
    // not cover it and is repeated before the write is listed.
    const std::int64_t address = int_truncating(args[0]);
    hostptr::require_address(address, "float32");
    float* const out = call.at<float>(As::write, address, count);
    // Both the read and the write are listed by now, and the scope lives until the store is done.
    const core::PlacedScope scope = ivf_verdict(call);
    hostptr::store(out, values);
    return PyLong_FromLong(0);
  });
}

// These four pass on only the argument count, so their answers cannot depend on argument values.
PyObject* ivf_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_str(nargs, "cpu"); }
PyObject* ivf_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_int(nargs, 1); }
PyObject* ivf_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_str(nargs, "cpu"); }
PyObject* ivf_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_false(nargs); }

}  // namespace deruzo::bindings::ivf_host_search
