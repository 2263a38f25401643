/*
 * Computes per-feature attributions for rows run through a tree ensemble on the host, passing each
 * float result through flush. shap_prepare routes background rows down the trees to count node
 * covers, adds cover-weighted leaf means to the expected outputs and reports sizes in meta_out;
 * tree_shap_values takes covers and sizes of that kind and fills out[row, feature, output]. Both
 * check the offsets first and then build a _HostForest, whose parent links, feature slots and
 * reason code the later passes share. The values come from precomputed leaf tables when rows, cost
 * and buffer layout allow it, otherwise from a chunked per-tree accumulation. A malformed node
 * records a reason while work goes on, and the throw comes at the end, when output buffers may
 * already be written.
 */
#include "xtrees/shap_host.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/forest_host_predict.hpp"
#include "core/isa.hpp"
#include "core/large_floats.hpp"
#include "core/vec_lanes.hpp"
#include "runtime/one_worker.hpp"
#include "xtrees/shap_tree.hpp"

namespace deruzo::xtrees::shap_host {

namespace {

// Each product, quotient and sum is flushed before it is used again, so the nesting and order of
// these calls are part of the result; regrouping them can change bits.
inline float fmul(float a, float b) { return flush(a * b); }
inline float fdiv(float a, float b) { return flush(a / b); }
inline float fadd(float a, float b) { return flush(a + b); }

// Raises slot to v if v is larger. A failed exchange reloads cur, so the loop also ends once
// another worker has stored something at least as large. Relaxed order is enough for the value
// itself, but it publishes no other memory.
void atomic_max(std::int32_t& slot, std::int32_t v) {
  std::atomic_ref<std::int32_t> a(slot);
  std::int32_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void atomic_max64(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// The tree of every node, from the checked offsets (a node's tree is the last one whose
// start is at or below it).
struct Spans {
  const std::int32_t* offsets;
  std::int64_t start(std::int64_t t) const { return offsets[t]; }
  std::int64_t size(std::int64_t t) const { return std::int64_t{offsets[t + 1]} - offsets[t]; }
  // The search covers the starts of trees 1 to n_trees - 1, so the result stays in [0, n_trees)
  // and needs at least one tree. With offsets {0, 3, 8}, node 2 gives tree 0 and node 3 gives tree
  // 1.
  std::int64_t tree_of(std::int64_t g, std::int64_t n_trees) const {
    const std::int32_t* first = offsets;
    const std::int32_t* last = offsets + n_trees;
    return (std::upper_bound(first + 1, last, static_cast<std::int32_t>(g)) - first) - 1;
  }
};

}  // namespace

void raise_malformed(std::int32_t code) {
  throw Refusal("x_trees tree_shap: malformed tree (reason " + std::to_string(code) + ")");
}

// Must run before anything indexes by an offset: Spans and _HostForest do no bounds checks on
// offsets themselves.
void check_offsets(const std::int32_t* offsets, std::int64_t n_trees, std::int64_t n_nodes) {
  core::check_offset_ends("x_trees tree_shap", offsets, n_trees, n_nodes);
  for (std::int64_t t = 0; t < n_trees; ++t) core::_tree_span(offsets, t, n_nodes);
}

// Builds tree-local parent links (-1 for a root or a node no valid split names) and a slot per
// (tree, feature). The first pass marks used features with 1, the second turns the marks into
// numbers. meta holds the largest slot count of a tree, the deepest node and the reason code; the
// depth is filled in later by shap_prepare.
_HostForest::_HostForest(const FlatForest& forest, std::int64_t n_features, std::int64_t n_trees,
                         std::int64_t n_nodes)
    : parent(static_cast<std::size_t>(std::max<std::int64_t>(n_nodes, 1)), -1),
      slot(static_cast<std::size_t>(std::max<std::int64_t>(n_trees * n_features, 1)), 0),
      meta(3, 0) {
  const Spans spans{forest.tree_offsets};
  const std::int64_t F = n_features;
  for (std::int64_t t = 0; t < n_trees; ++t) {
    const std::int64_t start = spans.start(t), size = spans.size(t);
    for (std::int64_t g = start; g < start + size; ++g) {
      const std::int64_t L = forest.left_child[g];
      if (L == -1) continue;
      const std::int64_t c = forest.feature[g];
      // The right child is L + 1, so both must lie inside the tree, and 0 is refused because the
      // root is nobody's child. In a tree of 3 nodes L = 1 passes and L = 2 does not. These tests
      // keep the three writes below within this tree's entries. If two splits name the same child,
      // the later one keeps the link.
      if (L > 0 && L + 1 < size && c >= 0 && c < F) {
        parent[static_cast<std::size_t>(start + L)] = static_cast<std::int32_t>(g - start);
        parent[static_cast<std::size_t>(start + L + 1)] = static_cast<std::int32_t>(g - start);
        slot[static_cast<std::size_t>(t * F + c)] = 1;
      } else {
        meta[2] = kBadSplit;
      }
    }
  }
  for (std::int64_t t = 0; t < n_trees; ++t) {
    std::int32_t used = 0;
    for (std::int64_t f = 0; f < F; ++f) {
      std::int32_t& s = slot[static_cast<std::size_t>(t * F + f)];
      // Slots follow ascending feature order and are dense within a tree: with 5 features of which
      // 1 and 4 are used, the row becomes -1, 0, -1, -1, 1 and used ends at 2.
      s = s != 0 ? used++ : -1;
    }
    atomic_max(meta[0], used);
  }
}

std::int32_t _HostForest::reason() const {
  return std::atomic_ref<const std::int32_t>(meta[2]).load(std::memory_order_relaxed);
}

// A plain store, so the latest reason replaces an earlier one. It is atomic because workers of one
// pass may record reasons at the same time.
void _HostForest::set_reason(std::int32_t code) {
  std::atomic_ref<std::int32_t>(meta[2]).store(code, std::memory_order_relaxed);
}

// Small jobs stay on one task: fewer than 2 items, or less than 131072 units of work. Otherwise
// each task should carry at least 65536 units. 1000 items of cost 1000 make 1000000 units, so at
// most 15 tasks, or 8 with 8 workers. The product saturates, so a huge job cannot wrap round to a
// small one.
std::int64_t _task_count(std::int64_t items, std::int64_t cost) {
  const std::int64_t work = core::host_sat_mul(items, cost);
  if (items < 2 || work < (std::int64_t{1} << 17)) return 1;
  std::int64_t workers = core::host_predict_threads_requested();
  if (workers == 0) workers = runtime::worker_core_count();
  return std::max<std::int64_t>(
      1, std::min({std::max<std::int64_t>(workers, 1), items, work / 65536, std::int64_t{1024}}));
}

// The passes depend on their order: depths need the parent links, and expected values need the
// finished covers. expected is read as well as written, the caller's values being the starting
// point of the sums. meta_out is stored only if no reason was recorded, whereas cover and expected
// are written either way. N / T requires at least one tree.
void shap_prepare(const FlatForest& forest, const float* ts, const float* background, std::int32_t* cover,
                  float* expected, std::int32_t* meta_out, std::int64_t n_rows, std::int64_t n_features,
                  std::int64_t n_trees, std::int64_t n_outputs, std::int64_t n_nodes) {
  check_offsets(forest.tree_offsets, n_trees, n_nodes);
  _HostForest host(forest, n_features, n_trees, n_nodes);
  const Spans spans{forest.tree_offsets};
  const std::int64_t F = n_features, T = n_trees, O = n_outputs, N = n_nodes;
  const std::int64_t mean_nodes = std::max<std::int64_t>(1, N / T);

  // Depth pass: every node walks to its root, bounded by its tree's size (a cycle of
  // parent links records reason 2 instead of looping).
  std::fill(cover, cover + N, 0);
  core::parallel_work(N, 8, [&](std::int64_t b, std::int64_t e) {
    std::int32_t deepest = 0;
    for (std::int64_t g = b; g < e; ++g) {
      const std::int64_t t = spans.tree_of(g, T);
      const std::int64_t start = spans.start(t), size = spans.size(t);
      std::int64_t depth = 0;
      std::int32_t p = host.parent[static_cast<std::size_t>(g)];
      bool cycle = false;
      while (p != -1) {
        // A path without a repeat in a tree of size nodes has at most size - 1 links, so a parent
        // still left after size steps proves a cycle.
        if (depth >= size) {
          cycle = true;
          break;
        }
        ++depth;
        p = host.parent[static_cast<std::size_t>(start + p)];
      }
      if (cycle) {
        host.set_reason(kParentCycle);
      } else {
        deepest = std::max(deepest, static_cast<std::int32_t>(depth));
      }
    }
    atomic_max(host.meta[1], deepest);
  });

  // Cover pass over (tree, row) items, trees outer. Covers are integer counts, so the
  // order of the increments does not matter; the reason kept is that of the last item in
  // item order that found one (item * 8 + code under an atomic maximum).
  std::atomic<std::int64_t> last_route_fault{-1};
  // Item u is tree u / n_rows and row u % n_rows, which is what lets the fault encoding rank items
  // by tree first and row second.
  core::parallel_work(core::host_sat_mul(n_rows, T), mean_nodes, [&](std::int64_t b, std::int64_t e) {
    std::int64_t fault = -1;
    for (std::int64_t u = b; u < e; ++u) {
      const std::int64_t t = u / n_rows, r = u - t * n_rows;
      const std::int64_t start = spans.start(t), size = spans.size(t);
      const float* x = background + r * F;
      std::int64_t node = 0, descents = 0;
      for (;;) {
        const std::int64_t g = start + node;
        // Atomic because different rows walk the same tree on different workers, and all of them
        // pass through its root.
        std::atomic_ref<std::int32_t>(cover[g]).fetch_add(1, std::memory_order_relaxed);
        const std::int64_t L = forest.left_child[g];
        if (L == -1) break;
        const std::int64_t c = forest.feature[g];
        // Repeats the constructor's range tests, since the walk reads the raw forest: they must
        // come before x[c] is read and before node moves to a child.
        if (L <= 0 || c < 0 || c >= F || L + 1 >= size) {
          fault = u * 8 + kRouteBadSplit;
          break;
        }
        // A value equal to the threshold goes left. Both sides are flushed, so the comparison sees
        // the same kind of numbers as the arithmetic does.
        node = flush(forest.threshold[g]) >= flush(x[c]) ? L : L + 1;
        // More descents than the tree has nodes means that some node was visited twice; without
        // this bound a looping child link would hold the worker forever.
        if (++descents > size) {
          fault = u * 8 + kRouteTooLong;
          break;
        }
      }
    }
    if (fault >= 0) atomic_max64(last_route_fault, fault);
  });
  // Item 5 with a code of 3 would be stored as 43, which outranks whatever item 4 found, and 43 %
  // 8 gives the 3 back. Codes must therefore stay below 8. A route fault replaces a reason
  // recorded by the earlier passes.
  if (last_route_fault.load() >= 0) host.set_reason(static_cast<std::int32_t>(last_route_fault.load() % 8));

  // Expected value per (tree, output): ts x the cover-weighted mean of the leaf values.
  std::vector<float> E(static_cast<std::size_t>(std::max<std::int64_t>(T * O, 1)), 0.0f);
  core::parallel_work(T * O, mean_nodes, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t c = b; c < e; ++c) {
      const std::int64_t t = c / O, o = c - t * O;
      const std::int64_t start = spans.start(t), end = start + spans.size(t);
      const std::int32_t root = cover[start];
      float acc = 0.0f;
      // A root cover of 0 means no background row was counted; the tree then contributes 0 instead
      // of dividing by zero.
      if (root != 0) {
        const float w = flush(ts[t]);
        for (std::int64_t i = start; i < end; ++i) {
          if (forest.left_child[i] != -1) continue;
          // A leaf reached by 2 of 8 rows has frac 0.25, so a leaf value of 4 with a tree scale of
          // 1 adds 1 to the sum.
          const float frac = fdiv(static_cast<float>(cover[i]), static_cast<float>(root));
          acc = fadd(acc, fmul(w, fmul(flush(forest.leaf_values[i * O + o]), frac)));
        }
      }
      E[static_cast<std::size_t>(c)] = acc;
    }
  });
  // Trees are added serially in index order, so the float rounding does not depend on how the work
  // above was split.
  for (std::int64_t o = 0; o < O; ++o) {
    float v = flush(expected[o]);
    for (std::int64_t t = 0; t < T; ++t) v = fadd(v, E[static_cast<std::size_t>(t * O + o)]);
    expected[o] = v;
  }

