#pragma once
// The rules that decide one node's split, shared by the plain builder and the level grower:
// the keyed threshold draw, the validity and exact score of a candidate, the exact ordering
// of candidates (with its float pre-check) and the reported float32 gains.
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "common/flush.hpp"
#include "core/fmix32.hpp"
#include "core/fnv1a.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "extratrees/impl/decisiontree/batched_levelalgo/split.hpp"
#include "extratrees/impl/decisiontree/decisiontree.hpp"

namespace deruzo::extratrees::grower::split_rules {

using impl::decisiontree::kEntropy;
using impl::decisiontree::kGamma;
using impl::decisiontree::kInverseGaussian;
using impl::decisiontree::kPoisson;
using impl::decisiontree::batched_levelalgo::kLowestF32;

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
inline float draw_threshold(std::uint64_t seed, std::uint32_t h, float mn, float mx) {
  auto pcg = ensemble::host::host_pcg_stream(seed, h);
  const float u = static_cast<float>(ensemble::host::host_pcg_next(pcg) >> 8) * 0x1p-24f;
  const float lo = flush(mn), hi = flush(mx);
  const float d = flush(hi - lo);
  const float thr = flush(std::fma(u, d, lo));
  return thr == hi ? lo : thr;
}

// ceil(log2 n) for n >= 1, as ceil_log2 gives it.
inline std::int64_t ceil_log2_of(std::int64_t n) { return std::bit_width(static_cast<std::uint64_t>(n - 1)); }

// FNV-1a from 0x46DCA2B2 over the tree and the node: the seed of the column tie hash.
std::uint32_t tie_seed(std::int32_t tree_id, std::int32_t node_id);

// True for the criteria whose float32 gain orders the candidates (entropy, Poisson, gamma,
// inverse Gaussian); the others are ordered by their exact integer fractions.
inline bool float_gain_decides(bool is_classification, std::int32_t criterion) {
  return is_classification ? criterion == kEntropy
                           : criterion == kPoisson || criterion == kGamma || criterion == kInverseGaussian;
}

// Orders like the float32 gain, with -0 == +0.
inline std::int64_t order_key(float g) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(g);
  const std::int64_t m = b & 0x7FFFFFFFu;
  return (b & 0x80000000u) ? -m : m;
}

// The float32 gain of a valid candidate under a criterion whose gain decides: the entropy
// information gain, or the Poisson, gamma or inverse-Gaussian deviance decrease.
float float_gain(std::int64_t n, std::int64_t n_left, const std::int64_t* total, const std::int64_t* left,
                 std::int64_t n_acc, bool is_classification, std::int32_t criterion);
// The reported gain of a valid Gini or squared-error candidate.
float candidate_gain(std::int64_t n, std::int64_t n_left, const std::int64_t* total, const std::int64_t* left,
                     std::int64_t n_acc, bool is_classification);

// Validity and exact score of a candidate with n rows, n_left on the left, from its class
// counts (classification: n_acc entries) or label sums (regression: entry 0), total over
// the node and left of the threshold. Sets cand.valid, num, den and, for the criteria whose
// float gain decides or when `with_gain`, gain; the Gini and squared-error gain can be
// filled in later with candidate_gain.
inline void score_candidate(Candidate& cand, std::int64_t n, std::int64_t n_left, const std::int64_t* total,
                            const std::int64_t* left, std::int64_t n_acc, bool is_classification,
                            std::int32_t criterion, std::int32_t msl, bool with_gain) {
  cand.valid = false;
  const std::int64_t n_right = n - n_left;
  if (n_left == 0 || n_right == 0 || n_left < msl || n_right < msl) return;
  cand.n_left = static_cast<std::int32_t>(n_left);
  cand.den = n_left * n_right;
  if (is_classification) {
    for (std::int64_t k = 0; k < n_acc; ++k)
      if (total[k] == n) return;
    std::int64_t sl = 0, sr = 0;
    for (std::int64_t k = 0; k < n_acc; ++k) {
      const std::int64_t r = total[k] - left[k];
      sl += left[k] * left[k];
      sr += r * r;
    }
    const std::int64_t s = 3 * ceil_log2_of(n) - 64;
    cand.num = s > 0 ? n_right * (sl >> s) + n_left * (sr >> s) : n_right * sl + n_left * sr;
  } else {
    const std::int64_t ls = left[0], rs = total[0] - left[0];
    if (ls < -kSumBound || ls > kSumBound || rs < -kSumBound || rs > kSumBound) return;
    const std::int64_t dd = n_right * ls - n_left * rs;
    const std::int64_t s = ceil_log2_of(n) - 1;
    const std::int64_t m = (dd < 0 ? -dd : dd) >> s;
    cand.num = m * m;
  }
  cand.valid = true;
  if (float_gain_decides(is_classification, criterion)) {
    cand.gain = float_gain(n, n_left, total, left, n_acc, is_classification, criterion);
    cand.num = order_key(cand.gain);
    cand.den = 1;
  } else if (with_gain) {
    cand.gain = candidate_gain(n, n_left, total, left, n_acc, is_classification);
  }
}

