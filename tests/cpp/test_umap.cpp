// UMAP units that the module reaches only through whole fits: the parameter rules, the curve
// fit, the graph cells and operations, the layout's vertex forms and sampling, the
// supervised graph, the spectral post pass and the transform rows.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "umap/curve.hpp"
#include "umap/host/sparse_graph_host.hpp"
#include "umap/host/sparse_layout_host.hpp"
#include "umap/host/spectral_post_pass_host.hpp"
#include "umap/host/supervise_host.hpp"
#include "umap/host/umap_oracle.hpp"
#include "umap/params.hpp"
#include "umap/sparse_graph_cells.hpp"
#include "umap/transform_rows.hpp"

namespace {

using namespace deruzo::umap;
using namespace deruzo::umap::host;
using deruzo::Refusal;

// Comparing bit patterns is stricter than comparing floats: 0.0f and -0.0f differ here, and a NaN
// equals another NaN with the same bits.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Turns a refusal into its text so that a test can compare it with the expected message. Only
// Refusal is caught; any other exception passes on to the test framework and fails the test there.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Refusal& r) {
    // The text is copied into the returned string before the exception object is destroyed.
    return r.what();
  }
  return "";
}

// ---------------------------------------------------------------- parameters and curve

TEST(UmapParams, EdgeRulesOfTheRecord) {
  // Each case edits one record and validates it against n samples. Many sit right at a limit:
  // -0.0f compares equal to zero and passes, while -1e-45f, which rounds to the negative subnormal
  // nearest zero, is refused. 2147483648 is one above the largest Int32.
  struct Case {
    std::function<void(UMAPParams&)> change;
    std::int64_t n;
    const char* message;  // "" passes
  } cases[] = {
      {[](UMAPParams& p) { p.n_neighbors = 2; }, 2, ""},
      {[](UMAPParams& p) { p.n_neighbors = 1; }, 2, "UMAP n_neighbors must be in [2, n_samples]"},
      {[](UMAPParams& p) { p.local_connectivity = -0.0f; p.repulsion_strength = -0.0f; }, 20, ""},
      {[](UMAPParams& p) { p.local_connectivity = -1e-45f; }, 20, "UMAP local_connectivity must be finite and >= 0"},
      {[](UMAPParams& p) { p.learning_rate = 1e-45f; }, 20, ""},
      {[](UMAPParams& p) { p.learning_rate = 0.0f; }, 20, "UMAP learning_rate must be positive and finite"},
      {[](UMAPParams& p) { p.metric = 5; }, 20,
       "UMAP metric must be euclidean, sqeuclidean, cosine, manhattan, chebyshev or minkowski"},
      {[](UMAPParams& p) { p.metric = 1; p.minkowski_p = INFINITY; }, 20, ""},
      {[](UMAPParams& p) { p.metric = 9; p.minkowski_p = INFINITY; }, 20, "UMAP minkowski p must be positive and finite"},
      {[](UMAPParams& p) { p.a = -0.0f; p.b = 0.0f; }, 20, ""},
      {[](UMAPParams& p) { p.a = 1.5f; p.b = 0.0f; }, 20,
       "UMAP a and b must both be given (positive) or both be fitted"},
      {[](UMAPParams& p) { p.negative_sample_rate = 2147483648LL; }, 20,
       "UMAP negative_sample_rate must fit a nonnegative Int32"},
      {[](UMAPParams& p) { p.min_dist = 1.0f; p.spread = 1.0f; }, 20, ""},
  };
  for (const Case& c : cases) {
    UMAPParams p;
    // Set before the change so that a case may override it. Five neighbours fit the cases with n =
    // 20, but the cases with n = 2 must bring their own value.
    p.n_neighbors = 5;
    c.change(p);
    EXPECT_EQ(refusal_of([&] { p.validate(c.n); }), c.message);
  }
}

// Checks fitted pairs to 1e-4, then the edges of the admitted range. The refusals use a separate
// message for non-finite input, so a NaN must be caught before the range rule reports it.
TEST(UmapCurve, KnownFitsAndRefusals) {
  auto [a1, b1] = fit_umap_curve(0.1f, 1.0f);
  EXPECT_NEAR(a1, 1.5769, 1e-4);
  EXPECT_NEAR(b1, 0.8951, 1e-4);
  auto [a0, b0] = fit_umap_curve(0.0f, 1.0f);
  EXPECT_NEAR(a0, 1.9328, 1e-4);
  EXPECT_NEAR(b0, 0.7905, 1e-4);
  // The same input again: the fit has to be repeatable to the last bit, not just within the
  // tolerance used above.
  auto [a2, b2] = fit_umap_curve(0.1f, 1.0f);
  EXPECT_EQ(bits(a1), bits(a2));
  EXPECT_EQ(bits(b1), bits(b2));
  auto [am, bm] = fit_umap_curve(1.0f, 1.0f);  // min_dist = spread is admitted
  EXPECT_GT(am, 0.0f);
  EXPECT_GT(bm, 0.0f);
  EXPECT_EQ(refusal_of([] { fit_umap_curve(NAN, 1.0f); }), "UMAP curve min_dist and spread must be finite");
  EXPECT_EQ(refusal_of([] { fit_umap_curve(2.0f, 1.0f); }), "UMAP curve requires 0 <= min_dist <= spread");
  // Zero for both values satisfies the inequality in the message, yet it is refused: equality is
  // admitted only with a spread above zero, as in the 1.0f, 1.0f fit.
  EXPECT_EQ(refusal_of([] { fit_umap_curve(0.0f, 0.0f); }), "UMAP curve requires 0 <= min_dist <= spread");
}

