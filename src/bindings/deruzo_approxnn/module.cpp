// The deruzo_approxnn module: quantised inverted-file indexes (IVF-PQ, IVF-SQ, IVF-RaBitQ)
// and CAGRA graphs built into and searched from caller buffers, exact re-ranking and row
// filtering of candidate lists, and exact t-SNE. Every data entry takes (addrs, params): two
// sequences read slot by slot when reached.
// An entry whose written buffers meet another of its buffers runs as with one worker (core/placement.hpp).
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_ann/filter_topk.hpp"
#include "x_ann/host/cagra_host.hpp"
#include "x_ann/host/ivf_pq_host.hpp"
#include "x_ann/host/tsne_host.hpp"
#include "x_ann/tsne_init.hpp"

using namespace deruzo::bindings;
namespace hostptr = deruzo::bindings::hostptr;
namespace xh = deruzo::x_ann::host;
using deruzo::Refusal;

namespace deruzo::x_ann::abi {

// Addresses are read by int() as a Py_ssize_t; a typed buffer's address 0 is refused with its
// type's text where the slot is read, an unchecked one where the address is used.
constexpr Readers kArgs{"x_ann"};
constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::ssize_truncating);
// An address that a reader of caller memory refuses itself when 0.
constexpr AddressRule kUnchecked{{}, IntRule::ssize_truncating, Nulls::allowed};

// params[i]: item access with a Python int key, then int() read as a Py_ssize_t; booleans
// read as 0 and 1, floats truncate, digit strings parse. The interpreter's errors pass on
// (out of range: its ssize_t text).
std::int64_t p_int(PyObject* seq, Py_ssize_t i) { return ssize_truncating_item(seq, i); }
// addrs[i], read the same way by kArgs under `rule`: a typed buffer's rule refuses 0 as soon
// as the slot is read, kUnchecked passes it on.
std::int64_t a_int(PyObject* seq, Py_ssize_t i, const AddressRule& rule = kUnchecked) {
  return kArgs.address_item(seq, i, rule);
}

// A returned list bound for its addrs slot; the address is read and checked on creation.
struct OutWrite {
  std::int64_t address;
  const void* data;
  std::size_t bytes;
};

template <class T>
OutWrite out_list(const std::vector<T>& values, PyObject* addrs, Py_ssize_t i, const AddressRule& rule) {
  return OutWrite{a_int(addrs, i, rule), values.data(), values.size() * sizeof(T)};
}
OutWrite out_f32(const std::vector<float>& values, PyObject* addrs, Py_ssize_t i) {
  return out_list(values, addrs, i, kBuffers.f32);
}
OutWrite out_i32(const std::vector<std::int32_t>& values, PyObject* addrs, Py_ssize_t i) {
  return out_list(values, addrs, i, kBuffers.i32);
}

// Writes lists whose addresses were all read and checked first (in slot order, as the
// braced list builds them), so a refused address leaves every output untouched. Every
// input of these calls was copied before: only outputs over each other meet, and they take
// their bytes one list after another in slot order.
void write_all(Buffers& call, std::initializer_list<OutWrite> writes) {
  std::vector<unsigned char*> to;
  to.reserve(writes.size());
  for (const OutWrite& w : writes)
    to.push_back(call.at<unsigned char>(As::write, w.address, static_cast<std::int64_t>(w.bytes)));
  call.reads_first();
  const deruzo::core::PlacedScope scope(call.placement());
  std::size_t i = 0;
  for (const OutWrite& w : writes) {
    if (w.bytes > 0) __builtin_memcpy(to[i], w.data, w.bytes);
    ++i;
  }
}


// The element count a × b of a buffer the call copies or reads in place; both factors
// non-negative go through checked_count. A product of mixed signs stays negative, for the
// readers' negative-length text; so does one of two negative factors, which describe no
// buffer either.
std::int64_t cells(std::int64_t a, std::int64_t b, const char* prefix = "x_ann") {
  if (a >= 0 && b >= 0) return hostptr::checked_count(a, b, prefix);
  if (a < 0 && b < 0) return -1;
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw Refusal(std::string(prefix) + ": size product overflows int64");
  return r;
}

