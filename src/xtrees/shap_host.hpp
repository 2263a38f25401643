#pragma once
// Path-dependent Tree SHAP over flat forests: preparation from background rows (node covers
// and expected values), the per-row values in chunks, and the registry of prepared forests.
//
// Flat forest: tree offsets (int32, n_trees + 1), split column (int32, n_nodes), threshold
// (float32, n_nodes), left child (int32, n_nodes, tree-local, -1 a leaf, right child at
// left + 1), leaf values (float32, n_nodes x n_outputs). A row goes left when threshold >= x
// (NaN right); both are read with subnormals as zeros of their sign. All float32 arithmetic
// flushes every result, in fixed orders, so the bits do not depend on the worker count.
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/flat_forest_arrays.hpp"

namespace deruzo::xtrees::shap_host {

// The five caller arrays of a flat forest, in order.
using FlatForest = core::FlatForestArrays;

// Malformed-tree reasons (meta[2]).
inline constexpr std::int32_t kBadSplit = 1;      // construction: bad child or column
inline constexpr std::int32_t kParentCycle = 2;   // parent links do not reach a root
inline constexpr std::int32_t kRouteBadSplit = 3; // a background route meets a bad split
inline constexpr std::int32_t kRouteTooLong = 4;  // a background route outruns its tree
inline constexpr std::int32_t kPathFull = 5;      // more distinct features than the path width
inline constexpr std::int32_t kNoSlot = 6;        // a path feature without a slot below sl

// Refuses, reading only tree_offsets, unless offsets[0] = 0, offsets[n_trees] = n_nodes and
// every tree spans at least one node ("x_trees tree_shap: tree_offsets must start at 0 and
// end at n_nodes", then the forest host's prefix-scan text naming the first bad tree).
// Everything below trusts the offsets only after this check.
void check_offsets(const std::int32_t* offsets, std::int64_t n_trees, std::int64_t n_nodes);

// Parent links, per-tree feature slots and the three counters of one forest.
// parent: max(N, 1) tree-local parents (-1 a root or a node no accepted split names);
// slot: max(T*F, 1), slot[t*F + f] = rank of f among tree t's split features, -1 if unused;
// meta: [largest slot count, largest depth, last malformed-tree reason], read and written
// through atomic_ref by the parallel passes.
struct _HostForest {
  std::vector<std::int32_t> parent;
  std::vector<std::int32_t> slot;
  std::vector<std::int32_t> meta;
  _HostForest() = default;
  // Checked offsets required. Records reason 1 for a rejected split; never throws.
  _HostForest(const FlatForest& forest, std::int64_t n_features, std::int64_t n_trees, std::int64_t n_nodes);
  std::int32_t reason() const;
  void set_reason(std::int32_t code);
};

// Preparation over n_rows background rows (row-major, n_rows x F): covers (int32, n_nodes,
// overwritten), the per-tree expected values added into expected (float32, O, in tree
// order), meta_out (int32, 3) = [slot count, largest depth, 0]. The offsets are checked
// before anything is written. A malformed tree raises "x_trees tree_shap: malformed tree
// (reason <code>)" after cover and expected are written, leaving meta_out untouched; the
// reason is the last detection in the order construction, depth pass, cover pass (items in
// (tree, row) order). Callers pass 1 <= n_rows < 2^24 and positive counts.
void shap_prepare(const FlatForest& forest, const float* ts, const float* background, std::int32_t* cover,
                  float* expected, std::int32_t* meta_out, std::int64_t n_rows, std::int64_t n_features,
                  std::int64_t n_trees, std::int64_t n_outputs, std::int64_t n_nodes);

// Per-feature contributions phi (float32, n_rows x F x O, every entry overwritten) of rows
// (n_rows x F) for a forest prepared with covers `cover` and scales `ts`. sl is the slot
// count (below 1 acts as 1, above F as F); width is the path width, one of 8, 16, ..., 256.
// Offsets checked before anything is built or written; reasons 1, 2 (a parent cycle), 5 and
// 6 raise the malformed-tree message after every chunk is written.
void tree_shap_values(const FlatForest& forest, const float* ts, const std::int32_t* cover, const float* rows,
                      float* out, std::int64_t n_rows, std::int64_t n_features, std::int64_t n_trees,
                      std::int64_t n_outputs, std::int64_t n_nodes, std::int64_t sl, std::int64_t width);

// The value computation on an already built forest; returns the reason (0 = none). Where
// out meets none of the inputs it takes the tables form when that form applies, else the
// chunked per-row form; both give the same bits.
std::int32_t _tree_shap_values_on(_HostForest& host, const FlatForest& forest, const float* ts,
                                  const std::int32_t* cover, const float* rows, float* out, std::int64_t n_rows,
                                  std::int64_t n_features, std::int64_t n_trees, std::int64_t n_outputs,
                                  std::int64_t sl, std::int64_t width);

// The chunked per-row form: each (group of rows, tree) item walks every leaf's path for its
// rows, chunk by chunk (every chunk's rows read before its outputs are written).
std::int32_t _tree_shap_direct(_HostForest& host, const FlatForest& forest, const float* ts,
                               const std::int32_t* cover, const float* rows, float* out, std::int64_t n_rows,
                               std::int64_t n_features, std::int64_t n_trees, std::int64_t n_outputs,
                               std::int64_t sl, std::int64_t width);

// The tables form, for inputs apart from out: each leaf's shares per pattern of one
// fractions, then each row's pattern entries added in the per-row form's order. Returns
// false, writing nothing, where it does not apply (fewer than 256 rows, patterns costlier
// than rows, a path the per-row form would end with a reason, over 12 path features, a
// tree whose tables outgrow 16 MiB).
bool _tree_shap_tables(_HostForest& host, const FlatForest& forest, const float* ts, const std::int32_t* cover,
                       const float* rows, float* out, std::int64_t n_rows, std::int64_t n_features,
                       std::int64_t n_trees, std::int64_t n_outputs, std::int64_t sl, std::int64_t width);

// Runs task(0 .. items - 1): one inline pass when items < 2 or items * cost < 2^17, else
// min(workers, items, items * cost / 2^16, 1024) tasks of ceil(items / n) items each.
template <class Task>
void _tasks_over(Task&& task, std::int64_t items, std::int64_t cost);
std::int64_t _task_count(std::int64_t items, std::int64_t cost);

// A prepared forest kept between calls: owned copies of the five arrays, scales, covers
// and its _HostForest. values() runs the value computation on them; reason 1 of the
// construction stays, reasons of an earlier values() call do not carry over.
struct _CachedHostShap {
  std::vector<std::int32_t> offsets, colid, left;
  std::vector<float> quesval, leaves, ts;
  std::vector<std::int32_t> cover;
  _HostForest host;
  std::int64_t n_features = 0, n_trees = 0, n_outputs = 0;
  std::int32_t built_reason = 0;
  std::int32_t values(const float* rows, float* out, std::int64_t n_rows, std::int64_t sl, std::int64_t width);
};

// The process-wide registry of prepared forests, by handle. Only the interpreter lock
// guards it.
struct _HostShapCache {
  std::unordered_map<std::int64_t, _CachedHostShap> entries;
  std::int64_t next = 1;
};
// Get-or-create the registry "DizuTreesT44HostCache" of the runtime's named globals.
_HostShapCache& shap_cache();

// "x_trees tree_shap: malformed tree (reason <code>)".
[[noreturn]] void raise_malformed(std::int32_t code);

}  // namespace deruzo::xtrees::shap_host

#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::xtrees::shap_host {

template <class Task>
void _tasks_over(Task&& task, std::int64_t items, std::int64_t cost) {
  if (items < 1) return;
  core::parallel_split(items, _task_count(items, cost), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) task(i);
  });
}

}  // namespace deruzo::xtrees::shap_host
