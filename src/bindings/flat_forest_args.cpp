#include "bindings/flat_forest_args.hpp"

#include <string>

#include "common/refusal.hpp"

namespace deruzo::bindings::flat_forest_args {
namespace {

constexpr deruzo::bindings::BufferRules kBuffers = deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);
// The rows: any integer, 0 refused by the entry when it reads them (require_rows, view_f32).
constexpr deruzo::bindings::AddressRule kRows{{}, deruzo::bindings::IntRule::no_bool, deruzo::bindings::Nulls::allowed};

}  // namespace

std::array<std::int64_t, 4> read_sizes(PyObject* params, const Readers& reader, const std::string& name,
                                       const char* size_names) {
  deruzo::bindings::require_count(params, {4, name + ": params must hold [" + size_names + "], got "});
  std::array<std::int64_t, 4> p{};
  for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = reader.int_no_bool_item(params, i);
  return p;
}

Addresses read_addresses(const Buffers& call, PyObject* const* args) {
  Addresses a{};
  a.forest.tree_offsets = call.declare<const std::int32_t>(As::read, args[0], kBuffers.i32);
  a.forest.feature = call.declare<const std::int32_t>(As::read, args[1], kBuffers.i32);
  a.forest.threshold = call.declare<const float>(As::read, args[2], kBuffers.f32);
  a.forest.left_child = call.declare<const std::int32_t>(As::read, args[3], kBuffers.i32);
  a.forest.leaf_values = call.declare<const float>(As::read, args[4], kBuffers.f32);
  a.rows = call.declare<const float>(As::read, args[5], kRows);
  a.out = call.declare<float>(As::write, args[6], kBuffers.f32);
  return a;
}

Trees trees(Buffers& call, const Declared<const std::int32_t>& offsets, std::int64_t n_trees, const std::string& name) {
  const std::string bad_offsets = name + ": tree_offsets must start at 0 and hold at least one node per tree";
  // An int32 node count cannot hold one node for more trees than that, so such a count is
  // refused without reading the offsets at position n_trees.
  if (n_trees > 2147483647) throw Refusal(bad_offsets);
  const std::int32_t* listed = call.resolve(offsets, n_trees + 1);
  const std::int64_t n_nodes = listed[n_trees];
  if (listed[0] != 0 || n_nodes < n_trees) throw Refusal(bad_offsets);
  return {listed, n_nodes};
}

void require_rows(const float* rows) {
  if (rows == nullptr) throw Refusal(std::string(kBuffers.f32.null_message));
}

}  // namespace deruzo::bindings::flat_forest_args
