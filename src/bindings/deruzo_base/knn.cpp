// deruzo_base entries of the brute-force k-NN search and k-NN prediction.
#include <bit>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/deruzo_base/module.hpp"
#include "bindings/deruzo_base/dist_triple.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "core/knn_host_predict.hpp"
#include "core/knn_host_search.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_no_bool;
using deruzo::bindings::int_no_bool_item;
using deruzo::bindings::Unlocked;
namespace hostptr = deruzo::bindings::hostptr;

namespace deruzo_base {
namespace {

// Search result of one call, nearest first per query row.
struct Neighbours {
  // Parallel to idx: both hold k entries per query, so with k = 5 the list of query 2 starts at
  // element 10.
  std::vector<float> dist;
  // Row numbers into the index matrix, used later to look up labels and targets.
  std::vector<std::uint32_t> idx;
};

// Lists both matrices as read (index first), each once its count is checked, copies them and
// runs the search. `prefix` names the entry in the size-product refusal.
Neighbours copy_and_search(Buffers& call, std::int64_t index_addr, std::int64_t query_addr, std::int64_t n_index,
                           std::int64_t n_queries, std::int64_t n_features, std::int64_t k, std::int64_t metric,
                           bool default_sqrt, float metric_arg, const char* prefix) {
  // The product is formed before the address is listed, since the count is the extent that gets
  // listed. Working on copies means that later stores cannot disturb the search, even if an output
  // buffer overlaps an input.
  const std::int64_t index_count = hostptr::checked_count(n_features, n_index, prefix);
  std::vector<float> index =
      hostptr::copy_f32(call.at<const float>(As::read, index_addr, index_count), index_count);
  const std::int64_t query_count = hostptr::checked_count(n_features, n_queries, prefix);
  std::vector<float> queries =
      hostptr::copy_f32(call.at<const float>(As::read, query_addr, query_count), query_count);
  // One count sizes both result lists: 4 queries with k = 3 give 12 distances and 12 ids.
  const std::int64_t count = hostptr::checked_count(k, n_queries, prefix);
  // Same checks the search makes first; settled before the result lists are allocated.
  deruzo::core::host_knn_check_sizes(n_index, n_queries, n_features, k);
  Neighbours out{std::vector<float>(static_cast<std::size_t>(count), 0.0f),
                 std::vector<std::uint32_t>(static_cast<std::size_t>(count), 0u)};
  // default_sqrt and metric_arg are passed through unchanged; the entry decides them, and the
  // search fills both lists of out.
  deruzo::core::host_knn_search(index, n_index, queries, n_queries, n_features, k, metric, default_sqrt, out.dist,
                                out.idx, metric_arg);
  return out;
}

// Weights code of the search entries: 0 uniform (false), 1 inverse distance (true).
bool _knn_host_weighted(std::int64_t weights, const char* name) {
  // Only the two known codes are accepted. The entry's name goes into the message because several
  // entries share this test.
  if (weights == 0) return false;
  if (weights == 1) return true;
  throw Refusal(std::string(name) + ": weights value " + std::to_string(weights) +
                " is neither WEIGHTS_UNIFORM nor WEIGHTS_DISTANCE");
}

void require_neighbor_shape(std::int64_t n_index, std::int64_t n_queries, std::int64_t k, std::int64_t n_outputs) {
  // k may equal n_index but not exceed it, so 5 reference rows allow k = 5 and refuse k = 6. Zero
  // sizes are refused as well, unlike in the searching entries' own sign checks.
  if (n_outputs < 1 || k > n_index || n_index < 1 || n_queries < 1 || k < 1) {
    throw Refusal("precomputed neighbors: invalid shape");
  }
}

// Checks shape, weights code and then every id, in that order, so the first problem in that
// sequence decides the message.
void _host_validate_neighbors(std::span<const std::uint32_t> neighbours, std::int64_t n_index,
                              std::int64_t n_queries, std::int64_t k, std::int64_t n_outputs, std::int64_t weights) {
  require_neighbor_shape(n_index, n_queries, k, n_outputs);
  if (weights != 0 && weights != 1) throw Refusal("precomputed neighbors: unsupported weights");
  // The plain product cannot overflow here, because copy_neighbours has already passed the same
  // two factors through checked_count.
  const std::int64_t count = n_queries * k;
  for (std::int64_t i = 0; i < count; ++i) {
    // Ids are unsigned, so the upper bound is the only one to test: with n_index = 5, id 4 passes
    // and id 5 is refused. The comparison is made in 64 bits, so an n_index beyond the uint32
    // range is not cut short.
    if (neighbours[i] >= static_cast<std::uint64_t>(n_index)) {
      throw Refusal("precomputed neighbor index outside reference data");
    }
  }
}

// Element `column` × n_index of a caller float32/int32 table (column blocks of n_index), the
// offset's counts checked first; a null table stays null (the copy refuses it by name).
template <class T>
T* column_at(T* table, std::int64_t column, std::int64_t n_index, const char* prefix) {
  // Column 2 of a table with n_index = 100 starts at element 200.
  const std::int64_t offset = hostptr::checked_count(column, n_index, prefix);
  // Run for its refusal alone: the element offset times 4 bytes must be representable too.
  hostptr::checked_count(offset, 4, prefix);
  // Adding an offset to null would produce a non-null pointer that the later null test could not
  // recognise.
  return table == nullptr ? nullptr : table + offset;
}

// The caller's precomputed neighbour list, listed as read once its count is checked, copied
// and checked.
std::vector<std::uint32_t> copy_neighbours(Buffers& call, std::int64_t addr, std::int64_t n_index,
                                           std::int64_t n_queries, std::int64_t k, std::int64_t n_outputs,
                                           std::int64_t weights, const char* prefix) {
  // The address is tested before the count, so a bad address is reported ahead of a bad size.
  hostptr::require_address(addr, "uint32");
  const std::int64_t count = hostptr::checked_count(n_queries, k, prefix);
  const auto* from = call.at<const std::uint32_t>(As::read, addr, count);
  std::vector<std::uint32_t> out(static_cast<std::size_t>(count));
  // With a count of 0 the vector's data pointer may be null, which memcpy must not be given.
  if (count > 0) std::memcpy(out.data(), from, out.size() * 4);
  // The copy is validated, not the caller's memory, so the ids checked are the very ids used for
  // lookups later.
  _host_validate_neighbors(out, n_index, n_queries, k, n_outputs, weights);
  return out;
}

// The caller's label or target table holds n_outputs columns of n_index values: refuse a
// table whose size cannot be formed before anything is allocated for the outputs. Returns
// its element count.
std::int64_t require_column_table(std::int64_t n_outputs, std::int64_t n_index, const char* prefix) {
  const std::int64_t count = hostptr::checked_count(n_outputs, n_index, prefix);
  // Also refuses a table whose size in bytes, 4 per element, cannot be formed.
  hostptr::checked_count(count, 4, prefix);
  return count;
}

// Regression columns, then the copy to the caller (nothing is written before this point).
void regress_columns(Buffers& call, const std::vector<std::uint32_t>& nbrs, const std::vector<float>* weights,
                     std::int64_t targets_addr, std::int64_t result_addr, std::int64_t n_index,
                     std::int64_t n_queries, std::int64_t k, std::int64_t n_outputs, const char* prefix) {
  // A null weights pointer selects the plain average. The targets are copied one column at a time,
  // so the extra memory is one column rather than the whole table.
  const std::int64_t table_count = require_column_table(n_outputs, n_index, prefix);
  // Holds the results of every output together; nothing reaches the caller until the last column
  // is done, so a refusal midway leaves the caller's buffer untouched.
  std::vector<float> result(static_cast<std::size_t>(hostptr::checked_count(n_queries, n_outputs, prefix)), 0.0f);
  const float* table = call.at<const float>(As::read, targets_addr, table_count);
  float* out = call.at<float>(As::write, result_addr, static_cast<std::int64_t>(result.size()));
  for (std::int64_t o = 0; o < n_outputs; ++o) {
    const std::vector<float> targets = hostptr::copy_f32(column_at(table, o, n_index, prefix), n_index);
    if (weights) {
      // n_outputs and o tell the helper which share of result belongs to this column.
      deruzo::core::host_weighted_regress_avg(nbrs, targets, *weights, n_queries, k, result, n_outputs, o);
    } else {
      deruzo::core::host_regress_avg(nbrs, targets, n_queries, k, result, n_outputs, o);
    }
  }
  // The last column has been read by now, and the store below is the first write.
  call.reads_first();
  hostptr::store(out, result);
}

// params of the classification entries: at least 7 items, the named slots read in order,
// then exactly 7 + n_outputs items and the class counts.
struct ClassParams {
  // n_features stays 0 in the entry that takes ready neighbours. A non-zero proba asks for
  // probabilities instead of predicted labels.
  std::int64_t n_index, n_queries, n_features, k, n_outputs, proba;
  // One entry per output: the number of classes the caller sized its buffers for.
  std::vector<std::int64_t> class_counts;
};

// Caller addresses of the classification outputs.
struct ClassOutputs {
  // labels_addr is the label table, which is read; the other three are written.
  std::int64_t labels_addr, predicted_addr, proba_addr, classes_addr;
};

// Both passes over the label columns and the copies to the caller.
void classify_columns(Buffers& call, const ClassParams& p, const ClassOutputs& out,
                      const std::vector<std::uint32_t>& nbrs, const std::vector<float>* weights, const char* prefix) {
  // The first pass copies each label column, finds its classes and compares their number with the
  // caller's. The second computes the votes. Splitting them means a mismatch in the last output is
  // found before any vote is computed.
  const std::int64_t table_count = require_column_table(p.n_outputs, p.n_index, prefix);
  const std::int32_t* table = call.at<const std::int32_t>(As::read, out.labels_addr, table_count);
  std::vector<std::vector<std::int32_t>> labels(static_cast<std::size_t>(p.n_outputs));
  std::vector<std::vector<std::int32_t>> classes(static_cast<std::size_t>(p.n_outputs));
  std::int64_t total_classes = 0;
  for (std::int64_t o = 0; o < p.n_outputs; ++o) {
    labels[o] = hostptr::copy_i32(column_at(table, o, p.n_index, prefix), p.n_index);
    classes[o] = deruzo::core::host_unique_labels(labels[o], p.n_index);
    const std::int64_t want = p.class_counts[o];
    // The caller's class and probability buffers were sized from these counts, so storing a
    // different number of classes would run past them or leave a gap.
    if (static_cast<std::int64_t>(classes[o].size()) != want) {
      throw Refusal("knn_classifier_predict: the implemented getUniquelabels found " +
                    std::to_string(classes[o].size()) + " classes for output " + std::to_string(o) +
                    " and the caller sized its buffers for " + std::to_string(want) +
                    "; one of the two class sets is wrong and nothing is written");
    }
    // Summed over the outputs; it sizes both the class list and the probability buffer.
    total_classes += want;
  }
  std::vector<std::int32_t> predicted(
      static_cast<std::size_t>(hostptr::checked_count(p.n_queries, p.n_outputs, prefix)), 0);
  std::vector<std::vector<float>> tables;
  for (std::int64_t o = 0; o < p.n_outputs; ++o) {
    const std::int64_t n_classes = static_cast<std::int64_t>(classes[o].size());
    // The tally takes idx together with n_classes rather than the raw labels, which may be
    // arbitrary int32 values.
    const std::vector<std::int32_t> idx = deruzo::core::host_monotonic(labels[o], p.n_index, classes[o]);
    std::vector<float> table =
        weights ? deruzo::core::host_weighted_class_probs(nbrs, idx, *weights, n_classes, p.n_queries, p.k)
                : deruzo::core::host_class_probs(nbrs, idx, n_classes, p.n_queries, p.k);
    // In probability mode the table is kept for the store below. Otherwise it is reduced to this
    // output's predictions at once and then dropped, and tables stays empty.
    if (p.proba != 0) {
      tables.push_back(std::move(table));
    } else {
      deruzo::core::host_class_vote(table, classes[o], n_classes, p.n_queries, predicted, p.n_outputs, o);
    }
  }
  // Every check has passed: only now does caller memory change. Both the prediction and the
  // probability buffers are the caller's (their addresses are required); the one the mode
  // leaves untouched is listed as written too, which can only make the call take the scope.
  const auto predicted_count = static_cast<std::int64_t>(predicted.size());
  auto* predicted_out = call.at<std::int32_t>(As::write, out.predicted_addr, predicted_count);
  // Probabilities of all outputs share one buffer: 10 queries with class counts 2 and 3 need 50
  // values.
  const std::int64_t proba_count = hostptr::checked_count(p.n_queries, total_classes, prefix);
  auto* proba_out = call.at<float>(As::write, out.proba_addr, proba_count);
  auto* classes_out = call.at<std::int32_t>(As::write, out.classes_addr, total_classes);
  call.reads_first();
  if (p.proba != 0) {
    std::int64_t offset = 0;
    for (std::int64_t o = 0; o < p.n_outputs; ++o) {
      // The tables can differ in size, so a fixed column width does not fit. Passing column 1 with
      // the running offset as its width yields proba_out + offset: after a first table of 20
      // values, the second starts at element 20.
      hostptr::store(column_at(proba_out, 1, offset, prefix), tables[o]);
      offset += static_cast<std::int64_t>(tables[o].size());
    }
  } else {
    hostptr::store(predicted_out, predicted);
  }
  // Class lists are joined in output order without separators, so the caller splits them by its
  // own class counts. They are stored in both modes.
  std::vector<std::int32_t> all_classes;
  all_classes.reserve(static_cast<std::size_t>(total_classes));
  for (const auto& c : classes) all_classes.insert(all_classes.end(), c.begin(), c.end());
  hostptr::store(classes_out, all_classes);
}

ClassParams read_class_params(PyObject* params, bool with_features) {
  const Py_ssize_t len = deruzo::bindings::seq_length(params);
  // Seven slots must exist before any is read, because the full length depends on n_outputs in
  // slot 5.
  if (len < 7) throw Refusal("knn_classify: params must hold at least 7 values, got " + std::to_string(len));
  ClassParams p{};
  p.n_index = int_no_bool_item(params, 0);
  p.n_queries = int_no_bool_item(params, 1);
  // Slot 2 is converted only for the searching entry, so the other entry accepts any object there.
  // Slot 4 is not read by either.
  if (with_features) p.n_features = int_no_bool_item(params, 2);
  p.k = int_no_bool_item(params, 3);
  p.n_outputs = int_no_bool_item(params, 5);
  p.proba = int_no_bool_item(params, 6);
  std::int64_t want = 0;
  // The sum is checked because n_outputs comes straight from the caller; n_outputs = 2 requires 9
  // items.
  const bool overflow = __builtin_add_overflow(p.n_outputs, std::int64_t{7}, &want);
  if (overflow || want != len) {
    // After an overflow the message shows the sum in unsigned arithmetic, where it fits: the
    // largest int64 plus 7 prints as 9223372036854775814.
    const std::string shown = overflow ? std::to_string(static_cast<std::uint64_t>(p.n_outputs) + 7u)
                                       : std::to_string(want);
    throw Refusal("knn_classify: params must hold 7 + n_outputs (" + shown + ") values, got " + std::to_string(len));
  }
  // n_outputs cannot be negative here: -1 would require 6 items, and fewer than 7 were refused
  // above. Zero passes with an empty list and is refused later by each entry.
  for (std::int64_t o = 0; o < p.n_outputs; ++o) p.class_counts.push_back(int_no_bool_item(params, 7 + o));
  return p;
}

// Arguments shared by the two regression entries: four addresses (inputs, targets,
// result), params slots 0, 1, 3 and 5 (and slot 2, the feature count, when the entry
// searches), and the metric triple, read in positional order.
struct RegressArgs {
  // What in0 and in1 point to depends on the entry: index and query matrices for knn_regress,
  // distances and neighbour ids for knn_regress_neighbors.
  std::int64_t in0, in1, targets, result;
  std::int64_t n_index, n_queries, n_features, k, n_outputs;
  deruzo::bindings::DistTriple triple;
};

RegressArgs read_regress_args(PyObject* const* args, bool with_features) {
  // Six slots are required even though slot 4 is never read and slot 2 only when the entry
  // searches.
  deruzo::bindings::require_length(args[4], 6, "knn_regress: params");
  RegressArgs a{};
  a.in0 = int_no_bool(args[0]);
  a.in1 = int_no_bool(args[1]);
  a.targets = int_no_bool(args[2]);
  // The result address goes through the float32 address check at once, while the three inputs are
  // only converted here and are listed as reads later.
  a.result = kArgs.address(args[3], kBuffers.f32);
  a.n_index = int_no_bool_item(args[4], 0);
  a.n_queries = int_no_bool_item(args[4], 1);
  if (with_features) a.n_features = int_no_bool_item(args[4], 2);
  a.k = int_no_bool_item(args[4], 3);
  a.n_outputs = int_no_bool_item(args[4], 5);
  // The triple comes last, so a bad address or params slot is reported before a bad metric
  // argument.
  a.triple = deruzo::bindings::_dist_triple(args[5]);
  return a;
}

}  // namespace

// Converts all arguments while Python objects may be used, then searches on copies and stores
// distances and ids. The return value is a constant 1; the results travel through the caller's
// buffers.
PyObject* knn_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    deruzo::bindings::require_length(args[4], 6, "knn_search: params");
    const std::int64_t index_addr = int_no_bool(args[0]);
    const std::int64_t query_addr = int_no_bool(args[1]);
    const std::int64_t dist_addr = int_no_bool(args[2]);
    // The output addresses are tested as soon as they are converted, ahead of the params slots and
    // long before the search.
    hostptr::require_address(dist_addr, "float32");
    const std::int64_t nbr_addr = int_no_bool(args[3]);
    hostptr::require_address(nbr_addr, "uint32");
    const std::int64_t n_index = int_no_bool_item(args[4], 0);
    const std::int64_t n_queries = int_no_bool_item(args[4], 1);
    const std::int64_t n_features = int_no_bool_item(args[4], 2);
    const std::int64_t k = int_no_bool_item(args[4], 3);
    // Any non-zero integer counts as true.
    const bool default_sqrt = int_no_bool_item(args[4], 4) != 0;
    const deruzo::bindings::DistTriple triple = deruzo::bindings::_dist_triple(args[5]);
    {
      Unlocked nogil;
      // Signs are settled before sizes are multiplied, since two negative sizes such as -2 and -3
      // would give the positive count 6.
      if (n_index < 0 || n_queries < 0 || n_features < 0 || k < 0) {
        throw Refusal("knn_search: a negative dimension was passed");
      }
      Buffers call(kArgs, "knn_search");
      Neighbours res = copy_and_search(call, index_addr, query_addr, n_index, n_queries, n_features, k, triple.metric,
                                       default_sqrt, triple.metric_arg, "knn_search");
      // Both matrices were copied and searched: the two lists are stored now, in order.
      const auto count = static_cast<std::int64_t>(res.dist.size());
      auto* dist = call.at<float>(As::write, dist_addr, count);
      auto* nbr = call.at<std::uint32_t>(As::write, nbr_addr, count);
      call.reads_first();
      // Flipping the sign bit negates exactly, turning -2.5 into 2.5, and also works on zeros and
      // NaN. It is done on the private list before the store, so the caller's buffer never holds
      // the negated values. The regression entry passes its distances on without this step.
      if (triple.metric == 6) {
        // The search ranks by the negated product; the caller gets the product itself.
        for (float& v : res.dist) v = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u);
      }
      // Both destinations were obtained above, before either store, so a refused ids buffer cannot
      // leave only the distances written.
      hostptr::store(dist, res.dist);
      hostptr::store(nbr, res.idx);
    }
    return PyLong_FromLong(1);
  });
}

