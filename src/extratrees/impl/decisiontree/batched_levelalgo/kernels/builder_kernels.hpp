#pragma once
// Node records of the tree builder and the per-node feature sampler.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::builder_kernels {

struct InstanceRange {
  std::int32_t begin = 0;
  std::int32_t count = 0;
};

struct NodeWorkItem {
  std::int32_t node_id = 0;  // index in the tree's node list
  std::int32_t depth = 0;
  InstanceRange rows;
};

// ceil(logf(1 - k/n) / logf(1 - 1/n)) in binary32: the expected draws with replacement to
// see k distinct of n columns, which picks the sampler; NaN or infinite when the binary32
// quotient degenerates (large n), which picks Algorithm L.
double expected_draw_count(std::int64_t n, std::int64_t k);

// The column sampler of one tree: the strategy, and the parts of every key that depend on
// the seed and the tree alone, fixed once. sample(v, out) writes the k columns of node v,
// the same as sample_features_pertree_host gives a work item of node v in this tree.
// Refuses k outside [1, n] (the message below); sample refuses an excess sampler that has
// not found k distinct columns after 1024 rounds.
class ColumnSampler {
 public:
  ColumnSampler(std::uint64_t seed, std::int32_t tree_id, std::int64_t n, std::int64_t k);
  void sample(std::int32_t node_id, std::int32_t* out) const;
  std::int64_t k() const { return k_; }

 private:
  void excess(std::uint32_t v, std::int32_t* out) const;
  void algorithm_l(std::uint32_t v, std::int32_t* out) const;

  std::uint64_t seed_;
  std::uint32_t tree_;
  std::int64_t n_, k_;
  std::int64_t draws_ = 0;     // positions drawn per round (the expected draw count h)
  int per_lane_ = 0;           // 0: all columns; 1 or 72: excess sampler; -1: Algorithm L
  std::vector<std::uint32_t> lane_keys_;  // FNV-1a over (lane, tree) of every lane that draws
  std::uint32_t pick_key_ = 0;            // FNV-1a from 0x5DCA4635 over the tree
};

// Writes the k columns of work item w to columns[w*k, w*k + k): a pure function of (seed,
// tree_ids[w], work_items[w].node_id, n, k). All columns in order when k = n; else an
// excess sampler of 128 lanes (1 or 72 draws a lane) when the expected draw count is small,
// Algorithm L otherwise. Refuses work items and tree ids of different counts, k outside
// [1, n], and an excess sampler that has not found k distinct columns after 1024 rounds.
// `columns` must hold work_items.size() * k entries.
void sample_features_pertree_host(std::span<std::int32_t> columns, std::span<const NodeWorkItem> work_items,
                                  std::span<const std::int32_t> tree_ids, std::uint64_t seed, std::int64_t n,
                                  std::int64_t k);

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::builder_kernels
