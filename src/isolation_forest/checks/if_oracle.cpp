/*
 * Fits an isolation forest reproducibly and averages the path lengths of rows through it. The fit
 * settles the limits, then gives every tree its own random stream and hash keys, picks its rows
 * and features, copies them into a dense sample and grows splits on that. A leaf keeps its full
 * path length in the threshold array, so scoring only has to walk to a leaf and add that number.
 * Results depend on the tree number, not on which task grew the tree.
 */
#include "isolation_forest/checks/if_oracle.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/splitmix64.hpp"

namespace deruzo::isolation_forest::checks {
namespace {

constexpr std::uint64_t G = core::kSplitMix64Gamma;
// Steps the redraws in below and sets a tree's feature key apart from its row key.
constexpr std::uint64_t C2 = 0xb4d75d91c671dc92ull;
constexpr std::uint64_t kAll = ~std::uint64_t{0};

// A draw below n from hashed words, rejecting the top remainder so every value is equally likely.
std::uint64_t below(std::uint64_t z, std::uint64_t n) {
  // lim is a multiple of n. With 3-bit words and n = 3 it would be 7 - 1 = 6: words 0 to 5 give
  // each remainder twice, while 6 and 7 are hashed again. n must not be 0.
  const std::uint64_t lim = kAll - (kAll % n);
  for (std::uint64_t j = 1; z >= lim; ++j) z = mix64(z + j * C2);
  return z % n;
}

// Children are numbered when their parent splits but written when popped, so nodes can arrive out
// of order: if node 1 splits into 3 and 4, node 3 is written before node 2. Skipped slots hold
// placeholders until their turn.
void set_node(OracleTree& tree, float value, std::int64_t node, std::int32_t feature, std::int32_t left,
              std::int32_t right, std::int32_t depth, std::int32_t size) {
  while (static_cast<std::int64_t>(tree.split_feature.size()) < node + 1) {
    tree.split_feature.push_back(-2);
    tree.threshold.push_back(0.0f);
    tree.left.push_back(-2);
    tree.right.push_back(-2);
    tree.leaf_depth.push_back(-1);
    tree.leaf_size.push_back(-1);
  }
  tree.split_feature[node] = feature;
  tree.threshold[node] = value;
  tree.left[node] = left;
  tree.right[node] = right;
  tree.leaf_depth[node] = depth;
  tree.leaf_size[node] = size;
}

// Stable partition of idx[start, end) by threshold > sample value in column col.
std::int64_t stable_partition(const OracleTree& tree, float threshold, std::vector<std::int64_t>& idx,
                              std::int64_t start, std::int64_t end, std::int64_t n_cols, std::int64_t col,
                              std::vector<std::int64_t>& right) {
  // Left rows are compacted in place, which is sound because w never passes s; right rows wait in
  // the scratch list. Values 5, 1, 7, 2 with threshold 4 turn rows 0, 1, 2, 3 into 1, 3, 0, 2 and
  // return start + 2. A value equal to the threshold goes right, as in scoring.
  right.clear();
  std::int64_t w = start;
  for (std::int64_t s = start; s < end; ++s) {
    const std::int64_t p = idx[s];
    if (threshold > tree.sample[p * n_cols + col]) {
      idx[w++] = p;
    } else {
      right.push_back(p);
    }
  }
  std::copy(right.begin(), right.end(), idx.begin() + w);
  return w;
}

// A node still to be processed, owning the range [start, end) of the row index list.
struct Frame {
  std::int64_t start, end, node, depth;
};

// Grows the whole tree depth first, left subtree before right, as the recursive
// definition does; an explicit stack keeps deep trees off the call stack.
void grow(OracleTree& tree, curandStateXORWOW& state, std::int64_t psi, std::int64_t n_cols, std::int64_t L,
          std::int64_t K) {
  std::vector<std::int64_t> idx(static_cast<std::size_t>(psi));
  for (std::int64_t i = 0; i < psi; ++i) idx[i] = i;
  std::vector<std::int64_t> scratch;
  std::vector<Frame> stack{{0, psi, 0, 0}};
  std::int64_t next_free = 1, height = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    height = std::max(height, f.depth);
    if (f.node >= K) continue;
    const std::int64_t n = f.end - f.start;
    bool split = false;
    // A split needs depth to spare, two rows and two unused node numbers; otherwise the node
    // becomes a leaf.
    if (f.depth < L && n >= 2 && next_free + 2 <= K) {
      std::int64_t r = 0;
      // With a single column no word is drawn, so the stream goes straight to the threshold draws.
      if (n_cols >= 2) {
        const std::uint64_t lim = kAll - (kAll % static_cast<std::uint64_t>(n_cols));
        std::uint64_t U;
        do {
          U = impl::rng::xorwow_draw64(state);
        } while (U >= lim);
        r = static_cast<std::int64_t>(U % static_cast<std::uint64_t>(n_cols));
      }
      // Tries columns cyclically from the random start, 2, 0, 1 for r = 2 of 3, and splits on the
      // first that is not constant. If all are constant the node becomes a leaf.
      for (std::int64_t k = 0; k < n_cols && !split; ++k) {
        const std::int64_t col = (r + k) % n_cols;
        float mn = tree.sample[idx[f.start] * n_cols + col], mx = mn;
        for (std::int64_t s = f.start; s < f.end; ++s) {
          const float v = tree.sample[idx[s] * n_cols + col];
          mn = v < mn ? v : mn;
          mx = v > mx ? v : mx;
        }
        if (!(mx > mn)) continue;
        split = true;
        // Columns here are positions in the tree's sample; the stored number is the column of X,
        // since scoring reads full rows.
        const std::int32_t feature = static_cast<std::int32_t>(tree.features.empty() ? col : tree.features[col]);
        const float u = impl::rng::xorwow_uniform(state);
        float threshold = flush(std::fma(u, flush(mx - mn), mn));
        std::int64_t mid = stable_partition(tree, threshold, idx, f.start, f.end, n_cols, col, scratch);
        // Rounding or flushing can put the threshold on the minimum and leave one side empty.
        // Splitting at the maximum sends the smallest value left and the largest right, so both
        // children get rows.
        if (mid == f.start || mid == f.end) {
          threshold = mx;
          mid = stable_partition(tree, threshold, idx, f.start, f.end, n_cols, col, scratch);
        }
        const std::int64_t left = next_free;
        set_node(tree, threshold, f.node, feature, static_cast<std::int32_t>(left), static_cast<std::int32_t>(left + 1),
                 -1, -1);
        next_free += 2;
        // Right is pushed first so that left is popped first; this order fixes both the node
        // numbers and which draws each node receives.
        stack.push_back({mid, f.end, left + 1, f.depth + 1});
        stack.push_back({f.start, mid, left, f.depth + 1});
      }
    }
    if (!split) {
      // Depth plus the expected further path for the rows left unsplit: 2 rows at depth 3 give 3 +
      // 1 = 4.
      const float value = flush(oracle_c_n(n) + static_cast<float>(f.depth));
      set_node(tree, value, f.node, -1, -1, -1, static_cast<std::int32_t>(f.depth), static_cast<std::int32_t>(n));
    }
  }
  tree.n_nodes = next_free;
  tree.height = height;
}

}  // namespace

