#include <gtest/gtest.h>
#include <immintrin.h>

#include "jacobi_test_support.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "checks/numerics.hpp"
#include "core/crowding.hpp"
#include "core/isa.hpp"
#include "core/mxcsr.hpp"
#include "x_decomp/eigh_scale.hpp"
#include "x_decomp/rr.hpp"
#include "x_decomp/rr_kernels.hpp"

namespace {

using test_support::fl;
using test_support::bits;

using deruzo::x_decomp::EighResult;
using deruzo::x_decomp::host_eigh_rr;

float mulf(float x, float y) { return fl(x * y); }

// The solver written the plain way: one element at a time, v in natural layout.
struct Ref {
  bool ok;
  std::int64_t sweeps;
  std::vector<float> a, v;
};

std::pair<float, float> ref_off(const std::vector<float>& a, std::int64_t n) {
  if (n <= 0) return {0.0f, 0.0f};
  std::int64_t nb = (n + 255) / 256;
  std::vector<float> po(nb), pd(nb);
  auto tree = [](std::vector<float>& l) {
    for (int s = 128; s >= 1; s /= 2)
      for (int i = 0; i < s; ++i) l[i] = fl(l[i] + l[i + s]);
  };
  for (std::int64_t b = 0; b < nb; ++b) {
    std::vector<float> lo(256, 0.0f), ld(256, 0.0f);
    for (std::int64_t l = 0; l < 256; ++l) {
      std::int64_t t = 256 * b + l;
      if (t >= n) continue;
      float acc = 0.0f;
      for (std::int64_t j = 0; j < n; ++j)
        if (j != t) acc = fl(std::fma(a[t * n + j], a[t * n + j], acc));
      lo[l] = acc;
      ld[l] = mulf(a[t * n + t], a[t * n + t]);
    }
    tree(lo);
    tree(ld);
    po[b] = lo[0];
    pd[b] = ld[0];
  }
  std::vector<float> lo(256, 0.0f), ld(256, 0.0f);
  for (std::int64_t l = 0; l < 256; ++l)
    for (std::int64_t b = l; b < nb; b += 256) {
      lo[l] = fl(lo[l] + po[b]);
      ld[l] = fl(ld[l] + pd[b]);
    }
  tree(lo);
  tree(ld);
  return {lo[0], ld[0]};
}

// Step two of a round (the blocks of a, in slot order, each from the values before the
// round) for the pairs P, Q and rotations C, S of its slots.
void ref_round(std::vector<float>& a, std::int64_t n, std::int64_t half, const std::vector<std::int64_t>& P,
               const std::vector<std::int64_t>& Q, const std::vector<float>& C, const std::vector<float>& S) {
  std::vector<float> old = a;
  auto O = [&](std::int64_t i, std::int64_t j) { return i < n && j < n ? old[i * n + j] : 0.0f; };
  auto put = [&](std::int64_t i, std::int64_t j, float x) {
    if (i < n && j < n) a[i * n + j] = a[j * n + i] = x;
  };
  for (std::int64_t M = 0; M < half; ++M)
    for (std::int64_t j = 0; j < half - M; ++j) {
      std::int64_t p = P[M], q = Q[M];
      float c = C[M], s = S[M];
      if (j == 0) {
        if (q >= n) continue;
        float t = fl(fl(s) / fl(c));
        float d = mulf(t, old[p * n + q]);
        a[p * n + p] = fl(old[p * n + p] - d);
        a[q * n + q] = fl(old[q * n + q] + d);
        a[p * n + q] = a[q * n + p] = 0.0f;
        continue;
      }
      std::int64_t x = P[M + j], y = Q[M + j];
      float c2 = C[M + j], s2 = S[M + j];
      float Bpx = fl(std::fma(c2, O(p, x), -mulf(s2, O(p, y))));
      float Bpy = fl(std::fma(s2, O(p, x), mulf(c2, O(p, y))));
      float Bqx = fl(std::fma(c2, O(q, x), -mulf(s2, O(q, y))));
      float Bqy = fl(std::fma(s2, O(q, x), mulf(c2, O(q, y))));
      put(p, x, fl(std::fma(c, Bpx, -mulf(s, Bqx))));
      put(q, x, fl(std::fma(s, Bpx, mulf(c, Bqx))));
      put(p, y, fl(std::fma(c, Bpy, -mulf(s, Bqy))));
      put(q, y, fl(std::fma(s, Bpy, mulf(c, Bqy))));
    }
}

Ref ref_eigh(std::vector<float> a, std::int64_t n, std::int64_t max_sweeps, float tol) {
  using deruzo::checks::numerics::portable_sqrtf;
  std::vector<float> v(n * n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = i == j ? 1.0f : 0.0f;
  if (max_sweeps < 0) return {false, 0, a, v};
  float tol2 = mulf(tol, tol);
  std::int64_t m = n % 2 ? n + 1 : n, half = m / 2;
  auto A = [&](std::int64_t i, std::int64_t j) { return i < n && j < n ? a[i * n + j] : 0.0f; };
  std::int64_t done = 0;
  float first = 0, total = 0;
  bool conv = false;
  for (;;) {
    auto [off, diag] = ref_off(a, n);
    total = fl(off + diag);
    if (done == 0) first = total;
    conv = off <= mulf(total, tol2);
    if (conv || done == max_sweeps) break;
    for (std::int64_t r = 0; r < m - 1; ++r) {
      std::vector<std::int64_t> P(half), Q(half);
      std::vector<float> C(half), S(half);
      for (std::int64_t k = 0; k < half; ++k) {
        std::int64_t x = k == 0 ? r : (r + k) % (m - 1);
        std::int64_t y = k == 0 ? m - 1 : (((r - k) % (m - 1)) + (m - 1)) % (m - 1);
        std::int64_t p = std::min(x, y), q = std::max(x, y);
        P[k] = p;
        Q[k] = q;
        float c = 1, s = 0;
        if (q < n) {
          float apq = fl(a[p * n + q]);
          if (apq != 0.0f) {
            float app = fl(a[p * n + p]), aqq = fl(a[q * n + q]);
            float th = fl(fl(aqq - app) / fl(apq + apq));
            float r1 = fl(portable_sqrtf(fl(std::fma(th, th, 1.0f))));
            float den = fl(r1 + std::fabs(th));
            float t = fl((th < 0 ? -1.0f : 1.0f) / den);
            float r2 = fl(portable_sqrtf(fl(std::fma(t, t, 1.0f))));
            c = fl(1.0f / r2);
            s = mulf(t, c);
          }
        }
        C[k] = c;
        S[k] = s;
      }
      ref_round(a, n, half, P, Q, C, S);
      for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t k = 0; k < half; ++k) {
          if (Q[k] >= n) continue;
          float vp = v[i * n + P[k]], vq = v[i * n + Q[k]];
          v[i * n + P[k]] = fl(std::fma(C[k], vp, -mulf(S[k], vq)));
          v[i * n + Q[k]] = fl(std::fma(S[k], vp, mulf(C[k], vq)));
        }
      (void)A;
    }
    ++done;
  }
  float drift = std::fabs(fl(total - first));
  float limit = mulf(first, 0.001f);
  return {conv && limit >= drift, done, a, v};
}

std::vector<float> random_symmetric(std::int64_t n, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> a(n * n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = u(g);
  return a;
}

EighResult run(const std::vector<float>& a, std::int64_t n, std::int64_t sweeps = 60) {
  return host_eigh_rr(a, std::vector<float>(n > 0 ? n * n : 0, 7.0f), n, sweeps, 1e-7f);
}

void expect_same(const EighResult& got, const Ref& want, const char* what) {
  EXPECT_EQ(got.ok, want.ok) << what;
  EXPECT_EQ(got.sweeps, want.sweeps) << what;
  ASSERT_EQ(got.a.size(), want.a.size());
  for (std::size_t i = 0; i < want.a.size(); ++i) ASSERT_EQ(bits(got.a[i]), bits(want.a[i])) << what << " a[" << i << "]";
  for (std::size_t i = 0; i < want.v.size(); ++i) ASSERT_EQ(bits(got.v[i]), bits(want.v[i])) << what << " v[" << i << "]";
}

TEST(Jacobi, MatchesThePlainSolverBitForBit) {
  for (std::int64_t n : {1, 2, 3, 4, 5, 6, 7, 16, 17, 33, 96, 97, 130}) {
    auto a = random_symmetric(n, static_cast<std::uint32_t>(n));
    auto got = run(a, n);
    auto want = ref_eigh(a, n, 60, 1e-7f);
    EXPECT_TRUE(got.ok) << n;
    expect_same(got, want, ("n=" + std::to_string(n)).c_str());
  }
}

// Orders from 160 up split each two rounds over the workers, and v takes the rounds in
// batches: the plain solver around that size, then large orders at every worker count
// against the one-worker run (a bounded number of sweeps keeps n = 1000 affordable). On 32
// workers n = 370 has parts of six slots or seven, about the fewest there may be.
TEST(Jacobi, ParallelRoundsMatchTheSerialOnes) {
  struct Case {
    std::int64_t n, sweeps;
    bool plain;  // also against the element rule written out
  } cases[] = {{255, 1, true}, {256, 1, true}, {257, 2, true}, {300, 60, false}, {370, 2, false}, {1000, 2, false}};
  for (const Case& c : cases) {
    const auto a = random_symmetric(c.n, static_cast<std::uint32_t>(500 + c.n));
    setenv("DERUZO_CPU_THREADS", "1", 1);
    const EighResult serial = run(a, c.n, c.sweeps);
    const Ref want = c.plain ? ref_eigh(a, c.n, c.sweeps, 1e-7f)
                             : Ref{serial.ok, serial.sweeps, serial.a, serial.v};
    test_support::for_each_worker_count([&](const std::string& w) {
      expect_same(run(a, c.n, c.sweeps), want, ("n=" + std::to_string(c.n) + " workers=" + w).c_str());
    });
    if (c.sweeps == 60) {
      EXPECT_TRUE(serial.ok) << c.n;
    }
  }
}

// Parts of exactly six slots, the fewest: each part's inner rotations are none, and the
// hand-offs of its two edges meet. n = 384 on 32 workers and 31 (and 383, odd, slot 0
// pairing with the phantom index), against the one-worker run, whose single part takes one
// round a step.
TEST(Jacobi, TightPartsKeepTheBits) {
  for (std::int64_t n : {384, 383}) {
    const auto a = random_symmetric(n, static_cast<std::uint32_t>(900 + n));
    setenv("DERUZO_CPU_THREADS", "1", 1);
    const EighResult serial = run(a, n, 2);
    for (const char* workers : {"32", "31"}) {
      setenv("DERUZO_CPU_THREADS", workers, 1);
      expect_same(run(a, n, 2), Ref{serial.ok, serial.sweeps, serial.a, serial.v},
                  ("n=" + std::to_string(n) + " workers=" + workers).c_str());
    }
    unsetenv("DERUZO_CPU_THREADS");
  }
}

// Part edges that wander as far as their rules let them, every round: the same bits as a
// run without the wandering (one worker, whose edges stay put, or three for n = 2001, where
// one would be slow, whose edges follow their measured speeds). With one part per worker,
// parts average six slots or more at all three orders on 3, 7, 16 and 32 workers, so the
// edges move in every wandering run.
TEST(Jacobi, WanderingPartEdgesKeepTheBits) {
  struct Case {
    std::int64_t n, sweeps;
    const char* reference;  // workers of the run without wandering
  } cases[] = {{256, 2, "1"}, {1001, 2, "1"}, {2001, 1, "3"}};
  for (const Case& c : cases) {
    const auto a = random_symmetric(c.n, static_cast<std::uint32_t>(700 + c.n));
    setenv("DERUZO_CPU_THREADS", c.reference, 1);
    const EighResult want = run(a, c.n, c.sweeps);
    deruzo::x_decomp::_rr_jitter_edges(true);
    for (const char* workers : {"3", "7", "16", ""}) {
      const test_support::Threads threads(*workers != 0 ? workers : nullptr);
      expect_same(run(a, c.n, c.sweeps), Ref{want.ok, want.sweeps, want.a, want.v},
                  ("n=" + std::to_string(c.n) + " workers=" + workers + " wandering edges").c_str());
    }
    deruzo::x_decomp::_rr_jitter_edges(false);
  }
}

// Sweeps that drop parts between them, as on a host whose cores other processes share: three
// parts fewer after every sweep, or at once down to the fewest (half), the same bits as one
// worker. n = 1001 splits into 32 parts on 32 workers and 16 on 16; three workers are too few
// to be watched.
TEST(Jacobi, PartsDroppedBetweenSweepsKeepTheBits) {
  const std::int64_t n = 1001, sweeps = 3;
  const auto a = random_symmetric(n, 1601);
  setenv("DERUZO_CPU_THREADS", "1", 1);
  const EighResult want = run(a, n, sweeps);
  for (const std::int64_t crowded : {3, 1000}) {
    deruzo::core::_force_crowded_tasks(crowded);
    for (const char* workers : {"3", "16", "32", ""}) {
      const test_support::Threads threads(*workers != 0 ? workers : nullptr);
      expect_same(run(a, n, sweeps), Ref{want.ok, want.sweeps, want.a, want.v},
                  ("workers=" + std::string(workers) + " crowded=" + std::to_string(crowded)).c_str());
    }
    deruzo::core::_force_crowded_tasks(-1);
  }
  unsetenv("DERUZO_CPU_THREADS");
}

// v's batches are applied in the waits between round steps, outside the parts, so a part
// may be taken over from a task that is still in such a piece, on the part's own blocks of
// v. With as many spinning threads as cores, the workers lose their cores mid-piece often
// enough that unguarded blocks gave other bits in about one run in seven here; every run
// must give the one-worker bits.
TEST(Jacobi, PartsTakenOverFromTasksInTheirWaitsKeepTheBits) {
  const std::int64_t n = 400;
  const auto a = random_symmetric(n, 1811);
  setenv("DERUZO_CPU_THREADS", "1", 1);
  const EighResult want = run(a, n);
  unsetenv("DERUZO_CPU_THREADS");
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    spinners.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) _mm_pause();
    });
  for (int run_index = 0; run_index < 12; ++run_index)
    expect_same(run(a, n), Ref{want.ok, want.sweeps, want.a, want.v}, ("crowded run " + std::to_string(run_index)).c_str());
  stop = true;
  for (std::thread& t : spinners) t.join();
}