namespace detail {
inline int sign_of(std::int64_t v) { return (v > 0) - (v < 0); }
inline std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}
}  // namespace detail

// Sign of num_c / den_c - num_b / den_b for den_c, den_b > 0, exactly (128-bit products).
inline int compare_fractions(std::int64_t num_c, std::int64_t den_c, std::int64_t num_b, std::int64_t den_b) {
  const int sc = detail::sign_of(num_c), sb = detail::sign_of(num_b);
  if (sc != sb) return sc > sb ? 1 : -1;
  if (sc == 0) return 0;
  const unsigned __int128 mc =
      static_cast<unsigned __int128>(detail::magnitude(num_c)) * static_cast<std::uint64_t>(den_b);
  const unsigned __int128 mb =
      static_cast<unsigned __int128>(detail::magnitude(num_b)) * static_cast<std::uint64_t>(den_c);
  const int r = mc > mb ? 1 : (mc < mb ? -1 : 0);
  return sc > 0 ? r : -r;
}

// The same sign, decided in binary64 where the rounding bound separates the two products
// and exactly otherwise.
inline int compare_fractions_bounded(std::int64_t num_c, std::int64_t den_c, std::int64_t num_b, std::int64_t den_b) {
  const int sc = detail::sign_of(num_c), sb = detail::sign_of(num_b);
  if (sc != sb) return sc > sb ? 1 : -1;
  if (sc == 0) return 0;
  // Each product carries at most three roundings (two conversions, one product), a relative
  // error below 3.01 * 2^-53; a margin of 2^-50 between them therefore orders the exact
  // products the same way.
  const double pc = static_cast<double>(detail::magnitude(num_c)) * static_cast<double>(den_b);
  const double pb = static_cast<double>(detail::magnitude(num_b)) * static_cast<double>(den_c);
  constexpr double kMargin = 1.0 + 0x1p-50;
  int r;
  if (pc > pb * kMargin)
    r = 1;
  else if (pb > pc * kMargin)
    r = -1;
  else
    return compare_fractions(num_c, den_c, num_b, den_b);
  return sc > 0 ? r : -r;
}

// The rescue column of a node whose sampled columns are all constant: a keyed draw from
// (seed, tree, node) over the non-constant columns `usable`, which must not be empty.
std::int32_t rescue_pick(std::uint64_t seed, std::int32_t tree_id, std::int32_t node_id,
                         std::span<const std::int32_t> usable);

// True when c beats b: valid over invalid; then the larger exact score; on equal scores the
// larger fmix32 column hash from h_tie, then the larger column, then the larger threshold.
inline bool better(const Candidate& c, const Candidate& b, std::uint32_t h_tie) {
  if (!c.valid) return false;
  if (!b.valid) return true;
  const int cmp = compare_fractions_bounded(c.num, c.den, b.num, b.den);
  if (cmp != 0) return cmp > 0;
  const std::uint32_t hc = core::fmix32(core::fnv1a32_word(h_tie, static_cast<std::uint32_t>(c.column)));
  const std::uint32_t hb = core::fmix32(core::fnv1a32_word(h_tie, static_cast<std::uint32_t>(b.column)));
  if (hc != hb) return hc > hb;
  if (c.column != b.column) return c.column > b.column;
  return c.threshold > b.threshold;
}

}  // namespace deruzo::extratrees::grower::split_rules