std::uint64_t mix64(std::uint64_t z) { return core::splitmix64_mix(z); }

// Computes 2 * (ln(n - 1) + Euler's constant) - 2 * (n - 1) / n. For n = 3 that is about 2.541 -
// 1.333 = 1.207. Sizes below 3 are set directly, as the logarithm would meet 0 or less for n below
// 2.
float oracle_c_n(std::int64_t n) {
  if (n < 2) return 0.0f;
  if (n == 2) return 1.0f;
  const float b = static_cast<float>(n);
  const float a = b - 1.0f;
  const float h = flush(deruzo::checks::numerics::portable_logf(a) + 0.5772157f);
  const float q = flush((a + a) / b);
  return flush(std::fma(h, 2.0f, -q));
}

double oracle_c64(std::int64_t n) {
  if (n < 2) return 0.0;
  if (n == 2) return 1.0;
  const double a = static_cast<double>(n - 1);
  return std::fma(deruzo::checks::numerics::portable_log64(a) + 0.5772156649015329, 2.0,
                  -((a + a) / static_cast<double>(n)));
}

std::vector<std::int64_t> _smallest_keys(std::uint64_t key, std::int64_t n, std::int64_t k) {
  std::vector<std::int64_t> out;
  // Taking everything needs no hashing; the indices are already ascending.
  if (k >= n) {
    for (std::int64_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  std::vector<std::uint64_t> words(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // The hash fills the upper half and the index the lower, so one sort orders by hash, breaks
    // ties by index and carries the index along. Indices must fit in 32 bits.
    words[i] = (mix64(key + static_cast<std::uint64_t>(i + 1) * G) & 0xFFFFFFFF00000000ull) |
               static_cast<std::uint64_t>(i);
  }
  const std::int64_t take = k < 0 ? 0 : k;
  std::partial_sort(words.begin(), words.begin() + take, words.end());
  for (std::int64_t i = 0; i < take; ++i) out.push_back(static_cast<std::int64_t>(words[i] & 0xFFFFFFFFu));
  std::sort(out.begin(), out.end());
  return out;
}

OracleForest oracle_fit(std::span<const float> X, std::int64_t n_rows, std::int64_t n_features,
                        const IF_params& params, const XorwowTables& tables) {
  if (n_rows < 1 || n_features < 1 || params.n_estimators < 1) {
    throw Refusal("oracle_fit: bad shape or n_estimators");
  }
  OracleForest forest;
  forest.params = params;
  forest.n_features = n_features;
  const std::int64_t psi = std::min(params.max_samples, n_rows);
  std::int64_t L = params.max_depth;
  // Automatic depth is the smallest L with 2^L >= psi, at least 1: 256 rows give 8, 100 give 7.
  if (L <= 0) {
    L = 0;
    while (L < 63 && (std::int64_t{1} << L) < psi) ++L;
    if (L < 1) L = 1;
  }
  const std::int64_t m =
      params.max_features >= 1 && params.max_features < n_features ? params.max_features : n_features;
  if (psi < 1) throw Refusal("max_samples must be positive, got " + std::to_string(psi));
  // A binary tree with psi leaves has 2 * psi - 1 nodes, and one of depth L at most 2^(L+1) - 1.
  // For psi = 100 and L = 3 that is min(199, 15) = 15. Deep limits skip the shift, which could
  // overflow.
  const std::int64_t K = L < 30 ? std::min(2 * psi - 1, (std::int64_t{1} << (L + 1)) - 1) : 2 * psi - 1;
  // Node numbers are stored as int32.
  if (K > 2147483647) throw Refusal("Global-memory Isolation Forest node capacity exceeds int range.");
  forest.max_features = m;
  forest.max_samples = psi;
  forest.depth_limit = L;
  forest.node_capacity = K;
  forest.c_psi = oracle_c64(psi);

  const std::uint64_t seed = static_cast<std::uint64_t>(params.random_state);
  const curandStateXORWOW S0 = impl::rng::xorwow_seed(seed);
  const std::uint64_t B = mix64(seed + G);
  const std::int64_t T = params.n_estimators;
  // Sized before the parallel loop, so each task fills its own elements and the vector never
  // moves.
  forest.trees.resize(static_cast<std::size_t>(T));
  auto fit_tree = [&](std::int64_t t) {
    OracleTree& tree = forest.trees[static_cast<std::size_t>(t)];
    // Each tree starts from a copy of the seeded state and jumps t sequences ahead.
    curandStateXORWOW state = S0;
    impl::rng::xorwow_skip_sequences(state, t, tables);
    const std::uint64_t tt = static_cast<std::uint64_t>(t);
    const std::uint64_t kt = mix64(B + tt * G + 1);
    if (params.bootstrap) {
      tree.sample_rows.resize(static_cast<std::size_t>(psi));
      for (std::int64_t i = 0; i < psi; ++i) {
        // Draws with replacement, so a row may occur more than once.
        tree.sample_rows[i] = n_rows < 2 ? 0
                                         : static_cast<std::int64_t>(below(mix64(kt + static_cast<std::uint64_t>(i + 1) * G),
                                                                           static_cast<std::uint64_t>(n_rows)));
      }
    } else {
      tree.sample_rows = _smallest_keys(kt, n_rows, psi);
    }
    if (m < n_features) {
      for (const std::int64_t f : _smallest_keys(mix64(B + tt * G + C2 + 1), n_features, m)) {
        tree.features.push_back(static_cast<std::int32_t>(f));
      }
    }
    tree.sample.resize(static_cast<std::size_t>(psi * m));
    for (std::int64_t i = 0; i < psi; ++i) {
      for (std::int64_t j = 0; j < m; ++j) {
        const std::int64_t f = tree.features.empty() ? j : tree.features[j];
        tree.sample[i * m + j] = X[tree.sample_rows[i] * n_features + f];
      }
    }
    grow(tree, state, psi, m, L, K);
  };
  // Trees share nothing but the read-only inputs: each has its own stream, keys and lists.
  core::parallel_ranges(T, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) fit_tree(t);
  });
  return forest;
}

