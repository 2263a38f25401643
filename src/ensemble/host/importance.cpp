/*
 * Gathers each tree's gain times count per feature in scratch arrays cleared for every tree, turns
 * them into shares of that tree's total, and normalizes the summed shares once more at the end.
 * Values are binary64 bit patterns held in integers, so arithmetic on them has to go through the
 * soft_f64 calls.
 */
#include "ensemble/host/importance.hpp"

#include <vector>

#include "checks/soft_f64.hpp"
#include "common/refusal.hpp"

namespace deruzo::ensemble::host {

void rf_host_importance(const RfHostForest& forest, std::int64_t n_features, float* out) {
  namespace sf = checks::soft_f64;
  if (n_features < 1 || out == nullptr)
    throw Refusal("RF feature importance requires positive feature count and an output buffer");
  constexpr std::uint64_t kInf = 0x7FF0000000000000ull, kOne = 0x3FF0000000000000ull;
  // Works on the bit pattern: a set sign bit, zero and NaN (above kInf) fail, while +infinity
  // passes.
  const auto positive = [](std::uint64_t v) { return (v >> 63) == 0 && v != 0 && v <= kInf; };
  const auto nf = static_cast<std::size_t>(n_features);
  std::vector<std::uint64_t> imp(nf, 0), acc(nf), inf_count(nf);
  for (std::int64_t t = 0; t < forest.n_trees; ++t) {
    const std::int64_t s = forest.tree_offsets.at(t), e = forest.tree_offsets.at(t + 1);
    if (s == e || forest.node_count.at(s) <= 0) continue;
    std::fill(acc.begin(), acc.end(), 0);
    std::fill(inf_count.begin(), inf_count.end(), 0);
    bool has_inf = false;
    for (std::int64_t i = s; i < e; ++i) {
      if (forest.left_child.at(i) == -1) continue;
      const auto f = static_cast<std::size_t>(forest.feature.at(i));
      const std::uint64_t w =
          sf::sf64_mul(sf::sf64_from_f32(forest.node_gain.at(i)), sf::sf64_from_int(forest.node_count.at(i)));
      // An infinite product would make its share infinity over infinity, so such splits are
      // counted instead: two on feature 0 and one on feature 3 give 2/3 and 1/3.
      if (w == kInf) {
        has_inf = true;
        inf_count.at(f) = sf::sf64_add(inf_count.at(f), kOne);
      } else if (positive(w)) {
        acc.at(f) = sf::sf64_add(acc.at(f), w);
      }
    }
    const std::vector<std::uint64_t>& src = has_inf ? inf_count : acc;
    std::uint64_t total = 0;
    for (std::uint64_t v : src) total = sf::sf64_add(total, v);
    // Without a positive product the tree adds nothing, which also avoids dividing by zero.
    if (!positive(total)) continue;
    for (std::size_t f = 0; f < nf; ++f) imp[f] = sf::sf64_add(imp[f], sf::sf64_div(src[f], total));
  }
  std::uint64_t sum = 0;
  for (std::uint64_t v : imp) sum = sf::sf64_add(sum, v);
  for (std::size_t f = 0; f < nf; ++f) out[f] = positive(sum) ? sf::sf64_to_f32(sf::sf64_div(imp[f], sum)) : 0.0f;
}

}  // namespace deruzo::ensemble::host
