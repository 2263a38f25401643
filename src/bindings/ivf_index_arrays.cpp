/*
 * Moves IVF-Flat arrays between Python address lists and checked C++ values, and holds two
 * complete entries: one merges per-shard search results, the other plans how rows split over
 * shards. The readers check extents before touching memory, then validate the whole index; the
 * writers list all their outputs, take a verdict on the placement, and only then store. Reader and
 * writer of one call must share the same Buffers object, because the verdict rests on what was
 * listed there. The merge and the plan answer bad array contents with a code, while bad shapes and
 * counts are refused by exception.
 */
#include "bindings/ivf_index_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"

namespace deruzo::bindings::ivf_index_arrays {

namespace {
std::string s(std::int64_t v) { return std::to_string(v); }
}  // namespace

// The class is looked at before conversion, since True would otherwise pass as the extent 1. The
// accepted range is half open: 2^31 - 1 passes and 2^31 is refused, so an accepted extent fits an
// int32.
std::int64_t ivf_arrays_extent(PyObject* value, const char* name) {
  const std::string cls = class_name(value);
  if (cls == "bool" || cls == "bool_") {
    throw Refusal(std::string("ivf_flat: ") + name + " must be an integer, not a boolean");
  }
  const std::int64_t v = int_truncating(value);
  if (v < 0 || v >= (std::int64_t{1} << 31)) {
    throw Refusal(std::string("ivf_flat: ") + name + " must be in [0, 2^31), got " + s(v));
  }
  return v;
}

std::int64_t ivf_extent_item(PyObject* seq, Py_ssize_t i, const char* name) {
  Item it(seq, i);
  return ivf_arrays_extent(it.get(), name);
}

// Dividing the limit avoids forming a product that could overflow. With a = 3 the largest b let
// through is 366503875925, as 2^40 / 3 rounds down. An `a` below 1 returns 0 cells without looking
// at b, which also keeps the division from meeting zero.
std::int64_t ivf_arrays_check_cells(std::int64_t a, std::int64_t b, const char* name) {
  if (a < 1) return 0;
  if (b > (std::int64_t{1} << 40) / a) throw Refusal(std::string("ivf_flat: ") + name + " exceeds 2^40 cells");
  return a * b;
}

std::vector<std::int32_t> ivf_read_i32(Buffers& call, std::int64_t address, std::int64_t count) {
  return hostptr::copy_i32(call.at<const std::int32_t>(As::read, address, count), count);
}

// For entries that are done with their inputs before the first store. The caller must keep the
// returned scope alive across its stores. The merge below reads while it writes, so it builds its
// scope from placement() without reads_first().
core::PlacedScope ivf_verdict(Buffers& call) { return core::PlacedScope(call.reads_first().placement()); }

// Checks go from cheap to costly: sequence lengths, extents, cell counts, then the arrays, and
// last the contents as a whole. `name` only serves the messages, so two entries can share this
// reader and still refuse under their own names.
IvfHostIndex ivf_read_index_arrays(PyObject* addrs, PyObject* params, const std::string& name, Py_ssize_t n_addrs,
                                   Py_ssize_t n_params, bool allow_fewer_rows, bool allow_extra_addr,
                                   Buffers& call, std::span<const float>* rows_in_place) {
  require_count(
      addrs, {n_addrs, name + ": addrs must contain " + s(n_addrs) + " addresses (see bindings/ivf_index_arrays), got ",
              true, allow_extra_addr ? n_addrs + 1 : -1});
  require_count(params,
                {n_params, name + ": params must contain " + s(n_params) + " values (see bindings/ivf_index_arrays), got "});
  IvfHostIndex index;
  index.n_rows = ivf_extent_item(params, 0, "n");
  index.dim = ivf_extent_item(params, 1, "dim");
  index.n_lists = ivf_extent_item(params, 2, "n_lists");
  index.metric = int_truncating_item(params, 3);
  const std::int64_t n = index.n_rows, dim = index.dim, n_lists = index.n_lists;
  // The cell limits are tested before the lower bounds, so an oversized product is reported first;
  // a zero n or n_lists gives 0 cells here and is refused just below.
  const std::int64_t data_cells = ivf_arrays_check_cells(n, dim, "n * dim");
  const std::int64_t centre_cells = ivf_arrays_check_cells(n_lists, dim, "n_lists * dim");
  if (n < 1 || dim < 1 || n_lists < 1) {
    throw Refusal(name + ": n, dim and n_lists must all be at least 1, got n=" + s(n) + " dim=" + s(dim) +
                  " n_lists=" + s(n_lists));
  }
  index.centers = listed_copy_f32(call, int_truncating_item(addrs, 0), centre_cells);
  index.center_norms = listed_copy_f32(call, int_truncating_item(addrs, 1), n_lists);
  // One more offset than lists: list l covers the slots from offsets[l] up to, but not including,
  // offsets[l + 1].
  index.list_offsets = ivf_read_i32(call, int_truncating_item(addrs, 2), n_lists + 1);
  std::span<const float> rows;
  // A caller that passes rows_in_place gets a view and an empty index.list_data, so the view is
  // good only while the caller's array lives. Otherwise the rows are copied and the index owns
  // them. `rows` stands for either one in the validation below.
  if (rows_in_place != nullptr) {
    rows = hostptr::view_f32(call.at<const float>(As::read, int_truncating_item(addrs, 4), data_cells), data_cells);
    *rows_in_place = rows;
  } else {
    index.list_data = listed_copy_f32(call, int_truncating_item(addrs, 4), data_cells);
    rows = index.list_data;
  }
  const std::int64_t indices = kArgs.address_item(addrs, 3, kBuffers.u32);
  const std::uint32_t* listed = call.at<const std::uint32_t>(As::read, indices, n);
  index.list_indices.assign(listed, listed + n);
  // Validation sees the copied values that the caller of this function will use, apart from rows
  // viewed in place. allow_fewer_rows is set for single-shard indexes.
  ivf::impl::neighbors::ivf_flat::ivf_validate_index_arrays(n_lists, dim, n, index.metric, index.centers,
                                                            index.center_norms, index.list_offsets,
                                                            index.list_indices, rows, allow_fewer_rows);
  return index;
}

// Takes slots 4 to 6, which is where both the seven-value and the eight-value parameter lists keep
// them. The m * k limit bounds the result arrays before any search starts; m = 0 passes it with 0
// cells.
SearchExtents ivf_search_extents(PyObject* params) {
  SearchExtents e{};
  e.m = ivf_extent_item(params, 4, "m");
  e.k = ivf_extent_item(params, 5, "k");
  e.n_probes = ivf_extent_item(params, 6, "n_probes");
  ivf_arrays_check_cells(e.m, e.k, "m * k");
  return e;
}

namespace {
// `first` is the slot of the distances, with ids and counts in the next two. All three addresses
// are converted and listed before the verdict, so an error there leaves no output half written.
// Lengths come from the result vectors, and the ids are uint32 values stored into what the caller
// holds as an int32 array.
void write_result_at(PyObject* addrs, const IvfSearchResult& result, Py_ssize_t first, Buffers& call) {
  const std::int64_t dist = kArgs.address_item(addrs, first, kBuffers.f32);
  const std::int64_t ids = kArgs.address_item(addrs, first + 1, kBuffers.i32);
  const std::int64_t counts = kArgs.address_item(addrs, first + 2, kBuffers.i32);
  float* dist_out = call.at<float>(As::write, dist, static_cast<std::int64_t>(result.distances.size()));
  auto* ids_out = call.at<std::uint32_t>(As::write, ids, static_cast<std::int64_t>(result.neighbours.size()));
  auto* counts_out = call.at<std::int32_t>(As::write, counts, static_cast<std::int64_t>(result.n_candidates.size()));
  const core::PlacedScope scope = ivf_verdict(call);
  hostptr::store(dist_out, result.distances);
  hostptr::store(ids_out, result.neighbours);
  hostptr::store(counts_out, result.n_candidates);
}
}  // namespace

// Slots 0 to 5 are taken by the five index arrays and the queries.
void ivf_write_search_result(PyObject* addrs, const IvfSearchResult& result, Buffers& call) {
  write_result_at(addrs, result, 6, call);
}

// Only the queries come before the outputs here, as the index is resident.
void ivf_write_resident_result(PyObject* addrs, const IvfSearchResult& result, Buffers& call) {
  write_result_at(addrs, result, 1, call);
}

// Fewer than five addresses means no filter was given, which the search receives as an empty
// vector.
std::vector<std::int32_t> ivf_read_resident_filter(PyObject* addrs, std::int64_t n_rows, Buffers& call) {
  if (seq_length(addrs) < 5) return {};
  return ivf_read_i32(call, int_truncating_item(addrs, 4), n_rows);
}

// Slots 6 to 9 take offsets, ids, rows and labels, each with the length of its vector. As in the
// result writer, every output is listed before the first store.
void ivf_write_extended_arrays(PyObject* addrs, const ivf::checks::ListLayout& layout,
                               const std::vector<std::uint32_t>& labels, Buffers& call) {
  const std::int64_t offsets = kArgs.address_item(addrs, 6, kBuffers.i32);
  const std::int64_t ids = kArgs.address_item(addrs, 7, kBuffers.i32);
  const std::int64_t data = kArgs.address_item(addrs, 8, kBuffers.f32);
  const std::int64_t out_labels = kArgs.address_item(addrs, 9, kBuffers.i32);
  auto* offsets_out = call.at<std::int32_t>(As::write, offsets, static_cast<std::int64_t>(layout.offsets.size()));
  auto* ids_out = call.at<std::uint32_t>(As::write, ids, static_cast<std::int64_t>(layout.ids.size()));
  float* data_out = call.at<float>(As::write, data, static_cast<std::int64_t>(layout.data.size()));
  auto* labels_out = call.at<std::uint32_t>(As::write, out_labels, static_cast<std::int64_t>(labels.size()));
  const core::PlacedScope scope = ivf_verdict(call);
  hostptr::store(offsets_out, layout.offsets);
  hostptr::store(ids_out, layout.ids);
  hostptr::store(data_out, layout.data);
  hostptr::store(labels_out, labels);
}

// addrs holds three outputs (distances, ids, totals) and then four arrays per shard; params holds
// S, m, k and each shard's row count. The answer is [code, q]: 0 for success, 1 for a candidate
// count outside [0, rows], 2 for a local id outside the shard, 3 for fewer than k candidates in
// total, 4 for a NaN distance. On a nonzero code the queries before q have been written already,
// and q itself has not.
PyObject* ivf_merge_shards_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const std::int64_t S = int_truncating_item(params, 0);
    const std::int64_t m = int_truncating_item(params, 1);
    const std::int64_t k = int_truncating_item(params, 2);
    if (S < 1 || m < 0 || k < 1) throw Refusal("ivf_merge_shards: need at least one shard and k >= 1");
    // 4S + 3 and S + 3 without overflow: a sequence this long cannot exist.
    if (S > (std::numeric_limits<Py_ssize_t>::max() - 3) / 4 || seq_length(addrs) != 4 * S + 3 ||
        seq_length(params) != S + 3) {
      throw Refusal("ivf_merge_shards: address or parameter count differs from the shard count");
    }
    const std::int64_t mk = hostptr::checked_count(m, k, "ivf_merge_shards");
    const std::int64_t out_dist = kArgs.address_item(addrs, 0, kBuffers.f32);
    const std::int64_t out_ids = kArgs.address_item(addrs, 1, kBuffers.i32);
    const std::int64_t out_total = kArgs.address_item(addrs, 2, kBuffers.i32);
    struct Shard {
      std::int64_t dist, ids, counts, map, rows;
      const float* sd;  // the same buffers as listed
      const std::int32_t *si, *sc, *sm;
    };
    // Grown as the shards are read: S only matches the lengths the two sequences claim.
    std::vector<Shard> shards;
    // Each shard's arrays follow one another: for shard 1 the distances sit in slot 7, ids in 8,
    // counts in 9 and the id map in 10, with its row count in params slot 4.
    for (std::int64_t sh = 0; sh < S; ++sh) {
      Shard& h = shards.emplace_back();
      h.dist = int_truncating_item(addrs, 4 * sh + 3);
      h.ids = int_truncating_item(addrs, 4 * sh + 4);
      h.counts = int_truncating_item(addrs, 4 * sh + 5);
      h.map = int_truncating_item(addrs, 4 * sh + 6);
      h.rows = int_truncating_item(params, 3 + sh);
      // A map of that many ids cannot exist; a negative count stays the content code 1.
      if (h.rows > 0) hostptr::checked_count(h.rows, 1, "ivf_merge_shards", sizeof(std::int32_t));
    }
    // One query after another on this thread, each value read once where it is used: any
    // placement gives the same bytes, and the verdict only names the buffers.
    Buffers call(kArgs, "ivf_merge_shards");
    float* od = call.at<float>(As::write, out_dist, mk);
    std::int32_t* oi = call.at<std::int32_t>(As::write, out_ids, mk);
    std::int32_t* ot = call.at<std::int32_t>(As::write, out_total, m);
    // A second pass, so that the shard pointers are listed only after every parameter was read and
    // the outputs were listed.
    for (Shard& h : shards) {
      h.sd = call.at<const float>(As::read, h.dist, mk);
      h.si = call.at<const std::int32_t>(As::read, h.ids, mk);
      h.sc = call.at<const std::int32_t>(As::read, h.counts, m);
      h.sm = call.at<const std::int32_t>(As::read, h.map, h.rows);
    }
    const core::PlacedScope scope(call.placement());
    struct Cand {
      float d;
      std::int32_t g;
    };
    // After every entry of smaller distance and every equal one with an id <= g.
    const auto before = [](const Cand& a, const Cand& b) { return a.d < b.d || (a.d == b.d && a.g < b.g); };
    std::vector<Cand> merged;
    const auto result = [](std::int64_t code, std::int64_t q) {
      return Py_BuildValue("[LL]", static_cast<long long>(code), static_cast<long long>(q));
    };
    for (std::int64_t q = 0; q < m; ++q) {
      merged.clear();
      std::int64_t total = 0;
      for (const Shard& h : shards) {
        // The address is tested where it is about to be read, so with m = 0 this loop demands no
        // shard address. The other three are tested only once the count has passed.
        hostptr::require_address(h.counts, "int32");
        const std::int64_t t = h.sc[q];
        if (t < 0 || t > h.rows) return result(1, q);
        hostptr::require_address(h.dist, "float32");
        hostptr::require_address(h.ids, "int32");
        hostptr::require_address(h.map, "int32");
        total += t;
        // A count may exceed k, but a shard lists at most k entries per query. With k = 3 and t =
        // 10, three entries are read while the total grows by 10.
        for (std::int64_t j = 0; j < std::min(k, t); ++j) {
          const std::int64_t p = q * k + j;
          const std::int64_t local = h.si[p];
          // The local id indexes the shard's map below, so it must be checked against the shard's
          // row count first.
          if (local < 0 || local >= h.rows) return result(2, q);
          const float d = h.sd[p];
          // A NaN compares false both ways and would break the ordering that upper_bound relies
          // on.
          if (std::isnan(d)) return result(4, q);
          const Cand c{d, h.sm[local]};
          // Inserting in place keeps `merged` sorted by distance, then global id. With (0.5, 7)
          // and (0.5, 9) present, (0.5, 8) lands between them, so ties come out by ascending id
          // whichever shard was read first.
          merged.insert(std::upper_bound(merged.begin(), merged.end(), c, before), c);
        }
      }
      // This also guards the loop below. Either some shard had t >= k and gave k entries, or every
      // shard gave all of its t and these add up to the total; both ways `merged` holds at least
      // k.
      if (total < k) return result(3, q);
      for (std::int64_t j = 0; j < k; ++j) {
        od[q * k + j] = merged[static_cast<std::size_t>(j)].d;
        oi[q * k + j] = merged[static_cast<std::size_t>(j)].g;
      }
      ot[q] = static_cast<std::int32_t>(total);
    }
    return result(0, 0);
  });
}

