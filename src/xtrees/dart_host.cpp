/*
 * Keeps dropout boosting state in sessions and predicts from finished forests without one. A round
 * runs dart_step first, which takes the dropped trees out of the scores and stores derivatives,
 * then dart_add for a class, which grows node values from those derivatives and puts the dropped
 * part back rescaled. The two share scores, dropped, neg_gradient, hessian, node_values and
 * leaf_of_row, so their order matters. A bad walk or bag row in dart_add raises walk_failed, which
 * the next dart_step reports. dart_predict uses the same walk but adds in software binary64.
 */
#include "xtrees/dart_host.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/checked_size.hpp"
#include "runtime/runtime.hpp"
#include "xtrees/ops.hpp"

namespace deruzo::xtrees::dart_host {
namespace {

using checks::numerics::portable_expf;
constexpr std::int64_t kBlockRows = 8192;

float F(float v) { return flush(v); }

// The node where a walk ends, or -1 when the walk is invalid: a left child must be
// positive with its sibling inside the tree, the column inside [0, n_features), and a walk
// makes at most `nodes` moves.
template <class At>
std::int64_t walk(const std::int32_t* feature, const float* threshold, const std::int32_t* left_child,
                  std::int64_t nodes, std::int64_t n_features, At x_at) {
  std::int64_t node = 0;
  for (std::int64_t moves = 0;;) {
    const std::int64_t l = left_child[node];
    if (l == -1) return node;
    const std::int64_t f = feature[node];
    // These tests run before feature f of the row or the next node is read, so a malformed tree
    // cannot index outside its arrays. The move cap is needed because a positive left child may
    // still point back to an earlier node and form a loop.
    if (l <= 0 || f < 0 || f >= n_features || l + 1 >= nodes || moves > nodes) return -1;
    // A value equal to the threshold goes left; a NaN compares false and goes right. The right
    // child is not stored, being the node after the left one.
    node = threshold[node] >= x_at(f) ? l : l + 1;
    ++moves;
  }
}

}  // namespace

std::size_t DartHostRegistry::find(std::int64_t handle) const {
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i]->id == handle) return i;
  }
  throw Refusal("x_trees dart: unknown or closed session handle");
}

DartHostRegistry& dart_registry() { return named_global<DartHostRegistry>(kDartRegistry); }