TEST(Jacobi, TwoByTwoExample) {
  auto r = run({2, 1, 1, 2}, 2);
  const float c = 1.0f / deruzo::checks::numerics::portable_sqrtf(2.0f);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.sweeps, 1);
  EXPECT_EQ(r.a, (std::vector<float>{1, 0, 0, 3}));
  EXPECT_EQ(bits(r.a[1]), 0u);
  EXPECT_EQ(r.v, (std::vector<float>{c, c, -c, c}));
}

TEST(Jacobi, DiagonalAndTrivialMatrices) {
  struct Case {
    std::vector<float> a;
    std::int64_t n;
  } cases[] = {{{5}, 1}, {{3, 0, 0, -2}, 2}, {{1, 0, 0, 0, 2, 0, 0, 0, 3}, 3}, {{}, 0}};
  for (const auto& cs : cases) {
    auto r = run(cs.a, cs.n);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.sweeps, 0);
    EXPECT_EQ(r.a, cs.a);
    for (std::int64_t i = 0; i < cs.n; ++i)
      for (std::int64_t j = 0; j < cs.n; ++j) EXPECT_EQ(r.v[i * cs.n + j], i == j ? 1.0f : 0.0f);
  }
}

TEST(Jacobi, SweepLimits) {
  std::vector<float> a{2, 1, 1, 2};
  auto zero = run(a, 2, 0);
  EXPECT_FALSE(zero.ok);
  EXPECT_EQ(zero.sweeps, 0);
  EXPECT_EQ(zero.a, a);
  auto neg = run(a, 2, -1);
  EXPECT_FALSE(neg.ok);
  EXPECT_EQ(neg.sweeps, 0);
  EXPECT_EQ(neg.v, (std::vector<float>{1, 0, 0, 1}));
  EXPECT_TRUE(run({4, 0, 0, 1}, 2, 0).ok);
}

TEST(Jacobi, NanNeverConverges) {
  auto a = random_symmetric(5, 3);
  a[1 * 5 + 3] = a[3 * 5 + 1] = NAN;
  auto r = run(a, 5);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.sweeps, 60);
}

