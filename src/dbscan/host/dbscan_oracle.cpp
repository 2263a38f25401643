#include "dbscan/host/dbscan_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "cluster/host/host_cells.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/cosine_rows.hpp"
#include "core/knn_host_search.hpp"
#include "core/splitmix64.hpp"
#include "decomposition/host/pca_oracle.hpp"

namespace deruzo::dbscan::host {

namespace {

using checks::numerics::portable_sqrtf;
using Rows = std::vector<std::vector<std::int32_t>>;

constexpr std::int32_t kUnlabelled = 2147483647;

// Squared distances (or L1 sums) of the stored row `row` against 8 consecutive columns of a
// transposed copy with the given stride: lane l is column j0 + l. `own` is read as stored.
__m256 lane_sums(const float* own, const float* cols, std::int64_t stride, std::int64_t j0, std::int64_t d,
                 bool manhattan) {
  __m256 s = _mm256_setzero_ps();
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (std::int64_t k = 0; k < d; ++k) {
    const __m256 delta = flush8(_mm256_sub_ps(_mm256_set1_ps(own[k]), _mm256_loadu_ps(cols + k * stride + j0)));
    s = manhattan ? flush8(_mm256_add_ps(s, _mm256_andnot_ps(sign, delta))) : flush8(_mm256_fmadd_ps(delta, delta, s));
  }
  return s;
}

// Work units of a pass over `entries` list entries in `items` pieces: each entry is a write or
// a read at an arbitrary row, several times the cost of one arithmetic step.
std::int64_t list_work(std::int64_t entries, std::int64_t items) {
  return std::max<std::int64_t>(16 * (entries / std::max<std::int64_t>(items, 1)), 1);
}

// The brute-force scan on the shared distance tiles: 8 rows at a time against 4 packed
// 8-row blocks, in column chunks that stay in cache. Each chunk of row groups keeps its
// nonzero neighbour masks (row, block, 8 bits) in scan order, which is ascending block order
// for every row; the counts give the offsets, and the masks are then written out as ids.
// The tile reads the row values flushed where the scan reads them as stored, so a row with a
// subnormal value takes the 8-lane chain on its own values instead. When no value of xs can
// make a flush fire (host_tile_flush_free) the tile runs without its flushes, which leaves
// every sum as it was.
EpsNeighborhoods tiled_neighbors(std::span<const float> xs, std::int64_t n, std::int64_t d, bool manhattan,
                                 float thresh) {
  const bool plain = core::host_tile_flush_free(xs);
  const std::vector<float> pack = core::host_pack_index(xs, n, d);
  const std::int64_t blocks = (n + 7) / 8;
  // About 256 KiB of packed columns per chunk; a multiple of the 4 blocks of one tile.
  const std::int64_t chunk = std::max<std::int64_t>(4, (65536 / (8 * d)) / 4 * 4);
  const int kind = manhattan ? 1 : 4;
  const __m256 limit = _mm256_set1_ps(thresh);
  EpsNeighborhoods out;
  out.offsets.assign(static_cast<std::size_t>(n + 1), 0);
  std::vector<std::int64_t> count(static_cast<std::size_t>(n), 0);
  // Row groups in at most 1024 chunks, each with its masks: row << 32 | block << 8 | bits.
  const std::int64_t tasks = std::min<std::int64_t>(blocks, 1024);
  const std::int64_t per = (blocks + tasks - 1) / tasks;
  std::vector<std::vector<std::uint64_t>> masks(static_cast<std::size_t>(tasks));
  auto scan = [&](std::int64_t g0, std::int64_t g1, std::vector<std::uint64_t>& kept) {
    __m256 tile[8][4];
    const float* qrow[8];
    bool stored[8] = {};
    for (std::int64_t c0 = 0; c0 < blocks; c0 += chunk) {
      const std::int64_t c1 = std::min(blocks, c0 + chunk);
      for (std::int64_t g = g0; g < g1; ++g) {
        const int nq = static_cast<int>(std::min<std::int64_t>(8, n - 8 * g));
        bool any_stored = false;
        for (int t = 0; t < nq; ++t) {
          qrow[t] = xs.data() + (8 * g + t) * d;
          stored[t] = !plain && has_subnormal(qrow[t], d);
          any_stored = any_stored || stored[t];
        }
        for (std::int64_t b = c0; b < c1; b += 4) {
          const int nb = static_cast<int>(std::min<std::int64_t>(4, c1 - b));
          if (plain) {
            core::_host_tile_span_plain(kind, qrow, nq, pack.data() + b * 8 * d, nb, d, tile);
          } else {
            core::_host_tile_span(kind, qrow, nq, pack.data() + b * 8 * d, nb, d, 0.0f, tile);
          }
          for (int bb = 0; bb < nb; ++bb) {
            const std::int64_t j0 = 8 * (b + bb);
            const unsigned valid = j0 + 8 <= n ? 0xFFu : (1u << (n - j0)) - 1u;
            if (any_stored) {
              // The packed block is the transposed copy of its 8 rows, with stride 8.
              for (int t = 0; t < nq; ++t)
                if (stored[t]) tile[t][bb] = lane_sums(qrow[t], pack.data() + (b + bb) * 8 * d, 8, 0, d, manhattan);
            }
            for (int t = 0; t < nq; ++t) {
              // thresh >= s, false for a NaN s.
              const unsigned bits =
                  static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(limit, tile[t][bb], _CMP_GE_OQ))) & valid;
              if (bits != 0) {
                const std::uint64_t row = static_cast<std::uint64_t>(8 * g + t);
                kept.push_back(row << 32 | static_cast<std::uint64_t>(b + bb) << 8 | bits);
                count[row] += std::popcount(bits);
              }
            }
          }
        }
      }
    }
  };
  const std::int64_t work = per * 8 * 3 * d * n;
  cluster::host::host_cells(
      [&](std::int64_t c) { scan(c * per, std::min(blocks, (c + 1) * per), masks[c]); }, tasks, work);
  for (std::int64_t i = 0; i < n; ++i) out.offsets[i + 1] = out.offsets[i] + count[i];
  out.neighbors.resize(static_cast<std::size_t>(out.offsets[n]));
  cluster::host::host_cells(
      [&](std::int64_t c) {
        for (std::int64_t i = 8 * c * per; i < std::min(n, 8 * (c + 1) * per); ++i) count[i] = out.offsets[i];
        for (const std::uint64_t m : masks[c]) {
          const std::int64_t row = static_cast<std::int64_t>(m >> 32), j0 = 8 * static_cast<std::int64_t>((m >> 8) & 0xFFFFFFu);
          std::int32_t* w = out.neighbors.data() + count[row];
          for (unsigned bits = m & 0xFFu; bits != 0; bits &= bits - 1)
            *w++ = static_cast<std::int32_t>(j0 + std::countr_zero(bits));
          count[row] = w - out.neighbors.data();
        }
        std::vector<std::uint64_t>().swap(masks[c]);
      },
      tasks, list_work(out.offsets[n], tasks));
  return out;
}