// Searches for neighbours, turns their distances into weights if asked, and averages the targets
// column by column.
PyObject* knn_regress_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const RegressArgs a = read_regress_args(args, true);
    {
      Unlocked nogil;
      // Tested ahead of the weights code and the other sizes, so this message wins when several
      // are wrong.
      if (a.n_outputs <= 0) {
        throw Refusal("knn_regressor_predict: n_outputs must be positive, got " + std::to_string(a.n_outputs));
      }
      const bool weighted = _knn_host_weighted(a.triple.weights, "knn_regressor_predict");
      if (a.n_index < 0 || a.n_queries < 0 || a.n_features < 0 || a.k < 0) {
        throw Refusal("knn_regress: a negative dimension was passed");
      }
      Buffers call(kArgs, "knn_regress");
      // weighted takes the place of the search's default_sqrt flag here. With uniform weights only
      // the ids of the result are used and res.dist goes unread.
      Neighbours res = copy_and_search(call, a.in0, a.in1, a.n_index, a.n_queries, a.n_features, a.k, a.triple.metric,
                                       weighted, a.triple.metric_arg, "knn_regress");
      // Stays empty for uniform weights. It lives in this block because regress_columns receives
      // only a pointer to it.
      std::vector<float> w;
      if (weighted) w = deruzo::core::host_distance_weights(res.dist, a.n_queries, a.k);
      regress_columns(call, res.idx, weighted ? &w : nullptr, a.targets, a.result, a.n_index, a.n_queries, a.k,
                      a.n_outputs, "knn_regress");
    }
    return PyLong_FromLong(1);
  });
}

