/*
 * Turns a dense matrix into compressed neighbour rows once, then runs one heap-based shortest-path
 * search per source over them. The searches only read the shared edge list, and each writes its
 * own output row and its own count, which lets them run in parallel. Within a search the distance
 * row doubles as the check on heap entries: improving a node pushes a new entry, and the outdated
 * one is dropped when popped.
 */
#include "x_decomp/host_graph.hpp"

#include <utility>

#include "common/flush.hpp"
#include "x_decomp/host.hpp"

namespace deruzo::x_decomp::host_graph {

EdgeList::EdgeList(const float* a, std::int64_t n) : offsets(static_cast<std::size_t>(n + 1), 0) {
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t u = 0; u < n; ++u) {
      if (u == i) continue;
      const float x = flush(a[i * n + u]), y = flush(a[u * n + i]);
      float w;
      // With x = 0 and y = 3 the weight is 3; with 5 and 3 it is also 3. NaN is not symmetric: a
      // NaN x is kept because y < x is false, while a NaN y loses to a non-zero x.
      if (x == 0.0f) w = y;
      else w = (y != 0.0f && y < x) ? y : x;
      if (w != 0.0f) {
        targets.push_back(u);
        weights.push_back(w);
      }
    }
    offsets[static_cast<std::size_t>(i + 1)] = static_cast<std::int64_t>(targets.size());
  }
}

namespace {

// Array min-heap of (key, node); among equal or unordered keys the lower node comes first.
class Heap {
 public:
  bool empty() const { return keys_.empty(); }

  void push(float key, std::int64_t id) {
    keys_.push_back(key);
    ids_.push_back(id);
    std::size_t c = keys_.size() - 1;
    while (c > 0) {
      const std::size_t p = (c - 1) / 2;
      if (!swap_due(p, c)) break;
      exchange(p, c);
      c = p;
    }
  }

  // The heap must not be empty. The last entry replaces the root and sinks towards the smaller
  // child until the order holds.
  std::pair<float, std::int64_t> pop() {
    const std::pair<float, std::int64_t> top{keys_[0], ids_[0]};
    keys_[0] = keys_.back();
    ids_[0] = ids_.back();
    keys_.pop_back();
    ids_.pop_back();
    const std::size_t size = keys_.size();
    if (size >= 2) {
      std::size_t p = 0;
      while (true) {
        const std::size_t l = 2 * p + 1, r = l + 1;
        if (l >= size) break;
        std::size_t c = l;
        if (r < size) {
          if (keys_[l] > keys_[r]) c = r;
          else if (keys_[r] > keys_[l]) c = l;
          else c = ids_[r] < ids_[l] ? r : l;
        }
        if (!swap_due(p, c)) break;
        exchange(p, c);
        p = c;
      }
    }
    return top;
  }

 private:
  bool swap_due(std::size_t parent, std::size_t child) const {
    return keys_[parent] > keys_[child] || (!(keys_[child] > keys_[parent]) && ids_[child] < ids_[parent]);
  }
  void exchange(std::size_t a, std::size_t b) {
    std::swap(keys_[a], keys_[b]);
    std::swap(ids_[a], ids_[b]);
  }
  std::vector<float> keys_;
  std::vector<std::int64_t> ids_;
};

}  // namespace

float dijkstra_heap_row(const EdgeList& edges, float* out, std::int64_t source, std::int64_t n) {
  float* dist = out + source * n;
  for (std::int64_t j = 0; j < n; ++j) dist[j] = -1.0f;
  dist[source] = 0.0f;
  std::vector<unsigned char> visited(static_cast<std::size_t>(n), 0);
  Heap heap;
  heap.push(0.0f, source);
  std::int64_t settled = 0;
  while (!heap.empty()) {
    auto [u, i] = heap.pop();
    // Stale entries (lazy deletion) and a NaN key, which equals nothing, never settle.
    if (visited[i] || !(u == dist[i]) || u < 0.0f) continue;
    u = flush(u);
    visited[i] = 1;
    ++settled;
    for (std::int64_t e = edges.offsets[i]; e < edges.offsets[i + 1]; ++e) {
      const std::int64_t v = edges.targets[e];
      if (visited[v]) continue;
      const float s = flush(u + flush(edges.weights[e]));
      // A negative distance counts as unreached, so the first candidate is stored whatever its
      // value. If nodes are pushed at 7 and then 5, the entry with 5 settles and the one with 7 is
      // skipped.
      if (dist[v] < 0.0f || dist[v] > s) {
        dist[v] = s;
        heap.push(s, v);
      }
    }
  }
  return static_cast<float>(settled);
}

}  // namespace deruzo::x_decomp::host_graph

namespace deruzo::x_decomp::host {

void HostExec::dijkstra_rows(const float* matrix, float* out, float* counts, std::int64_t n) {
  const host_graph::EdgeList edges(matrix, n);
  xd_parallel([&](std::int64_t s) { counts[s] = host_graph::dijkstra_heap_row(edges, out, s, n); }, n);
}

}  // namespace deruzo::x_decomp::host
