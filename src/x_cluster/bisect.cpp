/*
 * Fits clusters by repeatedly splitting one leaf of a tree with 2-means until k leaves exist, and
 * labels new rows by walking such a tree. The fit subtracts the column means first, runs the
 * splits on the centred rows, and adds the means back before a centre enters the tree. Node 0 is
 * the root, and children are appended after their parent, an order that prediction checks before
 * it walks. Cluster numbers follow the depth-first order of the leaves, so the same traversal both
 * picks the next leaf to split and fixes the final labels.
 */
#include "x_cluster/bisect.hpp"

#include <string>

#include "cluster/host/host_cells.hpp"
#include "common/refusal.hpp"
#include "x_cluster/bodies.hpp"
#include "x_cluster/post_bodies.hpp"

namespace deruzo::x_cluster::bisect {

using host::host_ops::HostOps;
using post_bodies::FF;

namespace {

// Ordered float-float sum of column j of the n × d data: 1024-row chunks, then levels of
// 1024 pairs.
FF column_sum(const float* data, std::int64_t n, std::int64_t d, std::int64_t j) {
  constexpr std::int64_t kChunk = 1024;
  std::vector<float> hi, lo;
  // With n = 3000 the chunks hold 1024, 1024 and 952 rows, and one further level folds the three
  // pairs into one.
  for (std::int64_t s = 0; s < n; s += kChunk) {
    const FF p = post_bodies::ff_strided_chunk_host(false, data, nullptr, j, d, s, std::min(s + kChunk, n));
    hi.push_back(p.hi);
    lo.push_back(p.lo);
  }
  if (hi.empty()) return {0.0f, 0.0f};
  while (hi.size() > 1) {
    const std::int64_t m = static_cast<std::int64_t>(hi.size());
    std::vector<float> nhi, nlo;
    for (std::int64_t s = 0; s < m; s += kChunk) {
      const FF p = post_bodies::ff_strided_chunk_host(true, hi.data(), lo.data(), 0, 1, s, std::min(s + kChunk, m));
      nhi.push_back(p.hi);
      nlo.push_back(p.lo);
    }
    hi.swap(nhi);
    lo.swap(nlo);
  }
  return {hi[0], lo[0]};
}

// Widening both halves before the addition keeps the low part, which a float32 sum would round
// away.
double pair_value(FF p) { return static_cast<double>(p.hi) + static_cast<double>(p.lo); }

}  // namespace

// Appends a leaf to all the parallel arrays at once and returns its index, the node count before
// the call. A child added later therefore has a larger index than its parent.
std::int64_t BisectTree::add(const std::vector<float>& centre, double node_score, std::vector<std::int64_t> rows) {
  centres.insert(centres.end(), centre.begin(), centre.end());
  left.push_back(-1);
  right.push_back(-1);
  leaf_label.push_back(-1);
  score.push_back(node_score);
  members.push_back(std::move(rows));
  return static_cast<std::int64_t>(left.size()) - 1;
}

// Needs a root at node 0. The right child is pushed before the left so that the left is popped
// first: if 0 has children 1 and 2, and 1 has children 3 and 4, the result is 3, 4, 2.
std::vector<std::int64_t> BisectTree::leaves() const {
  std::vector<std::int64_t> out, stack{0};
  while (!stack.empty()) {
    const std::int64_t node = stack.back();
    stack.pop_back();
    if (left[node] < 0) {
      out.push_back(node);
    } else {
      stack.push_back(right[node]);
      stack.push_back(left[node]);
    }
  }
  return out;
}

BisectResult bisect_fit(HostOps& ops, const std::vector<float>& x, std::int64_t n, std::int64_t d, std::int64_t k,
                        std::int64_t n_init, std::int64_t init, std::int64_t max_iter, double tol, std::uint64_t seed,
                        bool split_by_size, const std::vector<float>& weights) {
  // Passing this test also means n >= 1, so the division by n below is defined.
  if (k < 1 || n < k) {
    throw Refusal("BisectingKMeans: n_samples=" + std::to_string(n) + " should be >= n_clusters=" + std::to_string(k));
  }
  if (k >= 2 && n_init < 1) throw Refusal("BisectingKMeans: n_init must be >= 1, got " + std::to_string(n_init));
  const bool weighted = !weights.empty();
  const std::int64_t data = ops.put(x);
  const std::int64_t mean_slot = ops.put(std::vector<float>(static_cast<std::size_t>(d > 0 ? d : 0), 0.0f));
  const std::int64_t centred = ops.put(std::vector<float>(static_cast<std::size_t>(n * (d > 0 ? d : 0)), 0.0f));
  if (d >= 1) {
    // The row count as a float-float pair, since float32 cannot hold every integer: n = 16777217
    // gives nh = 16777216 and nl = 1.
    const float nh = flush(static_cast<float>(n));
    const float nl = flush(static_cast<float>(n - static_cast<std::int64_t>(nh)));
    float* mean = ops._fp(mean_slot);
    for (std::int64_t j = 0; j < d; ++j) {
      mean[j] = x_linear::ff_to_f32(x_linear::ff_div(column_sum(ops._fp(data), n, d, j), FF{nh, nl}));
    }
    const float* xs = ops._fp(data);
    float* c = ops._fp(centred);
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = 0; j < d; ++j) c[i * d + j] = flush(flush(xs[i * d + j]) - flush(mean[j]));
    }
  }
  const std::vector<float> mean = ops.get(mean_slot, d > 0 ? d : 0);
  BisectResult res;
  BisectTree& tree = res.tree;
  std::vector<std::int64_t> all(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) all[i] = i;
  // The root holds every row in ascending order. Its score is never compared, because it is the
  // only leaf at the first split; with k = 1 it is also the single cluster.
  tree.add(mean, 0.0, std::move(all));
  bodies::SplitMix64 g{seed};
  const std::int64_t kinit = init == 1 ? 1 : 0;

  // Each pass replaces one leaf by two, so there are `split` leaves at the start of a pass and k
  // after the last.
  for (std::int64_t split = 1; split < k; ++split) {
    const std::vector<std::int64_t> leaves = tree.leaves();
    std::int64_t best = leaves[0];
    for (std::size_t q = 1; q < leaves.size(); ++q) {
      // The strict comparison leaves a tie with the earliest leaf in depth-first order.
      if (tree.score[leaves[q]] > tree.score[best]) best = leaves[q];
    }
    const std::vector<std::int64_t> members = tree.members[best];
    const std::int64_t m = static_cast<std::int64_t>(members.size());
    // When splitting by size this cannot trigger: fewer than n leaves share n rows, so the largest
    // has at least 2. With inertia scores the chosen leaf may be a single row.
    if (m < 2) throw Refusal("BisectingKMeans: a cluster of " + std::to_string(m) + " sample cannot be bisected");
    std::vector<std::int32_t> idx(members.begin(), members.end());
    const std::int64_t idx_slot = ops.put_i(idx);
    std::int64_t rows_slot = ops.zeros(m * d);
    ops.gather_rows(centred, d, idx_slot, m, rows_slot);
    std::vector<float> w, rows;
    // The weighted path holds the rows in a host vector during the runs and puts them into a new
    // slot afterwards, so rows_slot must not be read in between. The unweighted path reads the
    // slot again for each run.
    if (weighted) {
      for (std::int64_t r : members) w.push_back(weights[r]);
      rows = ops.get(rows_slot, m * d);
      ops.shrink(rows_slot);
    }
    std::vector<float> kept_centres;
    std::vector<std::int32_t> kept_labels;
    double kept_inertia = 0.0;
    for (std::int64_t run = 0; run < n_init; ++run) {
      // Each run takes exactly one draw, so its seed depends only on its position: with n_init =
      // 3, the first run of the second split uses the fourth draw. The shift clears the top bit.
      const std::uint64_t s = g.next() >> 1;
      std::vector<float> c;
      std::vector<std::int32_t> lab;
      const double inertia = weighted ? ops.kmeans(rows, m, d, 2, max_iter, tol, s, 1, kinit, c, lab, w)
                                      : ops.kmeans(ops.get(rows_slot, m * d), m, d, 2, max_iter, tol, s, 1, kinit,
                                                   c, lab, {});
      // A later run must win by more than about one part in a million, so rounding differences
      // keep the earlier run: against a kept inertia of 100 it needs less than 99.9999.
      if (run == 0 || inertia < kept_inertia * 0.999999) {
        kept_centres = std::move(c);
        kept_labels = std::move(lab);
        kept_inertia = inertia;
      }
    }
    if (weighted) rows_slot = ops.put(rows);
    std::vector<std::int64_t> child[2];
    double score[2] = {0.0, 0.0};
    for (std::int64_t i = 0; i < m; ++i) {
      // Labels are indexed by position within the leaf, and members maps them back to data rows.
      // Appending in order keeps each child's rows ascending.
      child[kept_labels[i]].push_back(members[i]);
      if (split_by_size) score[kept_labels[i]] += 1.0;
    }
    // The kept inertia covers both halves together, so each child's own share is measured here.
    // Rows and kept centres are both still centred, which the distances need.
    if (!split_by_size) {
      const std::int64_t cs = ops.put(kept_centres);
      const std::int64_t ls = ops.put_i(kept_labels);
      const std::int64_t ds = ops.zeros(m);
      const std::int64_t ws = weighted ? ops.put(w) : -1;
      const std::int64_t pairs[2] = {ops.zeros(2), ops.zeros(2)};
      for (int c = 0; c < 2; ++c) {
        ops.dist_sel(rows_slot, m, cs, d, ls, c, ds);
        // ds is reused for the second child, so it has to be folded before the next pass
        // overwrites it.
        const FF p = post_bodies::ff_fold_host(weighted ? 2 : 0, ops._fp(ds), weighted ? ops._fp(ws) : nullptr,
                                               nullptr, m);
        ops.set(pairs[c], {p.hi, p.lo});
      }
      const auto back = ops.gets({pairs[0], pairs[1]}, {2, 2});
      for (int c = 0; c < 2; ++c) score[c] = pair_value(FF{back[c][0], back[c][1]});
      ops.shrink(ds);
    }
    std::int64_t node[2];
    for (int c = 0; c < 2; ++c) {
      std::vector<float> centre(static_cast<std::size_t>(d));
      // Back to the coordinates of the input data, since tree centres are compared with uncentred
      // rows in prediction.
      for (std::int64_t j = 0; j < d; ++j) centre[j] = flush(flush(kept_centres[c * d + j]) + flush(mean[j]));
      node[c] = tree.add(centre, score[c], std::move(child[c]));
    }
    ops.shrink(rows_slot);
    tree.left[best] = node[0];
    tree.right[best] = node[1];
    // Swapping with an empty vector releases the storage, which clear() need not do. Only leaves
    // keep rows, so the lists together hold each row once.
    std::vector<std::int64_t>().swap(tree.members[best]);
  }

  const std::vector<std::int64_t> leaves = tree.leaves();
  res.labels.assign(static_cast<std::size_t>(n), -1);
  for (std::int64_t r = 0; r < k; ++r) {
    const std::int64_t leaf = leaves[r];
    tree.leaf_label[leaf] = r;
    // Every row belongs to exactly one leaf, so no label stays at -1.
    for (std::int64_t row : tree.members[leaf]) res.labels[row] = static_cast<std::int32_t>(r);
    res.centres.insert(res.centres.end(), tree.centres.begin() + leaf * d, tree.centres.begin() + leaf * d + d);
  }
  const std::int64_t cs = ops.put(res.centres);
  const std::int64_t ls = ops.put_i(res.labels);
  const std::int64_t ds = ops.zeros(n);
  // The reported inertia is computed from the original rows and the shifted centres, not by adding
  // up the split scores, which may be row counts.
  ops.dist_sel(data, n, cs, d, ls, -1, ds);
  const std::int64_t ws = weighted ? ops.put(weights) : -1;
  res.inertia = pair_value(
      post_bodies::ff_fold_host(weighted ? 2 : 0, ops._fp(ds), weighted ? ops._fp(ws) : nullptr, nullptr, n));
  return res;
}

