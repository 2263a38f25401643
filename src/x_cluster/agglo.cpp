/*
 * Builds a merge tree by repeatedly joining the closest pair of live clusters in a full distance
 * matrix. Distances come from the caller or from the slot store, and optional edges restrict which
 * pairs may join. Each row caches its nearest live column to the right, so finding the next pair
 * takes one pass over the rows. A merge keeps the lower slot, retires the higher one, rewrites the
 * kept slot's distances in both triangles, and then repairs just the caches it may have made
 * stale.
 */
#include "x_cluster/agglo.hpp"

#include <immintrin.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"

namespace deruzo::x_cluster::agglo {

using host::host_ops::HostOps;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

[[noreturn]] void refuse(const char* what) { throw Refusal(std::string("AgglomerativeClustering: ") + what); }

// A connectivity coordinate: truncated toward zero; NaN, infinities and values past int64
// fall outside every range.
struct Coord {
  bool ok;
  std::int64_t v;
};
Coord coord(float f) {
  // The negated comparison also catches NaN, and it must come before the cast, which is undefined
  // for values that do not fit.
  if (!(std::fabs(f) < 0x1p63f)) return {false, 0};
  return {true, static_cast<std::int64_t>(f)};
}
// Two unusable coordinates do not count as equal, so a pair of NaNs is not skipped as a self-loop
// and reaches the range check.
bool same(Coord a, Coord b) { return a.ok && b.ok && a.v == b.v; }
// The unsigned cast turns a negative value into a huge one, so a single comparison checks both
// ends of the range.
bool inside(Coord a, std::int64_t n) { return a.ok && static_cast<std::uint64_t>(a.v) < static_cast<std::uint64_t>(n); }

// The per-row state of the merge loop.
struct Rows {
  std::int64_t n;
  float* dist;
  const std::uint8_t* conn;  // null without connectivity
  std::vector<std::uint8_t> active;
  std::vector<float> penalty;
  std::vector<std::int64_t> best_col;
  std::vector<float> best_dist;

  // The first live (and connected) column right of i at the strict minimum.
  void row_min(std::int64_t i) {
    std::int64_t best = -1;
    float bestv = kInf;
    const float* row = dist + i * n;
    for (std::int64_t c = i + 1; c < n; ++c) {
      if (!active[c] || (conn && !conn[i * n + c])) continue;
      // The first candidate is taken whatever its distance, even infinity, so -1 means that no
      // candidate exists. Later ones must be strictly smaller, which gives ties to the lowest
      // column.
      if (best < 0 || bestv > row[c]) {
        best = c;
        bestv = row[c];
      }
    }
    best_col[i] = best;
    best_dist[i] = bestv;
  }

  // row_min without connectivity: the minimum of max(penalty, dist) eight columns at a
  // time, then its first live column; a NaN or an all-dead row takes the exact scan.
  void row_min_open(std::int64_t i) {
    if (i >= n - 1) {
      best_col[i] = -1;
      best_dist[i] = kInf;
      return;
    }
    const float* row = dist + i * n;
    const float* pen = penalty.data();
    __m256 vmin = _mm256_set1_ps(kInf);
    __m256 nan = _mm256_setzero_ps();
    std::int64_t c = i + 1;
    for (; c + 8 <= n; c += 8) {
      const __m256 dv = _mm256_loadu_ps(row + c);
      nan = _mm256_or_ps(nan, _mm256_cmp_ps(dv, dv, _CMP_UNORD_Q));
      // The maximum leaves a live column's distance as it is and lifts a retired column to
      // infinity, so no separate mask is needed.
      vmin = _mm256_min_ps(vmin, _mm256_max_ps(_mm256_loadu_ps(pen + c), dv));
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, vmin);
    float v = kInf;
    for (float l : lanes) v = l < v ? l : v;
    bool any_nan = _mm256_movemask_ps(nan) != 0;
    for (; c < n; ++c) {
      any_nan = any_nan || std::isnan(row[c]);
      const float m = pen[c] > row[c] ? pen[c] : row[c];
      v = m < v ? m : v;
    }
    // An infinite minimum can mean that all columns are retired or that live ones are infinitely
    // far; row_min tells these apart.
    if (any_nan || v == kInf) return row_min(i);
    // A finite v came from some live column, so this search ends before n. The active test skips
    // retired columns that still hold an equal old distance.
    for (c = i + 1; c < n; ++c) {
      if (active[c] && row[c] == v) break;
    }
    best_col[i] = c;
    best_dist[i] = row[c];
  }

