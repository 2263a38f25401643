/*
 * Predicts with a boosted-tree model on the CPU from flat model arrays. The entry point checks the
 * array ends, builds a bit-field layout for the features and flattens features and trees into a
 * plan, which the row tasks then only read. Each task turns a block of rows into packed bins, adds
 * every tree's leaf vector to accumulators that start at the bias, and writes the block's output
 * rows. Tasks share no writable data: each has its own rows and its own failure record. The
 * records are examined once all tasks are done, so a refusal raised by the walk can come after
 * other rows were written.
 */
#include "core/gbdt_host_predict.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/refusal.hpp"
#include "core/forest_host_predict.hpp"
#include "core/parallel.hpp"

namespace deruzo::core {
namespace {

using gbdt::gpu_data::CompressedIndexLayout;
using std::to_string;

// Most rows in a block. A whole block is binned first and then taken through all trees, so the
// scratch arrays are reused from block to block.
constexpr std::int64_t kBlockRows = 2048;
// Scratch values (bins plus accumulators) one task keeps at most: rows with very wide
// leaf vectors use blocks shorter than 2048 rows, which changes no row's result.
constexpr std::int64_t kScratchValues = std::int64_t{1} << 22;

// Shifting a 32-bit value by 32 or more is undefined in C++, so the count is reduced to 0..31; a
// count of 32 therefore acts as 0.
std::uint32_t shl(std::uint32_t v, std::int64_t s) { return v << (s & 31); }
std::uint32_t shr(std::uint32_t v, std::int64_t s) { return v >> (s & 31); }

// The bin of a value: the number of borders it exceeds (a NaN border never counts).
std::uint32_t bin_of(float value, const float* b, std::int64_t count, bool sorted) {
  // The search finds the first border that the value does not exceed and needs ascending borders.
  // With borders 1, 2, 2, 5 the value 2 gets bin 1, since equality does not count, and the value 3
  // gets bin 3.
  if (sorted) {
    std::int64_t lo = 0, hi = count;
    while (lo < hi) {
      const std::int64_t mid = (lo + hi) / 2;
      if (value > b[mid]) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return static_cast<std::uint32_t>(lo);
  }
  // Counting every border works in any order and agrees with the search when the borders are
  // sorted.
  std::uint32_t n = 0;
  for (std::int64_t i = 0; i < count; ++i) n += value > b[i] ? 1 : 0;
  return n;
}

// Writes a task's failure into four consecutive integers owned by the caller. Kind 1 is a refused
// NaN (feature, row), kind 2 a walk past the last node (tree, node, node count), kind 3 a leaf out
// of range (tree, leaf, leaf count). Kind 0 means no failure, so the slots must start at zero.
struct Failure {
  std::int64_t* slot;
  void set(std::int64_t kind, std::int64_t a, std::int64_t b, std::int64_t c) const {
    slot[0] = kind;
    slot[1] = a;
    slot[2] = b;
    slot[3] = c;
  }
};

// Rows [begin, end) in blocks; returns early after recording a failure.
void _walk_rows(const _GbdtHostPlan& plan, const float* x, const float* borders, const float* leaf_values,
                float* output, Failure failure, float bias, std::int64_t n_rows, std::int64_t n_features,
                std::int64_t dim, std::int64_t n_trees, bool non_symmetric, std::int64_t begin, std::int64_t end,
                bool row_major) {
  // At least one word per row: a feature without folds ORs a zero field into word 0.
  const std::int64_t words = std::max<std::int64_t>(plan.words_per_row, 1);
  // One word and 8191 outputs per row give 4194304 / 8192 = 512 rows. The lower bound of 1 keeps
  // the block loop advancing when a single row exceeds the budget.
  const std::int64_t block = std::clamp<std::int64_t>(kScratchValues / (words + dim), 1, kBlockRows);
  // Stored word by word: word w of block row r is at w * v + r, where v is the current block's
  // length, so a short last block is packed more tightly. The accumulators use the same scheme
  // with the output index in place of w.
  std::vector<std::uint32_t> bins(static_cast<std::size_t>(words * block));
  std::vector<float> acc(static_cast<std::size_t>(dim * block));
  // Leaf index of every block row in the current tree (oblivious trees; 0 otherwise).
  std::vector<std::uint32_t> index(static_cast<std::size_t>(block), 0u);
  for (std::int64_t b0 = begin; b0 < end; b0 += block) {
    const std::int64_t v = std::min(end - b0, block);
    // The bins are filled by OR, so bits left from the previous block would corrupt them.
    std::fill(bins.begin(), bins.begin() + words * v, 0u);
    std::fill(acc.begin(), acc.begin() + dim * v, bias);
    for (std::int64_t f = 0; f < n_features; ++f) {
      const std::int64_t count = plan.border_count[f];
      // A feature without borders keeps bin 0, and its values are not even tested for NaN.
      if (count == 0) continue;
      const float* b = borders + plan.border_start[f];
      const bool sorted = plan.borders_sorted[f];
      std::uint32_t* word = bins.data() + plan.feature_word[f] * v;
      const auto mask = static_cast<std::uint32_t>(plan.feature_mask[f]);
      const std::int64_t shift = plan.feature_shift[f];
      for (std::int64_t r = 0; r < v; ++r) {
        float value = row_major ? x[(b0 + r) * n_features + f] : x[f * n_rows + b0 + r];
        if (std::isnan(value)) {
          // Mode 0 refuses a NaN. In the other modes an infinity stands in for it: minus infinity
          // exceeds no border and lands in bin 0, plus infinity exceeds every finite border.
          if (plan.nan_mode[f] == 0) {
            failure.set(1, f, b0 + r, 0);
            return;
          }
          value = plan.nan_value[f];
        }
        // The mask keeps the bin inside this feature's field, because other features may share the
        // word.
        word[r] |= shl(bin_of(value, b, count, sorted) & mask, shift);
      }
    }
    for (std::int64_t t = 0; t < n_trees; ++t) {
      const std::int64_t S = plan.tree_split_start[t], n = plan.tree_split_count[t];
      const float* leaves = leaf_values + plan.tree_leaf_start[t];
      if (!non_symmetric) {
        // Level by level over the whole block: each level is one pass over a word column.
        std::fill(index.begin(), index.begin() + v, 0u);
        // Level d decides bit d of the leaf index, so a row that passes levels 0 and 2 but not 1
        // reaches leaf 5. Mask and value were shifted into field position when the plan was built,
        // so the word is compared in place without a shift per row.
        for (std::int64_t d = 0; d < n; ++d) {
          const std::int64_t s = S + d;
          const std::uint32_t* word = bins.data() + plan.split_word[s] * v;
          // The plan keeps these as int32; the cast back to unsigned matters for a field that
          // reaches the top bit, which would otherwise compare as negative.
          const auto mask = static_cast<std::uint32_t>(plan.split_mask[s]);
          const auto value = static_cast<std::uint32_t>(plan.split_value[s]);
          const std::uint32_t bit = std::uint32_t{1} << d;
          if (plan.split_is_bin[s]) {
            for (std::int64_t r = 0; r < v; ++r) index[r] |= (word[r] & mask) == value ? bit : 0u;
          } else {
            for (std::int64_t r = 0; r < v; ++r) index[r] |= (word[r] & mask) > value ? bit : 0u;
          }
        }
      }
      for (std::int64_t r = 0; r < v; ++r) {
        std::int64_t leaf = index[r];
        // Nodes are in preorder and subtree sizes count leaves. A failed test goes to the left
        // child at node + 1; a passed one skips the left subtree's leaves and lands on the right
        // child at node + left. With root sizes 2 and 1 and a second node of 1 and 1, passing the
        // root gives leaf 2, and failing it gives leaf 1 or 0 depending on the second node. A tree
        // without nodes uses leaf 0, as index stays zero for these trees.
        if (non_symmetric && n > 0) {
          std::int64_t node = 0;
          while (true) {
            // The plan only ensures that sizes are at least 1, which makes node grow on every step
            // and the loop end. Whether the sizes fit together shows up here, before the split
            // arrays are read.
            if (node >= n) {
              failure.set(2, t, node, n);
              return;
            }
            const std::int64_t s = S + node;
            const std::uint32_t q = shr(bins[plan.split_word[s] * v + r], plan.split_shift[s]) &
                                    static_cast<std::uint32_t>(plan.split_mask[s]);
            const auto value = static_cast<std::uint32_t>(plan.split_value[s]);
            if (plan.split_is_bin[s] ? q == value : q > value) {
              leaf += plan.split_left[s];
              if (plan.split_right[s] == 1) break;
              node += plan.split_left[s];
            } else {
              if (plan.split_left[s] == 1) break;
              node += 1;
            }
          }
          // Checked before the leaf values are read, since inconsistent sizes can also add up to a
          // leaf past the last one.
          if (leaf >= n + 1) {
            failure.set(3, t, leaf, n + 1);
            return;
          }
        }
        const float* lv = leaves + leaf * dim;
        // Trees are added in index order in float32 on top of the bias; another order could change
        // the rounding.
        for (std::int64_t k = 0; k < dim; ++k) acc[k * v + r] = acc[k * v + r] + lv[k];
      }
    }
    // Turns the accumulators, stored by output index, into row-major output. A block that fails
    // returns before this point and writes nothing.
    for (std::int64_t r = 0; r < v; ++r) {
      for (std::int64_t k = 0; k < dim; ++k) output[(b0 + r) * dim + k] = acc[k * v + r];
    }
  }
}

// Must run before the tree's splits are appended, because it records the current length of the
// split arrays as the tree's start.
void append_tree(_GbdtHostPlan& plan, std::int64_t count, std::int64_t leaf_start) {
  plan.tree_split_start.push_back(static_cast<std::int64_t>(plan.split_word.size()));
  plan.tree_split_count.push_back(count);
  plan.tree_leaf_start.push_back(leaf_start);
}

// Extends all seven split arrays together, so one index describes one split. The unsigned fields
// keep their bit pattern as int32, and the walk casts them back.
void append_split(_GbdtHostPlan& plan, std::uint32_t word, std::uint32_t mask, std::uint32_t shift,
                  std::uint32_t value, bool is_bin, std::int64_t left, std::int64_t right) {
  plan.split_word.push_back(word);
  plan.split_mask.push_back(static_cast<std::int32_t>(mask));
  plan.split_shift.push_back(static_cast<std::int32_t>(shift));
  plan.split_value.push_back(static_cast<std::int32_t>(value));
  plan.split_is_bin.push_back(is_bin);
  plan.split_left.push_back(left);
  plan.split_right.push_back(right);
}

}  // namespace

// Appends one entry per feature in ascending order, so the feature number is the index into each
// of these plan arrays.
void _plan_features(_GbdtHostPlan& plan, std::int64_t n_features, const std::int32_t* border_offsets,
                    const float* borders, const std::int32_t* nan_modes, const CompressedIndexLayout& layout) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::int64_t n_borders = border_offsets[n_features];
  for (std::int64_t f = 0; f < n_features; ++f) {
    const std::int64_t start = border_offsets[f], end = border_offsets[f + 1];
    // An inner offset past the last one would read beyond the borders array.
    if (start < 0 || end < start || end > n_borders) throw Refusal("gbdt host: border offsets are not a prefix scan");
    const std::int64_t count = end - start;
    // A bin runs from 0 to the border count, so 255 borders already use 256 different bins.
    if (count >= 256) {
      throw Refusal("gbdt host: feature " + to_string(f) + " carries " + to_string(count) +
                    " borders, more than the quantizer's 255");
    }
    // Equal neighbours count as sorted, and so does a list of fewer than two borders. A NaN among
    // several borders makes a comparison false and sends the feature to the linear count.
    bool sorted = true;
    for (std::int64_t i = 1; i < count; ++i) sorted = sorted && borders[start + i] >= borders[start + i - 1];
    const auto& c = layout.features[f];
    plan.border_start.push_back(start);
    plan.border_count.push_back(count);
    plan.borders_sorted.push_back(sorted);
    plan.nan_mode.push_back(nan_modes[f]);
    // Mode 2 maps NaN to plus infinity and other modes to minus infinity; the entry stored for
    // mode 0 is not read, as the walk stops first.
    plan.nan_value.push_back(nan_modes[f] == 2 ? kInf : -kInf);
    plan.feature_word.push_back(c.word);
    plan.feature_mask.push_back(static_cast<std::int32_t>(c.mask));
    plan.feature_shift.push_back(static_cast<std::int32_t>(c.shift));
  }
}

// Returns the feature so that callers can index the layout in the same expression, after the range
// check. An equality split needs a one-hot feature and a greater-than split an ordered one.
std::int64_t _check_split_feature(const CompressedIndexLayout& layout, std::int32_t feature, std::int32_t split_kind,
                                  std::int64_t n_features, const std::string& context) {
  if (feature < 0 || feature >= n_features) {
    throw Refusal("gbdt host: " + context + " splits on feature " + to_string(feature) + " of " + to_string(n_features));
  }
  const bool is_bin = split_kind != 0;
  const bool one_hot = layout.features[feature].one_hot;
  if (is_bin == one_hot) return feature;
  throw Refusal("gbdt host: " + context + " is a " + (is_bin ? "TakeBin" : "TakeGreater") + " split on feature " +
                to_string(feature) + ", which the layout says is " + (one_hot ? "one-hot" : "ordered"));
}

// Checks each tree of the level-wise kind and appends one split per level. The subtree sizes are
// stored as 0, since the walk does not read them for these trees.
void _plan_oblivious(_GbdtHostPlan& plan, const CompressedIndexLayout& layout, std::int64_t n_features,
                     std::int64_t dim, std::int64_t n_trees, const std::int32_t* tree_offsets,
                     const std::int32_t* split_features, const std::int32_t* split_bins,
                     const std::int32_t* split_kinds, const std::int32_t* leaf_offsets, std::int64_t n_splits,
                     std::int64_t n_leaf_values) {
  for (std::int64_t t = 0; t < n_trees; ++t) {
    const std::int64_t start = tree_offsets[t], end = tree_offsets[t + 1];
    if (start < 0 || end < start || end > n_splits) {
      throw Refusal("gbdt host: tree offsets are not a prefix scan inside the split arrays");
    }
    const std::int64_t depth = end - start;
    // The walk builds the leaf index in 32 bits, one per level, and the shift below also needs a
    // bounded depth, so this check comes first.
    if (depth >= 32) throw Refusal("gbdt host: tree " + to_string(t) + " depth " + to_string(depth) + " is not sane");
    const std::int64_t lstart = leaf_offsets[t], lend = leaf_offsets[t + 1];
    // One leaf vector for each outcome of the levels: dim 3 and depth 2 need 12 values.
    const std::int64_t expected = dim << depth;
    if (lstart < 0 || lend > n_leaf_values || lend - lstart != expected) {
      throw Refusal("gbdt host: tree " + to_string(t) + " has depth " + to_string(depth) + ", dim " + to_string(dim) +
                    " and " + to_string(lend - lstart) + " leaf values, not " + to_string(expected));
    }
    append_tree(plan, depth, lstart);
    for (std::int64_t d = 0; d < depth; ++d) {
      const std::int64_t s = start + d;
      const std::string context = "tree " + to_string(t) + " level " + to_string(d);
      const auto& c = layout.features[_check_split_feature(layout, split_features[s], split_kinds[s], n_features,
                                                           context)];
      if (split_bins[s] < 0) throw Refusal("gbdt host: " + context + " has a negative bin");
      // Mask and bin are stored already shifted. With mask 255 and shift 8, bin 5 becomes 1280
      // under mask 65280, and comparing the masked word with 1280 gives the same answer as
      // comparing the bin with 5.
      append_split(plan, c.word, shl(c.mask, c.shift), c.shift, shl(static_cast<std::uint32_t>(split_bins[s]), c.shift),
                   split_kinds[s] != 0, 0, 0);
    }
  }
}

// Checks node-based trees and appends their splits in node order, which the relative jumps of the
// walk depend on.
void _plan_non_symmetric(_GbdtHostPlan& plan, const CompressedIndexLayout& layout, std::int64_t n_features,
                         std::int64_t dim, std::int64_t n_trees, const std::int32_t* tree_offsets,
                         const std::int32_t* split_features, const std::int32_t* split_bins,
                         const std::int32_t* split_kinds, const std::int32_t* left_subtree,
                         const std::int32_t* right_subtree, const std::int32_t* leaf_offsets, std::int64_t n_splits,
                         std::int64_t n_leaf_values) {
  for (std::int64_t t = 0; t < n_trees; ++t) {
    const std::int64_t start = tree_offsets[t], end = tree_offsets[t + 1];
    if (start < 0 || end < start || end > n_splits) {
      throw Refusal("gbdt host: tree offsets are not a prefix scan inside the node arrays");
    }
    const std::int64_t n = end - start;
    const std::int64_t lstart = leaf_offsets[t], lend = leaf_offsets[t + 1];
    // A binary tree with n nodes has n + 1 leaves, so a tree without nodes still needs one leaf
    // vector.
    if (lstart < 0 || lend > n_leaf_values || lend - lstart != (n + 1) * dim) {
      throw Refusal("gbdt host: non-symmetric tree " + to_string(t) + " has " + to_string(n + 1) + " bins, dim " +
                    to_string(dim) + " and " + to_string(lend - lstart) + " leaf values");
    }
    append_tree(plan, n, lstart);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t s = start + i;
      const std::string context = "non-symmetric node " + to_string(i) + " of tree " + to_string(t);
      const auto& c = layout.features[_check_split_feature(layout, split_features[s], split_kinds[s], n_features,
                                                           context)];
      if (split_bins[s] < 0 || left_subtree[s] < 1 || right_subtree[s] < 1) {
        throw Refusal("gbdt host: non-symmetric tree " + to_string(t) + " node " + to_string(i) + " has bin " +
                      to_string(split_bins[s]) + ", left subtree " + to_string(left_subtree[s]) + ", right subtree " +
                      to_string(right_subtree[s]));
      }
      // Unlike the level-wise plan, mask and bin stay unshifted, because this walk shifts the word
      // down before it compares.
      append_split(plan, c.word, c.mask, c.shift, static_cast<std::uint32_t>(split_bins[s]), split_kinds[s] != 0,
                   left_subtree[s], right_subtree[s]);
    }
  }
}