out::ClusterOut bisect_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                             const std::vector<std::int64_t>& ints, const std::vector<double>& floats) {
  const std::int64_t n = ints[0], d = ints[1], k = ints[2];
  const std::vector<float> w = y.empty() ? std::vector<float>() : std::vector<float>(y.begin(), y.begin() + n);
  BisectResult r = bisect_fit(ops, x, n, d, k, ints[3], ints[4], ints[5], floats[0], static_cast<std::uint64_t>(ints[6]),
                              ints[7] != 0, w);
  // Three integers per node: left, right, label. A single split gives 1 2 -1, -1 -1 0, -1 -1 1.
  std::vector<std::int32_t> tree;
  for (std::size_t i = 0; i < r.tree.left.size(); ++i) {
    tree.push_back(static_cast<std::int32_t>(r.tree.left[i]));
    tree.push_back(static_cast<std::int32_t>(r.tree.right[i]));
    tree.push_back(static_cast<std::int32_t>(r.tree.leaf_label[i]));
  }
  out::ClusterOut o;
  o.f32_arrays = {std::move(r.centres), std::move(r.tree.centres)};
  o.i32_arrays = {std::move(r.labels), std::move(tree)};
  o.scalars = {r.inertia};
  return o;
}

out::ClusterOut tree_predict_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                                   const std::vector<std::int64_t>& ints) {
  const std::int64_t n = ints[0], d = ints[1];
  std::vector<std::int32_t> tree;
  for (std::size_t i = 2; i < ints.size(); ++i) tree.push_back(static_cast<std::int32_t>(ints[i]));
  const std::int64_t nodes = static_cast<std::int64_t>(tree.size()) / 3;
  // A split node's children are later nodes of the tree, as the fit makes them: the walk
  // then stays inside the arrays and ends.
  for (std::int64_t node = 0; node < nodes; ++node) {
    // A negative left child alone marks a leaf, here and in the walk; the right entry of a leaf is
    // not examined.
    const std::int64_t a = tree[3 * node], b = tree[3 * node + 1];
    if (a >= 0 && !(a > node && a < nodes && b > node && b < nodes)) {
      throw Refusal("x_cluster entry 4: tree node " + std::to_string(node) + " has children " + std::to_string(a) +
                    " and " + std::to_string(b) + "; each must be a later node below " + std::to_string(nodes));
    }
  }
  const std::int64_t rows = ops.put(x);
  const std::int64_t centres = ops.put(y);
  const std::int64_t tslot = ops.put_i(tree);
  const std::int64_t labels = ops.zeros_i(n);
  const float* xs = ops._fp(rows);
  const float* cs = ops._fp(centres);
  const std::int32_t* t = ops._ip(tslot);
  std::int32_t* lab = ops._ip(labels);
  cluster::host::host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
          std::int64_t node = 0;
          while (t[3 * node] >= 0) {
            const std::int64_t a = t[3 * node], b = t[3 * node + 1];
            const float da = d > 0 ? host::host_ops::sq_sum(xs + i * d, cs + a * d, d) : 0.0f;
            const float db = d > 0 ? host::host_ops::sq_sum(xs + i * d, cs + b * d, d) : 0.0f;
            // A tie goes to the first child, as does a NaN distance, because the comparison is
            // then false. With d = 0 both distances are 0 and the walk keeps to the first child.
            node = da > db ? b : a;
          }
          lab[i] = t[3 * node + 2];
        }
      },
      n, 24 * std::max<std::int64_t>(d, 1));
  out::ClusterOut o;
  o.i32_arrays = {ops.get_i(labels, n)};
  return o;
}

}  // namespace deruzo::x_cluster::bisect
