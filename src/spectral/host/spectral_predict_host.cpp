/*
 * Places query rows into a fitted spectral model: refuse bad input, reduce each query row to
 * (training column, weight) slots, extend the embedding from those slots, then label rows by
 * centroid. Both affinity modes meet in extend_rows, which sees its input through a slot callback:
 * precomputed affinities give n_train slots read straight from X, while the neighbour search gives
 * n_neighbors slots of weight 0.5. The checks must run first, since the later loops index the
 * state and the buffers without bounds tests.
 */
#include "spectral/host/spectral_predict_host.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"

using std::to_string;

namespace deruzo::spectral::host {

using checks::numerics::portable_sqrtf;

namespace {

// Smallest accepted magnitude of an eigenvalue used as a divisor; at this floor the division
// already scales the accumulated sum, rounding error included, by 1000.
constexpr float kMinEigen = 0.001f;

// A product that overflows int64 counts as too long for the buffer, so a true result also tells
// the caller that a * b can be formed.
bool at_least(std::size_t len, std::int64_t a, std::int64_t b) {
  std::int64_t want = 0;
  return !__builtin_mul_overflow(a, b, &want) && static_cast<std::int64_t>(len) >= want;
}

// Step 11 for rows [b, e): `slot(i, t)` gives the column and weight of slot t of row i.
template <class Slot>
void extend_rows(std::int64_t b, std::int64_t e, std::int64_t s, std::int64_t k, const std::vector<float>& lambda,
                 const SpectralPredictionState& st, Slot&& slot, std::vector<float>& out) {
  for (std::int64_t i = b; i < e; ++i) {
    // The degree of the query row, the sum of its weights: 10 neighbours at 0.5 give d = 5 and r =
    // sqrt(5).
    float d = 0.0f;
    for (std::int64_t t = 0; t < s; ++t) d = flush(d + slot(i, t).second);
    float r = flush(portable_sqrtf(d));
    // A row whose weights sum to zero would otherwise make r a zero divisor, both in q and in the
    // final scaling.
    if (r == 0.0f) r = 1.0f;
    for (std::int64_t c = 0; c < k; ++c) {
      float acc = 0.0f;
      for (std::int64_t t = 0; t < s; ++t) {
        const auto [j, w] = slot(i, t);
        // Symmetric normalisation of the weight by the root degrees of both ends, the query's r
        // and the training row's stored degree_sqrt. It depends on t but not on c, so it is
        // recomputed for each column.
        const float q = flush(flush(w) / flush(r * st.degree_sqrt[j]));
        // Float addition depends on order, so the result bits rest on the slot order; both callers
        // hand over slots by ascending training column.
        acc = flush(std::fma(q, st.embedding[static_cast<std::size_t>(j) * k + c], acc));
      }
      // Dividing by lambda[c] completes the extension and dividing by r removes the query's own
      // degree scaling. With weights 0.5 and 0.5, r = 1, degree_sqrt 2 and 1, and embedding
      // entries 0.4 and 0.2, q is 0.25 and 0.5, acc is 0.2, and lambda = 0.5 gives 0.4.
      out[i * k + c] = flush(flush(flush(acc) / lambda[c]) / r);
    }
  }
}

}  // namespace

SpectralSlots spectral_slots_from_knn(std::span<const std::uint32_t> indices, std::int64_t n_rows, std::int64_t k) {
  SpectralSlots out;
  out.s = k;
  // With no rows or no neighbours the lists stay empty, though s still reports k.
  if (n_rows < 1 || k < 1) return out;
  out.cols.resize(static_cast<std::size_t>(n_rows * k));
  // All weights are equal, so the sort below can move columns without moving weights along with
  // them.
  out.weights.assign(static_cast<std::size_t>(n_rows * k), 0.5f);
  for (std::int64_t i = 0; i < n_rows; ++i) {
    std::int32_t* row = out.cols.data() + i * k;
    for (std::int64_t t = 0; t < k; ++t) {
      // The narrowing keeps the value as long as ids fit int32, which host_spectral_predict
      // ensures by refusing a larger n_train before the search.
      const auto v = static_cast<std::int32_t>(indices[i * k + t]);
      std::int64_t p = t;
      // Insertion sort while copying: row[0, t) is already ascending, and larger entries shift
      // right to open a place for v. Indices 7, 2, 5 become 7, then 2 7, then 2 5 7. The cost
      // grows with k squared per row in the worst case.
      for (; p > 0 && row[p - 1] > v; --p) row[p] = row[p - 1];
      row[p] = v;
    }
  }
  return out;
}

void host_refuse_n_train_past_int32(std::int64_t n_train) {
  if (n_train > std::numeric_limits<std::int32_t>::max())
    throw Refusal("spectral_predict: n_train=" + to_string(n_train) +
                  " is past the int32 range of node ids; refused by name");
}

SpectralPrediction host_spectral_predict(std::span<const float> X, std::span<const float> train,
                                         std::int64_t n_train, std::int64_t n_query, std::int64_t n_features,
                                         std::int64_t n_components, std::int64_t n_clusters,
                                         std::int64_t n_neighbors, std::int64_t affinity,
                                         const SpectralPredictionState& state) {
  const std::string p = "spectral_predict: ";
  // The unsigned cast turns a negative affinity into a huge value, so one comparison rejects both
  // -1 and 2.
  if (static_cast<std::uint64_t>(affinity) > 1)
    throw Refusal(p + "affinity must be 0 (nearest_neighbors) or 1 (precomputed), got " + to_string(affinity));
  if (n_train < 2) throw Refusal(p + "the fitted model holds " + to_string(n_train) + " training rows");
  host_refuse_n_train_past_int32(n_train);
  if (n_query < 1) throw Refusal(p + "X has no rows; refused by name");
  const std::int64_t k = n_components;
  if (k < 1 || k >= n_train)
    throw Refusal(p + "n_components=" + to_string(k) + " must satisfy 1 <= n_components < n_train=" +
                  to_string(n_train));
  if (n_clusters < 1 || n_clusters > n_train)
    throw Refusal(p + "n_clusters=" + to_string(n_clusters) + " is outside [1, n_train]");
  if (affinity == 0) {
    if (n_features < 1) throw Refusal(p + "X has no features; refused by name");
    if (n_neighbors < 1 || n_neighbors > n_train)
      throw Refusal(p + "n_neighbors=" + to_string(n_neighbors) + " must satisfy 1 <= n_neighbors <= n_train=" +
                    to_string(n_train));
  }
  // Must precede the eigenvalue loop, which reads theta[0, k) on the strength of this length
  // check.
  impl::spectral_predict_check_state(state, n_train, k, n_clusters);
  std::vector<float> lambda(static_cast<std::size_t>(k));
  for (std::int64_t j = 0; j < k; ++j) {
    // The stored theta is shifted by one to get the divisor: -0.2 gives 0.8 and passes, -0.9995
    // gives about 0.0005 and is refused. A negative result such as -0.5 passes, as the magnitude
    // is what counts. NaN needs its own test because it compares false with the threshold.
    const float l = flush(state.theta[j] + 1.0f);
    if (std::isnan(l) || std::fabs(l) < kMinEigen)
      throw Refusal(p + "embedding column " + to_string(j) + " has normalized affinity eigenvalue 1 + theta = " +
                    impl::f32_text(l) + ", |value| below the DEVIATION 2860 threshold " + impl::f32_text(kMinEigen) +
                    "; the Nystrom extension would divide by it, so predict is refused by name");
    lambda[j] = l;
  }
  // What X must hold depends on the mode: 3 queries against 100 training rows need 300 values when
  // precomputed, but 3 * n_features otherwise. The length of train matters just in the second
  // case.
  const bool short_list = affinity == 1 ? !at_least(X.size(), n_query, n_train)
                                        : !at_least(X.size(), n_query, n_features) ||
                                              !at_least(train.size(), n_train, n_features);
  if (short_list) throw Refusal(p + "a buffer is shorter than its shape; refused by name");

  SpectralPrediction out;
  out.embedding.assign(static_cast<std::size_t>(n_query * k), 0.0f);
  // Per row: s additions, then s divisions and fused multiply-adds per column.
  const auto run = [&](std::int64_t s, auto&& slot) {
    // The second argument is a per-row work estimate: s = 10 and k = 4 give 116. A task writes the
    // embedding rows of its own range [b, e) and shares the rest as read-only data, so the split
    // does not affect the values.
    core::parallel_work(n_query, 2 * s * (k + 1) + 16, [&](std::int64_t b, std::int64_t e) {
      extend_rows(b, e, s, k, lambda, state, slot, out.embedding);
    });
  };
  if (affinity == 1) {
    // A serial row-major scan, so the position named in the message is the first bad one.
    for (std::int64_t i = 0; i < n_query; ++i)
      for (std::int64_t j = 0; j < n_train; ++j) {
        const float v = X[i * n_train + j];
        if (nonfinite(v) || (v < 0.0f))
          throw Refusal(p + "the affinity to the training rows has a non-finite or negative value at (" +
                        to_string(i) + ", " + to_string(j) + "); refused by name");
      }
    // Slot t is simply training row t, zero affinities included, which makes the columns ascending
    // without a sort.
    run(n_train, [&](std::int64_t i, std::int64_t t) {
      return std::pair<std::int64_t, float>(t, X[i * n_train + t]);
    });
  } else {
    const std::int64_t s = n_neighbors;
    std::vector<float> dist(static_cast<std::size_t>(n_query * s));
    std::vector<std::uint32_t> idx(static_cast<std::size_t>(n_query * s));
    // The spans are cut to the exact shape because the checks above accept longer buffers; those
    // checks also showed that both products fit.
    core::host_knn_search(train.first(static_cast<std::size_t>(n_train * n_features)), n_train,
                          X.first(static_cast<std::size_t>(n_query * n_features)), n_query, n_features, s, -1, true,
                          dist, idx, 2.0f);
    dist = {};
    // Reorders neighbours by training id, so the summation order in extend_rows does not depend on
    // the order in which the search lists them.
    const SpectralSlots slots = spectral_slots_from_knn(idx, n_query, s);
    idx = {};
    run(s, [&](std::int64_t i, std::int64_t t) {
      return std::pair<std::int64_t, float>(slots.cols[i * s + t], slots.weights[i * s + t]);
    });
  }

  const std::vector<float> xn = cluster::host::host_row_norms(out.embedding, n_query, k, false);
  const std::vector<float> cn = cluster::host::host_row_norms(state.centroids, n_clusters, k, false);
  std::vector<std::uint32_t> labels(static_cast<std::size_t>(n_query));
  std::vector<float> min_dist(static_cast<std::size_t>(n_query));
  // The squared or plain distances in min_dist are an output of the call that is not passed on;
  // the labels are what the result needs.
  cluster::host::host_assign(out.embedding, n_query, xn, state.centroids, n_clusters, cn, k, false, labels,
                             min_dist);
  // Converts uint32 labels to int32; cluster numbers fit because n_clusters is at most n_train,
  // which was held to the int32 range.
  out.labels.assign(labels.begin(), labels.end());
  return out;
}

}  // namespace deruzo::spectral::host