// Same averaging as knn_regress, but on neighbours the caller has already found, so no feature
// count is read.
PyObject* knn_regress_neighbors_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const RegressArgs a = read_regress_args(args, false);  // in0: distances, in1: neighbour ids
    {
      Unlocked nogil;
      // Positive sizes and k <= n_index are settled before any count is formed from them.
      require_neighbor_shape(a.n_index, a.n_queries, a.k, a.n_outputs);
      // The neighbour lists and their distances (read only when they weigh the targets; every
      // input is copied first, so listing them changes no verdict).
      Buffers call(kArgs, "knn_regress_neighbors");
      const std::vector<std::uint32_t> nbrs = copy_neighbours(call, a.in1, a.n_index, a.n_queries, a.k, a.n_outputs,
                                                              a.triple.weights, "knn_regress_neighbors");
      // copy_neighbours has already refused codes other than 0 and 1, so comparing with 1 is
      // enough.
      const bool weighted = a.triple.weights == 1;
      const std::int64_t count = static_cast<std::int64_t>(nbrs.size());
      const float* dist = call.at<const float>(As::read, a.in0, count);
      std::vector<float> w;
      // One distance per neighbour id, so the id count sizes this copy; it is made only when
      // weights are needed.
      if (weighted) w = deruzo::core::host_distance_weights(hostptr::copy_f32(dist, count), a.n_queries, a.k);
      regress_columns(call, nbrs, weighted ? &w : nullptr, a.targets, a.result, a.n_index, a.n_queries, a.k,
                      a.n_outputs, "knn_regress_neighbors");
    }
    return PyLong_FromLong(1);
  });
}

