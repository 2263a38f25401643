#include "ensemble/forest_walk.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/forest_host_predict.hpp"
#include "core/parallel.hpp"

namespace deruzo::ensemble {

namespace {

constexpr std::uint32_t kLeafBit = 0x80000000u;
// Rows walking one tree side by side, so that their node loads overlap.
constexpr int kLanes = 16;
// Partial sums of a block stay below this many floats; below that, the larger the block
// the more rows share each fetch of a tree.
constexpr std::int64_t kBlockFloats = std::int64_t{1} << 20;

}  // namespace

ForestWalk::ForestWalk(std::int64_t n_cols, std::int64_t num_outputs, std::int64_t n_trees)
    : n_cols_(n_cols), num_outputs_(num_outputs), n_trees_(n_trees) {
  col_bits_ = n_cols <= 1 ? 0 : std::bit_width(static_cast<std::uint64_t>(n_cols - 1));
  node_start_.assign(static_cast<std::size_t>(n_trees_ + 1), 0);
  leaf_start_.assign(static_cast<std::size_t>(n_trees_ + 1), 0);
}

template <class Source>
void ForestWalk::lay_out(const Source& source, std::int64_t tasks) {
  const std::int64_t n_tasks = std::clamp<std::int64_t>(tasks, 1, std::max<std::int64_t>(n_trees_, 1));
  std::vector<std::int64_t> sizes(static_cast<std::size_t>(n_trees_)), leaf_counts(sizes.size());
  core::parallel_split(n_trees_, n_tasks, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      const auto tree = source(t);
      sizes[t] = tree.size();
      std::int64_t leaves = 0;
      for (std::int64_t i = 0; i < sizes[t]; ++i) leaves += tree.left(i) == -1;
      leaf_counts[t] = leaves;
    }
  });
  std::int64_t largest = 0;
  for (std::int64_t t = 0; t < n_trees_; ++t) {
    largest = std::max(largest, sizes[t]);
    node_start_[t + 1] = node_start_[t] + sizes[t];
    leaf_start_[t + 1] = leaf_start_[t] + leaf_counts[t];
  }
  // A child index below 2^(31 - col_bits) fits beside the column in one word.
  const bool compact = col_bits_ < 31 && largest <= (std::int64_t{1} << (31 - col_bits_));
  if (compact)
    nodes8_.resize(static_cast<std::size_t>(node_start_[n_trees_]));
  else
    nodes16_.resize(static_cast<std::size_t>(node_start_[n_trees_]));
  const std::int64_t k_out = num_outputs_;
  leaves_.resize(static_cast<std::size_t>(leaf_start_[n_trees_] * k_out));
  core::parallel_split(n_trees_, n_tasks, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      const auto tree = source(t);
      std::int64_t slot = 0;
      for (std::int64_t i = 0; i < sizes[t]; ++i) {
        const std::int64_t at = node_start_[t] + i;
        const std::int32_t left = tree.left(i);
        if (left == -1) {
          const float* values = tree.leaf(i);
          std::copy(values, values + k_out, leaves_.data() + (leaf_start_[t] + slot) * k_out);
          if (compact)
            nodes8_[at] = {0.0f, kLeafBit | static_cast<std::uint32_t>(slot)};
          else
            nodes16_[at] = {0.0f, 0, -1, static_cast<std::int32_t>(slot)};
          ++slot;
        } else if (compact) {
          nodes8_[at] = {tree.threshold(i),
                         (static_cast<std::uint32_t>(left) << col_bits_) | static_cast<std::uint32_t>(tree.column(i))};
        } else {
          nodes16_[at] = {tree.threshold(i), tree.column(i), left, 0};
        }
      }
    }
  });
}

namespace {

// One tree of per-tree records.
struct RecordTree {
  const WalkTreeView& view;
  std::int64_t k_out;
  std::int64_t size() const { return static_cast<std::int64_t>(view.nodes.size()); }
  std::int32_t left(std::int64_t i) const { return view.nodes[i].left_child; }
  std::int32_t column(std::int64_t i) const { return view.nodes[i].column; }
  float threshold(std::int64_t i) const { return view.nodes[i].threshold; }
  const float* leaf(std::int64_t i) const { return view.leaf_values.data() + i * k_out; }
};

// One tree of a flat forest: nodes [start, end) of the five arrays.
struct FlatTree {
  const std::int32_t *features, *left_children;
  const float *thresholds, *leaf_values;
  std::int64_t start, end, k_out;
  std::int64_t size() const { return end - start; }
  std::int32_t left(std::int64_t i) const { return left_children[start + i]; }
  std::int32_t column(std::int64_t i) const { return features[start + i]; }
  float threshold(std::int64_t i) const { return thresholds[start + i]; }
  const float* leaf(std::int64_t i) const { return leaf_values + (start + i) * k_out; }
};

}  // namespace

ForestWalk::ForestWalk(std::span<const WalkTreeView> trees, std::int64_t n_cols, std::int64_t num_outputs,
                       std::int64_t tasks)
    : ForestWalk(n_cols, num_outputs, static_cast<std::int64_t>(trees.size())) {
  lay_out([&](std::int64_t t) { return RecordTree{trees[t], num_outputs}; }, tasks);
}

