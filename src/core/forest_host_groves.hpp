#pragma once
// Resident forests: a flat forest copied and validated once, kept in a process-wide
// registry under an integer handle, and predicted from with a fixed 32-lane sum.
//
// Both types are plain records shared by every module that opens a registry by name
// (the same header, the same layout), and are touched only with the interpreter lock held.
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/footprint.hpp"

namespace deruzo::core {

inline constexpr const char* kRFGrovesRegistry = "DizuForestHostRFGroves";
inline constexpr const char* kETGrovesRegistry = "DizuForestHostETGroves";

// Order key of a float32 bit pattern: an int32 that orders finite values as their real
// values, with +0 and -0 equal. Computed on the bits, so the floating-point mode plays no
// part. With `subnormal_as_zero` every subnormal also gets the key of +0.
template <bool subnormal_as_zero>
inline std::int32_t forest_order_key(float v) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  if constexpr (subnormal_as_zero) {
    if ((b & 0x7f800000u) == 0) return 0;
  }
  const auto magnitude = static_cast<std::int32_t>(b & 0x7fffffffu);
  return (b & 0x80000000u) != 0 ? -magnitude : magnitude;
}

// A validated flat forest that owns its five arrays; immutable once stored.
struct HostGroveForest {
  std::vector<std::int32_t> tree_offsets;  // n_trees + 1
  std::vector<std::int32_t> feature;       // n_nodes
  std::vector<float> threshold;            // n_nodes, finite
  std::vector<std::int32_t> left_child;    // n_nodes, tree-local, -1 for a leaf
  std::vector<float> leaf_values;          // n_nodes x num_outputs, finite
  std::int64_t n_features = 0;
  std::int64_t num_outputs = 0;
  std::int64_t n_trees = 0;
  // Derived at validation for the walk: each tree's longest root-to-leaf path, and per node
  // the global index of its left child (-1 at a leaf), its column and its threshold's key.
  struct WalkNode {
    std::int32_t left;
    std::int32_t column;
    std::int32_t key;
  };
  std::vector<std::int32_t> tree_depth;
  std::vector<WalkNode> walk_nodes;

  // Takes the five arrays and validates the whole forest: shapes, offsets covering every
  // node, finite thresholds and leaf values, and per tree strictly increasing offsets and
  // an acyclic walk from the root that reaches every node with no shared child. The first
  // failure refuses with its "forest inference ..." message.
  HostGroveForest(std::vector<std::int32_t> tree_offsets, std::vector<std::int32_t> feature,
                  std::vector<float> threshold, std::vector<std::int32_t> left_child, std::vector<float> leaf_values,
                  std::int64_t n_features, std::int64_t num_outputs);

  // rows: n_rows x n_features float32, row-major; output: n_rows x num_outputs float32.
  // Per row the trees are summed round-robin into 32 lanes (tree t into lane t mod 32, in
  // tree order), the lanes folded pairwise (h = 16, 8, 4, 2, 1), and the sum divided by
  // float32(n_trees); every operand and result has subnormals flushed on the bits. A row
  // goes right when key(threshold) < key(x); RF_INPUT reads a subnormal x as +0.
  // Refuses mismatched dimensions and sizes beyond int32 before any write; refuses a
  // non-finite input or output value after the tasks ran ("forest inference prototype
  // requires finite Float32 values"): a task that met a non-finite input wrote none of its
  // rows, a task that produced a non-finite output wrote all of them. `shared`: the caller's
  // placement found the output meeting the rows (row r of the output is written from row r
  // of the input alone, so an output laid exactly over rows of its own length is apart);
  // the prediction then runs as one task on the calling thread (core/placement.hpp).
  template <bool RF_INPUT>
  void predict_into(const float* rows, float* output, std::int64_t n_rows, std::int64_t n_features,
                    std::int64_t num_outputs, std::int64_t requested_workers, bool shared) const;
};

// The footprint of predict_into: row r of the output from row r of the rows alone, so both
// are row lanes (n_rows rows of n_features, and of num_outputs).
struct HostGrovePredictFootprint {
  core::ReadExtent rows;
  core::WriteExtent output;
};
inline HostGrovePredictFootprint host_grove_predict_footprint(std::int64_t n_rows, std::int64_t n_features,
                                                             std::int64_t num_outputs) {
  return {.rows = core::row_reads(n_rows, n_features), .output = core::row_writes(n_rows, num_outputs)};
}

// Handle -> forest; handles start at 1 and are never reused.
struct HostGroveRegistry {
  std::map<std::int64_t, std::unique_ptr<const HostGroveForest>> forests;
  std::int64_t next_handle = 1;

  // Stores the forest under the next handle; "resident forest handle space exhausted" when
  // the handles have run out.
  std::int64_t prepare(HostGroveForest forest);
  // Drops the forest; "unknown or released resident forest handle" when there is none.
  void release(std::int64_t handle);
  // The live forest under `handle`, or null.
  const HostGroveForest* find(std::int64_t handle) const;
};

// The process-wide registry of that name, created on first use.
HostGroveRegistry& host_grove_registry(const char* name);

}  // namespace deruzo::core