// The rows of a build, copied after params slots 0 and 1: the address is fetched and a zero
// refused first, then the length (a negative product, as the reader would; a row count past
// the int32 layout before the copy, since the caller cannot hold that many rows; an overflow).
std::vector<float> build_rows(Buffers& call, PyObject* addrs, std::int64_t n_rows, std::int64_t dim) {
  const std::int64_t address = a_int(addrs, 0, kBuffers.f32);
  if (n_rows > std::numeric_limits<std::int32_t>::max() && dim >= 0) xh::check_build_rows(n_rows, dim);
  const std::int64_t count = cells(n_rows, dim);
  return hostptr::copy_f32(call.at<const float>(As::read, address, count), count);
}

// The refusals every quantised search makes right after reading its params.
void check_search_extents(std::int64_t n_queries, std::int64_t k, std::int64_t n_probes, std::int64_t n_lists) {
  if (n_queries < 1 || k < 1) throw Refusal("x_ann: search needs at least one query and k >= 1");
  if (n_probes < 1 || n_probes > n_lists) throw Refusal("x_ann: n_probes must be in [1, n_lists]; it is not clamped");
}

}  // namespace deruzo::x_ann::abi

#define DERUZO_APPROXNN_ENTRIES(X)                                                                   \
  X(ivf_pq_build) X(ivf_pq_search) X(tsne_fit) X(cagra_build) X(cagra_search) X(ivf_sq_build)        \
  X(ivf_sq_search) X(refine) X(py2dizu) X(filter_topk) X(ivf_rabitq_build) X(ivf_rabitq_search)      \
  X(numeric_mode) X(vendor) X(host_numeric_mode, numeric_mode) X(host_vendor, vendor) X(host_column) \
  X(host_sabotage)

namespace deruzo_approxnn {
DERUZO_APPROXNN_ENTRIES(DERUZO_DECLARE_ENTRY)

using namespace deruzo::x_ann::abi;

// A build entry: params slots 0 .. NP - 1 (n_rows and dim first), the rows copied, the
// build run without the lock (host(rows, params) -> index), then write(call, addrs, index).
template <int NP, class Host, class Write>
PyObject* build_entry(PyObject* const* args, Py_ssize_t nargs, Host&& host, Write&& write) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    std::int64_t p[NP];
    for (int i = 0; i < NP; ++i) p[i] = p_int(args[1], i);
    Buffers call(kArgs, "x_ann");
    std::vector<float> x = build_rows(call, args[0], p[0], p[1]);
    decltype(host(x, p)) index;
    {
      Unlocked nogil;
      index = host(x, p);
      x = {};
    }
    write(call, args[0], index);
    return PyLong_FromLongLong(p[0]);
  });
}

// A search entry: params slots 0 .. NP - 1 (n_rows, dim, n_lists first; n_queries, k and
// n_probes from slot `at`), their refusals, then search(addrs, params) reads the addresses
// and searches.
template <int NP, class Search>
PyObject* search_entry(PyObject* const* args, Py_ssize_t nargs, int at, Search&& search) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    std::int64_t p[NP];
    for (int i = 0; i < NP; ++i) p[i] = p_int(args[1], i);
    check_search_extents(p[at], p[at + 1], p[at + 2], p[2]);
    search(args[0], p);
    return PyLong_FromLongLong(p[at]);
  });
}