void dart_step(DartHostSession& s, const float* coefficients, const std::uint64_t* thresholds, std::int32_t* mask_out,
               std::int32_t* flag_out, std::int64_t n_targets, std::int64_t n, std::int64_t seed, std::int64_t stream,
               std::uint64_t skip_threshold) {
  if (n < 0 || n_targets != 0 || n > s.iterations) {
    throw Refusal("x_trees dart_step: iteration count or targets out of range");
  }
  const std::int64_t N = s.rows, K = s.classes, M = s.node_cap;
  const ops::DrawStream ds(seed, stream);
  // Key 0 decides for the whole step and key t + 1 for round t, so the decisions depend on seed,
  // stream and the thresholds but not on the data. A threshold of 0 can never drop its round.
  const bool skipped = !(ds.key(0) >= skip_threshold);
  for (std::int64_t t = 0; t < n; ++t) s.drop_mask[t] = !skipped && ds.key(t + 1) < thresholds[t] ? 1 : 0;
  const auto objective = static_cast<std::int32_t>(s.objective);
  const float kf = static_cast<float>(K);
  // K / (K - 1), for example 1.5 with three classes. The softmax branch alone reads it, so the
  // infinity that K = 1 gives does not reach the other objectives.
  const float factor = F(kf / F(kf - 1.0f));
  std::vector<float> e(static_cast<std::size_t>(K));
  for (std::int64_t i = 0; i < N; ++i) {
    for (std::int64_t c = 0; c < K; ++c) {
      // D sums the dropped rounds in ascending order, each step going through F. The leaf found
      // when the tree was added is reused, so no tree is walked again here.
      float D = 0.0f;
      for (std::int64_t t = 0; t < n; ++t) {
        if (s.drop_mask[t] != 1) continue;
        const std::int64_t slot = t * K + c;
        const float v = s.node_values[slot * M + s.leaf_of_row[slot * N + i]];
        D = F(D + F(v * coefficients[slot]));
      }
      // D is kept because dart_add later returns a scaled share of it. With no dropped round it is
      // 0 and the score keeps its value, apart from F.
      s.dropped[c * N + i] = D;
      s.scores[c * N + i] = F(s.scores[c * N + i] - D);
    }
    const float y = F(s.labels[i]);
    if (objective == 2) {
      float m = s.scores[i];
      for (std::int64_t c = 1; c < K; ++c) {
        if (s.scores[c * N + i] > m) m = s.scores[c * N + i];
      }
      float S = 0.0f;
      for (std::int64_t c = 0; c < K; ++c) {
        // Subtracting the largest score makes the exponents at most 0, so the exponentials cannot
        // overflow, and the ratio p is mathematically unchanged.
        e[c] = F(s.scores[c * N + i] - m);
        S = F(S + portable_expf(e[c]));
      }
      S = F(S);
      const float label = s.labels[i];
      // Casting a float outside int64 is undefined, so such labels and NaN, which fails both
      // comparisons, become class -1. That matches no c, and the row then gets -p for each class.
      // Labels in range truncate: 2.7 names class 2.
      const bool named = label > -9.2e18f && label < 9.2e18f;
      const std::int64_t cls = named ? static_cast<std::int64_t>(label) : -1;
      for (std::int64_t c = 0; c < K; ++c) {
        const float p = F(F(portable_expf(e[c])) / S);
        s.neg_gradient[c * N + i] = c == cls ? -F(p - 1.0f) : -p;
        // With K = 3 and p = 0.5 this is 0.5 * (0.5 * 1.5) = 0.375.
        s.hessian[c * N + i] = F(F(1.0f - p) * F(p * factor));
      }
    } else if (objective == 0) {
      // This branch and the logistic one read and write the first N entries alone, which is class
      // 0.
      s.neg_gradient[i] = -F(s.scores[i] - y);
      s.hessian[i] = 1.0f;
    } else {
      const float p = F(1.0f / (1.0f + portable_expf(-s.scores[i])));
      s.neg_gradient[i] = -F(p - y);
      s.hessian[i] = F(F(1.0f - p) * p);
    }
  }
  if (n > 0) std::memcpy(mask_out, s.drop_mask.data(), static_cast<std::size_t>(n) * sizeof(std::int32_t));
  *flag_out = s.walk_failed[0];
}