TEST(Jacobi, OddOrderNeverRotatesThePhantom) {
  // n = 3: each real pair once per sweep, the phantom pairs never.
  auto a = random_symmetric(3, 11);
  auto r = run(a, 3, 1);
  auto want = ref_eigh(a, 3, 1, 1e-7f);
  expect_same(r, want, "n=3 one sweep");
}

TEST(Jacobi, DriftRuleRefusesALostNorm) {
  // Two blocks with eigenvalues 1.2e-19 and -1e-19, rotated by 45 degrees: the
  // off-diagonal squares are normal floats, but the squares of the negative eigenvalues
  // are subnormal and flushed away, so the squared norm drops by about 40 %: the result
  // converges, yet it is not ok. (One such block alone loses a subnormal amount, and a
  // subnormal drift counts as zero.)
  const float x = 1e-20f, y = 1.1e-19f;
  std::vector<float> a{x, y, 0, 0, y, x, 0, 0, 0, 0, x, y, 0, 0, y, x};
  auto r = run(a, 4);
  EXPECT_FALSE(r.ok);
  EXPECT_LT(r.sweeps, 60);
  EXPECT_EQ(deruzo::x_decomp::rr_off_fold(r.a, 4).off, 0.0f);
  expect_same(r, ref_eigh(a, 4, 60, 1e-7f), "drift");
  auto single = run({x, y, y, x}, 2);
  EXPECT_TRUE(single.ok);
  EXPECT_EQ(single.sweeps, 1);
}

TEST(Jacobi, NonSymmetricInputFollowsTheReadOrder) {
  // The solver reads each off-diagonal element from one fixed triangle in the first round.
  for (std::int64_t n : {5, 6, 40}) {
    auto a = random_symmetric(n, static_cast<std::uint32_t>(77 + n));
    std::mt19937 g(9);
    for (auto& x : a) x += std::uniform_real_distribution<float>(-0.01f, 0.01f)(g);
    expect_same(run(a, n, 3), ref_eigh(a, n, 3, 1e-7f), "asymmetric");
  }
}

// The part edges between rounds: from balanced edges and fixed task costs, every step keeps
// the edges ordered from 0 to half with two slots or more per part and moves no edge by
// more than the limit (unless the two-slot rule pushes it); repeated, the steps settle on
// parts in proportion to 1 / cost, within a slot or two. Counts that leave the last task
// fewer parts, and the tightest shapes (two slots a part), included.
TEST(Jacobi, PartEdgesFollowTheTaskCosts) {
  struct Case {
    std::int64_t half, parts, per, move;
    std::vector<std::int64_t> cost;
  } cases[] = {{1000, 128, 4, 2, std::vector<std::int64_t>(32, 100)},
               {1000, 128, 4, 2, {}},
               {500, 125, 4, 2, {}},
               {64, 32, 4, 2, std::vector<std::int64_t>(8, 1)},
               {64, 32, 4, 2, {1, 1000000, 1, 1000000, 1, 1, 1, 1}},
               {100, 7, 3, 3, {50, 10, 90}}};
  std::mt19937 g(11);
  for (auto& c : cases) {
    const std::int64_t tasks = (c.parts + c.per - 1) / c.per;
    if (c.cost.empty())
      for (std::int64_t t = 0; t < tasks; ++t) c.cost.push_back(1000 + static_cast<std::int64_t>(g() % 3000));
    std::vector<std::int64_t> edges(static_cast<std::size_t>(c.parts + 1));
    for (std::int64_t p = 0; p <= c.parts; ++p) edges[p] = p * c.half / c.parts;
    const std::string what = "half " + std::to_string(c.half) + " parts " + std::to_string(c.parts);
    for (int step = 0; step < 400; ++step) {
      const auto before = edges;
      deruzo::x_decomp::_rr_move_edges(edges, c.cost, c.per, c.move);
      ASSERT_EQ(edges.front(), 0) << what;
      ASSERT_EQ(edges.back(), c.half) << what;
      for (std::int64_t p = 0; p < c.parts; ++p) ASSERT_GE(edges[p + 1] - edges[p], 2) << what << " part " << p;
      for (std::int64_t p = 1; p < c.parts; ++p) {
        const bool pushed = edges[p] - edges[p - 1] == 2 || edges[p + 1] - edges[p] == 2;
        if (!pushed) {
          ASSERT_LE(std::abs(edges[p] - before[p]), c.move) << what << " edge " << p;
        }
      }
    }
    // Settled: each edge within two slots of the proportional split (or held by the
    // two-slot rule).
    double total = 0;
    for (std::int64_t p = 0; p < c.parts; ++p) total += 1.0 / static_cast<double>(c.cost[p / c.per]);
    double sum = 0;
    for (std::int64_t p = 1; p < c.parts; ++p) {
      sum += 1.0 / static_cast<double>(c.cost[(p - 1) / c.per]);
      const bool tight = edges[p] - edges[p - 1] == 2 || edges[p + 1] - edges[p] == 2;
      if (!tight) {
        EXPECT_NEAR(static_cast<double>(edges[p]), c.half * sum / total, 2.0) << what << " edge " << p;
      }
    }
  }
}

// One step of the edge rule against its plain form: each inner edge moves toward
// floor(half * (weights below it) / total weight), weights 2^32 / cost but at least 1, by at
// most `move`; then `least` slots a part (two by default). Halves up to 2^40 take the products past 64 bits, and
// costs past 2^32 (every task's, in some cases) the weights to their floor.
TEST(Jacobi, PartEdgeStepIsTheRoundedDownSplit) {
  std::mt19937_64 g(5);
  for (int it = 0; it < 20000; ++it) {
    const std::int64_t per = 1 + static_cast<std::int64_t>(g() % 5), tasks = 1 + static_cast<std::int64_t>(g() % 40);
    const std::int64_t parts = std::max<std::int64_t>(2, tasks * per - static_cast<std::int64_t>(g() % per));
    const std::uint64_t span = it % 4 == 0 ? std::uint64_t{1} << 40 : 5000;
    // Every other step with the default of two slots a part, else with up to seven.
    const std::int64_t least = it % 2 == 0 ? 2 : 1 + static_cast<std::int64_t>(g() % 7);
    const std::int64_t half = least * parts + static_cast<std::int64_t>(g() % span);
    const std::int64_t move = 1 + static_cast<std::int64_t>(g() % 4);
    std::vector<std::int64_t> cost(static_cast<std::size_t>((parts + per - 1) / per));
    const std::uint64_t costs = it % 7 == 0 ? std::uint64_t{1} << 36 : 4000000000u;
    for (auto& c : cost)
      c = it % 5 == 0 ? static_cast<std::int64_t>(g() % 3) : 1 + static_cast<std::int64_t>(g() % costs);
    if (it % 11 == 0)
      for (auto& c : cost) c = (std::int64_t{1} << 32) + 1 + static_cast<std::int64_t>(g() % 1000);
    std::vector<std::int64_t> edges(static_cast<std::size_t>(parts + 1));
    for (std::int64_t p = 0; p <= parts; ++p)
      edges[p] = static_cast<std::int64_t>(static_cast<__int128>(p) * half / parts);
    auto want = edges;
    const auto weight = [&](std::int64_t p) {
      return std::max<std::int64_t>((std::int64_t{1} << 32) / std::max<std::int64_t>(cost[p / per], 1), 1);
    };
    __int128 total = 0, below = 0;
    for (std::int64_t p = 0; p < parts; ++p) total += weight(p);
    for (std::int64_t p = 1; p < parts; ++p) {
      below += weight(p - 1);
      const auto target = static_cast<std::int64_t>(static_cast<__int128>(half) * below / total);
      want[p] = std::clamp(target, want[p] - move, want[p] + move);
    }
    for (std::int64_t p = 1; p < parts; ++p) want[p] = std::max(want[p], want[p - 1] + least);
    for (std::int64_t p = parts - 1; p >= 1; --p) want[p] = std::min(want[p], want[p + 1] - least);
    if (least == 2 && it % 2 == 0)
      deruzo::x_decomp::_rr_move_edges(edges, cost, per, move);
    else
      deruzo::x_decomp::_rr_move_edges(edges, cost, per, move, least);
    ASSERT_EQ(edges, want) << "half " << half << " parts " << parts << " per " << per << " least " << least;
  }
}

