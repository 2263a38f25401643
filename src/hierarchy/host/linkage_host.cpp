#include "hierarchy/host/linkage_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/knn_host_search.hpp"
#include "hierarchy/impl/sparse/op/sort.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::hierarchy::host {
namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

std::uint64_t edge_key(float t, std::int64_t u, std::int64_t v) {
  const std::uint64_t hi = std::isnan(t) ? 0xFFFFFFFEu : (std::bit_cast<std::uint32_t>(t) | 0x80000000u);
  const auto a = static_cast<std::uint64_t>(std::min(u, v)), b = static_cast<std::uint64_t>(std::max(u, v));
  return hi << 32 | a << 16 | b;
}

struct Best {
  std::uint64_t key;
  std::int64_t row;
};

}  // namespace

PrimTree host_prim_mst(std::span<const float> X, std::int64_t n, std::int64_t d, bool take_sqrt) {
  PrimTree tree;
  if (n < 2) return tree;
  if (n > 46340 || d < 1 || !core::host_rows_fit(X.size(), n, d)) DERUZO_ABORT("host_prim_mst: bad shape");
  const auto un = static_cast<std::size_t>(n);
  const std::vector<float> norms_in = core::host_row_norms(X, n, d);
  // The rows outside the tree are kept packed at positions 0 .. live-1 (a row leaving the
  // tree is replaced by the last live one), with their columns, norms and best candidates.
  // Candidate keys are distinct (they carry both endpoints), so the smallest key over the
  // live rows is the row that the scan over chunks of 2048 rows in row order would choose,
  // and each row's arithmetic is the same wherever it sits.
  std::vector<float> cols(static_cast<std::size_t>(d) * un);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t k = 0; k < d; ++k) cols[static_cast<std::size_t>(k * n + i)] = flush(X[static_cast<std::size_t>(i * d + k)]);
  std::vector<float> norms(un);
  std::vector<std::int32_t> id(un);
  for (std::size_t i = 0; i < un; ++i) {
    norms[i] = flush(norms_in[i]);
    id[i] = static_cast<std::int32_t>(i);
  }
  std::vector<std::uint64_t> best_key(un, kNone);
  std::vector<float> best_dist(un, 0.0f);
  std::vector<float> c(static_cast<std::size_t>(d));
  std::vector<std::uint64_t> keys;
  keys.reserve(un - 1);
  float* const cp = cols.data();
  float* const np_ = norms.data();
  std::int32_t* const ip = id.data();
  std::uint64_t* const bk = best_key.data();
  float* const bd = best_dist.data();
  const float* const cc = c.data();

  auto take_out = [&](std::int64_t pos, std::int64_t live) {
    const std::int64_t last = live - 1;
    for (std::int64_t k = 0; k < d; ++k) {
      c[static_cast<std::size_t>(k)] = cp[k * n + pos];
      cp[k * n + pos] = cp[k * n + last];
    }
    std::swap(np_[pos], np_[last]);
    std::swap(ip[pos], ip[last]);
    std::swap(bk[pos], bk[last]);
    std::swap(bd[pos], bd[last]);
  };
  // Updates positions [lo, hi) against the row added last; returns the smallest key there.
  auto scan = [&](std::int64_t lo, std::int64_t hi, std::int64_t current, float nc) {
    Best b{kNone, -1};
    auto distance = [&](float norm, float dot) {
      const float s = flush(norm + nc);
      float t = flush(std::fma(dot, -2.0f, s));
      if (t <= 0.0f) t = 0.0f;
      return take_sqrt ? flush(checks::numerics::portable_sqrtf(t)) : t;
    };
    auto finish = [&](std::int64_t pos, float t) {
      const std::uint64_t key = edge_key(t, current, ip[pos]);
      if (key < bk[pos]) {
        bk[pos] = key;
        bd[pos] = t;
      }
      if (b.row < 0 || bk[pos] < b.key) b = {bk[pos], pos};
    };
    std::int64_t j = lo;
    for (; j + 8 <= hi; j += 8) {
      __m256 dot = _mm256_setzero_ps();
      for (std::int64_t k = 0; k < d; ++k)
        dot = flush8(_mm256_fmadd_ps(_mm256_set1_ps(cc[k]), _mm256_loadu_ps(cp + k * n + j), dot));
      // distance() on eight lanes: the same operations lane by lane.
      const __m256 s = flush8(_mm256_add_ps(_mm256_loadu_ps(np_ + j), _mm256_set1_ps(nc)));
      __m256 t = flush8(_mm256_fmadd_ps(dot, _mm256_set1_ps(-2.0f), s));
      t = _mm256_andnot_ps(_mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_LE_OQ), t);
      if (take_sqrt) t = flush8(checks::numerics::portable_sqrtf8(t));
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, t);
      for (int l = 0; l < 8; ++l) finish(j + l, lanes[l]);
    }
    for (; j < hi; ++j) {
      float dot = 0.0f;
      for (std::int64_t k = 0; k < d; ++k) dot = flush(std::fma(cc[k], cp[k * n + j], dot));
      finish(j, distance(np_[j], dot));
    }
    return b;
  };

  std::int64_t live = n;
  take_out(0, live--);
  std::int64_t current = 0;
  float nc = flush(norms_in[0]);
  // Each step is a few hundred microseconds at most, less than a parallel-for costs to
  // start and join, so the steps run on the calling thread.
  for (std::int64_t step = 0; step + 1 < n; ++step) {
    const Best pick = scan(0, live, current, nc);
    if (pick.row < 0) DERUZO_ABORT("host_prim_mst: no row left outside the tree");
    tree.src.push_back(static_cast<std::int32_t>((pick.key >> 16) & 0xFFFF));
    tree.dst.push_back(static_cast<std::int32_t>(pick.key & 0xFFFF));
    tree.weight.push_back(bd[pick.row]);
    keys.push_back(pick.key);
    current = ip[pick.row];
    nc = np_[pick.row];
    take_out(pick.row, live--);
  }
  std::vector<std::int64_t> order(keys.size());
  for (std::size_t t = 0; t < order.size(); ++t) order[t] = static_cast<std::int64_t>(t);
  impl::sparse::op::merge_sort_u64_with_index_host(keys, order);
  PrimTree sorted;
  for (const std::int64_t t : order) {
    sorted.src.push_back(tree.src[static_cast<std::size_t>(t)]);
    sorted.dst.push_back(tree.dst[static_cast<std::size_t>(t)]);
    sorted.weight.push_back(tree.weight[static_cast<std::size_t>(t)]);
  }
  return sorted;
}