  if (host.reason() != 0) raise_malformed(host.reason());
  meta_out[0] = host.meta[0];
  meta_out[1] = host.meta[1];
  meta_out[2] = host.meta[2];
}

namespace {

using detail::Chunk;
// One item's step over its group (groups of `lanes` rows), with the task's scratch.
using TreeFn = void (*)(const Chunk&, std::int64_t, std::int64_t, float*);

// fn and lanes belong together: the caller forms row groups and sizes the scratch xs from lanes.
struct TreeForm {
  TreeFn fn;
  std::int64_t lanes;
};

template <int W>
void narrow_tree(const Chunk& k, std::int64_t groups, std::int64_t m, float* xs) {
  detail::tree_item<core::Lanes8, W>(k, groups, m, xs);
}

// Turns the run-time width into a compile-time one. A width that is not listed runs the 256 form.
TreeFn narrow_form(std::int64_t width) {
  switch (width) {
    case 8: return &narrow_tree<8>;
    case 16: return &narrow_tree<16>;
    case 32: return &narrow_tree<32>;
    case 64: return &narrow_tree<64>;
    case 128: return &narrow_tree<128>;
    default: return &narrow_tree<256>;
  }
}

// The sixteen-lane form where the host runs AVX-512 kernels; both give the same bits.
TreeForm tree_form(std::int64_t width) {
  if (core::wide_kernels()) return {detail::wide_tree_form(width), 16};
  return {narrow_form(width), 8};
}

}  // namespace

namespace {

using detail::PlanHop;
using detail::PlanLeaf;
using detail::TreePlan;

// Below this many rows the shares are computed per row: a leaf's 2^n_el patterns would
// cost more than its rows.
constexpr std::int64_t kTableMinRows = 256;
// Floats of leaf tables held at once (16 MiB); trees are taken in batches that fit.
constexpr std::int64_t kTableBudget = std::int64_t{1} << 22;

// Tree t's leaf paths as tree_item walks them, or usable = false where tree_item would
// record a reason (a cycle, a full path, a feature without a slot below sl) or a path holds
// more than kTableElements features.
TreePlan plan_tree(const FlatForest& fo, const _HostForest& host, const std::int32_t* cover, std::int64_t t,
                   std::int64_t F, std::int64_t O, std::int64_t sl, std::int64_t width) {
  // A leaf's table doubles with each distinct feature on its path, hence this cap; it is also the
  // fixed size of the two arrays that collect the path.
  constexpr int KE = detail::kTableElements;
  TreePlan tp;
  const std::int64_t start = fo.tree_offsets[t], end = fo.tree_offsets[t + 1], size = end - start;
  const std::int32_t* parent = host.parent.data();
  const std::int32_t* slot = host.slot.data() + t * F;
  // Maps a tree-local node to its entry in split_col and split_thr, so a split shared by many
  // leaves is stored once.
  std::vector<std::int32_t> split_of(static_cast<std::size_t>(size), -1);
  std::int32_t raw_f[KE];
  float raw_z[KE];
  for (std::int64_t g = start; g < end; ++g) {
    if (fo.left_child[g] != -1) continue;
    std::int32_t p = parent[g];
    // A leaf without a parent, such as a single-node tree, has no split on its path and so gets no
    // plan entry.
    if (p == -1) continue;
    const std::int32_t hop0 = static_cast<std::int32_t>(tp.hops.size());
    int i = 0;
    bool full = false;
    std::int64_t c = g - start;
    std::int32_t child_cover = cover[g];
    std::int64_t hops = 0;
    for (;;) {
      if (++hops > size) {
        tp.usable = false;
        return tp;
      }
      const std::int64_t q = start + p;
      const std::int32_t qc = cover[q];
      // The share of the parent's cover that went to this child: 2 of 8 gives 0.25. A parent with
      // no cover gives 0 and avoids the division.
      const float z = qc != 0 ? detail::fdiv1(static_cast<float>(child_cover), static_cast<float>(qc)) : 0.0f;
      const std::int32_t f = fo.feature[q];
      std::int32_t& split = split_of[static_cast<std::size_t>(p)];
      if (split < 0) {
        split = static_cast<std::int32_t>(tp.split_col.size());
        tp.split_col.push_back(f);
        tp.split_thr.push_back(flush(fo.threshold[q]));
      }
      // A feature met again on the path is merged into its first entry by multiplying the shares,
      // so 0.5 and 0.25 become 0.125. The path thus holds one element per distinct feature, and
      // fresh is all ones only on the hop that created it.
      int j = 0;
      while (j < i && raw_f[j] != f) ++j;
      const std::uint32_t fresh = j < i ? 0u : ~0u;
      if (j < i) {
        raw_z[j] = flush(z * raw_z[j]);
      } else {
        // Only a new feature can overflow the path; a repeated one still merges when it is full.
        // With width 8 the path is full at 7 features and an eighth makes the tree unusable.
        if (full || i == KE) {
          tp.usable = false;
          return tp;
        }
        raw_f[i] = f;
        raw_z[i] = z;
        ++i;
      }
      // The second field is 0 when the path comes from the left child and all ones otherwise. The
      // last holds the discovery index j for now, because the final bit needs the path's total
      // element count.
      tp.hops.push_back({split, fo.left_child[q] == c ? 0u : ~0u, fresh, j});
      full = i >= width - 1;
      c = p;
      child_cover = qc;
      p = parent[q];
      if (p == -1) break;
    }
    for (std::size_t h = static_cast<std::size_t>(hop0); h < tp.hops.size(); ++h) {
      // The walk runs from leaf to root but elements are stored in reverse, so the index is
      // mirrored: with i = 3, the feature found first gets bit 2. This must agree with the e loop
      // below, where element e has bit e - 1.
      tp.hops[h].bit = i - 1 - tp.hops[h].bit;
    }
    // The first hop (to the parent) apart; the parent's left leaf child comes just before.
    const PlanHop first = tp.hops[static_cast<std::size_t>(hop0)];
    // The erased hop belongs to the path just appended, so the hop ranges of earlier leaves do not
    // move, and hop0 now points at this leaf's second hop.
    tp.hops.erase(tp.hops.begin() + hop0);
    const std::int64_t up = start + parent[g];
    // A twin shares every hop above the parent with the leaf planned just before it. The parent
    // comparison matters where two splits name the same child, since the link array keeps only one
    // of them.
    const bool twin = !tp.leaves.empty() && tp.leaves.back().g == g - 1 && fo.left_child[up] == g - 1 - start &&
                      parent[g - 1] == parent[g];
    PlanLeaf lf{g, i, first, twin ? 1 : 0, hop0, static_cast<std::int32_t>(tp.hops.size()) - hop0,
                static_cast<std::int32_t>(tp.el_z.size()), 0u, 0};
    for (int e = 1; e <= i; ++e) {
      const std::int64_t s = slot[raw_f[i - e]];
      // The slot later selects a position among sl, so an unused feature (-1) or a slot beyond the
      // caller's count rejects the whole tree.
      if (s < 0 || s >= sl) {
        tp.usable = false;
        return tp;
      }
      tp.el_z.push_back(raw_z[i - e]);
      tp.el_slot.push_back(static_cast<std::int32_t>(s));
      if (raw_z[i - e] == 0.0f) lf.zero_bits |= 1u << (e - 1);
    }
    tp.leaves.push_back(lf);
    // One float per element, pattern and output: 3 elements and 2 outputs take 3 * 8 * 2 = 48.
    tp.table_floats += i * (std::int64_t{1} << i) * O;
  }
  return tp;
}

// Compares half-open byte ranges, so buffers that merely touch do not meet. It works on integers
// because ordering pointers into unrelated objects is unspecified.
bool ranges_meet(const void* a, std::int64_t a_bytes, const void* b, std::int64_t b_bytes) {
  const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + static_cast<std::uintptr_t>(b_bytes) && y < x + static_cast<std::uintptr_t>(a_bytes);
}

struct TablesForm {
  void (*leaf)(const TreePlan&, const PlanLeaf&, const float*, std::int64_t, float, float*);
  void (*rows)(const detail::TableRows&, std::int64_t, std::int64_t, std::int64_t, std::int64_t);
  std::int64_t lanes;
};

TablesForm tables_form() {
  if (core::wide_kernels()) return {&detail::wide_leaf_table, &detail::wide_table_rows, 16};
  return {&detail::leaf_table<core::Lanes8>, &detail::table_rows<core::Lanes8>, 8};
}

}  // namespace

// Returns false to decline. Each such return comes before the first store to out and leaves the
// host's reason alone, so the caller can start over with the direct form.
bool _tree_shap_tables(_HostForest& host, const FlatForest& forest, const float* ts, const std::int32_t* cover,
                       const float* rows, float* out, std::int64_t n_rows, std::int64_t n_features,
                       std::int64_t n_trees, std::int64_t n_outputs, std::int64_t sl, std::int64_t width) {
  const std::int64_t F = n_features, T = n_trees, O = n_outputs;
  sl = std::min(std::max<std::int64_t>(sl, 1), F);
  if (n_rows < kTableMinRows) return false;
  const std::int64_t tree_cost = 8 * std::max<std::int64_t>(1, std::int64_t{forest.tree_offsets[T]} / T);
  std::vector<TreePlan> plans(static_cast<std::size_t>(T));
  std::atomic<bool> usable{true};
  core::parallel_split(T, _task_count(T, tree_cost), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) {
      plans[static_cast<std::size_t>(t)] = plan_tree(forest, host, cover, t, F, O, sl, width);
      // One unusable tree makes the whole forest decline. Workers write separate plans and can
      // only lower the shared flag, so relaxed order suffices until it is read after the split.
      if (!plans[static_cast<std::size_t>(t)].usable) usable.store(false, std::memory_order_relaxed);
    }
  });
  if (!usable.load()) return false;
  std::int64_t patterns = 0, leaves = 0, max_splits = 0;
  for (const TreePlan& tp : plans) {
    if (tp.table_floats > kTableBudget) return false;
    for (const PlanLeaf& lf : tp.leaves) patterns += std::int64_t{1} << lf.n_el;
    leaves += static_cast<std::int64_t>(tp.leaves.size());
    max_splits = std::max(max_splits, static_cast<std::int64_t>(tp.split_col.size()));
  }
  // Tables must average at most half as many patterns per leaf as there are rows. With 256 rows,
  // leaves of 7 features (128 patterns) pass and leaves of 8 (256 patterns) are refused.
  if (core::host_sat_mul(patterns, 2) > core::host_sat_mul(n_rows, leaves)) return false;

  // Batches of whole trees whose tables fit the budget (one tree at least).
  std::vector<std::int64_t> batch_end;
  std::int64_t batch_floats = 0, most_floats = 0;
  for (std::int64_t t = 0; t < T; ++t) {
    TreePlan& tp = plans[static_cast<std::size_t>(t)];
    // Table positions restart at 0 in each batch because the batches reuse one buffer, sized for
    // the largest. Trees of 3000000, 1000000 and 2000000 floats close the first batch after the
    // second tree, as the third would pass 4194304.
    if (batch_floats > 0 && batch_floats + tp.table_floats > kTableBudget) {
      batch_end.push_back(t);
      batch_floats = 0;
    }
    for (PlanLeaf& lf : tp.leaves) {
      lf.table_at = batch_floats;
      batch_floats += lf.n_el * (std::int64_t{1} << lf.n_el) * O;
    }
    most_floats = std::max(most_floats, batch_floats);
  }
  batch_end.push_back(T);

  const TablesForm form = tables_form();
  const std::int64_t LW = form.lanes, groups = (n_rows + LW - 1) / LW;
  std::vector<float> tables = core::large_zeros(most_floats + detail::kTablePad);
  // Holds results by group, then feature and output, then lane. It lives across all batches and is
  // copied to out once, after the last.
  std::vector<float> outacc = core::large_zeros(groups * F * O * LW);
  const detail::TableRows tr{plans, host.slot.data(), tables.data(), rows, outacc.data(), n_rows, F, O, sl, max_splits};
  std::vector<std::pair<std::int32_t, std::int32_t>> items;
  std::int64_t t0 = 0;
  for (const std::int64_t t1 : batch_end) {
    items.clear();
    std::int64_t batch_steps = 0;  // per group: hops, elements and leaf overhead
    for (std::int64_t t = t0; t < t1; ++t) {
      const TreePlan& tp = plans[static_cast<std::size_t>(t)];
      const std::int64_t nl = static_cast<std::int64_t>(tp.leaves.size());
      for (std::int64_t l = 0; l < nl; ++l) {
        items.emplace_back(static_cast<std::int32_t>(t), static_cast<std::int32_t>(l));
      }
      batch_steps += static_cast<std::int64_t>(tp.hops.size() + tp.el_z.size()) + 2 * nl;
    }
    const std::int64_t n_items = static_cast<std::int64_t>(items.size());
    // All tables of the batch must be filled before the row step below reads them, and the next
    // batch overwrites them. Each leaf writes its own region from table_at, so leaves can run in
    // parallel.
    core::parallel_split(n_items, _task_count(n_items, 4096), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t u = b; u < e; ++u) {
        const auto [t, l] = items[static_cast<std::size_t>(u)];
        const TreePlan& tp = plans[static_cast<std::size_t>(t)];
        const PlanLeaf& lf = tp.leaves[static_cast<std::size_t>(l)];
        form.leaf(tp, lf, forest.leaf_values, O, flush(ts[t]), tables.data() + lf.table_at);
      }
    });
    const std::int64_t group_cost = 128 * std::max<std::int64_t>(batch_steps, 1);
    core::parallel_split(groups, _task_count(groups, group_cost),
                         [&](std::int64_t b, std::int64_t e) { form.rows(tr, t0, t1, b, e); });
    t0 = t1;
  }
  _tasks_over(
      [&](std::int64_t r) {
        // Row r sits in lane r % LW of group r / LW: with 8 lanes, row 19 is lane 3 of group 2.
        // Padding lanes of a short last group are not copied.
        const float* src = outacc.data() + (r / LW) * F * O * LW + r % LW;
        float* dst = out + r * F * O;
        for (std::int64_t jo = 0; jo < F * O; ++jo) dst[jo] = src[jo * LW];
      },
      n_rows, F * O);
  return true;
}

