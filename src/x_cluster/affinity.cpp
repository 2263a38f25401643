/*
 * Drives affinity propagation from input arrays to exemplars and labels. Similarities are built or
 * copied into a slot, preferences replace the diagonal, and seeded noise is added in place before
 * the message loop starts. That same modified matrix feeds both the messages and the final
 * assignment, so the copy handed back to the caller is taken beforehand. Inputs whose pairs and
 * preferences are all equal leave early and run no messages.
 */
#include "x_cluster/affinity.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "cluster/host/host_cells.hpp"
#include "common/flush.hpp"
#include "core/splitmix64.hpp"

namespace deruzo::x_cluster::affinity {

using host::host_ops::HostOps;

namespace {

// Works on the bits, so 0 becomes -0 and a NaN keeps its payload.
float negated(float v) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u); }

// Median of the N values of S (NS = -S) by selection on magnitudes.
float median(HostOps& ops, std::int64_t s, std::int64_t ns, std::int64_t count) {
  const std::int64_t h = count / 2;
  const float* nsv = ops._fp(ns);
  bool non_negative = true;
  for (std::int64_t t = 0; t < count && non_negative; ++t) non_negative = nsv[t] >= 0.0f;
  // S has no positive value here, so ranks in NS are ranks in S read backwards. For four values h
  // is 2, and the 3rd and 2nd smallest magnitudes are averaged. A NaN fails the test above and
  // takes the general path.
  if (non_negative) {
    const float a = ops.kth_flat(ns, count, h + 1);
    if (count % 2 == 1) return negated(a);
    const float b = ops.kth_flat(ns, count, h);
    return negated(flush(flush(b + a) * 0.5f));
  }
  const float* sv = ops._fp(s);
  std::int64_t neg = 0;
  for (std::int64_t t = 0; t < count; ++t) neg += sv[t] < 0.0f;
  const std::int64_t tmp = ops.zeros(count);
  // The value at ascending position `pos` (0-based): a negative one by magnitude from the
  // top of the negatives, else a non-negative one by rank among them.
  auto at = [&](std::int64_t pos) {
    // For S = {-3, -1, 2, 4} neg is 2 and h is 2. Position 2 is the smallest non-negative value,
    // 2; position 1 is the smallest negative magnitude, 1, negated to -1. The median is 0.5. Each
    // call overwrites tmp, so a value must be selected before the next call.
    if (pos >= neg) {
      ops.sign_side(s, count, false, tmp);
      return ops.kth_flat(tmp, count, pos - neg + 1);
    }
    ops.sign_side(s, count, true, tmp);
    return negated(ops.kth_flat(tmp, count, neg - pos));
  };
  const float v = at(h);
  if (count % 2 == 1) return v;
  const float w = at(h - 1);
  return flush(flush(w + v) * 0.5f);
}

}  // namespace

float ap_noise(std::uint64_t seed, std::uint64_t k) {
  using checks::numerics::portable_logf;
  using checks::numerics::portable_sqrtf;
  // The state is computed from k instead of being advanced, so any entry can be drawn without the
  // ones before it: k = 0 uses multiples 1 and 2, k = 1 uses 3 and 4.
  const std::uint64_t v1 = core::splitmix64_mix(seed + core::kSplitMix64Gamma * (2 * k + 1)) >> 11;
  const std::uint64_t v2 = core::splitmix64_mix(seed + core::kSplitMix64Gamma * (2 * k + 2)) >> 11;
  float u1 = std::fma(-static_cast<float>(v1), 0x1p-53f, 1.0f);
  // Rounding v1 to float can reach 2^53, which makes u1 exactly 0; the logarithm needs a positive
  // argument.
  if (u1 <= 0.0f) u1 = 0x1p-126f;
  const float u2 = static_cast<float>(v2) * 0x1p-53f;
  const float r = portable_sqrtf(flush(portable_logf(u1) * -2.0f));
  return checks::numerics::_cephes_sincosf_core(u2 * 6.28318548f, r, true);
}

