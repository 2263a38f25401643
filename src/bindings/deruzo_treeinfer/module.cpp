// The deruzo_treeinfer module: init, probes, the integer conversion, and the random-forest
// and extra-trees predictions from flat forests and from resident groves.
#include "bindings/deruzo_treeinfer/module.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/flat_forest_args.hpp"
#include "bindings/hostptr.hpp"
#include "core/flat_forest_arrays.hpp"
#include "core/forest_host_groves.hpp"
#include "core/forest_host_predict.hpp"
#include "core/large_floats.hpp"

namespace core = deruzo::core;
namespace ffa = deruzo::bindings::flat_forest_args;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::probe;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using deruzo::bindings::utility::py_int;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;

namespace deruzo_treeinfer {


std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

// The named Item lives until _index has returned, so the object it hands out stays valid during
// the conversion.
std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {
  const deruzo::bindings::Item item(seq, i);
  return _index(item.get());
}

namespace {

// Py_RETURN_FALSE is a return statement, not an expression, so it needs a function body before
// probe can be given it as a callable.
PyObject* py_false() { Py_RETURN_FALSE; }

std::int64_t nonnull(std::int64_t address, const char* message) {
  if (address == 0) throw Refusal(message);
  return address;
}

// family 0 (random forest) or 1 (extra trees).
std::int64_t family_arg(PyObject* obj, const std::string& name) {
  const std::int64_t family = _index(obj);
  if (family != 0 && family != 1) throw Refusal(name + ": family must be 0 (RandomForest) or 1 (ExtraTrees)");
  return family;
}

// Expects a family that family_arg has accepted: every value other than 0 selects the extra-trees
// registry.
const char* registry_name(std::int64_t family) {
  return family == 0 ? core::kRFGrovesRegistry : core::kETGrovesRegistry;
}

// The five forest arrays in slot order, each address refused when 0 by its element type.
ffa::DeclaredForest forest_arrays(const Buffers& call, PyObject* addrs) {
  // Only the addresses are read here; lengths come later, when the caller resolves each array. The
  // first null in slot order decides the message: a null feature gives the int32 wording, a null
  // threshold the float32 one.
  ffa::DeclaredForest a{};
  a.tree_offsets = call.declare<const std::int32_t>(As::read, {addrs, 0}, kBuffers.i32);
  a.feature = call.declare<const std::int32_t>(As::read, {addrs, 1}, kBuffers.i32);
  a.threshold = call.declare<const float>(As::read, {addrs, 2}, kBuffers.f32);
  a.left_child = call.declare<const std::int32_t>(As::read, {addrs, 3}, kBuffers.i32);
  a.leaf_values = call.declare<const float>(As::read, {addrs, 4}, kBuffers.f32);
  return a;
}

// Any integer as an address: the rows, refused when 0 where they are copied.
constexpr deruzo::bindings::AddressRule kRows{{}, deruzo::bindings::IntRule::no_bool, deruzo::bindings::Nulls::allowed};

// The shared body of the three flat-forest predictions; family 0 builds random-forest
// records, 1 extra-trees records.
PyObject* _predict(PyObject* addrs, PyObject* params, int family, const std::string& name) {
  // Slots 0 to 4 of addrs are the forest, 5 the rows, 6 the output. The params are n_rows, n_cols,
  // n_trees, num_outputs and n_nodes, in that order.
  const std::string lengths = name + ": expected 7 addresses and 5 params";
  deruzo::bindings::require_count(addrs, {7, lengths, false});
  deruzo::bindings::require_count(params, {5, lengths, false});
  std::int64_t p[5];
  for (int i = 0; i < 5; ++i) p[i] = _index_item(params, i);
  const std::int64_t n_rows = p[0], n_cols = p[1], n_trees = p[2], num_outputs = p[3], n_nodes = p[4];
  // These checks must stay ahead of the resolve calls, whose lengths are products of the counts.
  core::check_forest_rows(name, n_rows);
  core::check_forest_counts(name, n_cols, n_trees, num_outputs, n_nodes);
  // The trees' records are built before any tree is walked, and the predictions are stored
  // once every row has been walked: nothing is stored while the rows are read, so they are
  // read where they lie. Both products are below 2^61 (check_forest_rows,
  // check_forest_counts).
  Buffers call(kArgs, name.c_str());
  // All seven addresses are declared before one is resolved, so a null output is refused before
  // the offsets are read through.
  const ffa::DeclaredForest a = forest_arrays(call, addrs);
  const auto rows_at = call.declare<const float>(As::read, {addrs, 5}, kRows);
  const auto out_at = call.declare<float>(As::write, {addrs, 6}, kBuffers.f32);
  // The offsets come first because their ends are checked against n_nodes before ffa::place uses
  // them to lay out the other arrays. There is one more offset than there are trees: 3 trees take
  // 4 entries.
  const std::int32_t* offsets = call.resolve(a.tree_offsets, n_trees + 1);
  core::check_offset_ends(name, offsets, n_trees, n_nodes);
  const core::FlatForestArrays f = ffa::place(call, a, offsets, n_nodes, n_nodes * num_outputs);
  const float* rows_in = call.resolve(rows_at, n_rows * n_cols);
  float* out = call.resolve(out_at, n_rows * num_outputs);
  {
    // The lock is dropped only now that the sequences, integers and addresses have been converted;
    // nothing in this block may touch a Python object.
    Unlocked nogil;
    const PlacedScope scope(call.reads_first().placement());
    const std::span<const float> rows = hp::view_f32(rows_in, n_rows * n_cols);
    // Predictions gather in a separate buffer, so an output lying over the rows or the forest
    // cannot change what is still to be read. 100 rows with 3 outputs take 300 floats here and in
    // out.
    std::vector<float> result = core::large_zeros(n_rows * num_outputs);
    if (family == 0) {
      const auto trees = core::rf_host_trees(f.tree_offsets, f.feature, f.threshold, f.left_child, f.leaf_values,
                                             n_trees, n_nodes, n_cols, num_outputs);
      core::rf_host_predict(trees, rows, n_rows, n_cols, n_trees, num_outputs, result, 0);
    } else {
      const auto trees = core::et_host_trees(f.tree_offsets, f.feature, f.threshold, f.left_child, f.leaf_values,
                                             n_trees, n_nodes, n_cols, num_outputs);
      core::et_host_predict(trees, rows, n_rows, n_cols, n_trees, num_outputs, result, 0);
    }
    // The only store into the caller's memory; an exception before this point leaves the output as
    // it was.
    core::parallel_copy(result.data(), static_cast<std::int64_t>(result.size()), out);
  }
  // Creating the result needs the interpreter lock, so it waits until the unlocked block has
  // closed.
  return py_int(n_rows);
}

}  // namespace

PyObject* forest_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, [] { return py_int(1); });
}
PyObject* forest_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, [] { return deruzo::bindings::new_str("cpu"); });
}
PyObject* forest_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, [] { return deruzo::bindings::new_str("cpu"); });
}
// The three sabotage probes answer a constant False and read no state.
PyObject* forest_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe(n, py_false); }
PyObject* forest_host_groves_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, py_false);
}
PyObject* forest_host_gbdt_ctr_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, py_false);
}

