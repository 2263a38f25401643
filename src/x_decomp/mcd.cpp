/*
 * Fits a robust mean and covariance by drawing row subsets, improving each with C-steps and
 * keeping the candidates of lowest log-determinant. fast_mcd drives the stages: select_random and
 * select_init run c_step once per trial through in_trial_order, and _top ranks what comes back.
 * Inside c_step, smallest_sorted chooses rows, emp_cov and fast_logdet estimate from them, and
 * pinvh and mahal give the distances for the next choice. The draws counter selects the random
 * stream and advances from stage to stage, so the order of the calls decides the numbers.
 */
#include "x_decomp/mcd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "common/refusal.hpp"
#include "core/parallel.hpp"

namespace deruzo::x_decomp::mcd {
namespace {

constexpr const char* kNaN = "x_decomp MinCovDet: a NaN distance or draw has no order (refused)";
// The log-determinant given to a covariance whose determinant is zero or negative; c_step stops
// iterating when it meets one.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Ascending keys are ascending values, −0 read as +0, ties broken by the index.
std::uint64_t order_key(float x, std::uint64_t i) {
  if (std::isnan(x)) throw Refusal(kNaN);
  std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  if (b == 0x80000000u) b = 0;
  // The bits of negative floats grow with magnitude, so they are inverted; the others get the top
  // bit and land above: -2 gives 0x3FFFFFFF, -1 gives 0x407FFFFF, 1 gives 0xBF800000.
  const std::uint32_t k = (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
  return (static_cast<std::uint64_t>(k) << 32) | (i & 0xFFFFFFFFull);
}

std::vector<std::uint64_t> keys_of(const Mat& m) {
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(std::max<std::int64_t>(m.size(), 0)));
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = order_key(m.data[i], i);
  return keys;
}

// Runs run(t) for t in [0, count) on the workers and returns the results in t order. A trial
// that refuses keeps its message; the first refusal in t order is raised once all are done,
// as a run in order would have stopped there with the same message.
template <class Run>
std::vector<Est> in_trial_order(std::int64_t count, Run&& run) {
  const auto m = static_cast<std::size_t>(count < 0 ? 0 : count);
  std::vector<Est> got(m);
  std::vector<std::string> failed(m);
  // One char per trial rather than vector<bool>, whose packed bits neighbouring workers could not
  // set without a data race.
  std::vector<char> ok(m, 0);
  core::parallel_ranges(static_cast<std::int64_t>(m), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) {
      try {
        got[static_cast<std::size_t>(t)] = run(t);
        ok[static_cast<std::size_t>(t)] = 1;
      } catch (const Refusal& r) {
        failed[static_cast<std::size_t>(t)] = r.what();
      }
    }
  });
  for (std::size_t t = 0; t < m; ++t)
    if (!ok[t]) throw Refusal(failed[t]);
  return got;
}

struct Fit {
  Mat location, covariance;
  double det = 0.0;
  std::vector<std::int64_t> support;
};

}  // namespace

std::vector<std::int64_t> argsort_values(const Mat& m) {
  std::vector<std::uint64_t> keys = keys_of(m);
  std::sort(keys.begin(), keys.end());
  std::vector<std::int64_t> out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = static_cast<std::int64_t>(keys[i] & 0xFFFFFFFFull);
  return out;
}