// ---------------------------------------------------------------- graph

TEST(UmapGraph, RhoFollowsLocalConnectivity) {
  // Slot 0 is the point itself. A fractional connectivity interpolates between neighbouring
  // distances: 2.5 gives 2 + 0.5 * (4 - 2) = 3, and 0.5 gives half of the first distance, 0.5.
  // Values past the last neighbour, such as 3.5 or 9, stay at 4.
  const std::vector<float> row = {0.0f, 1.0f, 2.0f, 4.0f};
  // Without any positive distance there is nothing to interpolate, so rho is 0 for each
  // connectivity tried.
  const std::vector<float> zeros = {0.0f, 0.0f, 0.0f, 0.0f};
  struct Case {
    const std::vector<float>* d;
    float lc, rho;
  } cases[] = {{&row, 0.0f, 0.0f},  {&row, 1.0f, 1.0f}, {&row, 1.5f, 1.5f}, {&row, 0.5f, 0.5f},
               {&row, 2.5f, 3.0f},  {&row, 3.0f, 4.0f}, {&row, 3.5f, 4.0f}, {&row, 9.0f, 4.0f},
               {&zeros, 0.0f, 0.0f}, {&zeros, 1.0f, 0.0f}, {&zeros, 1.5f, 0.0f}};
  for (const Case& c : cases)
    EXPECT_EQ(ug_row_rho_kern(c.d->data(), 0, 4, kRhoTolerance, c.lc), c.rho) << "lc " << c.lc;
}

// A float64 reference of one row: sigma by 64 bisection steps, then the memberships.
void reference_row(const float* d, int k, double rho, double& sigma, std::vector<double>& w) {
  // For k = 8 the target is 3, to be reached by the seven terms of slots 1 to 7. Slot 0, the point
  // itself, is not counted.
  const double target = std::log2(static_cast<double>(k));
  // The sum grows with s. A distance not beyond rho counts as exactly 1, which also keeps the
  // exponent from ever being positive.
  auto psum = [&](double s) {
    double t = 0;
    for (int j = 1; j < k; ++j) t += d[j] - rho > 0 ? std::exp(-(d[j] - rho) / s) : 1.0;
    return t;
  };
  // Doubling hi until the sum reaches the target gives the bisection an upper end. This finishes
  // only if the target can be reached; as s grows each term nears 1, so for k = 8 the sum tends to
  // 7, well above 3.
  double hi = 1, lo = 0, mid = 0;
  while (psum(hi) < target) hi *= 2;
  // Sixty-four halvings exceed the 53 significant bits of a double, so the remaining error is far
  // below the 1e-6 relative tolerance that the caller applies.
  for (int s = 0; s < 64; ++s) {
    mid = (lo + hi) * 0.5;
    (psum(mid) > target ? hi : lo) = mid;
  }
  sigma = mid;
  // Slot 0 keeps weight 0, because a point has no membership in itself; the caller compares from
  // slot 1 on.
  w.assign(k, 0.0);
  for (int j = 1; j < k; ++j) w[j] = d[j] - rho > 0 ? std::exp(-(d[j] - rho) / sigma) : 1.0;
}

// Builds a graph from n seeded Gaussian points in d dimensions. Parameters other than the
// neighbour count and the mix ratio keep their defaults, and the same arguments repeat the same
// graph within one build.
SparseFuzzySimplicialGraph graph_of_points(int n, int d, int k, float mix, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> x(static_cast<std::size_t>(n * d));
  for (float& v : x) v = g(rng);
  UMAPParams p;
  p.n_neighbors = k;
  p.set_op_mix_ratio = mix;
  return host_umap_fuzzy_graph(x, n, d, p);
}