// Picks one failure to report. A refused NaN beats a tree failure; within each class the lowest
// feature or tree wins, and a tie keeps the earlier task. If tasks 0, 1 and 2 report a fault in
// tree 1, a NaN in feature 7 and a NaN in feature 3, the message names feature 3.
void _raise_first_failure(const std::vector<std::int64_t>& failures, std::int64_t n_tasks) {
  std::int64_t chosen = -1;
  for (std::int64_t i = 0; i < n_tasks; ++i) {
    const std::int64_t kind = failures[4 * i];
    if (kind == 0) continue;
    if (chosen < 0) {
      chosen = i;
      continue;
    }
    const std::int64_t ck = failures[4 * chosen];
    const bool same_class = (kind == 1) == (ck == 1);
    if ((ck != 1 && kind == 1) || (same_class && failures[4 * i + 1] < failures[4 * chosen + 1])) chosen = i;
  }
  if (chosen < 0) return;
  const std::int64_t* f = failures.data() + 4 * chosen;
  if (f[0] == 1) {
    throw Refusal("There are NaNs in feature number " + to_string(f[1]) + " but there were no NaNs in the learn dataset");
  }
  if (f[0] == 2) {
    throw Refusal("gbdt host: non-symmetric tree " + to_string(f[1]) + " walks to node " + to_string(f[2]) + " of " +
                  to_string(f[3]));
  }
  throw Refusal("gbdt host: non-symmetric tree " + to_string(f[1]) + " sends a row to bin " + to_string(f[2]) + " of " +
                to_string(f[3]));
}

