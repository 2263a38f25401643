#pragma once
// The registry of fitted forests kept for export, generic over the model type: each
// module instantiates it for its own forest under its own global name. Touched only with
// the interpreter lock held, which serialises every access.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::bindings::forest_export_binding {

inline constexpr const char* kUnknownHandle = "unknown or released fitted forest export handle";

template <class Model>
struct ForestExportEntry {
  Model model;
  std::int64_t n_trees = 0;
  std::int64_t n_nodes = 0;
  std::int64_t num_outputs = 0;
  std::vector<std::int64_t> meta;
};

template <class Model>
struct ForestExportRegistry {
  std::unordered_map<std::int64_t, ForestExportEntry<Model>> entries;
  std::int64_t next_handle = 1;

  // Checks counts of a model about to be kept (1 <= n_trees < 2^31 - 1, n_nodes >= n_trees,
  // num_outputs >= 1, n_nodes * num_outputs within int32) and draws its handle, which stays
  // consumed even if the caller fails before insert.
  std::int64_t draw(std::int64_t n_trees, std::int64_t n_nodes, std::int64_t num_outputs) {
    if (n_trees >= 2147483647 || n_trees < 1 || n_nodes < n_trees || num_outputs < 1)
      throw Refusal("invalid fitted forest export counts");
    if (n_nodes > 2147483647 / num_outputs) throw Refusal("fitted forest export exceeds Int32 indexing bounds");
    if (next_handle == INT64_MAX) throw Refusal("fitted forest export handle space exhausted");
    return next_handle++;
  }
  void insert(std::int64_t handle, ForestExportEntry<Model> entry) { entries.emplace(handle, std::move(entry)); }

  // The live entry under `handle`; refuses an unknown or released one.
  const ForestExportEntry<Model>& find(std::int64_t handle) const {
    const auto it = entries.find(handle);
    if (it == entries.end()) throw Refusal(kUnknownHandle);
    return it->second;
  }
  // Refuses an unknown handle, then counts that differ from the entry's in any way.
  void validate(std::int64_t handle, std::int64_t n_trees, std::int64_t n_nodes, std::int64_t num_outputs) const {
    const ForestExportEntry<Model>& e = find(handle);
    if (e.n_trees != n_trees || e.n_nodes != n_nodes || e.num_outputs != num_outputs)
      throw Refusal("fitted forest export destination sizes differ from owned model");
  }
  void release(std::int64_t handle) {
    if (entries.erase(handle) == 0) throw Refusal(kUnknownHandle);
  }
};

// The process-wide registry named `name`, created empty on first use.
template <class Model>
ForestExportRegistry<Model>& forest_export_registry(const char* name) {
  return named_global<ForestExportRegistry<Model>>(name);
}

// The new list of `values` as Python floats (T = float) or ints (any other T).
template <class T>
PyObject* value_list(std::span<const T> values) {
  Owned list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* v;
    if constexpr (std::is_same_v<T, float>) v = PyFloat_FromDouble(static_cast<double>(values[i]));
    else v = PyLong_FromLongLong(values[i]);
    if (!v) throw PyFailure{};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

// Refuses "invalid fitted forest export destination pointer" for the first address that is
// below 1 or not a multiple of 4.
void validate_forest_export_destinations(std::int64_t a0, std::int64_t a1, std::int64_t a2, std::int64_t a3,
                                         std::int64_t a4);

// Copies `leaves` into the listed leaf buffer (its address export_into has already checked)
// from element `offset`; refuses offset < 0 before writing.
inline void copy_forest_export_leaves(std::span<const float> leaves, float* dst, std::int64_t offset) {
  if (offset < 0) throw Refusal("invalid fitted forest leaf export pointer or offset");
  if (!leaves.empty()) std::memcpy(dst + offset, leaves.data(), leaves.size_bytes());
}

// The five destinations as export_into listed them.
struct ExportDestinations {
  std::int32_t* offsets;
  std::int32_t* columns;
  float* thresholds;
  std::int32_t* left_children;
  float* leaves;
};

// The new list [handle, n_trees, n_nodes, num_outputs, meta] of Python ints.
PyObject* export_handle_list(std::int64_t handle, std::int64_t n_trees, std::int64_t n_nodes,
                             std::int64_t num_outputs, std::span<const std::int64_t> meta);

// forest_export's body: the capacities [trees, nodes, outputs] are checked against the entry
// under args[0], then the five destination addresses; `copy(model, to)` writes the model
// through the listed pointers `to` (ExportDestinations).
// `reader` holds the module's own integer readers, so its refusal texts stay the module's.
template <class Model, class Copy>
PyObject* export_into(ForestExportRegistry<Model>& reg, PyObject* const* args, Py_ssize_t nargs, const Readers& reader,
                      Copy copy) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    if (seq_length(args[6]) != 3) throw Refusal("forest_export requires trees, nodes, outputs capacities");
    const std::int64_t handle = reader.int_no_bool(args[0]);
    std::int64_t caps[3];
    for (int i = 0; i < 3; ++i) {
      Item item(args[6], i);
      caps[i] = reader.int_no_bool(item.get());
    }
    reg.validate(handle, caps[0], caps[1], caps[2]);
    std::int64_t dst[5];
    for (int i = 0; i < 5; ++i) dst[i] = reader.int_no_bool(args[1 + i]);
    validate_forest_export_destinations(dst[0], dst[1], dst[2], dst[3], dst[4]);
    // The five arrays at the capacities just checked against the model: offsets, columns,
    // thresholds, left children and leaf values.
    Buffers call(reader, "forest_export");
    const ExportDestinations to{
        .offsets = call.at<std::int32_t>(As::write, dst[0], caps[0] + 1),
        .columns = call.at<std::int32_t>(As::write, dst[1], caps[1]),
        .thresholds = call.at<float>(As::write, dst[2], caps[1]),
        .left_children = call.at<std::int32_t>(As::write, dst[3], caps[1]),
        .leaves = call.at<float>(As::write, dst[4], caps[1] * caps[2])};
    const core::PlacedScope scope(call.placement());
    const Model& model = reg.find(handle).model;
    copy(model, to);
    Py_RETURN_NONE;
  });
}

// forest_export_legacy's body: the entry under args[0] as the module's lists (`out`).
template <class Model, class Out>
PyObject* export_legacy(ForestExportRegistry<Model>& reg, PyObject* const* args, Py_ssize_t nargs,
                        const Readers& reader, Out out) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    return out(reg.find(reader.int_no_bool(args[0])).model);
  });
}

// forest_export_release's body: forgets the entry under args[0].
template <class Model>
PyObject* export_release(ForestExportRegistry<Model>& reg, PyObject* const* args, Py_ssize_t nargs,
                         const Readers& reader) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    reg.release(reader.int_no_bool(args[0]));
    Py_RETURN_NONE;
  });
}

}  // namespace deruzo::bindings::forest_export_binding
