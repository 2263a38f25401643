#include "ensemble/forest_walk.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <type_traits>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/forest_host_predict.hpp"
#include "core/isa.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "core/vec_lanes.hpp"
#include "ensemble/forest_walk_lanes.hpp"
#include "ensemble/forest_walk_tile.hpp"

namespace deruzo::ensemble {

namespace {

// Rows walking one tree side by side, so that their node loads overlap.
constexpr int kLanes = 16;
// Partial sums of a block stay below this many floats.
constexpr std::int64_t kBlockFloats = std::int64_t{1} << 20;
// The rows of a block, walked through every tree in turn, stay in the core's cache: about
// this many floats of them (a row counts up to kRowSpan values, about what one walk
// touches), at least 256 rows. Larger blocks let more rows share a fetch of each tree but
// fetch every row again from memory for each tree. Trees above kTreeBytes of records on
// average outgrow that cache: those are walked in groups of about kGroupBytes of records
// that stay in the shared cache while every block goes through them (measured here at 98k
// nodes a tree on a loaded host: about a tenth less time at one worker and a sixth at 32
// than blocks of four trees' worth of rows walked through every tree; groups of 4 MiB gave
// a tenth less again than 8 MiB at 1, 8 and 32 workers, 16 MiB up to twice the time).
constexpr std::int64_t kTreeBytes = std::int64_t{1} << 18;
constexpr std::int64_t kGroupBytes = std::int64_t{4} << 20;
constexpr std::int64_t kRowFloats = std::int64_t{1} << 16;
constexpr std::int64_t kRowSpan = 256;

}  // namespace

ForestWalk::ForestWalk(std::int64_t n_cols, std::int64_t num_outputs, std::int64_t n_trees)
    : n_cols_(n_cols), num_outputs_(num_outputs), n_trees_(n_trees) {
  col_bits_ = n_cols <= 1 ? 0 : std::bit_width(static_cast<std::uint64_t>(n_cols - 1));
  node_start_.assign(static_cast<std::size_t>(n_trees_ + 1), 0);
  leaf_start_.assign(static_cast<std::size_t>(n_trees_ + 1), 0);
}

template <class Source>
void ForestWalk::lay_out(const Source& source, const std::vector<std::int64_t>& sizes,
                         const std::vector<std::int64_t>& leaf_counts, std::int64_t tasks) {
  std::int64_t largest_inner = 0;
  for (std::int64_t t = 0; t < n_trees_; ++t) largest_inner = std::max(largest_inner, sizes[t] - leaf_counts[t]);
  // An inner count up to 2^(30 - col_bits) fits beside the column and the two leaf bits.
  // A tree whose nodes are reached twice has no breadth-first order: such a forest takes
  // the 16-byte records.
  const bool fits = col_bits_ < 30 && largest_inner < (std::int64_t{1} << (30 - col_bits_));
  if (!fits || !lay_out_as<true>(source, sizes, leaf_counts, tasks)) lay_out_as<false>(source, sizes, leaf_counts, tasks);
}

template <bool kCompact, class Source>
bool ForestWalk::lay_out_as(const Source& source, const std::vector<std::int64_t>& sizes,
                            const std::vector<std::int64_t>& leaf_counts, std::int64_t tasks) {
  const std::int64_t n_tasks = std::clamp<std::int64_t>(tasks, 1, std::max<std::int64_t>(n_trees_, 1));
  // Compact records are those of the inner nodes only.
  for (std::int64_t t = 0; t < n_trees_; ++t) {
    node_start_[t + 1] = node_start_[t] + (kCompact ? sizes[t] - leaf_counts[t] : sizes[t]);
    leaf_start_[t + 1] = leaf_start_[t] + leaf_counts[t];
  }
  const std::int64_t k_out = num_outputs_;
  // The records first, whole lines of floats, then the leaf vectors.
  using Node = std::conditional_t<kCompact, Node8, Node16>;
  constexpr std::int64_t kNodeFloats = sizeof(Node) / sizeof(float);
  const std::int64_t record_floats = (node_start_[n_trees_] * kNodeFloats + 15) / 16 * 16;
  store_.reset();
  store_ = std::make_unique<core::KeptFloats>(core::KeptSlot::Call, record_floats + leaf_start_[n_trees_] * k_out);
  nodes8_ = nullptr;
  nodes16_ = nullptr;
  if constexpr (kCompact) {
    nodes8_ = reinterpret_cast<Node8*>(store_->data());
    root_leaf_.assign(static_cast<std::size_t>(n_trees_), 0);
  } else {
    root_leaf_ = {};
    nodes16_ = reinterpret_cast<Node16*>(store_->data());
  }
  leaves_ = store_->data() + record_floats;
  std::atomic<bool> ordered{true};
  core::parallel_split(n_trees_, n_tasks, [&](std::int64_t t0, std::int64_t t1) {
    std::vector<std::int32_t> order, place, before;
    std::vector<float> sink;
    for (std::int64_t t = t0; t < t1; ++t) {
      const auto tree = source(t);
      const std::int64_t size = sizes[t];
      float* leaves = leaves_ + leaf_start_[t] * k_out;
      const auto put_leaf_into = [&](float* to, std::int64_t i) {
        const float* values = tree.leaf(i);
        if (k_out == 2)
          std::memcpy(to, values, 2 * sizeof(float));
        else
          std::memcpy(to, values, static_cast<std::size_t>(k_out) * sizeof(float));
      };
      const auto put_leaf = [&](std::int64_t i, std::int64_t slot) { put_leaf_into(leaves + slot * k_out, i); };
      const std::int32_t given = reached_as_given(tree, size);
      const std::int32_t reached = given >= 0 ? given : breadth_first(tree, size, order, place, before);
      if constexpr (kCompact) {
        if (reached < 0) {
          ordered.store(false, std::memory_order_relaxed);
          continue;
        }
        Node8* records = nodes8_ + node_start_[t];
        const std::int64_t n_records = node_start_[t + 1] - node_start_[t];
        std::int64_t k = 0, slot = 0;
        if (given >= 0) {
          // Node p at place p: inner node k's children are nodes c and c + 1 (c = 2k + 1), and a
          // second cursor counts the inner nodes before c. Leaves and inner nodes come in no
          // pattern, so every node writes both a record and a leaf vector, the one it is not
          // into a sink; the reads past the last inner node stay on the tree's last node.
          Node8 record_sink{};
          sink.resize(static_cast<std::size_t>(k_out));
          std::int64_t c = 1, inner_before_c = 1;
          const std::int64_t last = size - 1;
          for (std::int32_t p = 0; p < reached; ++p) {
            const bool inner = tree.left(p) != -1;
            const bool left_leaf = tree.left(std::min(c, last)) == -1;
            const bool right_leaf = tree.left(std::min(c + 1, last)) == -1;
            Node8* record = inner ? records + k : &record_sink;
            *record = lane_walk::inner_record(tree.threshold(p), static_cast<std::uint32_t>(inner_before_c), left_leaf,
                                              right_leaf, static_cast<std::uint32_t>(tree.column(p)), col_bits_);
            put_leaf_into(inner ? sink.data() : leaves + slot * k_out, p);
            k += inner;
            slot += !inner;
            inner_before_c += inner ? !left_leaf + !right_leaf : 0;
            c += inner ? 2 : 0;
          }
        } else {
          for (std::int32_t p = 0; p < reached; ++p) {
            const std::int64_t i = order[p];
            if (before[p + 1] == before[p]) {
              put_leaf(i, slot++);
              continue;
            }
            // Inner node k of the order has its children at places 2k + 1 and 2k + 2.
            const std::int64_t c = 2 * k + 1;
            records[k++] = lane_walk::inner_record(tree.threshold(i), static_cast<std::uint32_t>(before[c]),
                                                   before[c + 1] == before[c], before[c + 2] == before[c + 1],
                                                   static_cast<std::uint32_t>(tree.column(i)), col_bits_);
          }
        }
        // Inner nodes no walk reaches keep records of their own, never read.
        for (; k < n_records; ++k) records[k] = lane_walk::Record{0.0f, 0};
        root_leaf_[t] = size < 1 || tree.left(0) == -1;
      } else {
        Node16* records = nodes16_ + node_start_[t];
        std::int64_t slot = 0;
        for (std::int64_t p = 0; p < size; ++p) {
          const std::int64_t i = given >= 0 ? p : order[p];
          const std::int32_t child = tree.left(i);
          if (child == -1) {
            put_leaf(i, slot);
            records[p] = Node16{0.0f, 0, -1, static_cast<std::int32_t>(slot)};
            ++slot;
          } else {
            records[p] = Node16{tree.threshold(i), tree.column(i), given >= 0 ? child : place[child], 0};
          }
        }
      }
    }
  });
  compact_ = kCompact && ordered.load(std::memory_order_relaxed);
  return kCompact == compact_;
}

template <class Tree>
std::int32_t ForestWalk::reached_as_given(const Tree& tree, std::int64_t size) {
  // Each reached inner node's left child is the next free place; the nodes past the reached
  // ones are not looked at. No branch on the node kind, which follows no pattern.
  std::int64_t placed = 1, off = 0;
  for (std::int64_t q = 0; q < size; ++q) {
    const std::int64_t left = tree.left(q);
    const std::int64_t step = static_cast<std::int64_t>(q < placed) & static_cast<std::int64_t>(left != -1);
    off |= step & static_cast<std::int64_t>(left != placed);
    placed += step << 1;
  }
  return off ? -1 : static_cast<std::int32_t>(std::min(placed, size));
}

template <class Tree>
std::int32_t ForestWalk::breadth_first(const Tree& tree, std::int64_t size, std::vector<std::int32_t>& order,
                                       std::vector<std::int32_t>& place, std::vector<std::int32_t>& before) {
  // Breadth first, siblings side by side, so that the upper levels take the first records.
  place.assign(static_cast<std::size_t>(size), -1);
  order.resize(static_cast<std::size_t>(size));
  before.resize(static_cast<std::size_t>(size + 1));
  before[0] = 0;
  if (size < 1) return 0;
  std::int32_t* at = place.data();
  std::int32_t* seq = order.data();
  std::int32_t placed = 1;
  seq[0] = 0;
  at[0] = 0;
  std::int32_t* inner = before.data();
  for (std::int32_t q = 0; q < placed; ++q) {
    const std::int32_t left = tree.left(seq[q]);
    inner[q + 1] = inner[q] + (left != -1);
    if (left == -1) continue;
    if (at[left] != -1 || at[left + 1] != -1) {
      std::iota(seq, seq + size, 0);
      std::iota(at, at + size, 0);
      return -1;
    }
    at[left] = placed;
    at[left + 1] = placed + 1;
    seq[placed] = left;
    seq[placed + 1] = left + 1;
    placed += 2;
  }
  const std::int32_t reached = placed;
  for (std::int32_t i = 0; i < size; ++i) {
    if (at[i] == -1) {
      at[i] = placed;
      seq[placed++] = i;
    }
  }
  return reached;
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

template <class Tree>
std::int64_t leaves_of(const Tree& tree) {
  std::int64_t leaves = 0;
  for (std::int64_t i = 0; i < tree.size(); ++i) leaves += tree.left(i) == -1;
  return leaves;
}

// Eight rows, one per lane (the walk-lane type of forest_walk_tile.hpp).
struct WalkLanes8 : core::Lanes8 {
  using I = __m256i;
  using Done = __m256i;  // all bits set in the lanes done
  I col_mask, left_bit, right_bit, one, all, lane_offsets;
  __m128i shift;

  WalkLanes8(int col_bits, std::int64_t n_cols)
      : col_mask(_mm256_set1_epi32(static_cast<int>((std::uint32_t{1} << col_bits) - 1u))),
        left_bit(_mm256_set1_epi32(static_cast<int>(std::uint32_t{1} << col_bits))),
        right_bit(_mm256_set1_epi32(static_cast<int>(std::uint32_t{2} << col_bits))),
        one(_mm256_set1_epi32(1)),
        all(_mm256_set1_epi32(-1)),
        lane_offsets(_mm256_mullo_epi32(index(), _mm256_set1_epi32(static_cast<int>(n_cols)))),
        shift(_mm_cvtsi32_si128(col_bits + 2)) {}

  static I zeros() { return _mm256_setzero_si256(); }
  static Done none_done() { return _mm256_setzero_si256(); }
  static Done both_done(Done a, Done b) { return _mm256_and_si256(a, b); }
  static bool all_done(Done d) { return _mm256_movemask_ps(_mm256_castsi256_ps(d)) == 0xff; }
  I offsets(int first) const { return _mm256_add_epi32(_mm256_set1_epi32(first), lane_offsets); }
  // Each record is one 64-bit load: lanes 0, 1, 4, 5 in the first gather and 2, 3, 6, 7 in
  // the second, so that splitting the pairs gives them back in lane order.
  void record(const long long* records, I at, T& threshold, I& word) const {
    const __m256i order = _mm256_permute4x64_epi64(at, 0xd8);
    const __m256 lo = _mm256_castsi256_ps(
        _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), records, _mm256_castsi256_si128(order), all, 8));
    const __m256 hi = _mm256_castsi256_ps(
        _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), records, _mm256_extracti128_si256(order, 1), all, 8));
    threshold = _mm256_shuffle_ps(lo, hi, 0x88);
    word = _mm256_castps_si256(_mm256_shuffle_ps(lo, hi, 0xdd));
  }
  T row_values(const float* rows, I offset, I word) const {
    return _mm256_i32gather_ps(rows, _mm256_add_epi32(offset, _mm256_and_si256(word, col_mask)), 4);
  }
  Done step(I& at, I& child, Done& right, I word, T threshold, T x) const {
    // Right unless threshold >= x: also for a NaN on either side.
    right = _mm256_castps_si256(_mm256_cmp_ps(threshold, x, _CMP_NGE_US));
    const __m256i left_leaf = _mm256_cmpeq_epi32(_mm256_and_si256(word, left_bit), left_bit);
    const __m256i right_leaf = _mm256_cmpeq_epi32(_mm256_and_si256(word, right_bit), right_bit);
    const __m256i leaf = _mm256_castps_si256(_mm256_blendv_ps(
        _mm256_castsi256_ps(left_leaf), _mm256_castsi256_ps(right_leaf), _mm256_castsi256_ps(right)));
    child = _mm256_sub_epi32(_mm256_srl_epi32(word, shift), _mm256_andnot_si256(left_leaf, right));
    at = _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(child), _mm256_castsi256_ps(at), _mm256_castsi256_ps(leaf)));
    return leaf;
  }
  // A leaf's slot: its place in the tree's order, 2 at + 1 + right, less the inner nodes
  // before it.
  I slots(I at, I child, Done right) const {
    return _mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(at, at), one), right), child);
  }
  static void add_leaf(float* a, const float* leaves, I slot) {
    _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), _mm256_i32gather_ps(leaves, slot, 4)));
  }
  // Each slot's pair of values, moved as one 64-bit word.
  void add_leaf_pair(float* a, const float* leaves, I slot) const {
    const double* pairs = reinterpret_cast<const double*>(leaves);
    const __m256d every = _mm256_castsi256_pd(all);
    const __m256 lo = _mm256_castpd_ps(
        _mm256_mask_i32gather_pd(_mm256_setzero_pd(), pairs, _mm256_castsi256_si128(slot), every, 8));
    const __m256 hi = _mm256_castpd_ps(
        _mm256_mask_i32gather_pd(_mm256_setzero_pd(), pairs, _mm256_extracti128_si256(slot, 1), every, 8));
    _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), lo));
    _mm256_storeu_ps(a + 8, _mm256_add_ps(_mm256_loadu_ps(a + 8), hi));
  }
  static void store_ints(std::int32_t* p, I v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static I load_ints(const std::int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
};

}  // namespace

