/*
 * Moves the points of a start layout over a number of epochs, pulled along graph edges and pushed
 * away from randomly drawn points. host_optimize_sparse_layout checks its input, reduces the graph
 * to positive non-self edges with rates up to 1 and hands them to host_optimize_csr_layout, which
 * runs the epochs. Two position buffers swap roles after each epoch; vertex_update reads from one
 * and writes a single row of the other. The random draws depend on seed, edge, epoch and sample
 * number alone, so vertices can be updated in any order or in parallel with the same result.
 */
#include "umap/host/sparse_layout_host.hpp"

#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/philox.hpp"
#include "umap/host/sparse_graph_host.hpp"

namespace deruzo::umap::host {
namespace {

using deruzo::flush;
namespace nm = deruzo::checks::numerics;

// Limits to [-4, 4]; a NaN passes.
inline float clip4(float x) { return x > 4.0f ? 4.0f : (x < -4.0f ? -4.0f : x); }

// Coordinates of a vertex: D scalars, or (D = 0) d of 32 slots.
template <int D>
struct Coords {
  // With D = 0 the caller's d must not exceed 32, which host_optimize_csr_layout checks before any
  // vertex is updated.
  float v[D > 0 ? D : 32];
};

template <int D>
inline void vertex_update(const float* pin, const std::uint32_t* ro, const std::uint32_t* cols, const float* rates,
                          float* pout, std::int64_t vtx, std::int64_t n, std::int64_t e, float alpha,
                          std::int64_t nsr, float cA, float cR0, float a, float b, std::uint64_t seed, std::int64_t dd) {
  // For D > 0 the loop bound is a compile-time constant and dd is not used.
  const std::int64_t d = D > 0 ? D : dd;
  const float cR = flush(cR0);
  Coords<D> x, acc, delta;
  for (std::int64_t c = 0; c < d; ++c) {
    x.v[c] = pin[vtx * d + c];
    acc.v[c] = 0.0f;
  }
  const float fe1 = static_cast<float>(e + 1), fe0 = static_cast<float>(e);
  const std::uint32_t k0 = static_cast<std::uint32_t>(seed), k1 = static_cast<std::uint32_t>(seed >> 32);
  const std::int64_t m = nsr > 0 ? nsr : 0;
  // A decreasing offset pair is treated as an empty row.
  const std::uint32_t end = ro[vtx + 1] > ro[vtx] ? ro[vtx + 1] : ro[vtx];
  // Leaves x minus point t in delta as a side effect. The force loops below read delta, so each
  // must run before the next call overwrites it.
  auto sq_dist = [&](std::int64_t t) {
    float D2 = 0.0f;
    for (std::int64_t c = 0; c < d; ++c) {
      delta.v[c] = flush(x.v[c] - pin[t * d + c]);
      D2 = flush(std::fma(delta.v[c], delta.v[c], D2));
    }
    return D2;
  };
  for (std::uint32_t k = ro[vtx]; k < end; ++k) {
    const float r = rates[k];
    // The edge fires when the integer part of epoch times rate steps up. With rate 0.5, epoch 1
    // gives 1.0 against 0.5 and fires, while epoch 2 gives 1.5 against 1.0, both truncated to 1,
    // and does not.
    const auto s1 = static_cast<std::int64_t>(flush(fe1 * r));
    const auto s0 = static_cast<std::int64_t>(flush(r * fe0));
    if (!(s1 > s0)) continue;
    const float Da = sq_dist(cols[k]);
    // Coincident points have no direction to move in and would divide by zero; a NaN distance is
    // skipped as well. The repulsion samples below are still drawn.
    if (Da > 0.0f) {
      // Attraction g = cA · D^(b-1) / (1 + a · D^b). With a = b = 1 and D = 4, cA is -2, q is
      // about 1 and g about -0.4; the negative sign moves x against delta, towards the neighbour.
      const float w = umap_pow(Da, b);
      const float q = flush(flush(w) / Da);
      const float num = flush(cA * q);
      const float den = flush(std::fma(w, a, 1.0f));
      const float g = flush(num / den);
      for (std::int64_t c = 0; c < d; ++c) {
        const float u = flush(alpha * clip4(flush(g * delta.v[c])));
        // Added twice: once for this edge and once for its mirror in the neighbour's row, which
        // has the same rate, fires in the same epoch and cannot write here. The two rounded
        // additions are not bit-identical to adding 2u once.
        acc.v[c] = flush(flush(acc.v[c] + u) + u);
      }
    }
    core::PhiloxWords block{};
    for (std::int64_t s = 0; s < m; ++s) {
      // One Philox block serves four samples, so s = 5 takes word 1 of block 1. The edge index and
      // epoch in the counter give each edge its own draws, whatever thread runs it.
      if ((s & 3) == 0)
        block = core::philox4x32_10({static_cast<std::uint32_t>(k), 0u, static_cast<std::uint32_t>(e),
                                     static_cast<std::uint32_t>(s / 4)},
                                    k0, k1);
      const std::uint32_t y = block[s & 3] % static_cast<std::uint32_t>(n);
      // A draw of the vertex itself is used up, not repeated. Graph neighbours are not excluded
      // from the draws.
      if (y == static_cast<std::uint64_t>(vtx)) continue;
      const float Dr = sq_dist(y);
      if (!(Dr > 0.0f)) continue;
      const float w = umap_pow(Dr, b);
      // Repulsion g = cR / ((1 + a · D^b)(D + 0.001)); the small term bounds the force for
      // near-coincident points. With a = b = 1, cR = 2 and D = 1, g is about 0.999, and its
      // positive sign pushes x away.
      const float den = flush(flush(std::fma(w, a, 1.0f)) * flush(Dr + 0.001f));
      const float g = flush(cR / den);
      for (std::int64_t c = 0; c < d; ++c) {
        const float u = flush(alpha * clip4(flush(g * delta.v[c])));
        acc.v[c] = flush(acc.v[c] + u);
      }
    }
  }
  // x stays fixed through the loops, so all forces are measured from the start of the epoch. A
  // vertex without edges still has its row carried over, because the next epoch reads this buffer.
  for (std::int64_t c = 0; c < d; ++c) pout[vtx * d + c] = flush(x.v[c] + acc.v[c]);
}

}  // namespace

float umap_pow(float D, float b) {
  // b = 0 gives 1 whatever D is, and a NaN b gives a fixed quiet NaN; neither reaches the
  // logarithm.
  if (b == 0.0f) return 1.0f;
  if (std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
  return nm::portable_expf(flush(b * nm::portable_logf(D)));
}

template <int D>
void host_umap_vertex(const float* positions_in, const std::uint32_t* row_offsets, const std::uint32_t* columns,
                      const float* rates, float* positions_out, std::int64_t vertex, std::int64_t n,
                      std::int64_t epoch, float alpha, std::int64_t negative_sample_rate, float cA, float cR, float a,
                      float b, std::uint64_t seed) {
  vertex_update<D>(positions_in, row_offsets, columns, rates, positions_out, vertex, n, epoch, alpha,
                   negative_sample_rate, cA, cR, a, b, seed, D);
}
// The template body is visible in this source file alone, so other sources can link just the
// instantiations listed here; further dimensions go through host_umap_vertex_rt.
template void host_umap_vertex<2>(const float*, const std::uint32_t*, const std::uint32_t*, const float*, float*,
                                  std::int64_t, std::int64_t, std::int64_t, float, std::int64_t, float, float, float,
                                  float, std::uint64_t);
template void host_umap_vertex<3>(const float*, const std::uint32_t*, const std::uint32_t*, const float*, float*,
                                  std::int64_t, std::int64_t, std::int64_t, float, std::int64_t, float, float, float,
                                  float, std::uint64_t);

void host_umap_vertex_rt(const float* positions_in, const std::uint32_t* row_offsets, const std::uint32_t* columns,
                         const float* rates, float* positions_out, std::int64_t vertex, std::int64_t n,
                         std::int64_t epoch, float alpha, std::int64_t negative_sample_rate, float cA, float cR,
                         float a, float b, std::uint64_t seed, std::int64_t d) {
  vertex_update<0>(positions_in, row_offsets, columns, rates, positions_out, vertex, n, epoch, alpha,
                   negative_sample_rate, cA, cR, a, b, seed, d);
}

// Checks sizes and scalars, not the contents of row_offsets and columns: the caller must supply
// offsets that stay within the edge list and columns below n.
std::vector<float> host_optimize_csr_layout(std::span<const float> embedding, std::span<const std::uint32_t> row_offsets,
                                            std::span<const std::uint32_t> columns, std::span<const float> rates,
                                            std::int64_t n, std::int64_t d, std::int64_t n_epochs,
                                            float learning_rate, std::int64_t nsr, float repulsion_strength, float a,
                                            float b, std::uint64_t seed) {
  if (d < 1 || d > 32 || n < 2) throw Refusal("UMAP device optimizer supports 1 to 32 dimensions");
  std::int64_t nd = 0;
  if (static_cast<std::int64_t>(row_offsets.size()) != n + 1 || __builtin_mul_overflow(n, d, &nd) ||
      static_cast<std::int64_t>(embedding.size()) != nd)
    throw Refusal("UMAP device optimizer input shape mismatch");
  if (columns.size() != rates.size() || columns.empty()) throw Refusal("UMAP device optimizer graph has no non-self edges");
  // vertex_update casts n, the epoch and the sample block number to uint32 for the random draws;
  // these limits keep the casts exact.
  if (nsr > 2147483647 || n_epochs > 2147483647 || n > 2147483647)
    throw Refusal("UMAP device optimizer scalar exceeds kernel Int32 range");
  if (columns.size() > 4294967295ull) throw Refusal("UMAP device optimizer edge count exceeds CSR UInt32 range");
  // The negated comparison also refuses a NaN learning rate.
  if (!(n_epochs > 0) || nsr < 0 || !(learning_rate > 0.0f)) throw Refusal("UMAP device optimizer parameters are invalid");

  std::vector<float> A(embedding.size()), B(embedding.size(), 0.0f);
  for (std::size_t i = 0; i < A.size(); ++i) A[i] = flush(embedding[i]);
  // cA = -2ab and cR = 2 · repulsion · b are the constant factors of the two forces; their signs
  // decide between pull and push along delta.
  const float cA = flush(flush(a * -2.0f) * b);
  const float cR = flush(flush(repulsion_strength + repulsion_strength) * b);
  // Work per vertex: its edges, each with up to nsr samples of d components.
  const std::int64_t edges_per_vertex = static_cast<std::int64_t>(columns.size()) / n + 1;
  // Saturating products keep a huge sample count from wrapping. With 1000 edges on 100 vertices,
  // nsr = 5 and d = 2, the estimate is 11 · 6 · 10 = 660.
  const std::int64_t cost = core::host_sat_mul(edges_per_vertex, core::host_sat_mul(nsr + 1, d + 8));
  for (std::int64_t e = 0; e < n_epochs; ++e) {
    // The step size falls linearly but does not reach zero: with 200 epochs the factor goes from 1
    // down to 0.005.
    const float frac = static_cast<float>(static_cast<double>(n_epochs - e) / static_cast<double>(n_epochs));
    const float alpha = flush(learning_rate * frac);
    // Even epochs read A and write B, odd ones the reverse. All ranges of an epoch must be
    // finished before the next begins, as it reads what they wrote.
    const float* pin = (e % 2 == 0) ? A.data() : B.data();
    float* pout = (e % 2 == 0) ? B.data() : A.data();
    core::parallel_work(n, cost, [&](std::int64_t v0, std::int64_t v1) {
      for (std::int64_t v = v0; v < v1; ++v) {
        if (d == 2)
          host_umap_vertex<2>(pin, row_offsets.data(), columns.data(), rates.data(), pout, v, n, e, alpha, nsr, cA, cR,
                              a, b, seed);
        else if (d == 3)
          host_umap_vertex<3>(pin, row_offsets.data(), columns.data(), rates.data(), pout, v, n, e, alpha, nsr, cA, cR,
                              a, b, seed);
        else
          host_umap_vertex_rt(pin, row_offsets.data(), columns.data(), rates.data(), pout, v, n, e, alpha, nsr, cA,
                              cR, a, b, seed, d);
      }
    });
  }
  // An odd count ends on an even epoch, which wrote B; 200 epochs end on epoch 199, which wrote A.
  return n_epochs % 2 == 1 ? B : A;
}

std::vector<float> host_optimize_sparse_layout(std::span<const float> embedding, const SparseFuzzySimplicialGraph& graph,
                                               std::int64_t n, std::int64_t d, std::int64_t n_epochs,
                                               float learning_rate, std::int64_t nsr, float repulsion_strength, float a,
                                               float b, std::uint64_t seed) {
  if (n < 2 || d < 1 || d > 32) throw Refusal("UMAP optimizer supports at least two samples in 1 to 32 dimensions");
  std::int64_t nd = 0;
  if (graph.n_samples != n || __builtin_mul_overflow(n, d, &nd) || static_cast<std::int64_t>(embedding.size()) != nd)
    throw Refusal("UMAP optimizer input shape mismatch");
  if (nonfinite(learning_rate) || nonfinite(repulsion_strength) || nonfinite(a) || nonfinite(b))
    throw Refusal("UMAP optimizer scalar parameters must be finite");
  if (n_epochs < 1 || !(learning_rate > 0.0f)) throw Refusal("UMAP optimizer needs positive epochs and learning rate");
  if (nsr < 0 || repulsion_strength < 0.0f) throw Refusal("UMAP optimizer negative sampling parameters are invalid");
  if (!(a > 0.0f) || !(b > 0.0f)) throw Refusal("UMAP optimizer curve parameters must be positive");
  // Must come before the loops below: they index by the offsets and columns and binary-search rows
  // that have to be sorted.
  const float W = host_validate_sparse_weights(graph);
  if (!(W > 0.0f)) throw Refusal("UMAP optimizer graph has no positive edges");
  for (const float v : embedding)
    if (nonfinite(v)) throw Refusal("UMAP optimizer initialization is not finite");

  std::vector<std::uint32_t> offsets{0}, columns;
  std::vector<float> rates;
  offsets.reserve(static_cast<std::size_t>(n + 1));
  columns.reserve(graph.columns.size());
  rates.reserve(graph.columns.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t end = graph.offsets[i + 1] > graph.offsets[i] ? graph.offsets[i + 1] : graph.offsets[i];
    for (std::int64_t p = graph.offsets[i]; p < end; ++p) {
      const std::int64_t j = graph.columns[p];
      if (j == i) continue;
      const float w = graph.weights[p];
      if (!(w > 0.0f)) continue;
      std::int64_t lo = graph.offsets[j], hi = graph.offsets[j + 1];
      // Lower-bound search for i in row j. In a row {1, 4, 9} with i = 4 it narrows to slot 1.
      while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (graph.columns[mid] < static_cast<std::uint64_t>(i))
          lo = mid + 1;
        else
          hi = mid;
      }
      const float rev = lo < graph.offsets[j + 1] && graph.columns[lo] == static_cast<std::uint64_t>(i)
                            ? graph.weights[lo]
                            : 0.0f;
      // A missing mirror edge counts as 0 and so is refused too. The comparison is exact because
      // the doubled pull in vertex_update stands for both directions.
      if (!(w == rev)) throw Refusal("UMAP device optimizer requires symmetric weights");
      columns.push_back(static_cast<std::uint32_t>(j));
      // The heaviest edge gets rate 1; a weight of 0.25 under a largest weight of 0.5 gets 0.5 and
      // fires every second epoch.
      rates.push_back(flush(w / W));
    }
    // An edge count beyond uint32 would wrap here, but host_optimize_csr_layout refuses it before
    // the offsets are read.
    offsets.push_back(static_cast<std::uint32_t>(columns.size()));
  }
  return host_optimize_csr_layout(embedding, offsets, columns, rates, n, d, n_epochs, learning_rate, nsr,
                                  repulsion_strength, a, b, seed);
}

}  // namespace deruzo::umap::host
