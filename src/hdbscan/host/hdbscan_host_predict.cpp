/*
 * Predicts cluster labels for new rows and soft membership vectors for new or training rows,
 * working from an already condensed cluster tree. Prediction searches the training rows, takes the
 * neighbour at the smallest mutual-reachability distance, and turns that distance into a lambda
 * that decides whether the neighbour's label is inherited. The membership entry points pack the
 * tree into a PredictionData, have it checked, and run one shared pass: mode 0 for new rows, fed
 * by the neighbours and lambdas of the prediction, and mode 1 for training rows. Range checks come
 * before the work because labels, node ids and edge numbers taken from the data are used as
 * indices.
 */
#include "hdbscan/host/hdbscan_host_predict.hpp"

#include <bit>
#include <cfloat>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::hdbscan::host {
namespace {

using checks::numerics::portable_expf;
using checks::numerics::portable_sqrtf;
using std::to_string;

// Keeps denominators away from zero: it is added to some and replaces a gap that is zero or
// negative.
constexpr float kTiny = 1e-8f;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// True when the exponent bits are all zero but the fraction is not, so both zeros give false.
bool subnormal(float v) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x7f800000u) == 0 && (b & 0x7fffffffu) != 0;
}

// max(x, y) as the pass defines it: x when x > y, else y.
float take_max(float x, float y) { return x > y ? x : y; }

// A checked read: the inputs passed the refusals, so a miss is an internal error.
template <class T>
T get(std::span<const T> list, std::int64_t i) {
  // The sign test comes first because a negative index cast to unsigned would turn into a huge
  // one.
  if (i < 0 || static_cast<std::uint64_t>(i) >= list.size()) DERUZO_ABORT("hdbscan prediction: index outside its list");
  return list[at(i)];
}

// The data ranges the approximate prediction reads by values taken from the data.
void refuse_prediction_ranges(std::span<const std::int32_t> labels, std::span<const float> lambdas,
                              std::int64_t n_leaves, std::span<const float> deaths,
                              std::span<const std::int32_t> selected, std::span<const std::int32_t> iic) {
  const std::string name = "hdbscan.approximate_predict";
  const auto S = static_cast<std::int64_t>(selected.size());
  // A label of 0 or more later indexes the selected clusters, hence the upper bound S; -1 is noise
  // and is never used as an index.
  for (std::size_t r = 0; r < labels.size(); ++r)
    if (labels[r] < -1 || labels[r] >= S)
      throw Refusal(name + ": label " + to_string(labels[r]) + " of training row " + to_string(r) +
                    " is outside [-1, " + to_string(S) + "); refused by name");
  const auto C = static_cast<std::int64_t>(deaths.size());
  const auto E = static_cast<std::int64_t>(lambdas.size());
  for (std::int64_t c = 0; c < S; ++c) {
    const std::int64_t v = selected[at(c)];
    // Node ids below n_leaves are rows and the C clusters follow. With n_leaves = 100 and C = 5, a
    // selected node must lie in 100 to 104, and it must also have an entry in iic.
    if (v < n_leaves || v >= n_leaves + C || v >= static_cast<std::int64_t>(iic.size()))
      throw Refusal(name + ": selected cluster " + to_string(c) + " is node " + to_string(v) +
                    ", outside the condensed clusters; refused by name");
    // Node n_leaves is the root. The prediction accepts it without looking up an incoming edge, so
    // its entry is not checked.
    if (v == n_leaves) continue;
    const std::int64_t w = iic[at(v)];
    if (w < 0 || w >= E)
      throw Refusal(name + ": index_into_children[" + to_string(v) + "] = " + to_string(w) +
                    " is outside the edges; refused by name");
  }
}

// Squared norm of a row as one ascending flushed chain.
float chain_norm(const float* row, std::int64_t d) {
  float acc = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) {
    const float x = flush(row[j]);
    acc = flush(std::fma(x, x, acc));
  }
  return acc;
}

}  // namespace

