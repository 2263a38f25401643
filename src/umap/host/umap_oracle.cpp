/*
 * Chains the stages of a UMAP fit and of placing new points in a finished layout. A fit goes from
 * k-NN search to fuzzy graph, optional supervision, start positions (given or spectral) and layout
 * optimisation. A transform searches the training points for each query's neighbours, derives
 * memberships, places the queries from the training embedding and refines them. Shapes and
 * finiteness are checked before the expensive stages, and the one seed from the parameters feeds
 * each stage that takes a seed.
 */
#include "umap/host/umap_oracle.hpp"

#include <bit>
#include <tuple>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/knn_host_search.hpp"
#include "spectral/host/spectral_oracle.hpp"
#include "umap/curve.hpp"
#include "umap/host/sparse_graph_host.hpp"
#include "umap/host/sparse_layout_host.hpp"
#include "umap/host/spectral_post_pass_host.hpp"
#include "umap/host/supervise_host.hpp"
#include "umap/transform_rows.hpp"

namespace deruzo::umap::host {
namespace {

bool sized(std::span<const float> values, std::int64_t rows, std::int64_t cols) {
  std::int64_t n = 0;
  // The product is compared only if it did not overflow, so a wrapped size cannot match.
  return rows >= 0 && cols >= 0 && !__builtin_mul_overflow(rows, cols, &n) &&
         static_cast<std::int64_t>(values.size()) == n;
}

}  // namespace

SparseFuzzySimplicialGraph host_umap_fuzzy_graph(std::span<const float> points, std::int64_t n, std::int64_t d,
                                                 const UMAPParams& params) {
  // Comes first because n_neighbors sizes the buffers below.
  params.validate(n);
  if (d <= 0 || !sized(points, n, d)) throw Refusal("UMAP input does not match its declared shape");
  for (const float v : points)
    if (nonfinite(v)) throw Refusal("UMAP input coordinates must be finite");
  const std::int64_t k = params.n_neighbors;
  std::vector<float> dist(static_cast<std::size_t>(n * k), 0.0f);
  std::vector<std::uint32_t> idx(static_cast<std::size_t>(n * k), 0u);
  core::host_knn_search(points, n, points, n, d, k, params.metric, true, dist, idx, params.minkowski_p);
  if (k > n || n < 2 || k < 2) throw Refusal("invalid UMAP self-neighbor shape");
  for (std::int64_t i = 0; i < n; ++i) {
    std::uint32_t* ri = idx.data() + i * k;
    float* rd = dist.data() + i * k;
    // sparse_fuzzy_simplicial_graph needs the point itself in slot 0, but a duplicate point at
    // distance 0 can be listed before it. For i = 7, {3, 7, 5} becomes {7, 3, 5}. The scan runs
    // through the whole row so that a second self index is noticed.
    std::int64_t s = -1;
    for (std::int64_t j = 0; j < k; ++j)
      if (ri[j] == static_cast<std::uint64_t>(i)) {
        if (s >= 0) throw Refusal("duplicate self index in UMAP neighbors");
        s = j;
      }
    // When ties have pushed the point out of its own list, the last neighbour gives up its place:
    // {3, 5, 9} becomes {7, 3, 5}.
    if (s < 0) s = k - 1;
    // Runs from right to left so that each entry is copied before it is overwritten. The order of
    // the other neighbours is kept, so the distances stay sorted behind the leading 0.
    for (std::int64_t j = s; j > 0; --j) {
      ri[j] = ri[j - 1];
      rd[j] = rd[j - 1];
    }
    ri[0] = static_cast<std::uint32_t>(i);
    rd[0] = 0.0f;
  }
  return sparse_fuzzy_simplicial_graph(idx, dist, n, k, params.set_op_mix_ratio, params.local_connectivity);
}

std::vector<float> host_umap_spectral_initialize(SparseFuzzySimplicialGraph graph, std::int64_t nc,
                                                 std::uint64_t seed) {
  // Validates the offsets before the loop below uses them as bounds.
  host_validate_sparse_weights(graph);
  const std::int64_t n = graph.n_samples;
  spectral::host::CooGraph coo;
  coo.n = n;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t p = graph.offsets[i]; p < graph.offsets[i + 1]; ++p)
      if (graph.weights[p] > 0.0f) {
        coo.rows.push_back(static_cast<std::int32_t>(i));
        coo.cols.push_back(static_cast<std::int32_t>(graph.columns[p]));
        coo.vals.push_back(graph.weights[p]);
      }
  if (coo.vals.empty()) throw Refusal("UMAP spectral graph has no edges");
  if (nc < 1 || nc > 32) throw Refusal("UMAP spectral initialization supports 1 to 32 output dimensions");
  // Two output dimensions need at least 8 samples; host_umap_fit_transform repeats the test so as
  // to fail before the neighbour search.
  if (n < 2 * nc + 4) throw Refusal("UMAP spectral initialization has too few samples");
  std::vector<float> values;
  {
    // Asks for nc + 1 components but expects nc columns back, which the shape check below
    // enforces.
    const spectral::host::OracleResult r =
        spectral::host::oracle_embedding(coo, nc + 1, true, true, std::bit_cast<float>(0x3727C5ACu), seed);
    // Releases the edge lists as soon as the solver is done; the enclosing block does the same for
    // its result before the post pass.
    coo = {};
    if (r.embedding_cols != nc || !sized(r.embedding, n, nc))
      throw Refusal("UMAP spectral solver returned the wrong shape");
    values = r.embedding;
  }
  return host_spectral_post_pass(std::move(values), n, nc);
}