// Row lists flattened in row order (each list freed once copied).
EpsNeighborhoods flattened(Rows& rows, std::int64_t n) {
  EpsNeighborhoods out;
  out.offsets.assign(static_cast<std::size_t>(n + 1), 0);
  for (std::int64_t i = 0; i < n; ++i) out.offsets[i + 1] = out.offsets[i] + static_cast<std::int64_t>(rows[i].size());
  out.neighbors.resize(static_cast<std::size_t>(out.offsets[n]));
  for (std::int64_t i = 0; i < n; ++i) {
    std::copy(rows[i].begin(), rows[i].end(), out.neighbors.begin() + out.offsets[i]);
    std::vector<std::int32_t>().swap(rows[i]);
  }
  return out;
}

struct RbcEpsIndex {
  std::int64_t n_landmarks = 0;
  std::vector<float> landmarks;
  std::vector<std::int64_t> group_offsets;
  std::vector<std::int32_t> order;
  std::vector<float> member_dist;
  std::vector<float> radius;
  std::vector<float> sorted_cols;
  std::int64_t stride = 0;
};

RbcEpsIndex host_rbc_build(std::span<const float> X, std::int64_t n, std::int64_t d) {
  RbcEpsIndex ix;
  std::int64_t L = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
  while (L * L > n) --L;
  while ((L + 1) * (L + 1) <= n) ++L;
  L = std::max<std::int64_t>(L, 1);
  ix.n_landmarks = L;
  // Floyd's sampling of L distinct ids, with the SplitMix64 mix of a fixed seed.
  std::vector<std::int64_t> sample;
  for (std::int64_t s = 0; s < L; ++s) {
    const std::int64_t j = n - L + s;
    const std::uint64_t z = core::splitmix64_mix(static_cast<std::uint64_t>(s) * core::kSplitMix64Gamma + 12345u);
    const std::int64_t t = static_cast<std::int64_t>(z % static_cast<std::uint64_t>(j + 1));
    sample.push_back(std::find(sample.begin(), sample.end(), t) != sample.end() ? j : t);
  }
  ix.landmarks.resize(static_cast<std::size_t>(L * d));
  for (std::int64_t q = 0; q < L; ++q)
    std::copy(X.begin() + sample[q] * d, X.begin() + sample[q] * d + d, ix.landmarks.begin() + q * d);
  std::vector<std::int64_t> nearest(static_cast<std::size_t>(n));
  std::vector<float> dist(static_cast<std::size_t>(n));
  cluster::host::host_cells(
      [&](std::int64_t i) {
        float best = 3.4028235e38f;
        std::int64_t at = 0;
        for (std::int64_t q = 0; q < L; ++q) {
          const float d2 = host_eps_dist_sq(X, i * d, ix.landmarks, q * d, d);
          if (best > d2) {
            best = d2;
            at = q;
          }
        }
        nearest[i] = at;
        dist[i] = portable_sqrtf(best);
      },
      n, std::max<std::int64_t>(3 * L * d, 1));
  ix.group_offsets.assign(static_cast<std::size_t>(L + 1), 0);
  for (std::int64_t i = 0; i < n; ++i) ++ix.group_offsets[nearest[i] + 1];
  for (std::int64_t q = 0; q < L; ++q) ix.group_offsets[q + 1] += ix.group_offsets[q];
  std::vector<std::int32_t> bucket_id(static_cast<std::size_t>(n));
  std::vector<float> bucket_dist(static_cast<std::size_t>(n));
  std::vector<std::int64_t> next(ix.group_offsets.begin(), ix.group_offsets.end() - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t p = next[nearest[i]]++;
    bucket_id[p] = static_cast<std::int32_t>(i);
    bucket_dist[p] = dist[i];
  }
  ix.order.resize(static_cast<std::size_t>(n));
  ix.member_dist.resize(static_cast<std::size_t>(n));
  // Ascending distance to the landmark, ties by ascending row id.
  cluster::host::host_cells(
      [&](std::int64_t q) {
        const std::int64_t b = ix.group_offsets[q], e = ix.group_offsets[q + 1];
        for (std::int64_t a = b; a < e; ++a) {
          std::int64_t p = b;
          for (std::int64_t o = b; o < e; ++o)
            if (bucket_dist[o] < bucket_dist[a] || (bucket_dist[o] == bucket_dist[a] && bucket_id[o] < bucket_id[a])) ++p;
          ix.order[p] = bucket_id[a];
          ix.member_dist[p] = bucket_dist[a];
        }
      },
      L, std::max<std::int64_t>(4 * (n / L + 1) * (n / L + 1), 1));
  ix.radius.assign(static_cast<std::size_t>(L), 0.0f);
  for (std::int64_t q = 0; q < L; ++q)
    if (ix.group_offsets[q + 1] > ix.group_offsets[q]) ix.radius[q] = ix.member_dist[ix.group_offsets[q + 1] - 1];
  ix.stride = n + 8;
  ix.sorted_cols.assign(static_cast<std::size_t>(d * ix.stride), 0.0f);
  for (std::int64_t p = 0; p < n; ++p)
    for (std::int64_t k = 0; k < d; ++k) ix.sorted_cols[k * ix.stride + p] = flush(X[ix.order[p] * d + k]);
  return ix;
}