// Shifting left by one drops the sign, so one comparison catches NaN and both infinities:
// -infinity, 0xFF800000, becomes 0xFF000000 and is refused, while 1.0, 0x3F800000, becomes
// 0x7F000000 and passes.
void refuse_nonfinite_queries(std::span<const float> points, std::int64_t nq, std::int64_t d) {
  const std::int64_t total = nq * d;
  for (std::int64_t t = 0; t < total && at(t) < points.size(); ++t)
    if ((std::bit_cast<std::uint32_t>(points[at(t)]) << 1) >= 0xFF000000u)
      throw Refusal("hdbscan.approximate_predict: points_to_predict has a NaN or infinite value at row " +
                    to_string(t / d) + ", column " + to_string(t % d) + "; refused by name (DEVIATION 1607)");
}

ApproximatePrediction hdbh_approximate_predict(std::span<const float> X, std::int64_t m, std::int64_t d,
                                               std::span<const float> core_dists, std::span<const std::int32_t> labels,
                                               std::span<const float> lambdas, std::int64_t n_leaves,
                                               std::span<const float> deaths,
                                               std::span<const std::int32_t> selected_clusters,
                                               std::span<const std::int32_t> index_into_children,
                                               std::span<const float> points, std::int64_t nq,
                                               std::int64_t min_samples) {
  if (nq < 1) throw Refusal("hdbscan.approximate_predict: points_to_predict has no rows; refused by name");
  refuse_nonfinite_queries(points, nq, d);
  if (min_samples < 2)
    throw Refusal("hdbscan.approximate_predict: min_samples=" + to_string(min_samples) +
                  " refused by name; the prediction neighborhood (min_samples - 1) * 2 (predict.cuh:161) is empty "
                  "below 2");
  // (min_samples - 1) * 2 formed only once it is known to fit.
  if (min_samples - 1 > m / 2) {
    // Doubling in 64 bits could overflow for a huge min_samples, so the product is formed in 128
    // bits. std::to_string has no overload for that type, so the digits are built by hand, lowest
    // first.
    const __int128 big = (static_cast<__int128>(min_samples) - 1) * 2;
    std::string k_text;
    for (__int128 v = big; v > 0; v /= 10) k_text.insert(k_text.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    throw Refusal("hdbscan.approximate_predict: the prediction neighborhood " + k_text +
                  " = (min_samples - 1) * 2 exceeds the " + to_string(m) + " training rows; refused by name");
  }
  // At least 2 and at most m here. With m = 5, min_samples = 3 gives k = 4, while 4 was refused
  // above because 3 > 5 / 2.
  const std::int64_t k = (min_samples - 1) * 2;
  // Must precede first(m) below, which does not check its bound.
  if (core_dists.size() < at(m) || labels.size() < at(m))
    DERUZO_ABORT("hdbh_approximate_predict: core_dists or labels shorter than m");
  refuse_prediction_ranges(labels.first(at(m)), lambdas, n_leaves, deaths, selected_clusters, index_into_children);
  std::vector<float> dist(at(nq * k));
  std::vector<std::uint32_t> ids(at(nq * k));
  core::host_knn_search(X, m, points, nq, d, k, -1, true, dist, ids, 2.0f);

  ApproximatePrediction out;
  out.labels.assign(at(nq), -1);
  out.probabilities.assign(at(nq), 0.0f);
  out.nearest.assign(at(nq), -1);
  out.lambdas.assign(at(nq), 0.0f);
  const std::int32_t L = static_cast<std::int32_t>(n_leaves);
  for (std::int64_t q = 0; q < nq; ++q) {
    // The query's own core distance, read at zero-based slot min_samples - 1. The slot exists
    // because k is twice that number: min_samples = 2 gives k = 2 and slot 1.
    const float cq = dist[at(q * k + min_samples - 1)];
    float best = FLT_MAX;
    std::int64_t row = -1;
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t r = ids[at(q * k + j)];
      const float mr = take_max(dist[at(q * k + j)], take_max(get(core_dists, r), cq));
      // The strict comparison keeps the earliest neighbour on a tie. A NaN, infinite or FLT_MAX
      // distance never wins, so row can stay -1.
      if (mr < best) {
        best = mr;
        row = r;
      }
    }
    float lambda;
    // Lambda is the inverse distance, with the extremes fixed by hand: zero distance gives
    // FLT_MAX, a subnormal distance gives infinity, and a subnormal inverse gives 0. With no
    // neighbour, best is still FLT_MAX, whose inverse of about 2.9e-39 is subnormal, so lambda is
    // 0.
    if (best > 0.0f) {
      lambda = subnormal(best) ? INFINITY : 1.0f / best;
      if (subnormal(lambda)) lambda = 0.0f;
    } else {
      lambda = FLT_MAX;
    }
    out.nearest[at(q)] = static_cast<std::int32_t>(row);
    out.lambdas[at(q)] = lambda;
    if (row < 0) continue;  // no training row to take the label of
    const std::int32_t l = get(labels, row);
    if (l < 0) continue;
    const std::int32_t s = get(selected_clusters, l);
    // The root has no birth edge to compare with, so it is accepted at once. Another cluster needs
    // a lambda strictly above that of the edge leading into it; otherwise the query stays noise
    // with probability 0.
    bool keep = s == L;
    if (s > L) keep = lambda > get(lambdas, get(index_into_children, s));
    if (!keep) continue;
    out.labels[at(q)] = l;
    const float death = get(deaths, s - L);
    // Written as a negation so that a NaN death also takes this branch, along with zero and
    // negative ones.
    if (!(death > 0.0f)) {
      out.probabilities[at(q)] = 1.0f;
      continue;
    }
    // The probability is min(lambda, death) / death. With death = 4, lambda = 2 gives 0.5 and
    // lambda = 8 gives 1.
    const float num = flush(death < lambda ? death : lambda);
    const float div = subnormal(death) ? 0.0f : death;
    out.probabilities[at(q)] = flush(num / div);
  }
  return out;
}