std::vector<float> host_umap_fit_transform(std::span<const float> points, std::int64_t n, std::int64_t d,
                                           const UMAPParams& params, std::span<const float> initial,
                                           std::span<const float> target, std::int64_t target_kind,
                                           std::int64_t target_dim, std::int64_t target_n_neighbors,
                                           float target_weight) {
  params.validate(n);
  if (d <= 0 || !sized(points, n, d)) throw Refusal("UMAP input does not match its declared shape");
  const std::int64_t nc = params.n_components;
  if (nc < 1 || nc > 32) throw Refusal("UMAP fit_transform supports 1 to 32 output dimensions");
  if (!initial.empty() && !sized(initial, n, nc))
    throw Refusal("UMAP initial embedding does not match n_samples x n_components");
  if (initial.empty() && n < 2 * nc + 4) throw Refusal("UMAP fit_transform has too few samples for spectral init");
  const auto seed = static_cast<std::uint64_t>(params.seed);
  SparseFuzzySimplicialGraph graph = host_umap_fuzzy_graph(points, n, d, params);
  // Runs before initialisation, so the target shapes both the spectral start and the edges of the
  // optimiser. A target neighbour count below 1 falls back to that of the data.
  if (target_kind != 0)
    graph = host_supervise_graph(graph, target, n, target_kind, target_dim,
                                 target_n_neighbors >= 1 ? target_n_neighbors : params.n_neighbors, target_weight, seed);
  std::vector<float> start =
      initial.empty() ? host_umap_spectral_initialize(graph, nc, seed) : std::vector<float>(initial.begin(), initial.end());
  const std::int64_t epochs = params.n_epochs == 0 ? 200 : params.n_epochs;
  float a = params.a, b = params.b;
  // An a that is zero, negative or NaN asks for a curve fit, which replaces b as well, even if b
  // was set.
  if (!(a > 0.0f)) std::tie(a, b) = fit_umap_curve(params.min_dist, params.spread);
  return host_optimize_sparse_layout(start, graph, n, nc, epochs, params.learning_rate, params.negative_sample_rate,
                                     params.repulsion_strength, a, b, seed);
}

// Builds no fuzzy graph and returns positions for the queries; the training embedding is passed in
// as read-only data.
std::vector<float> host_umap_transform(std::span<const float> X_train, std::span<const float> E_train,
                                       std::span<const float> X_query, std::int64_t n_train, std::int64_t n_query,
                                       std::int64_t d, const UMAPParams& params) {
  params.validate(n_train);
  const std::int64_t nc = params.n_components;
  if (d < 1 || n_query < 1 || nc < 1 || nc > 32)
    throw Refusal("UMAP transform supports nonempty dense queries and 1 to 32 output dimensions");
  if (!sized(X_train, n_train, d) || !sized(X_query, n_query, d) || !sized(E_train, n_train, nc))
    throw Refusal("UMAP transform input shape mismatch");
  // Each input has its own code for tr_raise: 0 for the training points, 1 for the queries, 2 for
  // the embedding.
  for (const float v : X_train)
    if (nonfinite(v)) tr_raise(0);
  for (const float v : X_query)
    if (nonfinite(v)) tr_raise(1);
  for (const float v : E_train)
    if (nonfinite(v)) tr_raise(2);
  const std::int64_t k = params.n_neighbors;
  std::vector<float> dist(static_cast<std::size_t>(n_query * k), 0.0f);
  std::vector<std::uint32_t> idx(static_cast<std::size_t>(n_query * k), 0u);
  // The indices found are rows of X_train and so also rows of E_train. No self entry is moved to
  // the front as in a fit, since queries are matched against a separate set.
  core::host_knn_search(X_train, n_train, X_query, n_query, d, k, params.metric, true, dist, idx, params.minkowski_p);
  const std::vector<float> memberships = host_transform_memberships(dist, n_query, k);
  const std::vector<float> placed = host_initialize_transform(idx, memberships, E_train, n_query, n_train, k, nc);
  // Uses a third of the fit's epochs, at least one: 200 gives 66 and 2 gives 1, while 0 selects
  // 100.
  const std::int64_t epochs = params.n_epochs == 0 ? 100 : (params.n_epochs / 3 > 1 ? params.n_epochs / 3 : 1);
  float a = params.a, b = params.b;
  if (!(a > 0.0f)) std::tie(a, b) = fit_umap_curve(params.min_dist, params.spread);
  return host_refine_transform(placed, E_train, idx, memberships, n_query, n_train, k, nc, epochs, a, b,
                               static_cast<std::uint64_t>(params.seed), params.learning_rate,
                               params.repulsion_strength, params.negative_sample_rate);
}

}  // namespace deruzo::umap::host