  void rescan(std::int64_t i) { conn ? row_min(i) : row_min_open(i); }
};

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point a, Clock::time_point b) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) / 1000000.0;
}

}  // namespace

// Breadth-first search from each unlabelled row. A row is labelled when it is queued, not when it
// is visited, so it enters the queue once. The queue grows while it is being read, hence the loop
// by index.
std::int64_t _components(const std::vector<std::uint8_t>& conn, std::int64_t n, std::vector<std::int64_t>& labels) {
  labels.assign(static_cast<std::size_t>(n), -1);
  std::int64_t count = 0;
  std::vector<std::int64_t> queue;
  for (std::int64_t s = 0; s < n; ++s) {
    if (labels[s] >= 0) continue;
    labels[s] = count;
    queue.assign(1, s);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::int64_t u = queue[q];
      for (std::int64_t v = 0; v < n; ++v) {
        if (conn[u * n + v] && labels[v] < 0) {
          labels[v] = count;
          queue.push_back(v);
        }
      }
    }
    ++count;
  }
  return count;
}

MergeRecord agglo_tree(HostOps& ops, const std::vector<float>& x, std::int64_t n, std::int64_t d,
                       std::int64_t linkage, std::int64_t metric, float p, const std::vector<float>& y,
                       std::int64_t edge_count, std::int64_t n_merges, std::int64_t edge_format) {
  if (n - 1 <= 0) refuse("at least two samples are needed");
  if (n_merges < 0 || n_merges > n - 1) refuse("n_merges must be in [0, n - 1]");
  // Ward works on squared distances throughout the loop; roots are taken only for comparing
  // components and for the recorded distances.
  const bool ward = linkage == 0;
  const std::int64_t nn = n * n;

  // The distance matrix, both triangles.
  std::vector<float> own;
  float* dist = nullptr;
  if (metric == 5) {
    own.assign(static_cast<std::size_t>(nn), 0.0f);
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = i + 1; j < n; ++j) {
        const float v = x[i * n + j];
        // A negative zero passes, since only negative values other than zero are refused.
        if (!std::isfinite(v) || (std::signbit(v) && v != 0.0f)) {
          refuse("a precomputed distance matrix must be finite and non-negative");
        }
        own[i * n + j] = own[j * n + i] = v;
      }
    }
    dist = own.data();
  } else {
    const std::int64_t xs = ops.put(x);
    const std::int64_t ds = ops.zeros(nn);
    if (metric < 0) {
      ops.sqdist(xs, n, xs, n, d, ds);
      if (!ward) ops.sqrt(ds, nn);
    } else {
      ops.pdist(xs, n, xs, n, d, p, metric, ds);
    }
    // The merge loop writes into this matrix, so the slot holds merged distances afterwards, not
    // the original ones.
    dist = ops._fp(ds);
  }

  MergeRecord rec;
  std::vector<std::uint8_t> conn;
  if (edge_count >= 0) {
    conn.assign(static_cast<std::size_t>(nn), 0);
    const std::int64_t m = edge_count;
    for (std::int64_t e = 0; e < m; ++e) {
      Coord r{}, c{};
      if (edge_format == 2) {
        r = coord(y[e]);
        c = coord(y[m + e]);
        // Self-loops and zero weights are dropped before the range check, so an entry such as (n,
        // n) is ignored here, whereas the pair format refuses it.
        if (same(r, c) || y[2 * m + e] == 0.0f) continue;
        if (!inside(r, n) || !inside(c, n)) refuse("a connectivity edge is outside [0, n)");
      } else if (edge_format == 1) {
        if (y[e] == 0.0f) continue;
        // With n = 4, entry 6 is row 1, column 2. The row can reach n only when edge_count exceeds
        // n * n.
        r = {true, e / n};
        c = {true, e - r.v * n};
        if (r.v >= n) refuse("a connectivity edge is outside [0, n)");
        if (r.v == c.v) continue;
      } else {
        r = coord(y[2 * e]);
        c = coord(y[2 * e + 1]);
        if (!inside(r, n) || !inside(c, n)) refuse("a connectivity edge is outside [0, n)");
        if (r.v == c.v) continue;
      }
      conn[r.v * n + c.v] = conn[c.v * n + r.v] = 1;
    }
    std::vector<std::int64_t> comp;
    const std::int64_t count = _components(conn, n, comp);
    // Stored before the joins below, which leave the graph connected.
    rec.n_components = count;
    if (count >= 2) {
      // Join every pair of components by its closest pair of rows.
      std::vector<std::vector<std::int64_t>> members(static_cast<std::size_t>(count));
      for (std::int64_t i = 0; i < n; ++i) members[comp[i]].push_back(i);
      // Every pair of components gets one edge, so three components gain three. Membership stays
      // as first computed, and the added edges do not affect later pairs.
      for (std::int64_t b = 1; b < count; ++b) {
        for (std::int64_t a = 0; a < b; ++a) {
          std::int64_t bp = -1, bq = -1;
          float bv = 0.0f;
          for (std::int64_t pp : members[b]) {
            for (std::int64_t q : members[a]) {
              const float v = ward ? checks::numerics::portable_sqrtf(dist[pp * n + q]) : dist[pp * n + q];
              // Strict comparison: among equally close pairs the first one visited is linked.
              if (bp < 0 || bv > v) {
                bp = pp;
                bq = q;
                bv = v;
              }
            }
          }
          conn[bp * n + bq] = conn[bq * n + bp] = 1;
        }
      }
    }
  }

  const char* phases_env = std::getenv("DERUZO_XC_PHASES");
  const bool timed = phases_env != nullptr && std::strcmp(phases_env, "1") == 0;
  const auto t_start = Clock::now();

  // Rows keeps pointers into dist and conn, so conn must not be resized from here on. Edges added
  // through conn during the loop are seen through rows.conn and cn.
  Rows rows{n, dist, conn.empty() ? nullptr : conn.data(), std::vector<std::uint8_t>(n, 1),
            std::vector<float>(n, -kInf), std::vector<std::int64_t>(n, -1), std::vector<float>(n, kInf)};
  std::vector<std::int64_t> cluster_id(static_cast<std::size_t>(n));
  std::vector<float> size(static_cast<std::size_t>(n), 1.0f);
  for (std::int64_t r = 0; r < n; ++r) cluster_id[r] = r;
  for (std::int64_t r = 0; r < n; ++r) rows.rescan(r);
  auto t_prev = Clock::now();
  const double init_ms = ms_since(t_start, t_prev);
  double argmin_ms = 0, lw_ms = 0, rescan_ms = 0;
  const std::uint8_t* cn = rows.conn;

  for (std::int64_t t = 0; t < n_merges; ++t) {
    std::int64_t i = -1;
    for (std::int64_t r = 0; r < n; ++r) {
      if (!rows.active[r] || rows.best_col[r] < 0) continue;
      // The lowest row wins ties. Since cached columns lie to the right of their row, j is greater
      // than i.
      if (i < 0 || rows.best_dist[i] > rows.best_dist[r]) i = r;
    }
    if (i < 0) refuse("no connected pair is left to merge");
    const std::int64_t j = rows.best_col[i];
    const float dij = dist[i * n + j];
    if (timed) {
      const auto now = Clock::now();
      argmin_ms += ms_since(t_prev, now);
      t_prev = now;
    }
    rec.children.push_back(static_cast<std::int32_t>(std::min(cluster_id[i], cluster_id[j])));
    rec.children.push_back(static_cast<std::int32_t>(std::max(cluster_id[i], cluster_id[j])));
    rec.distances.push_back(ward ? checks::numerics::portable_sqrtf(dij) : dij);

    const float ni = size[i], nj = size[j], nij = flush(ni + nj), dp = flush(dij);
    // Recomputes the distance from the merged cluster to each other live cluster k while the old
    // sizes and both old rows are still in place.
    for (std::int64_t k = 0; k < n; ++k) {
      if (!rows.active[k] || k == i || k == j) continue;
      const float dik = dist[i * n + k], djk = dist[j * n + k];
      const float dikf = flush(dik), djkf = flush(djk);
      const bool ci = cn && cn[i * n + k], cj = cn && cn[j * n + k];
      float v = 0.0f;
      // Without an edge from i or j to k the merged pair stays unconnected, so its distance is not
      // needed. Ward updates it anyway, because its formula uses both distances even when only one
      // side is connected.
      if (cn && !ward && !ci && !cj) continue;
      if (cn && !ward && ci != cj) {
        v = ci ? dik : djk;
      } else if (ward) {
        const float nk = size[k];
        const float a = flush(dikf * flush(nk + ni)), b = flush(djkf * flush(nk + nj));
        // For single points at 0, 2 and 5, joining the first two gives (2 * 25 + 2 * 9 - 4) / 3,
        // about 21.33, as the new squared distance to the third.
        const float num = flush(flush(a + b) - flush(nk * dp)), den = flush(nk + nij);
        const float q = flush(num / den);
        // Rounding in the subtraction could leave a small negative value, which would break the
        // later square root.
        v = q > 0.0f ? q : 0.0f;
      } else if (linkage == 1) {
        v = djk <= dik ? dik : djk;
      } else if (linkage == 3) {
        v = dik <= djk ? dik : djk;
      } else {
        // A mean weighted by size: sizes 2 and 1 with distances 3 and 6 give 12 / 3 = 4.
        v = flush(flush(flush(ni * dikf) + flush(nj * djkf)) / nij);
      }
      dist[i * n + k] = dist[k * n + i] = v;
      // The merged cluster inherits the edges of both parts.
      if (ci || cj) conn[i * n + k] = conn[k * n + i] = 1;
    }
    if (timed) {
      const auto now = Clock::now();
      lw_ms += ms_since(t_prev, now);
      t_prev = now;
    }

    // Slot j must be retired before any rescan, or it could be chosen again. Slot i now stands for
    // node n + t: with n = 4 the first merge creates node 4.
    rows.active[j] = 0;
    rows.best_col[j] = -1;
    size[i] = ni + nj;
    cluster_id[i] = n + t;
    rows.penalty[j] = kInf;
    rows.rescan(i);
    // Rows from j onwards look only at columns beyond j, which this merge did not change, so their
    // caches still hold.
    for (std::int64_t k = 0; k < j; ++k) {
      if (!rows.active[k] || k == i) continue;
      const std::int64_t bc = rows.best_col[k];
      // The cached column was retired or its distance may have grown, so only a full scan can find
      // the new minimum.
      if (bc == i || bc == j) {
        rows.rescan(k);
      } else if (k < i && (!cn || cn[k * n + i])) {
        const float v = dist[k * n + i];
        // Otherwise only the distance to i is new, and one comparison is enough. On a tie the
        // lower column wins, as in a full scan; bc is -1 when row k had no connected candidate
        // until i inherited an edge to it.
        if (bc < 0 || rows.best_dist[k] > v || (rows.best_dist[k] == v && i < bc)) {
          rows.best_col[k] = i;
          rows.best_dist[k] = v;
        }
      }
    }
    if (timed) {
      const auto now = Clock::now();
      rescan_ms += ms_since(t_prev, now);
      t_prev = now;
    }
  }
  if (timed) {
    const std::string line = "XCPHASE agglo.loop init_ms=" + fmt_f64(init_ms) + " argmin_ms=" + fmt_f64(argmin_ms) +
                             " lance_williams_ms=" + fmt_f64(lw_ms) + " rescan_ms=" + fmt_f64(rescan_ms) + "\n";
    // Goes straight to descriptor 1 in one call, bypassing the C and C++ stream buffers.
    [[maybe_unused]] const auto w = ::write(1, line.data(), line.size());
  }
  return rec;
}

}  // namespace deruzo::x_cluster::agglo