// Scales n values from offset in place so that they sum to about 1: 1 and 3 become 0.25 and 0.75.
// A zero sum leaves them unchanged. The sum runs in ascending order because float rounding depends
// on the order.
void hdbh_soft_normalize(std::span<float> values, std::int64_t offset, std::int64_t n) {
  float sum = 0.0f;
  for (std::int64_t i = 0; i < n; ++i) sum = flush(sum + values[at(offset + i)]);
  // Dividing by an infinite sum would turn every finite value into 0.
  if (sum > FLT_MAX) sum = FLT_MAX;
  if (n <= 0 || sum == 0.0f) return;
  const float den = flush(sum);
  for (std::int64_t i = 0; i < n; ++i) values[at(offset + i)] = flush(flush(values[at(offset + i)]) / den);
}

// Copies the spans into the result, so it does not depend on the caller's buffers. The selected
// and exemplar counts come from the copied lists and cannot disagree with them.
PredictionData _hdbh_soft_pd(std::int64_t n_leaves, std::int64_t n_edges, std::int64_t n_clusters,
                             std::span<const float> deaths, std::span<const std::int32_t> selected_clusters,
                             std::span<const std::int32_t> index_into_children,
                             std::span<const std::int32_t> exemplars,
                             std::span<const std::int32_t> exemplar_label_offsets) {
  PredictionData pd;
  pd.n_leaves = n_leaves;
  pd.n_edges = n_edges;
  pd.n_clusters = n_clusters;
  pd.deaths.assign(deaths.begin(), deaths.end());
  pd.selected_clusters.assign(selected_clusters.begin(), selected_clusters.end());
  pd.index_into_children.assign(index_into_children.begin(), index_into_children.end());
  pd.exemplars.assign(exemplars.begin(), exemplars.end());
  pd.exemplar_label_offsets.assign(exemplar_label_offsets.begin(), exemplar_label_offsets.end());
  pd.n_selected = static_cast<std::int64_t>(pd.selected_clusters.size());
  pd.n_exemplars = static_cast<std::int64_t>(pd.exemplars.size());
  return pd;
}