TEST(Jacobi, OffFoldOrders) {
  // Row sums first (fused chain), then the 256-lane tree; the diagonal lanes are plain squares.
  std::vector<float> a{1, 2, 3, 2, 4, 5, 3, 5, 6};
  auto f = deruzo::x_decomp::rr_off_fold(a, 3);
  EXPECT_EQ(f.off, 2 * (4.0f + 9.0f + 25.0f));
  EXPECT_EQ(f.diag, 1.0f + 16.0f + 36.0f);
  for (std::int64_t n : {255, 256, 257, 600}) {
    auto b = random_symmetric(n, 5);
    auto got = deruzo::x_decomp::rr_off_fold(b, n);
    auto want = ref_off(b, n);
    EXPECT_EQ(bits(got.off), bits(want.first)) << n;
    EXPECT_EQ(bits(got.diag), bits(want.second)) << n;
  }
  auto z = deruzo::x_decomp::rr_off_fold({}, 0);
  EXPECT_EQ(z.off, 0.0f);
  EXPECT_EQ(z.diag, 0.0f);
}

// The 256-lane tree against its rule written out lane by lane (strides 128 .. 1, lane i =
// flush(lane i + lane i + stride)): sums that land exactly on the least normal, or just
// under it (flushed, keeping the sign), signed zeros, infinities and a NaN, in lanes that
// the first levels take several at a time and the last ones singly.
TEST(Jacobi, FoldTreeFollowsTheHalvingRule) {
  const float least = std::numeric_limits<float>::min();
  const float half_least = least / 2;  // + itself: the least normal
  const float under = half_least - std::numeric_limits<float>::denorm_min();  // + itself: just under it
  ASSERT_EQ(half_least + half_least, least);
  ASSERT_GT(under + under, 0.0f);
  ASSERT_LT(under + under, least);
  std::mt19937 g(11);
  for (int fill = 0; fill < 4; ++fill) {
    std::array<float, 256> a{}, b{};
    for (int i = 0; i < 256; ++i) {
      const int k = static_cast<int>(g() % 8);
      const float sign = g() % 2 ? -1.0f : 1.0f;
      a[i] = k == 0 ? sign * half_least : k == 1 ? sign * under : k == 2 ? sign * 0.0f
                                                                          : std::ldexp(sign, -126 + k);
      b[i] = std::ldexp(std::uniform_real_distribution<float>(-1.0f, 1.0f)(g), -100 - static_cast<int>(g() % 30));
    }
    // The first level's sums of lanes 0, 1 and 2: the least normal, and just under it of
    // either sign (each flushed to the zero of its sign).
    if (fill < 3) a[0] = a[128] = half_least, a[1] = a[129] = under, a[2] = a[130] = -under;
    if (fill == 1) a[3] = std::numeric_limits<float>::infinity(), a[131] = -a[3];
    if (fill == 2) b[77] = std::numeric_limits<float>::quiet_NaN();
    if (fill == 3) std::fill(a.begin(), a.end(), -0.0f);
    std::array<float, 256> want_a = a, want_b = b;
    for (int stride = 128; stride >= 1; stride /= 2)
      for (int i = 0; i < stride; ++i) {
        want_a[i] = fl(want_a[i] + want_a[i + stride]);
        want_b[i] = fl(want_b[i] + want_b[i + stride]);
      }
    deruzo::x_decomp::_rr_tree(a, b);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(bits(a[i]), bits(want_a[i])) << "fill " << fill << " lane " << i;
      ASSERT_EQ(bits(b[i]), bits(want_b[i])) << "fill " << fill << " lane " << i;
    }
  }
}

// A long double Jacobi as an independent reference for the spectrum.
std::vector<long double> ld_eigenvalues(const std::vector<float>& af, std::int64_t n) {
  std::vector<long double> a(af.begin(), af.end());
  test_support::ld_jacobi(a, n);
  std::vector<long double> ev(n);
  for (std::int64_t i = 0; i < n; ++i) ev[i] = a[i * n + i];
  std::sort(ev.begin(), ev.end());
  return ev;
}

TEST(Jacobi, AgreesWithAnIndependentReferenceToFloat32Accuracy) {
  for (std::int64_t n : {8, 64, 129, 256, 512}) {
    auto a = random_symmetric(n, static_cast<std::uint32_t>(1000 + n));
    auto r = run(a, n);
    ASSERT_TRUE(r.ok) << n;
    double norm = 0;
    for (float x : a) norm += double(x) * x;
    norm = std::sqrt(norm);
    // A v = lambda v for every pair, and V orthonormal, measured in float64 on the input.
    double worst_res = 0, worst_orth = 0;
    for (std::int64_t j = 0; j < n; ++j) {
      double lam = r.a[j * n + j];
      for (std::int64_t i = 0; i < n; ++i) {
        double s = 0;
        for (std::int64_t k = 0; k < n; ++k) s += double(a[i * n + k]) * r.v[k * n + j];
        worst_res = std::max(worst_res, std::fabs(s - lam * r.v[i * n + j]));
      }
    }
    for (std::int64_t j = 0; j < n; j += std::max<std::int64_t>(1, n / 32))
      for (std::int64_t l = 0; l < n; ++l) {
        double s = 0;
        for (std::int64_t k = 0; k < n; ++k) s += double(r.v[k * n + j]) * r.v[k * n + l];
        worst_orth = std::max(worst_orth, std::fabs(s - (j == l ? 1.0 : 0.0)));
      }
    EXPECT_LT(worst_res, 2e-6 * norm * std::sqrt(double(n))) << n;
    EXPECT_LT(worst_orth, 8.0 * n * std::ldexp(1.0, -24)) << n;
    if (n <= 129) {
      auto ev = ld_eigenvalues(a, n);
      std::vector<double> got(n);
      for (std::int64_t i = 0; i < n; ++i) got[i] = r.a[i * n + i];
      std::sort(got.begin(), got.end());
      for (std::int64_t i = 0; i < n; ++i) EXPECT_NEAR(got[i], double(ev[i]), 2e-6 * norm) << n << " " << i;
    }
  }
}

TEST(EighScale, ChoosesPowersOfTwo) {
  std::vector<float> big{std::ldexp(1.0f, 40), 3.0f, -std::ldexp(1.0f, 39), NAN};
  auto s = deruzo::x_decomp::host_es_scale(big, 4);
  EXPECT_EQ(s[0], std::ldexp(1.0f, -20));
  EXPECT_EQ(s[1], std::ldexp(1.0f, -21));
  EXPECT_EQ(s[2], std::ldexp(1.0f, 20));
  EXPECT_EQ(s[3], std::ldexp(1.0f, 21));
  EXPECT_EQ(big[0], 0.5f);
  EXPECT_EQ(big[1], 3.0f * std::ldexp(1.0f, -41));
  EXPECT_EQ(big[2], -0.25f);
  struct Case {
    float mx;
    bool scaled;
  } cases[] = {{std::ldexp(1.0f, 31), false}, {std::ldexp(1.5f, 31), false}, {std::ldexp(1.0f, 32), true},
               {std::ldexp(1.0f, -33), false}, {std::ldexp(1.9f, -34), true}, {0.0f, false},
               {1e-40f, false}, {INFINITY, false}, {std::ldexp(1.0f, -120), true}};
  for (const auto& c : cases) {
    std::vector<float> v{c.mx, -0.0f};
    auto sc = deruzo::x_decomp::host_es_scale(v, 2);
    EXPECT_EQ(sc[0] != 1.0f || sc[1] != 1.0f, c.scaled) << c.mx;
    if (c.scaled) {
      EXPECT_GE(v[0], 0.5f);
      EXPECT_LT(v[0], 1.0f);
    }
  }
  // Unscale: identity factors leave subnormals alone; real factors flush them.
  std::vector<float> sub{1e-40f, 2.0f};
  deruzo::x_decomp::host_es_unscale(sub, {1, 1, 1, 1});
  EXPECT_EQ(sub[0], 1e-40f);
  deruzo::x_decomp::host_es_unscale(sub, {2, 2, 0.5f, 0.5f});
  EXPECT_EQ(bits(sub[0]), 0u);
  EXPECT_EQ(sub[1], 0.5f);
  std::vector<float> m{4, 4, 4, 4};
  deruzo::x_decomp::host_es_unscale_diagonal(m, 2, {1, 1, 2, 4});
  EXPECT_EQ(m, (std::vector<float>{32, 4, 4, 32}));
}