ForestWalk::ForestWalk(std::span<const WalkTreeView> trees, std::int64_t n_cols, std::int64_t num_outputs,
                       std::int64_t tasks)
    : ForestWalk(n_cols, num_outputs, static_cast<std::int64_t>(trees.size())) {
  const auto source = [&](std::int64_t t) { return RecordTree{trees[t], num_outputs}; };
  std::vector<std::int64_t> sizes(static_cast<std::size_t>(n_trees_)), leaf_counts(sizes.size());
  core::parallel_split(n_trees_, std::clamp<std::int64_t>(tasks, 1, std::max<std::int64_t>(n_trees_, 1)),
                       [&](std::int64_t t0, std::int64_t t1) {
                         for (std::int64_t t = t0; t < t1; ++t) {
                           const RecordTree tree = source(t);
                           sizes[t] = tree.size();
                           leaf_counts[t] = leaves_of(tree);
                         }
                       });
  lay_out(source, sizes, leaf_counts, tasks);
}

ForestWalk ForestWalk::from_flat(const std::int32_t* tree_offsets, const std::int32_t* feature, const float* threshold,
                                 const std::int32_t* left_child, const float* leaf_values, std::int64_t n_trees,
                                 std::int64_t n_nodes, std::int64_t n_cols, std::int64_t num_outputs,
                                 std::int64_t tasks) {
  // One pass over each tree checks it and counts its leaves; a tree that fails keeps its
  // refusal, and the lowest one is raised before anything is laid out.
  const std::int64_t n = std::max<std::int64_t>(n_trees, 0);
  std::vector<std::string> failures(static_cast<std::size_t>(n));
  std::vector<std::int64_t> sizes(failures.size()), leaf_counts(failures.size());
  const auto source = [&](std::int64_t t) {
    return FlatTree{feature, left_child, threshold, leaf_values, tree_offsets[t], tree_offsets[t + 1], num_outputs};
  };
  core::parallel_split(n_trees, std::clamp<std::int64_t>(tasks, 1, std::max<std::int64_t>(n_trees, 1)),
                       [&](std::int64_t t0, std::int64_t t1) {
                         for (std::int64_t t = t0; t < t1; ++t) {
                           try {
                             const auto [start, end] = core::_tree_span(tree_offsets, t, n_nodes);
                             const std::int64_t size = end - start;
                             // One pass without branches counts the leaves and finds whether any
                             // node fails; only then does the node check look for the first.
                             const std::int32_t* lefts = left_child + start;
                             const std::int32_t* columns = feature + start;
                             std::int64_t leaves = 0;
                             bool fails = false;
                             for (std::int64_t i = 0; i < size; ++i) {
                               const std::int64_t left = lefts[i], column = columns[i];
                               const bool inner = left != -1;
                               leaves += !inner;
                               fails |= inner & ((left <= i) | (left + 1 >= size) | (column < 0) | (column >= n_cols));
                             }
                             if (fails)
                               for (std::int64_t i = 0; i < size; ++i) core::_check_node(columns[i], lefts[i], i, size, n_cols);
                             sizes[t] = size;
                             leaf_counts[t] = leaves;
                           } catch (const Refusal& r) {
                             failures[t] = r.what();
                           }
                         }
                       });
  for (const std::string& f : failures)
    if (!f.empty()) throw Refusal(f);
  ForestWalk walk(n_cols, num_outputs, n_trees);
  walk.lay_out(source, sizes, leaf_counts, tasks);
  return walk;
}

