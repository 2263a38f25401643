// The one-sided Jacobi SVD against its element rule written plainly (256 lane records per
// sum, one pair at a time), and large orders at every worker count against one worker.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "core/crowding.hpp"
#include "core/isa.hpp"
#include "core/mxcsr.hpp"
#include "test_support.hpp"
#include "x_decomp/eigh_scale.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/rr.hpp"
#include "x_decomp/rr_kernels.hpp"
#include "x_decomp/rr_svd.hpp"
#include "x_decomp/rr_svd_kernels.hpp"

namespace {

using deruzo::x_decomp::host::HostExec;
using test_support::bits;
using test_support::fl;
using Rec = std::array<std::array<float, 4>, 256>;

float ps(float x) { return fl(deruzo::checks::numerics::portable_sqrtf(x)); }

struct Svd {
  bool converged;
  std::vector<float> s, v;
};

Svd ref_svd(const std::vector<float>& a0, std::int64_t m, std::int64_t n) {
  std::vector<float> a = a0;
  const auto scale = deruzo::x_decomp::host_es_scale(a, m * n);
  const std::vector<float> R = HostExec::_qr_r(a.data(), m, n);
  std::vector<float> B(n * n), W(n * n, 0.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    W[i * n + i] = 1.0f;
    for (std::int64_t j = 0; j < n; ++j) B[i * n + j] = R[j * n + i];
  }
  const std::int64_t m2 = n % 2 ? n + 1 : n;
  bool converged = n < 2;
  for (int sweep = 0; sweep < 60 && !converged; ++sweep) {
    bool rotated = false;
    for (std::int64_t r = 0; r + 1 < m2; ++r)
      for (std::int64_t k = 0; k < m2 / 2; ++k) {
        const auto [p, q] = deruzo::x_decomp::rr_pair(r, k, m2);
        if (q >= n) continue;
        Rec rec{};
        for (std::int64_t i = 0; i < n; ++i) {
          auto& l = rec[i % 256];
          const float x = fl(B[p * n + i]), y = fl(B[q * n + i]);
          l[2] = fl(std::fma(y, x, l[2]));
          l[0] = fl(std::fma(x, x, l[0]));
          l[1] = fl(std::fma(y, y, l[1]));
        }
        const auto st = deruzo::x_decomp::rr_svd::_host_tree4(rec);
        const float al = st[0], be = st[1], ga = st[2];
        if (!(std::fabs(ga) > fl(0x1p-20f * fl(ps(al) * ps(be))))) continue;
        if (!(std::min(al, be) >= fl(0x1p-48f * std::max(al, be)))) continue;
        const float zeta = fl(fl(be - al) / fl(ga + ga));
        const float t = fl((zeta < 0 || std::isnan(zeta) ? -1.0f : 1.0f) /
                           fl(std::fabs(zeta) + ps(fl(std::fma(zeta, zeta, 1.0f)))));
        const float c = fl(1.0f / ps(fl(std::fma(t, t, 1.0f)))), s = fl(t * c);
        for (std::vector<float>* M : {&B, &W})
          for (std::int64_t i = 0; i < n; ++i) {
            float& x = (*M)[p * n + i];
            float& y = (*M)[q * n + i];
            const float x0 = x, y0 = y;
            x = fl(std::fma(c, x0, -fl(s * y0)));
            y = fl(std::fma(s, x0, fl(c * y0)));
          }
        rotated = true;
      }
    converged = !rotated;
  }
  std::vector<float> sv(n), v(n * n);
  for (std::int64_t i = 0; i < n; ++i) {
    Rec rec{};
    for (std::int64_t k = 0; k < n; ++k) {
      const float b = fl(B[i * n + k]);
      rec[k % 256][0] = fl(std::fma(b, b, rec[k % 256][0]));
    }
    sv[i] = ps(deruzo::x_decomp::rr_svd::_host_tree4(rec)[0]);
  }
  deruzo::x_decomp::host_es_unscale(sv, scale);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = W[j * n + i];
  return {converged, sv, v};
}

Svd run(const std::vector<float>& a, std::int64_t m, std::int64_t n) {
  Svd out{true, std::vector<float>(n), std::vector<float>(n * n)};
  HostExec::svd(a.data(), m, n, out.s.data(), out.v.data());
  return out;
}

void expect_same(const Svd& got, const Svd& want, const std::string& what) {
  for (std::size_t i = 0; i < want.s.size(); ++i) ASSERT_EQ(bits(got.s[i]), bits(want.s[i])) << what << " s" << i;
  for (std::size_t i = 0; i < want.v.size(); ++i) ASSERT_EQ(bits(got.v[i]), bits(want.v[i])) << what << " v" << i;
}

// Orders from 192 up split each round's pairs over the workers; lengths past 256 and not
// a multiple of eight exercise the lane wrap and the masked tail.
TEST(JacobiSvd, MatchesTheElementRule) {
  struct Case {
    std::int64_t m, n;
    bool plain;
  } cases[] = {{40, 17, true}, {400, 191, true}, {400, 192, true}, {300, 300, true}, {1000, 1000, false}};
  for (const Case& c : cases) {
    std::vector<float> a = test_support::random_values(c.m * c.n, 900 + c.n);
    if (!c.plain)  // nearly orthogonal columns: few sweeps, so the large order stays cheap
      for (std::int64_t i = 0; i < c.n; ++i) {
        for (std::int64_t j = 0; j < c.n; ++j) a[i * c.n + j] *= 1e-3f;
        a[i * c.n + i] += static_cast<float>(1 + i);
      }
    for (std::size_t i = 0; i < a.size(); i += 11) a[i] *= 1e-30f;
    setenv("DERUZO_CPU_THREADS", "1", 1);
    const Svd want = c.plain ? ref_svd(a, c.m, c.n) : run(a, c.m, c.n);
    ASSERT_TRUE(want.converged);
    test_support::for_each_worker_count([&](const std::string& w) {
      expect_same(run(a, c.m, c.n), want, std::to_string(c.m) + "x" + std::to_string(c.n) + " workers " + w);
    });
  }
}

// Sweeps that drop tasks between them, as on a host whose cores other processes share: three
// fewer after every sweep, or at once down to the fewest (half), the same bits as one worker.
// Order 1000 splits into 27 tasks from 27 workers up; three workers are too few to be watched.
TEST(JacobiSvd, TasksDroppedBetweenSweepsKeepTheBits) {
  const std::int64_t n = 1000;
  std::vector<float> a = test_support::random_values(n * n, 1700);
  for (std::int64_t i = 0; i < n; ++i) {  // nearly orthogonal columns: a few sweeps
    for (std::int64_t j = 0; j < n; ++j) a[i * n + j] *= 1e-3f;
    a[i * n + i] += static_cast<float>(1 + i);
  }
  setenv("DERUZO_CPU_THREADS", "1", 1);
  const Svd want = run(a, n, n);
  for (const std::int64_t crowded : {3, 1000}) {
    deruzo::core::_force_crowded_tasks(crowded);
    test_support::for_each_worker_count([&](const std::string& w) {
      expect_same(run(a, n, n), want, "workers " + w + " crowded " + std::to_string(crowded));
    });
    deruzo::core::_force_crowded_tasks(-1);
  }
}

// The cuts between pieces move by turns from run to run, the end pieces taking the move:
// splits where the end pieces are at their narrowest in some runs (447 on 2 and 7 workers:
// nine slots), two pieces a task (256 on 2 and 4), an odd order (193, whose phantom pair
// sits in the first piece), end pieces of one slot more than the rounds of a run (361 on
// 5: ten slots, runs of nine rounds, two pieces a task), runs of the most rounds on several
// pieces a task (383 on 2 and 3: sixteen rounds, three and two pieces), the same bits as
// one worker.
TEST(JacobiSvd, CutsMovedBetweenRunsKeepTheBits) {
  struct Case {
    std::int64_t n;
    std::vector<const char*> workers;
  } cases[] = {{447, {"2", "7"}}, {256, {"2", "4"}}, {193, {"2", "3"}}, {361, {"5"}}, {383, {"2", "3"}}};
  for (const Case& c : cases) {
    const std::vector<float> a = test_support::random_values(c.n * c.n, 2100 + c.n);
    Svd want;
    {
      const test_support::Threads one("1");
      want = run(a, c.n, c.n);
    }
    for (const char* w : c.workers) {
      const test_support::Threads threads(w);
      expect_same(run(a, c.n, c.n), want, std::to_string(c.n) + " workers " + w);
    }
  }
}


// The pair statistics and the row rotation in both forms against the lane records and
// the element rule written out: lengths around the lane groups and the 256 lanes, rows near
// 2^-126 (subnormal products and sums), rows with NaN, infinities and signed zeros.
TEST(JacobiSvd, KernelsMatchTheirRules) {
  namespace rk = deruzo::x_decomp::rr_kernels;
  for (std::int64_t n : {1, 2, 7, 8, 15, 16, 17, 255, 256, 257, 1000, 2001}) {
    for (int flavour = 0; flavour < 3; ++flavour) {
      std::mt19937 g(static_cast<std::uint32_t>(n * 3 + flavour));
      std::vector<float> p = test_support::random_values(n, static_cast<std::uint32_t>(n + flavour));
      std::vector<float> q = test_support::random_values(n, static_cast<std::uint32_t>(2 * n + flavour));
      for (std::int64_t k = 0; k < n; ++k) {
        if (flavour == 1) p[k] = std::ldexp(p[k], -60 - static_cast<int>(g() % 6)), q[k] = std::ldexp(q[k], -61);
        if (flavour == 2 && g() % 9 == 0) p[k] = test_support::special_value(g);
        if (flavour == 2 && g() % 9 == 0) q[k] = test_support::special_value(g);
      }
      Rec rec{};
      for (std::int64_t k = 0; k < n; ++k) {
        auto& l = rec[k % 256];
        const float x = fl(p[k]), y = fl(q[k]);
        l[2] = fl(std::fma(y, x, l[2]));
        l[0] = fl(std::fma(x, x, l[0]));
        l[1] = fl(std::fma(y, y, l[1]));
      }
      const auto want = deruzo::x_decomp::rr_svd::_host_tree4(rec);
      const float c = 0.8f, s = flavour == 1 ? std::ldexp(0.6f, -5) : -0.6f;
      std::vector<float> wp(p), wq(q);
      for (std::int64_t k = 0; k < n; ++k) {
        wp[k] = fl(std::fma(c, p[k], -fl(s * q[k])));
        wq[k] = fl(std::fma(s, p[k], fl(c * q[k])));
      }
      for (bool wide : {false, true}) {
        if (wide && !deruzo::core::wide_kernels_supported()) continue;
        const std::string what = "n=" + std::to_string(n) + " flavour " + std::to_string(flavour) +
                                 (wide ? " 16-lane" : " 8-lane");
        const auto got = rk::kernels(wide).pair_stats(p.data(), q.data(), n);
        EXPECT_TRUE(test_support::same(got.al, want[0])) << what;
        EXPECT_TRUE(test_support::same(got.be, want[1])) << what;
        EXPECT_TRUE(test_support::same(got.ga, want[2])) << what;
        std::vector<float> rp(p), rq(q);
        rk::kernels(wide).rotate_rows(rp.data(), rq.data(), n, c, s);
        for (std::int64_t k = 0; k < n; ++k) {
          ASSERT_TRUE(test_support::same(rp[k], wp[k])) << what << " p" << k;
          ASSERT_TRUE(test_support::same(rq[k], wq[k])) << what << " q" << k;
        }
        // The unflushed forms under denormals-are-zero: the same bits, the rotation's once
        // flushed, on the rows flushed.
        rk::PairStats fast{};
        deruzo::core::with_denormals_as_zero(
            [&] { fast = rk::kernels(wide).pair_stats_unflushed(p.data(), q.data(), n); });
        EXPECT_TRUE(test_support::same(fast.al, want[0]) && test_support::same(fast.be, want[1]) &&
                    test_support::same(fast.ga, want[2]))
            << what << " unflushed";
        std::vector<float> fp(p), fq(q);
        for (std::int64_t k = 0; k < n; ++k) fp[k] = fl(fp[k]), fq[k] = fl(fq[k]);
        std::vector<float> xp(fp), xq(fq);
        for (std::int64_t k = 0; k < n; ++k) {
          xp[k] = fl(std::fma(c, fp[k], -fl(s * fq[k])));
          xq[k] = fl(std::fma(s, fp[k], fl(c * fq[k])));
        }
        const auto rotate = rk::kernels(wide).rotate_rows_unflushed;
        deruzo::core::with_denormals_as_zero([&] { rotate(fp.data(), fq.data(), n, c, s); });
        for (std::int64_t k = 0; k < n; ++k) {
          ASSERT_TRUE(test_support::same(fl(fp[k]), xp[k])) << what << " unflushed p" << k;
          ASSERT_TRUE(test_support::same(fl(fq[k]), xq[k])) << what << " unflushed q" << k;
        }
        // The solver's own kernels: the statistics with the tree in registers, the rows of B
        // and W rotated in one pass (W's rows here the rows swapped), flushed and unflushed.
        const auto& sk = deruzo::x_decomp::rr_svd_kernels::kernels(wide);
        for (bool flushed : {true, false}) {
          const std::string form = what + (flushed ? " svd kernels" : " svd kernels unflushed");
          rk::PairStats st{};
          float ga = 0.0f;
          std::vector<float> bp(p), bq(q), vp(q), vq(p);
          deruzo::core::with_denormals_as_zero_if(!flushed, [&] {
            st = (flushed ? sk.pair_stats : sk.pair_stats_unflushed)(p.data(), q.data(), n);
            ga = (flushed ? sk.pair_gamma : sk.pair_gamma_unflushed)(p.data(), q.data(), n);
            (flushed ? sk.rotate_pair : sk.rotate_pair_unflushed)(bp.data(), bq.data(), vp.data(), vq.data(), n, c, s);
          });
          EXPECT_TRUE(test_support::same(st.al, want[0]) && test_support::same(st.be, want[1]) &&
                      test_support::same(st.ga, want[2]))
              << form;
          EXPECT_TRUE(test_support::same(ga, want[2])) << form << " γ alone";
          std::vector<float> up(q), uq(p);  // W's rows: the rule applied to the swapped rows
          for (std::int64_t k = 0; k < n; ++k) {
            const float x = flushed ? q[k] : fl(q[k]), y = flushed ? p[k] : fl(p[k]);
            up[k] = fl(std::fma(c, x, -fl(s * y)));
            uq[k] = fl(std::fma(s, x, fl(c * y)));
          }
          for (std::int64_t k = 0; k < n; ++k) {
            ASSERT_TRUE(test_support::same(fl(bp[k]), flushed ? wp[k] : xp[k])) << form << " p" << k;
            ASSERT_TRUE(test_support::same(fl(bq[k]), flushed ? wq[k] : xq[k])) << form << " q" << k;
            ASSERT_TRUE(test_support::same(fl(vp[k]), up[k])) << form << " W p" << k;
            ASSERT_TRUE(test_support::same(fl(vq[k]), uq[k])) << form << " W q" << k;
          }
        }
      }
    }
  }
}

// Every other column near 2^-64 of the rest: their rows of B square into the subnormal
// range.
TEST(JacobiSvd, TinyColumnsMatchTheElementRule) {
  struct Case {
    std::int64_t m, n;
  } cases[] = {{60, 40}, {300, 256}};
  for (const Case& c : cases) {
    std::vector<float> a = test_support::random_values(c.m * c.n, 300 + c.n);
    for (std::int64_t i = 0; i < c.m; ++i)
      for (std::int64_t j = 1; j < c.n; j += 2) a[i * c.n + j] = std::ldexp(a[i * c.n + j], -64);
    const Svd want = ref_svd(a, c.m, c.n);
    test_support::for_each_worker_count([&](const std::string& w) {
      expect_same(run(a, c.m, c.n), want, std::to_string(c.m) + "x" + std::to_string(c.n) + " workers " + w);
    });
  }
}

// The diagonal 1, 2, ..., n with the superdiagonal 2^-19 of it, signs at random: each
// rotation is by about 2^-20, so entries of W far from the diagonal shrink by that much a
// step and some pass through the subnormal range, which the solver's last steps and its
// copy of W must flush as the element rule does.
TEST(JacobiSvd, GradedMatchesTheElementRule) {
  for (std::int64_t n : {60, 300}) {
    std::mt19937 g(5);
    std::vector<float> a(static_cast<std::size_t>(n * n), 0.0f);
    for (std::int64_t i = 0; i < n; ++i) {
      a[i * n + i] = static_cast<float>(i + 1);
      if (i + 1 < n) a[i * n + i + 1] = std::ldexp(g() % 2 ? 1.0f : -1.0f, -19) * static_cast<float>(i + 1);
    }
    const Svd want = ref_svd(a, n, n);
    ASSERT_TRUE(want.converged) << n;
    test_support::for_each_worker_count([&](const std::string& w) {
      expect_same(run(a, n, n), want, "graded " + std::to_string(n) + " workers " + w);
    });
  }
}

// The kernels run with denormals-are-zero set; the caller's control bits (that one, set or
// not, included) are as they were and no flag the caller had up is cleared, serial and split.
TEST(JacobiSvd, CallerModeIsKept) {
  for (std::int64_t n : {40, 256}) {
    std::vector<float> a = test_support::random_values(n * n, 77 + static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < a.size(); i += 5) a[i] = std::ldexp(a[i], -100);  // some subnormal steps
    for (unsigned flags : {0x0000u, 0x0002u, 0x0022u, 0x0040u}) {
      const unsigned saved = _mm_getcsr();
      const unsigned mode = (saved & ~0x7Fu) | flags;
      _mm_setcsr(mode);
      const Svd got = run(a, n, n);
      const unsigned after = _mm_getcsr();
      _mm_setcsr(saved);
      EXPECT_EQ(after & ~0x3Fu, mode & ~0x3Fu) << "n=" << n << " flags " << flags;
      EXPECT_EQ(after & flags, flags) << "n=" << n << " flags " << flags;
      EXPECT_TRUE(got.converged) << n;
    }
  }
}

// The eight-lane form of the whole decomposition against the element rule, serial and
// split (the default form is the sixteen-lane one on this host, checked above).
TEST(JacobiSvd, EightLaneFormMatchesTheElementRule) {
  struct Case {
    std::int64_t m, n;
  } cases[] = {{40, 17}, {300, 257}};
  for (const Case& c : cases) {
    std::vector<float> a = test_support::random_values(c.m * c.n, 700 + c.n);
    for (std::size_t i = 0; i < a.size(); i += 7) a[i] *= 1e-30f;
    const Svd want = ref_svd(a, c.m, c.n);
    const test_support::VectorWidth kernel_width(true);
    test_support::for_each_worker_count([&](const std::string& w) {
      expect_same(run(a, c.m, c.n), want, std::to_string(c.m) + "x" + std::to_string(c.n) + " 8-lane workers " + w);
    });
  }
}

}  // namespace
