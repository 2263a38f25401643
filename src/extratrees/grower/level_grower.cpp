#include "extratrees/grower/level_grower.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/refusal.hpp"
#include "core/fnv1a.hpp"
#include "core/parallel.hpp"
#include "extratrees/grower/node_passes.hpp"
#include "extratrees/grower/node_queue.hpp"
#include "extratrees/grower/split_rules.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels.hpp"

namespace deruzo::extratrees::grower::level_grower {

namespace {

namespace np = node_passes;
using impl::decisiontree::batched_levelalgo::Split;
using impl::decisiontree::batched_levelalgo::kernels::builder_kernels::ColumnSampler;
using node_queue::kParallelRows;
using node_queue::NodeWorkItem;
using split_rules::Candidate;

// A node of at least this many rows has its own rows split over tasks.
constexpr std::int64_t kLargeNode = 32768;
// Rows per task of a large node, at least.
constexpr std::int64_t kPieceRows = 8192;
// The fixed cost of a node's search in rows' worth of work, for sharing a batch out.
constexpr std::int64_t kNodeCost = 128;

// What one task needs to search nodes: the comparison results and counts of its passes.
struct Scratch {
  np::Ranges ranges;
  alignas(64) float thr[np::kMaxWidth];
  alignas(64) std::int32_t n_left[np::kMaxWidth];
  std::vector<std::int32_t> acc;  // (classes + 1) x width, or width
  std::vector<std::int32_t> cols, usable;
  std::vector<std::int64_t> total, left;
  std::vector<np::Ranges> piece_ranges;
  Candidate valid[np::kMaxWidth];  // the valid candidates of a node, in list order
  double estimate[np::kMaxWidth];
};

struct Tree {
  const RowMatrix& rows;
  std::int64_t width;
  std::int32_t* ids;
  std::vector<std::int32_t> lab;     // labels_q of the row at each position of ids
  // The count pass's comparison bits at each position, for the nodes partitioned apart from
  // their search (a node partitioned where it was searched keeps its bits in a buffer of the
  // thread's, which stays in cache, instead).
  std::vector<std::uint64_t> masks;
  const DecisionTreeParams& params;
  std::int32_t tree_id;
  std::uint64_t seed;
  bool is_classification;
  std::int64_t classes;  // class count, 0 for regression
  std::int64_t n_acc;
  ColumnSampler sampler;
  std::vector<std::uint32_t> key_prefix;  // threshold key prefix of every column (0 in the padding)
  std::int64_t tasks;
  const FitShare* share;
  bool binary = false;  // two classes, every label 0 or 1
  // Level-wise growth partitions every usable split of a batch, so a node searched on one
  // thread is partitioned there at once, while its comparison bits and rows are in cache;
  // by node, whether that was done.
  bool partition_at_search;
  std::vector<std::uint8_t> partitioned;

  Tree(const RowMatrix& r, const Dataset& ds, const std::int32_t* labels_q, const DecisionTreeParams& p,
       std::int32_t tree, std::uint64_t s, bool cls, std::int64_t acc_count, std::int64_t k, std::int64_t t,
       const FitShare* f)
      : rows(r),
        width(r.width),
        ids(ds.row_ids),
        lab(static_cast<std::size_t>(ds.n_sampled_rows)),

        params(p),
        tree_id(tree),
        seed(s),
        is_classification(cls),
        classes(cls ? acc_count : 0),
        n_acc(acc_count),
        sampler(s, tree, ds.n_cols, k),
        key_prefix(static_cast<std::size_t>(r.width), 0),
        tasks(t),
        share(f),
        partition_at_search(p.max_leaf_nodes == -1),
        partitioned(partition_at_search ? 2 * static_cast<std::size_t>(ds.n_sampled_rows) + 1 : 0, 0) {
    if (!partition_at_search) masks.resize(static_cast<std::size_t>(ds.n_sampled_rows));
    for (std::int32_t p = 0; p < ds.n_sampled_rows; ++p) lab[p] = labels_q[ids[p]];
    binary = classes == 2 && std::all_of(lab.begin(), lab.end(), [](std::int32_t y) { return y == 0 || y == 1; });
    for (std::int32_t c = 0; c < ds.n_cols; ++c) key_prefix[c] = split_rules::threshold_key_prefix(c, tree);
  }