std::int32_t _tree_shap_values_on(_HostForest& host, const FlatForest& forest, const float* ts,
                                  const std::int32_t* cover, const float* rows, float* out, std::int64_t n_rows,
                                  std::int64_t n_features, std::int64_t n_trees, std::int64_t n_outputs,
                                  std::int64_t sl, std::int64_t width) {
  // The tables form reads its inputs while it writes: only where out meets none of them.
  const std::int64_t T = n_trees, N = forest.tree_offsets[T], out_bytes = n_rows * n_features * n_outputs * 4;
  const bool apart = n_rows >= kTableMinRows && !ranges_meet(out, out_bytes, rows, n_rows * n_features * 4) &&
                     !ranges_meet(out, out_bytes, ts, T * 4) && !ranges_meet(out, out_bytes, cover, N * 4) &&
                     !ranges_meet(out, out_bytes, forest.tree_offsets, (T + 1) * 4) &&
                     !ranges_meet(out, out_bytes, forest.feature, N * 4) &&
                     !ranges_meet(out, out_bytes, forest.threshold, N * 4) &&
                     !ranges_meet(out, out_bytes, forest.left_child, N * 4) &&
                     !ranges_meet(out, out_bytes, forest.leaf_values, N * n_outputs * 4);
  if (apart &&
      _tree_shap_tables(host, forest, ts, cover, rows, out, n_rows, n_features, n_trees, n_outputs, sl, width)) {
    // The tables form records no reason, so this is whatever the host held before, for instance a
    // bad split found while it was built.
    return host.reason();
  }
  return _tree_shap_direct(host, forest, ts, cover, rows, out, n_rows, n_features, n_trees, n_outputs, sl, width);
}