// Ball-cover eps-neighbourhood of row i: landmark balls that can reach the row, and inside a
// group only the blocks the triangle inequality does not rule out.
std::vector<std::int32_t> rbc_row(const RbcEpsIndex& ix, std::span<const float> X, std::int64_t i, std::int64_t d,
                                  float eps_radius) {
  std::vector<float> q(static_cast<std::size_t>(d));
  for (std::int64_t k = 0; k < d; ++k) q[k] = flush(X[i * d + k]);
  const float eps2 = eps_radius * eps_radius;
  std::vector<std::int32_t> out;
  alignas(32) float lanes[8];
  auto scan = [&](std::int64_t p0, std::int64_t p1) {
    for (std::int64_t p = p0; p < p1; p += 8) {
      _mm256_store_ps(lanes, lane_sums(q.data(), ix.sorted_cols.data(), ix.stride, p, d, false));
      for (std::int64_t l = 0; l < 8 && p + l < p1; ++l)
        if (eps2 >= lanes[l]) out.push_back(ix.order[p + l]);
    }
  };
  for (std::int64_t g = 0; g < ix.n_landmarks; ++g) {
    const float d2 = host_eps_dist_sq(X, i * d, ix.landmarks, g * d, d);
    const float reach = eps_radius + ix.radius[g];
    if (!(reach * reach >= d2)) continue;
    const float w = portable_sqrtf(d2);
    const std::int64_t R = ix.group_offsets[g], h = ix.group_offsets[g + 1] - R;
    const std::int64_t full = h / 32, tail = h % 32;
    float prev = w;
    if (tail > 0) {
      scan(R + full * 32, R + h);
      prev = ix.member_dist[R + full * 32];
    }
    for (std::int64_t b = full - 1; b >= 0; --b) {
      if (w - prev > eps_radius) break;
      scan(R + b * 32, R + b * 32 + 32);
      prev = ix.member_dist[R + b * 32];
    }
  }
  return out;
}

}  // namespace