// Returns an n_points x S row-major matrix. For each point, D holds closeness to the exemplars, H
// the lambda shared with each selected cluster, O a softmax score from H, and R their combination
// scaled by P. Mode 1 treats point r as training row row0 + r and does not read nearest or plam;
// mode 0 takes both from the prediction.
std::vector<float> hdbh_soft_pass(int mode, std::span<const float> points, std::int64_t n_points, std::int64_t d,
                                  std::span<const float> X, std::span<const std::int32_t> parents,
                                  std::span<const float> lambdas, const PredictionData& pd,
                                  std::span<const std::int32_t> nearest, std::span<const float> plam,
                                  std::int64_t row0) {
  const std::int64_t S = pd.n_selected, NE = pd.n_exemplars;
  const std::int32_t L = static_cast<std::int32_t>(pd.n_leaves);
  const std::span<const std::int32_t> iic = pd.index_into_children, sel = pd.selected_clusters;
  const std::span<const std::int32_t> off = pd.exemplar_label_offsets;
  const std::span<const float> deaths = pd.deaths;
  if (!core::host_rows_fit(points.size(), n_points, d)) DERUZO_ABORT("hdbh_soft_pass: points shorter than n x d");
  std::vector<float> E(at(NE * d));
  // Exemplar rows are gathered in exemplar order, so the offsets in off address E directly.
  for (std::int64_t e = 0; e < NE; ++e)
    for (std::int64_t j = 0; j < d; ++j) E[at(e * d + j)] = get(X, get<std::int32_t>(pd.exemplars, e) * d + j);
  std::vector<float> enorm(at(NE));
  for (std::int64_t e = 0; e < NE; ++e) enorm[at(e)] = chain_norm(E.data() + e * d, d);
  // Used in place of 1 / 0 when a point lies on an exemplar. The division by S keeps the row's sum
  // near FLT_MAX even if every cluster is at distance zero.
  const float Z = flush(FLT_MAX / static_cast<float>(S));
  std::vector<float> D(at(n_points * S), 0.0f), H(D.size(), 0.0f), O(D.size(), 0.0f), R(D.size(), 0.0f);

  auto point = [&](std::int64_t r) {
    const std::int64_t o = r * S;
    const float* pr = points.data() + r * d;
    const float pn = flush(chain_norm(pr, d));
    for (std::int64_t c = 0; c < S; ++c) {
      float best = FLT_MAX;
      // Cluster c owns exemplars off[c] up to but excluding off[c + 1], so off needs S + 1
      // entries. An empty range leaves best at FLT_MAX.
      for (std::int64_t e = get(off, c); e < get(off, c + 1); ++e) {
        const float* er = E.data() + e * d;
        float dot = 0.0f;
        for (std::int64_t j = 0; j < d; ++j) dot = flush(std::fma(flush(pr[j]), flush(er[j]), dot));
        const float s = flush(pn + flush(enorm[at(e)]));
        // Squared distance as |p|^2 + |e|^2 - 2 p.e. For (1, 2) and (4, 6) this is 5 + 52 - 32 =
        // 25, distance 5. Rounding can push it slightly below zero for near-equal rows, hence the
        // clamp before the root.
        float t = flush(std::fma(dot, -2.0f, s));
        if (t <= 0.0f) t = 0.0f;
        const float dist = flush(portable_sqrtf(t));
        if (dist < best) best = dist;
      }
      D[at(o + c)] = best > 0.0f ? flush(1.0f / flush(best)) : Z;
    }
    hdbh_soft_normalize(D, o, S);

    const std::int64_t p = mode == 1 ? row0 + r : get(nearest, r);
    if (p < 0) {
      // No training row qualified as its neighbour: the point has no place in the tree.
      for (std::int64_t c = 0; c < S; ++c) D[at(o + c)] = 0.0f;
      // R keeps its initial zeros for this point, so its membership is 0 in every cluster.
      return;
    }
    // A training row's number is also its leaf id, so iic gives the edge on which it leaves its
    // parent cluster.
    const std::int32_t edge = get(iic, p);
    float lam = get(lambdas, edge);
    // A query cannot stay in the tree longer than its own lambda allows, so the smaller of the two
    // counts.
    if (mode == 0 && lam > get(plam, r)) lam = plam[at(r)];
    const std::int32_t pc = get(parents, edge);
    const float dmax = get(deaths, pc - L);
    const float dplus = flush(dmax + kTiny);
    for (std::int64_t c = 0; c < S; ++c) {
      const std::int32_t sc = get(sel, c);
      if (pc == sc) {
        H[at(o + c)] = lam;
        continue;
      }
      std::int32_t a = pc, b = sc, last = 0;
      bool fa = false, fb = false;
      // Climbs to the common ancestor by moving the larger id up, which relies on parents having
      // smaller ids than their children. With root 10, clusters 11 and 12 under it and 13 under
      // 11, starting at 13 and 12 visits 11, then 10, then 10 from the other side, and last ends
      // as 11.
      while (a != b) {
        if (a > b) {
          last = a;
          a = get(parents, get(iic, a));
          fa = true;
        } else {
          last = b;
          b = get(parents, get(iic, b));
          fb = true;
        }
      }
      // If both sides moved, the shared lambda is that of the edge into the last node climbed,
      // just below the common ancestor. If only one moved, one cluster contains the other and the
      // point's own lambda is used.
      H[at(o + c)] = fa && fb ? get(lambdas, get(iic, last)) : lam;
    }
    for (std::int64_t c = 0; c < S; ++c) {
      const float h = H[at(o + c)];
      if (mode == 1) {
        // A larger shared lambda gives a larger score: with dplus near 4, h = 4 gives about
        // exp(-1) and h = 2 about exp(-2). A zero h makes q infinite, so the exponent is held at
        // -FLT_MAX.
        const float q = flush(dplus / flush(h));
        O[at(o + c)] = portable_expf(q > FLT_MAX ? -FLT_MAX : -q);
      } else {
        // Here the score grows as h nears dmax: with dmax = 4, h = 2 gives 2 and h = 3 gives 4.
        // The cap at FLT_MAX matters because the softmax below subtracts the maximum, and infinity
        // minus infinity is NaN.
        float g = flush(dmax - h);
        if (g <= 0.0f) g = kTiny;
        float v = flush(flush(dmax) / g);
        if (v > FLT_MAX) v = FLT_MAX;
        O[at(o + c)] = v;
      }
    }
    float mx = O[at(o)];
    for (std::int64_t c = 1; c < S; ++c)
      if (O[at(o + c)] > mx) mx = O[at(o + c)];
    // Subtracting the maximum makes the largest exponent 0, so the exponentials cannot overflow.
    // Reading O[o] as the first maximum needs S to be at least 1.
    for (std::int64_t c = 0; c < S; ++c) O[at(o + c)] = portable_expf(flush(O[at(o + c)] - mx));
    hdbh_soft_normalize(O, o, S);

    float hmax = H[at(o)];
    std::int64_t arg = 0;
    // The strict comparison picks the lowest cluster index on a tie, and that cluster's death
    // enters the denominator of P.
    for (std::int64_t c = 1; c < S; ++c)
      if (H[at(o + c)] > hmax) {
        hmax = H[at(o + c)];
        arg = c;
      }
    hmax = flush(hmax);
    const float dm = get(deaths, get(sel, arg) - L);
    // P is the point's overall membership strength. With hmax = 3, dm = 4 and lam = 3 it is 3 / 4
    // = 0.75, apart from the tiny term of mode 0.
    float den = dm > lam ? dm : lam;
    if (mode == 0) den = flush(den + kTiny);
    const float P = den > 0.0f ? flush(hmax / flush(den)) : 0.0f;

    for (std::int64_t c = 0; c < S; ++c) {
      const float ov = O[at(o + c)], dv = D[at(o + c)];
      // The modes weigh the parts differently: O = 0.5 and D = 0.16 give 0.08 in mode 1, and 0.25
      // * 0.4 = 0.1 in mode 0.
      R[at(o + c)] = mode == 1 ? flush(ov * dv) : flush(flush(ov * ov) * flush(portable_sqrtf(dv)));
    }
    hdbh_soft_normalize(R, o, S);
    // Scaling comes after normalizing, so the row sums to about P instead of 1.
    for (std::int64_t c = 0; c < S; ++c) R[at(o + c)] = flush(P * R[at(o + c)]);
  };
  // Each point writes only its own rows, so the split over tasks changes no bit.
  const bool small = n_points * (NE + S) * (d + 8) < (1 << 18);
  auto range = [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) point(r);
  };
  // Small jobs skip the task split. 100 points with NE + S = 50 and d = 8 cost 100 * 50 * 16 =
  // 80000, below 262144, and run inline; 1000 such points are split.
  if (small) range(0, n_points);
  else core::parallel_ranges(n_points, range);
  return R;
}

