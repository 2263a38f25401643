/*
 * Checks export destination addresses and builds the nested handle list; both helpers report
 * failure by throwing, so their callers run inside guarded.
 */
#include "bindings/forest_export_binding.hpp"

#include <cstring>

#include "bindings/args.hpp"
#include "bindings/hostptr.hpp"

namespace deruzo::bindings::forest_export_binding {

namespace {
// Four bytes is the size of the int32 and float32 elements stored there: 8 passes, 6 and 0 fail.
bool aligned_address(std::int64_t a) { return a >= 1 && a % 4 == 0; }
}  // namespace

void validate_forest_export_destinations(std::int64_t a0, std::int64_t a1, std::int64_t a2, std::int64_t a3,
                                         std::int64_t a4) {
  for (std::int64_t a : {a0, a1, a2, a3, a4})
    if (!aligned_address(a)) throw Refusal("invalid fitted forest export destination pointer");
}

PyObject* export_handle_list(std::int64_t handle, std::int64_t n_trees, std::int64_t n_nodes,
                             std::int64_t num_outputs, std::span<const std::int64_t> meta) {
  const std::int64_t head[4] = {handle, n_trees, n_nodes, num_outputs};
  Owned result(value_list<std::int64_t>(head));
  Owned tail(value_list<std::int64_t>(meta));
  // PyList_Append takes its own reference, so `tail` still drops the one it holds.
  if (PyList_Append(result.get(), tail.get()) != 0) throw PyFailure{};
  return result.release();
}

}  // namespace deruzo::bindings::forest_export_binding