// Output addresses of the classification entries, converted and checked in order.
ClassOutputs read_class_outputs(PyObject* const* args) {
  // Converted in positional order, so the first bad address is the one reported. The label table
  // is only converted, as it is an input that is listed when its size is known.
  ClassOutputs out{};
  out.labels_addr = int_no_bool(args[2]);
  out.predicted_addr = kArgs.address(args[3], kBuffers.i32);
  out.proba_addr = kArgs.address(args[4], kBuffers.f32);
  out.classes_addr = kArgs.address(args[5], kBuffers.i32);
  return out;
}

// Searches for neighbours and hands them to classify_columns, which does the voting and all the
// stores.
PyObject* knn_classify_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 8);
    // params is read before the addresses although it comes later in the argument list, so a wrong
    // params length is reported first.
    const ClassParams p = read_class_params(args[6], true);
    const std::int64_t ref_addr = int_no_bool(args[0]);
    const std::int64_t query_addr = int_no_bool(args[1]);
    const ClassOutputs out = read_class_outputs(args);
    const deruzo::bindings::DistTriple triple = deruzo::bindings::_dist_triple(args[7]);
    {
      Unlocked nogil;
      if (p.n_outputs <= 0) {
        throw Refusal("knn_classifier_predict: n_outputs must be positive, got " + std::to_string(p.n_outputs));
      }
      // Converts the weights code up front, so an unsupported one is refused before the matrices
      // are copied and searched.
      const bool weighted = _knn_host_weighted(triple.weights, "knn_classifier_predict");
      if (p.n_index < 0 || p.n_queries < 0 || p.n_features < 0 || p.k < 0) {
        throw Refusal("knn_classify: a negative dimension was passed");
      }
      Buffers call(kArgs, "knn_classify");
      Neighbours res = copy_and_search(call, ref_addr, query_addr, p.n_index, p.n_queries, p.n_features, p.k,
                                       triple.metric, weighted, triple.metric_arg, "knn_classify");
      std::vector<float> w;
      if (weighted) w = deruzo::core::host_distance_weights(res.dist, p.n_queries, p.k);
      // w must outlive this call, which receives its address; null stands for uniform votes.
      classify_columns(call, p, out, res.idx, weighted ? &w : nullptr, "knn_classify");
    }
    return PyLong_FromLong(1);
  });
}