std::vector<std::int64_t> smallest_sorted(const Mat& m, std::int64_t h) {
  if (h < 1) return {};
  const std::int64_t c = std::max<std::int64_t>(m.size(), 0);
  // Built before the h >= c return, so that a NaN is refused there too.
  std::vector<std::uint64_t> keys = keys_of(m);
  std::vector<std::int64_t> out;
  if (h >= c) {
    for (std::int64_t i = 0; i < c; ++i) out.push_back(i);
    return out;
  }
  // nth_element reorders its range, so it gets a copy and keys stays indexed by cell. Keys are
  // distinct while indices fit 32 bits, so exactly h reach the limit: cells 2, 1, 1, 0 with h = 2
  // give {1, 3}.
  std::vector<std::uint64_t> work = keys;
  std::nth_element(work.begin(), work.begin() + (h - 1), work.end());
  const std::uint64_t limit = work[static_cast<std::size_t>(h - 1)];
  out.reserve(static_cast<std::size_t>(h));
  for (std::int64_t i = 0; i < c; ++i)
    if (keys[static_cast<std::size_t>(i)] <= limit) out.push_back(i);
  if (static_cast<std::int64_t>(out.size()) != h) throw Refusal("x_decomp MinCovDet: selection count differs from h");
  return out;
}

Mat Mcd::emp_cov(const Mat& x) const {
  // The reciprocal is rounded to float32, as c_step does for the location, so mean and covariance
  // share one factor.
  const double s = static_cast<float>(1.0 / static_cast<double>(x.rows));
  const Mat xc = kit.ew2(1, x, kit.ew1(14, kit.colsum(x), s));
  return kit.ew1(14, kit.mm(xc, xc, true, false), s);
}

Mat Mcd::mahal(const Mat& x, const Mat& location, const Mat& precision) const {
  const Mat xc = kit.ew2(1, x, location);
  // The row sums of (xc·P)∘xc are the diagonal of xc·P·xcᵀ, obtained without forming that rows ×
  // rows product.
  return kit.rowsum(kit.ew2(2, kit.mm(xc, precision, false, false), xc));
}

Mat Mcd::pinvh(const Mat& a) const {
  const std::int64_t d = a.rows;
  Mat w(1, d), v(d, d);
  kit.ex.eigh(a.cells(), w.cells(), v.cells(), d, 0);
  double mx = 0.0;
  for (std::int64_t j = 0; j < d; ++j) mx = std::max(mx, std::fabs(static_cast<double>(w.data[j])));
  // The cut scales with the matrix: d = 4 and a largest |w| of 8 give 32·2^-23, about 3.8e-6. For
  // an all-zero matrix it is 0, no |w| exceeds it, and the result is zero.
  const double cut = static_cast<float>(static_cast<double>(d) * mx * 0x1p-23);
  const Mat r = kit.ew3(35, kit.ew1(13, w, 0.0), kit.ew1(16, w, 0.0), Mat(1, 1), cut);
  return kit.mm(kit.ew2(2, v, r), v, false, true);
}

double Mcd::fast_logdet(const Mat& a) const {
  const std::int64_t d = a.rows;
  Mat lu = a;
  std::vector<std::int32_t> piv(static_cast<std::size_t>(d));
  float info = 0.0f;
  kit.ex.lu(lu.cells(), piv.data(), &info, d);
  Mat u(1, d);
  std::int64_t neg = 0;
  for (std::int64_t i = 0; i < d; ++i) {
    const float v = lu.data[i * d + i];
    if (v == 0.0f) return kNegInf;
    u.data[i] = v;
    // A negative pivot and a row swap each flip the determinant's sign, so an odd count means it
    // is negative: diagonal (-2, 3) gives -inf without a swap and log 6 with one.
    neg += (v < 0.0f) + (piv[i] != i);
  }
  const double s = kit.total(kit.ew1(10, kit.ew1(13, u, 0.0), 0x1p-126));
  return neg % 2 != 0 ? kNegInf : s;
}