std::int32_t _tree_shap_direct(_HostForest& host, const FlatForest& forest, const float* ts,
                               const std::int32_t* cover, const float* rows, float* out, std::int64_t n_rows,
                               std::int64_t n_features, std::int64_t n_trees, std::int64_t n_outputs,
                               std::int64_t sl, std::int64_t width) {
  const std::int64_t F = n_features, T = n_trees, O = n_outputs;
  // No slot reaches F, so a larger count changes nothing but the scratch size.
  sl = std::min(std::max<std::int64_t>(sl, 1), F);
  const std::int64_t per_row = T * O * sl;
  // Rows are taken in chunks so that bp stays within 33554432 floats, though one row is taken even
  // if it needs more. With 100 trees, 1 output and 10 slots a row needs 1000 floats, giving chunks
  // of up to 33554 rows.
  const std::int64_t C = std::max<std::int64_t>(1, std::min(n_rows, (std::int64_t{1} << 25) / per_row));
  std::vector<float> bp(static_cast<std::size_t>(per_row * C), 0.0f);
  const TreeForm form = tree_form(width);
  const std::int64_t tree_cost = 64 * std::max<std::int64_t>(1, std::int64_t{forest.tree_offsets[T]} / T);
  const std::int32_t* slot = host.slot.data();

  for (std::int64_t r0 = 0; r0 < n_rows; r0 += C) {
    const std::int64_t rc = std::min(C, n_rows - r0);
    const Chunk k{forest, host, cover, ts, rows + r0 * F, bp.data(), rc, sl, F, O};
    // Tasks as for rc x T items; each runs whole groups of rows of one tree.
    const std::int64_t groups = (rc + form.lanes - 1) / form.lanes;
    const std::int64_t items = groups * T;
    // The count is estimated from rows times trees but capped at the real number of items: 20 rows
    // in 8 lanes make 3 groups, so 5 trees give 15 items, not 100.
    core::parallel_split(items, std::min(_task_count(rc * T, tree_cost), items), [&](std::int64_t b, std::int64_t e) {
      // Scratch is allocated per task, so workers do not share it.
      std::vector<float> xs(static_cast<std::size_t>(F * form.lanes));
      for (std::int64_t m = b; m < e; ++m) form.fn(k, groups, m, xs.data());
    });
    _tasks_over(
        [&](std::int64_t u) {
          // u runs over rows fastest, then outputs, then features: with rc = 10 and O = 3, u = 47
          // is row 7, output 1, feature 1.
          const std::int64_t r = u % rc, o = (u / rc) % O, j = (u / rc) / O;
          float acc = 0.0f;
          for (std::int64_t t = 0; t < T; ++t) {
            const std::int64_t s = slot[t * F + j];
            // The row stride is rc, not C, so a shorter last chunk is packed more tightly in bp.
            // Trees that do not split on feature j have slot -1 and add nothing; the rest are
            // added in index order, which fixes the rounding.
            if (s >= 0 && s < sl) acc = fadd(acc, bp[static_cast<std::size_t>(((t * sl + s) * O + o) * rc + r)]);
          }
          out[((r0 + r) * F + j) * O + o] = acc;
        },
        rc * F * O, std::max<std::int64_t>(T, 1));
  }
  return host.reason();
}