// Votes over neighbours the caller supplies. The first two arguments are distances and ids here,
// where knn_classify takes matrices.
PyObject* knn_classify_neighbors_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 8);
    const ClassParams p = read_class_params(args[6], false);
    const std::int64_t dist_addr = int_no_bool(args[0]);
    const std::int64_t nbr_addr = int_no_bool(args[1]);
    const ClassOutputs out = read_class_outputs(args);
    const deruzo::bindings::DistTriple triple = deruzo::bindings::_dist_triple(args[7]);
    {
      Unlocked nogil;
      require_neighbor_shape(p.n_index, p.n_queries, p.k, p.n_outputs);
      // The neighbour lists and their distances (read only when they weigh the votes).
      Buffers call(kArgs, "knn_classify_neighbors");
      const std::vector<std::uint32_t> nbrs = copy_neighbours(call, nbr_addr, p.n_index, p.n_queries, p.k, p.n_outputs,
                                                              triple.weights, "knn_classify_neighbors");
      // Checked only after the neighbour list, so a bad id is reported before a bad class count.
      // classify_columns still compares each count with the classes it finds.
      for (std::int64_t c : p.class_counts) {
        if (c <= 0) throw Refusal("precomputed neighbors: class counts must be positive");
      }
      const bool weighted = triple.weights == 1;
      const std::int64_t count = static_cast<std::int64_t>(nbrs.size());
      // Listed as read even for uniform weights, though the values are copied only when the votes
      // are weighted.
      const float* dist = call.at<const float>(As::read, dist_addr, count);
      std::vector<float> w;
      if (weighted) w = deruzo::core::host_distance_weights(hostptr::copy_f32(dist, count), p.n_queries, p.k);
      classify_columns(call, p, out, nbrs, weighted ? &w : nullptr, "knn_classify_neighbors");
    }
    return PyLong_FromLong(1);
  });
}

}  // namespace deruzo_base