// ---- The round kernels and their parallel schedule against the plain forms.

using test_support::same;

using test_support::for_each_vector_width;

enum class Fill { Plain, Subnormal, Tiny, Specials, TinyBlock, Rbf, Graded };

// Symmetric test matrices. Subnormal: the plain matrix with about one entry in twelve a
// subnormal or a signed zero (read unflushed by the first round's blocks). Tiny: magnitudes
// of 2^-128 .. 2^-119, so that the rotated products and sums keep crossing into the
// subnormal range, where a missing flush changes the bits. Specials: sparse NaN,
// infinities, huge values and subnormals in the plain matrix. Rbf: the double-centred RBF
// kernel matrix of n normal points in four dimensions (as kernel PCA solves), whose
// eigenvalues fall off fast. Graded: the diagonal 1, 2, ..., n, one off-diagonal element
// in seven near 2^-8 and the rest near 2^-63, so that rotations by a few 2^-63 make
// eigenvector entries near 2^-126. TinyBlock: the plain matrix on the even indices,
// magnitudes of 2^-128 .. 2^-123 on the odd, flushed, and nothing between: no subnormal,
// so the sweeps skip their flushes from the first, while the tiny block's steps keep
// crossing into the subnormal range and the plain one keeps the sweeps going.
std::vector<float> test_matrix(std::int64_t n, std::uint32_t seed, Fill f) {
  std::mt19937 g(seed);
  std::vector<float> a = random_symmetric(n, seed);
  if (f == Fill::Tiny) {
    for (auto& x : a) x = std::ldexp(x, -119 - static_cast<int>(g() % 9));
  } else if (f == Fill::TinyBlock) {
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = i; j < n; ++j) {
        float& x = a[i * n + j];
        x = i % 2 != j % 2 ? 0.0f : i % 2 == 0 ? x : fl(std::ldexp(x, -123 - static_cast<int>(g() % 6)));
      }
  } else if (f == Fill::Graded) {
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = i; j < n; ++j)
        a[i * n + j] = i == j ? static_cast<float>(i + 1) : std::ldexp(a[i * n + j], (i + j) % 7 == 0 ? -8 : -63);
  } else if (f == Fill::Rbf) {
    constexpr int d = 4;
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double> x(static_cast<std::size_t>(n * d)), k(static_cast<std::size_t>(n * n)), mean(n, 0.0);
    for (auto& e : x) e = nd(g);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (int c = 0; c < d; ++c) s += (x[i * d + c] - x[j * d + c]) * (x[i * d + c] - x[j * d + c]);
        k[i * n + j] = std::exp(-s / d);
        mean[j] += k[i * n + j] / static_cast<double>(n);
      }
    double all = 0.0;
    for (double m : mean) all += m / static_cast<double>(n);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) a[i * n + j] = static_cast<float>(k[i * n + j] - mean[i] - mean[j] + all);
  } else if (f == Fill::Specials) {
    a = test_support::make_values(static_cast<std::size_t>(n * n), test_support::Flavour::Specials, g);
  } else if (f == Fill::Subnormal) {
    for (auto& x : a)
      if (g() % 12 == 0) x = g() % 3 == 0 ? -0.0f : std::bit_cast<float>(static_cast<std::uint32_t>(((g() & 1u) << 31) | (g() & 0x7fffffu) | 1u));
  }
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
  return a;
}

// The rotation tables of the round tests: uniform in [-1, 1), every seventh slot (1, 0), and
// but for the plain fill every eleventh sine near 2^-100, so that its products go subnormal.
std::pair<std::vector<float>, std::vector<float>> test_rotations(std::int64_t half, std::uint32_t seed, Fill f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> C(half), S(half);
  for (std::int64_t k = 0; k < half; ++k) {
    C[k] = k % 7 == 3 ? 1.0f : u(g);
    S[k] = k % 7 == 3 ? 0.0f : k % 11 == 5 && f != Fill::Plain ? std::ldexp(u(g), -100) : u(g);
  }
  return {C, S};
}

void expect_all_same(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_TRUE(same(got[i], want[i])) << what << " [" << i << "] " << got[i] << " vs " << want[i];
}

// The n x n row-major v after the held rounds of t, each row by the plain per-pair update in
// the tables' order.
std::vector<float> plain_walk(std::vector<float> v, std::int64_t n, const jacobi_test::HeldTables& t) {
  for (std::int64_t i = 0; i < n; ++i)
    for (std::size_t o = 0; o < t.p.size(); ++o) {
      if (t.q[o] < 0) continue;
      const float vp = v[i * n + t.p[o]], vq = v[i * n + t.q[o]];
      v[i * n + t.p[o]] = fl(std::fma(t.c[o], vp, -mulf(t.s[o], vq)));
      v[i * n + t.q[o]] = fl(std::fma(t.s[o], vp, mulf(t.c[o], vq)));
    }
  return v;
}

// Every row pair of a round, in either form, against the plain round: all orders of the
// issue's table (odd ones with the phantom row and column), rounds at both wrap-arounds and
// the middle (every round at the orders up to 71, whose row pairs' runs then take every
// length from one slot to past two vectors' lanes), rotation tables with exact zeros and
// ones and values that make the products subnormal. The kernels with nothing flushed,
// under denormals-are-zero, on the flushed matrix: once flushed, the same bits as the plain
// round of that matrix.
TEST(JacobiRounds, RowPairsMatchThePlainRound) {
  for (std::int64_t n : {2, 3, 4, 7, 17, 70, 71, 255, 256, 257, 1000, 2001}) {
    const std::int64_t m = n % 2 ? n + 1 : n, half = m / 2;
    for (Fill f : {Fill::Plain, Fill::Subnormal, Fill::Tiny, Fill::Specials}) {
      const auto a0 = test_matrix(n, static_cast<std::uint32_t>(31 * n + static_cast<int>(f)), f);
      // (The plain fill keeps every product normal: rotations of one scale.)
      const auto [C, S] = test_rotations(half, static_cast<std::uint32_t>(n), f);
      std::vector<std::int64_t> rounds{0, 1, half - 1, half, m - 2};
      if (n <= 71) {
        rounds.resize(static_cast<std::size_t>(m - 1));
        std::iota(rounds.begin(), rounds.end(), std::int64_t{0});
      }
      for (std::int64_t r : rounds) {
        if (r < 0 || r > m - 2) continue;
        std::vector<std::int64_t> P(half), Q(half);
        for (std::int64_t k = 0; k < half; ++k) std::tie(P[k], Q[k]) = deruzo::x_decomp::rr_pair(r, k, m);
        std::vector<float> want = a0;
        ref_round(want, n, half, P, Q, C, S);
        for (bool wide : {false, true}) {
          if (wide && !deruzo::core::wide_kernels_supported()) continue;
          const std::string what = "n=" + std::to_string(n) + " r=" + std::to_string(r) + " fill " +
                                   std::to_string(static_cast<int>(f)) + (wide ? " 16-lane" : " 8-lane");
          const auto row_pair = deruzo::x_decomp::rr_kernels::kernels(wide).row_pair;
          std::vector<float> got = a0;
          const deruzo::x_decomp::rr_kernels::RoundView rv{got.data(), n, half, r, C.data(), S.data()};
          for (std::int64_t R = 0; R < half; ++R) row_pair(rv, R);
          expect_all_same(got, want, what);
          std::vector<float> fast = a0, Cf = C, Sf = S;
          for (auto* v : {&fast, &Cf, &Sf})
            for (float& x : *v) x = fl(x);
          std::vector<float> want_flushed = fast;
          ref_round(want_flushed, n, half, P, Q, Cf, Sf);
          const deruzo::x_decomp::rr_kernels::RoundView rf{fast.data(), n, half, r, Cf.data(), Sf.data(), false};
          deruzo::core::with_denormals_as_zero([&] {
            for (std::int64_t R = 0; R < half; ++R) row_pair(rf, R);
          });
          for (float& x : fast) x = fl(x);
          expect_all_same(fast, want_flushed, what + " nothing flushed");
        }
      }
    }
  }
}