void tree_shap_values(const FlatForest& forest, const float* ts, const std::int32_t* cover, const float* rows,
                      float* out, std::int64_t n_rows, std::int64_t n_features, std::int64_t n_trees,
                      std::int64_t n_outputs, std::int64_t n_nodes, std::int64_t sl, std::int64_t width) {
  check_offsets(forest.tree_offsets, n_trees, n_nodes);
  _HostForest host(forest, n_features, n_trees, n_nodes);
  const std::int32_t code =
      _tree_shap_values_on(host, forest, ts, cover, rows, out, n_rows, n_features, n_trees, n_outputs, sl, width);
  // Thrown after the values pass, so out may hold results when the refusal arrives.
  if (code != 0) raise_malformed(code);
}

std::int32_t _CachedHostShap::values(const float* rows, float* out, std::int64_t n_rows, std::int64_t sl,
                                     std::int64_t width) {
  // The host outlives a call, so the reason is put back to the one found at build time; otherwise
  // a code recorded by an earlier call would be reported again. Unlike tree_shap_values, this
  // returns the code instead of throwing.
  host.set_reason(built_reason);
  const FlatForest forest{offsets.data(), colid.data(), quesval.data(), left.data(), leaves.data()};
  return _tree_shap_values_on(host, forest, ts.data(), cover.data(), rows, out, n_rows, n_features, n_trees,
                              n_outputs, sl, width);
}

_HostShapCache& shap_cache() { return named_global<_HostShapCache>("DizuTreesT44HostCache"); }

}  // namespace deruzo::xtrees::shap_host
