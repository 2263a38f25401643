/*
 * Chooses the k starting centroids of a fit, either as distinct random rows or by greedy
 * k-means++. Every random choice comes from the caller's generator, which is advanced in place, so
 * the number and order of draws are part of the result. The k-means++ path carries one shared
 * array through its rounds, the distance of each row to the centres chosen so far: each round
 * samples candidates from it, scores them against it and folds the winner into it.
 */
#include "cluster/host/kmeans_init.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "cluster/host/kmeans_oracle.hpp"
#include "cluster/host/kmeans_panel.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "core/splitmix64.hpp"

namespace deruzo::cluster::host {

std::uint64_t HostRngReplay::next() { return core::splitmix64_next(state); }

std::int64_t HostRngReplay::index(std::int64_t m) {
  const std::uint64_t r = next();
  return m >= 1 ? static_cast<std::int64_t>(r % static_cast<std::uint64_t>(m)) : 0;
}

// The 53-bit integer is exact in a double, so rounding happens only in the narrowing: values from
// 1 - 2^-25 up become 1.0f.
float HostRngReplay::uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1p-53); }

// Splits x into m·2^e with m in [0.5, 1) by rewriting the exponent bits, then adds e·ln 2 to a
// polynomial for log m. For x = 8, m is 0.5 and e is 4; the recentring below makes them z = 0 and
// e = 3, giving 3·ln 2 = 2.079.
double host_init_log(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FE0000000000000ull);
  double e = static_cast<double>(static_cast<std::int64_t>((bits >> 52) & 0x7FF) - 1022);
  double z;
  // Doubling a small m keeps z between about -0.293 and 0.414, the narrow range the polynomial has
  // to cover.
  if (m < 0.7071067811865476) {
    e = e - 1.0;
    z = (m + m) - 1.0;
  } else {
    z = m - 1.0;
  }
  double poly = 0.070376836292;
  for (double c : {-0.1151461031, 0.1167699874, -0.12420140846, 0.14249322787, -0.16668057665, 0.20000714765,
                   -0.24999993993, 0.33333331174}) {
    poly = std::fma(poly, z, c);
  }
  const double zz = z * z;
  return std::fma(e, 0.6931471805599453, z + std::fma(zz, -0.5, (z * zz) * poly));
}

// k = 1 gives 2 trials; k = 8 gives 2 + ceil(2.079) = 5.
std::int64_t host_local_trials(std::int64_t k) {
  return 2 + static_cast<std::int64_t>(std::ceil(host_init_log(static_cast<double>(k))));
}

void host_init_random(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t k,
                      std::span<float> centroids, HostRngReplay& rng) {
  if (k < 1) return;
  require(k <= n && static_cast<std::int64_t>(centroids.size()) >= k * d &&
              static_cast<std::int64_t>(x.size()) >= n * d,
          "host_init_random: needs k <= n and room for k rows");
  std::vector<std::uint8_t> chosen(sz(n), 0);
  // Rejection sampling: a repeated row uses up a draw without advancing j, so the draw count
  // varies. The loop can end only because k <= n leaves an unchosen row for each j.
  for (std::int64_t j = 0; j < k;) {
    const std::int64_t i = rng.index(n);
    if (chosen[sz(i)]) continue;
    chosen[sz(i)] = 1;
    std::copy_n(x.begin() + i * d, d, centroids.begin() + j * d);
    ++j;
  }
}

