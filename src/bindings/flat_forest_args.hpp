#pragma once
// The argument head of the flat-forest predict entries that the random-forest and the
// extra-trees modules register: (offsets, feature, threshold, left, leaves, rows, out,
// params[n_rows, n_cols, n_trees, num_outputs]). Each module keeps its own size checks and
// texts; the sizes, the addresses and the node count are read here, in the same order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "core/flat_forest_arrays.hpp"

namespace deruzo::bindings::flat_forest_args {

// The four sizes of params (args[7]), each read by `reader`. A length other than 4 is
// refused with "<name>: params must hold [<size_names>], got <len>".
std::array<std::int64_t, 4> read_sizes(PyObject* params, const Readers& reader, const std::string& name,
                                       const char* size_names);

// The seven addresses, read in slot order by `reader`: the forest arrays and the output
// refuse 0 ("deruzo: null int32 buffer address" / "deruzo: null float32 buffer address");
// the rows address is left to its copy to refuse (require_rows).
struct Addresses {
  core::FlatForestArrays forest;
  const float* rows;
  float* out;
};
Addresses read_addresses(PyObject* const* args, const Readers& reader);

// offsets[n_trees], the forest's node count, after checking that the int32 offsets start
// at 0 and give every tree a node ("<name>: tree_offsets must start at 0 and hold at least
// one node per tree"; also for n_trees above int32, without reading the offsets).
std::int64_t node_count(const std::int32_t* offsets, std::int64_t n_trees, const std::string& name);

// Lists the five forest arrays in `call`: n_trees + 1 offsets, n_nodes of each node array,
// n_leaves (n_nodes x num_outputs) leaf values; gives them back as listed.
inline core::FlatForestArrays place(Buffers& call, const core::FlatForestArrays& f, std::int64_t n_trees,
                                    std::int64_t n_nodes, std::int64_t n_leaves) {
  return {call.list(As::read, f.tree_offsets, n_trees + 1), call.list(As::read, f.feature, n_nodes),
          call.list(As::read, f.threshold, n_nodes), call.list(As::read, f.left_child, n_nodes),
          call.list(As::read, f.leaf_values, n_leaves)};
}

// Refuses rows at address 0 before they are copied ("deruzo: null float32 buffer address").
void require_rows(const float* rows);

}  // namespace deruzo::bindings::flat_forest_args