std::vector<std::int32_t> host_dendrogram_fast(std::span<const std::int32_t> src, std::span<const std::int32_t> dst,
                                               std::int64_t n) {
  const std::int64_t edges = n - 1;
  if (edges < 0 || src.size() < static_cast<std::size_t>(edges) || dst.size() < static_cast<std::size_t>(edges))
    DERUZO_ABORT("host_dendrogram_fast: fewer than n - 1 edges");
  std::vector<std::int64_t> parent(static_cast<std::size_t>(std::max<std::int64_t>(2 * n - 1, 1)), -1);
  auto root = [&](std::int64_t v) {
    if (v < 0 || v >= n) DERUZO_ABORT("host_dendrogram_fast: endpoint outside the rows");
    std::int64_t r = v;
    while (parent[static_cast<std::size_t>(r)] != -1) r = parent[static_cast<std::size_t>(r)];
    while (v != r) {
      const std::int64_t next = parent[static_cast<std::size_t>(v)];
      parent[static_cast<std::size_t>(v)] = r;
      v = next;
    }
    return r;
  };
  std::vector<std::int32_t> children;
  children.reserve(static_cast<std::size_t>(2 * edges));
  std::int64_t next_id = n;
  for (std::int64_t e = 0; e < edges; ++e) {
    const std::int64_t a = root(src[static_cast<std::size_t>(e)]);
    const std::int64_t b = root(dst[static_cast<std::size_t>(e)]);
    children.push_back(static_cast<std::int32_t>(a));
    children.push_back(static_cast<std::int32_t>(b));
    parent[static_cast<std::size_t>(a)] = next_id;
    parent[static_cast<std::size_t>(b)] = next_id;
    ++next_id;
  }
  return children;
}

}  // namespace deruzo::hierarchy::host
