/*
 * Builds a merge tree through agglo_tree and, on request, cuts it into flat clusters. agglo_entry
 * records each node's parent, marks one node per cluster with a positive number, and leaves it to
 * tree_leaf_label to carry the marks to the leaves. The marked nodes are the tree roots, or those
 * cut_nodes picks for a count that is given or derived from a distance threshold. Leaves are nodes
 * 0 to n - 1, and merge t creates node n + t.
 */
#include "x_cluster/tree_cut.hpp"

#include <cmath>
#include <string>

#include "common/refusal.hpp"
#include "x_cluster/agglo.hpp"

namespace deruzo::x_cluster::tree_cut {

using host::host_ops::HostOps;

namespace {

// The merges whose distance is at or above the threshold, compared exactly: the float32
// threshold is rounded up when rounding lowered it.
std::int64_t merges_at_or_above(const std::vector<float>& distances, double threshold) {
  float t = static_cast<float>(threshold);
  // 0.7 becomes about 0.69999999 in float32, so without the step up a distance of exactly that
  // value would be counted although it lies below the threshold.
  if (static_cast<double>(t) < threshold) t = std::nextafter(t, std::numeric_limits<float>::infinity());
  std::int64_t count = 0;
  for (float v : distances) count += v >= t;
  return count;
}

// The K nodes of the cut by count, in heap-array order: starting from the node above the
// last merge's larger child, the largest node id is split into its two children K - 1 times.
std::vector<std::int32_t> cut_nodes(const std::vector<std::int32_t>& children, std::int64_t n, std::int64_t m,
                                    std::int64_t k) {
  // Ids are stored negated so that the min-heap has the largest id on top. This reads the last
  // merge, so m must be at least 1.
  std::vector<std::int64_t> heap{-(std::max<std::int64_t>(children[2 * m - 2], children[2 * m - 1]) + 1)};
  for (std::int64_t step = 0; step + 1 < k; ++step) {
    const std::int64_t v = -heap[0];
    if (v < n || v - n >= m) throw Refusal("AgglomerativeClustering: the tree cut reached a leaf");
    const std::int64_t c0 = children[2 * (v - n)], c1 = children[2 * (v - n) + 1];
    // For n = 4, merges (0,1), (2,3), (4,5) and k = 3: node 6 is split into 4 and 5, then 5 into 2
    // and 3, which leaves the heap at -4, -3, -2. The old top stays in place while -c0 is added
    // and is overwritten afterwards.
    heap.push_back(-c0);
    _sift_down(heap, 0, static_cast<std::int64_t>(heap.size()) - 1);
    const std::int64_t item = -c1;
    if (heap[0] >= item) continue;
    // Replace the top by -c1: move the smaller child up along the path to a leaf, then
    // let the item rise from there.
    const std::int64_t len = static_cast<std::int64_t>(heap.size());
    std::int64_t pos = 0, child = 1;
    while (child < len) {
      if (child + 1 < len && !(heap[child] < heap[child + 1])) ++child;
      heap[pos] = heap[child];
      pos = child;
      child = 2 * pos + 1;
    }
    heap[pos] = item;
    _sift_down(heap, 0, pos);
  }
  std::vector<std::int32_t> nodes;
  for (std::int64_t h : heap) nodes.push_back(static_cast<std::int32_t>(-h));
  return nodes;
}

}  // namespace

// Moves the item at pos towards start, shifting larger parents down, until its parent is no
// larger. The entries before pos must already form a heap.
void _sift_down(std::vector<std::int64_t>& heap, std::int64_t start, std::int64_t pos) {
  const std::int64_t item = heap[pos];
  while (pos > start) {
    const std::int64_t parent = (pos - 1) / 2;
    if (!(item < heap[parent])) break;
    heap[pos] = heap[parent];
    pos = parent;
  }
  heap[pos] = item;
}

out::ClusterOut agglo_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                            const std::vector<std::int64_t>& ints, const std::vector<double>& floats) {
  const std::int64_t n = ints[0], m = ints[5];
  const std::int64_t edge_format = ints.size() >= 7 ? ints[6] : 0;
  const bool cut = ints.size() >= 8 && ints[7] >= 0;
  const bool use_threshold = ints.size() >= 9 && ints[8] != 0;
  // Checked before the tree is built, so a missing threshold is refused without doing that work.
  if (cut && use_threshold && floats.size() < 2) {
    throw Refusal("x_cluster entry 11: floats must hold at least 2 values, got " + std::to_string(floats.size()));
  }
  const agglo::MergeRecord rec = agglo::agglo_tree(ops, x, n, ints[1], ints[2], ints[3], static_cast<float>(floats[0]),
                                                   y, ints[4], m, edge_format);
  out::ClusterOut out;
  out.f32_arrays.push_back(rec.distances);
  out.i32_arrays.push_back(rec.children);
  out.scalars.push_back(static_cast<double>(rec.n_components));
  if (!cut) return out;

  const std::int64_t parent = ops.zeros_i(n + m);
  std::int32_t* par = ops._ip(parent);
  for (std::int64_t v = 0; v < n + m; ++v) par[v] = static_cast<std::int32_t>(v);
  const std::vector<std::int32_t>& children = rec.children;
  for (std::int64_t t = 0; t < m; ++t) par[children[2 * t]] = par[children[2 * t + 1]] = static_cast<std::int32_t>(n + t);
  const std::int64_t mark = ops.zeros_i(n + m);
  std::int32_t* mk = ops._ip(mark);
  std::int64_t k = ints[7];
  // A count of 0 asks for one cluster per root; k then counts the roots as they are numbered by
  // ascending id, and the threshold is not consulted.
  if (k == 0) {
    for (std::int64_t v = 0; v < n + m; ++v) {
      if (par[v] == v) mk[v] = static_cast<std::int32_t>(++k);
    }
  } else {
    // Undoing 3 merges leaves 4 clusters, hence the 1; the count in ints[7] is then ignored.
    if (use_threshold) k = 1 + merges_at_or_above(rec.distances, floats[1]);
    if (k > n) {
      throw Refusal("Cannot extract more clusters than samples: " + std::to_string(k) +
                    " clusters were given for a tree with " + std::to_string(n) + " leaves.");
    }
    if (m == 0) throw Refusal("AgglomerativeClustering: a cut into clusters needs at least one merge");
    const std::vector<std::int32_t> nv = cut_nodes(rec.children, n, m, k);
    // Marks start at 1 because 0 is what unmarked nodes hold. The heap-array order of the nodes
    // decides which cluster gets which number.
    for (std::int64_t q = 0; q < k; ++q) mk[nv[q]] = static_cast<std::int32_t>(q + 1);
  }
  const std::int64_t labels = ops.zeros_i(n);
  ops.tree_leaf_label(parent, mark, n, labels);
  out.i32_arrays.push_back(ops.get_i(labels, n));
  out.scalars.push_back(static_cast<double>(k));
  return out;
}

}  // namespace deruzo::x_cluster::tree_cut