  // The tasks for the next batch: one while other trees wait for workers, else this tree's
  // share of the workers among the trees growing.
  std::int64_t tasks_now() const {
    if (share == nullptr) return tasks;
    if (share->trees_waiting.load(std::memory_order_relaxed) > 0) return 1;
    return std::max<std::int64_t>(
        1, tasks / std::max<std::int64_t>(1, share->trees_growing.load(std::memory_order_relaxed)));
  }

  std::int64_t fetch_end() const { return static_cast<std::int64_t>(lab.size()); }

  Scratch scratch() const {
    Scratch s;
    s.acc.resize(static_cast<std::size_t>((classes + 1) * width));
    s.cols.resize(static_cast<std::size_t>(sampler.k()));
    s.total.resize(static_cast<std::size_t>(std::max<std::int64_t>(n_acc, 1)));
    s.left.resize(s.total.size());
    return s;
  }

  // Class counts (or the label sum, in total[0]) over positions [p0, p1).
  void totals(std::int64_t p0, std::int64_t p1, std::int64_t* total) const {
    if (classes == 0) {
      std::int64_t sum = 0;
      for (std::int64_t p = p0; p < p1; ++p) sum += lab[p];
      total[0] = sum;
      return;
    }
    if (classes <= 4) {
      // Few classes: each one's count by comparisons, eight labels at a time (a stray label
      // equals none of them).
      for (std::int64_t k = 0; k < classes; ++k) {
        const __m256i key = _mm256_set1_epi32(static_cast<int>(k));
        __m256i hits = _mm256_setzero_si256();
        std::int64_t p = p0;
        for (; p + 8 <= p1; p += 8)
          hits = _mm256_sub_epi32(
              hits, _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lab.data() + p)), key));
        alignas(32) std::int32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), hits);
        std::int64_t count = 0;
        for (const std::int32_t h : lanes) count += h;
        for (; p < p1; ++p) count += lab[p] == k;
        total[k] = count;
      }
      return;
    }
    // Four histograms in turn, so that runs of one class do not wait on each other's
    // increments; a stray label counts in the spare last slot.
    std::int64_t h[4][np::kMaxClasses + 1];
    for (auto& part : h) std::fill(part, part + classes + 1, 0);
    const auto c = static_cast<std::uint32_t>(classes);
    std::int64_t p = p0;
    for (; p + 4 <= p1; p += 4)
      for (int j = 0; j < 4; ++j) {
        const auto y = static_cast<std::uint32_t>(lab[p + j]);
        ++h[j][y < c ? y : c];
      }
    for (; p < p1; ++p) {
      const auto y = static_cast<std::uint32_t>(lab[p]);
      ++h[0][y < c ? y : c];
    }
    for (std::int64_t k = 0; k < classes; ++k) total[k] = h[0][k] + h[1][k] + h[2][k] + h[3][k];
  }

  // Candidates and thresholds from the node's ranges: fills s.thr (NaN where not a
  // candidate) and returns the candidate columns in list order; empty when none can split.
  std::span<const std::int32_t> candidates(const NodeWorkItem& item, Scratch& s) const {
    const np::Ranges& r = s.ranges;
    std::span<const std::int32_t> list(s.cols);
    bool all_constant = true;
    for (const std::int32_t c : list)
      all_constant = all_constant && split_rules::range_constant(r.seen(c), r.has_nan(c), r.mn[c], r.mx[c]);
    if (all_constant) {
      s.usable.clear();
      for (std::int32_t c = 0; c < rows.n_cols; ++c)
        if (!split_rules::range_constant(r.seen(c), r.has_nan(c), r.mn[c], r.mx[c])) s.usable.push_back(c);
      if (s.usable.empty()) return {};
      s.usable[0] = split_rules::rescue_pick(seed, tree_id, item.node_id, s.usable);
      list = std::span<const std::int32_t>(s.usable.data(), 1);
    }
    std::uint64_t listed = 0;
    for (const std::int32_t c : list) listed |= std::uint64_t{1} << c;
    np::draw_thresholds(r, width, key_prefix.data(), static_cast<std::uint32_t>(item.node_id), seed, listed, s.thr);
    bool any = false;
    for (const std::int32_t c : list) any = any || s.thr[c] == s.thr[c];
    return any ? list : std::span<const std::int32_t>{};
  }

  // With two classes and every label 0 or 1, the count pass sums the labels of the rows at
  // or below each threshold (the rows of class 1) in registers, and class 0 has the rest.
  std::int64_t pass_classes() const { return binary ? 0 : classes; }

  void class_counts(std::span<const std::int32_t> list, Scratch& s) const {
    if (!binary) return;
    for (const std::int32_t c : list) {
      const std::int32_t ones = s.acc[c];
      s.acc[width + c] = ones;
      s.acc[c] = s.n_left[c] - ones;
    }
  }

  void clear_counts(Scratch& s) const {
    std::fill(s.n_left, s.n_left + width, 0);
    std::fill(s.acc.begin(), s.acc.end(), 0);
  }

  void column_counts(const Scratch& s, std::int32_t c, std::int64_t* left) const {
    if (classes == 0) {
      left[0] = s.acc[c];
      return;
    }
    for (std::int64_t k = 0; k < classes; ++k) left[k] = s.acc[k * width + c];
  }

  // The best candidate from the counts, as the plain builder ranks them.
  Split choose(const NodeWorkItem& item, std::span<const std::int32_t> list, Scratch& s) const {
    const std::int64_t n = item.rows.count;
    // Every valid candidate with a binary64 estimate of its score (three roundings at most).
    std::int64_t valid = 0;
    double top = -std::numeric_limits<double>::infinity();
    for (const std::int32_t c : list) {
      if (s.thr[c] != s.thr[c]) continue;
      column_counts(s, c, s.left.data());
      Candidate& cand = s.valid[valid];
      cand.column = c;
      cand.threshold = s.thr[c];
      split_rules::score_candidate(cand, n, s.n_left[c], s.total.data(), s.left.data(), n_acc, is_classification,
                                   params.split_criterion, params.min_samples_leaf, false);
      if (!cand.valid) continue;
      s.estimate[valid] = static_cast<double>(cand.num) / static_cast<double>(cand.den);
      top = std::max(top, s.estimate[valid]);
      ++valid;
    }
    if (valid == 0) return Split{};
    // The best lies within the rounding bound of the largest estimate, so only candidates
    // there are ranked, exactly; the ranking is a strict order, so this finds the same best.
    const double floor = top - std::fabs(top) * 0x1p-48;
    const std::uint32_t h_tie = split_rules::tie_seed(tree_id, item.node_id);
    Candidate best;
    for (std::int64_t i = 0; i < valid; ++i)
      if (s.estimate[i] >= floor && split_rules::better(s.valid[i], best, h_tie)) best = s.valid[i];
    if (!split_rules::float_gain_decides(is_classification, params.split_criterion)) {
      column_counts(s, best.column, s.left.data());
      best.gain = split_rules::candidate_gain(n, best.n_left, s.total.data(), s.left.data(), n_acc, is_classification);
    }
    return Split{best.threshold, best.column, best.gain, best.n_left};
  }

  bool pure(std::int64_t n, const std::int64_t* total) const {
    for (std::int64_t k = 0; k < classes; ++k)
      if (total[k] == n) return true;
    return false;
  }

  // The split of one node, every pass on this thread; its comparison bits go to
  // bits[p - bits_base] for each position p.
  Split search(const NodeWorkItem& item, Scratch& s, std::uint64_t* bits, std::int64_t bits_base) {
    const std::int64_t n = item.rows.count, b = item.rows.begin;
    if (n == 0) return Split{};
    sampler.sample(item.node_id, s.cols.data());
    totals(b, b + n, s.total.data());
    if (pure(n, s.total.data())) return Split{};
    s.ranges.reset();
    np::range_pass(rows.data.get(), width, ids, b, b + n, fetch_end(), s.ranges, rows.nan_free);
    const std::span<const std::int32_t> list = candidates(item, s);
    if (list.empty()) return Split{};
    clear_counts(s);
    // The range pass has just fetched these rows (and the next nodes'), so the count pass
    // fetches ahead only inside the node.
    np::count_pass(rows.data.get(), width, ids, lab.data(), b, b + n, b + n, s.thr, pass_classes(), s.n_left,
                   s.acc.data(), bits, bits_base);
    class_counts(list, s);
    return choose(item, list, s);
  }

  // The split of one large node, its rows split over `pieces` tasks in both passes: the
  // piece ranges fold in row order and the piece counts add up, so the split is the same.
  Split search_large(const NodeWorkItem& item, Scratch& s, std::int64_t pieces) {
    const std::int64_t n = item.rows.count, b = item.rows.begin;
    if (masks.empty()) masks.resize(static_cast<std::size_t>(fetch_end()));
    sampler.sample(item.node_id, s.cols.data());
    s.piece_ranges.resize(static_cast<std::size_t>(pieces));
    std::vector<std::int64_t> piece_totals(static_cast<std::size_t>(pieces * std::max<std::int64_t>(n_acc, 1)));
    const std::int64_t width_t = std::max<std::int64_t>(n_acc, 1);
    core::host_parallelize(
        [&](std::int64_t i) {
          const auto [q0, q1] = core::task_range(i, n, pieces);
          totals(b + q0, b + q1, piece_totals.data() + i * width_t);
          s.piece_ranges[i].reset();
          np::range_pass(rows.data.get(), width, ids, b + q0, b + q1, fetch_end(), s.piece_ranges[i], rows.nan_free);
        },
        pieces);
    std::fill(s.total.begin(), s.total.end(), 0);
    s.ranges.reset();
    for (std::int64_t i = 0; i < pieces; ++i) {
      for (std::int64_t k = 0; k < width_t; ++k) s.total[k] += piece_totals[i * width_t + k];
      s.ranges.fold(s.piece_ranges[i], width);
    }
    if (pure(n, s.total.data())) return Split{};
    const std::span<const std::int32_t> list = candidates(item, s);
    if (list.empty()) return Split{};
    const std::int64_t acc_size = static_cast<std::int64_t>(s.acc.size());
    std::vector<std::int32_t> piece_counts(static_cast<std::size_t>(pieces * (width + acc_size)), 0);
    core::host_parallelize(
        [&](std::int64_t i) {
          const auto [q0, q1] = core::task_range(i, n, pieces);
          std::int32_t* nl = piece_counts.data() + i * (width + acc_size);
          np::count_pass(rows.data.get(), width, ids, lab.data(), b + q0, b + q1, fetch_end(), s.thr, pass_classes(), nl,
                         nl + width, masks.data());
        },
        pieces);
    clear_counts(s);
    // 32-bit wrapping sums, as one pass forms them.
    for (std::int64_t i = 0; i < pieces; ++i) {
      const std::int32_t* nl = piece_counts.data() + i * (width + acc_size);
      for (std::int64_t c = 0; c < width; ++c)
        s.n_left[c] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(s.n_left[c]) + static_cast<std::uint32_t>(nl[c]));
      for (std::int64_t a = 0; a < acc_size; ++a)
        s.acc[a] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(s.acc[a]) + static_cast<std::uint32_t>(nl[width + a]));
    }
    class_counts(list, s);
    return choose(item, list, s);
  }

  // How a batch is shared out: over `tasks` tasks (1: all of it on the calling thread, when
  // the tree has one task or the batch is small), the nodes that split their own rows over
  // tasks (`large`, each over `pieces` of them) apart from the rest (`small`), in batch order.
  struct BatchSplit {
    std::int64_t tasks = 1;
    std::vector<std::int64_t> large, small;
    std::int64_t pieces(const NodeWorkItem& item) const {
      return std::clamp<std::int64_t>(item.rows.count / kPieceRows, 1, tasks);
    }
  };

  BatchSplit split_batch(std::span<const NodeWorkItem> batch) const {
    std::int64_t rows_total = 0;
    for (const NodeWorkItem& item : batch) rows_total += item.rows.count;
    BatchSplit plan;
    const std::int64_t t = tasks_now();
    if (t <= 1 || rows_total < kParallelRows) return plan;
    plan.tasks = t;
    for (std::size_t j = 0; j < batch.size(); ++j)
      (batch[j].rows.count >= kLargeNode ? plan.large : plan.small).push_back(static_cast<std::int64_t>(j));
    return plan;
  }

  Split search_and_partition(const NodeWorkItem& item, Scratch& s) {
    if (!partition_at_search) return search(item, s, masks.data(), 0);
    thread_local std::vector<std::uint64_t> bits;
    if (bits.size() < static_cast<std::size_t>(item.rows.count)) bits.resize(static_cast<std::size_t>(item.rows.count));
    const Split split = search(item, s, bits.data(), item.rows.begin);
    if (node_queue::split_usable(params, item, split)) {
      partition(item, split, bits.data(), item.rows.begin);
      partitioned[static_cast<std::size_t>(item.node_id)] = 1;
    }
    return split;
  }

  bool done(const NodeWorkItem& item) const {
    return partition_at_search && partitioned[static_cast<std::size_t>(item.node_id)] != 0;
  }

  std::vector<Split> search_batch(std::span<const NodeWorkItem> batch) {
    std::vector<Split> splits(batch.size());
    const BatchSplit plan = split_batch(batch);
    if (plan.tasks == 1) {
      Scratch s = scratch();
      for (std::size_t j = 0; j < batch.size(); ++j) splits[j] = search_and_partition(batch[j], s);
      return splits;
    }
    for (const std::int64_t j : plan.large) {
      Scratch s = scratch();
      splits[j] = search_large(batch[j], s, plan.pieces(batch[j]));
    }
    // A sampler refusal inside a task is carried out of it; every item's refusal has the
    // same text, so any one of them is the batch's.
    std::vector<std::string> failures(plan.small.size());
    for_chunks(batch, plan.small, plan.tasks, [&](std::span<const std::int64_t> chunk) {
      Scratch s = scratch();
      try {
        for (const std::int64_t j : chunk) splits[j] = search_and_partition(batch[j], s);
      } catch (const Refusal& r) {
        failures[&chunk[0] - plan.small.data()] = r.what();
      }
    });
    for (const std::string& f : failures)
      if (!f.empty()) throw Refusal(f);
    return splits;
  }

  // Runs body over chunks of the listed items, the chunks balanced by rows and node count
  // and shared out over the tree's tasks.
  template <class Body>
  void for_chunks(std::span<const NodeWorkItem> batch, const std::vector<std::int64_t>& list, std::int64_t t,
                  Body&& body) {
    if (list.empty()) return;
    std::int64_t work = 0;
    for (const std::int64_t j : list) work += batch[j].rows.count + kNodeCost;
    const std::int64_t chunks = std::clamp<std::int64_t>(
        work / (kPieceRows / 2), 1, std::min<std::int64_t>(4 * t, static_cast<std::int64_t>(list.size())));
    std::vector<std::size_t> cut(static_cast<std::size_t>(chunks + 1), list.size());
    cut[0] = 0;
    std::int64_t done = 0, next = 1;
    for (std::size_t i = 0; i < list.size() && next < chunks; ++i) {
      done += batch[list[i]].rows.count + kNodeCost;
      while (next < chunks && done * chunks >= work * next) cut[next++] = i + 1;
    }
    core::host_parallelize(
        [&](std::int64_t c) {
          if (cut[c] < cut[c + 1]) body(std::span<const std::int64_t>(list.data() + cut[c], cut[c + 1] - cut[c]));
        },
        chunks);
  }



  // The rows of positions [b, b + n) reordered so that the n_left rows at or below the
  // threshold come first: the r-th misplaced row of the left part trades places with the
  // r-th misplaced row of the right part, as the lane-block exchange pairs them.
  // bits[p - bits_base] holds the comparison bits of position p.
  void partition(const NodeWorkItem& item, const Split& split, const std::uint64_t* bits, std::int64_t bits_base) {
    const std::int64_t b = item.rows.begin, n = item.rows.count, n_left = split.n_left;
    if (n_left <= 0 || n_left >= n) return;
    exchange(b, b + n_left, b + n_left, b + n, split.column, bits, bits_base);
  }

  // Trades misplaced rows of [l0, l1) (left part) with those of [r0, r1) (right part), in
  // order, until either range is exhausted. The misplaced rows are listed a block at a time
  // without branching on the bits (which follow no pattern), then traded pair by pair.
  void exchange(std::int64_t l0, std::int64_t l1, std::int64_t r0, std::int64_t r1, std::int32_t column,
                const std::uint64_t* bits, std::int64_t bits_base) {
    const auto goes_left = [&](std::int64_t p) { return (bits[p - bits_base] >> column) & 1u; };
    constexpr int kBlock = 256;
    std::int64_t left_pos[kBlock], right_pos[kBlock];
    std::int64_t i = l0, j = r0;
    for (;;) {
      int nl = 0, nr = 0;
      for (; i < l1 && nl < kBlock; ++i) {
        left_pos[nl] = i;
        nl += !goes_left(i);
      }
      for (; j < r1 && nr < nl; ++j) {
        right_pos[nr] = j;
        nr += goes_left(j);
      }
      for (int r = 0; r < nr; ++r) {
        std::swap(ids[left_pos[r]], ids[right_pos[r]]);
        std::swap(lab[left_pos[r]], lab[right_pos[r]]);
      }
      if (nr < kBlock) return;
    }
  }

  // The same exchange for a large node, in `pieces` tasks: each task takes the misplaced
  // rows of one slice of the left part and trades them with the right part's rows of the
  // same ranks.
  void partition_large(const NodeWorkItem& item, const Split& split, std::int64_t pieces) {
    const std::int64_t b = item.rows.begin, n = item.rows.count, n_left = split.n_left, part = b + n_left;
    const std::int32_t column = split.column;
    if (n_left <= 0 || n_left >= n) return;
    std::vector<std::int64_t> left_miss(static_cast<std::size_t>(pieces) + 1, 0),
        right_miss(static_cast<std::size_t>(pieces) + 1, 0);
    core::host_parallelize(
        [&](std::int64_t i) {
          const bool right = i >= pieces;
          const std::int64_t piece = right ? i - pieces : i;
          const auto [q0, q1] = core::task_range(piece, right ? n - n_left : n_left, pieces);
          const std::int64_t base = right ? part : b;
          std::int64_t m = 0;
          for (std::int64_t p = base + q0; p < base + q1; ++p) m += ((masks[p] >> column) & 1u) == right;
          (right ? right_miss : left_miss)[piece + 1] = m;
        },
        2 * pieces);
    for (std::int64_t i = 0; i < pieces; ++i) {
      left_miss[i + 1] += left_miss[i];
      right_miss[i + 1] += right_miss[i];
    }
    core::host_parallelize(
        [&](std::int64_t i) {
          const std::int64_t rank = left_miss[i];
          if (left_miss[i + 1] == rank) return;
          const auto [q0, q1] = core::task_range(i, n_left, pieces);
          // The right part's piece holding misplaced row `rank`, then that row's position.
          std::int64_t r = 0;
          while (right_miss[r + 1] <= rank) ++r;
          std::int64_t j = part + core::task_range(r, n - n_left, pieces).first;
          for (std::int64_t skip = rank - right_miss[r];; ++j) {
            if ((masks[j] >> column) & 1u) {
              if (skip == 0) break;
              --skip;
            }
          }
          exchange(b + q0, b + q1, j, b + n, column, masks.data(), 0);
        },
        pieces);
  }

  void partition_batch(std::span<const NodeWorkItem> items, std::span<const Split> splits) {
    const BatchSplit plan = split_batch(items);
    if (plan.tasks == 1) {
      for (std::size_t j = 0; j < items.size(); ++j)
        if (!done(items[j])) partition(items[j], splits[j], masks.data(), 0);
      return;
    }
    for (const std::int64_t j : plan.large)
      if (!done(items[j])) partition_large(items[j], splits[j], plan.pieces(items[j]));
    std::vector<std::int64_t> small;
    for (const std::int64_t j : plan.small)
      if (!done(items[j])) small.push_back(j);
    for_chunks(items, small, plan.tasks, [&](std::span<const std::int64_t> chunk) {
      for (const std::int64_t j : chunk) partition(items[j], splits[j], masks.data(), 0);
    });
  }
};

}  // namespace