EpsNeighborhoods host_brute_neighborhoods(std::span<const float> xs, std::int64_t n, std::int64_t d,
                                          std::int64_t metric, float thresh) {
  if (metric != PRECOMPUTED) return tiled_neighbors(xs, n, d, metric == L1, thresh);
  Rows rows(static_cast<std::size_t>(n));
  cluster::host::host_cells(
      [&](std::int64_t i) {
        for (std::int64_t j = 0; j < n; ++j)
          if (thresh >= xs[i * n + j]) rows[i].push_back(static_cast<std::int32_t>(j));
      },
      n, 3 * d * n);
  return flattened(rows, n);
}

float host_eps_dist_sq(std::span<const float> a, std::int64_t ao, std::span<const float> b, std::int64_t bo,
                       std::int64_t d) {
  float s = 0.0f;
  for (std::int64_t k = 0; k < d; ++k) {
    const float delta = flush(flush(a[ao + k]) - flush(b[bo + k]));
    s = flush(std::fma(delta, delta, s));
  }
  return s;
}

float host_weighted_degree(std::span<const std::int32_t> ids, std::span<const float> weights, bool by_id) {
  std::array<float, 128> lanes{};
  for (std::size_t p = 0; p < ids.size(); ++p) {
    float& lane = lanes[by_id ? ids[p] % 128 : p % 128];
    lane = flush(lane + flush(weights[ids[p]]));
  }
  return decomposition::host::host_halving_sum(lanes);
}

namespace {

// Rows in at most 1024 ranges of `per` rows for the parallel parts of the propagation.
struct RowRanges {
  std::int64_t count, per;
  explicit RowRanges(std::int64_t n) : count(std::min<std::int64_t>(n, 1024)), per((n + count - 1) / count) {}
};

// True when a propagation pass from these labels would change no core label: every core row's
// core neighbours carry its own label. (At the first core row, in pass order, whose list holds
// a core row of another label, the pass pushes to it or pulls from it; until then no core label
// moves.) Read only.
bool pass_would_settle(std::span<const std::int32_t> labels, std::span<const std::int64_t> offsets,
                       std::span<const std::int32_t> neighbors, std::span<const std::uint8_t> core, std::int64_t n) {
  const RowRanges rr(n);
  std::vector<std::uint8_t> moved(static_cast<std::size_t>(rr.count), 0);
  cluster::host::host_cells(
      [&](std::int64_t c) {
        for (std::int64_t i = c * rr.per; i < std::min(n, (c + 1) * rr.per); ++i) {
          if (!core[i]) continue;
          for (std::int64_t p = offsets[i]; p < offsets[i + 1]; ++p) {
            const std::int32_t j = neighbors[p];
            if (core[j] && labels[j] != labels[i]) {
              moved[c] = 1;
              return;
            }
          }
        }
      },
      rr.count, list_work(offsets[n], rr.count));
  return std::find(moved.begin(), moved.end(), 1) == moved.end();
}

// The pass that pass_would_settle foresees: core labels stay, so every other row ends at the
// least of its own label, the labels of the core rows in its list (its pulls) and the labels of
// the core rows whose lists hold it (their pushes), whatever the order they come in.
void settling_pass(std::span<std::int32_t> labels, std::span<const std::int64_t> offsets,
                   std::span<const std::int32_t> neighbors, std::span<const std::uint8_t> core, std::int64_t n) {
  const RowRanges rr(n);
  // Other rows pull in place (reading core labels only); core rows' pushes are gathered per
  // range and applied here afterwards.
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> pushes(static_cast<std::size_t>(rr.count));
  cluster::host::host_cells(
      [&](std::int64_t c) {
        for (std::int64_t i = c * rr.per; i < std::min(n, (c + 1) * rr.per); ++i) {
          std::int32_t v = labels[i];
          for (std::int64_t p = offsets[i]; p < offsets[i + 1]; ++p) {
            const std::int32_t j = neighbors[p];
            if (core[i] && !core[j]) pushes[c].emplace_back(j, v);
            if (!core[i] && core[j] && labels[j] < v) v = labels[j];
          }
          if (!core[i]) labels[i] = v;
        }
      },
      rr.count, list_work(offsets[n], rr.count));
  for (const auto& list : pushes)
    for (const auto& [j, v] : list) labels[j] = std::min(labels[j], v);
}

}  // namespace