// Cuts the slots, in list order, into S contiguous ranges and gives every row a local number
// inside its shard. Returns 0 on success, 1 when ids is not a permutation of 0 .. n - 1, and 2
// when the offsets do not rise from 0 to n. All content checks come before the first write, so
// codes 1 and 2 leave the outputs untouched.
PyObject* ivf_shard_plan_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const std::int64_t n = int_truncating_item(params, 0);
    const std::int64_t n_lists = int_truncating_item(params, 1);
    const std::int64_t S = int_truncating_item(params, 2);
    if (n < 0 || n_lists < 1 || S < 1 || seq_length(addrs) != 5) {
      throw Refusal("ivf_shard_plan: needs 5 addresses, n >= 0, n_lists >= 1 and shards >= 1");
    }
    // The shard offsets hold S * (n_lists + 1) entries; a row past int64 refuses as -1.
    const std::int64_t row = n_lists < std::numeric_limits<std::int64_t>::max() ? n_lists + 1 : -1;
    const std::int64_t plan_rows = hostptr::checked_count(S, row, "ivf_shard_plan");
    hostptr::checked_count(n, 1, "ivf_shard_plan", sizeof(std::int32_t));
    // ids and offsets in, shard offsets, local ids and global ids out.
    Buffers call(kArgs, "ivf_shard_plan");
    const std::int32_t* ids_in = call.read<std::int32_t>({addrs, 0}, kBuffers.i32, n);
    const std::int32_t* offsets_in = call.read<std::int32_t>({addrs, 1}, kBuffers.i32, n_lists + 1);
    std::int32_t* shard_offsets = call.write<std::int32_t>({addrs, 2}, kBuffers.i32, plan_rows);
    std::int32_t* local_ids = call.write<std::int32_t>({addrs, 3}, kBuffers.i32, n);
    std::int32_t* global_by_shard = call.write<std::int32_t>({addrs, 4}, kBuffers.i32, n);
    // The plan runs on the ids and offsets as checked, whatever the outputs overwrite: ids
    // are read again to index the local numbers after the shard rows are written.
    const bool shared = !call.apart();
    const core::HeldInput<std::int32_t> held_ids(ids_in, n, shared);
    const core::HeldInput<std::int32_t> held_offsets(offsets_in, n_lists + 1, shared);
    const std::int32_t* ids = held_ids.get();
    const std::int32_t* offsets = held_offsets.get();
    // Fixed ends plus the no-decrease test below put every offset in [0, n].
    if (offsets[0] != 0 || offsets[n_lists] != n) return PyLong_FromLong(2);
    for (std::int64_t l = 0; l < n_lists; ++l) {
      if (offsets[l + 1] < offsets[l]) return PyLong_FromLong(2);
    }
    // Shard s takes slots [floor(s n / S), floor((s + 1) n / S)).
    const auto start = [&](std::int64_t sh) {
      // The product is formed in 128 bits because S has no small limit and sh * n could pass
      // int64. For n = 7 and S = 3 the starts are 0, 2, 4 and 7.
      return static_cast<std::int64_t>(static_cast<__int128>(sh) * n / S);
    };
    // shard_of holds a dense number per shard that has rows (at most n of them).
    std::vector<std::int64_t> shard_of(static_cast<std::size_t>(n), -1);
    std::vector<std::int64_t> dense_start;
    // Ends when the slots run out, which happens by the last shard since start(S) = n. With n = 2
    // and S = 5 the starts are 0, 0, 0, 1, 1, 2: shards 2 and 4 get one slot each and the dense
    // numbers 0 and 1, and the bookkeeping does not grow with S.
    for (std::int64_t sh = 0, t = 0; t < n; ++sh) {
      const std::int64_t e = start(sh + 1);
      if (t < e) dense_start.push_back(t);
      for (; t < e; ++t) {
        const std::int64_t id = ids[t];
        // The -1 mark doubles as a duplicate test. Once n slots have given n different ids in
        // range, each id has a shard, so no -1 is left for the casts below.
        if (id < 0 || id >= n || shard_of[static_cast<std::size_t>(id)] != -1) return PyLong_FromLong(1);
        shard_of[static_cast<std::size_t>(id)] = static_cast<std::int64_t>(dense_start.size()) - 1;
      }
    }
    std::vector<std::int64_t> fill(dense_start.size(), 0);
    std::vector<std::int32_t> local_of(static_cast<std::size_t>(n), 0);
    // Walking by id, not by slot, makes local numbers rise with the global id in each shard. For
    // ids {3, 0, 2, 1} and S = 2, shard 0 holds 3 and 0, shard 1 holds 2 and 1, and
    // global_by_shard becomes {0, 3, 1, 2}.
    for (std::int64_t id = 0; id < n; ++id) {
      const std::size_t dn = static_cast<std::size_t>(shard_of[static_cast<std::size_t>(id)]);
      global_by_shard[dense_start[dn] + fill[dn]] = static_cast<std::int32_t>(id);
      local_of[static_cast<std::size_t>(id)] = static_cast<std::int32_t>(fill[dn]++);
    }
    // Back to slot order: the same example gives local_ids {1, 0, 1, 0}.
    for (std::int64_t t = 0; t < n; ++t) local_ids[t] = local_of[static_cast<std::size_t>(ids[t])];
    for (std::int64_t sh = 0; sh < S; ++sh) {
      const std::int64_t s0 = start(sh), s1 = start(sh + 1);
      // Each offset is clipped to the shard's slot range and rebased to its start. With offsets
      // {0, 3, 7} and a shard over slots 2 to 4 (end excluded) the row is {0, 1, 2}: nothing
      // before the shard, one slot of list 0, one of list 1. A shard without slots gets a row of
      // zeros.
      for (std::int64_t l = 0; l <= n_lists; ++l) {
        shard_offsets[sh * (n_lists + 1) + l] =
            static_cast<std::int32_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(offsets[l], s1) - s0));
      }
    }
    return PyLong_FromLong(0);
  });
}


}  // namespace deruzo::bindings::ivf_index_arrays