bool takes_columns(std::int64_t n_cols) { return n_cols >= 1 && np::padded_width(n_cols) <= np::kMaxWidth; }

bool takes_classes(std::int64_t n_classes) { return n_classes >= 1 && n_classes <= np::kMaxClasses; }

RowMatrix row_matrix(const float* x, std::int32_t n_rows, std::int32_t n_cols, std::int64_t tasks) {
  RowMatrix m;
  m.width = np::padded_width(n_cols);
  m.n_rows = n_rows;
  m.n_cols = n_cols;
  m.data = core::alloc_floats(static_cast<std::int64_t>(n_rows) * m.width);
  float* out = m.data.get();
  const std::int64_t width = m.width;
  const std::int64_t blocks = (static_cast<std::int64_t>(n_rows) + 1023) / 1024;
  std::atomic<bool> nan_seen{false};
  core::parallel_split(blocks, std::clamp<std::int64_t>(tasks, 1, blocks), [&](std::int64_t b0, std::int64_t b1) {
    const std::int64_t r0 = b0 * 1024, r1 = std::min<std::int64_t>(b1 * 1024, n_rows);
    for (std::int64_t r = r0; r < r1; ++r) std::fill(out + r * width + n_cols, out + (r + 1) * width, 0.0f);
    bool nan = false;
    for (std::int64_t c = 0; c < n_cols; ++c) {
      const float* col = x + c * static_cast<std::int64_t>(n_rows);
      for (std::int64_t r = r0; r < r1; ++r) {
        out[r * width + c] = col[r];
        nan |= col[r] != col[r];
      }
    }
    if (nan) nan_seen.store(true, std::memory_order_relaxed);
  });
  m.nan_free = !nan_seen.load(std::memory_order_relaxed);
  return m;
}

