// deruzo_randforest: fitted forests as Python lists, and the export registry's entries.
#include <cstring>

#include "bindings/deruzo_randforest/module.hpp"
#include "bindings/forest_export_binding.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"

namespace deruzo_randforest {

using deruzo::Refusal;
using deruzo::bindings::Owned;
namespace fe = deruzo::bindings::forest_export_binding;
namespace hostptr = deruzo::bindings::hostptr;

namespace {

// The retaining fits and the three export entries below reach the same registry through this name,
// so a handle drawn by one is found by the others.
fe::ForestExportRegistry<RfHostForest>& registry() {
  return fe::forest_export_registry<RfHostForest>(kRfExportRegistry);
}

}  // namespace

// The list stays owned while it is filled, so an exception in a later conversion frees it together
// with the items already placed. PyList_SET_ITEM takes over the reference it is given, so the
// items need no release here.
PyObject* _forest_out(const RfHostForest& forest) {
  Owned out(PyList_New(6));
  const std::int64_t counts[2] = {forest.n_trees, forest.num_outputs};
  PyList_SET_ITEM(out.get(), 0, fe::value_list<std::int32_t>(forest.tree_offsets));
  PyList_SET_ITEM(out.get(), 1, fe::value_list<std::int32_t>(forest.feature));
  PyList_SET_ITEM(out.get(), 2, fe::value_list<float>(forest.threshold));
  PyList_SET_ITEM(out.get(), 3, fe::value_list<std::int32_t>(forest.left_child));
  PyList_SET_ITEM(out.get(), 4, fe::value_list<float>(forest.leaf_values));
  PyList_SET_ITEM(out.get(), 5, fe::value_list<std::int64_t>(counts));
  return out.release();
}

PyObject* _retain_rf_export(RfHostForest forest) {
  if (forest.n_trees < 1) throw Refusal("cannot export an empty fitted RF");
  const auto n_nodes = static_cast<std::int64_t>(forest.feature.size());
  const std::int64_t num_outputs = forest.num_outputs;
  // Leaf storage has num_outputs values for every node, not just for leaves: 7 nodes with 3
  // outputs need exactly 21. The product is formed in 128 bits so that it cannot wrap and match by
  // accident.
  if (static_cast<__int128>(forest.leaf_values.size()) != static_cast<__int128>(n_nodes) * num_outputs)
    throw Refusal("fitted RF leaf storage differs from export dimensions");
  std::vector<std::int64_t> meta{forest.n_trees, num_outputs};
  auto& reg = registry();
  const std::int64_t handle = reg.draw(forest.n_trees, n_nodes, num_outputs);
  // The result list is built before the insert, so if building it throws, no forest stays in the
  // registry under a handle the caller never received.
  PyObject* result = fe::export_handle_list(handle, forest.n_trees, n_nodes, num_outputs, meta);
  // All counts are taken before the move below; afterwards the forest's vectors can no longer be
  // asked for their sizes.
  const std::int64_t n_trees = forest.n_trees;
  reg.insert(handle, fe::ForestExportEntry<RfHostForest>{std::move(forest), n_trees, n_nodes, num_outputs,
                                                         std::move(meta)});
  return result;
}

PyObject* forest_export_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The callback fills the caller's destinations from the retained forest, which it sees only as
  // const.
  return fe::export_into(registry(), args, nargs, kArgs, [](const RfHostForest& m, const fe::ExportDestinations& to) {
    hostptr::store(to.offsets, m.tree_offsets);
    hostptr::store(to.columns, m.feature);
    hostptr::store(to.thresholds, m.threshold);
    hostptr::store(to.left_children, m.left_child);
    fe::copy_forest_export_leaves(m.leaf_values, to.leaves, 0);
  });
}

PyObject* forest_export_legacy_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Builds the same six lists that a fit without export returns, here from a retained forest.
  return fe::export_legacy(registry(), args, nargs, kArgs, [](const RfHostForest& m) { return _forest_out(m); });
}

PyObject* forest_export_release_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return fe::export_release(registry(), args, nargs, kArgs);
}

}  // namespace deruzo_randforest
