// deruzo_randtrees: fitted forests as Python lists, and the export registry's entries.
#include <cstring>
#include <vector>

#include "bindings/deruzo_randtrees/module.hpp"
#include "bindings/forest_export_binding.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"

namespace deruzo_randtrees {

using deruzo::Refusal;
using deruzo::bindings::Owned;
namespace fe = deruzo::bindings::forest_export_binding;
namespace hostptr = deruzo::bindings::hostptr;

namespace {

// Fitted forests kept here mean nothing to the random-forest module, which keeps its own.
constexpr const char* kEtExportRegistry = "DizuETFitExportHost";

// The retaining fits and the three export bindings below all reach the store through this
// accessor, so a handle drawn by one is looked up by the others under the same name.
fe::ForestExportRegistry<FitResult>& registry() { return fe::forest_export_registry<FitResult>(kEtExportRegistry); }

// Both the list form and the handle record take their metadata from here, which keeps the six
// values and their order the same in the two.
std::vector<std::int64_t> meta_of(const FitResult& r) {
  return {r.forest.n_trees,           r.forest.num_outputs, r.depth_cap_reached ? 1 : 0, r.plan.params.max_depth,
          r.plan.max_features_count, r.plan.n_sampled_rows};
}

}  // namespace

// Lays the trees end to end in flat arrays. Offsets start at 0 and gain the running node total
// after each tree, so trees of 3 and 5 nodes give {0, 3, 8}, and tree t owns the nodes from
// offsets[t] up to offsets[t + 1].
PyObject* _forest_out(const FitResult& result) {
  std::vector<std::int32_t> offsets{0}, feature, left;
  std::vector<float> threshold, leaves;
  std::int64_t total = 0;
  for (const auto& t : result.forest.trees) {
    total += static_cast<std::int64_t>(t.nodes.size());
    offsets.push_back(static_cast<std::int32_t>(total));
    for (const auto& nd : t.nodes) {
      feature.push_back(nd.column);
      threshold.push_back(nd.threshold);
      // The child index is copied as the tree holds it, without adding the tree's start in the
      // flat arrays; forest_export_binding does the same, so both outputs agree.
      left.push_back(nd.left_child);
    }
    leaves.insert(leaves.end(), t.leaf_values.begin(), t.leaf_values.end());
  }
  const std::vector<std::int64_t> meta = meta_of(result);
  Owned out(PyList_New(6));
  PyList_SET_ITEM(out.get(), 0, fe::value_list<std::int32_t>(offsets));
  PyList_SET_ITEM(out.get(), 1, fe::value_list<std::int32_t>(feature));
  PyList_SET_ITEM(out.get(), 2, fe::value_list<float>(threshold));
  PyList_SET_ITEM(out.get(), 3, fe::value_list<std::int32_t>(left));
  PyList_SET_ITEM(out.get(), 4, fe::value_list<float>(leaves));
  PyList_SET_ITEM(out.get(), 5, fe::value_list<std::int64_t>(meta));
  return out.release();
}

// Takes the result by value so that it can be moved into the registry. The dimensions are checked
// before a handle is drawn, so a refused forest leaves no entry behind.
PyObject* _retain_et_export(FitResult result) {
  const auto& trees = result.forest.trees;
  const std::int64_t num_outputs = result.forest.num_outputs;
  std::int64_t n_nodes = 0;
  for (const auto& t : trees) {
    // Leaf storage has num_outputs values for every node, splits included: 5 nodes with 2 outputs
    // need 10. The export places each tree's leaves by that rule. The product is taken in 128 bits
    // so it cannot overflow.
    if (static_cast<__int128>(t.leaf_values.size()) != static_cast<__int128>(t.nodes.size()) * num_outputs)
      throw Refusal("fitted ET leaf storage differs from export dimensions");
    n_nodes += static_cast<std::int64_t>(t.nodes.size());
  }
  if (static_cast<std::int64_t>(trees.size()) != result.forest.n_trees)
    throw Refusal("fitted ET tree metadata differs from export dimensions");
  auto& reg = registry();
  const auto n_trees = static_cast<std::int64_t>(trees.size());
  const std::int64_t handle = reg.draw(n_trees, n_nodes, num_outputs);
  // The metadata and the record are built before the insert, because the insert moves the result
  // away and leaves the trees reference above unusable.
  std::vector<std::int64_t> meta = meta_of(result);
  PyObject* record = fe::export_handle_list(handle, n_trees, n_nodes, num_outputs, meta);
  reg.insert(handle,
             fe::ForestExportEntry<FitResult>{std::move(result), n_trees, n_nodes, num_outputs, std::move(meta)});
  return record;
}

PyObject* forest_export_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return fe::export_into(registry(), args, nargs, kArgs, [](const FitResult& m, const fe::ExportDestinations& to) {
    std::int32_t* offsets = to.offsets;
    std::int32_t* feature = to.columns;
    float* threshold = to.thresholds;
    std::int32_t* left = to.left_children;
    const std::int64_t num_outputs = m.forest.num_outputs;
    offsets[0] = 0;
    std::int64_t base = 0;
    for (std::size_t t = 0; t < m.forest.trees.size(); ++t) {
      const auto& tree = m.forest.trees[t];
      for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        feature[base + i] = tree.nodes[i].column;
        threshold[base + i] = tree.nodes[i].threshold;
        left[base + i] = tree.nodes[i].left_child;
      }
      // Runs before base advances, since base is still this tree's first node. With 2 outputs and
      // a first tree of 3 nodes, the second tree's leaves start at 6.
      fe::copy_forest_export_leaves(tree.leaf_values, to.leaves, num_outputs * base);
      base += static_cast<std::int64_t>(tree.nodes.size());
      offsets[t + 1] = static_cast<std::int32_t>(base);
    }
  });
}

// Looks in the same registry as forest_export_binding, but returns new Python lists instead of
// filling the caller's arrays.
PyObject* forest_export_legacy_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return fe::export_legacy(registry(), args, nargs, kArgs, [](const FitResult& m) { return _forest_out(m); });
}

PyObject* forest_export_release_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return fe::export_release(registry(), args, nargs, kArgs);
}

}  // namespace deruzo_randtrees