// The addresses every quantised search reads first: centres, offsets, ids (addrs slots 0 .. 2).
struct ListsAt {
  std::int64_t centres, offsets, ids;
};
ListsAt lists_at(PyObject* addrs) {
  return {a_int(addrs, 0, kBuffers.f32), a_int(addrs, 1, kBuffers.i32), a_int(addrs, 2, kBuffers.i32)};
}
struct SearchArgs {
  const float* centres;
  const std::int32_t* offsets;
  const std::int32_t* ids;
};
// The offsets and ids listed and checked (their counts formed by cells(n_lists, 1) first);
// the centres are listed once cells(n_lists, dim) has passed.
SearchArgs checked_lists(Buffers& call, const ListsAt& at, std::int64_t n_rows, std::int64_t n_lists,
                         std::int64_t dim) {
  const std::int32_t* const offsets = call.at<const std::int32_t>(As::read, at.offsets, n_lists + 1);
  const std::int32_t* const ids = call.at<const std::int32_t>(As::read, at.ids, n_rows);
  xh::check_search_lists(n_rows, n_lists, dim, offsets, ids);
  return {nullptr, offsets, ids};
}
// The checked index arrays of a search read once: when the call's buffers share memory, the
// arrays are copied after their checks and before any output is written, and the search runs
// from the copies, so an output laid over them cannot move a value the checks passed.
struct ReadOnce {
  std::vector<std::int32_t> offsets, ids, codes;
};
const std::int32_t* held(std::vector<std::int32_t>& copy, const std::int32_t* p, std::int64_t n) {
  copy.assign(p, p + n);
  return copy.data();
}
SearchArgs held_lists(const SearchArgs& ix, std::int64_t n_rows, std::int64_t n_lists, ReadOnce& keep) {
  return {ix.centres, held(keep.offsets, ix.offsets, n_lists + 1), held(keep.ids, ix.ids, n_rows)};
}

// The three output addresses (distances, ids, counts) from addrs slot `first` on.
struct OutAt {
  std::int64_t dist, idx, count;
};
OutAt out_at(PyObject* addrs, Py_ssize_t first) {
  return {a_int(addrs, first, kBuffers.f32), a_int(addrs, first + 1, kBuffers.i32),
          a_int(addrs, first + 2, kBuffers.i32)};
}
// The row mask, the queries and the three outputs of every quantised search, listed with
// their checked extents: n_queries x dim queries (`query_cells`), n_queries x k distances and
// ids (`out_cells`).
struct Queried {
  const std::int32_t* row_mask;
  const float* queries;
  xh::SearchOut out;
};
Queried listed_queries(Buffers& call, std::int64_t mask_at, std::int64_t queries_at, const OutAt& out,
                       std::int64_t n_rows, std::int64_t n_queries, std::int64_t query_cells, std::int64_t out_cells) {
  const std::int32_t* const row_mask = call.at<const std::int32_t>(As::read, mask_at, n_rows);
  const float* const queries = call.at<const float>(As::read, queries_at, query_cells);
  float* const dist = call.at<float>(As::write, out.dist, out_cells);
  std::int32_t* const idx = call.at<std::int32_t>(As::write, out.idx, out_cells);
  std::int32_t* const count = call.at<std::int32_t>(As::write, out.count, n_queries);
  return {row_mask, queries, xh::SearchOut{dist, idx, count}};
}

// The row mask and queries addresses, then the outputs', of the SQ and RaBitQ searches
// (addrs slots 6 .. 10).
struct MaskedAt {
  std::int64_t row_mask, queries;
  OutAt out;
};
MaskedAt masked_at(PyObject* addrs) {
  const std::int64_t mask = a_int(addrs, 6, kBuffers.i32);
  const std::int64_t queries = a_int(addrs, 7, kBuffers.f32);
  return {mask, queries, out_at(addrs, 8)};
}

// The index checks of the SQ and RaBitQ searches: the lists, then the element count of every
// buffer (row_width(dim) values per row for the codes), kept for their listings.
struct CheckedIndex {
  SearchArgs ix;
  std::int64_t query_cells, out_cells, code_cells;
};
template <class RowWidth>
CheckedIndex check_index(Buffers& call, const std::int64_t* p, int at, const ListsAt& lists, RowWidth&& row_width) {
  cells(p[2], 1);  // the n_lists + 1 offsets, read by the list checks
  CheckedIndex c{checked_lists(call, lists, p[0], p[2], p[1]), 0, 0, 0};
  const std::int64_t centre_cells = cells(p[2], p[1]);
  c.query_cells = cells(p[at], p[1]);
  c.out_cells = cells(p[at], p[at + 1]);
  c.code_cells = cells(p[0], row_width(p[1]));
  c.ix.centres = call.at<const float>(As::read, lists.centres, centre_cells);
  return c;
}