// The look-ahead of one element against the row-pair update of the whole round: every
// element of orders even and odd (the phantom row and column), at both wrap-arounds and the
// middle, with the rotation tables of the test above; flushed, and with nothing flushed
// under denormals-are-zero (the unflushed bits themselves, before any flush). A NaN is any NaN.
TEST(JacobiRounds, ElementAfterRoundIsTheRowPairsElement) {
  for (std::int64_t n : {2, 3, 4, 7, 17, 160, 161}) {
    const std::int64_t m = n % 2 ? n + 1 : n, half = m / 2;
    for (Fill f : {Fill::Plain, Fill::Subnormal, Fill::Specials}) {
      const auto a0 = test_matrix(n, static_cast<std::uint32_t>(17 * n + static_cast<int>(f)), f);
      const auto [C, S] = test_rotations(half, static_cast<std::uint32_t>(n + 5), f);
      for (std::int64_t r : {std::int64_t{0}, std::int64_t{1}, half - 1, half, m - 2}) {
        if (r < 0 || r > m - 2) continue;
        for (bool flushed : {true, false}) {
          const std::string what = "n=" + std::to_string(n) + " r=" + std::to_string(r) + " fill " +
                                   std::to_string(static_cast<int>(f)) + (flushed ? "" : " nothing flushed");
          std::vector<float> a = a0, got(a0.size());
          if (!flushed)
            for (float& x : a) x = fl(x);
          const deruzo::x_decomp::rr_kernels::RoundView rv{a.data(), n, half, r, C.data(), S.data(), flushed};
          std::vector<float> want = a;
          const deruzo::x_decomp::rr_kernels::RoundView rw{want.data(), n, half, r, C.data(), S.data(), flushed};
          const auto row_pair = deruzo::x_decomp::rr_kernels::kernels(false).row_pair;
          deruzo::core::with_denormals_as_zero_if(!flushed, [&] {
            for (std::int64_t x = 0; x < n; ++x)
              for (std::int64_t y = 0; y < n; ++y) got[x * n + y] = deruzo::x_decomp::rr_kernels::element_after_round(rv, x, y);
            for (std::int64_t R = 0; R < half; ++R) row_pair(rw, R);
          });
          expect_all_same(got, want, what);
        }
      }
    }
  }
}

// The slot of index i in round r of the tournament over m indices.
std::int64_t slot_in(std::int64_t i, std::int64_t r, std::int64_t m) {
  for (std::int64_t k = 0; k < m / 2; ++k) {
    const auto [p, q] = deruzo::x_decomp::rr_pair(r, k, m);
    if (p == i || q == i) return k;
  }
  return -1;
}

// Rounds that compute each block once against the rounds that compute it twice, three in a
// row from each starting round (the last wrapping into the next sweep), in either kernel,
// flushed and with nothing flushed: before each round, the look-ahead of every element reads
// the once matrix; after it, every element read where the next round's readers read it (the
// row of the lower slot; within a slot, the row of its b index, the last index for slot 0)
// has the bits of the twice-computed round, the diagonal too. Finite fills only: a NaN may
// come out with the other sign.
TEST(JacobiRounds, OnceRoundsKeepTheBitsTheirReadersRead) {
  for (std::int64_t n : {4, 7, 17, 70, 71, 160, 161, 256, 257}) {
    const std::int64_t m = n % 2 ? n + 1 : n, half = m / 2;
    for (Fill f : {Fill::Plain, Fill::Subnormal, Fill::Tiny}) {
      const auto a0 = test_matrix(n, static_cast<std::uint32_t>(13 * n + static_cast<int>(f)), f);
      const auto [C, S] = test_rotations(half, static_cast<std::uint32_t>(n + 9), f);
      for (std::int64_t r0 : {std::int64_t{0}, half - 1, m - 3}) {
        if (r0 < 0) continue;
        for (bool wide : {false, true}) {
          if (wide && !deruzo::core::wide_kernels_supported()) continue;
          for (bool flushed : {true, false}) {
            const auto row_pair = deruzo::x_decomp::rr_kernels::kernels(wide).row_pair;
            std::vector<float> twice = a0, Cs = C, Ss = S;
            if (!flushed)
              for (auto* v : {&twice, &Cs, &Ss})
                for (float& x : *v) x = fl(x);
            std::vector<float> once = twice, ahead(twice.size());
            for (std::int64_t step = 0; step < 3; ++step) {
              const std::int64_t r = (r0 + step) % (m - 1), next = (r + 1) % (m - 1);
              const std::string what = "n=" + std::to_string(n) + " r=" + std::to_string(r) + " fill " +
                                       std::to_string(static_cast<int>(f)) + (wide ? " 16-lane" : " 8-lane") +
                                       (flushed ? "" : " nothing flushed");
              const deruzo::x_decomp::rr_kernels::RoundView rt{twice.data(), n, half, r, Cs.data(), Ss.data(), flushed};
              const deruzo::x_decomp::rr_kernels::RoundView ro{once.data(), n,     half,  r,   Cs.data(),
                                                               Ss.data(),   flushed, false, true};
              deruzo::core::with_denormals_as_zero_if(!flushed, [&] {
                for (std::int64_t x = 0; x < n; ++x)
                  for (std::int64_t y = 0; y < n; ++y)
                    ahead[x * n + y] = deruzo::x_decomp::rr_kernels::element_after_round(ro, x, y);
                for (std::int64_t R = 0; R < half; ++R) {
                  row_pair(rt, R);
                  row_pair(ro, R);
                }
              });
              for (std::int64_t x = 0; x < n; ++x)
                for (std::int64_t y = 0; y < n; ++y) {
                  const std::int64_t sx = slot_in(x, next, m), sy = slot_in(y, next, m);
                  std::int64_t row = sx < sy ? x : y;
                  if (sx == sy && x != y) row = sx == 0 ? std::max(x, y) : ((next - sx) % (m - 1) + (m - 1)) % (m - 1);
                  const float got = once[row * n + (row == x ? y : x)], want = twice[x * n + y];
                  ASSERT_EQ(bits(got), bits(want)) << what << " (" << x << ", " << y << ")";
                  ASSERT_EQ(bits(ahead[x * n + y]), bits(want)) << what << " look-ahead (" << x << ", " << y << ")";
                }
            }
          }
        }
      }
    }
  }
}

// Orders from 16 compute each block once in a sweep that begins finite. A NaN may meet a
// block that way with the other sign, so a matrix holding a NaN or an infinity, from the
// start (odd and even orders, split over the workers or not) or from a sweep on (a value near
// the largest float, whose square overflows the norm), keeps the bits of sweeps that compute
// every block twice; so does a finite matrix.
TEST(JacobiRounds, OnceFormKeepsTheBitsOfTheTwiceForm) {
  struct Case {
    std::int64_t n, sweeps;
    Fill fill;
  };
  for (const Case c : {Case{16, 60, Fill::Plain}, Case{17, 1, Fill::Plain}, Case{40, 60, Fill::Rbf},
                       Case{64, 1, Fill::Plain}, Case{65, 1, Fill::Plain}, Case{70, 2, Fill::Plain},
                       Case{71, 60, Fill::Plain}, Case{65, 1, Fill::Specials}, Case{70, 2, Fill::Specials},
                       Case{64, 60, Fill::Specials}, Case{161, 1, Fill::Specials}, Case{256, 2, Fill::Specials},
                       Case{257, 4, Fill::Plain}, Case{160, 60, Fill::Plain}, Case{100, 60, Fill::Rbf},
                       Case{200, 4, Fill::Plain}}) {
    auto a = test_matrix(c.n, static_cast<std::uint32_t>(c.n * 3 + 1), c.fill);
    if (c.n == 200) a[5 * c.n + 9] = a[9 * c.n + 5] = 3e38f;  // its square overflows
    if (c.fill == Fill::Plain && c.n < 100) {  // NaNs of either sign and infinities among plain values
      const auto put = [&](std::int64_t i, std::int64_t j, float x) { a[i * c.n + j] = a[j * c.n + i] = x; };
      put(3, c.n - 5, std::bit_cast<float>(0x7fc00000u));
      put(6, c.n / 2, std::bit_cast<float>(0xffc00000u));
      put(1, 2, INFINITY);
      put(c.n - 1, c.n - 2, -INFINITY);
    }
    test_support::for_each_worker_count([&](const std::string& w) {
      deruzo::x_decomp::_rr_once_form(false);
      const auto want = run(a, c.n, c.sweeps);
      deruzo::x_decomp::_rr_once_form(true);
      const auto got = run(a, c.n, c.sweeps);
      const std::string what = "n=" + std::to_string(c.n) + " workers=" + w;
      EXPECT_EQ(got.ok, want.ok) << what;
      EXPECT_EQ(got.sweeps, want.sweeps) << what;
      for (const auto& [g, e] : {std::pair{&got.a, &want.a}, std::pair{&got.v, &want.v}})
        for (std::size_t i = 0; i < e->size(); ++i) ASSERT_EQ(bits((*g)[i]), bits((*e)[i])) << what << " [" << i << "]";
    });
  }
}