std::int64_t host_weak_cc(std::span<std::int32_t> labels, std::span<const std::int64_t> offsets,
                          std::span<const std::int32_t> neighbors, std::span<const std::uint8_t> core, std::int64_t n,
                          std::int64_t max_iterations) {
  for (std::int64_t i = 0; i < n; ++i) labels[i] = core[i] ? static_cast<std::int32_t>(i + 1) : kUnlabelled;
  std::int64_t budget = std::max<std::int64_t>(max_iterations, 0), passes = 0;
  while (true) {
    if (budget == 0) {
      throw Refusal("weak_cc_batched: label propagation did not converge in " + std::to_string(max_iterations) +
                    " passes. Under identical a truncated propagation is refused rather than returned: its labels are "
                    "a snapshot of the atomic order on THIS machine, not a function of the graph. Raise "
                    "max_iterations.");
    }
    // The last pass, which changes no core label, runs in parallel; the others in row order.
    if (pass_would_settle(labels, offsets, neighbors, core, n)) {
      settling_pass(labels, offsets, neighbors, core, n);
      return passes + 1;
    }
    // The steps written without branches on the labels: a core row stores its label into
    // every neighbour whose label is larger (and the unchanged label into the others), and a
    // row pulls a smaller label from a core neighbour; a neighbour it just lowered holds its
    // own label and is never pulled from.
    bool changed = false;
    for (std::int64_t i = 0; i < n; ++i) {
      std::int32_t v = labels[i];
      bool lowered = false;
      const std::int64_t b = offsets[i], e = offsets[i + 1];
      if (core[i]) {
        for (std::int64_t p = b; p < e; ++p) {
          const std::int32_t j = neighbors[p];
          const std::int32_t lj = labels[j];
          const bool cj = core[j] != 0, push = v < lj, pull = cj && lj < v;
          labels[j] = push ? v : lj;
          changed = changed || (push && cj);
          v = pull ? lj : v;
          lowered = lowered || pull;
        }
      } else {
        for (std::int64_t p = b; p < e; ++p) {
          const std::int32_t j = neighbors[p];
          const std::int32_t lj = labels[j];
          const bool pull = core[j] != 0 && lj < v;
          v = pull ? lj : v;
          lowered = lowered || pull;
        }
      }
      if (lowered) {
        labels[i] = std::min(labels[i], v);
        if (core[i]) changed = true;
      }
    }
    ++passes;
    --budget;
    if (!changed) return passes;
  }
}

void host_make_monotonic(std::span<std::int32_t> labels, std::int64_t n) {
  std::vector<std::int32_t> rank(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t i = 0; i < n; ++i)
    if (labels[i] != kUnlabelled) rank[labels[i]] = 1;  // raw label t + 1 present
  std::int32_t running = 0;
  for (std::int64_t t = 1; t <= n; ++t) {
    const std::int32_t present = rank[t];
    rank[t] = running;
    running += present;
  }
  for (std::int64_t i = 0; i < n; ++i) labels[i] = labels[i] == kUnlabelled ? -1 : rank[labels[i]];
}

