// Spectral prediction: the k-NN slots, the state check and the order of the refusals that
// no caller buffer can reach through the module (a state of the wrong length).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spectral/host/spectral_oracle.hpp"
#include "spectral/host/spectral_predict_host.hpp"
#include "test_support.hpp"

using test_support::refusal_of;
namespace sh = deruzo::spectral::host;

namespace {

// Builds a state whose four lengths fit n, k and c exactly: for (4, 2, 2) theta holds 2 values,
// embedding 8, degree_sqrt 4 and centroids 4. Tests then break one thing at a time from there.
sh::SpectralPredictionState state(std::int64_t n, std::int64_t k, std::int64_t c) {
  sh::SpectralPredictionState s;
  s.theta.assign(static_cast<std::size_t>(k), -0.5f);
  s.embedding.assign(static_cast<std::size_t>(n * k), 0.25f);
  s.degree_sqrt.assign(static_cast<std::size_t>(n), 1.0f);
  s.centroids.assign(static_cast<std::size_t>(c * k), 0.0f);
  return s;
}

// The text carries the sizes, so it matches only checks made with n=4, k=2, c=2.
const std::string kMismatch =
    "spectral_predict: the prediction data does not match n_train=4, n_components=2, n_clusters=2; refused by name";

}  // namespace

TEST(SpectralSlots, RowsSortedAscendingWithHalfWeights) {
  // Two rows of three: 5,2,9 becomes 2,5,9 and 1,1,0 becomes 0,1,1. The repeated 1 keeps both of
  // its slots and is not merged, hence six weights.
  const std::vector<std::uint32_t> idx = {5, 2, 9, 1, 1, 0};
  const sh::SpectralSlots s = sh::spectral_slots_from_knn(idx, 2, 3);
  EXPECT_EQ(s.s, 3);
  EXPECT_EQ(s.cols, (std::vector<std::int32_t>{2, 5, 9, 0, 1, 1}));
  EXPECT_EQ(s.weights, std::vector<float>(6, 0.5f));
}

TEST(SpectralPredictState, EachArrayLengthIsChecked) {
  for (int which = 0; which < 4; ++which) {
    sh::SpectralPredictionState s = state(4, 2, 2);
    // The pointers refer to this pass's fresh state, so exactly one array is one value too long
    // each time.
    std::vector<float>* arrays[] = {&s.theta, &s.embedding, &s.degree_sqrt, &s.centroids};
    arrays[which]->push_back(0.0f);
    EXPECT_EQ(refusal_of([&] { deruzo::spectral::impl::spectral_predict_check_state(s, 4, 2, 2); }), kMismatch)
        << which;
  }
  // The control case: a refusal thrown here would escape and fail the test.
  deruzo::spectral::impl::spectral_predict_check_state(state(4, 2, 2), 4, 2, 2);
}

TEST(SpectralPredictState, MismatchComesBeforeTheThresholdAndTheBuffers) {
  sh::SpectralPredictionState s = state(4, 2, 2);
  s.theta[1] = -1.0f;  // would be refused by the threshold
  s.centroids.push_back(0.0f);
  const std::vector<float> x(2);  // also too short
  EXPECT_EQ(refusal_of([&] { sh::host_spectral_predict(x, {}, 4, 1, 0, 2, 2, 0, 1, s); }), kMismatch);
}

TEST(SpectralClustering, KeepOffLeavesTheStateAsGiven) {
  // Two triangles joined by one edge.
  sh::CooGraph g{6, {}, {}, {}};
  const int e[][2] = {{0, 1}, {1, 2}, {0, 2}, {3, 4}, {4, 5}, {3, 5}, {2, 3}};
  for (const auto& p : e)
    for (int t = 0; t < 2; ++t) {
      // Each edge goes in once per direction, 14 entries in all, which keeps the graph symmetric.
      g.rows.push_back(p[t]);
      g.cols.push_back(p[1 - t]);
      g.vals.push_back(1.0f);
    }
  // Sized for one point, so a write by a six-node fit would show up.
  sh::SpectralPredictionState given = state(1, 1, 1);
  std::vector<std::int32_t> labels;
  std::vector<float> emb;
  EXPECT_EQ(sh::host_spectral_fit_predict_graph_keep(g, 2, 2, 1, 1e-5f, 0, labels, emb, given, false), 2);
  EXPECT_EQ(given.theta, std::vector<float>(1, -0.5f));
  EXPECT_EQ(given.centroids, std::vector<float>(1, 0.0f));
  EXPECT_EQ(labels.size(), 6u);
  // Cluster numbers are arbitrary; only which nodes share one is checked.
  EXPECT_EQ(labels[0], labels[2]);
  EXPECT_EQ(labels[3], labels[5]);
  EXPECT_NE(labels[0], labels[5]);
  sh::SpectralPredictionState kept;
  sh::host_spectral_fit_predict_graph_keep(g, 2, 2, 1, 1e-5f, 0, labels, emb, kept, true);
  // The state started empty, so these are the fit's own sizes for n=6, k=2, c=2.
  EXPECT_EQ(kept.theta.size(), 2u);
  EXPECT_EQ(kept.embedding.size(), 12u);
  EXPECT_EQ(kept.degree_sqrt.size(), 6u);
  EXPECT_EQ(kept.centroids.size(), 4u);
}