template <bool kFlush, class Node>
void ForestWalk::walk_block(const Node* nodes, const float* rows, std::int64_t r0, std::int64_t r1, std::int64_t t0,
                            std::int64_t t1, float* acc) const {
  const std::int64_t k_out = num_outputs_, n_cols = n_cols_;
  const std::uint32_t col_mask = (std::uint32_t{1} << col_bits_) - 1u;
  for (std::int64_t t = t0; t < t1; ++t) {
    const Node* tree = nodes + node_start_[t];
    const float* leaves = leaves_ + leaf_start_[t] * k_out;
    constexpr bool kCompact = sizeof(Node) == sizeof(Node8);
    if constexpr (kCompact) {
      if (root_leaf_[t] != 0) {
        lane_walk::add_root_leaf(acc, r1 - r0, leaves, k_out);
        continue;
      }
    }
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
        std::uint32_t slot = 0;
        if constexpr (kCompact) {
          float x = rows[row[i] * n_cols + (nd.word & col_mask)];
          if constexpr (kFlush) x = flush(x);
          std::uint32_t to = 0;
          if (!lane_walk::step(at[i], nd.word, !(nd.threshold >= x), col_bits_, to)) {
            at[i] = to;
            continue;
          }
          slot = to;
        } else {
          if (nd.left != -1) {
            float x = rows[row[i] * n_cols + nd.column];
            if constexpr (kFlush) x = flush(x);
            at[i] = static_cast<std::uint32_t>(nd.left) + (nd.threshold >= x ? 0u : 1u);
            continue;
          }
          slot = static_cast<std::uint32_t>(nd.slot);
        }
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
      }
    }
  }
}