bool sums_fit(const std::int32_t* labels_q, const std::int32_t* row_ids, std::int32_t n_sampled_rows) {
  std::int64_t sum = 0;
  for (std::int32_t p = 0; p < n_sampled_rows; ++p) {
    const std::int64_t y = labels_q[row_ids[p]];
    sum += y < 0 ? -y : y;
    if (sum >= (std::int64_t{1} << 31)) return false;
  }
  return true;
}

node_queue::NodeQueue grow_tree(const RowMatrix& rows, const Dataset& ds, const std::int32_t* labels_q,
                                const DecisionTreeParams& params, std::int32_t tree_id, std::uint64_t seed,
                                bool is_classification, std::int64_t n_acc, std::int64_t k, std::int64_t tasks,
                                const FitShare* share) {
  Tree tree(rows, ds, labels_q, params, tree_id, seed, is_classification, n_acc, k, tasks, share);
  node_queue::NodeQueue q(params, ds.n_sampled_rows, static_cast<std::int32_t>(n_acc), tree_id, 0);
  node_queue::grow(
      q, [&](std::span<const NodeWorkItem> batch) { return tree.search_batch(batch); },
      [&](std::span<const NodeWorkItem> items, std::span<const Split> splits) { tree.partition_batch(items, splits); });
  return q;
}

}  // namespace deruzo::extratrees::grower::level_grower
