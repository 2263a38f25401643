#pragma once
// Argument readers and result writers shared by the two IVF-Flat modules.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "core/placement.hpp"
#include "ivf/checks/list_layout.hpp"
#include "ivf/host/ivf_host.hpp"

namespace deruzo::bindings::ivf_index_arrays {

using ivf::host::IvfHostIndex;
using ivf::host::IvfSearchResult;

// One size: refuses a bool ("ivf_flat: <name> must be an integer, not a boolean"), reads
// int(value) and refuses values outside [0, 2^31) ("ivf_flat: <name> must be in [0,
// 2^31), got <v>").
std::int64_t ivf_arrays_extent(PyObject* value, const char* name);
// ivf_arrays_extent of seq[i].
std::int64_t ivf_extent_item(PyObject* seq, Py_ssize_t i, const char* name);
// The index entries' addresses are read by int(); 0 is refused with "deruzo: null <type>
// buffer address".
inline constexpr Readers kArgs{"ivf_flat"};
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::truncating);
// For a >= 1, refuses b > floor(2^40 / a): "ivf_flat: <name> exceeds 2^40 cells". Returns
// the a * b cells (0 for a < 1; the factors are extents, never negative), the count the
// buffer of those cells is listed with.
std::int64_t ivf_arrays_check_cells(std::int64_t a, std::int64_t b, const char* name);

// The IVF calls copy every caller input before their first store, so each lists its buffers
// in a Buffers under reads_first(): only outputs over each other meet (and every store is a
// plain copy on the calling thread). Float32 inputs are copied by listed_copy_f32
// (bindings/buffers.hpp); int32 ones by hostptr's copy, the buffer listed as read first:
std::vector<std::int32_t> ivf_read_i32(Buffers& call, std::int64_t address, std::int64_t count);
// The verdict of the call's buffers, asked once its outputs are listed and before its first
// store; the stores run under the scope it gives.
[[nodiscard]] core::PlacedScope ivf_verdict(Buffers& call);

// Copies and validates the index in addrs[0..4] / params[0..3]: counts of addrs (n_addrs,
// or n_addrs + 1 when allow_extra_addr) and params, the extents, the metric, cell limits,
// lower bounds, the five copies (slot 3 last, each listed in `call` as read) and the index
// checks. Reads caller memory only; interpreter lock held. With rows_in_place the list data
// is not copied: it is checked where it lies, with the copy's refusals, and its span set
// there (index.list_data stays empty).
IvfHostIndex ivf_read_index_arrays(PyObject* addrs, PyObject* params, const std::string& name, Py_ssize_t n_addrs,
                                   Py_ssize_t n_params, bool allow_fewer_rows, bool allow_extra_addr,
                                   Buffers& call, std::span<const float>* rows_in_place = nullptr);

struct SearchExtents {
  std::int64_t m, k, n_probes;
};
// m, k, n_probes from params[4..6], then the "m * k" cell limit.
SearchExtents ivf_search_extents(PyObject* params);

// Writes the result to addrs slots 6 (distances), 7 (ids) and 8 (counts) once all three
// addresses are non-zero, listed in `call` and the verdict asked; a refusal writes nothing.
void ivf_write_search_result(PyObject* addrs, const IvfSearchResult& result, Buffers& call);
// The same to slots 1, 2 and 3 (the resident search).
void ivf_write_resident_result(PyObject* addrs, const IvfSearchResult& result, Buffers& call);

// The optional filter of the resident search: empty when addrs holds fewer than 5
// entries, else n_rows int32 flags from slot 4 (address 0 refused), listed as read.
std::vector<std::int32_t> ivf_read_resident_filter(PyObject* addrs, std::int64_t n_rows, Buffers& call);

// Writes the extended layout to addrs slots 6 (offsets), 7 (ids), 8 (data) and 9 (labels)
// once all four addresses are non-zero, listed in `call` and the verdict asked; a refusal
// writes nothing.
void ivf_write_extended_arrays(PyObject* addrs, const ivf::checks::ListLayout& layout,
                               const std::vector<std::uint32_t>& labels, Buffers& call);

// (addrs[4S + 3], params[S + 3]) -> [code, query]: the shards' partial top-k lists merged
// per query by (distance, global id); codes 1-4 report bad shard content at a query after
// the earlier queries are written.
PyObject* ivf_merge_shards_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// (addrs[5] int32: ids, offsets, shard offsets out, local ids out, global ids out;
//  params[>= 3]: n, n_lists, shards) -> 0, or 1 (ids not a permutation) / 2 (bad offsets)
// with nothing written.
PyObject* ivf_shard_plan_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::bindings::ivf_index_arrays
