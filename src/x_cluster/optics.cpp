/*
 * Turns samples or precomputed distances into a reachability ordering, then cuts it into labels.
 * Control enters at optics_entry, which fills one n × n distance slot, takes core distances from
 * it, lets the ordering cell write its slots and copies them out. The radius cut walks the
 * ordering directly; the ξ cut first rearranges reachability and predecessors by plot position for
 * xi_clusters. Two index spaces meet here: the plot arrays go by position, while the returned
 * distances, predecessors and labels go by sample. Steepness tests go through le_scaled, which
 * settles ties from the rounding error of the product.
 */
#include "x_cluster/optics.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "cluster/host/host_cells.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::x_cluster::optics {

using host::host_ops::HostOps;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

bool subnormal(float v) { return v != 0.0f && (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) == 0; }

struct Area {
  std::int64_t s, e;
  bool down;
};

// The ξ extraction over the plot r (n + 1 values, r[n] = +inf) and the predecessor
// positions q (-1 where the predecessor comes later or there is none); returns the
// clusters as (start, end) pairs and writes each position's label.
std::vector<std::int32_t> xi_clusters(const std::vector<float>& r, const std::vector<std::int64_t>& q,
                                      std::int64_t n, float c, std::int64_t min_samples,
                                      std::int64_t min_cluster_size, bool correction,
                                      std::vector<std::int32_t>& pos_label) {
  std::vector<char> sdown(n), sup(n), upward(n), downward(n);
  for (std::int64_t k = 0; k < n; ++k) {
    const float a = r[k], b = r[k + 1];
    // Two infinities or two zeros would pass le_scaled in both directions, so without this test a
    // flat run at those values would count as steep.
    const bool valid = (a != kInf || b != kInf) && (a != 0.0f || b != 0.0f);
    sdown[k] = valid && le_scaled(b, c, a);
    sup[k] = valid && le_scaled(a, c, b);
    upward[k] = b > a;
    downward[k] = a > b;
  }
  // Where a steep area that starts at k (down when steep down there) ends: before the first
  // stop of its kind after k, at its last steep position.
  auto area_end = [&](std::int64_t k) {
    const bool down = sdown[k];
    const auto& steep = down ? sdown : sup;
    const auto& against = down ? upward : downward;  // boundary = steep or against
    std::int64_t last_boundary = k, end = k;  // k itself is steep, so a boundary
    for (std::int64_t t = k + 1; t < n; ++t) {
      const bool boundary = steep[t] || against[t];
      // A non-steep step against the direction ends the area at once; other non-steep steps are
      // tolerated for min_samples positions. With min_samples = 2 and steep steps at 3 and 6,
      // steps 4 and 5 are bridged and the end is 6; were 6 gentle too, 6 - 3 > 2 would stop the
      // scan and the end stays 3.
      if (boundary ? !steep[t] : t - last_boundary > min_samples) break;
      if (steep[t]) end = t;
      if (boundary) last_boundary = t;
    }
    return end;
  };
  std::vector<Area> areas;
  for (std::int64_t k = 0; k < n;) {
    if (!sdown[k] && !sup[k]) {
      ++k;
      continue;
    }
    const std::int64_t e = area_end(k);
    areas.push_back({k, e, static_cast<bool>(sdown[k])});
    k = e + 1;
  }
  const std::int64_t na = static_cast<std::int64_t>(areas.size());
  std::vector<float> mib(static_cast<std::size_t>(na));
  for (std::int64_t i = 0; i < na; ++i) {
    // The largest plot value from the previous area's end to this area's start.
    const std::int64_t lo = i == 0 ? 0 : areas[i - 1].e + 1;
    float m = r[lo];
    for (std::int64_t k = lo + 1; k <= areas[i].s; ++k) m = r[k] > m ? r[k] : m;
    mib[i] = m;
  }

  std::vector<std::int32_t> clusters;
  std::vector<std::int64_t> group;  // up area of each cluster
  for (std::int64_t u = 0; u < na; ++u) {
    if (areas[u].down) continue;
    const std::int64_t su = areas[u].s, eu = areas[u].e;
    // The value just after the last steep rise; for eu = n - 1 this reads the extra entry r[n], so
    // r must hold n + 1 values.
    const float e_val = r[eu + 1];
    float m = mib[u];
    for (std::int64_t dn = u - 1; dn >= 0; --dn) {
      if (!areas[dn].down) {
        m = mib[dn] > m ? mib[dn] : m;
        continue;
      }
      const std::int64_t sd = areas[dn].s, ed = areas[dn].e;
      const float dmax = r[sd];
      const float mm = m;
      m = mib[dn] > m ? mib[dn] : m;  // for the earlier down areas, this one lies in between
      // The valley between both areas must lie below both rims by the factor c. An infinite mm is
      // rejected first because le_scaled accepts everything against an infinite rim.
      if (mm == kInf || !le_scaled(mm, c, dmax)) continue;
      if (!le_scaled(mm, c, e_val)) continue;
      std::int64_t s = sd, e = eu;
      // Level the two rims: the higher side is trimmed until it meets the lower one. With c = 0.9,
      // a down area 10, 8, 3 from position 0 and e_val = 4, the test 4 <= 9 holds, r[2] = 3 is the
      // first value <= 4, and s becomes 1.
      if (le_scaled(e_val, c, dmax)) {
        s = ed;
        for (std::int64_t k = sd + 1; k <= ed; ++k) {
          if (r[k] <= e_val) {
            s = k - 1;
            break;
          }
        }
      } else if (le_scaled(dmax, c, e_val)) {
        e = su;
        for (std::int64_t j = eu - 1; j >= su; --j) {
          if (r[j] <= dmax) {
            e = j + 1;
            break;
          }
        }
      }
      if (correction) {
        if (s >= e) continue;
        std::int64_t found = -1;
        // Pull the end back to the last position that is lower than the start or whose predecessor
        // lies at or after s. A q of -1 cannot match, since s >= 0.
        for (std::int64_t t = e; t >= s + 1; --t) {
          if (r[t] < r[s] || q[t] >= s) {
            found = t;
            break;
          }
        }
        if (found < 0) continue;
        e = found;
      }
      // The correction may have moved e in front of the up area, so the end is checked again here
      // along with the size.
      if (e < su || e - s + 1 < min_cluster_size || s > ed) continue;
      clusters.push_back(static_cast<std::int32_t>(s));
      clusters.push_back(static_cast<std::int32_t>(e));
      group.push_back(u);
    }
  }

  // Labels: the first cluster of each up area's group, when it starts after the last
  // labelled range, takes the next label.
  pos_label.assign(static_cast<std::size_t>(n), -1);
  std::int32_t next_label = 0;
  std::int64_t labelled_end = -1;
  for (std::size_t t = 0; t < group.size(); ++t) {
    // Down areas are visited from nearest to farthest, so a group's first entry belongs to its
    // nearest accepted one. Groups starting with (2, 5), (0, 8) and (7, 9) give label 0 to 2..5,
    // skip (0, 8) and give label 1 to 7..9; skipped pairs are still returned.
    if (t > 0 && group[t] == group[t - 1]) continue;
    const std::int64_t s = clusters[2 * t], e = clusters[2 * t + 1];
    if (t > 0 && s <= labelled_end) continue;
    for (std::int64_t k = s; k <= e; ++k) pos_label[k] = next_label;
    ++next_label;
    labelled_end = e;
  }
  return clusters;
}

}  // namespace