// The model's pointers must cover the counts it states, since only offsets and values are checked
// here. Zero trees are accepted, and every output value is then the bias.
void gbdt_host_predict(std::span<const float> x, std::int64_t n_rows, std::int64_t n_features, const GbdtModel& m,
                       double bias, std::span<float> output, std::int64_t requested_workers, bool row_major) {
  if (m.n_trees < 0 || n_rows < 1 || n_features < 1 || m.dim < 1) {
    throw Refusal("gbdt host: n_rows, n_features and dim must be positive");
  }
  // Division avoids the overflow that n_rows * n_features could cause.
  if (static_cast<std::int64_t>(x.size()) / n_features < n_rows) {
    throw Refusal("gbdt host: x holds fewer than n_rows * n_features values");
  }
  if (static_cast<std::int64_t>(output.size()) / m.dim < n_rows) {
    throw Refusal("gbdt host: output holds fewer than n_rows * dim values");
  }
  // Only the two ends are tested here; the plan functions check the inner offsets tree by tree.
  if (m.tree_offsets[0] != 0 || m.tree_offsets[m.n_trees] != m.n_splits) {
    throw Refusal("gbdt host: tree_offsets must start at 0 and end at n_splits");
  }
  if (m.leaf_offsets[0] != 0 || m.leaf_offsets[m.n_trees] != m.n_leaf_values) {
    throw Refusal("gbdt host: leaf_offsets must start at 0 and end at n_leaf_values");
  }
  std::vector<std::int64_t> folds(m.folds, m.folds + n_features);
  std::vector<bool> one_hot(static_cast<std::size_t>(n_features));
  for (std::int64_t f = 0; f < n_features; ++f) one_hot[f] = m.one_hot[f] != 0;
  const auto layout = gbdt::gpu_data::build_layout(folds, one_hot);
  _GbdtHostPlan plan(layout.words_per_row);
  _plan_features(plan, n_features, m.border_offsets, m.borders, m.nan_modes, layout);
  if (m.non_symmetric) {
    _plan_non_symmetric(plan, layout, n_features, m.dim, m.n_trees, m.tree_offsets, m.split_features, m.split_bins,
                        m.split_kinds, m.left_subtree, m.right_subtree, m.leaf_offsets, m.n_splits, m.n_leaf_values);
  } else {
    _plan_oblivious(plan, layout, n_features, m.dim, m.n_trees, m.tree_offsets, m.split_features, m.split_bins,
                    m.split_kinds, m.leaf_offsets, m.n_splits, m.n_leaf_values);
  }
  // Narrowed once, so that all sums run in float32.
  const auto bias32 = static_cast<float>(bias);
  const std::int64_t tasks = forest_row_tasks(n_rows, requested_workers);
  // Rounded up, so later tasks can be left without rows: 65536 rows in 1000 tasks give chunks of
  // 66, and tasks 993 to 999 begin and end at n_rows. The min calls below keep such ranges empty
  // instead of out of bounds.
  const std::int64_t chunk = (n_rows + tasks - 1) / tasks;
  std::vector<std::int64_t> failures(static_cast<std::size_t>(4 * tasks), 0);
  // The lambda captures locals by reference and the failures are read right after, so every task
  // has to be finished when this call returns.
  host_parallelize(
      [&](std::int64_t i) {
        const std::int64_t begin = std::min(i * chunk, n_rows);
        const std::int64_t end = std::min(begin + chunk, n_rows);
        _walk_rows(plan, x.data(), m.borders, m.leaf_values, output.data(), Failure{failures.data() + 4 * i}, bias32,
                   n_rows, n_features, m.dim, m.n_trees, m.non_symmetric, begin, end, row_major);
      },
      tasks);
  _raise_first_failure(failures, tasks);
}

}  // namespace deruzo::core