// The held rounds of v, in either form and taken in pieces of the walk, against the plain
// per-round update of every row; with nothing flushed, under denormals-are-zero, the same
// once flushed.
TEST(JacobiRounds, HeldRoundsMatchThePlainUpdate) {
  for (std::int64_t n : {2, 3, 17, 255, 257, 1000})
    for (bool small_rows : {true, false}) {
      const std::int64_t m = n % 2 ? n + 1 : n, half = m / 2, rounds = std::min<std::int64_t>(64, m - 1);
      std::mt19937 g(static_cast<std::uint32_t>(7 * n));
      // small_rows: every other row near 2^-126 throughout, where the rotated values keep
      // turning subnormal (rows never mix, so they stay that small). v1: v0 flushed, as the
      // form with nothing flushed takes it.
      auto v0 = test_support::random_values(n * n, static_cast<std::uint32_t>(n));
      for (std::int64_t i = 0; small_rows && i < n; i += 2)
        for (std::int64_t j = 0; j < n; ++j) v0[i * n + j] = std::ldexp(v0[i * n + j], -119 - static_cast<int>(g() % 9));
      std::vector<float> v1 = v0;
      for (float& x : v1) x = fl(x);
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      const jacobi_test::HeldTables t = jacobi_test::held_tables(
          n, jacobi_test::consecutive_rounds(0, rounds, m), [&] { return std::pair{u(g), u(g)}; });
      const std::vector<float> want0 = plain_walk(v0, n, t), want1 = plain_walk(v1, n, t);
      for (const auto& [lanes, L] : {std::pair<int, std::int64_t>{8, 8}, {8, 16}, {8, 32}, {16, 16}, {16, 32}, {16, 64}}) {
        if (lanes == 16 && !deruzo::core::wide_kernels_supported()) continue;
        const std::int64_t nb = (n + L - 1) / L;  // L: rows per block
        const auto apply = deruzo::x_decomp::rr_kernels::kernels(lanes == 16).apply_walk;
        for (bool flushed : {true, false}) {
          const std::string what = "n=" + std::to_string(n) + " lanes " + std::to_string(lanes) + " rows " +
                                   std::to_string(L) + (small_rows ? " small rows" : "") + (flushed ? "" : " unflushed");
          const deruzo::x_decomp::rr_kernels::HeldRounds h{t.p.data(), t.q.data(), t.c.data(), t.s.data(),
                                                           half,       flushed,    L == lanes ? 0 : L};
          const std::vector<float>& in = flushed ? v0 : v1;
          std::vector<float> blocks(static_cast<std::size_t>(nb * n * L), 0.0f);
          for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) blocks[((i / L) * n + j) * L + i % L] = in[i * n + j];
          // The walk in uneven pieces, each taken by every block in turn: one place, the
          // rest of a round and one past its end, a piece across two round ends, the rest.
          const std::int64_t total = rounds * half;
          const std::int64_t cuts[] = {0, std::min<std::int64_t>(1, total), std::min(half + 1, total),
                                       std::min(3 * half - 1, total), total};
          const auto both = [&] {
            for (std::size_t piece = 0; piece + 1 < std::size(cuts); ++piece)
              for (std::int64_t b = 0; b < nb; ++b) apply(h, blocks.data(), n, b, cuts[piece], cuts[piece + 1]);
          };
          if (flushed)
            both();
          else
            deruzo::core::with_denormals_as_zero(both);
          std::vector<float> got(static_cast<std::size_t>(n * n));
          for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = 0; j < n; ++j) {
              const float x = blocks[((i / L) * n + j) * L + i % L];
              got[i * n + j] = flushed ? x : fl(x);
            }
          expect_all_same(got, flushed ? want0 : want1, what);
        }
      }
    }
}

// The walk told how many rounds it holds, which takes them in wavefront groups, against the
// plain per-round update of every row: batches from several first rounds (one running past
// the sweep's last round into round 0, one with the phantom index), batches that end inside
// a group, the fewest slots that take groups (n = 159), and a batch whose rounds are not
// consecutive (walked round by round). The pieces cut steps at the wavefront's ends and
// inside it, and groups in their middle.
TEST(JacobiRounds, HeldRoundsInWavefrontGroupsMatchThePlainUpdate) {
  struct Case {
    std::int64_t n, first, rounds;
    bool shuffled;  // rounds 1 and 2 of the batch swapped
  } cases[] = {{159, 0, 9, false}, {160, 5, 7, false}, {301, 295, 13, false}, {1000, 17, 62, false},
               {1000, 3, 3, false}, {200, 0, 8, true}};
  for (const Case& c : cases) {
    const std::int64_t n = c.n, m = n % 2 ? n + 1 : n, half = m / 2, rounds = c.rounds;
    std::vector<std::int64_t> order = jacobi_test::consecutive_rounds(c.first, rounds, m);
    if (c.shuffled) std::swap(order[1], order[2]);
    std::mt19937 g(static_cast<std::uint32_t>(n + c.first));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const jacobi_test::HeldTables t = jacobi_test::held_tables(n, order, [&] { return std::pair{u(g), u(g)}; });
    const std::vector<float> v0 = test_support::random_values(n * n, static_cast<std::uint32_t>(n + 1));
    const std::vector<float> want = plain_walk(v0, n, t);
    const std::int64_t total = rounds * half, group = 4 * half;
    std::vector<std::int64_t> cuts{0, 1, 2, 7, half + 3, 2 * half + 1, group - 1, group + half, group + 2 * half + 5,
                                   total - 1, total};
    for (std::int64_t& x : cuts) x = std::clamp<std::int64_t>(x, 0, total);
    std::sort(cuts.begin(), cuts.end());
    for (const auto& [lanes, L] :
         {std::pair<int, std::int64_t>{8, 8}, {8, 16}, {8, 32}, {16, 16}, {16, 32}, {16, 64}}) {
      if (lanes == 16 && !deruzo::core::wide_kernels_supported()) continue;
      const std::int64_t nb = (n + L - 1) / L;
      const auto apply = deruzo::x_decomp::rr_kernels::kernels(lanes == 16).apply_walk;
      const std::string what = "n=" + std::to_string(n) + " from round " + std::to_string(c.first) + " lanes " +
                               std::to_string(lanes) + " rows " + std::to_string(L);
      const deruzo::x_decomp::rr_kernels::HeldRounds h{
          t.p.data(), t.q.data(), t.c.data(), t.s.data(), half, true, L == lanes ? 0 : L, rounds};
      std::vector<float> blocks(static_cast<std::size_t>(nb * n * L), 0.0f);
      for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j) blocks[((i / L) * n + j) * L + i % L] = v0[i * n + j];
      for (std::size_t piece = 0; piece + 1 < cuts.size(); ++piece)
        for (std::int64_t b = 0; b < nb; ++b) apply(h, blocks.data(), n, b, cuts[piece], cuts[piece + 1]);
      std::vector<float> got(static_cast<std::size_t>(n * n));
      for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j) got[i * n + j] = blocks[((i / L) * n + j) * L + i % L];
      expect_all_same(got, want, what);
    }
  }
}