Est Mcd::c_step(const Mat& x, std::int64_t h, std::int64_t n_iter, bool use_init, const Mat& init_location,
                const Mat& init_covariance, bool want_dist) {
  std::vector<std::int64_t> support;
  if (use_init) {
    support = smallest_sorted(mahal(x, init_location, pinvh(init_covariance)), h);
  } else {
    const Mat u = kit.rand(x.rows, 1, seed, 1001 + draws, 0);
    draws += 1;
    support = smallest_sorted(u, h);
  }
  auto estimate = [&](std::vector<std::int64_t> s) {
    Fit f;
    const Mat xs = kit::take_rows(x, s);
    f.location = kit.ew1(14, kit.colsum(xs), static_cast<float>(1.0 / static_cast<double>(xs.rows)));
    f.covariance = emp_cov(xs);
    f.det = fast_logdet(f.covariance);
    f.support = std::move(s);
    return f;
  };
  Fit cur = estimate(std::move(support));
  Mat precision, dist;
  Est out;
  bool take_previous = false;
  Fit prev;
  if (cur.det == kNegInf) {
    precision = pinvh(cur.covariance);
  } else if (!std::isfinite(cur.det)) {
    throw Refusal("x_decomp MinCovDet: the first C-step's log determinant is not finite");
  } else {
    std::int64_t rem = n_iter;
    do {
      // prev and dist belong together: dist is measured from prev's location before cur is
      // replaced, so both can be returned as one result.
      prev = cur;
      precision = pinvh(cur.covariance);
      dist = mahal(x, cur.location, precision);
      cur = estimate(smallest_sorted(dist, h));
      rem -= 1;
    } while (cur.det > kNegInf && cur.det < prev.det && rem > 0);
    // The previous estimate is returned only if the determinant rose while iterations were left.
    // Log-determinants -3, -4, -3.5 return the -4 estimate for n_iter = 30, but the -3.5 one for
    // n_iter = 2, where rem is 0. A NaN also ends the loop and is returned, for _top to refuse.
    take_previous = !(rem == 0 || cur.det <= prev.det || std::isnan(cur.det));
  }
  if (take_previous) {
    out.location = std::move(prev.location);
    out.covariance = std::move(prev.covariance);
    out.logdet = prev.det;
    out.support = std::move(prev.support);
    out.dist = std::move(dist);
    return out;
  }
  out.dist = want_dist ? mahal(x, cur.location, precision) : Mat(0, 0);
  out.location = std::move(cur.location);
  out.covariance = std::move(cur.covariance);
  out.logdet = cur.det;
  out.support = std::move(cur.support);
  return out;
}