template <bool kFlush>
void ForestWalk::walk_lanes(const float* rows, std::int64_t r0, std::int64_t r1, std::int64_t t0, std::int64_t t1,
                            float* acc) const {
  const std::int64_t k_out = num_outputs_, n_cols = n_cols_;
  std::int64_t done = 0;
  // Lanes index the block's rows with int32 offsets from its first row.
  if ((r1 - r0) * n_cols < (std::int64_t{1} << 31)) {
    const lane_walk::Records forest{nodes8_, node_start_.data() + t0, leaf_start_.data() + t0,
                                    leaves_, root_leaf_.data() + t0,  t1 - t0,
                                    n_cols,  k_out,                   col_bits_};
    const float* block_rows = rows + r0 * n_cols;
    done = core::wide_kernels() ? lane_walk::walk16<kFlush>(forest, block_rows, r1 - r0, acc)
                                : lane_walk::walk_spans<WalkLanes8, kFlush>(forest, block_rows, r1 - r0, acc);
  }
  if (r0 + done < r1) walk_block<kFlush>(nodes8_, rows, r0 + done, r1, t0, t1, acc + done * k_out);
}

void ForestWalk::walk_trees(const float* rows, std::int64_t r0, std::int64_t r1, std::int64_t t0, std::int64_t t1,
                            float* acc, bool flush_input) const {
  if (compact()) {
    if (flush_input)
      walk_lanes<true>(rows, r0, r1, t0, t1, acc);
    else
      walk_lanes<false>(rows, r0, r1, t0, t1, acc);
  } else {
    if (flush_input)
      walk_block<true>(nodes16_, rows, r0, r1, t0, t1, acc);
    else
      walk_block<false>(nodes16_, rows, r0, r1, t0, t1, acc);
  }
}