void dart_add(DartHostSession& s, const float* X, const DartTree& tree, float* values_out, std::int64_t slot,
              std::int64_t cls,
              double shrink64, double drop64, double lambda64, double alpha64, double max_delta64,
              const std::int32_t* bag_rows, std::int64_t n_bag) {
  const std::int64_t N = s.rows, K = s.classes, M = s.node_cap, T = tree.nodes;
  if (slot < 0 || cls < 0 || cls >= K || slot >= K * s.iterations) {
    throw Refusal("x_trees dart_add: tree or class index out of range");
  }
  std::int64_t end = 0;
  // An offset whose node range passes int64 names no buffer either.
  if (T <= 0 || tree.offset < 0 || T > M || __builtin_add_overflow(tree.offset, T, &end)) {
    throw Refusal("x_trees dart_add: a tree with more nodes than 2 * num_leaves - 1");
  }
  core::checked_count(end, 1, "x_trees dart_add");
  if (n_bag < 0 || n_bag > N) throw Refusal("x_trees dart_add: bag row count out of range");
  const auto shrink = static_cast<float>(shrink64), drop = static_cast<float>(drop64);
  const auto lambda = static_cast<float>(lambda64), alpha = static_cast<float>(alpha64);
  const auto max_delta = static_cast<float>(max_delta64);
  // 2^-150 is half the smallest float32 subnormal, so a positive double up to it casts to 0.
  // Testing the double keeps an option off when its float value would be 0.
  const bool use_alpha = alpha64 > 0x1p-150, use_max_delta = max_delta64 > 0x1p-150;
  const std::int32_t* feature = tree.feature + tree.offset;
  const float* threshold = tree.threshold + tree.offset;
  const std::int32_t* left = tree.left_child + tree.offset;
  // The leaf indices stay in the session for this slot; later dart_step calls need them to look up
  // the tree's contribution.
  std::uint16_t* leaf = s.leaf_of_row.data() + slot * N;
  for (std::int64_t i = 0; i < N; ++i) {
    const float* row = X + i * s.features;
    const std::int64_t end = walk(feature, threshold, left, T, s.features, [&](std::int64_t f) { return row[f]; });
    // A failed walk does not stop the update: the row is booked on node 0, which keeps later
    // indexing inside the tree, and the flag records the failure.
    if (end < 0) s.walk_failed[0] = 1;
    leaf[i] = static_cast<std::uint16_t>(end < 0 ? 0 : end);
  }
  // A bag count of 0 means no bag, so every row contributes and bag_rows is not read.
  const std::int64_t items = n_bag == 0 ? N : n_bag;
  // Blocks follow the position in the bag, not the row number. A bag of 20000 rows gives 3 blocks
  // holding 8192, 8192 and 3616 positions.
  const std::int64_t B = n_bag == 0 ? s.blocks : (n_bag + kBlockRows - 1) / kBlockRows;
  // The scratch holds `blocks` x M pairs; a bag of N rows needs no more blocks than that.
  std::fill(s.block_sums.begin(), s.block_sums.begin() + B * T * 2, 0.0f);
  const float* ng = s.neg_gradient.data() + cls * N;
  const float* hs = s.hessian.data() + cls * N;
  for (std::int64_t p = 0; p < items; ++p) {
    const std::int64_t row = n_bag == 0 ? p : bag_rows[p];
    if (row < 0 || row >= N) {
      s.walk_failed[0] = 1;
      continue;
    }
    // Blocks are packed T nodes apart rather than M, matching the range cleared above and the
    // reads below. A row listed twice in the bag counts twice.
    float* pair = s.block_sums.data() + ((p / kBlockRows) * T + leaf[row]) * 2;
    // The stored gradient is negated back, so G is the plain gradient sum and the node value
    // becomes -G / (lambda + H).
    pair[0] = F(pair[0] + -ng[row]);
    pair[1] = F(pair[1] + hs[row]);
  }
  float* values = s.node_values.data() + slot * M;
  for (std::int64_t nd = 0; nd < T; ++nd) {
    float G = 0.0f, H = 0.0f;
    for (std::int64_t b = 0; b < B; ++b) {
      G = F(G + s.block_sums[(b * T + nd) * 2]);
      H = F(H + s.block_sums[(b * T + nd) * 2 + 1]);
    }
    const float d = F(lambda + H);
    float v = 0.0f;
    // A zero, negative or NaN denominator leaves the value at 0, as for a node that no row reached
    // when lambda is 0.
    if (d > 0) {
      float g = G;
      if (use_alpha) {
        // Shrinks G towards zero by alpha before the division. With G = -5, alpha = 2, lambda = 1
        // and H = 9, g is -3 and the value 3 / 10 = 0.3; a max_delta of 0.2 would then cut it to
        // 0.2.
        float a = F(std::fabs(G) - alpha);
        if (!(a > 0)) a = 0.0f;
        g = G > 0 ? a : (G < 0 ? -a : 0.0f);
      }
      v = F(F(-g) / d);
      if (use_max_delta && std::fabs(v) > max_delta) v = v > 0 ? max_delta : -max_delta;
    }
    values[nd] = v;
  }
  float* scores = s.scores.data() + cls * N;
  const float* dropped = s.dropped.data() + cls * N;
  // Rows outside the bag are updated too. A score of 1.5 after the step, with dropped 0.5, drop
  // 0.5, shrink 0.1 and leaf value 3, becomes 0.25 + 1.5 + 0.3 = 2.05. Since dropped is not
  // cleared, a second call for the class without a new dart_step would add that share again.
  for (std::int64_t i = 0; i < N; ++i) {
    const float a = F(drop * dropped[i]);
    const float b = F(a + scores[i]);
    const float v = F(shrink * values[leaf[i]]);
    scores[i] = F(v + b);
  }
  // The values go out without shrink applied; scaling in later steps comes from the coefficients
  // passed to dart_step.
  std::memcpy(values_out, values, static_cast<std::size_t>(T) * sizeof(float));
}

