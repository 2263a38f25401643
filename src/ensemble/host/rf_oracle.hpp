#pragma once
// Random-forest fit kernels: the hyper-parameter record, the seeded random streams, the
// row sampler and the quantile tables. Every random decision is a pure function of the
// fit's seed and an index, so results do not depend on threads or tree order.
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/philox.hpp"

namespace deruzo::ensemble::host {

// Split criterion codes.
enum : std::int64_t {
  kGini = 0,
  kEntropy = 1,
  kMse = 2,
  kMae = 3,
  kPoisson = 4,
  kGamma = 5,
  kInverseGaussian = 6,
  kCriterionEnd = 7,
};

// Hyper-parameters of one forest fit. 32-bit slots hold the low 32 bits of the caller's
// integer read as signed; ranges are checked when a fit starts, not here.
struct RfHostParams {
  std::int64_t n_trees = 1;
  std::int64_t max_depth = 0;
  std::int64_t max_leaves = -1;
  float max_features = 1.0f;
  std::int64_t n_bins = 1;
  std::int64_t min_samples_leaf = 1;
  std::int64_t min_samples_split = 2;
  float min_split_gain = 0.0f;
  bool bootstrap = false;
  float max_samples = 1.0f;
  std::uint64_t seed = 0;
  std::int64_t n_streams = 1;
  std::int64_t max_batch_size = 1;
  std::int64_t split_criterion = kGini;
};

// Low 32 bits of v as a signed value, widened back.
inline std::int64_t narrow32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Refuses a criterion the model kind has no objective for (classifier: GINI, ENTROPY;
// regressor: MSE, POISSON, GAMMA, INVERSE_GAUSSIAN), naming `name`.
void _check_criterion(const std::string& name, std::int64_t split_criterion, bool classifier);

// PCG XSH-RR 64/32.
struct HostPcg {
  std::uint64_t state;
  std::uint64_t inc;
};

inline constexpr std::uint64_t kHostPcgMult = 6364136223846793005ull;

// Stream (s, k): the reference PCG32 seeding with initial state s and sequence k. (Inline:
// the tree builders draw one per node and column.)
inline HostPcg host_pcg_stream(std::uint64_t s, std::uint64_t k) {
  const std::uint64_t inc = 2 * k + 1;
  return HostPcg{(s + inc) * kHostPcgMult + inc, inc};
}
// One 32-bit output from the current state, then one step.
inline std::uint32_t host_pcg_next(HostPcg& pcg) {
  const std::uint64_t s = pcg.state;
  const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
  pcg.state = s * kHostPcgMult + pcg.inc;
  return std::rotr(x, static_cast<int>(s >> 59));
}
// start + an unbiased integer in [0, range) from two outputs per try (low word first);
// range 0 or 1 gives start. Advances `pcg`.
inline std::uint64_t host_pcg_uniform_u64(HostPcg& pcg, std::uint64_t start, std::uint64_t range) {
  auto product = [&] {
    const std::uint64_t a = host_pcg_next(pcg);
    const std::uint64_t b = host_pcg_next(pcg);
    return static_cast<unsigned __int128>(a | (b << 32)) * range;
  };
  unsigned __int128 m = product();
  if (static_cast<std::uint64_t>(m) < range) {
    const std::uint64_t t = (0 - range) % range;
    while (static_cast<std::uint64_t>(m) < t) m = product();
  }
  return start + static_cast<std::uint64_t>(m >> 64);
}

// The ten-round Philox4x32 block of counter `ctr` under key (k0, k1).
using core::philox4x32_10;

// 32-bit FNV-1a over the seed (4 bytes, or 8 when seed >= 2^32) and the tree index (4).
std::uint32_t host_tree_key(std::uint64_t seed, std::int64_t tree);

inline constexpr std::int64_t kUniformStreams = 110592;

// The rows of one tree: a weighted bootstrap from `qcdf` (non-empty, >= n_rows entries),
// a uniform bootstrap from interleaved Philox streams (qcdf empty), or i mod n_rows
// without bootstrap. Refuses a uniform bootstrap over n_rows < 1.
std::vector<std::int32_t> host_sampled_rows(std::uint64_t seed, std::int64_t tree, bool bootstrap,
                                            std::int64_t n_rows, std::int64_t n_samples,
                                            std::span<const std::uint64_t> qcdf);

// Quantile tables of a column-major matrix: column c owns edges [c*n_bins, (c+1)*n_bins),
// the first n_unique[c] distinct and ascending; bin_codes is laid out like x.
struct RfHostQuantiles {
  std::vector<float> edges;
  std::vector<std::int32_t> n_unique;
  std::vector<std::int32_t> bin_codes;
};

// x: n_rows * n_cols float32, column-major, free of NaNs and subnormals. Edges come from
// a seeded sample of min(n_rows, 4*n_bins) rows; codes are parallel over columns.
// Refuses non-positive sizes.
RfHostQuantiles host_compute_quantiles(std::span<const float> x, std::int64_t n_rows, std::int64_t n_cols,
                                       std::int64_t n_bins, std::uint64_t seed);

// Refuses a weight list shorter than n_rows, a NaN or negative weight among the first
// n_rows, or a float64 row-order sum that is not positive.
void host_weight_cdf(std::span<const float> weights, std::int64_t n_rows);

// Cumulative fixed-point weights of the first n entries: the largest weight maps into
// [2^30, 2^31), every positive weight to at least 1, zero to 0.
std::vector<std::uint64_t> host_weight_qcdf(std::span<const float> weights, std::int64_t n);

// Prefix-summed histograms of one feature of one node: entry c*nb + j sums bins 0..j of
// class c. Fixed-point sums are 64-bit so that repeated bootstrap rows cannot wrap them.
struct RfHistograms {
  std::int64_t nb = 0;
  std::int64_t n_outputs = 0;
  std::span<const std::uint32_t> count;  // n_outputs * nb
  std::span<const std::int64_t> weighted;  // n_outputs * nb, weighted classifier only
  std::span<const std::int64_t> target;  // nb, regressor only
};

// The float32 gain of sending bins 0..j left, with the same bits on every host, or
// nullopt when the criterion declares the candidate invalid. A classifier uses ENTROPY
// for criterion 1 and GINI otherwise (row-weighted when weight_scale > 0); a regressor
// POISSON, GAMMA, INVERSE_GAUSSIAN for 4, 5, 6 and MSE otherwise.
std::optional<float> GainPerSplit(bool is_classifier, std::int64_t criterion, const RfHistograms& h,
                                  std::int64_t j, std::int64_t len, std::int64_t n_left, float target_scale,
                                  float weight_scale);

inline constexpr float kLowestF32 = -3.4028234663852886e38f;

// The best split of one node over one round of features.
struct HostSplit {
  std::int32_t stop = 0;
  float threshold = kLowestF32;
  std::int32_t feature = -1;
  float gain = kLowestF32;
  std::int64_t n_left = 0;
  std::int64_t left_rows = 0;
  std::int32_t bin_lo = -1;
  std::int32_t bin_hi = -1;
};

// A node of a growing tree: its index, depth and row entries [start, start + count) of
// the tree's row list.
struct HostWorkItem {
  std::int64_t node = 0;
  std::int64_t depth = 0;
  std::int64_t start = 0;
  std::int64_t count = 0;
};

// Record `a` takes offer `b` when b's gain is larger, or equal with a larger feature; equal
// gain and feature merge a run of bins with the same partition, else the larger threshold.
void offer_split(HostSplit& a, const HostSplit& b);

// Position i of the node's feature permutation over [0, max(n_cols, 1)), keyed by the
// seed, the global tree index and the node index.
class NodeFeatureOrder {
 public:
  NodeFeatureOrder(std::uint64_t seed, std::int64_t tree, std::int64_t node, std::int64_t n_cols);
  std::int64_t operator()(std::int64_t i) const;

 private:
  std::uint32_t keys_[24];
  std::int64_t m_;
  int left_, right_;
};

// Read-only inputs of the split search shared by every node of one tree.
struct RfSplitInputs {
  std::span<const std::int32_t> rows;  // the tree's row list
  const RfHostQuantiles* quantiles = nullptr;
  std::span<const std::int32_t> codes;  // class per row (classifier)
  std::span<const float> targets;       // target per row (regressor)
  std::span<const float> weights;       // per row, read when weight_scale > 0
  bool is_classifier = true;
  std::int64_t n_outputs = 1;
  std::int64_t n_rows = 0;
  std::int64_t n_cols = 0;
  const RfHostParams* params = nullptr;
  std::int64_t criterion = kGini;
  float target_scale = 1.0f;
  float weight_scale = 0.0f;
  std::int64_t tree = 0;  // global tree index
};

// Best split of `item` over the features at permutation positions off .. off + cnt - 1.
// Never refuses; feature -1 when nothing acceptable was found.
HostSplit _node_best_split(const HostWorkItem& item, const RfSplitInputs& in, std::int64_t cnt, std::int64_t off);

// float32(acc[index]) / scale, the int converted exactly first, divided in float32.
float _wcls_weight(std::span<const std::int64_t> acc, std::int64_t index, float scale);

// Inputs of one tree shared by every tree of a fit (read only). `split` carries the split
// search's inputs; its rows and tree index are set per tree.
struct RfTreeInputs {
  RfSplitInputs split;
  std::span<const float> x;  // n_rows * n_cols, column-major, no NaN, subnormals flushed
  std::span<const std::int32_t> weighted_rows;
  bool use_weighted_rows = false;  // weights given and bootstrap off
  std::int64_t n_classes = 1;      // leaf vector width
  std::int64_t tree_offset = 0;
  std::int64_t n_sampled = 0;
  std::int64_t n_sampled_cols = 1;
  std::int64_t col_rounds = 1;
  std::span<const std::uint64_t> qcdf;
  bool want_importance = false;
};

// One grown tree; node i's leaf vector at i * n_classes. node_gain and node_count are
// empty unless importance was asked for.
struct _RfHostTree {
  std::vector<std::int32_t> feature;
  std::vector<float> threshold;
  std::vector<std::int32_t> left_child;
  std::vector<float> leaf_values;
  std::vector<float> node_gain;
  std::vector<std::int32_t> node_count;
};

// Grows tree t of the fit (global index tree_offset + t) breadth-first in batches of
// max_batch_size nodes; the same tree for every batch size. Refuses only as the row
// sampler does.
_RfHostTree _rf_host_tree(std::int64_t t, const RfTreeInputs& in);

// A fitted forest in the flat layout: tree t owns nodes [tree_offsets[t], tree_offsets[t+1]),
// left children tree-local (-1 at a leaf, right = left + 1), node i's leaf vector at
// i * num_outputs: the trees' node lists concatenated. node_gain and node_count hold one
// entry per node only when the fit kept them for importance.
struct RfHostForest : _RfHostTree {
  std::vector<std::int32_t> tree_offsets;
  std::int64_t n_trees = 0;
  std::int64_t num_outputs = 0;
};

// Rows drawn per tree from n_rows at fraction max_samples: the float32 product rounded
// half up.
std::int64_t rf_sample_count(std::int64_t n_rows, float max_samples);

// Fits trees tree_offset .. tree_offset + n_trees - 1 of a forest. x: n_rows * n_cols
// float32, column-major, taken over and flushed in place. codes (classifier, in
// [0, n_classes)) or targets (regressor): n_rows values each. weights: empty or n_rows.
// Every check comes first, in a fixed order with fixed messages; then at most two "WARN: "
// lines on standard output, the quantile tables, and the trees (in parallel tasks when
// there are several trees and workers). Refuses non-finite regression targets and targets
// or weights whose fixed-point scale leaves the float32 range, which the fixed-point sums
// cannot hold. Same forest for every worker count and every split into tree ranges.
RfHostForest rf_host_fit(std::vector<float> x, std::span<const std::int32_t> codes, std::span<const float> targets,
                         std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_classes, bool is_classifier,
                         RfHostParams params, float target_scale, std::int64_t tree_offset,
                         std::span<const float> weights, bool want_importance);

}  // namespace deruzo::ensemble::host