std::vector<Est> Mcd::_top(const std::vector<Est>& candidates, std::int64_t select) {
  std::vector<std::uint64_t> keys(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    keys[i] = order_key(static_cast<float>(candidates[i].logdet), i);
  std::sort(keys.begin(), keys.end());
  const std::size_t take = std::min<std::size_t>(keys.size(), select < 0 ? 0 : static_cast<std::size_t>(select));
  std::vector<Est> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(candidates[keys[i] & 0xFFFFFFFFull]);
  return out;
}

std::vector<Est> Mcd::select_random(const Mat& x, std::int64_t h, std::int64_t n_trials, std::int64_t select,
                                    std::int64_t n_iter, bool want_dist) {
  // Trial t draws stream 1001 + draws + t, known before any trial runs.
  const std::int64_t first = draws;
  const Mat none(0, 0);
  std::vector<Est> got = in_trial_order(n_trials, [&](std::int64_t t) {
    // Each trial works on its own copy, because c_step increments draws and the workers would
    // otherwise race on it.
    Mcd own = *this;
    own.draws = first + t;
    return own.c_step(x, h, n_iter, false, none, none, want_dist);
  });
  // Moves past the streams used, as trials run one after another would: draws 1 and 30 trials
  // leave 31.
  draws = first + (n_trials < 0 ? 0 : n_trials);
  return _top(got, select);
}

std::vector<Est> Mcd::select_init(const Mat& x, std::int64_t h, const std::vector<Est>& inits, std::int64_t select,
                                  std::int64_t n_iter, bool want_dist) {
  std::vector<Est> got = in_trial_order(static_cast<std::int64_t>(inits.size()), [&](std::int64_t t) {
    Mcd own = *this;
    const Est& e = inits[static_cast<std::size_t>(t)];
    return own.c_step(x, h, n_iter, true, e.location, e.covariance, want_dist);
  });
  return _top(got, select);
}

void fast_mcd(const Mat& x, std::span<const std::int64_t> p, float* out_location, float* out_covariance,
              std::int32_t* out_support, float* out_dist) {
  const std::int64_t n = p[0], d = p[1], h = p[2];
  Mcd m;
  m.seed = p[3];
  std::vector<std::int32_t> mask(static_cast<std::size_t>(n), 0);
  std::vector<float> dist(static_cast<std::size_t>(n), 0.0f);
  Est best;
  // Reads n distances, so e must come from a run over all rows of x with want_dist true.
  auto take_all = [&](const Est& e) {
    for (std::int64_t r : e.support) mask[static_cast<std::size_t>(r)] = 1;
    for (std::int64_t i = 0; i < n; ++i) dist[static_cast<std::size_t>(i)] = e.dist.data[static_cast<std::size_t>(i)];
  };
  if (n < 501) {
    const std::vector<Est> c = m.select_random(x, h, 30, 10, 2, false);
    best = m.select_init(x, h, c, 1, 30, true)[0];
    take_all(best);
  } else {
    const std::int64_t n_subsets = p[4], subset_rows = p[5], h_subset = p[6], n_trials = p[7];
    const std::int64_t n_merged = p[8], h_merged = p[9], n_best_merged = p[10];
    const std::vector<std::int64_t> perm = argsort_values(m.kit.rand(n, 1, m.seed, 1001, 0));
    // perm used stream 1001, so the trials begin at 1002. With 2 subsets of 10 trials each they
    // end at 1021, and perm2 draws from 1022.
    m.draws = 1;
    std::vector<Est> pool;
    for (std::int64_t i = 0; i < n_subsets; ++i) {
      // Consecutive blocks of perm share no row. subspan does not check its range, so
      // n_subsets·subset_rows must not exceed n.
      const Mat sub = kit::take_rows(
          x, std::span<const std::int64_t>(perm).subspan(static_cast<std::size_t>(i * subset_rows),
                                                         static_cast<std::size_t>(subset_rows)));
      for (Est& e : m.select_random(sub, h_subset, n_trials, 10, 2, false)) pool.push_back(std::move(e));
    }
    const std::vector<std::int64_t> perm2 = argsort_values(m.kit.rand(n, 1, m.seed, 1001 + m.draws, 0));
    m.draws += 1;
    const std::span<const std::int64_t> sel(perm2.data(), static_cast<std::size_t>(n_merged));
    const Mat merged = kit::take_rows(x, sel);
    // Distances are asked for only when this is the last stage, n < 1500; otherwise the run over
    // all rows supplies them.
    const std::vector<Est> M = m.select_init(merged, h_merged, pool, n_best_merged, 30, n < 1500);
    if (n > 1499) {
      best = m.select_init(x, h, M, 1, 30, true)[0];
      take_all(best);
    } else {
      best = M[0];
      // Row j of merged is row sel[j] of x, so distances and support are mapped back: with sel =
      // (7, 2, ...) support entry 1 sets mask[2]. Rows outside the merged set keep 0 in both.
      for (std::int64_t j = 0; j < n_merged; ++j)
        dist[static_cast<std::size_t>(sel[j])] = best.dist.data[static_cast<std::size_t>(j)];
      for (std::int64_t r : best.support) mask[static_cast<std::size_t>(sel[r])] = 1;
    }
  }
  std::copy(best.location.cells(), best.location.cells() + d, out_location);
  std::copy(best.covariance.cells(), best.covariance.cells() + d * d, out_covariance);
  std::copy(mask.begin(), mask.end(), out_support);
  std::copy(dist.begin(), dist.end(), out_dist);
}

}  // namespace deruzo::x_decomp::mcd
