/*
 * Builds and repairs dense neighbour graphs in plain loops over row-major float arrays. Neighbour
 * lists from knn can be spread into a matrix by knn_dense, and radius makes a matrix straight from
 * distances. components labels the connected parts of such a matrix, and join takes those labels
 * with the distances to link the parts. Because 0 means no edge, the graph writers store kZeroEdge
 * for an edge of zero length. Comparisons use flushed values, while the distances stored by knn,
 * knn_dense, radius and join are the unflushed ones.
 */
#include "x_decomp/graph_host.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "common/flush.hpp"
#include "x_decomp/indices.hpp"

namespace deruzo::x_decomp::graph_host {

namespace {

using indices::trunc_index;

bool zero_or_subnormal(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) == 0; }
// Any value but ±0 on the bits (subnormals and NaN included, whatever the processor's modes).
bool nonzero_bits(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) != 0; }

}  // namespace

void knn(const float* d, float* idx, float* dist, std::int64_t rows, std::int64_t cols, std::int64_t k, bool self) {
  const std::int64_t K = self ? k + 1 : k;
  // An empty list has no last slot, so key[K - 1] below would be out of range.
  if (K == 0) return;
  std::vector<float> key(static_cast<std::size_t>(K)), col(static_cast<std::size_t>(K));
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* row = d + r * cols;
    std::int64_t count = 0;
    float threshold = 0.0f;
    for (std::int64_t c = 0; c < cols; ++c) {
      const float v = row[c];
      if (count == K && !(flush(v) < threshold)) continue;
      // Insertion into a sorted list: while there is room the new value starts in the next free
      // slot, and once the list is full it starts on the last slot and drops the largest. The
      // strict comparison leaves equal values in column order. With K = 2, the row 3, 1, 2, 1 ends
      // with columns 1 and 3.
      std::int64_t p = std::min(count, K - 1);
      while (p > 0 && flush(key[p - 1]) > flush(v)) {
        key[p] = key[p - 1];
        col[p] = col[p - 1];
        --p;
      }
      key[p] = v;
      col[p] = static_cast<float>(c);
      if (count < K) ++count;
      if (count == K) threshold = flush(key[K - 1]);
    }
    std::int64_t w = 0;
    // The list holds one spare entry when self is set. If ties pushed the row's own column out of
    // it, nothing is passed over and the bound w < k drops the spare instead.
    for (std::int64_t p = 0; p < count && w < k; ++p) {
      if (self && trunc_index(col[p]) == r) continue;
      idx[r * k + w] = static_cast<float>(trunc_index(col[p]));
      dist[r * k + w] = key[p];
      ++w;
    }
  }
}

void knn_dense(const float* idx, const float* dist, float* out, std::int64_t n, std::int64_t k) {
  std::fill(out, out + n * n, 0.0f);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t c = trunc_index(idx[i * k + j]);
      if (c < 0) continue;
      const float v = dist[i * k + j];
      out[i * n + c] = zero_or_subnormal(v) ? kZeroEdge : v;
    }
}

void radius(const float* d, float* out, std::int64_t n, float r) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      const float raw = d[i * n + j], v = flush(raw);
      // The NaN case falls to 0 because v <= r is then false.
      out[i * n + j] = (i != j && v <= r) ? (v != 0.0f ? raw : kZeroEdge) : 0.0f;
    }
}

void radius_geo(const float* q, const float* g, float* out, std::int64_t n, std::int64_t m, float r) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < m; ++j) {
      float best = 0.0f;
      // A separate flag is needed since best starts at 0, which would otherwise beat every
      // positive sum. With r = 1, q = (0.5, 2) and g column (3, 0.1), only t = 0 qualifies and the
      // result is 3.5.
      bool found = false;
      for (std::int64_t t = 0; t < m; ++t) {
        const float qv = flush(q[i * m + t]);
        if (!(qv <= r)) continue;
        const float s = flush(qv + flush(g[t * m + j]));
        best = (found && best < s) ? best : s;
        found = true;
      }
      out[i * m + j] = best;
    }
}

void lle_iw(const float* idx, const float* w, float* out, std::int64_t n, std::int64_t k) {
  std::fill(out, out + n * n, 0.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    // The diagonal is set before the weights are subtracted, so a neighbour index equal to i gives
    // 1 - w instead of being overwritten.
    out[i * n + i] = 1.0f;
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t c = trunc_index(idx[i * k + j]);
      if (c < 0) continue;
      out[i * n + c] = flush(flush(out[i * n + c]) - flush(w[i * k + j]));
    }
  }
}

