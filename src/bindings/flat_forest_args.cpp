#include "bindings/flat_forest_args.hpp"

#include <string>

#include "common/refusal.hpp"

namespace deruzo::bindings::flat_forest_args {
namespace {

constexpr deruzo::bindings::BufferRules kBuffers = deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);
// The rows: any integer, 0 refused by require_rows when they are copied.
constexpr deruzo::bindings::AddressRule kRows{{}, deruzo::bindings::IntRule::no_bool, deruzo::bindings::Nulls::allowed};

}  // namespace

std::array<std::int64_t, 4> read_sizes(PyObject* params, const Readers& reader, const std::string& name,
                                       const char* size_names) {
  deruzo::bindings::require_count(params, {4, name + ": params must hold [" + size_names + "], got "});
  std::array<std::int64_t, 4> p{};
  for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = reader.int_no_bool_item(params, i);
  return p;
}

Addresses read_addresses(PyObject* const* args, const Readers& reader) {
  Addresses a{};
  a.forest.tree_offsets = reader.pointer<const std::int32_t>(args[0], kBuffers.i32);
  a.forest.feature = reader.pointer<const std::int32_t>(args[1], kBuffers.i32);
  a.forest.threshold = reader.pointer<const float>(args[2], kBuffers.f32);
  a.forest.left_child = reader.pointer<const std::int32_t>(args[3], kBuffers.i32);
  a.forest.leaf_values = reader.pointer<const float>(args[4], kBuffers.f32);
  a.rows = reader.pointer<const float>(args[5], kRows);
  a.out = reader.pointer<float>(args[6], kBuffers.f32);
  return a;
}

std::int64_t node_count(const std::int32_t* offsets, std::int64_t n_trees, const std::string& name) {
  const std::string bad_offsets = name + ": tree_offsets must start at 0 and hold at least one node per tree";
  // An int32 node count cannot hold one node for more trees than that, so such a count is
  // refused without reading the offsets at position n_trees.
  if (n_trees > 2147483647) throw Refusal(bad_offsets);
  const std::int64_t n_nodes = offsets[n_trees];
  if (offsets[0] != 0 || n_nodes < n_trees) throw Refusal(bad_offsets);
  return n_nodes;
}

void require_rows(const float* rows) {
  if (rows == nullptr) throw Refusal(std::string(kBuffers.f32.null_message));
}

}  // namespace deruzo::bindings::flat_forest_args
