// Initialisations: the random stream, the sizing logarithm, random rows and greedy
// k-means++ against a plain serial reference, for several worker counts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "cluster/host/kmeans_oracle.hpp"
#include "common/flush.hpp"
#include "core/splitmix64.hpp"

namespace km = deruzo::cluster::host;
using deruzo::flush;

namespace {

// Compares by bit pattern, so +0 and -0 count as different and a NaN equals itself only when its
// payload matches; a plain float comparison would miss both.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Sets the worker count for one scope. A null argument clears the variable so the library's
// default count applies, and the destructor clears it too, so a value set before the scope is not
// brought back.
class Threads {
 public:
  explicit Threads(const char* v) {
    if (v) {
      setenv("DERUZO_CPU_THREADS", v, 1);
    } else {
      unsetenv("DERUZO_CPU_THREADS");
    }
  }
  ~Threads() { unsetenv("DERUZO_CPU_THREADS"); }
};

// Greedy k-means++ as the steps read, one row and one candidate at a time.
void greedy_ref(const std::vector<float>& x, const std::vector<float>& xn, std::int64_t n, std::int64_t d,
                std::int64_t k, bool take_sqrt, std::vector<float>& cent, km::HostRngReplay& rng) {
  const std::int64_t trials = km::host_local_trials(k);
  // The order of draws is part of the result: one index here, then `trials` uniforms for each
  // further centre, 1 + (k - 1) * trials draws unless `index` itself takes more than one. The
  // callers compare the final state as well as the centres.
  const std::int64_t f = rng.index(n);
  for (std::int64_t t = 0; t < d; ++t) cent[t] = x[f * d + t];
  std::vector<float> D(n);
  std::vector<std::uint32_t> lab(n);
  const std::vector<float> c0n = {km::host_row_norm(cent, 0, d, false)};
  // With a single centre so far, D starts as each row's distance to it. Later centres only lower
  // D.
  km::host_assign(x, n, xn, cent, 1, c0n, d, take_sqrt, lab, D);
  for (std::int64_t c = 1; c < k; ++c) {
    std::vector<float> u(trials);
    for (auto& v : u) v = rng.uniform();
    const auto S = km::host_inclusive_scan(D, n);
    const float T = S[n - 1];
    std::vector<std::int64_t> rows(trials);
    for (std::int64_t l = 0; l < trials; ++l) {
      // Rows are picked in proportion to D. With D = {0, 1, 3} the scan is S = {0, 1, 4}; u = 0.5
      // gives target 2 and row 2, while u = 0 gives target 0 and row 0.
      const float target = u[l] * T;
      std::int64_t pick = n - 1;
      for (std::int64_t i = 0; i < n; ++i) {  // first i with S[i] >= target (S is non-decreasing)
        // Written as a negated `>` so that a NaN target stops at row 0 instead of falling through
        // to the last row.
        if (!(target > S[i])) {
          pick = i;
          break;
        }
      }
      rows[l] = pick;
    }
    std::vector<std::vector<float>> e(trials, std::vector<float>(n));
    std::vector<float> pot(trials);
    for (std::int64_t a = 0; a < trials; ++a) {
      std::vector<float> y(x.begin() + rows[a] * d, x.begin() + rows[a] * d + d);
      const float yn = km::host_row_norm(y, 0, d, false);
      for (std::int64_t r = 0; r < n; ++r) {
        float acc = 0.0f;
        // Operands and the running sum are flushed at every step and terms are added in column
        // order; another order or a single flush at the end could change the last bits.
        for (std::int64_t t = 0; t < d; ++t) acc = flush(std::fma(flush(x[r * d + t]), flush(y[t]), acc));
        const float G = flush(flush(acc) + 0.0f);
        float v = flush(std::fma(flush(G), -2.0f, flush(flush(yn) + flush(xn[r]))));
        // Rounding in |y|² + |x|² - 2·x·y can fall just below zero for equal rows. The clamp also
        // turns -0 into +0, while a NaN passes through.
        if (v <= 0.0f) v = 0.0f;
        e[a][r] = v;
      }
      float lanes[128] = {};
      for (std::int64_t r = 0; r < n; ++r) {
        // When e is NaN the comparison is false and the old distance stands.
        const float m = e[a][r] < D[r] ? e[a][r] : D[r];
        // Row r goes to lane r mod 128, so rows 0, 128 and 256 share lane 0. This fixes the
        // grouping of the float sum, whatever the number of workers.
        lanes[r % 128] = flush(m + lanes[r % 128]);
      }
      pot[a] = km::_halving(lanes);
    }
    std::int64_t best = 0;
    // The strict comparison keeps the earliest candidate when potentials tie.
    for (std::int64_t a = 1; a < trials; ++a)
      if (pot[best] > pot[a]) best = a;
    for (std::int64_t r = 0; r < n; ++r)
      if (e[best][r] < D[r]) D[r] = e[best][r];
    for (std::int64_t t = 0; t < d; ++t) cent[c * d + t] = x[rows[best] * d + t];
  }
}

}  // namespace

TEST(KMeansInit, StreamDraws) {
  km::HostRngReplay rng{42};
  // `s` shadows the generator: each draw from `rng` is matched by one step of `s`, so the two
  // states must stay equal.
  std::uint64_t s = 42;
  EXPECT_EQ(rng.next(), deruzo::core::splitmix64_next(s));
  const std::uint64_t r = deruzo::core::splitmix64_next(s);
  EXPECT_EQ(rng.index(1000), static_cast<std::int64_t>(r % 1000));
  EXPECT_EQ(rng.index(0), 0);  // consumed anyway
  // Accounts for the draw that index(0) used; without this step the state check below would be one
  // draw behind.
  deruzo::core::splitmix64_next(s);
  EXPECT_EQ(rng.state, s);
  const std::uint64_t r2 = deruzo::core::splitmix64_next(s);
  EXPECT_EQ(bits(rng.uniform()), bits(static_cast<float>(static_cast<double>(r2 >> 11) * 0x1p-53)));
  // The largest 53-bit fraction rounds to 1.0 in float32.
  EXPECT_EQ(static_cast<float>(static_cast<double>((~0ull) >> 11) * 0x1p-53), 1.0f);
}