std::vector<float> mean_path_lengths(const OracleForest& forest, const float* X, std::int64_t n_rows) {
  std::vector<float> P(static_cast<std::size_t>(n_rows), 0.0f);
  // Returns zeros and avoids dividing by a tree count of 0.
  if (forest.trees.empty()) return P;
  // Each tree packed into one array of 16-byte records in which a leaf tests feature 0
  // and leads to itself on both sides: every walk then takes exactly `height` steps with
  // no branch on the data, and ends on the leaf the plain walk reaches.
  struct Node {
    std::int32_t feature;
    float threshold;
    std::int32_t child[2];  // [right, left]
  };
  struct Packed {
    std::vector<Node> nodes;
    std::int64_t height;
  };
  std::vector<Packed> packed;
  for (const OracleTree& t : forest.trees) {
    Packed p{std::vector<Node>(static_cast<std::size_t>(t.n_nodes)), t.height};
    for (std::int64_t i = 0; i < t.n_nodes; ++i) {
      const bool leaf = t.split_feature[i] < 0;
      const std::int32_t self = static_cast<std::int32_t>(i);
      p.nodes[i] = {leaf ? 0 : t.split_feature[i], t.threshold[i], {leaf ? self : t.right[i], leaf ? self : t.left[i]}};
    }
    packed.push_back(std::move(p));
  }
  const std::int64_t d = forest.n_features;
  const float Tf = static_cast<float>(forest.trees.size());
  constexpr std::int64_t kBlock = 256;
  // Rows in blocks, trees outside rows inside: a tree stays in cache for the block, and
  // every row still adds its leaves in tree order.
  auto rows = [&](std::int64_t b, std::int64_t e) {
    float sums[kBlock];
    std::int32_t at[kBlock];
    for (std::int64_t r0 = b; r0 < e; r0 += kBlock) {
      const std::int64_t m = std::min(kBlock, e - r0);
      const float* xb = X + r0 * d;
      std::fill(sums, sums + m, 0.0f);
      for (const Packed& tree : packed) {
        const Node* nodes = tree.nodes.data();
        std::fill(at, at + m, 0);
        for (std::int64_t step = 0; step < tree.height; ++step) {
          for (std::int64_t i = 0; i < m; ++i) {
            const Node& n = nodes[at[i]];
            // The comparison gives 1 for true, which selects the left child in slot 1.
            at[i] = n.child[n.threshold > xb[i * d + n.feature]];
          }
        }
        // The threshold of the leaf reached is its path length.
        for (std::int64_t i = 0; i < m; ++i) sums[i] = flush(sums[i] + nodes[at[i]].threshold);
      }
      for (std::int64_t i = 0; i < m; ++i) P[r0 + i] = flush(sums[i] / Tf);
    }
  };
  core::parallel_ranges(n_rows, rows);
  return P;
}

}  // namespace deruzo::isolation_forest::checks
