/*
 * Averages for each row the leaf vectors of the trees whose bootstrap sample left it out, then
 * scores the averages against y: the share of correct classes, or one minus the residual over the
 * total sum of squares. The tree loop leaves sums in out and tree counts in count; the row loop
 * then divides in place. Rows that were in every tree's sample keep zeros and take no part in the
 * score.
 */
#include "ensemble/host/oob.hpp"

#include <bit>
#include <vector>

#include "checks/soft_f64.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "xtrees/exact_oob_sum.hpp"

namespace deruzo::ensemble::host::oob {

namespace sf = checks::soft_f64;
namespace ex = xtrees::exact_oob_sum;

namespace {

// Adds a binary64 value exactly, or marks a non-finite one in flags[0].
void add_exact(std::int64_t* acc, std::uint64_t v, std::int32_t* flags) {
  // A non-finite value never enters the limbs; the flag carries it to the final score instead.
  if (nonfinite(std::bit_cast<double>(v))) {
    flags[0] = 1;
    return;
  }
  ex::exact_add_f64(acc, std::bit_cast<double>(v));
}

}  // namespace

// y is read as int32 class indices when CLASSIFIER is true and as float32 targets otherwise.
template <bool CLASSIFIER>
void rf_host_oob(const RfHostForest& forest, const RfHostParams& params, const float* x, const void* y,
                 std::span<const float> weights, std::int64_t n_rows, double* out, double* score) {
  if (!params.bootstrap) throw Refusal("out-of-bag estimation requires bootstrap=True");
  if (n_rows > (std::int64_t{1} << 30)) throw Refusal("OOB score: more rows than the exact sum takes");
  const std::int64_t C = forest.num_outputs;
  auto* o = reinterpret_cast<std::uint64_t*>(out);
  std::fill(o, o + n_rows * C, std::uint64_t{0});
  std::vector<std::int32_t> count(static_cast<std::size_t>(n_rows), 0);
  std::vector<std::uint8_t> in_bag(static_cast<std::size_t>(n_rows));
  // Weights shape only which rows are drawn; the averages and the score are unweighted.
  const std::vector<std::uint64_t> qcdf =
      weights.empty() ? std::vector<std::uint64_t>{} : host_weight_qcdf(weights, n_rows);
  const std::int64_t n_samples = rf_sample_count(n_rows, params.max_samples);

  for (std::int64_t t = 0; t < forest.n_trees; ++t) {
    // The sample is drawn again from the seed and tree number, so params and weights must match
    // those the forest was grown with, or in_bag marks the wrong rows.
    const std::vector<std::int32_t> sample = host_sampled_rows(params.seed, t, true, n_rows, n_samples, qcdf);
    std::fill(in_bag.begin(), in_bag.end(), 0);
    for (std::int32_t r : sample) in_bag[r] = 1;
    const std::int64_t root = forest.tree_offsets[t];
    for (std::int64_t i = 0; i < n_rows; ++i) {
      if (in_bag[i]) continue;
      std::int64_t g = root;
      while (forest.left_child[g] != -1) {
        const float v = flush(x[i + n_rows * forest.feature[g]]);
        // Child indices count from the tree's root and the right child follows the left: with root
        // 100 and left_child 3, a value at or below the threshold goes to 103, a larger one or a
        // NaN to 104.
        g = root + forest.left_child[g] + (v <= forest.threshold[g] ? 0 : 1);
      }
      for (std::int64_t k = 0; k < C; ++k)
        o[i * C + k] = sf::sf64_add(o[i * C + k], sf::sf64_from_f32(forest.leaf_values[g * C + k]));
      ++count[i];
    }
  }

  std::int64_t n_oob = 0, correct = 0;
  for (std::int64_t i = 0; i < n_rows; ++i) {
    if (count[i] < 1) continue;
    ++n_oob;
    const std::uint64_t d = sf::sf64_from_int(count[i]);
    for (std::int64_t k = 0; k < C; ++k) o[i * C + k] = sf::sf64_div(o[i * C + k], d);
    if constexpr (CLASSIFIER) {
      std::int64_t best = 0;
      if (C >= 2) {
        for (std::int64_t k = 1; k < C; ++k) {
          const double a = std::bit_cast<double>(o[i * C + k]), b = std::bit_cast<double>(o[i * C + best]);
          // Only a strictly larger average replaces the best, so ties keep the lower class: 0.4,
          // 0.4, 0.2 gives class 0. A NaN never wins, nor is one in class 0 displaced.
          if (a == a && b == b && !(a == 0.0 && b == 0.0) && a > b) best = k;
        }
      }
      if (best == static_cast<const std::int32_t*>(y)[i]) ++correct;
    }
  }
  if (n_oob == 0) throw Refusal("no sample was out of bag for any tree, so there is no OOB score to report");
  if constexpr (CLASSIFIER) {
    *score = std::bit_cast<double>(sf::sf64_div(sf::sf64_from_int(correct), sf::sf64_from_int(n_oob)));
  } else {
    const float* targets = static_cast<const float*>(y);
    std::vector<std::int64_t> S(ex::kF64Limbs, 0), T(ex::kF64Limbs, 0), R(ex::kF64Limbs, 0);
    // The three sums share these flags, so one non-finite target or square is enough to make the
    // score NaN.
    std::int32_t flags[4] = {0, 0, 0, 0};
    for (std::int64_t i = 0; i < n_rows; ++i)
      if (count[i] >= 1) add_exact(S.data(), sf::sf64_from_f32(targets[i]), flags);
    const std::uint64_t mean =
        sf::sf64_div(std::bit_cast<std::uint64_t>(ex::e64_round(S.data(), flags)), sf::sf64_from_int(n_oob));
    for (std::int64_t i = 0; i < n_rows; ++i) {
      if (count[i] < 1) continue;
      const std::uint64_t yi = sf::sf64_from_f32(targets[i]);
      // Reading o[i] as the row's prediction relies on one output per row.
      const std::uint64_t d1 = sf::sf64_sub(yi, mean), d2 = sf::sf64_sub(yi, o[i]);
      add_exact(T.data(), sf::sf64_mul(d1, d1), flags);
      add_exact(R.data(), sf::sf64_mul(d2, d2), flags);
    }
    const double tot = ex::e64_round(T.data(), flags);
    const double res = ex::e64_round(R.data(), flags);
    std::uint64_t s;
    // The order of the cases matters: a zero residual scores 1 even when the targets are constant,
    // and only then does a zero total give 0 rather than a division by zero. Otherwise, a residual
    // of 2 against a total of 8 gives 0.75.
    if (flags[0] != 0 || flags[1] != 0) s = sf::kDefaultNaN;
    else if (res == 0.0) s = std::bit_cast<std::uint64_t>(1.0);
    else if (tot == 0.0) s = 0;
    else s = sf::sf64_sub(std::bit_cast<std::uint64_t>(1.0),
                          sf::sf64_div(std::bit_cast<std::uint64_t>(res), std::bit_cast<std::uint64_t>(tot)));
    *score = std::bit_cast<double>(s);
  }
}

template void rf_host_oob<true>(const RfHostForest&, const RfHostParams&, const float*, const void*,
                                std::span<const float>, std::int64_t, double*, double*);
template void rf_host_oob<false>(const RfHostForest&, const RfHostParams&, const float*, const void*,
                                 std::span<const float>, std::int64_t, double*, double*);

}  // namespace deruzo::ensemble::host::oob