// (addrs[6] = rows, centres, offsets, ids, codebooks, codes; params[8] = n_rows, dim,
//  n_lists, kmeans_n_iters, seed, pq_dim, pq_bits, pq_kmeans_n_iters) -> n_rows.
PyObject* ivf_pq_build_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const std::int64_t n_rows = p_int(params, 0), dim = p_int(params, 1);
    Buffers call(kArgs, "x_ann");
    std::vector<float> x = build_rows(call, addrs, n_rows, dim);
    std::int64_t p[8] = {n_rows, dim};
    for (int i = 2; i < 8; ++i) p[i] = p_int(params, i);
    xh::IvfPqIndex index;
    {
      Unlocked nogil;
      index = xh::ivf_pq_build_host(x, n_rows, dim, p[2], p[3], p[4], p[5], p[6], p[7]);
      x = {};
    }
    write_all(call, {out_f32(index.centres, addrs, 1), out_i32(index.offsets, addrs, 2), out_i32(index.ids, addrs, 3),
                     out_f32(index.codebooks, addrs, 4), out_i32(index.codes, addrs, 5)});
    return PyLong_FromLongLong(n_rows);
  });
}

// (addrs[10] = centres, offsets, ids, codebooks, codes, queries, out_dist, out_idx,
//  out_count, row_mask; params[8] = n_rows, dim, n_lists, pq_dim, pq_bits, n_queries, k,
//  n_probes) -> n_queries.
PyObject* ivf_pq_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return search_entry<8>(args, nargs, 5, [](PyObject* addrs, const std::int64_t* p) {
    const std::int64_t n_rows = p[0], dim = p[1], n_lists = p[2], pq_dim = p[3], pq_bits = p[4], n_queries = p[5],
                       k = p[6];
    const ListsAt lists = lists_at(addrs);
    const std::int64_t codebooks_at = a_int(addrs, 3, kBuffers.f32);
    const std::int64_t codes_at = a_int(addrs, 4, kBuffers.i32);
    const std::int64_t queries_at = a_int(addrs, 5, kBuffers.f32);
    const OutAt outs = out_at(addrs, 6);
    const std::int64_t mask_at = a_int(addrs, 9, kBuffers.i32);
    Unlocked nogil;
    Buffers call(kArgs, "x_ann");
    cells(n_lists, 1);  // the n_lists + 1 offsets, read by the list checks
    SearchArgs ix = checked_lists(call, lists, n_rows, n_lists, dim);
    xh::check_pq_params(pq_dim, pq_bits);
    const std::int64_t pq_len = xh::pq_sub_len(dim, pq_dim);
    const std::int64_t centre_cells = cells(n_lists, dim);
    const std::int64_t query_cells = cells(n_queries, dim);
    const std::int64_t out_cells = cells(n_queries, k);
    const std::int64_t code_cells = cells(n_rows, pq_dim);
    const std::int64_t books = cells(cells(pq_dim, std::int64_t{1} << pq_bits), pq_len);
    const std::int32_t* codes = call.at<const std::int32_t>(As::read, codes_at, code_cells);
    xh::check_pq_codes(n_rows, pq_dim, pq_bits, codes);
    ix.centres = call.at<const float>(As::read, lists.centres, centre_cells);
    const float* codebooks = call.at<const float>(As::read, codebooks_at, books);
    const Queried q = listed_queries(call, mask_at, queries_at, outs, n_rows, n_queries, query_cells, out_cells);
    const deruzo::core::PlacedScope scope(call.placement());
    ReadOnce keep;
    const SearchArgs used = scope.shared() ? held_lists(ix, n_rows, n_lists, keep) : ix;
    const std::int32_t* codes_used = scope.shared() ? held(keep.codes, codes, code_cells) : codes;
    xh::ivf_pq_search_host(used.centres, used.offsets, used.ids, codebooks, codes_used, q.row_mask, n_lists, dim,
                           pq_dim, pq_bits, q.queries, n_queries, k, p[7], q.out, scope.shared());
  });
}

