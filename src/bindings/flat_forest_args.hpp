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

// The five forest arrays, declared where their addresses are read (address 0 where the
// reading rule lets it pass), listed by place().
struct DeclaredForest {
  Declared<const std::int32_t> tree_offsets;
  Declared<const std::int32_t> feature;
  Declared<const float> threshold;
  Declared<const std::int32_t> left_child;
  Declared<const float> leaf_values;
};

// The seven addresses, read in slot order by the call's reader: the forest arrays and the
// output refuse 0 ("deruzo: null int32 buffer address" / "deruzo: null float32 buffer
// address"); the rows address is left to the entry that reads them to refuse, with the
// same text (require_rows, or hostptr::view_f32).
struct Addresses {
  DeclaredForest forest;
  Declared<const float> rows;
  Declared<float> out;
};
Addresses read_addresses(const Buffers& call, PyObject* const* args);

// The tree offsets, listed (n_trees + 1 of them), and offsets[n_trees], the forest's node
// count, after checking that the int32 offsets start at 0 and give every tree a node
// ("<name>: tree_offsets must start at 0 and hold at least one node per tree"; also for
// n_trees above int32, without reading or listing the offsets).
struct Trees {
  const std::int32_t* offsets;
  std::int64_t n_nodes;
};
Trees trees(Buffers& call, const Declared<const std::int32_t>& offsets, std::int64_t n_trees, const std::string& name);

// Lists the four node arrays in `call`, n_nodes of each node array and n_leaves (n_nodes x
// num_outputs) leaf values, beside the offsets already listed; gives the forest back as listed.
inline core::FlatForestArrays place(Buffers& call, const DeclaredForest& f, const std::int32_t* offsets,
                                    std::int64_t n_nodes, std::int64_t n_leaves) {
  return {offsets, call.resolve(f.feature, n_nodes), call.resolve(f.threshold, n_nodes),
          call.resolve(f.left_child, n_nodes), call.resolve(f.leaf_values, n_leaves)};
}
// The same with the n_trees + 1 offsets listed here.
inline core::FlatForestArrays place(Buffers& call, const DeclaredForest& f, std::int64_t n_trees,
                                    std::int64_t n_nodes, std::int64_t n_leaves) {
  return place(call, f, call.resolve(f.tree_offsets, n_trees + 1), n_nodes, n_leaves);
}

// Refuses rows at address 0 before they are copied ("deruzo: null float32 buffer address").
void require_rows(const float* rows);

}  // namespace deruzo::bindings::flat_forest_args