// Feeds hand-made neighbour lists to the graph builder, so the check covers sigma and the
// memberships without depending on a neighbour search.
TEST(UmapGraph, SigmasAndWeightsMatchFloat64Bisection) {
  const int n = 300, k = 8;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.1f, 3.0f);
  std::vector<float> dist(n * k);
  std::vector<std::uint32_t> idx(n * k);
  for (int i = 0; i < n; ++i) {
    std::vector<float> row(k);
    row[0] = 0.0f;
    for (int j = 1; j < k; ++j) row[j] = u(rng);
    // The other distances are at least 0.1, so sorting leaves the zero of the point itself in slot
    // 0, as the builder requires.
    std::sort(row.begin(), row.end());
    for (int j = 0; j < k; ++j) {
      dist[i * k + j] = row[j];
      // Row i lists i, i + 1, up to i + k - 1, modulo n. Slot 0 is therefore the row itself, and
      // since k is less than n no neighbour repeats.
      idx[i * k + j] = static_cast<std::uint32_t>((i + j) % n);
    }
  }
  const SparseFuzzySimplicialGraph g = sparse_fuzzy_simplicial_graph(idx, dist, n, k, 1.0f, 1.0f);
  for (int i = 0; i < n; ++i) {
    double sigma;
    std::vector<double> w;
    // The reference takes rho from the graph under test, so a difference found here comes from
    // sigma or the weights and not from rho.
    reference_row(&dist[i * k], k, g.rhos[i], sigma, w);
    EXPECT_NEAR(g.sigmas[i], sigma, 1e-6 * sigma);
    // One entry fewer than k, because the self slot is not stored. The assertion stops the test on
    // a wrong count before the entries are searched.
    ASSERT_EQ(g.directed_offsets[i + 1] - g.directed_offsets[i], k - 1);
    // Slot order and stored order can differ. Row 298 lists 299, 0, 1, 2, 3, 4, 5, which ascending
    // order stores with 299 last, so each weight is looked up by its column.
    for (int j = 1; j < k; ++j) {
      // Columns (i + j) % n ascend except where they wrap; find the slot of each.
      const std::uint32_t c = idx[i * k + j];
      std::int64_t at = g.directed_offsets[i];
      while (g.directed_columns[at] != c) ++at;
      // The small absolute term matters when a membership is so close to zero that the relative
      // tolerance vanishes with it.
      EXPECT_NEAR(g.directed_weights[at], w[j], 1e-6 * w[j] + 1e-30);
    }
  }
}

TEST(UmapGraph, SigmaSearchThatCannotBracketIsRefused) {
  // Distances of 1e30 beyond rho: every term underflows, so psum never reaches log2(k).
  const std::vector<float> dist = {0.0f, 1.0f, 1e30f, 0.0f, 1.0f, 1e30f, 0.0f, 1.0f, 1e30f};
  // Each row starts with itself, so the lists pass the shape and index rules and the refusal can
  // come from the search. With rho = 1 the sum stays at 1, below log2(3), about 1.585.
  const std::vector<std::uint32_t> idx = {0, 1, 2, 1, 2, 0, 2, 0, 1};
  EXPECT_EQ(refusal_of([&] { sparse_fuzzy_simplicial_graph(idx, dist, 3, 3, 1.0f, 1.0f); }),
            "UMAP sigma search did not bracket its target");
}

TEST(UmapGraph, AllZeroRowsAndRepeatedNeighbours) {
  // Row 0: all distances 0 -> every membership 1. Row 1 lists neighbour 2 twice: one entry
  // with the larger membership (the nearer slot's).
  const std::vector<float> dist = {0, 0, 0, 0, 0.5f, 0.5f, 0, 1, 2, 0, 1, 2};
  const std::vector<std::uint32_t> idx = {0, 1, 2, 1, 2, 2, 2, 0, 3, 3, 0, 1};
  const SparseFuzzySimplicialGraph g = sparse_fuzzy_simplicial_graph(idx, dist, 4, 3, 1.0f, 1.0f);
  EXPECT_EQ(g.rhos[0], 0.0f);
  // Row 0 stores two entries, not three, because its self slot is left out.
  ASSERT_EQ(g.directed_offsets[1], 2);
  EXPECT_EQ(g.directed_weights[0], 1.0f);
  EXPECT_EQ(g.directed_weights[1], 1.0f);
  // Both slots of row 1 lie at 0.5, which is also its rho, so the merged entry has weight 1. It
  // follows the two entries of row 0, hence position 2 below.
  ASSERT_EQ(g.directed_offsets[2] - g.directed_offsets[1], 1);
  EXPECT_EQ(g.directed_columns[2], 2u);
  EXPECT_EQ(g.directed_weights[2], 1.0f);
}

TEST(UmapGraph, SelfMissingFromItsNeighboursTakesSlotZero) {
  // Rows 0..2 coincide: with k = 2 the search lists rows 0 and 1 for row 2 (ties by row),
  // so row 2 drops its farthest neighbour and puts itself first.
  std::vector<float> x = {1, 1, 1, 1, 1, 1, 5, 0, 9, 3};
  UMAPParams p;
  p.n_neighbors = 2;
  const SparseFuzzySimplicialGraph g = host_umap_fuzzy_graph(x, 5, 2, p);
  // Row 2 ends up with itself and row 0. The remaining distance is 0, not beyond rho, so the
  // single stored entry has weight 1.
  ASSERT_EQ(g.directed_offsets[3] - g.directed_offsets[2], 1);
  EXPECT_EQ(g.directed_columns[g.directed_offsets[2]], 0u);
  EXPECT_EQ(g.directed_weights[g.directed_offsets[2]], 1.0f);
  // Five rows of two coordinates need 10 values, and 9 are given.
  EXPECT_EQ(refusal_of([&] { host_umap_fuzzy_graph(std::vector<float>(9, 0.0f), 5, 2, p); }),
            "UMAP input does not match its declared shape");
  // Index 3 is the second coordinate of row 1. The shape is right again, so the finiteness check
  // is the one that answers.
  x[3] = NAN;
  EXPECT_EQ(refusal_of([&] { host_umap_fuzzy_graph(x, 5, 2, p); }), "UMAP input coordinates must be finite");
}

