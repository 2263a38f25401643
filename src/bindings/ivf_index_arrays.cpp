#include "bindings/ivf_index_arrays.hpp"

#include <string>

#include "bindings/hostptr.hpp"
#include "core/refusal.hpp"

namespace deruzo::bindings::ivf_index_arrays {

namespace {
std::string s(std::int64_t v) { return std::to_string(v); }
}  // namespace

std::int64_t ivf_arrays_extent(PyObject* value, const char* name) {
  const std::string cls = class_name(value);
  if (cls == "bool" || cls == "bool_") {
    throw Refusal(std::string("ivf_flat: ") + name + " must be an integer, not a boolean");
  }
  const std::int64_t v = int_arg(value);
  if (v < 0 || v >= (std::int64_t{1} << 31)) {
    throw Refusal(std::string("ivf_flat: ") + name + " must be in [0, 2^31), got " + s(v));
  }
  return v;
}

std::int64_t ivf_extent_item(PyObject* seq, Py_ssize_t i, const char* name) {
  Item it(seq, i);
  return ivf_arrays_extent(it.get(), name);
}

std::int64_t ivf_out_address(PyObject* addrs, Py_ssize_t slot, const char* type_name) {
  const std::int64_t address = int_item(addrs, slot);
  hostptr::require_address(address, type_name);
  return address;
}

void ivf_arrays_check_cells(std::int64_t a, std::int64_t b, const char* name) {
  if (a < 1) return;
  if (b > (std::int64_t{1} << 40) / a) throw Refusal(std::string("ivf_flat: ") + name + " exceeds 2^40 cells");
}

IvfHostIndex ivf_read_index_arrays(PyObject* addrs, PyObject* params, const std::string& name, Py_ssize_t n_addrs,
                                   Py_ssize_t n_params, bool allow_fewer_rows, bool allow_extra_addr) {
  const Py_ssize_t na = seq_length(addrs);
  if (na != n_addrs && !(allow_extra_addr && na == n_addrs + 1)) {
    throw Refusal(name + ": addrs must contain " + s(n_addrs) + " addresses (see bindings/ivf_index_arrays), got " +
                  s(na));
  }
  const Py_ssize_t np = seq_length(params);
  if (np != n_params) {
    throw Refusal(name + ": params must contain " + s(n_params) + " values (see bindings/ivf_index_arrays), got " +
                  s(np));
  }
  IvfHostIndex index;
  index.n_rows = ivf_extent_item(params, 0, "n");
  index.dim = ivf_extent_item(params, 1, "dim");
  index.n_lists = ivf_extent_item(params, 2, "n_lists");
  index.metric = int_item(params, 3);
  const std::int64_t n = index.n_rows, dim = index.dim, n_lists = index.n_lists;
  ivf_arrays_check_cells(n, dim, "n * dim");
  ivf_arrays_check_cells(n_lists, dim, "n_lists * dim");
  if (n < 1 || dim < 1 || n_lists < 1) {
    throw Refusal(name + ": n, dim and n_lists must all be at least 1, got n=" + s(n) + " dim=" + s(dim) +
                  " n_lists=" + s(n_lists));
  }
  index.centers = hostptr::read_f32(int_item(addrs, 0), n_lists * dim);
  index.center_norms = hostptr::read_f32(int_item(addrs, 1), n_lists);
  index.list_offsets = hostptr::read_i32(int_item(addrs, 2), n_lists + 1);
  index.list_data = hostptr::read_f32(int_item(addrs, 4), n * dim);
  index.list_indices = hostptr::list_u32(ivf_out_address(addrs, 3, "uint32"), n);
  ivf::impl::neighbors::ivf_flat::ivf_validate_index_arrays(n_lists, dim, n, index.metric, index.centers,
                                                            index.center_norms, index.list_offsets,
                                                            index.list_indices, index.list_data, allow_fewer_rows);
  return index;
}

SearchExtents ivf_search_extents(PyObject* params) {
  SearchExtents e{};
  e.m = ivf_extent_item(params, 4, "m");
  e.k = ivf_extent_item(params, 5, "k");
  e.n_probes = ivf_extent_item(params, 6, "n_probes");
  ivf_arrays_check_cells(e.m, e.k, "m * k");
  return e;
}

void ivf_write_search_result(PyObject* addrs, const IvfSearchResult& result) {
  const std::int64_t dist = ivf_out_address(addrs, 6, "float32");
  const std::int64_t ids = ivf_out_address(addrs, 7, "int32");
  const std::int64_t counts = ivf_out_address(addrs, 8, "int32");
  hostptr::write_out(dist, result.distances);
  hostptr::write_out(ids, result.neighbours);
  hostptr::write_out(counts, result.n_candidates);
}

}  // namespace deruzo::bindings::ivf_index_arrays
