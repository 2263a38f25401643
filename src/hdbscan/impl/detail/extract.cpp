/*
 * Scores how strongly each labelled point belongs to its cluster, in two passes over the edges.
 * The first finds each cluster's largest lambda, its death; the second divides each point's own
 * lambda by the death of its cluster. The comparisons go through an integer key, so that NaNs and
 * signed zeros have a fixed order.
 */
#include "hdbscan/impl/detail/extract.hpp"

#include <bit>
#include <cmath>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::hdbscan::impl::detail {

namespace {
// Order key: NaNs all equal and above +inf, -0 below +0.
std::uint32_t order_key(float v) {
  if (std::isnan(v)) return 0xFFFFFFFFu;
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  // Setting the top bit lifts non-negative values above all negative ones, whose bits are inverted
  // so that larger magnitudes sort lower: +0 gives 0x80000000, -0 gives 0x7FFFFFFF.
  return (b >> 31) == 0 ? (b | 0x80000000u) : ~b;
}
}  // namespace

float total_order_max(float a, float b) { return order_key(b) > order_key(a) ? b : a; }
float total_order_min(float a, float b) { return order_key(b) < order_key(a) ? b : a; }

std::vector<float> probabilities_from_labels_host(const condensed_hierarchy::CondensedHierarchy& tree,
                                                  std::span<const std::int32_t> labels,
                                                  std::span<const std::int32_t> inverse_label_map,
                                                  std::int64_t n_rows) {
  std::vector<std::int64_t> point_cluster(static_cast<std::size_t>(n_rows), -1);
  for (std::int64_t i = 0; i < n_rows; ++i) {
    if (labels[i] < 0) continue;
    if (static_cast<std::size_t>(labels[i]) >= inverse_label_map.size())
      DERUZO_ABORT("probabilities_from_labels_host: label outside the inverse label map");
    // A map entry of -1 has the same effect as a noise label: the point keeps probability 0.
    point_cluster[i] = inverse_label_map[labels[i]];
  }
  const std::int64_t nc = tree.n_clusters;
  std::vector<float> death(static_cast<std::size_t>(std::max<std::int64_t>(nc, 1)), 0.0f);
  std::vector<std::uint8_t> seen(death.size(), 0);
  for (std::int64_t e = 0; e < tree.n_edges; ++e) {
    const std::int64_t c = tree.parents[e] - n_rows;
    if (c < 0 || c >= nc)
      throw Refusal("hdbscan.get_probabilities: parent " + std::to_string(tree.parents[e]) + " at edge " +
                    std::to_string(e) + " is outside the cluster range");
    // The first lambda seeds the maximum, so the initial 0 never competes with a cluster's real
    // values.
    if (!seen[c]) {
      death[c] = tree.lambdas[e];
      seen[c] = 1;
    } else {
      death[c] = total_order_max(death[c], tree.lambdas[e]);
    }
  }
  std::vector<float> prob(static_cast<std::size_t>(n_rows), 0.0f);
  for (std::int64_t e = 0; e < tree.n_edges; ++e) {
    const std::int64_t x = tree.children[e];
    if (x >= n_rows || point_cluster[x] == -1) continue;
    const std::int64_t c = point_cluster[x];
    if (c < 0 || c >= static_cast<std::int64_t>(death.size())) DERUZO_ABORT("probabilities_from_labels_host: cluster outside the deaths");
    const float d = death[c], lambda = tree.lambdas[e];
    // Handled apart to avoid dividing by zero or by an infinite death with an infinite lambda.
    if (d == 0.0f || !std::isfinite(lambda)) {
      prob[x] = 1.0f;
    } else {
      // The point's edge may hang from a deeper cluster with a larger lambda, so the ratio is
      // capped: with death 4, lambda 1 gives 0.25 and lambda 6 gives 1.
      const float m = lambda < d ? lambda : d;
      prob[x] = flush(flush(m) / flush(d));
    }
  }
  return prob;
}

}  // namespace deruzo::hdbscan::impl::detail