std::vector<float> hdbh_membership_vector(std::span<const float> X, std::int64_t m, std::int64_t d,
                                          std::span<const float> core_dists, std::span<const std::int32_t> labels,
                                          std::span<const std::int32_t> parents, std::span<const float> lambdas,
                                          std::int64_t n_edges, std::int64_t n_clusters, std::span<const float> deaths,
                                          std::span<const std::int32_t> selected_clusters,
                                          std::span<const std::int32_t> index_into_children,
                                          std::span<const std::int32_t> exemplars,
                                          std::span<const std::int32_t> exemplar_label_offsets,
                                          std::span<const float> points, std::int64_t nq, std::int64_t min_samples) {
  // Tested here as well as in the prediction so that the message names this entry point.
  if (nq < 1) throw Refusal("hdbscan.membership_vector: points_to_predict has no rows; refused by name");
  refuse_nonfinite_queries(points, nq, d);
  const PredictionData pd = _hdbh_soft_pd(m, n_edges, n_clusters, deaths, selected_clusters, index_into_children,
                                          exemplars, exemplar_label_offsets);
  // Runs before the neighbour search, so bad tree inputs are refused before that cost. The
  // training row count m serves as the number of leaves.
  impl::prediction_data::refuse_soft_clustering_inputs(parents, lambdas, pd, m, "hdbscan.membership_vector");
  const ApproximatePrediction ap =
      hdbh_approximate_predict(X, m, d, core_dists, labels, lambdas, m, deaths, selected_clusters,
                               index_into_children, points, nq, min_samples);
  return hdbh_soft_pass(0, points, nq, d, X, parents, lambdas, pd, ap.nearest, ap.lambdas, 0);
}