// When p equals x, the sign of the fma residual tells whether the exact product lies above or
// below x; a subnormal residual of either sign counts as zero. An infinite p returns early because
// its residual would be useless.
bool le_scaled(float x, float c, float y) {
  const float yf = flush(y);
  const float p = flush(c * yf);
  const float res = std::fma(c, yf, -p);
  return p == kInf || p > x || (!(x > p) && (res >= 0.0f || subnormal(res)));
}

out::ClusterOut optics_entry(HostOps& ops, const std::vector<float>& x, const std::vector<std::int64_t>& ints,
                             const std::vector<double>& floats) {
  const std::int64_t n = ints[0], d = ints[1], min_samples = ints[2], method = ints[4];
  const std::int64_t metric = ints.size() >= 7 ? ints[6] : -1;
  const float p = floats.size() >= 4 ? static_cast<float>(floats[3]) : 2.0f;
  const std::size_t need_ints = method == 0 ? 6 : 5, need_floats = method == 0 ? 2 : 3;
  if (ints.size() < need_ints) {
    throw Refusal("x_cluster entry 6: ints must hold at least " + std::to_string(need_ints) + " values, got " +
                  std::to_string(ints.size()));
  }
  if (floats.size() < need_floats) {
    throw Refusal("x_cluster entry 6: floats must hold at least " + std::to_string(need_floats) + " values, got " +
                  std::to_string(floats.size()));
  }
  const std::int64_t nn = n * n;
  const std::int64_t data = ops.put(x);
  std::int64_t dist = data;
  if (metric == 5) {
    float* v = ops._fp(data);
    for (std::int64_t t = 0; t < nn; ++t) {
      // The negated comparison also catches NaN, which a plain v[t] < 0 would let through.
      if (!(v[t] >= 0.0f)) throw Refusal("OPTICS: a precomputed distance matrix must be non-negative");
    }
    cluster::host::host_cells(
        [&](std::int64_t lo, std::int64_t hi) {
          for (std::int64_t t = lo; t < hi; ++t) v[t] = flush(v[t]);
        },
        nn, 1);
  } else {
    dist = ops.zeros(nn);
    if (metric < 0) {
      ops.sqdist(data, n, data, n, d, dist);
      ops.sqrt(dist, nn);
    } else {
      ops.pdist(data, n, data, n, d, p, metric, dist);
    }
  }
  const std::int64_t core = ops.zeros(n);
  ops.kth(dist, n, n, min_samples, core);
  const std::int64_t ordering = ops.zeros_i(n), reach = ops.zeros(n), pred = ops.zeros_i(n);
  ops.optics_order(dist, core, n, static_cast<float>(floats[0]), ordering, reach, pred);

  out::ClusterOut out;
  out.f32_arrays.resize(2);
  out.i32_arrays.resize(2);
  ops.get_if(ordering, n, reach, n, out.i32_arrays[0], out.f32_arrays[1]);
  // Read core only after optics_order, which replaces values above max_eps by infinity in that
  // same slot.
  out.f32_arrays[0] = ops.get(core, n);
  out.i32_arrays[1] = ops.get_i(pred, n);
  const auto& order = out.i32_arrays[0];
  const auto& rv = out.f32_arrays[1];
  const auto& cv = out.f32_arrays[0];
  std::vector<std::int32_t> lab(static_cast<std::size_t>(n), 0);
  std::vector<std::int32_t> clusters;
  // For reachability inf, 0.3, 0.9, 0.9 and core 0.2, 0.2, 1.0, 0.4 in visiting order with eps =
  // 0.5, the first loop gives 0, 0, 0, 1 and the second turns the third point into noise: 0, 0,
  // -1, 1.
  if (method != 0) {
    const float eps = static_cast<float>(floats[2]);
    std::int32_t label = -1;
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int32_t pt = order[k];
      if (rv[pt] > eps && eps >= cv[pt]) ++label;
      lab[pt] = label;
    }
    for (std::int64_t j = 0; j < n; ++j) {
      if (rv[j] > eps && !(eps >= cv[j])) lab[j] = -1;
    }
  } else {
    std::vector<float> r(static_cast<std::size_t>(n + 1), kInf);
    std::vector<std::int64_t> pos(static_cast<std::size_t>(n)), q(static_cast<std::size_t>(n), -1);
    for (std::int64_t k = 0; k < n; ++k) {
      r[k] = rv[order[k]];
      pos[order[k]] = k;
    }
    const std::vector<std::int32_t>& pr = out.i32_arrays[1];
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t pq = pr[order[k]];
      if (pq >= 0 && pos[pq] < k) q[k] = pos[pq];
    }
    const float c = flush(static_cast<float>(1.0 - floats[1]));
    std::vector<std::int32_t> pos_label;
    clusters = xi_clusters(r, q, n, c, min_samples, ints[3], ints[5] != 0, pos_label);
    for (std::int64_t k = 0; k < n; ++k) lab[order[k]] = pos_label[k];
  }
  // These appends may reallocate i32_arrays, so the reference order must not be used from here on.
  out.i32_arrays.push_back(std::move(lab));
  out.i32_arrays.push_back(std::move(clusters));
  return out;
}

}  // namespace deruzo::x_cluster::optics