// (addrs[7] = rows, centres, offsets, ids, vp, dp, codes; params[5] = n_rows, dim, n_lists,
//  kmeans_n_iters, seed) -> n_rows.
PyObject* ivf_sq_build_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return build_entry<5>(
      args, nargs,
      [](const std::vector<float>& x, const std::int64_t* p) {
        return xh::ivf_sq_build_host(x, p[0], p[1], p[2], p[3], p[4]);
      },
      [](Buffers& call, PyObject* addrs, const xh::IvfSqIndex& ix) {
        write_all(call, {out_f32(ix.centres, addrs, 1), out_i32(ix.offsets, addrs, 2), out_i32(ix.ids, addrs, 3),
                         out_f32(ix.vp, addrs, 4), out_f32(ix.dp, addrs, 5), out_i32(ix.codes, addrs, 6)});
      });
}

// (addrs[11] = centres, offsets, ids, vp, dp, codes, row_mask, queries, out_dist, out_idx,
//  out_count; params[6] = n_rows, dim, n_lists, n_queries, k, n_probes) -> n_queries.
PyObject* ivf_sq_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return search_entry<6>(args, nargs, 3, [](PyObject* addrs, const std::int64_t* p) {
    const ListsAt lists = lists_at(addrs);
    const std::int64_t vp_at = a_int(addrs, 3, kBuffers.f32);
    const std::int64_t dp_at = a_int(addrs, 4, kBuffers.f32);
    const std::int64_t codes_at = a_int(addrs, 5, kBuffers.i32);
    const MaskedAt mq = masked_at(addrs);
    Unlocked nogil;
    Buffers call(kArgs, "x_ann");
    const CheckedIndex c = check_index(call, p, 3, lists, [](std::int64_t dim) { return dim; });
    const float* vp = call.at<const float>(As::read, vp_at, p[1]);
    const float* dp = call.at<const float>(As::read, dp_at, p[1]);
    const std::int32_t* codes = call.at<const std::int32_t>(As::read, codes_at, c.code_cells);
    const Queried q = listed_queries(call, mq.row_mask, mq.queries, mq.out, p[0], p[3], c.query_cells, c.out_cells);
    const deruzo::core::PlacedScope scope(call.placement());
    ReadOnce keep;
    const SearchArgs used = scope.shared() ? held_lists(c.ix, p[0], p[2], keep) : c.ix;
    xh::ivf_sq_search_host(used.centres, used.offsets, used.ids, vp, dp, codes, q.row_mask, p[2], p[1], q.queries,
                           p[3], p[4], p[5], q.out, scope.shared());
  });
}

// (addrs[7] = rows, centres, offsets, ids, codes, np, ipp; params[5] = n_rows, dim,
//  n_lists, kmeans_n_iters, seed) -> n_rows.
PyObject* ivf_rabitq_build_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return build_entry<5>(
      args, nargs,
      [](const std::vector<float>& x, const std::int64_t* p) {
        return xh::ivf_rabitq_build_host(x, p[0], p[1], p[2], p[3], p[4]);
      },
      [](Buffers& call, PyObject* addrs, const xh::IvfRabitqIndex& ix) {
        write_all(call, {out_f32(ix.centres, addrs, 1), out_i32(ix.offsets, addrs, 2), out_i32(ix.ids, addrs, 3),
                         out_i32(ix.codes, addrs, 4), out_f32(ix.np, addrs, 5), out_f32(ix.ipp, addrs, 6)});
      });
}

