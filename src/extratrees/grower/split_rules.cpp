/*
 * Scores splits from integer class counts or label sums, and derives the hashed keys and the
 * random column pick that go with them. The two public gain functions work out the right side's
 * row count from the node and the left side, then hand over to a Gini-like, entropy or deviance
 * formula. Keys and picks depend only on their arguments, so nodes can be handled in any order
 * with the same result. The float steps are kept in a fixed order, since regrouping them can
 * change the last bits and so which split wins.
 */
#include "extratrees/grower/split_rules.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "common/flush.hpp"
#include "core/fmix32.hpp"
#include "core/fnv1a.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "extratrees/impl/decisiontree/decisiontree.hpp"

namespace deruzo::extratrees::grower::split_rules {

namespace {

using core::fnv1a32_word;
using ::deruzo::checks::numerics::portable_logf;

constexpr float kLn2 = 0.6931471824645996f;
// Ten times the float epsilon, 2^-23.
constexpr float kTenEps = 1.1920928955078125e-06f;

// A NaN fails the comparison and also becomes 0.
float max0(float acc) { return acc > 0.0f ? acc : 0.0f; }

// Impurity decrease sum L^2/(n n_l) + R^2/(n n_r) - (T/n)^2 over the accumulators.
float gini_like_gain(std::int64_t n, std::int64_t n_left, std::int64_t n_right, std::int64_t n_acc,
                     const std::int64_t* total, const std::int64_t* left) {
  // Both sides must hold rows, as their counts are divisors here.
  const float a = 1.0f / static_cast<float>(n), aL = 1.0f / static_cast<float>(n_left),
              aR = 1.0f / static_cast<float>(n_right);
  float acc = 0.0f;
  for (std::int64_t k = 0; k < n_acc; ++k) {
    // The right side is subtracted as integers, so it is exact until its conversion to float.
    const float L = static_cast<float>(left[k]), T = static_cast<float>(total[k]),
                R = static_cast<float>(total[k] - left[k]);
    // Each fma rounds once. With n = 4, totals {2, 2} and left {2, 0}, each class adds 0.5 for its
    // pure side and loses 0.25 for the parent, a gain of 0.5.
    acc = std::fma(a, (aL * L) * L, acc);
    acc = std::fma(a, (aR * R) * R, acc);
    const float q = a * T;
    acc = std::fma(-q, q, acc);
  }
  return max0(flush(acc));
}

float entropy_gain(std::int64_t n, std::int64_t n_left, std::int64_t n_right, std::int64_t n_acc,
                   const std::int64_t* total, const std::int64_t* left) {
  const float a = flush(1.0f / static_cast<float>(n)), aL = flush(1.0f / static_cast<float>(n_left)),
              aR = flush(1.0f / static_cast<float>(n_right));
  float acc = 0.0f;
  // Adds count/n times log2 of the class's share of its side, which is that side's negated entropy
  // weighted by its rows.
  auto side = [&](float inv, float count) {
    const float p = flush(inv * count);
    const float bits = flush(flush(portable_logf(p)) / kLn2);
    acc = flush(acc + flush(a * flush(bits * count)));
  };
  for (std::int64_t k = 0; k < n_acc; ++k) {
    const std::int64_t r = total[k] - left[k];
    // Zero counts are skipped because their logarithm is not finite. A pure split of totals {2, 2}
    // adds nothing here, and the parent terms bring the gain to about 1 bit.
    if (left[k] != 0) side(aL, static_cast<float>(left[k]));
    if (r != 0) side(aR, static_cast<float>(r));
    if (total[k] != 0) {
      const float q = flush(a * static_cast<float>(total[k]));
      // The parent term multiplies before dividing by kLn2, while side() divides first; the two
      // orders can round differently.
      acc = flush(acc - flush(flush(flush(portable_logf(q)) * q) / kLn2));
    }
  }
  return max0(acc);
}

float deviance_gain(std::int32_t criterion, std::int64_t n, std::int64_t n_left, std::int64_t n_right,
                    std::int64_t total, std::int64_t left) {
  const float T = flush(static_cast<float>(total)), L = flush(static_cast<float>(left)),
              R = flush(static_cast<float>(total - left));
  // Logarithms and divisions below need positive sums and counts. The lowest float makes such a
  // split lose to any finite gain above it, whereas the other two formulas stop at 0.
  if (n_left <= 0 || n <= 0 || n_right <= 0 || !(L > kTenEps) || !(T > kTenEps) || !(R > kTenEps)) return kLowestF32;
  const float nf = static_cast<float>(n), nL = static_cast<float>(n_left), nR = static_cast<float>(n_right);
  const float inv_n = flush(1.0f / nf);
  const float mean_p = flush(T * inv_n), mean_l = flush(L / nL), mean_r = flush(R / nR);
  auto lg = [](float v) { return flush(portable_logf(v)); };
  float parent, lv, rv;
  if (criterion == kPoisson) {
    // With 4 rows summing to 8, split into 2 rows summing to 2 and 2 summing to 6, the parent is
    // about -5.55 and the sides 0 and -6.59, so the gain is about 1.05 / 4 = 0.26.
    parent = flush(-T * lg(mean_p));
    lv = flush(lg(mean_l) * -L);
    rv = flush(lg(mean_r) * -R);
  } else if (criterion == kGamma) {
    parent = flush(lg(mean_p) * nf);
    lv = flush(lg(mean_l) * nL);
    rv = flush(lg(mean_r) * nR);
  } else {
    parent = flush(flush(-nf * nf) / T);
    lv = flush(flush(-nL * nL) / L);
    rv = flush(flush(-nR * nR) / R);
  }
  const float diff = flush(parent - flush(lv + rv));
  // This deviance carries a factor of one half, hence the division by 2n. The result is not
  // clamped, so rounding may leave it slightly negative.
  if (criterion == kInverseGaussian) return flush(diff / flush(nf + nf));
  return flush(inv_n * diff);
}

}  // namespace

// The node id is left out so that one prefix per column and tree serves all nodes, each hashing
// its own id on top.
std::uint32_t threshold_key_prefix(std::int32_t column, std::int32_t tree_id) {
  return fnv1a32_word(fnv1a32_word(0xABA55F42u, static_cast<std::uint32_t>(column)),
                      static_cast<std::uint32_t>(tree_id));
}

std::uint32_t tie_seed(std::int32_t tree_id, std::int32_t node_id) {
  return fnv1a32_word(fnv1a32_word(0x46DCA2B2u, static_cast<std::uint32_t>(tree_id)),
                      static_cast<std::uint32_t>(node_id));
}

// Classification ignores criterion and uses entropy; regression reads only the first accumulator,
// the label sum.
float float_gain(std::int64_t n, std::int64_t n_left, const std::int64_t* total, const std::int64_t* left,
                 std::int64_t n_acc, bool is_classification, std::int32_t criterion) {
  return is_classification ? entropy_gain(n, n_left, n - n_left, n_acc, total, left)
                           : deviance_gain(criterion, n, n_left, n - n_left, total[0], left[0]);
}

float candidate_gain(std::int64_t n, std::int64_t n_left, const std::int64_t* total, const std::int64_t* left,
                     std::int64_t n_acc, bool is_classification) {
  // For regression the single label sum makes the same formula the drop in variance, as the
  // squared labels cancel out.
  return gini_like_gain(n, n_left, n - n_left, is_classification ? n_acc : 1, total, left);
}

std::int32_t rescue_pick(std::uint64_t seed, std::int32_t tree_id, std::int32_t node_id,
                         std::span<const std::int32_t> usable) {
  // An empty list has no entry for the final index to read.
  if (usable.empty())
    throw Refusal(
        "rescue_pick needs at least one non-constant column; a node with none is a leaf and must not reach here");
  const std::uint32_t h_tree = fnv1a32_word(0x7A7D57FEu, static_cast<std::uint32_t>(tree_id));
  auto pcg = ensemble::host::host_pcg_stream(seed, fnv1a32_word(h_tree, static_cast<std::uint32_t>(node_id)));
  const auto m = static_cast<std::uint32_t>(usable.size());
  // The high word of draw * m is an index in [0, m), and the low word tells whether the draw falls
  // in the uneven remainder.
  std::uint64_t p = std::uint64_t{ensemble::host::host_pcg_next(pcg)} * m;
  if (static_cast<std::uint32_t>(p) < m) {
    // r is 2^32 mod m. For m = 3 it is 1, so only a low word of 0 is redrawn; for a power of two
    // it is 0 and nothing is.
    const std::uint32_t r = (0u - m) % m;
    while (static_cast<std::uint32_t>(p) < r) p = std::uint64_t{ensemble::host::host_pcg_next(pcg)} * m;
  }
  // The pick is a position, so the same columns in another order can give a different column.
  return usable[p >> 32];
}

}  // namespace deruzo::extratrees::grower::split_rules