PyObject* forest_host_rf_predict_proba_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    static const std::string name = "forest_host_rf_predict_proba";
    // Entry 3 is num_outputs. It is read here before _predict counts the params, and _predict then
    // reads it again with the rest.
    if (_index_item(args[1], 3) < 2) throw Refusal(name + ": num_outputs must be >= 2");
    return _predict(args[0], args[1], 0, name);
  });
}

PyObject* forest_host_rf_predict_reg_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    static const std::string name = "forest_host_rf_predict_reg";
    // One output per row, so the output buffer holds n_rows floats. The records are the same
    // random-forest ones (family 0) as for the probabilities.
    if (_index_item(args[1], 3) != 1) throw Refusal(name + ": num_outputs must be 1");
    return _predict(args[0], args[1], 0, name);
  });
}

PyObject* forest_host_et_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    // num_outputs has no rule of its own here, only that of check_forest_counts. The temporary
    // string made from the literal lives until _predict returns, so the c_str() given to Buffers
    // stays valid.
    return _predict(args[0], args[1], 1, "forest_host_et_predict");
  });
}

// (addrs[5], params[4] = n_trees, n_cols, num_outputs, n_nodes, family) -> handle. The
// lock is held throughout: the registry is touched only under it.
PyObject* forest_host_groves_prepare_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "forest_host_groves_prepare";
    const std::int64_t family = family_arg(args[2], name);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const std::string lengths = name + ": expected 5 addresses and 4 params";
    deruzo::bindings::require_count(addrs, {5, lengths, false});
    deruzo::bindings::require_count(params, {4, lengths, false});
    std::int64_t p[4];
    for (int i = 0; i < 4; ++i) p[i] = _index_item(params, i);
    // The order differs from that of _predict: there is no n_rows, and n_trees comes before
    // n_cols.
    const std::int64_t n_trees = p[0], n_cols = p[1], num_outputs = p[2], n_nodes = p[3];
    core::check_forest_counts(name, n_cols, n_trees, num_outputs, n_nodes);
    // Copied into the registry's forest; nothing of the caller's is written.
    Buffers call(kArgs, name.c_str());
    const ffa::DeclaredForest a = forest_arrays(call, addrs);
    const std::int32_t* offsets = call.resolve(a.tree_offsets, n_trees + 1);
    core::check_offset_ends(name, offsets, n_trees, n_nodes);
    const core::FlatForestArrays f = ffa::place(call, a, offsets, n_nodes, n_nodes * num_outputs);
    const PlacedScope scope(call.placement());
    // The forest outlives this call, so it gets its own copies and does not depend on the caller's
    // arrays afterwards. Leaf values are num_outputs per node: 10 nodes with 3 outputs copy 30
    // floats.
    core::HostGroveForest forest(hp::copy_i32(f.tree_offsets, n_trees + 1), hp::copy_i32(f.feature, n_nodes),
                                 hp::copy_f32(f.threshold, n_nodes), hp::copy_i32(f.left_child, n_nodes),
                                 hp::copy_f32(f.leaf_values, n_nodes * num_outputs), n_cols, num_outputs);
    // The registry takes the forest over, and the local one must not be used after the move. The
    // handle belongs to this family's registry, so predict and release must be called with the
    // same family.
    return py_int(core::host_grove_registry(registry_name(family)).prepare(std::move(forest)));
  });
}