// (addrs[11] = centres, offsets, ids, codes, np, ipp, row_mask, queries, out_dist, out_idx,
//  out_count; params[7] = n_rows, dim, n_lists, seed, n_queries, k, n_probes) -> n_queries.
PyObject* ivf_rabitq_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return search_entry<7>(args, nargs, 4, [](PyObject* addrs, const std::int64_t* p) {
    const ListsAt lists = lists_at(addrs);
    const std::int64_t codes_at = a_int(addrs, 3, kBuffers.i32);
    const std::int64_t np_at = a_int(addrs, 4, kBuffers.f32);
    const std::int64_t ipp_at = a_int(addrs, 5, kBuffers.f32);
    const MaskedAt mq = masked_at(addrs);
    Unlocked nogil;
    Buffers call(kArgs, "x_ann");
    const CheckedIndex c = check_index(call, p, 4, lists, [](std::int64_t dim) { return xh::rabitq_shape(dim).words; });
    const std::int32_t* codes = call.at<const std::int32_t>(As::read, codes_at, c.code_cells);
    const float* np = call.at<const float>(As::read, np_at, p[0]);
    const float* ipp = call.at<const float>(As::read, ipp_at, p[0]);
    const Queried q = listed_queries(call, mq.row_mask, mq.queries, mq.out, p[0], p[4], c.query_cells, c.out_cells);
    const deruzo::core::PlacedScope scope(call.placement());
    ReadOnce keep;
    const SearchArgs used = scope.shared() ? held_lists(c.ix, p[0], p[2], keep) : c.ix;
    xh::ivf_rabitq_search_host(used.centres, used.offsets, used.ids, codes, np, ipp, q.row_mask, p[2], p[1], p[3],
                               q.queries, p[4], p[5], p[6], q.out, scope.shared());
  });
}

// (addrs[5] = rows, queries, candidates, out_dist, out_idx; params[5 or 6] = n, d, m,
//  n_candidates, k [, square roots when not 0]) -> m.
PyObject* refine_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    std::int64_t p[5];
    for (int i = 0; i < 5; ++i) p[i] = p_int(params, i);
    const bool take_sqrt = seq_length(params) >= 6 && p_int(params, 5) != 0;
    const std::int64_t n = p[0], d = p[1], m = p[2], n_candidates = p[3], k = p[4];
    if (n < 1 || d < 1 || m < 1 || n_candidates < 1 || k < 1 || k > n_candidates) {
      throw Refusal("refine: need positive shapes and 1 <= k <= n_candidates");
    }
    std::int64_t at[5];
    for (int i = 0; i < 5; ++i) at[i] = a_int(addrs, i, i == 2 || i == 4 ? kBuffers.i32 : kBuffers.f32);
    {
      Unlocked nogil;
      const std::int64_t x_cells = cells(n, d, "refine");
      const std::int64_t query_cells = cells(m, d, "refine");
      const std::int64_t candidate_cells = cells(m, n_candidates, "refine");
      const std::int64_t out_cells = cells(m, k, "refine");
      Buffers call(kArgs, "refine");
      const float* x = call.at<const float>(As::read, at[0], x_cells);
      const float* queries = call.at<const float>(As::read, at[1], query_cells);
      // Candidates are not checked: each is read once, and one outside [0, n) is skipped.
      const std::int32_t* candidates = call.at<const std::int32_t>(As::read, at[2], candidate_cells);
      float* out_dist = call.at<float>(As::write, at[3], out_cells);
      std::int32_t* out_idx = call.at<std::int32_t>(As::write, at[4], out_cells);
      const deruzo::core::PlacedScope scope(call.placement());
      xh::refine_host(x, n, d, queries, m, candidates, n_candidates, k, out_dist, out_idx, take_sqrt, scope.shared());
    }
    return PyLong_FromLongLong(m);
  });
}

// Graph row ids are int32.
void check_graph_rows(std::int64_t n) {
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw Refusal("CAGRA: n = " + std::to_string(n) + " rows do not fit int32 row ids (at most 2^31 - 1)");
  }
}

