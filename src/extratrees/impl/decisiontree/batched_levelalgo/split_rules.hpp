#pragma once
// The rules that decide one node's split, shared by the plain builder and the level grower:
// the keyed threshold draw, the validity and exact score of a candidate, the exact ordering
// of candidates (with its float pre-check) and the reported float32 gains.
#include <cstdint>
#include <span>

#include "extratrees/impl/decisiontree/batched_levelalgo/split.hpp"

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::split_rules {

inline constexpr float kConstEps = 1e-7f;
inline constexpr std::int64_t kSumBound = std::int64_t{1} << 30;

// A scored candidate: exact score num / den (den > 0 when valid) and the reported gain.
struct Candidate {
  bool valid = false;
  std::int32_t column = -1;
  float threshold = kLowestF32;
  float gain = kLowestF32;
  std::int32_t n_left = 0;
  std::int64_t num = 0;
  std::int64_t den = 0;
};

// Constant over a node, from its range scan: no number seen, or no NaN and max <= min + 1e-7f.
inline bool range_constant(bool seen, bool has_nan, float mn, float mx) {
  return !seen || (!has_nan && mx <= mn + kConstEps);
}
// A column yields a candidate only when it holds no NaN and max > min + 1e-7f.
inline bool range_splittable(bool has_nan, float mn, float mx) { return !has_nan && !(mx <= mn + kConstEps); }

// FNV-1a from 0xABA55F42 over column c and tree t: the per-tree part of a threshold key.
std::uint32_t threshold_key_prefix(std::int32_t column, std::int32_t tree_id);
// The threshold of a column whose node range is [mn, mx], keyed by h (the prefix continued
// over the node index): lo + u (hi - lo) fused, flushed, and lo when it lands on hi.
float draw_threshold(std::uint64_t seed, std::uint32_t h, float mn, float mx);

// FNV-1a from 0x46DCA2B2 over the tree and the node: the seed of the column tie hash.
std::uint32_t tie_seed(std::int32_t tree_id, std::int32_t node_id);

// True for the criteria whose float32 gain orders the candidates (entropy, Poisson, gamma,
// inverse Gaussian); the others are ordered by their exact integer fractions.
bool float_gain_decides(bool is_classification, std::int32_t criterion);

// Validity and exact score of a candidate with n rows, n_left on the left, from its class
// counts (classification: n_acc entries) or label sums (regression: entry 0), total over
// the node and left of the threshold. Sets cand.valid, num, den and, for the criteria whose
// float gain decides (entropy, Poisson, gamma, inverse Gaussian) or when `with_gain`, gain.
// The Gini and squared-error gain can be filled in later with candidate_gain.
void score_candidate(Candidate& cand, std::int64_t n, std::int64_t n_left, const std::int64_t* total,
                     const std::int64_t* left, std::int64_t n_acc, bool is_classification, std::int32_t criterion,
                     std::int32_t min_samples_leaf, bool with_gain);
// The reported gain of a valid Gini or squared-error candidate (as score_candidate sets it).
float candidate_gain(std::int64_t n, std::int64_t n_left, const std::int64_t* total, const std::int64_t* left,
                     std::int64_t n_acc, bool is_classification);

// Sign of num_c / den_c - num_b / den_b for den_c, den_b > 0, exactly (128-bit products).
int compare_fractions(std::int64_t num_c, std::int64_t den_c, std::int64_t num_b, std::int64_t den_b);
// The same sign, decided in binary64 where the rounding bound separates the two products
// and exactly otherwise.
int compare_fractions_bounded(std::int64_t num_c, std::int64_t den_c, std::int64_t num_b, std::int64_t den_b);

// The rescue column of a node whose sampled columns are all constant: a keyed draw from
// (seed, tree, node) over the non-constant columns `usable`, which must not be empty.
std::int32_t rescue_pick(std::uint64_t seed, std::int32_t tree_id, std::int32_t node_id,
                         std::span<const std::int32_t> usable);

// True when c beats b: valid over invalid; then the larger exact score; on equal scores the
// larger fmix32 column hash from h_tie, then the larger column, then the larger threshold.
bool better(const Candidate& c, const Candidate& b, std::uint32_t h_tie);

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::split_rules