void dart_predict(const float* x, const DartForest& f, double* out, std::int64_t rows, std::int64_t F_, std::int64_t K) {
  // No rows means no output, and this return comes before the shape checks.
  if (rows < 1) return;
  const auto T = static_cast<std::int64_t>(f.node_counts.size());
  const auto sized = [&](const auto& v) { return static_cast<std::int64_t>(v.size()) == T; };
  if (static_cast<std::int64_t>(f.base.size()) != K || !sized(f.feature) || !sized(f.threshold) ||
      !sized(f.left_child) || !sized(f.values) || static_cast<std::int64_t>(f.coefficients.size()) != T || T < 1 ||
      F_ < 1 || K < 1) {
    throw Refusal("x_trees dart_predict: needs features, classes, trees and one address per tree and class");
  }
  // Running starts of the trees in the joined arrays: node counts 3, 5, 2 give 0, 3, 8, 10. Child
  // indices stay relative to their own tree, so walks get pointers shifted by the start.
  std::vector<std::int64_t> offset(static_cast<std::size_t>(T + 1), 0);
  for (std::int64_t t = 0; t < T; ++t) {
    if (f.node_counts[t] < 1) throw Refusal("x_trees dart_predict: empty tree");
    // Compared before adding, so that no count can wrap the running total.
    if (f.node_counts[t] >= (std::int64_t{1} << 31) - offset[t]) {
      throw Refusal("x_trees dart_predict: more than 2^31 forest nodes");
    }
    offset[t + 1] = offset[t] + f.node_counts[t];
  }
  const std::int64_t total = offset[T];
  std::vector<std::int32_t> feature(static_cast<std::size_t>(total)), left(static_cast<std::size_t>(total));
  std::vector<float> threshold(static_cast<std::size_t>(total)), values(static_cast<std::size_t>(total));
  auto copy = [&](auto& dst, const auto* src, std::int64_t t) {
    using T_ = typename std::decay_t<decltype(dst)>::value_type;
    std::memcpy(dst.data() + offset[t], src, static_cast<std::size_t>(f.node_counts[t]) * sizeof(T_));
  };
  for (std::int64_t t = 0; t < T; ++t) {
    copy(feature, f.feature[t], t);
    copy(threshold, f.threshold[t], t);
    copy(left, f.left_child[t], t);
    copy(values, f.values[t], t);
  }
  namespace sf = checks::soft_f64;
  bool failed = false;
  for (std::int64_t j = 0; j < K * rows; ++j) {
    const std::int64_t c = j / rows, i = j - c * rows;
    std::uint64_t acc = std::bit_cast<std::uint64_t>(f.base[c]);
    const float* row = x + i * F_;
    // With K = 3, class 1 takes trees 1, 4, 7 and so on. A class with no tree returns its base.
    for (std::int64_t t = c; t < T; t += K) {
      const std::int64_t o = offset[t];
      const std::int64_t end = walk(feature.data() + o, threshold.data() + o, left.data() + o, f.node_counts[t], F_,
                                    [&](std::int64_t col) { return row[col]; });
      if (end < 0) {
        failed = true;
        continue;
      }
      const std::uint64_t p = sf::sf64_mul(std::bit_cast<std::uint64_t>(f.coefficients[t]), sf::sf64_from_f32(values[o + end]));
      // The sum stays a bit pattern between steps, so no hardware floating-point addition or
      // multiplication takes part. Tree order is part of the result, because each addition rounds.
      acc = sf::sf64_add(acc, p);
    }
    out[j] = std::bit_cast<double>(acc);
  }
  if (failed) throw Refusal("x_trees dart_predict: a tree walk left its tree (child or column out of range)");
}

}  // namespace deruzo::xtrees::dart_host