// (addrs[2] = rows, graph; params[4] = n, d, intermediate_graph_degree, graph_degree) -> n.
PyObject* cagra_build_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    std::int64_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = p_int(args[1], i);
    const std::int64_t n = p[0], d = p[1], inter = p[2], degree = p[3];
    if (n < 2 || d < 1 || inter < 1 || inter > n - 1 || degree < 1 || degree > inter) {
      throw Refusal("CAGRA: need 1 <= graph_degree <= intermediate_graph_degree <= n - 1");
    }
    check_graph_rows(n);
    const std::int64_t x_at = a_int(addrs, 0, kBuffers.f32);
    Buffers call(kArgs, "x_ann");
    std::vector<std::int32_t> graph;
    {
      Unlocked nogil;
      const std::int64_t x_cells = cells(n, d);
      cells(n, inter);
      // The rows are read in place, all of them before the graph is written.
      graph = xh::cagra_build_host(call.at<const float>(As::read, x_at, x_cells), n, d, inter, degree);
    }
    write_all(call, {out_i32(graph, addrs, 1)});
    return PyLong_FromLongLong(n);
  });
}

// (addrs[5] = rows, graph, queries, out_dist, out_idx; params[9 or 10] = n, d, graph_degree,
//  m, k, itopk_size, search_width, max_iterations, n_seeds [, rs]) -> m.
PyObject* cagra_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    std::int64_t p[9];
    for (int i = 0; i < 9; ++i) p[i] = p_int(params, i);
    const std::int64_t rs = seq_length(params) >= 10 ? p_int(params, 9) : 0;
    if (rs < 0) throw Refusal("CAGRA search: rs must be >= 0");
    const std::int64_t n = p[0], d = p[1], degree = p[2], m = p[3], k = p[4], itopk = p[5], width = p[6],
                       iters = p[7], seeds = p[8];
    if (m < 1 || k < 1 || itopk < k || width < 1 || iters < 1 || seeds < 1 || seeds > n) {
      throw Refusal(
          "CAGRA search: need k >= 1, itopk_size >= k, search_width >= 1, max_iterations >= 1, 1 <= n_seeds <= n");
    }
    check_graph_rows(n);
    const std::int64_t x_at = a_int(addrs, 0, kBuffers.f32);
    const std::int64_t graph_at = a_int(addrs, 1, kBuffers.i32);
    const std::int64_t entries = cells(n, std::max<std::int64_t>(degree, 0));
    Buffers call(kArgs, "x_ann");
    const std::int32_t* graph = call.at<const std::int32_t>(As::read, graph_at, entries);
    bool in_range = false;
    {
      Unlocked nogil;
      in_range = xh::cagra_graph_in_range(graph, entries, n);
    }
    if (!in_range) throw Refusal("CAGRA search: the graph names a row outside the dataset");
    const std::int64_t queries_at = a_int(addrs, 2, kBuffers.f32);
    const std::int64_t dist_at = a_int(addrs, 3, kBuffers.f32);
    const std::int64_t idx_at = a_int(addrs, 4, kBuffers.i32);
    {
      Unlocked nogil;
      const std::int64_t x_cells = cells(n, std::max<std::int64_t>(d, 0));
      const std::int64_t query_cells = cells(m, std::max<std::int64_t>(d, 0));
      const std::int64_t out_cells = cells(m, k);
      cells(itopk, 1);  // the candidate list of each query
      const float* x = call.at<const float>(As::read, x_at, x_cells);
      const float* queries = call.at<const float>(As::read, queries_at, query_cells);
      float* out_dist = call.at<float>(As::write, dist_at, out_cells);
      std::int32_t* out_idx = call.at<std::int32_t>(As::write, idx_at, out_cells);
      const deruzo::core::PlacedScope scope(call.placement());
      // The checked graph read once: nothing of this call has written since its check.
      std::vector<std::int32_t> graph_copy;
      const std::int32_t* graph_used = scope.shared() ? held(graph_copy, graph, entries) : graph;
      xh::cagra_search_host(x, n, d, graph_used, degree, queries, m, k, itopk, width, iters, seeds, out_dist, out_idx,
                            static_cast<std::uint64_t>(rs), scope.shared());
    }
    return PyLong_FromLongLong(m);
  });
}