// (handle, rows, output, params[3] = n_rows, n_cols, num_outputs, family) -> n_rows. The
// lock is held throughout, also while the row tasks run, so no forest is released under them.
PyObject* forest_host_groves_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::string name = "forest_host_groves_predict";
    const std::int64_t family = family_arg(args[4], name);
    PyObject* params = args[3];
    deruzo::bindings::require_count(params, {3, name + ": expected 3 params [n_rows, n_cols, num_outputs]", false});
    const std::int64_t n_rows = _index_item(params, 0);
    const std::int64_t n_cols = _index_item(params, 1);
    const std::int64_t num_outputs = _index_item(params, 2);
    constexpr std::int64_t kMax = std::int64_t{1} << 30;
    if (n_rows < 1 || n_rows > kMax) throw Refusal(name + ": n_rows must be in [1, 2^30]");
    // Must come before the next test, which divides by both values.
    if (n_cols < 1 || n_cols > kMax || num_outputs < 1) throw Refusal(name + ": n_cols and num_outputs must be positive");
    // Dividing avoids forming a product that could overflow, as num_outputs has no upper bound of
    // its own. With n_cols = 50000 the quotient is 42949, so 50000 rows are refused; with n_cols =
    // 40000 it is 53687, and they pass.
    if (n_rows > 2147483647 / n_cols || n_rows > 2147483647 / num_outputs) {
      throw Refusal(name + ": n_rows * n_cols and n_rows * num_outputs must fit int32");
    }
    const std::int64_t rows = _index(args[1]);
    const std::int64_t output = _index(args[2]);
    // Both addresses have been converted by now, so a boolean output is refused before null rows
    // are. The calls serve only for their refusal; the returned address is not needed.
    nonnull(rows, kNullF32);
    nonnull(output, kNullF32);
    const std::int64_t handle = _index(args[0]);
    // The search covers the given family's registry alone. The pointer refers to a forest the
    // registry owns, so it must not be kept beyond this call.
    const core::HostGroveForest* forest = core::host_grove_registry(registry_name(family)).find(handle);
    if (forest == nullptr) throw Refusal(name + ": unknown or released host grove forest handle");
    const core::HostGrovePredictFootprint f = core::host_grove_predict_footprint(n_rows, n_cols, num_outputs);
    Buffers call(kArgs, name.c_str());
    const auto* in = call.at<const float>(rows, f.rows);
    auto* out = call.at<float>(output, f.output);
    // Asked only after both buffers are placed, since it compares them. No PlacedScope is opened
    // here; predict_into learns through `shared` that the output may overlap the rows.
    const bool shared = !call.apart();
    // The family is known only at run time but predict_into takes it as a template argument, hence
    // one call per value.
    if (family == 0) {
      forest->predict_into<true>(in, out, n_rows, n_cols, num_outputs, 0, shared);
    } else {
      forest->predict_into<false>(in, out, n_rows, n_cols, num_outputs, 0, shared);
    }
    return py_int(n_rows);
  });
}

// (handle, family) -> None.
PyObject* forest_host_groves_release_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t family = family_arg(args[1], "forest_host_groves_release");
    const std::int64_t handle = _index(args[0]);
    // The handle is not looked up first: what happens to an unknown one is up to the registry, and
    // None is returned unless it throws.
    core::host_grove_registry(registry_name(family)).release(handle);
    Py_RETURN_NONE;
  });
}

}  // namespace deruzo_treeinfer

// The interpreter finds this function by name: the part after PyInit_ must equal the module's
// name.
PyMODINIT_FUNC PyInit_deruzo_treeinfer() {
  using namespace deruzo_treeinfer;
  // Static, so the table stays in memory after the init returns.
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_TREEINFER_ENTRIES(DERUZO_ENTRY)};
  // The size counts every row of the table, including entries whose weak function is not linked
  // into this build.
  return deruzo::bindings::create_module("deruzo_treeinfer", entries, std::size(entries));
}