ForestWalk ForestWalk::from_flat(const std::int32_t* tree_offsets, const std::int32_t* feature, const float* threshold,
                                 const std::int32_t* left_child, const float* leaf_values, std::int64_t n_trees,
                                 std::int64_t n_nodes, std::int64_t n_cols, std::int64_t num_outputs,
                                 std::int64_t tasks) {
  std::vector<std::string> failures(static_cast<std::size_t>(std::max<std::int64_t>(n_trees, 0)));
  core::parallel_split(n_trees, std::clamp<std::int64_t>(tasks, 1, std::max<std::int64_t>(n_trees, 1)),
                 [&](std::int64_t t0, std::int64_t t1) {
                   for (std::int64_t t = t0; t < t1; ++t) {
                     try {
                       const auto [start, end] = core::_tree_span(tree_offsets, t, n_nodes);
                       for (std::int64_t i = 0; i < end - start; ++i)
                         core::_check_node(feature[start + i], left_child[start + i], i, end - start, n_cols);
                     } catch (const Refusal& r) {
                       failures[t] = r.what();
                     }
                   }
                 });
  for (const std::string& f : failures)
    if (!f.empty()) throw Refusal(f);
  ForestWalk walk(n_cols, num_outputs, n_trees);
  walk.lay_out(
      [&](std::int64_t t) {
        return FlatTree{feature, left_child, threshold, leaf_values, tree_offsets[t], tree_offsets[t + 1], num_outputs};
      },
      tasks);
  return walk;
}

template <bool kFlush, class Node>
void ForestWalk::walk_block(const Node* nodes, const float* rows, std::int64_t r0, std::int64_t r1, float* acc) const {
  const std::int64_t k_out = num_outputs_, n_cols = n_cols_;
  const std::uint32_t col_mask = (std::uint32_t{1} << col_bits_) - 1u;
  for (std::int64_t t = 0; t < n_trees_; ++t) {
    const Node* tree = nodes + node_start_[t];
    const float* leaves = leaves_.data() + leaf_start_[t] * k_out;
    // Each lane walks one row to its leaf and then takes the next row of the block, so no
    // lane waits for the deepest path of a group.
    std::int64_t row[kLanes];
    std::uint32_t at[kLanes];
    std::int64_t next = r0;
    int live = 0;
    for (int i = 0; i < kLanes; ++i) {
      at[i] = 0;
      row[i] = next < r1 ? next++ : -1;
      live += row[i] >= 0;
    }
    while (live > 0) {
      for (int i = 0; i < kLanes; ++i) {
        if (row[i] < 0) continue;
        const Node nd = tree[at[i]];
        bool leaf;
        std::uint32_t slot, column, left;
        if constexpr (sizeof(Node) == sizeof(Node8)) {
          leaf = (nd.word & kLeafBit) != 0;
          slot = nd.word & ~kLeafBit;
          column = nd.word & col_mask;
          left = nd.word >> col_bits_;
        } else {
          leaf = nd.left == -1;
          slot = static_cast<std::uint32_t>(nd.slot);
          column = static_cast<std::uint32_t>(nd.column);
          left = static_cast<std::uint32_t>(nd.left);
        }
        if (leaf) {
          const float* lv = leaves + static_cast<std::int64_t>(slot) * k_out;
          float* a = acc + (row[i] - r0) * k_out;
          for (std::int64_t k = 0; k < k_out; ++k) a[k] = a[k] + lv[k];
          if (next < r1) {
            if (next + kLanes < r1)
              _mm_prefetch(reinterpret_cast<const char*>(rows + (next + kLanes) * n_cols), _MM_HINT_T0);
            row[i] = next++;
            at[i] = 0;
          } else {
            row[i] = -1;
            --live;
          }
          continue;
        }
        float x = rows[row[i] * n_cols + column];
        if constexpr (kFlush) x = flush(x);
        at[i] = left + (nd.threshold >= x ? 0u : 1u);
      }
    }
  }
}

void ForestWalk::predict(const float* rows, std::int64_t n_rows, float* output, std::int64_t tasks,
                         bool flush_input) const {
  if (n_rows < 1) return;
  const std::int64_t k_out = num_outputs_;
  const std::int64_t workers = std::clamp<std::int64_t>(tasks, 1, n_rows);
  // Two blocks per worker, taken as workers come free (a worker held up elsewhere delays a
  // half share, not a whole one), smaller when the partial sums would grow large.
  const std::int64_t cap = std::max<std::int64_t>(256, kBlockFloats / k_out);
  const std::int64_t shares = workers == 1 ? 1 : 2 * workers;
  const std::int64_t block = std::min((n_rows + shares - 1) / shares, cap);
  const std::int64_t blocks = (n_rows + block - 1) / block;
  const float divisor = static_cast<float>(n_trees_);
  auto run = [&](std::int64_t b) {
    const std::int64_t r0 = b * block, r1 = std::min(r0 + block, n_rows);
    std::vector<float> acc(static_cast<std::size_t>((r1 - r0) * k_out), 0.0f);
    if (compact()) {
      if (flush_input)
        walk_block<true>(nodes8_.data(), rows, r0, r1, acc.data());
      else
        walk_block<false>(nodes8_.data(), rows, r0, r1, acc.data());
    } else {
      if (flush_input)
        walk_block<true>(nodes16_.data(), rows, r0, r1, acc.data());
      else
        walk_block<false>(nodes16_.data(), rows, r0, r1, acc.data());
    }
    for (std::int64_t i = 0; i < (r1 - r0) * k_out; ++i) output[r0 * k_out + i] = acc[i] / divisor;
  };
  const std::int64_t n_tasks = std::min(workers, blocks);
  core::parallel_claimed(blocks, n_tasks, [&](std::int64_t, std::int64_t b) { run(b); });
}

}  // namespace deruzo::ensemble