// (addrs[5] = dist, idx, mask, out_dist, out_idx; params[4] = m, n, itopk_size, k) -> m.
PyObject* filter_topk_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    std::int64_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = p_int(args[1], i);
    const std::int64_t m = p[0], n = p[1], itopk = p[2], k = p[3];
    if (m < 1 || n < 1 || k < 1 || itopk < k) {
      throw Refusal("CAGRA filtered search: need m, n, k >= 1 and itopk_size >= k");
    }
    std::int64_t at[5];
    for (int i = 0; i < 5; ++i) at[i] = a_int(addrs, i, i == 0 || i == 3 ? kBuffers.f32 : kBuffers.i32);
    {
      Unlocked nogil;
      const std::int64_t in_cells = cells(m, itopk);
      const std::int64_t out_cells = cells(m, k);
      const std::int64_t mask_cells = cells(n, 1);  // the row mask
      // One list after another on this thread, each id read once: any placement gives the
      // same bytes, and the verdict only names the buffers.
      Buffers call(kArgs, "x_ann");
      const float* dist = call.at<const float>(As::read, at[0], in_cells);
      const std::int32_t* idx = call.at<const std::int32_t>(As::read, at[1], in_cells);
      const std::int32_t* mask = call.at<const std::int32_t>(As::read, at[2], mask_cells);
      float* out_dist = call.at<float>(As::write, at[3], out_cells);
      std::int32_t* out_idx = call.at<std::int32_t>(As::write, at[4], out_cells);
      const deruzo::core::PlacedScope scope(call.placement());
      deruzo::x_ann::filter_topk_host(dist, idx, mask, m, n, itopk, k, out_dist, out_idx);
    }
    return PyLong_FromLongLong(m);
  });
}

// (addrs[4] = rows, starting layout or projection, layout out, divergence out; params[7 to
//  10] = n, d, max_iter, exploration steps, perplexity, exaggeration, learning rate [, init
//  mode [, seed low 32 bits, seed high 32 bits]]) -> n.
PyObject* tsne_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    std::int64_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = p_int(params, i);
    const std::int64_t n = p[0], d = p[1];
    const float perplexity = f32_item(params, 4), exaggeration = f32_item(params, 5),
                learning_rate = f32_item(params, 6);
    // The count first, then the address: the order these two refusals have always come in.
    Buffers call(kArgs, "x_ann");
    const std::int64_t x_count = cells(n, d);
    const std::int64_t x_at = a_int(addrs, 0);
    std::vector<float> x = hostptr::copy_f32(call.at<const float>(As::read, x_at, x_count), x_count);
    const Py_ssize_t len = seq_length(params);
    const std::int64_t mode = len >= 8 ? p_int(params, 7) : 0;
    std::uint64_t seed = 0;
    if (len >= 10) {
      const std::uint64_t high = static_cast<std::uint64_t>(p_int(params, 9));
      seed = static_cast<std::uint64_t>(p_int(params, 8)) | (high << 32);
    }
    std::vector<float> given;
    if (mode != 1) {
      const std::int64_t given_count = cells(2, n);
      const std::int64_t given_at = a_int(addrs, 1);
      given = hostptr::copy_f32(call.at<const float>(As::read, given_at, given_count), given_count);
    }
    const std::vector<float> y0 = deruzo::x_ann::tsne_init_y0(mode, given, n, seed);
    xh::TsneResult fit;
    {
      Unlocked nogil;
      fit = xh::tsne_fit_host(x, n, d, y0, perplexity, exaggeration, learning_rate, p[2], p[3]);
    }
    const std::vector<float> kl(1, fit.kl);
    write_all(call, {out_f32(fit.layout, addrs, 2), out_f32(kl, addrs, 3)});
    return PyLong_FromLongLong(n);
  });
}

PyObject* py2dizu_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_int(nargs, 1); }
PyObject* numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_int(nargs, 1); }
PyObject* vendor_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_str(nargs, "cpu"); }
PyObject* host_column_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_str(nargs, "cpu"); }
PyObject* host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_false(nargs); }

}  // namespace deruzo_approxnn

PyMODINIT_FUNC PyInit_deruzo_approxnn() {
  using namespace deruzo_approxnn;
  static const deruzo::bindings::Entry entries[] = {DERUZO_APPROXNN_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_approxnn", entries, std::size(entries), " ", "x_ann_");
}