TEST(UmapGraph, KnnListChecks) {
  const std::vector<float> d = {0, 1, 0, 1, 0, 1};
  // The valid base: row i lists itself and then its successor. Each case departs from it in one
  // respect: k above n, a missing distance, a row that starts with another point, a distance that
  // falls within its row, a neighbour equal to the row, or index 3 where the rows end at 2.
  const std::vector<std::uint32_t> ok = {0, 1, 1, 2, 2, 0};
  struct Case {
    std::vector<std::uint32_t> idx;
    std::vector<float> dist;
    std::int64_t n, k;
    float mix;
    const char* message;
  } cases[] = {
      {ok, d, 3, 4, 1.0f, "invalid UMAP k-NN graph shape"},
      {ok, {0, 1, 0, 1, 0}, 3, 2, 1.0f, "UMAP k-NN arrays do not match their shape"},
      {ok, d, 3, 2, NAN, "UMAP set operation mix ratio must be finite"},
      {ok, d, 3, 2, 1.5f, "UMAP set operation mix ratio must be in [0, 1]"},
      {{0, 1, 2, 1, 2, 0}, d, 3, 2, 1.0f, "UMAP expects self in k-NN slot zero"},
      {ok, {0, 1, 1, 0, 0, 1}, 3, 2, 1.0f, "UMAP k-NN distances must be finite and sorted"},
      {ok, {0, 1, 0, -1e-45f, 0, 1}, 3, 2, 1.0f, "UMAP k-NN distances must be finite and sorted"},
      {{0, 1, 1, 1, 2, 0}, d, 3, 2, 1.0f, "UMAP k-NN index is invalid or repeats self"},
      {{0, 3, 1, 2, 2, 0}, d, 3, 2, 1.0f, "UMAP k-NN index is invalid or repeats self"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of([&] { sparse_fuzzy_simplicial_graph(c.idx, c.dist, c.n, c.k, c.mix, 1.0f); }), c.message);
}

// Row 0 -> 1 (both ways) and 0 -> 2 (one way): the union keeps 0-2 with its membership, the
// intersection keeps it with weight 0, and the reset drops it.
SparseFuzzySimplicialGraph three_points(float mix) {
  const std::vector<float> dist = {0, 1, 3, 0, 1, 2, 0, 2, 2.5f};
  // Row 2 names neighbour 1 in both free slots. That keeps the rectangular shape with k = 3 while
  // leaving out 2 -> 0, which makes 0 -> 2 a one-way edge.
  const std::vector<std::uint32_t> idx = {0, 1, 2, 1, 0, 2, 2, 1, 1};
  return sparse_fuzzy_simplicial_graph(idx, dist, 3, 3, mix, 1.0f);
}

// Reads the combined graph, not the directed one. Stored weights are not negative, so -1 separates
// an absent edge from one that is present with weight 0.
float weight(const SparseFuzzySimplicialGraph& g, std::uint32_t i, std::uint32_t j) {
  for (std::int64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
    if (g.columns[p] == j) return g.weights[p];
  return -1.0f;  // absent
}

TEST(UmapGraph, MixRatiosAndTheResetOfLocalConnectivity) {
  const SparseFuzzySimplicialGraph u = three_points(1.0f), x = three_points(0.0f);
  // Here an absent edge yields 0, unlike in weight(), because a missing direction enters the set
  // formulas as membership 0: the union gives p02 + 0 - p02 * 0 = p02 and the intersection p02 * 0
  // = 0.
  auto directed = [&](std::uint32_t i, std::uint32_t j) {
    for (std::int64_t p = u.directed_offsets[i]; p < u.directed_offsets[i + 1]; ++p)
      if (u.directed_columns[p] == j) return u.directed_weights[p];
    return 0.0f;
  };
  const float p01 = directed(0, 1), p10 = directed(1, 0), p02 = directed(0, 2), p20 = directed(2, 0);
  // The two assertions confirm that 0-2 really is one-way; otherwise the checks of the union and
  // the intersection would prove nothing about that case.
  ASSERT_GT(p02, 0.0f);
  ASSERT_EQ(p20, 0.0f);
  // The comparison is exact, so the order of operations written here matters: another grouping
  // could round differently.
  EXPECT_EQ(weight(u, 0, 1), (p01 + p10) - p01 * p10);
  EXPECT_EQ(weight(u, 0, 1), weight(u, 1, 0));
  EXPECT_EQ(weight(u, 0, 2), p02);
  EXPECT_EQ(weight(x, 0, 1), p01 * p10);
  EXPECT_EQ(weight(x, 0, 2), 0.0f);  // kept, with weight 0
  EXPECT_EQ(weight(x, 2, 0), 0.0f);
  // Starts from the intersection graph because it holds a stored zero, the entry that the reset
  // has to remove in both directions.
  const SparseFuzzySimplicialGraph r = host_reset_local_connectivity(x);
  EXPECT_EQ(weight(r, 0, 2), -1.0f);
  EXPECT_EQ(weight(r, 2, 0), -1.0f);
  EXPECT_GT(weight(r, 0, 1), 0.0f);
  EXPECT_EQ(host_validate_sparse_weights(r), 1.0f);  // rows scaled by their largest weight
}

TEST(UmapGraph, ValidatorCases) {
  SparseFuzzySimplicialGraph base;
  base.n_samples = 3;
  base.offsets = {0, 1, 1, 2};  // row 1 has no entries
  base.columns = {2, 0};
  // Negative zero counts as zero and is accepted. The entries 0-2 and 2-0 have different weights,
  // so symmetry is not among the rules of this validator; the optimizer checks it separately.
  base.weights = {0.5f, -0.0f};
  // On success the validator returns the largest weight, which the layout test uses to scale
  // weights into rates.
  EXPECT_EQ(host_validate_sparse_weights(base), 0.5f);
  // Each change breaks the compressed-row layout in one place. For example, a final offset of 1
  // disagrees with two stored columns, an offset of 3 points past them, column 0 in row 0 is the
  // row itself, and columns 2, 1 within one row descend.
  struct Case {
    std::function<void(SparseFuzzySimplicialGraph&)> change;
    const char* message;
  } cases[] = {
      {[](auto& g) { g.weights.pop_back(); }, "UMAP sparse graph shape mismatch"},
      {[](auto& g) { g.n_samples = 1; }, "UMAP sparse graph shape mismatch"},
      {[](auto& g) { g.offsets = {0, 1, 2}; }, "UMAP sparse graph shape mismatch"},
      {[](auto& g) { g.offsets = {0, 1, 1, 1}; }, "UMAP sparse graph terminal offset mismatch"},
      {[](auto& g) { g.offsets = {0, 3, 1, 2}; }, "UMAP sparse graph offset out of range"},
      {[](auto& g) { g.columns = {0, 0}; }, "UMAP sparse graph needs unique sorted nonself columns"},
      {[](auto& g) { g.columns = {3, 0}; }, "UMAP sparse graph needs unique sorted nonself columns"},
      {[](auto& g) { g.offsets = {0, 2, 2, 2}; g.columns = {2, 1}; }, "UMAP sparse graph needs unique sorted nonself columns"},
      {[](auto& g) { g.weights = {-1e-45f, 0.0f}; }, "UMAP sparse graph weight is invalid"},
      {[](auto& g) { g.weights = {NAN, 0.0f}; }, "UMAP sparse graph weight is invalid"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one damaged graph from affecting the next.
    SparseFuzzySimplicialGraph g = base;
    c.change(g);
    EXPECT_EQ(refusal_of([&] { host_validate_sparse_weights(g); }), c.message);
  }
}

// ---------------------------------------------------------------- layout

TEST(UmapLayout, HalfRateEdgeSkipsEpochZero) {
  const std::vector<float> start = {0.0f, 0.0f, 3.0f, 1.0f};
  const std::vector<std::uint32_t> offsets = {0, 1, 2}, cols = {1, 0};
  // The single edge 0-1 is stored in both directions, and its rate decides in which epochs it
  // acts.
  const std::vector<float> half = {0.5f, 0.5f}, full = {1.0f, 1.0f};
  auto run = [&](const std::vector<float>& rates, std::int64_t epochs) {
    return host_optimize_csr_layout(start, offsets, cols, rates, 2, 2, epochs, 1.0f, 0, 1.0f, 1.58f, 0.9f, 7);
  };
  // Exact equality is intended: an edge that is skipped must leave the coordinates untouched, not
  // nearly so.
  EXPECT_EQ(run(half, 1), start);
  EXPECT_NE(run(full, 1), start);
  // With two epochs the half-rate edge pulls in epoch 1, at half the learning rate.
  const std::vector<float> two = run(half, 2);
  EXPECT_NE(two, start);
  // The starting distance is about 3.16; a pull must shorten it, whatever the direction in which
  // each point moved.
  EXPECT_LT(std::hypot(two[2] - two[0], two[3] - two[1]), std::hypot(3.0f, 1.0f));
}

TEST(UmapLayout, SpecialisedFormsEqualTheRunTimeForm) {
  const SparseFuzzySimplicialGraph g = graph_of_points(60, 4, 6, 1.0f, 9);
  std::vector<std::uint32_t> offsets{0}, cols;
  std::vector<float> rates;
  // Dividing by the largest weight puts the rates in [0, 1], with the heaviest edge at 1.
  const float W = host_validate_sparse_weights(g);
  for (int i = 0; i < 60; ++i) {
    for (std::int64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p) {
      cols.push_back(g.columns[p]);
      rates.push_back(g.weights[p] / W);
    }
    // Appending the running count after each row, with the leading 0, makes offsets[i] to
    // offsets[i + 1] the range of row i. The graph's 64-bit offsets become 32-bit ones here, as
    // the vertex functions take them.
    offsets.push_back(static_cast<std::uint32_t>(cols.size()));
  }
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-5.0f, 5.0f);
  for (int d : {2, 3}) {
    // The forms read the same pin and write to separate buffers, so one form's result cannot feed
    // into the other's.
    std::vector<float> pin(60 * d), a(60 * d), b(60 * d);
    for (float& v : pin) v = u(rng);
    pin[3] = 1e-40f;  // a subnormal coordinate takes the same path in every form
    for (std::int64_t e : {0, 1, 5})
      for (std::int64_t v = 0; v < 60; ++v) {
        // The dimension of the specialised form is a template argument and must be a compile-time
        // constant, hence a branch instead of passing d.
        if (d == 2)
          host_umap_vertex<2>(pin.data(), offsets.data(), cols.data(), rates.data(), a.data(), v, 60, e, 0.7f, 5,
                              -2.8f, 1.8f, 1.58f, 0.9f, 0x123456789ULL);
        else
          host_umap_vertex<3>(pin.data(), offsets.data(), cols.data(), rates.data(), a.data(), v, 60, e, 0.7f, 5,
                              -2.8f, 1.8f, 1.58f, 0.9f, 0x123456789ULL);
        host_umap_vertex_rt(pin.data(), offsets.data(), cols.data(), rates.data(), b.data(), v, 60, e, 0.7f, 5, -2.8f,
                            1.8f, 1.58f, 0.9f, 0x123456789ULL, d);
        // Bits are compared after each vertex, so a mismatch stops at the first vertex that
        // differs and reports the dimension and vertex.
        for (int c = 0; c < d; ++c) ASSERT_EQ(bits(a[v * d + c]), bits(b[v * d + c])) << d << " " << v;
      }
  }
}

TEST(UmapLayout, GraphLevelChecks) {
  SparseFuzzySimplicialGraph g;
  g.n_samples = 2;
  g.offsets = {0, 1, 2};
  g.columns = {1, 0};
  // Unequal weights in the two directions. They stay in place for the next five calls, whose
  // messages concern other arguments, so those checks have to come before the symmetry check.
  g.weights = {0.5f, 0.25f};
  const std::vector<float> start = {0, 0, 1, 1};
  auto run = [&](const SparseFuzzySimplicialGraph& graph, std::vector<float> s, float lr, float a) {
    return refusal_of([&] { host_optimize_sparse_layout(s, graph, 2, 2, 3, lr, 5, 1.0f, a, 0.9f, 0); });
  };
  EXPECT_EQ(run(g, start, 1.0f, 1.5f), "UMAP device optimizer requires symmetric weights");
  EXPECT_EQ(run(g, {0, 0, 1}, 1.0f, 1.5f), "UMAP optimizer input shape mismatch");
  EXPECT_EQ(run(g, start, NAN, 1.5f), "UMAP optimizer scalar parameters must be finite");
  EXPECT_EQ(run(g, start, 0.0f, 1.5f), "UMAP optimizer needs positive epochs and learning rate");
  EXPECT_EQ(run(g, start, 1.0f, 0.0f), "UMAP optimizer curve parameters must be positive");
  EXPECT_EQ(run(g, {0, INFINITY, 1, 1}, 1.0f, 1.5f), "UMAP optimizer initialization is not finite");
  // Equal zeros pass the symmetry rule, so this call reaches the search for a positive edge.
  g.weights = {0.0f, 0.0f};
  EXPECT_EQ(run(g, start, 1.0f, 1.5f), "UMAP optimizer graph has no positive edges");
  // Coincident points exert no pull and no push on each other.
  g.weights = {1.0f, 1.0f};
  // All coordinates are equal, so the direction between the points is zero. Four epochs must
  // return the start exactly, even with five negative samples requested.
  const std::vector<float> same = {2, 2, 2, 2};
  EXPECT_EQ(host_optimize_sparse_layout(same, g, 2, 2, 4, 1.0f, 5, 1.0f, 1.5f, 0.9f, 0), same);
}

// ---------------------------------------------------------------- supervised graph

TEST(UmapSupervised, CategoricalFactors) {
  const SparseFuzzySimplicialGraph g = graph_of_points(30, 3, 5, 1.0f, 2);
  std::vector<float> same(30, 2.0f), split(30);
  // The label is the parity of the row number, which lets the loop below tell a crossing edge from
  // its column alone.
  for (int i = 0; i < 30; ++i) split[i] = static_cast<float>(i % 2);
  // Equal known labels: only the reset changes the graph.
  const SparseFuzzySimplicialGraph kept = host_supervise_graph(g, same, 30, 1, 1, 5, 0.5f, 0);
  // The plain reset is the reference. Equality of columns and weights is exact, so the label step
  // may not even round a weight.
  const SparseFuzzySimplicialGraph reset = host_reset_local_connectivity(g);
  EXPECT_EQ(kept.columns, reset.columns);
  EXPECT_EQ(kept.weights, reset.weights);
  // target_weight 1: edges between different labels are dropped.
  const SparseFuzzySimplicialGraph cut = host_supervise_graph(g, split, 30, 1, 1, 5, 1.0f, 0);
  for (int i = 0; i < 30; ++i)
    for (std::int64_t p = cut.offsets[i]; p < cut.offsets[i + 1]; ++p) EXPECT_EQ(cut.columns[p] % 2, i % 2u);
  EXPECT_EQ(refusal_of([&] { host_supervise_graph(g, std::vector<float>(29, 0.0f), 30, 1, 1, 5, 0.5f, 0); }),
            "UMAP supervised target length differs from n_samples");
  // Thirty-one neighbours are one too many for 30 samples.
  EXPECT_EQ(refusal_of([&] { host_supervise_graph(g, same, 30, 2, 1, 31, 0.5f, 0); }),
            "UMAP n_neighbors must be in [2, n_samples]");
}

// ---------------------------------------------------------------- spectral post pass

TEST(UmapSpectral, PostPassSignsScalesAndRefusals) {
  // Column 0: largest magnitude negative -> flipped; column 1: a tie of opposite signs, the
  // lower row (positive) decides.
  const std::vector<float> e = host_spectral_post_pass({1.0f, 2.0f, -4.0f, -2.0f, 2.0f, 1.0f}, 3, 2);
  // Values are stored row by row. Column 0 is 1, -4, 2: flipped and scaled by 10 / 4 it becomes
  // -2.5, 10, -5. Column 1 is 2, -2, 1: not flipped, scaled by 10 / 2 to 10, -10, 5.
  EXPECT_EQ(e, (std::vector<float>{-2.5f, 10.0f, 10.0f, -10.0f, -5.0f, 5.0f}));
  // Column 1 is entirely zero, so it has no largest magnitude to divide by.
  EXPECT_EQ(refusal_of([] { host_spectral_post_pass({1.0f, 0.0f, 2.0f, 0.0f}, 2, 2); }),
            "UMAP spectral solver returned a zero component");
  EXPECT_EQ(refusal_of([] { host_spectral_post_pass({1.0f, NAN, 2.0f, 1.0f}, 2, 2); }),
            "UMAP spectral solver returned a non-finite value");
  // Three samples are too few for two components, although this graph does have a positive edge.
  SparseFuzzySimplicialGraph g = three_points(0.0f);
  EXPECT_EQ(refusal_of([&] { host_umap_spectral_initialize(g, 2, 0); }),
            "UMAP spectral initialization has too few samples");
  // The same graph and arguments now give another message, so the search for edges must come
  // before the sample count check.
  for (float& w : g.weights) w = 0.0f;
  EXPECT_EQ(refusal_of([&] { host_umap_spectral_initialize(g, 2, 0); }), "UMAP spectral graph has no edges");
}

// ---------------------------------------------------------------- transform rows

TEST(UmapTransformRows, MembershipsAndTheirCodes) {
  // Two queries with three neighbours each. The first slot is a real neighbour here, not the query
  // itself, so it gets membership 1 rather than being skipped. In the second row all distances are
  // zero and the last slot is still 1.
  const std::vector<float> m = host_transform_memberships(std::vector<float>{0.0f, 1.0f, 2.0f, 0.0f, 0.0f, 0.0f}, 2, 3);
  EXPECT_EQ(m[0], 1.0f);
  EXPECT_GT(m[1], m[2]);
  EXPECT_EQ(m[3], 1.0f);
  EXPECT_EQ(m[5], 1.0f);
  // The fall from 2 to 1 breaks the order within the row, while each value alone is valid.
  EXPECT_EQ(refusal_of([] { host_transform_memberships(std::vector<float>{0, 2, 1}, 1, 3); }),
            "UMAP transform neighbors must be distance-sorted");
  // Code 3 in a later row wins over code 4 in an earlier one: the smallest code is raised.
  EXPECT_EQ(refusal_of([] { host_transform_memberships(std::vector<float>{0, 2, 1, 0, -1, 1}, 2, 3); }),
            "UMAP transform neighbor distances must be finite and nonnegative");
  EXPECT_EQ(refusal_of([] { host_transform_memberships(std::vector<float>{0, 2}, 1, 3); }), "UMAP transform neighbor shape mismatch");
}

TEST(UmapTransformRows, PlacementAndRefinementChecks) {
  // The four embedded rows are the corners of a square: (0, 0), (10, 0), (0, 10) and (10, 10).
  const std::vector<float> E = {0, 0, 10, 0, 0, 10, 10, 10};
  const std::vector<std::uint32_t> idx = {1, 2, 3, 2, 1, 0};
  // Query 0 has two neighbours of membership 1: the first (row 2) wins; query 1 is a mean.
  const std::vector<float> mem = {0.5f, 1.0f, 1.0f, 0.5f, 0.5f, 0.0f};
  const std::vector<float> p = host_initialize_transform(idx, mem, E, 2, 4, 3, 2);
  // Query 0 copies row 2, (0, 10). Query 1 averages rows 2 and 1 with equal weights, giving (5,
  // 5); its third neighbour has membership 0 and adds nothing.
  EXPECT_EQ(p, (std::vector<float>{0, 10, 5, 5}));
  // 1.0000001f rounds to the next float above 1, the smallest excess possible. Index 4 is one past
  // the four embedded rows. In the last case only query 1 lacks a positive membership, so one such
  // query is enough for a refusal.
  struct Case {
    std::vector<float> mem;
    std::vector<std::uint32_t> idx;
    const char* message;
  } cases[] = {
      {{0.5f, 1.0000001f, 0.5f, 0.5f, 0.5f, 0.5f}, idx, "UMAP transform membership or neighbor index is invalid"},
      {mem, {1, 2, 4, 2, 1, 0}, "UMAP transform membership or neighbor index is invalid"},
      {{0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f}, idx, "UMAP transform query has no positive memberships"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of([&] { host_initialize_transform(c.idx, c.mem, E, 2, 4, 3, 2); }), c.message);
  auto refine = [&](float lr, float rs, std::int64_t epochs) {
    return refusal_of([&] { host_refine_transform(p, E, idx, mem, 2, 4, 3, 2, epochs, 1.5f, 0.9f, 0, lr, rs, 5); });
  };
  EXPECT_EQ(refine(0.0f, 1.0f, 1), "UMAP transform optimizer controls are invalid");
  EXPECT_EQ(refine(1.0f, -1.0f, 1), "UMAP transform optimizer controls are invalid");
  EXPECT_EQ(refine(1.0f, 1.0f, 0), "UMAP transform refinement requires positive finite parameters");
  // Negative zero compares equal to zero, so it passes as a repulsion strength where -1 does not.
  EXPECT_EQ(refine(1.0f, -0.0f, 1), "");
  // One epoch without negative samples: query 0 sits on row 2 (no pull at distance 0), is
  // pulled along x towards row 3 (rate 1) and not down towards row 1 (rate 0.5).
  const std::vector<float> one =
      host_refine_transform(p, E, idx, mem, 2, 4, 3, 2, 1, 1.5f, 0.9f, 0, 1.0f, 0.0f, 0);
  // The pull must move the point but not carry it past row 3 at x = 10. The y coordinate is
  // compared exactly, since even a tiny pull towards row 1 would change it.
  EXPECT_GT(one[0], 0.0f);
  EXPECT_LT(one[0], 10.0f);
  EXPECT_EQ(one[1], 10.0f);
}

}  // namespace

namespace {

// The float64 steps run on the hardware under the default mode and in software binary64
// when flush-to-zero or denormals-are-zero is set: both give the same bits.
TEST(UmapModes, GraphAndTransformBitsDoNotDependOnTheFloat64Form) {
  const int n = 300, d = 5, nq = 40;
  std::mt19937 rng(21);
  std::normal_distribution<float> g;
  std::vector<float> x(n * d), q(nq * d), e(n * 2);
  for (float& v : x) v = g(rng);
  for (float& v : q) v = g(rng);
  for (float& v : e) v = 4.0f * g(rng);
  UMAPParams p;
  p.n_neighbors = 10;
  p.n_epochs = 30;
  // Joins sigmas, weights and transformed coordinates into one vector, so a single loop compares
  // the whole path. Both calls read the same captured inputs, leaving the floating-point mode as
  // the only difference.
  auto run = [&] {
    const SparseFuzzySimplicialGraph gr = host_umap_fuzzy_graph(x, n, d, p);
    std::vector<float> out = gr.sigmas;
    out.insert(out.end(), gr.weights.begin(), gr.weights.end());
    const std::vector<float> t = host_umap_transform(x, e, q, n, nq, d, p);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  const unsigned saved = _mm_getcsr();
  const std::vector<float> hardware = run();
  // Adds the two mode bits to the saved register, leaving the rounding mode and exception masks as
  // they were. The register belongs to the calling thread.
  _mm_setcsr(saved | 0x8040u);
  const std::vector<float> software = run();
  // Restored before the assertions, because a failing ASSERT returns from the test at once and
  // later tests on this thread would then run in the changed mode.
  _mm_setcsr(saved);
  ASSERT_EQ(hardware.size(), software.size());
  // The printed index tells which stage differs: values below 300 are sigmas, followed by the
  // graph weights and then the transformed coordinates.
  for (std::size_t i = 0; i < hardware.size(); ++i) ASSERT_EQ(bits(hardware[i]), bits(software[i])) << i;
}

}  // namespace