// The ranges join without gaps and both ends are tested, since an error in the logarithm shows
// first there. The table equals 2 + ceil(ln k): ln 7 is about 1.95, giving 4, and ln 8 is about
// 2.08, giving 5.
TEST(KMeansInit, LocalTrialsTable) {
  struct Case {
    std::int64_t lo, hi, trials;
  } cases[] = {{1, 1, 2},       {2, 2, 3},       {3, 7, 4},         {8, 20, 5},         {21, 54, 6},
               {55, 148, 7},    {149, 403, 8},   {404, 1096, 9},    {1097, 2980, 10}};
  for (const Case& c : cases) {
    EXPECT_EQ(km::host_local_trials(c.lo), c.trials) << c.lo;
    EXPECT_EQ(km::host_local_trials(c.hi), c.trials) << c.hi;
  }
  EXPECT_EQ(km::host_init_log(1.0), 0.0);
  EXPECT_NEAR(km::host_init_log(2000.0), std::log(2000.0), 1e-9);
  EXPECT_NEAR(km::host_init_log(0.3), std::log(0.3), 1e-9);
}

TEST(KMeansInit, RandomRowsAreDistinctDrawsInOrder) {
  // With k equal to n each row must be taken once, so late draws are likely to repeat earlier ones
  // and exercise the skipping. The loop below ends only because k does not exceed n.
  const std::int64_t n = 6, d = 2, k = 6;
  std::vector<float> x(n * d);
  for (std::int64_t i = 0; i < n * d; ++i) x[i] = static_cast<float>(i);
  km::HostRngReplay rng{7};
  std::vector<float> cent(k * d, -1.0f);
  km::host_init_random(x, n, d, k, cent, rng);
  // Replay: distinct indices in draw order, repeats skipped.
  km::HostRngReplay replay{7};
  std::vector<bool> seen(n, false);
  std::int64_t j = 0;
  while (j < k) {
    const std::int64_t i = replay.index(n);
    if (seen[i]) continue;
    seen[i] = true;
    EXPECT_EQ(cent[j * d], x[i * d]);
    EXPECT_EQ(cent[j * d + 1], x[i * d + 1]);
    ++j;
  }
  // Equal states show that skipped repeats used up draws and that drawing stopped right after the
  // k-th distinct row.
  EXPECT_EQ(rng.state, replay.state);
}

TEST(KMeansInit, GreedyMatchesTheSerialSteps) {
  struct Shape {
    std::int64_t n, d, k;
    bool take_sqrt;
  } shapes[] = {{1, 3, 1, false}, {5, 2, 1, false}, {40, 3, 4, false},  {300, 5, 9, true},
                {1000, 8, 21, false}, {130, 1, 3, true}, {600, 33, 6, false}, {20000, 8, 3, true}};
  for (const Shape& s : shapes) {
    std::mt19937 gen(static_cast<std::uint32_t>(s.n + s.d + s.k));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> x(s.n * s.d);
    for (std::int64_t i = 0; i < s.n; ++i) {
      const float shift = static_cast<float>(i % 5) * 4.0f;
      for (std::int64_t t = 0; t < s.d; ++t) x[i * s.d + t] = nd(gen) + shift;
      // Copies the previous row every 17 rows, which gives zero distances, flat stretches in the
      // scan and tied candidates.
      if (i % 17 == 3 && i > 0)
        for (std::int64_t t = 0; t < s.d; ++t) x[i * s.d + t] = x[(i - 1) * s.d + t];
      // Values near 1e-20 have products near 1e-40, below the smallest normal float32 of about
      // 1.2e-38, so a missing flush can show.
      if (i % 23 == 5)  // tiny rows: products in the subnormal range
        for (std::int64_t t = 0; t < s.d; ++t) x[i * s.d + t] *= 1e-20f;
    }
    const auto xn = km::host_row_norms(x, s.n, s.d, false);
    std::vector<float> want(s.k * s.d);
    km::HostRngReplay ref_rng{123};
    greedy_ref(x, xn, s.n, s.d, s.k, s.take_sqrt, want, ref_rng);
    for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
      Threads env(threads);
      // The fill of 99 makes an entry that was never written stand out.
      std::vector<float> got(s.k * s.d, 99.0f);
      km::HostRngReplay rng{123};
      km::host_kmeans_plus_plus(x, xn, s.n, s.d, s.k, s.take_sqrt, got, rng);
      EXPECT_EQ(rng.state, ref_rng.state);
      for (std::int64_t i = 0; i < s.k * s.d; ++i)
        ASSERT_EQ(bits(got[i]), bits(want[i])) << "n=" << s.n << " k=" << s.k << " at " << i;
    }
  }
}

// With k = 1 no candidates are needed, so the state must move by the one index draw and no
// uniforms.
TEST(KMeansInit, GreedyWithOneCentreDrawsOneIndex) {
  std::vector<float> x = {1, 2, 3, 4, 5, 6};
  const auto xn = km::host_row_norms(x, 3, 2, false);
  km::HostRngReplay rng{5}, replay{5};
  std::vector<float> c(2);
  km::host_kmeans_plus_plus(x, xn, 3, 2, 1, false, c, rng);
  const std::int64_t i = replay.index(3);
  EXPECT_EQ(rng.state, replay.state);
  EXPECT_EQ(c[0], x[i * 2]);
}