// Union-find over the matrix cells. The larger root is hung below the smaller one, so parent[x] <=
// x holds throughout, and point_to then shortens both walked paths to lead straight to the joined
// root. With n = 3 and a single edge 2-1, the labels are 0, 1, 1 and the count is 2.
std::int64_t components(const float* a, float* labels, std::int64_t n) {
  std::vector<std::int64_t> parent(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
  for (std::int64_t i = 0; i < n; ++i) parent[i] = i;
  auto root = [&](std::int64_t x) {
    while (parent[x] != x) x = parent[x];
    return x;
  };
  auto point_to = [&](std::int64_t x, std::int64_t m) {
    while (parent[x] != x) {
      const std::int64_t next = parent[x];
      parent[x] = m;
      x = next;
    }
  };
  for (std::int64_t t = 0; t < n; ++t)
    for (std::int64_t w = 0; w < n; ++w) {
      if (!nonzero_bits(a[t * n + w])) continue;
      const std::int64_t r1 = root(t), r2 = root(w);
      const std::int64_t m = std::min(r1, r2);
      if (r1 != r2) parent[std::max(r1, r2)] = m;
      point_to(t, m);
      point_to(w, m);
    }
  // A root is its set's smallest node, so numbering roots in index order numbers the
  // components by their smallest node.
  std::vector<std::int64_t> label(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0);
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    parent[i] = root(i);
    if (parent[i] == i) label[i] = count++;
  }
  for (std::int64_t i = 0; i < n; ++i) labels[i] = static_cast<float>(label[parent[i]]);
  return count;
}

void join(float* graph, const float* d, const float* labels, std::int64_t n, std::int64_t h) {
  if (h <= 1 || n < 1) return;
  // Components past the largest label have no members and join nothing, so the work lists
  // only span the labels that occur.
  std::int64_t hu = 0;
  for (std::int64_t i = 0; i < n; ++i) hu = std::max(hu, trunc_index(labels[i]) + 1);
  hu = std::min(hu, h);
  std::vector<float> best_d(static_cast<std::size_t>(hu * n)), best_i(static_cast<std::size_t>(hu * n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t ci = trunc_index(labels[i]);
    float* bd = best_d.data() + i * hu;
    float* bi = best_i.data() + i * hu;
    std::fill(bd, bd + hu, 0.0f);
    std::fill(bi, bi + hu, -1.0f);
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t cj = trunc_index(labels[j]);
      // Looking just at higher labels handles a pair of components once, from the lower side, so d
      // is read at [lower node][higher node].
      if (cj <= ci) continue;
      const float v = d[i * n + j];
      if (trunc_index(bi[cj]) < 0 || flush(bd[cj]) > flush(v)) {
        bd[cj] = v;
        bi[cj] = static_cast<float>(j);
      }
    }
  }
  // Counting sort of nodes by label: counts are stored one place up so that the running sum turns
  // them into start offsets. Labels 0, 1, 0 give offsets 0, 2, 3 and members 0, 2, 1, in node
  // order within a component.
  std::vector<std::int64_t> offsets(static_cast<std::size_t>(hu + 1), 0), members(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) ++offsets[trunc_index(labels[i]) + 1];
  for (std::int64_t c = 0; c < hu; ++c) offsets[c + 1] += offsets[c];
  {
    std::vector<std::int64_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::int64_t i = 0; i < n; ++i) members[fill[trunc_index(labels[i])]++] = i;
  }
  for (std::int64_t a = 0; a < hu; ++a)
    for (std::int64_t b = a + 1; b < hu; ++b) {
      std::int64_t hs = -1, ht = -1;
      float held = 0.0f;
      for (std::int64_t p = offsets[a]; p < offsets[a + 1]; ++p) {
        const std::int64_t s = members[p];
        const std::int64_t t = trunc_index(best_i[s * hu + b]);
        if (t < 0) continue;
        const float e = best_d[s * hu + b];
        // Strictly greater keeps the earliest member on ties. hs stays -1 when a label in the
        // range has no nodes, and that pair is skipped.
        if (hs < 0 || flush(held) > flush(e)) {
          hs = s;
          ht = t;
          held = e;
        }
      }
      if (hs < 0) continue;
      const float w = zero_or_subnormal(held) ? kZeroEdge : held;
      graph[hs * n + ht] = w;
      graph[ht * n + hs] = w;
    }
}

}  // namespace deruzo::x_decomp::graph_host
