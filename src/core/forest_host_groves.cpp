/*
 * Validates a flat forest once at construction, derives compact nodes for a fast walk, and then
 * predicts batches of rows from them without checking the tree structure again. The registry owns
 * the finished forests and hands out plain pointers to them by handle. A prediction splits the
 * rows into chunks, one per task; each task checks its input, walks small groups of rows through
 * each tree, sums leaves into lanes and folds the lanes into one mean per output. Tasks report
 * failure through flags, and the refusal follows once they have run.
 */
#include "core/forest_host_groves.hpp"

#include <algorithm>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/forest_host_predict.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {
namespace {

constexpr std::int64_t kInt32Max = 2147483647;
// Part of the numeric result, not a tuning knob: float addition is not associative, so another
// count changes the rounding. The halving fold also needs a power of two.
constexpr int kLanes = 32;
constexpr std::int64_t kWalkBlock = forest_walk_group();
constexpr const char* kNotFinite = "forest inference prototype requires finite Float32 values";

// Validates tree t and returns its depth (the longest root-to-leaf path).
std::int32_t validate_tree(const HostGroveForest& f, std::int64_t t, std::vector<std::uint8_t>& visited,
                           std::vector<std::pair<std::int64_t, std::int32_t>>& stack) {
  const std::int64_t n_nodes = static_cast<std::int64_t>(f.feature.size());
  const std::int64_t start = f.tree_offsets[t], end = f.tree_offsets[t + 1];
  if (start < 0 || start >= end || end > n_nodes) throw Refusal("forest inference offsets must be strictly increasing");
  const std::int64_t size = end - start;
  visited.assign(static_cast<std::size_t>(size), 0);
  stack.assign(1, {0, 0});
  std::int32_t deepest = 0;
  // Depth-first from the root with an explicit stack, so a deep tree cannot exhaust the call
  // stack. A node reached twice is caught when it is popped the second time, which bounds the loop
  // even for a cyclic tree. A lone leaf gives depth 0, a root with two leaves depth 1.
  while (!stack.empty()) {
    const auto [e, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (visited[e]) throw Refusal("forest inference requires acyclic trees without shared children");
    visited[e] = 1;
    const std::int64_t l = f.left_child[start + e];
    if (l == -1) continue;
    const std::int64_t column = f.feature[start + e];
    // A left child of 0 passes this test but names the root, which is already visited, so the next
    // pops refuse it. A leaf's column is not checked, as the loop has moved on by then.
    if (l < 0 || l + 1 >= size || column < 0 || column >= f.n_features) {
      throw Refusal("forest inference feature/child index out of bounds");
    }
    stack.push_back({l, d + 1});
    stack.push_back({l + 1, d + 1});
  }
  if (std::find(visited.begin(), visited.end(), 0) != visited.end()) {
    throw Refusal("forest inference tree contains unreachable nodes");
  }
  return deepest;
}

}  // namespace

HostGroveForest::HostGroveForest(std::vector<std::int32_t> offsets, std::vector<std::int32_t> feat,
                                 std::vector<float> thr, std::vector<std::int32_t> left, std::vector<float> leaves,
                                 std::int64_t features, std::int64_t outputs)
    : tree_offsets(std::move(offsets)),
      feature(std::move(feat)),
      threshold(std::move(thr)),
      left_child(std::move(left)),
      leaf_values(std::move(leaves)),
      n_features(features),
      num_outputs(outputs) {
  if (tree_offsets.size() < 2 || n_features < 1 || num_outputs < 1) {
    throw Refusal("forest inference requires rows>=0, features/outputs/trees>=1");
  }
  const std::int64_t n_nodes = static_cast<std::int64_t>(feature.size());
  // Dividing keeps the test itself from overflowing. It also means that global node indices and
  // leaf value indices fit int32, which the int32 links in walk_nodes rely on.
  if (n_nodes < 1 || num_outputs > kInt32Max || n_nodes > kInt32Max / num_outputs) {
    throw Refusal("forest inference leaf element count exceeds Int32 range");
  }
  if (static_cast<std::int64_t>(left_child.size()) != n_nodes || static_cast<std::int64_t>(threshold.size()) != n_nodes ||
      static_cast<std::int64_t>(leaf_values.size()) != n_nodes * num_outputs) {
    throw Refusal("forest inference flat array shape mismatch");
  }
  if (tree_offsets.front() != 0 || tree_offsets.back() != n_nodes) {
    throw Refusal("forest inference offsets must cover all nodes");
  }
  const auto bad = [](float v) { return nonfinite(v); };
  // Order keys rank finite values only: a NaN's bits would give a key beyond infinity and silently
  // pick a side.
  if (std::any_of(threshold.begin(), threshold.end(), bad) || std::any_of(leaf_values.begin(), leaf_values.end(), bad)) {
    throw Refusal(kNotFinite);
  }
  n_trees = static_cast<std::int64_t>(tree_offsets.size()) - 1;
  std::vector<std::uint8_t> visited;
  std::vector<std::pair<std::int64_t, std::int32_t>> stack;
  tree_depth.reserve(static_cast<std::size_t>(n_trees));
  // Runs inside the constructor, so it may use only members set by now: the arrays and n_features,
  // but not walk_nodes, which is filled from the validated links below.
  for (std::int64_t t = 0; t < n_trees; ++t) tree_depth.push_back(validate_tree(*this, t, visited, stack));
  walk_nodes.resize(static_cast<std::size_t>(n_nodes));
  for (std::int64_t t = 0; t < n_trees; ++t) {
    for (std::int64_t g = tree_offsets[t]; g < tree_offsets[t + 1]; ++g) {
      const bool leaf = left_child[g] == -1;
      // Leaves get column 0 because the walk loads a row value even for a row resting at a leaf;
      // n_features >= 1 makes that column exist.
      walk_nodes[g] = {leaf ? -1 : static_cast<std::int32_t>(tree_offsets[t] + left_child[g]), leaf ? 0 : feature[g],
                       forest_order_key<false>(threshold[g])};
    }
  }
}

template <bool RF_INPUT>
void HostGroveForest::predict_into(const float* rows, float* output, std::int64_t n_rows, std::int64_t features,
                                   std::int64_t outputs, std::int64_t requested_workers, bool shared) const {
  if (features != n_features || outputs != num_outputs) {
    throw Refusal("resident forest dimensions differ from prepared snapshot");
  }
  if (n_rows < 0 || n_rows > kInt32Max / n_features || n_rows > kInt32Max / num_outputs) {
    throw Refusal("resident forest prediction dimensions exceed Int32");
  }
  if (n_rows == 0) return;
  // Output over the rows: every row task would read rows another one is storing.
  const PlacedScope scope(shared);
  const float divisor = flush(static_cast<float>(n_trees));
  const std::int64_t tasks = scope.shared() ? 1 : forest_row_tasks(n_rows, requested_workers);
  // Rounded up, so the last tasks may get a short chunk or none: 65537 rows over 1024 tasks give
  // chunks of 65, task 1008 takes the last 17 rows and later tasks are empty. The min calls in the
  // task handle this.
  const std::int64_t chunk = (n_rows + tasks - 1) / tasks;
  // One slot per task, so no two tasks write the same element and no lock is needed.
  std::vector<std::int64_t> flags(static_cast<std::size_t>(tasks), 0);
  const std::int64_t no = num_outputs;

  auto task = [&](std::int64_t c) {
    const std::int64_t r0 = std::min(c * chunk, n_rows);
    const std::int64_t r1 = std::min(r0 + chunk, n_rows);
    // The whole chunk is checked before the task's first store, so a bad last row also keeps the
    // earlier rows of the chunk unwritten.
    for (std::int64_t i = r0 * n_features; i < r1 * n_features; ++i) {
      if (nonfinite(rows[i])) {
        flags[c] = 1;
        return;
      }
    }
    // lanes[i][j][k]: row i of the block, lane j, output k.
    const std::int64_t block = forest_row_block(kLanes * no);
    std::vector<float> lanes(static_cast<std::size_t>(block * kLanes * no));
    for (std::int64_t b0 = r0; b0 < r1; b0 += block) {
      const std::int64_t b1 = std::min(b0 + block, r1);
      std::fill(lanes.begin(), lanes.end(), 0.0f);
      for (std::int64_t t = 0; t < n_trees; ++t) {
        // With 40 trees, lanes 0 to 7 hold two trees each and lanes 8 to 31 one. The order of
        // additions for a row depends only on the tree order, so the split into tasks and blocks
        // does not affect its result.
        const std::int64_t lane = t % kLanes;
        for (std::int64_t r = b0; r < b1; r += kWalkBlock) {
          const std::int64_t nb = std::min(kWalkBlock, b1 - r);
          std::int32_t at[kWalkBlock];
          std::fill(at, at + kWalkBlock, static_cast<std::int32_t>(tree_offsets[t]));
          // Every path ends within the tree's depth; a row at a leaf stays there, branch-free.
          for (std::int32_t step = 0; step < tree_depth[t]; ++step) {
            for (std::int64_t i = 0; i < nb; ++i) {
              const WalkNode node = walk_nodes[at[i]];
              const float x = rows[(r + i) * n_features + node.column];
              const std::int32_t next = node.left + (node.key < forest_order_key<RF_INPUT>(x) ? 1 : 0);
              // At a leaf `next` is meaningless and discarded, which keeps the row in place until
              // the deepest path of the tree is done.
              at[i] = node.left == -1 ? at[i] : next;
            }
          }
          for (std::int64_t i = 0; i < nb; ++i) {
            float* a = lanes.data() + ((r - b0 + i) * kLanes + lane) * no;
            const float* leaf = leaf_values.data() + std::int64_t{at[i]} * no;
            for (std::int64_t k = 0; k < no; ++k) a[k] = flush(flush(a[k]) + flush(leaf[k]));
          }
        }
      }
      for (std::int64_t r = b0; r < b1; ++r) {
        float* row_lanes = lanes.data() + (r - b0) * kLanes * no;
        // First lanes 16 to 31 are added onto 0 to 15, then 8 to 15 onto 0 to 7, until lane 0
        // holds the sum. Lanes left empty by a small forest add zero.
        for (int h = kLanes / 2; h >= 1; h /= 2) {
          for (int j = 0; j < h; ++j) {
            float* a = row_lanes + j * no;
            const float* b = row_lanes + (j + h) * no;
            for (std::int64_t k = 0; k < no; ++k) a[k] = flush(flush(a[k]) + flush(b[k]));
          }
        }
        // Stored only after all trees have read the block's rows, so an output laid exactly over
        // rows of its own length does not disturb the walk.
        for (std::int64_t k = 0; k < no; ++k) output[r * no + k] = flush(flush(row_lanes[k]) / divisor);
      }
    }
    for (std::int64_t i = r0 * no; i < r1 * no; ++i) {
      if (nonfinite(output[i])) {
        flags[c] = 2;
        return;
      }
    }
  };
  host_parallelize(task, tasks);
  for (const std::int64_t flag : flags) {
    if (flag != 0) throw Refusal(kNotFinite);
  }
}

// The template is defined in this source file, so other translation units can link only against
// these two instantiations.
template void HostGroveForest::predict_into<true>(const float*, float*, std::int64_t, std::int64_t, std::int64_t,
                                                  std::int64_t, bool) const;
template void HostGroveForest::predict_into<false>(const float*, float*, std::int64_t, std::int64_t, std::int64_t,
                                                   std::int64_t, bool) const;

std::int64_t HostGroveRegistry::prepare(HostGroveForest forest) {
  // Tested before the increment, which would otherwise overflow a signed integer; INT64_MAX itself
  // is therefore never handed out.
  if (next_handle == INT64_MAX) throw Refusal("resident forest handle space exhausted");
  const std::int64_t handle = next_handle++;
  forests.emplace(handle, std::make_unique<const HostGroveForest>(std::move(forest)));
  return handle;
}

void HostGroveRegistry::release(std::int64_t handle) {
  // Erasing destroys the forest, so pointers obtained from find() for this handle dangle
  // afterwards.
  if (forests.erase(handle) == 0) throw Refusal("unknown or released resident forest handle");
}

const HostGroveForest* HostGroveRegistry::find(std::int64_t handle) const {
  const auto it = forests.find(handle);
  // The pointer is borrowed. Later prepare() calls leave it valid, since the map holds the forest
  // through a unique_ptr.
  return it == forests.end() ? nullptr : it->second.get();
}

HostGroveRegistry& host_grove_registry(const char* name) { return named_global<HostGroveRegistry>(name); }

}  // namespace deruzo::core