out::ClusterOut affinity_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                               const std::vector<std::int64_t>& ints, const std::vector<double>& floats) {
  const std::int64_t n = ints[0], d = ints[1], limit = ints[4], window = ints[5];
  const bool features = ints[2] == 0;
  const std::int64_t pref_mode = ints[3];
  const std::uint64_t seed = static_cast<std::uint64_t>(ints[6]);
  const std::int64_t nn = n * n;

  // 1. Similarities S, their negation NS, and the copy returned.
  const std::int64_t xs = ops.put(x);
  // With given similarities the input slot itself serves as S and is modified in step 4; scopy is
  // then filled from x, which stays unchanged.
  std::int64_t s = xs, ns = 0;
  std::vector<float> scopy;
  if (features) {
    ns = ops.zeros(nn);
    ops.sqdist(xs, n, xs, n, d, ns);
    s = ops.zeros(nn);
    const float* dv = ops._fp(ns);
    float* sv = ops._fp(s);
    for (std::int64_t t = 0; t < nn; ++t) sv[t] = negated(dv[t]);
    scopy = ops.get(s, nn);
  } else {
    scopy.assign(x.begin(), x.begin() + nn);
    ns = ops.zeros(nn);
    float* nv = ops._fp(ns);
    for (std::int64_t t = 0; t < nn; ++t) nv[t] = negated(x[t]);
  }

  // 2. Preferences.
  std::vector<float> pref(static_cast<std::size_t>(n));
  if (pref_mode == 2) {
    for (std::int64_t i = 0; i < n; ++i) pref[i] = y[i];
  } else {
    // The median covers all n * n entries, diagonal included. Two points at squared distance 4
    // give -4, -4, 0, 0 and a preference of -2.
    const float p = pref_mode == 0 ? median(ops, s, ns, nn) : static_cast<float>(floats[1]);
    std::fill(pref.begin(), pref.end(), p);
  }

  out::ClusterOut out;
  out.f32_arrays.push_back(scopy);
  auto finish = [&](const std::vector<std::int32_t>& exemplars, const std::vector<std::int32_t>& labels,
                    std::vector<float> diagonals, double iterations) {
    out.f32_arrays.push_back(std::move(diagonals));
    std::vector<float> rows;
    if (features) {
      for (std::int32_t c : exemplars) rows.insert(rows.end(), x.begin() + c * d, x.begin() + (c + 1) * d);
    }
    // Pushed even when empty, so the arrays keep their positions in the result.
    out.f32_arrays.push_back(std::move(rows));
    out.i32_arrays = {exemplars, labels};
    out.scalars = {iterations};
    return out;
  };

  // 3. Every pair alike: all points are exemplars, or point 0 is the only one.
  float* sv = ops._fp(s);
  bool alike = n == 1;
  if (n >= 2) {
    alike = true;
    for (std::int64_t i = 0; i < n && alike; ++i) {
      // sv[1] is row 0, column 1, an off-diagonal entry once n is at least 2. The diagonal is
      // skipped because the preferences are about to replace it.
      for (std::int64_t j = 0; j < n && alike; ++j) alike = i == j || sv[i * n + j] == sv[1];
      alike = alike && pref[i] == pref[0];
    }
  }
  if (alike) {
    std::vector<std::int32_t> ex, lab;
    // With similarity -4, a preference of -2 makes every point an exemplar, while -10 leaves only
    // point 0. For n = 1 both branches give exemplar 0 and label 0.
    if (pref[0] > sv[n - 1]) {
      for (std::int32_t i = 0; i < n; ++i) ex.push_back(i);
      lab = ex;
    } else {
      ex = {0};
      lab.assign(static_cast<std::size_t>(n), 0);
    }
    return finish(ex, lab, {}, 0.0);
  }

  // 4. Preferences on the diagonal, then a tiny seeded noise that breaks ties.
  for (std::int64_t i = 0; i < n; ++i) sv[i * (n + 1)] = pref[i];
  const float tiny = std::bit_cast<float>(0x03C80001u);
  // Each entry's draw depends on its position only, so rows may go in any chunks.
  cluster::host::host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t t = lo * n; t < hi * n; ++t) {
          const float g = ap_noise(seed, static_cast<std::uint64_t>(t));
          // The noise scales with the entry itself; adding tiny keeps the factor from vanishing
          // where the similarity is 0.
          sv[t] = flush(sv[t] + flush(flush(flush(sv[t] * 0x1p-23f) + tiny) * flush(g)));
        }
      },
      n, 64 * n);

  // 5. Messages until the exemplar flags hold still for `window` iterations.
  const std::int64_t a = ops.zeros(nn);
  const std::int64_t r = ops.zeros(nn);
  const std::int64_t e = ops.zeros_i(n);
  const std::int64_t hist = ops.zeros_i(window * n);
  const float damping = static_cast<float>(floats[0]);
  std::int64_t iterations = limit;
  for (std::int64_t it = 0; it < limit; ++it) {
    // The order matters: R is computed from the previous A, then A from the new R, and the flags
    // from both. Both matrices start at zero, so the first pass over R sees S alone.
    ops.ap_r(s, a, r, n, damping);
    ops.ap_a(r, a, n, damping);
    ops.ap_e(a, r, n, e);
    if (ops.ap_conv(e, hist, n, window, it)) {
      // Counts passes, not the index; when the flags do not settle, the initial value of limit is
      // what gets reported.
      iterations = it + 1;
      break;
    }
  }

  // 6, 7. Diagonals, exemplars and labels.
  std::vector<float> diagonals = ops.get_diag(a, n);
  const std::vector<float> dr = ops.get_diag(r, n);
  diagonals.insert(diagonals.end(), dr.begin(), dr.end());
  const std::int64_t centres = ops.zeros_i(n);
  const std::int64_t labels = ops.zeros_i(n);
  const std::int64_t k = ops.ap_exemplars(s, e, n, centres, labels);
  // centres has room for n indices, but only the first k are written, so only those are read back.
  return finish(ops.get_i(centres, k), ops.get_i(labels, n), std::move(diagonals), static_cast<double>(iterations));
}

}  // namespace deruzo::x_cluster::affinity