void ForestWalk::predict(const float* rows, std::int64_t n_rows, float* output, std::int64_t tasks,
                         bool flush_input) const {
  if (n_rows < 1) return;
  const std::int64_t k_out = num_outputs_;
  const std::int64_t workers = std::clamp<std::int64_t>(tasks, 1, n_rows);
  // Two blocks per worker, taken as workers come free (a worker held up elsewhere delays a
  // half share, not a whole one), smaller when the rows or the partial sums would outgrow
  // the cache.
  const std::int64_t tree_bytes =
      node_start_[n_trees_] / n_trees_ * static_cast<std::int64_t>(compact() ? sizeof(Node8) : sizeof(Node16));
  const std::int64_t cap = std::min(std::max(std::int64_t{256}, kRowFloats / std::min<std::int64_t>(n_cols_, kRowSpan)),
                                    std::max<std::int64_t>(256, kBlockFloats / k_out));
  const std::int64_t shares = workers == 1 ? 1 : 2 * workers;
  const std::int64_t block = std::min((n_rows + shares - 1) / shares, cap);
  const std::int64_t blocks = (n_rows + block - 1) / block;
  const std::int64_t n_tasks = std::min(workers, blocks);
  const float divisor = static_cast<float>(n_trees_);
  if (tree_bytes <= kTreeBytes) {
    core::parallel_claimed(blocks, n_tasks, [&](std::int64_t, std::int64_t b) {
      const std::int64_t r0 = b * block, r1 = std::min(r0 + block, n_rows);
      std::vector<float> acc(static_cast<std::size_t>((r1 - r0) * k_out), 0.0f);
      walk_trees(rows, r0, r1, 0, n_trees_, acc.data(), flush_input);
      for (std::int64_t i = 0; i < (r1 - r0) * k_out; ++i) output[r0 * k_out + i] = acc[i] / divisor;
    });
    return;
  }
  // Trees far larger than a core's cache go in groups of about kGroupBytes of records, and
  // the blocks take the groups in turn: every block goes through one group before the blocks
  // start on the next, so a group stays in the shared cache while each block's rows stay in
  // its core's own. A block's sums go on from group to group (a block waits, if it must,
  // for its previous group to finish), so each row still adds its trees in order.
  const std::int64_t group = std::clamp<std::int64_t>(kGroupBytes / tree_bytes, 1, n_trees_);
  const std::int64_t groups = (n_trees_ + group - 1) / group;
  // The sums in a block the thread keeps (as the layout's), each block's zeroed by its first
  // group.
  const core::KeptFloats sums(core::KeptSlot::Operands, n_rows * k_out);
  float* const acc = sums.data();
  std::vector<std::atomic<std::int64_t>> walked(static_cast<std::size_t>(blocks));
  for (auto& w : walked) w.store(0, std::memory_order_relaxed);
  core::parallel_claimed(blocks * groups, n_tasks, [&](std::int64_t, std::int64_t item) {
    const std::int64_t g = item / blocks, b = item % blocks;
    const std::int64_t r0 = b * block, r1 = std::min(r0 + block, n_rows);
    const std::int64_t t0 = g * group, t1 = std::min(t0 + group, n_trees_);
    while (walked[b].load(std::memory_order_acquire) < g) std::this_thread::yield();
    if (g == 0) std::fill(acc + r0 * k_out, acc + r1 * k_out, 0.0f);
    walk_trees(rows, r0, r1, t0, t1, acc + r0 * k_out, flush_input);
    if (t1 == n_trees_)
      for (std::int64_t i = r0 * k_out; i < r1 * k_out; ++i) output[i] = acc[i] / divisor;
    walked[b].store(g + 1, std::memory_order_release);
  });
}

}  // namespace deruzo::ensemble
