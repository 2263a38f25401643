/*
 * Reweights the data graph of a supervised fit by what the target says about each pair of points.
 * Categorical labels scale existing edges, while a metric target gets a fuzzy graph of its own
 * that is merged with the data graph row by row. Both paths build new offsets, columns and
 * weights, put them into a copy of the data graph and finish with host_reset_local_connectivity.
 * Double-precision steps on the weights run in software arithmetic on values carried as 64-bit
 * patterns.
 */
#include "umap/host/supervise_host.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "umap/host/sparse_graph_host.hpp"
#include "umap/host/umap_oracle.hpp"
#include "umap/params.hpp"

namespace deruzo::umap::host {
namespace {

namespace sf = deruzo::checks::soft_f64;
using deruzo::flush;

// e^-1 one unit in the last place below its correctly rounded value.
constexpr std::uint64_t kUnknownFactor = 0x3FD78B56362CEF37ull;

float to_f32(std::uint64_t x) { return flush(sf::sf64_to_f32(x)); }

SparseFuzzySimplicialGraph categorical(const SparseFuzzySimplicialGraph& graph, std::span<const float> target,
                                       float target_weight) {
  const std::int64_t n = graph.n_samples;
  if (static_cast<std::int64_t>(target.size()) != n)
    throw Refusal("UMAP supervised target length differs from n_samples");
  double far_distance = 1.0e12;
  // A target weight of 0.5 gives distance 5 and a factor of about 0.0067. For a float32 below 1
  // the distance is at most about 4.2e7, so 1e12 can only mean a weight of 1 or more, or NaN; the
  // factor is then exactly 0.
  if (target_weight < 1.0f) far_distance = 2.5 * (1.0 / (1.0 - static_cast<double>(target_weight)));
  const std::uint64_t far_factor =
      far_distance == 1.0e12 ? 0 : std::bit_cast<std::uint64_t>(checks::numerics::portable_exp64(-far_distance));
  std::vector<std::int64_t> offsets{0};
  std::vector<std::uint32_t> columns;
  std::vector<float> weights;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t end = graph.offsets[i + 1] > graph.offsets[i] ? graph.offsets[i + 1] : graph.offsets[i];
    for (std::int64_t p = graph.offsets[i]; p < end; ++p) {
      const std::uint32_t j = graph.columns[p];
      const float w = graph.weights[p];
      float nw;
      // Tested before equality, so that two unknown points are damped and not taken for the same
      // class.
      if (target[i] == -1.0f || target[j] == -1.0f)
        nw = to_f32(sf::sf64_mul(sf::sf64_from_f32(w), kUnknownFactor));
      else if (target[i] == target[j])
        nw = flush(w);
      else
        nw = to_f32(sf::sf64_mul(sf::sf64_from_f32(w), far_factor));
      // Removes edges whose weight came out as zero; the remaining columns keep their order, and a
      // row left empty still gets its offset below.
      if (nw == 0.0f) continue;
      columns.push_back(j);
      weights.push_back(nw);
    }
    offsets.push_back(static_cast<std::int64_t>(columns.size()));
  }
  return host_reset_local_connectivity(_host_with_csr(graph, std::move(offsets), std::move(columns), std::move(weights)));
}

// Half the smallest weight that is neither 0 nor NaN, at least 1e-8; the largest float32
// when no weight qualifies.
double graph_floor(const SparseFuzzySimplicialGraph& g) {
  float m = 3.4028235e38f;
  bool any = false;
  for (const float w0 : g.weights) {
    const float w = flush(w0);
    if (w == 0.0f || std::isnan(w)) continue;
    any = true;
    if (w < m) m = w;
  }
  if (!any) return 3.4028234663852886e38;
  const double h = static_cast<double>(m) * 0.5;
  // Halving keeps the floor strictly below any present weight above 1e-8, which the comparison in
  // metric relies on to tell a present weight from a filled-in one.
  return h < 1e-8 ? 1e-8 : h;
}

SparseFuzzySimplicialGraph metric(const SparseFuzzySimplicialGraph& graph, std::span<const float> target,
                                  std::int64_t n_samples, std::int64_t target_dim, std::int64_t target_n_neighbors,
                                  float target_weight, std::uint64_t seed) {
  UMAPParams tp;
  // host_umap_fuzzy_graph builds a graph without a layout, so the epoch, curve and learning
  // settings here do not shape the result.
  tp.n_neighbors = target_n_neighbors;
  tp.n_components = 2;
  tp.n_epochs = 0;
  tp.seed = static_cast<std::int64_t>(seed);
  tp.negative_sample_rate = 5;
  tp.metric = -1;
  tp.local_connectivity = 1.0f;
  tp.set_op_mix_ratio = 1.0f;
  tp.min_dist = 0.1f;
  tp.spread = 1.0f;
  tp.learning_rate = 1.0f;
  tp.repulsion_strength = 1.0f;
  tp.minkowski_p = 2.0f;
  tp.a = 0.0f;
  tp.b = 0.0f;
  const SparseFuzzySimplicialGraph tg = host_umap_fuzzy_graph(target, n_samples, target_dim, tp);
  if (tg.n_samples != n_samples) throw Refusal("UMAP supervised target graph size differs");
  const double data_floor = graph_floor(graph), target_floor = graph_floor(tg);
  const double t = target_weight;
  // The exponent stays in [0, 1] for t in [0, 1] and is applied to the less trusted side: t = 0.25
  // gives L · R^(1/3), t = 0.75 gives L^(1/3) · R, and t = 0.5 the plain product.
  const double mix = t < 0.5 ? t / (1.0 - t) : (1.0 - t) / t;
  const std::uint64_t mixb = std::bit_cast<std::uint64_t>(mix);
  const std::uint64_t dfb = std::bit_cast<std::uint64_t>(data_floor), tfb = std::bit_cast<std::uint64_t>(target_floor);
  const std::int64_t n = graph.n_samples;
  std::vector<std::int64_t> offsets{0};
  std::vector<std::uint32_t> columns;
  std::vector<float> weights;
  for (std::int64_t i = 0; i < n; ++i) {
    // Merges two rows that must both be sorted by column: {1, 4} and {4, 7} give 1, 4, 7, with 4
    // taken from both at once.
    std::int64_t x = graph.offsets[i], xe = graph.offsets[i + 1], y = tg.offsets[i], ye = tg.offsets[i + 1];
    while (x < xe || y < ye) {
      // A finished row reports n_samples, which is above any valid column and so never wins the
      // minimum.
      const std::uint64_t ca = x < xe ? graph.columns[x] : static_cast<std::uint64_t>(n_samples);
      const std::uint64_t cb = y < ye ? tg.columns[y] : static_cast<std::uint64_t>(n_samples);
      const std::uint64_t col = ca < cb ? ca : cb;
      const float L = flush(ca == col ? graph.weights[x] : 0.0f);
      const float R = flush(cb == col ? tg.weights[y] : 0.0f);
      const float sum = flush(L + R);
      // An edge missing on one side is damped, not dropped: L = 0.8 with a target floor of 0.1 and
      // t = 0.5 gives 0.08.
      const std::uint64_t Lq = L != 0.0f ? sf::sf64_from_f32(L) : dfb;
      const std::uint64_t Rq = R != 0.0f ? sf::sf64_from_f32(R) : tfb;
      float value = sum;
      // Holds when at least one side exceeds its floor; otherwise, as when both weights are 0, the
      // plain sum is kept.
      if (sf64_less(dfb, Lq) || sf64_less(tfb, Rq)) {
        const std::uint64_t v = target_weight < 0.5f ? sf::sf64_mul(Lq, sf::sf64_pow(Rq, mixb))
                                                     : sf::sf64_mul(sf::sf64_pow(Lq, mixb), Rq);
        value = to_f32(v);
      }
      columns.push_back(static_cast<std::uint32_t>(col));
      weights.push_back(value);
      if (ca == col) ++x;
      if (cb == col) ++y;
    }
    offsets.push_back(static_cast<std::int64_t>(columns.size()));
  }
  return host_reset_local_connectivity(_host_with_csr(graph, std::move(offsets), std::move(columns), std::move(weights)));
}

}  // namespace

SparseFuzzySimplicialGraph host_supervise_graph(const SparseFuzzySimplicialGraph& graph, std::span<const float> target,
                                                std::int64_t n_samples, std::int64_t target_kind,
                                                std::int64_t target_dim, std::int64_t target_n_neighbors,
                                                float target_weight, std::uint64_t seed) {
  // The categorical path takes its size from the graph and uses neither the seed nor the target's
  // dimension and neighbour count. Kind 0 would land in the metric path, so
  // host_umap_fit_transform skips this call for it.
  if (target_kind == 1) return categorical(graph, target, target_weight);
  return metric(graph, target, n_samples, target_dim, target_n_neighbors, target_weight, seed);
}

}  // namespace deruzo::umap::host