// The whole solver in both forms at 1, 3 and the default worker count. The small orders
// (the serial path, the smallest parallel ones around 160 and those around 256) against
// the plain solver; n = 1000
// against the one-worker eight-lane run; n = 2001 (odd, several chunks wrapping) against
// the three-worker eight-lane run, where one worker would make the test slow. One sweep for
// the large orders keeps the test quick.
TEST(JacobiRounds, SolverMatchesThePlainOneInEveryFormAndSplit) {
  struct Case {
    std::int64_t n, sweeps;
    Fill fill;
    const char* reference;  // "plain", "1" or "3": the plain solver or the 8-lane run at that worker count
  } cases[] = {{2, 60, Fill::Subnormal, "plain"}, {3, 60, Fill::Plain, "plain"}, {3, 60, Fill::Specials, "plain"},
               {159, 1, Fill::Subnormal, "plain"}, {160, 1, Fill::Tiny, "plain"},  {161, 2, Fill::Plain, "plain"},
               {2, 4, Fill::Tiny, "plain"},      {255, 1, Fill::Tiny, "plain"},  {256, 1, Fill::Subnormal, "plain"},
               {257, 2, Fill::Plain, "plain"},   {256, 1, Fill::Specials, "plain"}, {1000, 1, Fill::Subnormal, "1"},
               {2001, 1, Fill::Plain, "3"},     {257, 2, Fill::TinyBlock, "plain"},
               // To convergence; in the kernel matrix the vanishing off-diagonal elements
               // keep crossing into the subnormal range, and some end there.
               {192, 60, Fill::Plain, "plain"}, {192, 60, Fill::Rbf, "plain"},
               // One sweep, whose last rounds leave some eigenvector entries subnormal.
               {40, 1, Fill::Graded, "plain"},  {193, 1, Fill::Graded, "plain"}};
  for (const Case& c : cases) {
    const auto a = test_matrix(c.n, static_cast<std::uint32_t>(c.n + 13 * static_cast<int>(c.fill)), c.fill);
    Ref want;
    if (std::string(c.reference) == "plain") {
      want = ref_eigh(a, c.n, c.sweeps, 1e-7f);
    } else {
      const test_support::VectorWidth kernel_width(true);
      setenv("DERUZO_CPU_THREADS", c.reference, 1);
      EighResult r = run(a, c.n, c.sweeps);
      want = {r.ok, r.sweeps, std::move(r.a), std::move(r.v)};
    }
    for_each_vector_width([&](const std::string& form) {
      test_support::for_each_worker_count([&](const std::string& w) {
        if (c.n > 1000 && w == "1") return;
        const EighResult got = run(a, c.n, c.sweeps);
        const std::string what = "n=" + std::to_string(c.n) + " " + form + " workers " + w;
        EXPECT_EQ(got.ok, want.ok) << what;
        EXPECT_EQ(got.sweeps, want.sweeps) << what;
        expect_all_same(got.a, want.a, what + " a");
        expect_all_same(got.v, want.v, what + " v");
      });
    });
  }
}


// The kernels run with denormals-are-zero set; the caller's control bits (that one, set or
// not, included) are as they were and no flag the caller had up is cleared, serial and
// split, and whether a sweep ran with every step flushed (the tiny fill's first) or not.
TEST(JacobiRounds, CallerModeIsKept) {
  for (std::int64_t n : {40, 192})
    for (Fill f : {Fill::Plain, Fill::Tiny})
      for (unsigned flags : {0x0000u, 0x0002u, 0x0022u, 0x0040u}) {
        const auto a = test_matrix(n, 5, f);
        const unsigned saved = _mm_getcsr();
        const unsigned mode = (saved & ~0x7Fu) | flags;
        _mm_setcsr(mode);
        run(a, n, 3);
        const unsigned after = _mm_getcsr();
        _mm_setcsr(saved);
        EXPECT_EQ(after & ~0x3Fu, mode & ~0x3Fu) << "n=" << n << " fill " << static_cast<int>(f) << " flags " << flags;
        EXPECT_EQ(after & flags, flags) << "n=" << n << " fill " << static_cast<int>(f) << " flags " << flags;
      }
}

// Float32 patterns from every class: signed zeros, subnormals, normals of every exponent
// (the roots' scaled range below 2^-96 included), infinities, NaN, and repeats.
std::vector<float> every_class(std::size_t count, std::uint32_t seed) {
  std::mt19937 g(seed);
  const auto pattern = [](std::uint32_t b) { return std::bit_cast<float>(b); };
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t sign = (static_cast<std::uint32_t>(g()) & 1u) << 31, frac = static_cast<std::uint32_t>(g()) & 0x7fffffu;
    const std::uint32_t pick = static_cast<std::uint32_t>(g()) % 8, e = static_cast<std::uint32_t>(g());
    if (pick == 0)
      v[i] = pattern(sign | frac);  // zero or subnormal
    else if (pick == 1)
      v[i] = pattern(sign | 0x7f800000u | (e % 3 == 0 ? 0u : frac));  // infinity or NaN
    else if (pick == 2)
      v[i] = pattern(sign | ((e % 40 + 70) << 23) | frac);  // near 2^-96
    else if (pick == 3)
      v[i] = i > 0 ? v[i - 1] : 1.0f;
    else
      v[i] = pattern(sign | ((e % 254 + 1) << 23) | frac);
  }
  return v;
}

// The side-by-side roots and rotations against the scalar rules they replace, in both
// forms, on values of every class and counts that leave partial vectors.
TEST(JacobiRounds, RootsAndRotationsMatchTheScalarRules) {
  namespace rk = deruzo::x_decomp::rr_kernels;
  using deruzo::checks::numerics::portable_sqrtf;
  const auto ps = [](float x) { return fl(portable_sqrtf(x)); };
  for (bool wide : {false, true}) {
    if (wide && !deruzo::core::wide_kernels_supported()) continue;
    const std::string form = wide ? "16-lane" : "8-lane";
    for (std::int64_t count : {1, 7, 16, 17, 20000}) {
      const auto x = every_class(static_cast<std::size_t>(count), static_cast<std::uint32_t>(count));
      std::vector<float> r(x.size());
      rk::kernels(wide).roots(x.data(), r.data(), count);
      for (std::int64_t i = 0; i < count; ++i) ASSERT_TRUE(same(r[i], ps(x[i]))) << form << " root of " << x[i];
    }
    // Symmetric Schur rotations of the eigen-solver.
    const std::int64_t n = 5000;
    auto app = every_class(n, 1), aqq = every_class(n, 2), apq = every_class(n, 3);
    for (std::int64_t i = 0; i < n; i += 3) aqq[i] = app[i];  // θ = 0
    std::vector<float> c(n), s(n);
    rk::kernels(wide).schur_rotations(app.data(), aqq.data(), apq.data(), c.data(), s.data(), n);
    for (std::int64_t i = 0; i < n; ++i) {
      float wc = 1.0f, ws = 0.0f;
      const float a = fl(apq[i]);
      if (a != 0.0f) {
        const float th = fl(fl(fl(aqq[i]) - fl(app[i])) / fl(a + a));
        const float den = fl(ps(fl(std::fma(th, th, 1.0f))) + std::fabs(th));
        const float t = fl((th < 0.0f ? -1.0f : 1.0f) / den);
        wc = fl(1.0f / ps(fl(std::fma(t, t, 1.0f))));
        ws = mulf(t, wc);
      }
      ASSERT_TRUE(same(c[i], wc) && same(s[i], ws)) << form << " schur " << i;
    }
    // One-sided rotations of the SVD: statistics of every class, and of the shapes it meets.
    auto al = every_class(n, 4), be = every_class(n, 5), ga = every_class(n, 6);
    for (std::int64_t i = 0; i < n; i += 2) al[i] = std::fabs(al[i]), be[i] = std::fabs(be[i]);
    for (std::int64_t i = 0; i < n; i += 5) be[i] = al[i];
    std::vector<std::uint8_t> go(n);
    rk::kernels(wide).onesided_rotations(al.data(), be.data(), ga.data(), c.data(), s.data(),
                                                                  go.data(), n);
    std::int64_t rotated = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const float thr = fl(0x1p-20f * fl(ps(al[i]) * ps(be[i])));
      const float mn = al[i] < be[i] ? al[i] : be[i], mx = al[i] < be[i] ? be[i] : al[i];
      const bool want = std::fabs(ga[i]) > thr && mn >= fl(0x1p-48f * mx);
      ASSERT_EQ(go[i] != 0, want) << form << " one-sided " << i;
      if (!want) continue;
      ++rotated;
      const float zeta = fl(fl(be[i] - al[i]) / fl(ga[i] + ga[i]));
      const float g = zeta < 0.0f || std::isnan(zeta) ? -1.0f : 1.0f;
      const float t = fl(g / fl(std::fabs(zeta) + ps(fl(std::fma(zeta, zeta, 1.0f)))));
      const float wc = fl(1.0f / ps(fl(std::fma(t, t, 1.0f))));
      ASSERT_TRUE(same(c[i], wc) && same(s[i], fl(t * wc))) << form << " one-sided " << i;
    }
    EXPECT_GT(rotated, n / 10) << form;
  }
}

}  // namespace