std::vector<float> hdbh_all_points_membership_vectors(
    std::span<const float> X, std::int64_t m, std::int64_t d, std::span<const std::int32_t> parents,
    std::span<const float> lambdas, std::int64_t n_edges, std::int64_t n_clusters, std::span<const float> deaths,
    std::span<const std::int32_t> selected_clusters, std::span<const std::int32_t> index_into_children,
    std::span<const std::int32_t> exemplars, std::span<const std::int32_t> exemplar_label_offsets, std::int64_t row0,
    std::int64_t count) {
  // Comparing count with m - row0 avoids the overflow that row0 + count could have. With m = 100
  // and row0 = 90, a count of 10 passes and 11 is refused.
  if (row0 < 0 || count <= 0 || count > m - row0)
    throw Refusal("hdbscan.all_points_membership_vectors: rows " + to_string(row0) + " + " + to_string(count) +
                  " are outside the " + to_string(m) + " training rows; refused by name");
  const PredictionData pd = _hdbh_soft_pd(m, n_edges, n_clusters, deaths, selected_clusters, index_into_children,
                                          exemplars, exemplar_label_offsets);
  impl::prediction_data::refuse_soft_clustering_inputs(parents, lambdas, pd, m,
                                                       "hdbscan.all_points_membership_vectors");
  // Must come before subspan, which does not check its range.
  if (!core::host_rows_fit(X.size(), m, d)) DERUZO_ABORT("hdbh_all_points_membership_vectors: X shorter than m x d");
  const std::span<const float> rows = X.subspan(at(row0 * d), at(count * d));
  // The points are a window of X starting at row0, so row0 is passed on to map window rows back to
  // leaf ids. The empty spans are the neighbours and lambdas that mode 1 does not use.
  return hdbh_soft_pass(1, rows, count, d, X, parents, lambdas, pd, {}, {}, row0);
}

}  // namespace deruzo::hdbscan::host