void host_kmeans_plus_plus(std::span<const float> x, std::span<const float> x_norm, std::int64_t n,
                           std::int64_t d, std::int64_t k, bool take_sqrt, std::span<float> centroids,
                           HostRngReplay& rng) {
  // Nothing is drawn for k < 1. Otherwise the stream moves by 1 + (k - 1)·trials draws, for
  // example 1 + 7·5 = 36 for k = 8.
  if (k < 1) return;
  require(n >= 1 && k <= n && static_cast<std::int64_t>(centroids.size()) >= k * d &&
              static_cast<std::int64_t>(x.size()) >= n * d && static_cast<std::int64_t>(x_norm.size()) >= n,
          "host_kmeans_plus_plus: needs 1 <= k <= n and room for k rows");
  const std::int64_t trials = host_local_trials(k);
  const std::int64_t first = rng.index(n);
  std::copy_n(x.begin() + first * d, d, centroids.begin());

  std::vector<float> closest(sz(n));
  {
    std::vector<std::uint32_t> scratch(sz(n));
    const float c0_norm = host_row_norm(centroids, 0, d, false);
    host_assign(x, n, x_norm, centroids, 1, std::span<const float>(&c0_norm, 1), d, take_sqrt, scratch, closest);
  }
  if (k == 1) return;

  std::vector<float> u(sz(trials));
  std::vector<float> cand_rows(sz(trials * d));
  std::vector<float> e(sz(trials * n));  // e[a·n + r]: candidate a, row r
  // Column count of the panel, rounded up to whole vectors of 8: 5 trials use 8 columns, and the
  // last three are dropped when the lanes are stored.
  const std::int64_t tp = (trials + 7) / 8 * 8;
  std::vector<float> potentials(sz(trials));
  for (std::int64_t c = 1; c < k; ++c) {
    for (std::int64_t l = 0; l < trials; ++l) u[sz(l)] = rng.uniform();
    const std::vector<float> running = host_inclusive_scan(closest, n);
    const float total = running[sz(n - 1)];
    for (std::int64_t l = 0; l < trials; ++l) {
      const float target = u[sz(l)] * total;
      std::int64_t lo = 0, hi = n;
      // Finds the first row whose running sum reaches the target, so rows are picked in proportion
      // to their distance. With sums {0, 2, 2, 5} and a target of 2.5 it picks row 3. A draw of
      // 1.0 gives a target equal to the total, which the strict comparison still finds within
      // range.
      while (lo < hi) {
        const std::int64_t mid = (lo + hi) / 2;
        if (target > running[sz(mid)]) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      const std::int64_t pick = std::min(lo, n - 1);
      std::copy_n(x.begin() + pick * d, d, cand_rows.begin() + l * d);
    }
    const std::vector<float> y_norm = host_row_norms(cand_rows, trials, d, false);
    const Panel panel = make_panel(cand_rows, trials, d, y_norm);

    // Candidate distances: each product is the flushed fma chain plus +0.0 (so -0 reads as
    // +0), then e = flush(fma(G, −2, flush(flush(y_norm) + flush(x_norm)))), +0 when <= 0.
    core::parallel_ranges(
        n,
        [&](std::int64_t r0, std::int64_t r1) {
          std::vector<float> xf(sz(4 * std::max<std::int64_t>(d, 1)));
          alignas(32) float lanes[8];
          const __m256 zero = _mm256_setzero_ps();
          const __m256 minus2 = _mm256_set1_ps(-2.0f);
          panel_rows(
              x, d, r0, r1, panel.ct.data(), tp, panel.safe, xf.data(),
              [&](std::int64_t r, std::int64_t col0, const __m256* acc, int nb) {
                const __m256 xn8 = flush8(_mm256_set1_ps(x_norm[sz(r)]));
                for (int b = 0; b < nb; ++b) {
                  const __m256 g = flush8(_mm256_add_ps(acc[b], zero));
                  const __m256 s =
                      flush8(_mm256_add_ps(flush8(_mm256_loadu_ps(panel.norm.data() + col0 + 8 * b)), xn8));
                  const __m256 ev = flush8(_mm256_fmadd_ps(g, minus2, s));
                  // Lanes that compare <= 0 become +0; a NaN fails the ordered comparison and
                  // stays.
                  _mm256_store_ps(lanes, _mm256_andnot_ps(_mm256_cmp_ps(ev, zero, _CMP_LE_OQ), ev));
                  // Stored by candidate first, so the potential pass reads one contiguous run per
                  // candidate. Each task writes only its own rows r.
                  for (int l = 0; l < 8 && col0 + 8 * b + l < trials; ++l) e[sz((col0 + 8 * b + l) * n + r)] = lanes[l];
                }
              },
              [](std::int64_t) {});
        },
        work_cap(n, tp * (d + 4)));

    // Potentials: 128 lanes over the rows r ≡ l (mod 128), each flush(min(e, D) + lane);
    // candidates are independent, one task each.
    auto potential = [&](std::int64_t a) {
      const float* ea = e.data() + sz(a * n);
      __m256 acc[16];
      for (auto& v : acc) v = _mm256_setzero_ps();
      std::int64_t r = 0;
      for (; r + 128 <= n; r += 128) {
        for (int v = 0; v < 16; ++v) {
          const __m256 ev = _mm256_loadu_ps(ea + r + 8 * v);
          const __m256 dv = _mm256_loadu_ps(closest.data() + r + 8 * v);
          const __m256 m = _mm256_blendv_ps(dv, ev, _mm256_cmp_ps(ev, dv, _CMP_LT_OQ));
          acc[v] = flush8(_mm256_add_ps(m, acc[v]));
        }
      }
      alignas(32) float lanes[128];
      for (int v = 0; v < 16; ++v) _mm256_store_ps(lanes + 8 * v, acc[v]);
      // The leftover rows continue in lanes 0 and up, as a further full step would: for n = 300,
      // rows 256 to 299 go to lanes 0 to 43.
      for (std::int64_t l = 0; r + l < n; ++l) {
        const float ev = ea[r + l];
        const float dv = closest[sz(r + l)];
        lanes[l] = flush((ev < dv ? ev : dv) + lanes[l]);
      }
      potentials[sz(a)] = _halving(lanes);
    };
    core::parallel_ranges(
        trials,
        [&](std::int64_t a0, std::int64_t a1) {
          for (std::int64_t a = a0; a < a1; ++a) potential(a);
        },
        n >= 65536 ? 1024 : 1);
    std::int64_t best = 0;
    for (std::int64_t a = 1; a < trials; ++a) {
      // The strict comparison keeps the earliest trial on a tie.
      if (potentials[sz(best)] > potentials[sz(a)]) best = a;
    }
    const float* eb = e.data() + sz(best * n);
    for (std::int64_t r = 0; r < n; ++r) {
      // The winner's distances are already in e, so the new centre needs no further assignment
      // pass before the next round samples.
      if (eb[r] < closest[sz(r)]) closest[sz(r)] = eb[r];
    }
    std::copy_n(cand_rows.begin() + best * d, d, centroids.begin() + c * d);
  }
}

}  // namespace deruzo::cluster::host