DbscanResult host_dbscan_fit(std::span<const float> X, std::int64_t n, std::int64_t d, double eps,
                             std::int64_t min_samples, std::int64_t max_iterations, std::int64_t eps_nn_method,
                             std::int64_t metric, std::span<const float> weights, bool has_weights) {
  if (max_iterations <= 0) max_iterations = n + 1;
  const float thresh = metric == DBSCAN_METRIC_L2 ? static_cast<float>(eps * eps)
                       : metric == COSINE        ? static_cast<float>(2.0 * eps)
                                                 : static_cast<float>(eps);
  const float eps_radius = static_cast<float>(eps);
  if (n < 1 || d < 1) {
    throw Refusal("dbscan_fit needs n_samples and n_features >= 1: got " + std::to_string(n) + ", " +
                  std::to_string(d));
  }
  if (!(eps > 0.0)) throw Refusal("dbscan_fit needs eps > 0, got " + fmt_f64(eps));
  if (min_samples < 1) throw Refusal("dbscan_fit needs min_samples >= 1, got " + std::to_string(min_samples));
  if (eps_nn_method != 0 && eps_nn_method != 1) {
    throw Refusal("dbscan_fit: eps_nn_method must be EPS_NN_RBC (1) or EPS_NN_BRUTE_FORCE (0), got " +
                  std::to_string(eps_nn_method));
  }
  if (metric < 0 || metric > 3) {
    throw Refusal("dbscan_fit: metric must be DBSCAN_METRIC_L2 (0), L1 (1), COSINE (2) or PRECOMPUTED (3), got " +
                  std::to_string(metric));
  }
  if (metric == PRECOMPUTED && d != n) {
    throw Refusal("dbscan_fit: metric='precomputed' needs the n x n distance matrix, got " + std::to_string(n) +
                  " x " + std::to_string(d));
  }
  const std::int64_t limit = n <= 2147483647 ? 2147483647 / n : 0;
  const bool rbc = eps_nn_method == EPS_NN_RBC && d <= limit;
  if (rbc && metric != DBSCAN_METRIC_L2) {
    throw Refusal("dbscan: metric code " + std::to_string(metric) +
                  " is served by the BRUTE_FORCE arm only. The ball cover's landmark radii and its triangle-inequality "
                  "bounds are computed as Euclidean distances in neighbors/impl/ball_cover/ (common eps_dist_sq; "
                  "registers:280, :422, :547), so an L1 query needs an L1 index that lane has not built yet. Pass "
                  "algorithm='brute'.");
  }
  if (!rbc && (n > 46340 || n * n >= 2147483647)) {
    throw Refusal("An overflow occurred with the current choice of precision and the number of samples. (Max allowed "
                  "batch size is " + std::to_string(limit) + ", but was " + std::to_string(n) + ").");
  }
  if (has_weights && static_cast<std::int64_t>(weights.size()) != n) {
    throw Refusal("dbscan_fit: sample_weight holds " + std::to_string(weights.size()) + " values, n_samples is " +
                  std::to_string(n));
  }
  std::vector<float> degree(has_weights ? static_cast<std::size_t>(n) : 0, 0.0f);
  EpsNeighborhoods nb;
  if (rbc) {
    Rows rows(static_cast<std::size_t>(n));
    const RbcEpsIndex ix = host_rbc_build(X, n, d);
    const std::int64_t L = ix.n_landmarks;
    cluster::host::host_cells(
        [&](std::int64_t i) {
          rows[i] = rbc_row(ix, X, i, d, eps_radius);
          if (has_weights) degree[i] = host_weighted_degree(rows[i], weights, true);
        },
        n, 8 * d * (std::max<std::int64_t>(L, 1) + 64));
    nb = flattened(rows, n);
  } else {
    const std::vector<float> xs = metric == COSINE ? core::cosine_unit_rows(X, n, d, "dbscan_fit")
                                                   : std::vector<float>(X.begin(), X.begin() + n * d);
    nb = host_brute_neighborhoods(xs, n, d, metric, thresh);
    if (has_weights) {
      cluster::host::host_cells(
          [&](std::int64_t i) {
            const std::int64_t b = nb.offsets[i], e = nb.offsets[i + 1];
            degree[i] = host_weighted_degree(
                std::span<const std::int32_t>(nb.neighbors.data() + b, static_cast<std::size_t>(e - b)), weights, true);
          },
          n, list_work(nb.offsets[n], n));
    }
  }
  const std::vector<std::int64_t>& offsets = nb.offsets;
  const std::vector<std::int32_t>& neighbors = nb.neighbors;
  DbscanResult r;
  r.core.assign(static_cast<std::size_t>(n), 0);
  const float min_w = static_cast<float>(min_samples);
  for (std::int64_t i = 0; i < n; ++i)
    r.core[i] = has_weights ? (degree[i] >= min_w ? 1 : 0) : (offsets[i + 1] - offsets[i] >= min_samples ? 1 : 0);
  r.labels.assign(static_cast<std::size_t>(n), kUnlabelled);
  r.passes = host_weak_cc(r.labels, offsets, neighbors, r.core, n, max_iterations);
  host_make_monotonic(r.labels, n);
  return r;
}

}  // namespace deruzo::dbscan::host
